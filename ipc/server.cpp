// The hub endpoint: a listener thread accepting connections and one service thread
// per connection that receives, routes and sends for it.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "coopkit/ipc.h"
#include "coopkit/portability.h"
#include "ipc/ipc_internal.h"
#include "ipc/waker.h"

namespace {

constexpr int kListenPollMs = 100;
constexpr int kServicePollMs = 20;
constexpr int kAfterFrameMs = 5;
constexpr uint32_t kUnidentified = 0xFFFFFFFFu;

// What a service thread is given; it belongs to that thread, which frees it.
struct STIpcServiceStart_ {
    int nSocket;
    CCommSocketS* pServer;
};

void CloseListener(int nSocket) {
    shutdown(nSocket, SHUT_RDWR);
    close(nSocket);
}

}  // namespace

namespace coopkit_ipc {
std::atomic<PFN_ServiceThreadCreate> g_pfnServiceThreadCreate{G_ThreadCreate};
}  // namespace coopkit_ipc

CCommSocketS::CCommSocketS() : CGBaseSocket(true), m_pThread(nullptr), m_mutexClient(nullptr) {
    m_mutexClient = G_MutexCreate("ipc clients");
    if (m_mutexClient != nullptr) {
        G_MutexLock(m_mutexClient, 1);
        m_vecClient.clear();
        G_MutexUnlock(m_mutexClient);
    }
}

CCommSocketS::~CCommSocketS() {
    if (m_bRun) Stop();
    if (m_mutexClient != nullptr) {
        G_MutexLock(m_mutexClient, 1);
        m_vecClient.clear();
        G_MutexUnlock(m_mutexClient);
        G_MutexDelete(m_mutexClient);
        m_mutexClient = nullptr;
    }
}

int CCommSocketS::Start() {
    // A second listener would orphan the first thread's handle; and without its
    // mutexes the server could not guard its queue or table.
    if (m_pThread != nullptr) return 1;
    if (m_mutexMsg == nullptr || m_mutexClient == nullptr) return 0;
    CGBaseSocket::Start();
    m_pThread = G_ThreadCreate(ThreadIpcServer, this, 0);
    if (m_pThread == nullptr) {
        CGBaseSocket::Stop();
        return 0;
    }
    return 1;
}

int CCommSocketS::Stop() {
    CGBaseSocket::Stop();
    coopkit_ipc::WakeAll(this);
    G_ThreadDelete(m_pThread);
    m_pThread = nullptr;
    return 1;
}

bool CCommSocketS::IsConnect(unsigned int un32Id) {
    if (m_mutexClient == nullptr) return false;
    bool bFound = false;
    G_MutexLock(m_mutexClient, 1);
    for (const STIpcClientInfo_& stClient : m_vecClient) {
        if (stClient.un32IpcId == un32Id && stClient.bConnect) {
            bFound = true;
            break;
        }
    }
    G_MutexUnlock(m_mutexClient);
    return bFound;
}

