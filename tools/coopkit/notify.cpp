// The service manager's notification datagrams, sent without a client library.
#include "tools/coopkit/notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace coopkit_cli {

namespace {

int64_t MonotonicUs() {
    struct timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
}

// A whole decimal number without sign or trailing text; false otherwise.
bool ParseWhole(const char* lpszText, unsigned long long* pullValue) {
    if (lpszText == nullptr || *lpszText < '0' || *lpszText > '9') return false;
    char* lpszEnd = nullptr;
    *pullValue = strtoull(lpszText, &lpszEnd, 10);
    return *lpszEnd == '\0';
}

}  // namespace

CNotifier::CNotifier() {
    const char* lpszSocket = getenv("NOTIFY_SOCKET");
    if (lpszSocket == nullptr || (lpszSocket[0] != '/' && lpszSocket[0] != '@')) return;
    m_strAddr = lpszSocket;
    if (m_strAddr.size() >= sizeof(sockaddr_un::sun_path)) return;
    if (m_strAddr[0] == '@') m_strAddr[0] = '\0';
    m_nSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_nSocket < 0) return;

    unsigned long long ullUsec = 0, ullPid = 0;
    if (ParseWhole(getenv("WATCHDOG_USEC"), &ullUsec) && ullUsec > 0) {
        const char* lpszPid = getenv("WATCHDOG_PID");
        bool bOurs = lpszPid == nullptr || (ParseWhole(lpszPid, &ullPid) &&
                                            ullPid == static_cast<unsigned long long>(getpid()));
        if (bOurs) {
            m_nPingEveryUs = static_cast<int64_t>(ullUsec / 2);
            if (m_nPingEveryUs < 1000) m_nPingEveryUs = 1000;
            m_nNextPingUs = MonotonicUs();  // the first ping goes at once
        }
    }
}

CNotifier::~CNotifier() {
    if (m_nSocket >= 0) close(m_nSocket);
}

bool CNotifier::Send(const std::string& strNote) {
    if (m_nSocket < 0) return false;
    struct sockaddr_un stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    memcpy(stAddr.sun_path, m_strAddr.data(), m_strAddr.size());
    // An abstract name is exactly its bytes long: the length must not take the rest
    // of sun_path, whose zeros would become part of the name.
    socklen_t unLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                             m_strAddr.size() + (m_strAddr[0] == '\0' ? 0 : 1));
    ssize_t nSent = sendto(m_nSocket, strNote.data(), strNote.size(), MSG_NOSIGNAL,
                           reinterpret_cast<struct sockaddr*>(&stAddr), unLen);
    return nSent == static_cast<ssize_t>(strNote.size());
}

int CNotifier::PingWatchdog() {
    if (m_nSocket < 0 || m_nPingEveryUs == 0) return -1;
    int64_t nNowUs = MonotonicUs();
    if (nNowUs >= m_nNextPingUs) {
        Send("WATCHDOG=1");
        m_nNextPingUs = nNowUs + m_nPingEveryUs;
    }
    return static_cast<int>((m_nNextPingUs - nNowUs + 999) / 1000);
}

}  // namespace coopkit_cli
