// Cuts the byte stream into messages. There is no length field: one read of less
// than a full chunk is one message, and a full chunk means the message goes on for
// as long as more bytes follow within 15 ms of each other.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "coopkit/ipc.h"
#include "ipc/ipc_internal.h"

namespace coopkit_ipc {

namespace {

constexpr int kContinueWaitMs = 15;
constexpr unsigned int kHeapStep = 4096;

ssize_t RecvSome(int nSocket, unsigned char* pDst, unsigned int un32Max) {
    ssize_t nGot;
    do {
        nGot = recv(nSocket, pDst, un32Max, 0);
    } while (nGot < 0 && errno == EINTR);
    return nGot;
}

}  // namespace

int Data_Receive(int nSocket, unsigned char* pRecvBuf, STBurst_* pBurst) {
    pBurst->pData = nullptr;
    pBurst->un32Len = 0;
    pBurst->pHeap = nullptr;
    ssize_t nGot = RecvSome(nSocket, pRecvBuf, kReadChunk);
    if (nGot <= 0) return nGot == 0 ? 0 : -1;
    unsigned int un32Held = static_cast<unsigned int>(nGot);
    if (un32Held < kReadChunk) {
        pRecvBuf[un32Held] = 0;
        pBurst->pData = pRecvBuf;
        pBurst->un32Len = un32Held;
        return static_cast<int>(un32Held);
    }
    // Capacities count payload bytes; every allocation keeps one byte for the terminator.
    unsigned int un32Cap = kHeapStep;
    auto* pHeap = static_cast<unsigned char*>(malloc(un32Cap + 1));
    if (pHeap == nullptr) {
        // Without room to grow, the chunk already read is the whole message.
        pRecvBuf[un32Held] = 0;
        pBurst->pData = pRecvBuf;
        pBurst->un32Len = un32Held;
        return static_cast<int>(un32Held);
    }
    memcpy(pHeap, pRecvBuf, un32Held);
    for (;;) {
        bool bReadable = false;
        CGBaseSocket::CheckReadWriteStatu(nSocket, &bReadable, nullptr, kContinueWaitMs);
        if (!bReadable) break;
        if (un32Cap - un32Held < kReadChunk) {
            // Both the capacity and the int result must stay representable.
            if (un32Cap > static_cast<unsigned int>(INT32_MAX) - kHeapStep - 1) break;
            auto* pGrown = static_cast<unsigned char*>(realloc(pHeap, un32Cap + kHeapStep + 1));
            if (pGrown == nullptr) break;
            pHeap = pGrown;
            un32Cap += kHeapStep;
        }
        // A failed read or the end of the stream ends the burst; the end itself is
        // seen by the thread's next poll.
        nGot = RecvSome(nSocket, pHeap + un32Held, kReadChunk);
        if (nGot <= 0) break;
        un32Held += static_cast<unsigned int>(nGot);
    }
    pHeap[un32Held] = 0;
    pBurst->pData = pHeap;
    pBurst->un32Len = un32Held;
    pBurst->pHeap = pHeap;
    return static_cast<int>(un32Held);
}

void ReleaseBurst(STBurst_* pBurst) {
    free(pBurst->pHeap);
    pBurst->pHeap = nullptr;
    pBurst->pData = nullptr;
    pBurst->un32Len = 0;
}

}  // namespace coopkit_ipc
