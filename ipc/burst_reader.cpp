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

int Data_Receive(int nSocket, unsigned char* pRecvBuf, STBurst_* pBurst,
                 unsigned int un32MaxBurst) {
    pBurst->pData = nullptr;
    pBurst->un32Len = 0;
    pBurst->pHeap = nullptr;
    // The burst length must stay representable as the int result.
    if (un32MaxBurst > static_cast<unsigned int>(INT32_MAX) - 1) {
        un32MaxBurst = static_cast<unsigned int>(INT32_MAX) - 1;
    }
    ssize_t nGot = RecvSome(nSocket, pRecvBuf, kReadChunk);
    if (nGot <= 0) return nGot == 0 ? 0 : -1;
    unsigned int un32Held = static_cast<unsigned int>(nGot);
    if (un32Held < kReadChunk) {
        pRecvBuf[un32Held] = 0;
        pBurst->pData = pRecvBuf;
        pBurst->un32Len = un32Held;
        return static_cast<int>(un32Held);
    }
    if (un32Held > un32MaxBurst) return kBurstTooLong;
    // Capacities count payload bytes; every allocation keeps one byte for the terminator.
    // One byte past the cap is enough to tell that a burst is too long.
    const unsigned int un32Limit = un32MaxBurst + 1;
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
        if (un32Held == un32Cap) {
            // Doubling keeps the copying of a long burst linear in its length (an
            // allocator that cannot grow in place copies on every step). un32Held is
            // at most the cap here, so the new capacity is always larger.
            unsigned int un32NewCap = un32Cap < un32Limit / 2 ? un32Cap * 2 : un32Limit;
            auto* pGrown = static_cast<unsigned char*>(realloc(pHeap, un32NewCap + 1));
            if (pGrown == nullptr) break;
            pHeap = pGrown;
            un32Cap = un32NewCap;
        }
        // Whatever is waiting is taken at once: the end of a burst is told by the
        // 15 ms silence, not by the size of the reads. A failed read or the end of the
        // stream ends the burst; the end itself is seen by the thread's next poll.
        nGot = RecvSome(nSocket, pHeap + un32Held, un32Cap - un32Held);
        if (nGot <= 0) break;
        un32Held += static_cast<unsigned int>(nGot);
        if (un32Held > un32MaxBurst) {
            free(pHeap);
            return kBurstTooLong;
        }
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