void* CCommSocketS::ThreadIpcServer(void* pServerArg) {
    auto* pServer = static_cast<CCommSocketS*>(pServerArg);
    int nListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (nListen < 0) {
        coopkit_ipc::PrintStatus("socket error !\n");
        return nullptr;
    }
    int nOn = 1;
    if (setsockopt(nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn)) != 0) {
        CloseListener(nListen);
        return nullptr;
    }
    // Only the endpoint's own address: a listener on every interface would let any
    // machine on the network inject and route messages.
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(pServer->m_nPortId & 0xFFFF));
    stAddr.sin_addr.s_addr = inet_addr(pServer->m_szIpAddr);
    if (bind(nListen, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        // shutdown of an unbound socket sets ENOTCONN: keep bind's own error.
        int nBindErr = errno;
        CloseListener(nListen);
        fprintf(stderr, "bind error errno = %d \n", nBindErr);
        return nullptr;
    }
    if (listen(nListen, 5) != 0) {
        CloseListener(nListen);
        coopkit_ipc::PrintStatus("listen error !");
        return nullptr;
    }

    while (pServer->m_bRun) {
        bool bReadable = false;
        CheckReadWriteStatu(nListen, &bReadable, nullptr, kListenPollMs);
        int nAccepted = -1;
        if (bReadable) {
            nAccepted = accept(nListen, nullptr, nullptr);
            if (nAccepted < 0) {
                // Out of descriptors or memory, the connection stays queued and the
                // listener readable: retried at once, accept would spin on a core.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    G_Sleep(kListenPollMs);
                }
                continue;
            }
        }
        G_MutexLock(pServer->m_mutexClient, 1);
        // Finished records go before a new one is added, so a socket number the
        // system hands out again never stands in two records.
        for (size_t i = 0; i < pServer->m_vecClient.size();) {
            if (!pServer->m_vecClient[i].bConnect) {
                G_ThreadDelete(pServer->m_vecClient[i].pThread);
                pServer->m_vecClient.erase(pServer->m_vecClient.begin() + i);
            } else {
                ++i;
            }
        }
        if (nAccepted >= 0) {
            coopkit_ipc::PrepareStream(nAccepted);
            // The record must be in the table before the service thread looks for it,
            // hence the mutex held across both steps.
            bool bServed = false;
            auto* pStart = static_cast<STIpcServiceStart_*>(malloc(sizeof(STIpcServiceStart_)));
            if (pStart != nullptr) {
                pStart->nSocket = nAccepted;
                pStart->pServer = pServer;
                STIpcClientInfo_ stClient;
                stClient.un32IpcId = kUnidentified;
                stClient.pThread = nullptr;
                stClient.bConnect = true;
                stClient.nSocket = nAccepted;
                stClient.pServer = pServer;
                try {
                    pServer->m_vecClient.reserve(pServer->m_vecClient.size() + 1);
                    stClient.pThread =
                        coopkit_ipc::g_pfnServiceThreadCreate.load()(ThreadIpcClient, pStart, 0);
                    if (stClient.pThread != nullptr) {
                        pServer->m_vecClient.push_back(stClient);
                        bServed = true;
                    }
                } catch (...) {
                }
            }
            // A connection that cannot be served is closed and leaves no record.
            if (!bServed) {
                free(pStart);
                close(nAccepted);
            }
        }
        G_MutexUnlock(pServer->m_mutexClient);
    }

    // The service threads end on their own now that the flag is clear, and may take
    // the table mutex while they end: each is joined outside the mutex. Handles are
    // taken out of the table one at a time, which needs no copy of it.
    for (;;) {
        void* pThread = nullptr;
        G_MutexLock(pServer->m_mutexClient, 1);
        for (STIpcClientInfo_& stClient : pServer->m_vecClient) {
            if (stClient.pThread != nullptr) {
                pThread = stClient.pThread;
                stClient.pThread = nullptr;
                break;
            }
        }
        G_MutexUnlock(pServer->m_mutexClient);
        if (pThread == nullptr) break;
        G_ThreadDelete(pThread);
    }
    G_MutexLock(pServer->m_mutexClient, 1);
    pServer->m_vecClient.clear();
    G_MutexUnlock(pServer->m_mutexClient);
    close(nListen);
    return nullptr;
}

