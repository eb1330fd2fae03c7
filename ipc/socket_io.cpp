// Sending whole frames over a stream socket.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include "ipc/ipc_internal.h"

namespace coopkit_ipc {

bool SendFrame(int nSocket, const unsigned char* pFrame, unsigned int un32Len) {
    unsigned int un32Sent = 0;
    while (un32Sent < un32Len) {
        // MSG_NOSIGNAL: a peer that has gone away must fail the send, not kill the host
        // process with SIGPIPE.
        ssize_t nSent = send(nSocket, pFrame + un32Sent, un32Len - un32Sent, MSG_NOSIGNAL);
        if (nSent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        un32Sent += static_cast<unsigned int>(nSent);
    }
    return true;
}

void PrepareStream(int nSocket) {
    // Frames are told apart only by the pause between them. Nagle's algorithm would
    // hold a small frame back until the previous one is acknowledged and then send
    // both in one segment, which the receiver would read as one message.
    int nOn = 1;
    setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    struct timeval stWait;
    stWait.tv_sec = kSendTimeoutMs / 1000;
    stWait.tv_usec = (kSendTimeoutMs % 1000) * 1000;
    setsockopt(nSocket, SOL_SOCKET, SO_SNDTIMEO, &stWait, sizeof(stWait));
}

bool IsSelfConnected(int nSocket) {
    struct sockaddr_in stLocal;
    struct sockaddr_in stPeer;
    socklen_t unLocal = sizeof(stLocal);
    socklen_t unPeer = sizeof(stPeer);
    if (getsockname(nSocket, reinterpret_cast<struct sockaddr*>(&stLocal), &unLocal) != 0 ||
        getpeername(nSocket, reinterpret_cast<struct sockaddr*>(&stPeer), &unPeer) != 0) {
        return false;
    }
    return stLocal.sin_port == stPeer.sin_port && stLocal.sin_addr.s_addr == stPeer.sin_addr.s_addr;
}

}  // namespace coopkit_ipc
