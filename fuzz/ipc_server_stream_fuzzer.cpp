// Feeds arbitrary byte streams to a live server's service thread over loopback.
//
// One CCommSocketS per process listens on a free loopback port (LLVMFuzzerInitialize).
// Each input is cut into chunks, each written as [length: 2 bytes, little-endian]
// [bytes] (a short last chunk takes what is left); a raw TCP connection sends the
// chunks with a 1 ms pause between them, so that they mostly arrive as separate
// bursts (identification texts, frames, short bursts, bursts past 1024 bytes), then
// half-closes and reads until the server closes its end. Waiting for that close ties
// everything the service thread does with the input to this input, so a fault it
// causes is reported against it.
//
// Properties: the server closes every connection after its peer's end of stream
// (bounded wait); the receive callback always gets a payload followed by a zero byte
// and never longer than what was sent. The server's status lines ("client disconect"
// for frames to absent clients) go to standard output, which is sent to /dev/null.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "coopkit/ipc.h"
#include "coopkit/portability.h"
#include "fuzz/fuzz_check.h"

namespace {

const int kMaxChunks = 8;
const int kChunkPauseUs = 1000;
const int kCloseWaitMs = 10000;

// The server, with a way to empty its queue between inputs.
class CFuzzServer : public CCommSocketS {
  public:
    // Frees every queued frame and returns how many there were.
    size_t DropQueued() {
        G_MutexLock(m_mutexMsg, 1);
        const size_t nQueued = m_vecMsg.size();
        for (STIpcGMsg_& stMsg : m_vecMsg) free(stMsg.pData);
        m_vecMsg.clear();
        G_MutexUnlock(m_mutexMsg);
        return nQueued;
    }
};

CFuzzServer* g_pServer = nullptr;
size_t g_nStaleFrames = 0;
size_t g_nInputs = 0;
int g_nPort = 0;
std::atomic<size_t> g_nSentBytes{0};

void OnReceive(unsigned int, unsigned int, void* pData, unsigned int un32Len) {
    if (pData == nullptr) {
        FUZZ_CHECK(un32Len == 0);
        return;
    }
    FUZZ_CHECK(un32Len <= g_nSentBytes.load());
    FUZZ_CHECK(static_cast<const unsigned char*>(pData)[un32Len] == 0);
}

// A loopback port that nothing listens on at the moment.
int FreePort() {
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(nSocket >= 0);
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(nSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0);
    socklen_t nAddrLen = sizeof(stAddr);
    FUZZ_CHECK(getsockname(nSocket, reinterpret_cast<sockaddr*>(&stAddr), &nAddrLen) == 0);
    close(nSocket);
    return ntohs(stAddr.sin_port);
}

int ConnectOnce() {
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(nSocket >= 0);
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(g_nPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(nSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        close(nSocket);
        return -1;
    }
    return nSocket;
}

// Connects, retrying for a bounded time: a loopback connect can fail for a moment on a
// busy machine (once in 250,000 inputs in a long run); only a lasting failure counts.
int Connect() {
    for (int nTry = 0; nTry < 100; nTry++) {
        const int nSocket = ConnectOnce();
        if (nSocket >= 0) return nSocket;
        usleep(20000);
    }
    fprintf(stderr, "ipc_server_stream: connect failed: %s\n", strerror(errno));
    return -1;
}

void SendAll(int nSocket, const uint8_t* pData, size_t nSize) {
    while (nSize > 0) {
        const ssize_t nSent = send(nSocket, pData, nSize, MSG_NOSIGNAL);
        FUZZ_CHECK(nSent > 0);
        pData += nSent;
        nSize -= static_cast<size_t>(nSent);
    }
}

// Half-closes and reads (discarding what the server routes back) until the server
// closes its end; aborts if it does not within kCloseWaitMs.
void FinishConnection(int nSocket) {
    shutdown(nSocket, SHUT_WR);
    timespec stStart;
    clock_gettime(CLOCK_MONOTONIC, &stStart);
    for (;;) {
        pollfd stPoll = {nSocket, POLLIN, 0};
        const int nReady = poll(&stPoll, 1, 100);
        if (nReady > 0) {
            char aBuffer[4096];
            const ssize_t nRead = recv(nSocket, aBuffer, sizeof(aBuffer), 0);
            if (nRead <= 0) break;
        }
        timespec stNow;
        clock_gettime(CLOCK_MONOTONIC, &stNow);
        const long lElapsedMs =
            (stNow.tv_sec - stStart.tv_sec) * 1000 + (stNow.tv_nsec - stStart.tv_nsec) / 1000000;
        FUZZ_CHECK(lElapsedMs < kCloseWaitMs);
    }
    close(nSocket);
}

void StopServer() {
    fprintf(stderr,
            "ipc_server_stream: %zu of %zu inputs left frames queued for a closed connection\n",
            g_nStaleFrames, g_nInputs);
    g_pServer->Stop();
    delete g_pServer;
    g_pServer = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int nNull = open("/dev/null", O_WRONLY);
    FUZZ_CHECK(nNull >= 0 && dup2(nNull, STDOUT_FILENO) == STDOUT_FILENO);
    close(nNull);

    g_nPort = FreePort();
    g_pServer = new CFuzzServer();
    g_pServer->SetPortId(g_nPort);
    FUZZ_CHECK(g_pServer->SetReceiveDataCb(OnReceive) == 1);
    FUZZ_CHECK(g_pServer->Start() == 1);
    atexit(StopServer);
    // Wait (bounded, by Connect) until the listener accepts.
    const int nSocket = Connect();
    FUZZ_CHECK(nSocket >= 0);
    FinishConnection(nSocket);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    g_nSentBytes.store(nSize);
    const int nSocket = Connect();
    FUZZ_CHECK(nSocket >= 0);
    for (int nChunk = 0; nChunk < kMaxChunks && nSize > 0; nChunk++) {
        size_t nLen = nSize;
        if (nSize >= 2) {
            nLen = pData[0] | (static_cast<size_t>(pData[1]) << 8);
            pData += 2;
            nSize -= 2;
            if (nLen > nSize) nLen = nSize;
        } else {
            nLen = 0;
            nSize = 0;
        }
        if (nChunk > 0) usleep(kChunkPauseUs);
        SendAll(nSocket, pData, nLen);
        pData += nLen;
        nSize -= nLen;
    }
    FinishConnection(nSocket);
    // A frame routed to this connection's own identifier during the server's pause
    // after a sent frame, and followed by the end of the stream, stays queued for an
    // identifier that no longer has a connection. Each input starts from an empty queue,
    // so that inputs stay independent and the queue cannot grow over a long run.
    g_nInputs++;
    if (g_pServer->DropQueued() > 0) g_nStaleFrames++;
    return 0;
}
