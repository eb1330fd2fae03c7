// The hub endpoint: a listener thread accepting connections and one service thread
// per connection that receives, routes and sends for it.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "coopkit/ipc.h"
#include "coopkit/portability.h"
#include "ipc/hub_hooks.h"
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
    STIpcHubHooks_ stHooks;
};

// How a service thread's attempt to begin the next frame for its client went.
enum EBegin_ { kNothingQueued, kSocketFull, kBegun, kSendFailed };

// Bytes written to the socket that its peer has not yet acknowledged; -1 if unknown.
int UnackedBytes(int nSocket) {
    int nBytes = 0;
    return ioctl(nSocket, SIOCOUTQ, &nBytes) == 0 ? nBytes : -1;
}

// The address text a server listens on, as inet_addr reads it; false when it is none.
bool ParseListenAddr(const char* lpszAddr, in_addr_t* pAddr) {
    struct in_addr stAddr;
    if (inet_aton(lpszAddr, &stAddr) == 0) return false;
    *pAddr = stAddr.s_addr;
    return true;
}

void CloseListener(int nSocket) {
    shutdown(nSocket, SHUT_RDWR);
    close(nSocket);
}

// Makes the listening socket on the endpoint's own address: a listener on every
// interface would let any machine on the network inject and route messages. Returns
// the socket, or -1 after the status line that tells why.
int OpenListener(const char* lpszAddr, int nPort) {
    int nListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (nListen < 0) {
        coopkit_ipc::PrintStatus("socket error !\n");
        return -1;
    }
    int nOn = 1;
    in_addr_t unAddr = 0;
    if (setsockopt(nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn)) != 0 ||
        !ParseListenAddr(lpszAddr, &unAddr)) {
        CloseListener(nListen);
        return -1;
    }
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(nPort & 0xFFFF));
    stAddr.sin_addr.s_addr = unAddr;
    if (bind(nListen, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        // shutdown of an unbound socket sets ENOTCONN: keep bind's own error.
        int nBindErr = errno;
        CloseListener(nListen);
        fprintf(stderr, "bind error errno = %d \n", nBindErr);
        errno = nBindErr;
        return -1;
    }
    if (listen(nListen, 5) != 0) {
        int nListenErr = errno;
        CloseListener(nListen);
        coopkit_ipc::PrintStatus("listen error !");
        errno = nListenErr;
        return -1;
    }
    return nListen;
}

// Listeners Start has bound, until the server's listener thread takes its own. The
// server keeps no field for it (hosts are compiled against the class layout).
std::mutex g_mutexListeners;
std::map<const CCommSocketS*, int> g_mapListeners;

void PutBoundListener(const CCommSocketS* pServer, int nListen) {
    std::lock_guard<std::mutex> lock(g_mutexListeners);
    g_mapListeners[pServer] = nListen;
}

int TakeBoundListener(const CCommSocketS* pServer) {
    std::lock_guard<std::mutex> lock(g_mutexListeners);
    auto it = g_mapListeners.find(pServer);
    if (it == g_mapListeners.end()) return -1;
    int nListen = it->second;
    g_mapListeners.erase(it);
    return nListen;
}

}  // namespace