void* CCommSocketS::ThreadIpcClient(void* pStartArg) {
    auto* pStart = static_cast<STIpcServiceStart_*>(pStartArg);
    const int nSocket = pStart->nSocket;
    CCommSocketS* pServer = pStart->pServer;
    free(pStart);

    uint32_t un32ClientId = kUnidentified;
    unsigned char szRecv[coopkit_ipc::kRecvBufSize];
    memset(szRecv, 0, sizeof(szRecv));
    // Queuing a frame for this client ends the wait at once. Spacing is kept by the
    // pause behind every frame sent, so an early send step cannot bring frames closer.
    coopkit_ipc::CEndpointWaker waker(pServer, un32ClientId, false);
    // Once a send has timed out, the peer is not reading: later frames for it are tried
    // without waiting until one goes out whole, so such a peer costs one send time-out
    // and its frames are dropped instead of piling up in the queue.
    bool bStalled = false;

    // Receives one burst from the readable socket and delivers, identifies or routes
    // it. False once the connection has ended (the socket is then closed).
    auto Receive = [&]() -> bool {
        coopkit_ipc::STBurst_ stBurst;
        int nLen = coopkit_ipc::Data_Receive(nSocket, szRecv, &stBurst);
        // The end of the stream, a failed read, or a burst past the cap (whose stream
        // cannot be cut into messages again): the connection ends.
        if (nLen <= 0) {
            if (pServer->m_bRun) {
                // The record is marked before the socket is closed: once the number can
                // be handed out again, the listener may remove this record.
                G_MutexLock(pServer->m_mutexClient, 1);
                for (STIpcClientInfo_& stClient : pServer->m_vecClient) {
                    if (stClient.nSocket == nSocket) {
                        stClient.bConnect = false;
                        break;
                    }
                }
                G_MutexUnlock(pServer->m_mutexClient);
            }
            close(nSocket);
            return false;
        }
        PFN_IpcReceiveDataCb pfnCb = pServer->m_pfnReceiveDataCb;
        if (nLen <= 4) {
            // Identification text: the client's identifier in decimal.
            bool bFound = false;
            G_MutexLock(pServer->m_mutexClient, 1);
            for (STIpcClientInfo_& stClient : pServer->m_vecClient) {
                if (stClient.nSocket == nSocket) {
                    stClient.un32IpcId = static_cast<uint32_t>(
                        strtol(reinterpret_cast<const char*>(stBurst.pData), nullptr, 10));
                    un32ClientId = stClient.un32IpcId;
                    waker.SetId(un32ClientId);
                    bFound = true;
                    break;
                }
            }
            G_MutexUnlock(pServer->m_mutexClient);
            if (bFound && pfnCb != nullptr) pfnCb(un32ClientId, 0, nullptr, 0);
        } else if (nLen >= static_cast<int>(coopkit_ipc::kFrameHeader)) {
            STIpcGMsg_ stMsg;
            memset(&stMsg, 0, sizeof(stMsg));
            pServer->Data_Parse(stBurst.pData, stBurst.un32Len, &stMsg);
            if (stMsg.un32DstId == static_cast<uint32_t>(pServer->m_nIpcId)) {
                if (pfnCb != nullptr) {
                    pfnCb(un32ClientId, stMsg.un32MsgId, stMsg.pData, stMsg.un32DataLen);
                }
            } else {
                pServer->PostMsg(stMsg.un32DstId, stMsg.un32MsgId, stMsg.pData, stMsg.un32DataLen,
                                 false);
            }
        }
        coopkit_ipc::ReleaseBurst(&stBurst);
        return true;
    };

    for (;;) {
        if (!pServer->m_bRun) break;
        bool bReadable = false;
        bool bWoken = false;
        waker.Wait(nSocket, kServicePollMs, &bReadable, &bWoken);
        if (bReadable && !Receive()) return nullptr;

        // Send step: every queued frame for this client, in queue order, each followed by
        // a pause so the receiver sees it as a burst of its own. The queue mutex is held
        // only to take a frame out: held across sends and pauses, it would stall every
        // other connection's routing and sending behind this one. And the socket is read
        // during the pauses: a client keeps sending while a backlog goes out to it, and
        // its frames, left unread, would join into one burst.
        while (pServer->m_bRun) {
            STIpcGMsg_ stMsg;
            bool bFound = false;
            G_MutexLock(pServer->m_mutexMsg, 1);
            std::vector<STIpcGMsg_>& vecMsg = pServer->m_vecMsg;
            for (size_t i = 0; i < vecMsg.size(); ++i) {
                if (vecMsg[i].un32DstId == un32ClientId) {
                    stMsg = vecMsg[i];
                    vecMsg.erase(vecMsg.begin() + i);
                    bFound = true;
                    break;
                }
            }
            G_MutexUnlock(pServer->m_mutexMsg);
            if (!bFound) break;
            if (coopkit_ipc::SendFrame(nSocket, stMsg.pData, stMsg.un32DataLen, bStalled,
                                       &bStalled)) {
                bStalled = false;
            }
            free(stMsg.pData);
            // Behind a frame of a full read chunk or more the receiver waits 15 ms for
            // the burst to go on: the pause must outlast that well.
            const int nPauseMs = stMsg.un32DataLen >= coopkit_ipc::kReadChunk
                                     ? coopkit_ipc::kAfterLongFrameMs
                                     : kAfterFrameMs;
            const int64_t nPauseEndUs = coopkit_ipc::NowUs() + nPauseMs * 1000;
            for (;;) {
                int64_t nLeftUs = nPauseEndUs - coopkit_ipc::NowUs();
                if (nLeftUs <= 0) break;
                waker.Wait(nSocket, static_cast<int>((nLeftUs + 999) / 1000), &bReadable, &bWoken);
                if (bReadable && !Receive()) return nullptr;
            }
        }
    }
    close(nSocket);
    return nullptr;
}
