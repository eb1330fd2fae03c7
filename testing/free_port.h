// Test helper: a TCP port on 127.0.0.1 that the system reports free right now.
// Tests run in parallel, so each takes its own port instead of a fixed one.
#ifndef COOPKIT_TESTING_FREE_PORT_H_
#define COOPKIT_TESTING_FREE_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace coopkit_testing {

// Binds port 0 on the loopback address and returns what the system chose; 0 on failure.
inline int FreeLoopbackPort() {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (nSocket < 0) return 0;
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = 0;
    socklen_t unLen = sizeof(stAddr);
    int nPort = 0;
    if (bind(nSocket, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) == 0 &&
        getsockname(nSocket, reinterpret_cast<struct sockaddr*>(&stAddr), &unLen) == 0) {
        nPort = ntohs(stAddr.sin_port);
    }
    close(nSocket);
    return nPort;
}

}  // namespace coopkit_testing

#endif  // COOPKIT_TESTING_FREE_PORT_H_
