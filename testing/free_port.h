// Test helper: a TCP (and UDP) port on 127.0.0.1 that is free and stays this
// process's to use. Tests run in parallel, and other test runs may share the machine,
// so each takes its own port instead of a fixed one.
//
// Asking the system for port 0 and closing the socket again leaves a window in which the
// system hands the same port to someone else: to another test that asks the same way,
// or as the local port of any outgoing connection (the system's ephemeral range, which
// a test of a thousand connections goes through quickly). So the ports come from below
// the ephemeral range, which outgoing connections never use, and each is reserved for
// this process's lifetime by binding an abstract local socket named after it: another
// test process, of this run or of another, skips a reserved port. The reservation ends
// with the process, however it ends.
#ifndef COOPKIT_TESTING_FREE_PORT_H_
#define COOPKIT_TESTING_FREE_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace coopkit_testing {

// True when nothing is bound to 127.0.0.1:nPort for nType (SOCK_STREAM, SOCK_DGRAM).
inline bool LoopbackPortUnbound(int nPort, int nType) {
    int nSocket = socket(AF_INET, nType | SOCK_CLOEXEC, 0);
    if (nSocket < 0) return false;
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons(static_cast<uint16_t>(nPort));
    const bool bFree =
        bind(nSocket, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) == 0;
    close(nSocket);
    return bFree;
}

// Binds the abstract local socket that reserves nPort; its descriptor (kept open, so
// the reservation lasts as long as the process), or -1 when another process holds it.
inline int ReservePort(int nPort) {
    int nSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0) return -1;
    struct sockaddr_un stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    const std::string strName = "coopkit-test-port-" + std::to_string(nPort);
    memcpy(stAddr.sun_path + 1, strName.data(), strName.size());  // sun_path[0] = 0: abstract
    const socklen_t unLen =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strName.size());
    if (bind(nSocket, reinterpret_cast<struct sockaddr*>(&stAddr), unLen) != 0) {
        close(nSocket);
        return -1;
    }
    return nSocket;
}

// The ports to pick from: the 10,000 below the system's ephemeral range (32768 by
// default), or 10000-19999 when that range starts too low to leave room.
inline void PortSpan(int* pnFirst, int* pnCount) {
    int nLow = 32768, nHigh = 60999;
    if (FILE* pFile = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(pFile, "%d %d", &nLow, &nHigh) != 2) nLow = 32768;
        fclose(pFile);
    }
    *pnCount = 10000;
    *pnFirst = nLow >= 11024 ? nLow - *pnCount : 10000;
}

// A port free on 127.0.0.1 for TCP and UDP and reserved for this process (see above);
// each call gives another. 0 when none is found.
inline int FreeLoopbackPort() {
    static std::atomic<unsigned> s_unCalls{0};
    int nFirst = 0, nCount = 0;
    PortSpan(&nFirst, &nCount);
    // Processes start at different places, so they seldom try the same ports.
    const unsigned unStart = static_cast<unsigned>(getpid()) * 7919u + s_unCalls.fetch_add(1) * 17u;
    for (int i = 0; i < nCount; ++i) {
        const int nPort = nFirst + static_cast<int>((unStart + static_cast<unsigned>(i)) %
                                                    static_cast<unsigned>(nCount));
        const int nReservation = ReservePort(nPort);
        if (nReservation < 0) continue;
        if (LoopbackPortUnbound(nPort, SOCK_STREAM) && LoopbackPortUnbound(nPort, SOCK_DGRAM)) {
            return nPort;  // the reservation stays open
        }
        close(nReservation);
    }
    return 0;
}

}  // namespace coopkit_testing

#endif  // COOPKIT_TESTING_FREE_PORT_H_
