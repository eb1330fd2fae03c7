// The table of endpoint threads' wake-up descriptors and the wait beside a socket.
#include "ipc/waker.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace coopkit_ipc {

namespace {

// A thread waits in poll on its socket and its own eventfd, and another thread ends that wait by
// writing to the eventfd. The constructor enters the waker in a process-wide table under its
// endpoint, WakeFor and WakeAll find it there, and the destructor takes it out. One mutex guards
// the table and stays held while signals are written, so a waker found there cannot be destroyed
// before its write is done.
struct STWakerTable_ {
    std::mutex mutex;
    std::unordered_map<const CGBaseSocket*, std::vector<CEndpointWaker*>> mapByEndpoint;
};

// Never destroyed: endpoints that are themselves static objects may stop their
// threads after the library's other statics are gone.
STWakerTable_& Table() {
    static STWakerTable_* s_pTable = new STWakerTable_;
    return *s_pTable;
}

}  // namespace

int64_t NowUs() {
    struct timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    // Widened before the multiplication so the product is 64-bit; 2 s and 3500 ns give 2000003.
    return static_cast<int64_t>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
}

CEndpointWaker::CEndpointWaker(const CGBaseSocket* pEndpoint, uint32_t un32Id, bool bAnyId)
    : m_pEndpoint(pEndpoint), m_nFd(-1), m_bRegistered(false), m_bAnyId(bAnyId), m_un32Id(un32Id) {
    // Non-blocking, because Signal writes while the table's mutex is held.
    m_nFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_nFd < 0) return;
    STWakerTable_& stTable = Table();
    std::lock_guard<std::mutex> lock(stTable.mutex);
    try {
        stTable.mapByEndpoint[pEndpoint].push_back(this);
        // Set only once the entry exists: if the insertion throws, Wait leaves the eventfd out and
        // the destructor skips the table.
        m_bRegistered = true;
    } catch (...) {
        // Out of memory: this thread goes on with plain poll turns.
    }
}

CEndpointWaker::~CEndpointWaker() {
    if (m_bRegistered) {
        STWakerTable_& stTable = Table();
        std::lock_guard<std::mutex> lock(stTable.mutex);
        auto it = stTable.mapByEndpoint.find(m_pEndpoint);
        if (it != stTable.mapByEndpoint.end()) {
            std::vector<CEndpointWaker*>& vecWakers = it->second;
            vecWakers.erase(std::remove(vecWakers.begin(), vecWakers.end(), this), vecWakers.end());
            if (vecWakers.empty()) stTable.mapByEndpoint.erase(it);
        }
    }
    // Closed after the removal, so no signal can reach a descriptor number that has since been
    // reused.
    if (m_nFd >= 0) close(m_nFd);
}

void CEndpointWaker::Signal() {
    // A counter at its limit is already signalled; nothing else can fail here.
    uint64_t un64One = 1;
    ssize_t nIgnored = write(m_nFd, &un64One, sizeof(un64One));
    (void)nIgnored;
}

void CEndpointWaker::Wait(int nSocket, int nTimeoutMs, bool* pbReadable, bool* pbWoken,
                          bool* pbWritable) {
    *pbReadable = false;
    *pbWoken = false;
    if (pbWritable != nullptr) *pbWritable = false;
    struct pollfd aPoll[2];
    aPoll[0].fd = nSocket;
    aPoll[0].events = static_cast<short>(POLLIN | (pbWritable != nullptr ? POLLOUT : 0));
    aPoll[0].revents = 0;
    aPoll[1].fd = m_nFd;
    aPoll[1].events = POLLIN;
    aPoll[1].revents = 0;
    const nfds_t unCount = m_bRegistered ? 2 : 1;
    // A negative timeout would make poll wait without end, so it becomes 0. A timeout and a failed
    // poll, EINTR included, both return with every flag false.
    if (poll(aPoll, unCount, nTimeoutMs < 0 ? 0 : nTimeoutMs) <= 0) return;
    // A hang-up or an error makes the next read return at once.
    if ((aPoll[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) *pbReadable = true;
    if (pbWritable != nullptr && (aPoll[0].revents & POLLOUT) != 0) *pbWritable = true;
    if (unCount == 2 && (aPoll[1].revents & POLLIN) != 0) {
        *pbWoken = true;
        uint64_t un64Count = 0;
        // One read resets the whole counter: three signals before a Wait give one wake-up, and a
        // signal sent between two Waits is kept for the next.
        ssize_t nIgnored = read(m_nFd, &un64Count, sizeof(un64Count));
        (void)nIgnored;
    }
}

void WakeFor(const CGBaseSocket* pEndpoint, uint32_t un32DstId) {
    STWakerTable_& stTable = Table();
    std::lock_guard<std::mutex> lock(stTable.mutex);
    auto it = stTable.mapByEndpoint.find(pEndpoint);
    if (it == stTable.mapByEndpoint.end()) return;
    for (CEndpointWaker* pWaker : it->second) {
        if (pWaker->m_bAnyId || pWaker->m_un32Id == un32DstId) pWaker->Signal();
    }
}

void WakeAll(const CGBaseSocket* pEndpoint) {
    STWakerTable_& stTable = Table();
    std::lock_guard<std::mutex> lock(stTable.mutex);
    auto it = stTable.mapByEndpoint.find(pEndpoint);
    if (it == stTable.mapByEndpoint.end()) return;
    for (CEndpointWaker* pWaker : it->second) pWaker->Signal();
}

}  // namespace coopkit_ipc
