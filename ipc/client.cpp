// The client endpoint: one connection thread that connects, identifies itself,
// delivers arriving frames, sends one queued frame per turn and reconnects.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "coopkit/ipc.h"
#include "coopkit/portability.h"
#include "ipc/ipc_internal.h"
#include "ipc/waker.h"

namespace {

constexpr int kRetryMs = 100;
constexpr int kExchangePollMs = 20;
constexpr int64_t kMinGapUs = kExchangePollMs * 1000;
// A connection that ends sooner than this after it stood counts as refused by its
// peer (a wrong port, a service that accepts and closes): the wait before the next
// attempt doubles from kRetryMs up to kMaxBackoffMs. One that lasted resets the wait,
// so a hub restart is met as fast as a hub that is simply not there yet.
constexpr int64_t kShortLivedUs = 1000 * 1000;
constexpr int kMaxBackoffMs = 3200;

// Waits nMs or until the endpoint stops; queued frames that wake the thread meanwhile
// do not end the wait.
void PauseUnlessStopped(const std::atomic<bool>& bRun, coopkit_ipc::CEndpointWaker* pWaker,
                        int nMs) {
    const int64_t nEndUs = coopkit_ipc::NowUs() + static_cast<int64_t>(nMs) * 1000;
    for (int nTurn = 0; nTurn < nMs + 1 && bRun; ++nTurn) {
        int64_t nLeftUs = nEndUs - coopkit_ipc::NowUs();
        if (nLeftUs <= 0) return;
        bool bReadable = false;
        bool bWoken = false;
        pWaker->Wait(-1, static_cast<int>((nLeftUs + 999) / 1000), &bReadable, &bWoken);
    }
}

}  // namespace

CCommSocketC::CCommSocketC() : CGBaseSocket(false), m_pThread(nullptr), m_bConnect(false) {}

CCommSocketC::~CCommSocketC() {
    if (m_bRun) Stop();
}

int CCommSocketC::Start() {
    // A second connection thread would orphan the first one's handle.
    if (m_pThread != nullptr) return 1;
    if (m_mutexMsg == nullptr) return 0;
    CGBaseSocket::Start();
    m_pThread = G_ThreadCreate(ThreadIpcClient, this, 0);
    if (m_pThread == nullptr) {
        CGBaseSocket::Stop();
        return 0;
    }
    return 1;
}

int CCommSocketC::Stop() {
    CGBaseSocket::Stop();
    coopkit_ipc::WakeAll(this);
    G_ThreadDelete(m_pThread);
    m_pThread = nullptr;
    return 1;
}

bool CCommSocketC::IsConnect(unsigned int) {
    return m_bConnect;
}