namespace coopkit_ipc {
std::atomic<PFN_ServiceThreadCreate> g_pfnServiceThreadCreate{G_ThreadCreate};
std::atomic<int> g_nSendStallLimitMs{kSendStallLimitMs};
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
    // A server made later at the same address must not find these hooks.
    coopkit_ipc::StoreHubHooks(this, nullptr);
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
    // inet_addr would turn such a text into 255.255.255.255, where no client can reach
    // the listener: the host is told instead.
    in_addr_t unAddr = 0;
    if (!ParseListenAddr(m_szIpAddr, &unAddr)) {
        fprintf(stderr, "bad server address %s\n", m_szIpAddr);
        return 0;
    }
    // Bound and listening before Start returns, so a host learns of a taken port now
    // and a client started next finds the listener there.
    int nListen = OpenListener(m_szIpAddr, m_nPortId);
    if (nListen < 0) return 0;
    PutBoundListener(this, nListen);
    CGBaseSocket::Start();
    m_pThread = G_ThreadCreate(ThreadIpcServer, this, 0);
    if (m_pThread == nullptr) {
        CGBaseSocket::Stop();
        nListen = TakeBoundListener(this);
        if (nListen >= 0) CloseListener(nListen);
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

int CCommSocketS::SetHooks(const STIpcHubHooks_* pHooks) {
    // The threads of a running server took the hooks when they started.
    if (m_bRun || m_pThread != nullptr) return 0;
    return coopkit_ipc::StoreHubHooks(this, pHooks) ? 1 : 0;
}

int CCommSocketS::PostMsgFrom(unsigned int un32SrcId, unsigned int un32DstId,
                              unsigned int un32MsgId, const void* pData, unsigned int un32Len,
                              bool bForce) {
    return coopkit_ipc::QueueMsg(this, m_mutexMsg, &m_vecMsg, un32SrcId, un32DstId, un32MsgId,
                                 pData, un32Len, bForce, false, true);
}

unsigned int CCommSocketS::QueuedMsgCount(unsigned int un32DstId) {
    if (m_mutexMsg == nullptr) return 0;
    unsigned int un32Count = 0;
    G_MutexLock(m_mutexMsg, 1);
    for (const STIpcGMsg_& stMsg : m_vecMsg) {
        if (stMsg.un32DstId == un32DstId) ++un32Count;
    }
    G_MutexUnlock(m_mutexMsg);
    return un32Count;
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
    // Hooks are set while the server is stopped: one look serves every connection.
    const STIpcHubHooks_ stHooks = coopkit_ipc::LoadHubHooks(pServer);
    // Start bound the listener already; a thread started some other way binds here.
    int nListen = TakeBoundListener(pServer);
    if (nListen < 0) nListen = OpenListener(pServer->m_szIpAddr, pServer->m_nPortId);
    if (nListen < 0) return nullptr;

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
                pStart->stHooks = stHooks;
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
    const STIpcHubHooks_ stHooks = pStart->stHooks;
    free(pStart);
    const bool bHooked = stHooks.pfnObserver != nullptr || stHooks.pfnUnrouted != nullptr;

    uint32_t un32ClientId = kUnidentified;
    unsigned char szRecv[coopkit_ipc::kRecvBufSize];
    memset(szRecv, 0, sizeof(szRecv));
    // Queuing a frame for this client ends the wait at once. Spacing is kept by the
    // pause behind every frame sent, so an early send step cannot bring frames closer.
    coopkit_ipc::CEndpointWaker waker(pServer, un32ClientId, false);

    auto HubId = [pServer] { return static_cast<uint32_t>(pServer->m_nIpcId); };
    auto NotifyQueued = [&](int nEvent, const STIpcGMsg_& stMsg) {
        coopkit_ipc::NotifyHub(stHooks, nEvent, stMsg.un32SrcId, stMsg.un32DstId, stMsg.un32MsgId,
                               stMsg.pData + coopkit_ipc::kFrameHeader,
                               stMsg.un32DataLen - coopkit_ipc::kFrameHeader);
    };

    // Closes the connection. While the server runs the record is marked first: once the
    // socket number can be handed out again, the listener may remove this record. At a
    // stop the listener empties the table itself.
    auto EndConnection = [&]() {
        if (pServer->m_bRun) {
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
        coopkit_ipc::NotifyHub(stHooks, IPC_HUB_END, un32ClientId, HubId(), 0, nullptr, 0);
    };

    // A frame for another identifier: queued for that client, taken by the unrouted hook,
    // or dropped with the line "client disconect" (by PostMsg).
    auto Route = [&](const STIpcGMsg_& stMsg) {
        const uint32_t un32DstId = stMsg.un32DstId;
        if (!bHooked) {
            pServer->PostMsg(un32DstId, stMsg.un32MsgId, stMsg.pData, stMsg.un32DataLen, false);
            return;
        }
        const bool bConnected = pServer->IsConnect(un32DstId);
        if (!bConnected && stHooks.pfnUnrouted != nullptr &&
            stHooks.pfnUnrouted(un32ClientId, un32DstId, stMsg.un32MsgId, stMsg.pData,
                                stMsg.un32DataLen, stHooks.pUser) != 0) {
            coopkit_ipc::NotifyHub(stHooks, IPC_HUB_UNROUTED, un32ClientId, un32DstId,
                                   stMsg.un32MsgId, stMsg.pData, stMsg.un32DataLen);
            return;
        }
        // Told before the frame is queued: the thread that sends it tells its SENT, and
        // that must come after.
        if (bConnected) {
            coopkit_ipc::NotifyHub(stHooks, IPC_HUB_ROUTE, un32ClientId, un32DstId, stMsg.un32MsgId,
                                   stMsg.pData, stMsg.un32DataLen);
        }
        int nQueued =
            pServer->PostMsg(un32DstId, stMsg.un32MsgId, stMsg.pData, stMsg.un32DataLen, false);
        if (nQueued == 0 || !bConnected) {
            coopkit_ipc::NotifyHub(stHooks, nQueued == 0 ? IPC_HUB_DROP : IPC_HUB_ROUTE,
                                   un32ClientId, un32DstId, stMsg.un32MsgId, stMsg.pData,
                                   stMsg.un32DataLen);
        }
    };

    // Receives one burst from the readable socket and delivers, identifies or routes it.
    // False once the stream has ended: its end, a failed read, or a burst past the cap
    // (whose stream cannot be cut into messages again).
    auto Receive = [&]() -> bool {
        coopkit_ipc::STBurst_ stBurst;
        int nLen = coopkit_ipc::Data_Receive(nSocket, szRecv, &stBurst);
        if (nLen <= 0) return false;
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
            if (bFound) {
                coopkit_ipc::NotifyHub(stHooks, IPC_HUB_IDENT, un32ClientId, HubId(), 0, nullptr,
                                       0);
                if (pfnCb != nullptr) pfnCb(un32ClientId, 0, nullptr, 0);
            }
        } else if (nLen >= static_cast<int>(coopkit_ipc::kFrameHeader)) {
            STIpcGMsg_ stMsg;
            memset(&stMsg, 0, sizeof(stMsg));
            pServer->Data_Parse(stBurst.pData, stBurst.un32Len, &stMsg);
            if (stMsg.un32DstId == HubId()) {
                if (pfnCb != nullptr) {
                    coopkit_ipc::NotifyHub(stHooks, IPC_HUB_HOST, un32ClientId, stMsg.un32DstId,
                                           stMsg.un32MsgId, stMsg.pData, stMsg.un32DataLen);
                    pfnCb(un32ClientId, stMsg.un32MsgId, stMsg.pData, stMsg.un32DataLen);
                }
            } else {
                Route(stMsg);
            }
        }
        coopkit_ipc::ReleaseBurst(&stBurst);
        return true;
    };

    // Takes the first frame queued for this client out of the queue and writes what the
    // socket takes of it at once. The attempt is made under the queue mutex, without
    // waiting: a frame the socket takes nothing of stays where it is (not begun), in
    // order before every later frame for this client.
    auto BeginFrame = [&](STIpcGMsg_* pMsg, unsigned int* pun32Sent) -> EBegin_ {
        EBegin_ eResult = kNothingQueued;
        G_MutexLock(pServer->m_mutexMsg, 1);
        std::vector<STIpcGMsg_>& vecMsg = pServer->m_vecMsg;
        for (size_t i = 0; i < vecMsg.size(); ++i) {
            if (vecMsg[i].un32DstId != un32ClientId) continue;
            ssize_t nSent;
            do {
                nSent = send(nSocket, vecMsg[i].pData, vecMsg[i].un32DataLen,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (nSent < 0 && errno == EINTR);
            if (nSent > 0) {
                *pMsg = vecMsg[i];
                *pun32Sent = static_cast<unsigned int>(nSent);
                vecMsg.erase(vecMsg.begin() + i);
                eResult = kBegun;
            } else if (nSent == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
                eResult = kSocketFull;
            } else {
                eResult = kSendFailed;
            }
            break;
        }
        G_MutexUnlock(pServer->m_mutexMsg);
        return eResult;
    };

    // Writes the rest of a begun frame, reading the connection meanwhile (its client may
    // be sending too, and its frames must not join). False when the frame cannot be
    // finished: the client took no byte for the stall limit, the connection failed or
    // ended, or the server stops. The client takes bytes when the socket takes more, and
    // also when it acknowledges bytes written before: a slow reader drains a full send
    // buffer long before the socket reports room again.
    auto FinishFrame = [&](const STIpcGMsg_& stMsg, unsigned int un32Sent) -> bool {
        const int64_t nLimitUs = static_cast<int64_t>(coopkit_ipc::g_nSendStallLimitMs) * 1000;
        int64_t nProgressUs = coopkit_ipc::NowUs();
        int nUnacked = UnackedBytes(nSocket);
        while (un32Sent < stMsg.un32DataLen) {
            int nNowUnacked = UnackedBytes(nSocket);
            if (nNowUnacked >= 0 && nNowUnacked < nUnacked) nProgressUs = coopkit_ipc::NowUs();
            nUnacked = nNowUnacked;
            int64_t nLeftUs = nProgressUs + nLimitUs - coopkit_ipc::NowUs();
            if (!pServer->m_bRun || nLeftUs <= 0) return false;
            struct pollfd stPoll;
            stPoll.fd = nSocket;
            stPoll.events = POLLIN | POLLOUT;
            stPoll.revents = 0;
            int nWaitMs =
                static_cast<int>(std::min<int64_t>(kServicePollMs, (nLeftUs + 999) / 1000));
            if (poll(&stPoll, 1, nWaitMs) <= 0) continue;
            if ((stPoll.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Receive()) return false;
            if ((stPoll.revents & POLLOUT) == 0) continue;
            ssize_t nSent = send(nSocket, stMsg.pData + un32Sent, stMsg.un32DataLen - un32Sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
            if (nSent > 0) {
                un32Sent += static_cast<unsigned int>(nSent);
                nProgressUs = coopkit_ipc::NowUs();
                nUnacked = UnackedBytes(nSocket);
            } else if (nSent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return false;
            }
        }
        return true;
    };

    // Send step: every queued frame for this client, in queue order, each followed by a
    // pause so the receiver sees it as a burst of its own. The queue mutex is held only to
    // begin a frame: held across waits and pauses, it would stall every other
    // connection's routing and sending behind this one. And the socket is read during the
    // pauses: a client keeps sending while a backlog goes out to it, and its frames, left
    // unread, would join into one burst. False once the connection has ended.
    bool bSocketFull = false;
    auto SendQueued = [&]() -> bool {
        bSocketFull = false;
        while (pServer->m_bRun) {
            STIpcGMsg_ stMsg;
            memset(&stMsg, 0, sizeof(stMsg));
            unsigned int un32Sent = 0;
            EBegin_ eBegin = BeginFrame(&stMsg, &un32Sent);
            if (eBegin == kNothingQueued) return true;
            if (eBegin == kSocketFull) {
                bSocketFull = true;
                return true;
            }
            if (eBegin == kSendFailed) {
                EndConnection();
                return false;
            }
            if (!FinishFrame(stMsg, un32Sent)) {
                // The stream can no longer be cut into messages: the connection ends, and
                // its client connects again for the frames still queued.
                char szLine[80];
                snprintf(szLine, sizeof(szLine), "send to client %u cut off, connection closed\n",
                         un32ClientId);
                coopkit_ipc::PrintStatus(szLine);
                NotifyQueued(IPC_HUB_CUT, stMsg);
                free(stMsg.pData);
                EndConnection();
                return false;
            }
            NotifyQueued(IPC_HUB_SENT, stMsg);
            // Behind a frame of a full read chunk or more the receiver waits 15 ms for
            // the burst to go on: the pause must outlast that well.
            const int nPauseMs = stMsg.un32DataLen >= coopkit_ipc::kReadChunk
                                     ? coopkit_ipc::kAfterLongFrameMs
                                     : kAfterFrameMs;
            free(stMsg.pData);
            const int64_t nPauseEndUs = coopkit_ipc::NowUs() + nPauseMs * 1000;
            for (;;) {
                int64_t nLeftUs = nPauseEndUs - coopkit_ipc::NowUs();
                if (nLeftUs <= 0) break;
                bool bReadable = false;
                bool bWoken = false;
                waker.Wait(nSocket, static_cast<int>((nLeftUs + 999) / 1000), &bReadable, &bWoken);
                if (bReadable && !Receive()) {
                    EndConnection();
                    return false;
                }
            }
        }
        return true;
    };

    while (pServer->m_bRun) {
        bool bReadable = false;
        bool bWoken = false;
        bool bWritable = false;
        // While the socket is full, its turning writable is what lets the next frame begin.
        waker.Wait(nSocket, kServicePollMs, &bReadable, &bWoken,
                   bSocketFull ? &bWritable : nullptr);
        if (bReadable && !Receive()) {
            EndConnection();
            return nullptr;
        }
        if (!SendQueued()) return nullptr;
    }
    EndConnection();
    return nullptr;
}