void* CCommSocketC::ThreadIpcClient(void* pClientArg) {
    auto* pClient = static_cast<CCommSocketC*>(pClientArg);
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(pClient->m_nPortId & 0xFFFF));
    stAddr.sin_addr.s_addr = inet_addr(pClient->m_szIpAddr);
    unsigned char szRecv[coopkit_ipc::kRecvBufSize];
    memset(szRecv, 0, sizeof(szRecv));
    if (!pClient->m_bRun) return nullptr;
    // Queuing a message ends the wait of the current turn, so an isolated message
    // leaves at once; the send step still keeps the frames apart (below).
    coopkit_ipc::CEndpointWaker waker(pClient, 0, true);
    auto QueueHasFrames = [](CCommSocketC* pEndpoint) {
        G_MutexLock(pEndpoint->m_mutexMsg, 1);
        bool bAny = !pEndpoint->m_vecMsg.empty();
        G_MutexUnlock(pEndpoint->m_mutexMsg);
        return bAny;
    };

    int nBackoffMs = kRetryMs;
    // Ends a connection that stood since nStoodUs and waits before the next attempt.
    auto EndConnection = [&](int nSocket, int64_t nStoodUs) {
        close(nSocket);
        pClient->m_bConnect = false;
        if (coopkit_ipc::NowUs() - nStoodUs >= kShortLivedUs) nBackoffMs = kRetryMs;
        PauseUnlessStopped(pClient->m_bRun, &waker, nBackoffMs);
        nBackoffMs = nBackoffMs * 2 > kMaxBackoffMs ? kMaxBackoffMs : nBackoffMs * 2;
    };

    while (pClient->m_bRun) {
        pClient->m_bConnect = false;
        int nSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (nSocket < 0) {
            coopkit_ipc::PrintStatus("invalid socket !\n");
            return nullptr;
        }
        int nOn = 1;
        if (setsockopt(nSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn)) != 0) {
            shutdown(nSocket, SHUT_RDWR);
            close(nSocket);
            return nullptr;
        }
        // The send timeout also bounds each connect, so a server address that swallows
        // the handshake cannot hold Stop for minutes.
        coopkit_ipc::PrepareStream(nSocket);
        // On Linux a TCP socket whose connect was refused goes back to the closed state
        // and can connect again. A connect that timed out goes on in the background:
        // retries then report EALREADY, and EISCONN once it has succeeded.
        while (connect(nSocket, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) != 0 &&
               errno != EISCONN) {
            if (!pClient->m_bRun) {
                close(nSocket);
                return nullptr;
            }
            G_Sleep(kRetryMs);
        }
        if (coopkit_ipc::IsSelfConnected(nSocket)) {
            close(nSocket);
            G_Sleep(kRetryMs);
            continue;
        }
        coopkit_ipc::PrintStatus("connect sucess1\n");
        pClient->m_bConnect = true;
        const int64_t nStoodUs = coopkit_ipc::NowUs();

        char szIdent[16];
        int nIdentLen = G_SSprintf(szIdent, "%d", static_cast<int>(pClient->m_nIpcId));
        if (!coopkit_ipc::SendFrame(nSocket, reinterpret_cast<unsigned char*>(szIdent),
                                    static_cast<unsigned int>(nIdentLen))) {
            EndConnection(nSocket, nStoodUs);
            continue;
        }
        coopkit_ipc::PrintStatus("connect sucess2\n");
        // The identification text counts as a frame: the server tells it apart only by
        // the pause behind it. That pause is longer than a poll period, because the
        // server starts the thread that reads this connection only now, and on a loaded
        // machine it may first read later than a poll period: the text and a frame read
        // together would be taken for one frame with a corrupt header.
        int64_t nLastSendUs = coopkit_ipc::NowUs();
        int64_t nGapUs = coopkit_ipc::kAfterIdentificationMs * 1000;

        for (;;) {
            if (!pClient->m_bRun) {
                close(nSocket);
                return nullptr;
            }
            // A turn waits the full poll when nothing is queued; with a frame queued it
            // waits only until the frame may leave, and a wake-up ends it early.
            int nWaitMs = kExchangePollMs;
            if (QueueHasFrames(pClient)) {
                int64_t nLeftUs = nLastSendUs + nGapUs - coopkit_ipc::NowUs();
                nWaitMs = nLeftUs <= 0 ? 0 : static_cast<int>((nLeftUs + 999) / 1000);
            }
            bool bReadable = false;
            bool bWoken = false;
            waker.Wait(nSocket, nWaitMs, &bReadable, &bWoken);
            if (bReadable) {
                coopkit_ipc::STBurst_ stBurst;
                int nLen = coopkit_ipc::Data_Receive(nSocket, szRecv, &stBurst);
                // Errors other than a lost connection are passed over. After an
                // over-long burst the stream cannot be cut into messages again.
                if (nLen == 0 || nLen == coopkit_ipc::kBurstTooLong ||
                    (nLen < 0 && !NormalStatusCheck())) {
                    break;
                }
                if (nLen >= static_cast<int>(coopkit_ipc::kFrameHeader)) {
                    STIpcGMsg_ stMsg;
                    memset(&stMsg, 0, sizeof(stMsg));
                    pClient->Data_Parse(stBurst.pData, stBurst.un32Len, &stMsg);
                    PFN_IpcReceiveDataCb pfnCb = pClient->m_pfnReceiveDataCb;
                    if (pfnCb != nullptr) {
                        pfnCb(stMsg.un32SrcId, stMsg.un32MsgId, stMsg.pData, stMsg.un32DataLen);
                    }
                }
                coopkit_ipc::ReleaseBurst(&stBurst);
            }
            // One frame per turn, and never two frames less than a poll period apart,
            // whatever ends the turn: the receiver cuts the stream into messages by the
            // pauses alone, and a hub busy with many connections may read a little late.
            // Behind a frame of a full read chunk or more the receiver waits 15 ms for the
            // burst to go on: the next frame then waits a longer pause.
            if (coopkit_ipc::NowUs() - nLastSendUs < nGapUs) continue;
            G_MutexLock(pClient->m_mutexMsg, 1);
            if (!pClient->m_vecMsg.empty()) {
                STIpcGMsg_& stFront = pClient->m_vecMsg.front();
                coopkit_ipc::SendFrame(nSocket, stFront.pData, stFront.un32DataLen);
                nLastSendUs = coopkit_ipc::NowUs();
                nGapUs = stFront.un32DataLen >= coopkit_ipc::kReadChunk
                             ? coopkit_ipc::kAfterLongFrameMs * 1000
                             : kMinGapUs;
                free(stFront.pData);
                pClient->m_vecMsg.erase(pClient->m_vecMsg.begin());
            }
            G_MutexUnlock(pClient->m_mutexMsg);
        }
        EndConnection(nSocket, nStoodUs);
    }
    return nullptr;
}
