// The hub side of the bridge: takes the hub's frames for Route identifiers into
// the outbox, checks and stores what arrives from the broker, and delivers the
// inbox to local clients one frame at a time per target, each removed once the
// hub reports it written whole (so a crash before that delivers it again).
#include "coopkit/bridge.h"

#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/bridge_internal.h"
#include "bridge/mqtt_link.h"
#include "bridge/store.h"
#include "coopkit/ipc.h"

namespace coopkit_bridge {

namespace {

constexpr int kDeliveryPollMs = 50;
// A frame handed to the hub that was neither written nor is still queued after this
// long is taken as lost and handed again.
constexpr int64_t kStaleDeliveryUs = 10 * 1000000LL;
constexpr int64_t kRefusalLogGapUs = 1000000;

void PrintToStderr(const char* lpszLine, void*) {
    fprintf(stderr, "%s\n", lpszLine);
    fflush(stderr);
}

int64_t SteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

class CBridgeImpl : public CLinkHost {
  public:
    CBridgeImpl() = default;

    bool Attach(CCommSocketS* pHub, const STBridgeConfig_& stConfig, std::string* pstrError);
    bool Start();
    void Stop(int nFlushMs);
    void Detach();
    STBridgeStats_ Stats();
    bool BrokerConnected() { return m_pLink && m_pLink->Connected(); }

    PFN_BridgeStatus m_pfnStatus = PrintToStderr;
    void* m_pStatusUser = nullptr;
    PFN_IpcHubObserver m_pfnHostObserver = nullptr;
    void* m_pHostObserverUser = nullptr;

  private:
    struct STDelivery_ {
        int64_t n64Row;
        uint32_t un32SrcId;
        uint32_t un32MsgId;
        std::string strPayload;
        int64_t n64SinceUs;
    };

    static int OnUnrouted(unsigned int un32SrcId, unsigned int un32DstId, unsigned int un32MsgId,
                          const void* pData, unsigned int un32DataLen, void* pUser);
    static void OnHubEvent(const STIpcHubEvent_* pEvent, void* pUser);

    int TakeOutbound(unsigned int un32SrcId, const STBridgeRoute_& stRoute, unsigned int un32MsgId,
                     const void* pData, unsigned int un32DataLen);
    void CommitPending(std::unique_lock<std::mutex>* pLock);
    void DeliveryLoop();
    void DeliverTo(uint32_t un32Target);
    void HubEvent(const STIpcHubEvent_& stEvent);
    void Status(const std::string& strLine);
    void Refused(const std::string& strWhat);

    // CLinkHost
    void OnLinkStatus(const std::string& strLine) override { Status(strLine); }
    STBridgeStats_ LinkStats() override { return Stats(); }
    void OnLinkConnected() override;
    void OnLinkMessage(const std::string& strTopic,
                       const std::vector<std::pair<std::string, std::string>>& vecProps,
                       const void* pPayload, uint32_t un32Len) override;
    void OnLinkPublished(uint64_t un64Count) override { m_un64Published += un64Count; }
    void OnLinkAcknowledged(uint64_t un64Count) override { m_un64Acknowledged += un64Count; }

    STBridgeConfig_ m_stConfig;
    CCommSocketS* m_pHub = nullptr;
    CBridgeStore m_store;
    std::unique_ptr<CMqttLink> m_pLink;
    std::map<uint32_t, STBridgeRoute_> m_mapRoutes;
    std::map<std::pair<std::string, uint32_t>, uint32_t> m_mapReplyIds;

    // Group commit: the first hub thread to find no commit running commits what all
    // of them queued meanwhile; the others wait for their ticket.
    std::mutex m_mutexOut;
    std::condition_variable m_condOut;
    std::vector<STOutFrame_> m_vecPending;
    uint64_t m_un64Submitted = 0;
    uint64_t m_un64Committed = 0;
    bool m_bCommitting = false;
    std::map<uint64_t, bool> m_mapResults;

    std::mutex m_mutexDeliver;
    std::condition_variable m_condDeliver;
    std::map<uint32_t, STDelivery_> m_mapDelivering;
    bool m_bDeliverRun = false;
    bool m_bDeliverWake = false;
    std::thread m_threadDeliver;

    std::mutex m_mutexStatus;
    int64_t m_n64LastRefusalLogUs = 0;
    uint64_t m_un64RefusalsUnlogged = 0;

    std::atomic<uint64_t> m_un64Published{0}, m_un64Acknowledged{0}, m_un64Stored{0},
        m_un64Delivered{0}, m_un64Refused{0}, m_un64Duplicates{0}, m_un64Expired{0};
};

bool CBridgeImpl::Attach(CCommSocketS* pHub, const STBridgeConfig_& stConfig,
                         std::string* pstrError) {
    if (m_pHub != nullptr) {
        *pstrError = "bridge already attached";
        return false;
    }
    m_stConfig = stConfig;
    m_mapRoutes.clear();
    m_mapReplyIds.clear();
    for (const STBridgeRoute_& stRoute : stConfig.vecRoutes) {
        m_mapRoutes[stRoute.un32Id] = stRoute;
        m_mapReplyIds[{stRoute.strDevice, stRoute.un32Target}] = stRoute.un32Id;
    }
    if (!m_store.Open(stConfig.strStorePath, stConfig.nSynchronous, stConfig.un64MaxMessages,
                      stConfig.un64MaxBytes, pstrError)) {
        return false;
    }
    STIpcHubHooks_ stHooks;
    stHooks.pfnObserver = OnHubEvent;
    stHooks.pfnUnrouted = OnUnrouted;
    stHooks.pUser = this;
    if (pHub == nullptr || !pHub->SetHooks(&stHooks)) {
        *pstrError = "the hub's hooks cannot be set (the hub must be stopped)";
        m_store.Close();
        return false;
    }
    m_pHub = pHub;
    m_pLink.reset(new CMqttLink(m_stConfig, &m_store, this));
    return true;
}

bool CBridgeImpl::Start() {
    if (m_pHub == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        if (m_bDeliverRun) return true;
    }
    std::string strError;
    if (!m_pLink->Start(&strError)) {
        Status("bridge " + m_stConfig.strDevice + ": " + strError);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        m_bDeliverRun = true;
    }
    m_threadDeliver = std::thread(&CBridgeImpl::DeliveryLoop, this);
    return true;
}

void CBridgeImpl::Stop(int nFlushMs) {
    if (m_pLink) m_pLink->Stop(nFlushMs);
    {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        m_bDeliverRun = false;
    }
    m_condDeliver.notify_all();
    if (m_threadDeliver.joinable()) m_threadDeliver.join();
}

void CBridgeImpl::Detach() {
    if (m_pHub == nullptr) return;
    Stop(0);
    m_pHub->SetHooks(nullptr);
    m_pHub = nullptr;
    m_pLink.reset();
    m_store.Close();
}

STBridgeStats_ CBridgeImpl::Stats() {
    STBridgeStats_ stStats;
    stStats.un64Published = m_un64Published;
    stStats.un64Acknowledged = m_un64Acknowledged;
    stStats.un64Stored = m_un64Stored;
    stStats.un64Delivered = m_un64Delivered;
    stStats.un64Refused = m_un64Refused;
    stStats.un64Duplicates = m_un64Duplicates;
    stStats.un64Expired = m_un64Expired;
    stStats.un64Outbox = m_store.OutboxCount();
    stStats.un64Inbox = m_store.InboxCount();
    if (m_pLink) {
        stStats.strBroker = m_pLink->BrokerName();
        stStats.un64Moves = m_pLink->Moves();
    }
    return stStats;
}

void CBridgeImpl::Status(const std::string& strLine) {
    std::lock_guard<std::mutex> lock(m_mutexStatus);
    m_pfnStatus(strLine.c_str(), m_pStatusUser);
}

// Counts a refusal and says so, at most once a second (a flood must not become a
// flood of log lines).
void CBridgeImpl::Refused(const std::string& strWhat) {
    ++m_un64Refused;
    std::string strLine;
    {
        std::lock_guard<std::mutex> lock(m_mutexStatus);
        int64_t n64Now = SteadyUs();
        if (n64Now - m_n64LastRefusalLogUs < kRefusalLogGapUs) {
            ++m_un64RefusalsUnlogged;
            return;
        }
        strLine = "bridge " + m_stConfig.strDevice + ": refused " + strWhat;
        if (m_un64RefusalsUnlogged > 0) {
            strLine += " (and " + std::to_string(m_un64RefusalsUnlogged) + " more not shown)";
        }
        m_un64RefusalsUnlogged = 0;
        m_n64LastRefusalLogUs = n64Now;
    }
    Status(strLine);
}

// ---- outbound: hub -> store -> link ---------------------------------------------

int CBridgeImpl::OnUnrouted(unsigned int un32SrcId, unsigned int un32DstId, unsigned int un32MsgId,
                            const void* pData, unsigned int un32DataLen, void* pUser) {
    auto* pImpl = static_cast<CBridgeImpl*>(pUser);
    auto it = pImpl->m_mapRoutes.find(un32DstId);
    if (it == pImpl->m_mapRoutes.end()) return 0;
    return pImpl->TakeOutbound(un32SrcId, it->second, un32MsgId, pData, un32DataLen);
}

// A frame for a Route identifier is always taken: committed, or refused and counted
// when the store is full (the hub's "client disconect" would name the wrong cause).
int CBridgeImpl::TakeOutbound(unsigned int un32SrcId, const STBridgeRoute_& stRoute,
                              unsigned int un32MsgId, const void* pData, unsigned int un32DataLen) {
    STOutFrame_ stFrame;
    stFrame.strDevice = stRoute.strDevice;
    stFrame.un32Target = stRoute.un32Target;
    stFrame.un32SrcId = un32SrcId;
    stFrame.un32MsgId = un32MsgId;
    if (pData != nullptr && un32DataLen > 0) {
        stFrame.strPayload.assign(static_cast<const char*>(pData), un32DataLen);
    }
    std::unique_lock<std::mutex> lock(m_mutexOut);
    const uint64_t un64Ticket = ++m_un64Submitted;
    m_vecPending.push_back(std::move(stFrame));
    while (m_un64Committed < un64Ticket) {
        if (!m_bCommitting) {
            CommitPending(&lock);
        } else {
            m_condOut.wait(lock);
        }
    }
    bool bAccepted = m_mapResults[un64Ticket];
    m_mapResults.erase(un64Ticket);
    lock.unlock();
    if (bAccepted) {
        ++m_un64Stored;
        m_pLink->Notify();
    } else {
        Refused("a frame from " + std::to_string(un32SrcId) + " for " +
                std::to_string(stRoute.un32Id) + " (" + stRoute.strDevice + "/" +
                std::to_string(stRoute.un32Target) + "): store full or failing");
    }
    return 1;
}

void CBridgeImpl::CommitPending(std::unique_lock<std::mutex>* pLock) {
    m_bCommitting = true;
    std::vector<STOutFrame_> vecBatch;
    vecBatch.swap(m_vecPending);
    const uint64_t un64Last = m_un64Submitted;
    pLock->unlock();
    std::vector<bool> vecAccepted;
    m_store.AppendOutbound(&vecBatch, &vecAccepted);
    pLock->lock();
    const uint64_t un64First = un64Last - vecBatch.size() + 1;
    for (size_t i = 0; i < vecBatch.size(); ++i) m_mapResults[un64First + i] = vecAccepted[i];
    m_un64Committed = un64Last;
    m_bCommitting = false;
    m_condOut.notify_all();
}

void CBridgeImpl::OnLinkConnected() {
    Status("bridge " + m_stConfig.strDevice + ": broker connected");
}

// ---- inbound: link -> store -> hub ------------------------------------------------

void CBridgeImpl::OnLinkMessage(const std::string& strTopic,
                                const std::vector<std::pair<std::string, std::string>>& vecProps,
                                const void* pPayload, uint32_t un32Len) {
    STBridgeInbound_ stIn;
    int nResult = BridgeDecodeInbound(m_stConfig, strTopic, vecProps, un32Len, &stIn);
    if (nResult == BRIDGE_IN_STATE) return;
    if (nResult != BRIDGE_IN_OK) {
        Refused("a message on " + strTopic.substr(0, 200) + ": " + BridgeInboundReason(nResult));
        return;
    }
    STInFrame_ stFrame;
    stFrame.strSrcDevice = stIn.strSrcDevice;
    stFrame.un32SrcId = stIn.un32SrcId;
    stFrame.un32Target = stIn.un32Target;
    stFrame.un32MsgId = stIn.un32MsgId;
    stFrame.un64Seq = stIn.un64Seq;
    stFrame.n64Received = BridgeNowSec();
    if (pPayload != nullptr && un32Len > 0) {
        stFrame.strPayload.assign(static_cast<const char*>(pPayload), un32Len);
    }
    switch (m_store.AcceptInbound(&stFrame)) {
        case STORE_IN_STORED: {
            ++m_un64Stored;
            std::lock_guard<std::mutex> lock(m_mutexDeliver);
            m_bDeliverWake = true;
            m_condDeliver.notify_all();
            break;
        }
        case STORE_IN_DUPLICATE:
            ++m_un64Duplicates;
            break;
        case STORE_IN_FULL:
            Refused("a message from " + stIn.strSrcDevice + " for " +
                    std::to_string(stIn.un32Target) + ": inbox full");
            break;
        default:
            Refused("a message from " + stIn.strSrcDevice + " for " +
                    std::to_string(stIn.un32Target) + ": the store failed");
            break;
    }
}

void CBridgeImpl::DeliveryLoop() {
    std::unique_lock<std::mutex> lock(m_mutexDeliver);
    while (m_bDeliverRun) {
        m_bDeliverWake = false;
        lock.unlock();
        std::vector<uint32_t> vecTargets;
        m_store.InboxTargets(&vecTargets);
        for (uint32_t un32Target : vecTargets) DeliverTo(un32Target);
        lock.lock();
        m_condDeliver.wait_for(lock, std::chrono::milliseconds(kDeliveryPollMs),
                               [this] { return !m_bDeliverRun || m_bDeliverWake; });
    }
}

void CBridgeImpl::DeliverTo(uint32_t un32Target) {
    int64_t n64StaleRow = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        auto it = m_mapDelivering.find(un32Target);
        if (it != m_mapDelivering.end()) {
            if (SteadyUs() - it->second.n64SinceUs < kStaleDeliveryUs) return;
            n64StaleRow = it->second.n64Row;
        }
    }
    if (n64StaleRow != 0) {
        if (m_pHub->QueuedMsgCount(un32Target) > 0) return;
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        auto it = m_mapDelivering.find(un32Target);
        if (it == m_mapDelivering.end() || it->second.n64Row != n64StaleRow) return;
        m_mapDelivering.erase(it);
    }
    if (!m_pHub->IsConnect(un32Target)) {
        uint64_t un64Gone = m_store.ExpireInbound(
            un32Target, BridgeNowSec() - static_cast<int64_t>(m_stConfig.un32TtlSec));
        if (un64Gone > 0) {
            m_un64Expired += un64Gone;
            Status("bridge " + m_stConfig.strDevice + ": dropped " + std::to_string(un64Gone) +
                   " message(s) for " + std::to_string(un32Target) +
                   ": not connected within the time to live");
        }
        return;
    }
    STInFrame_ stHead;
    if (!m_store.InboxHead(un32Target, &stHead)) return;
    uint32_t un32Src = m_stConfig.un32HubId;
    auto itReply = m_mapReplyIds.find({stHead.strSrcDevice, stHead.un32SrcId});
    if (itReply != m_mapReplyIds.end()) un32Src = itReply->second;
    {
        // Recorded before the frame is queued: the hub may report it written at once.
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        m_mapDelivering[un32Target] = {stHead.n64Id, un32Src, stHead.un32MsgId, stHead.strPayload,
                                       SteadyUs()};
    }
    const void* pData = stHead.strPayload.empty() ? nullptr : stHead.strPayload.data();
    if (!m_pHub->PostMsgFrom(un32Src, un32Target, stHead.un32MsgId, pData,
                             static_cast<unsigned int>(stHead.strPayload.size()), false)) {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        auto it = m_mapDelivering.find(un32Target);
        if (it != m_mapDelivering.end() && it->second.n64Row == stHead.n64Id) {
            m_mapDelivering.erase(it);
        }
    }
}

void CBridgeImpl::OnHubEvent(const STIpcHubEvent_* pEvent, void* pUser) {
    auto* pImpl = static_cast<CBridgeImpl*>(pUser);
    if (pEvent == nullptr) return;
    if (pImpl->m_pfnHostObserver != nullptr) {
        pImpl->m_pfnHostObserver(pEvent, pImpl->m_pHostObserverUser);
    }
    pImpl->HubEvent(*pEvent);
}

void CBridgeImpl::HubEvent(const STIpcHubEvent_& stEvent) {
    if (stEvent.nEvent == IPC_HUB_SENT) {
        int64_t n64Row = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutexDeliver);
            auto it = m_mapDelivering.find(stEvent.un32DstId);
            if (it == m_mapDelivering.end()) return;
            const STDelivery_& stDelivery = it->second;
            bool bOurs =
                stDelivery.un32SrcId == stEvent.un32SrcId &&
                stDelivery.un32MsgId == stEvent.un32MsgId &&
                stDelivery.strPayload.size() == stEvent.un32DataLen &&
                (stEvent.un32DataLen == 0 ||
                 (stEvent.pData != nullptr &&
                  memcmp(stDelivery.strPayload.data(), stEvent.pData, stEvent.un32DataLen) == 0));
            if (!bOurs) return;
            n64Row = stDelivery.n64Row;
        }
        // Out of the store first: while the entry stands, the delivery thread does not
        // read the target's head again, which would still be this message.
        m_store.RemoveInbound(n64Row);
        ++m_un64Delivered;
        {
            std::lock_guard<std::mutex> lock(m_mutexDeliver);
            auto it = m_mapDelivering.find(stEvent.un32DstId);
            if (it != m_mapDelivering.end() && it->second.n64Row == n64Row)
                m_mapDelivering.erase(it);
            m_bDeliverWake = true;
        }
        m_condDeliver.notify_all();
    } else if (stEvent.nEvent == IPC_HUB_END || stEvent.nEvent == IPC_HUB_CUT) {
        // The frame is lost with the connection unless it still waits in the hub's queue
        // (where it goes out when the client comes back).
        const uint32_t un32Id =
            stEvent.nEvent == IPC_HUB_END ? stEvent.un32SrcId : stEvent.un32DstId;
        if (m_pHub->QueuedMsgCount(un32Id) > 0) return;
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        m_mapDelivering.erase(un32Id);
    } else if (stEvent.nEvent == IPC_HUB_IDENT) {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        m_bDeliverWake = true;
        m_condDeliver.notify_all();
    }
}

// ---- the public face ----------------------------------------------------------------

CBridge::CBridge() : m_pImpl(new CBridgeImpl) {}

CBridge::~CBridge() {
    m_pImpl->Detach();
    delete m_pImpl;
}

void CBridge::SetStatusSink(PFN_BridgeStatus pfnStatus, void* pUser) {
    m_pImpl->m_pfnStatus = pfnStatus ? pfnStatus : PrintToStderr;
    m_pImpl->m_pStatusUser = pUser;
}

void CBridge::SetHubObserver(PFN_IpcHubObserver pfnObserver, void* pUser) {
    m_pImpl->m_pfnHostObserver = pfnObserver;
    m_pImpl->m_pHostObserverUser = pUser;
}

bool CBridge::Attach(CCommSocketS* pHub, const STBridgeConfig_& stConfig, std::string* pstrError) {
    return m_pImpl->Attach(pHub, stConfig, pstrError);
}

bool CBridge::Start() {
    return m_pImpl->Start();
}

void CBridge::Stop(int nFlushMs) {
    m_pImpl->Stop(nFlushMs);
}

void CBridge::Detach() {
    m_pImpl->Detach();
}

STBridgeStats_ CBridge::Stats() {
    return m_pImpl->Stats();
}

bool CBridge::BrokerConnected() {
    return m_pImpl->BrokerConnected();
}

std::string BridgeStatsLine(const STBridgeStats_& stStats) {
    return "stats published=" + std::to_string(stStats.un64Published) +
           " acknowledged=" + std::to_string(stStats.un64Acknowledged) +
           " stored=" + std::to_string(stStats.un64Stored) +
           " delivered=" + std::to_string(stStats.un64Delivered) +
           " refused=" + std::to_string(stStats.un64Refused) +
           " duplicates=" + std::to_string(stStats.un64Duplicates) +
           " expired=" + std::to_string(stStats.un64Expired) +
           " outbox=" + std::to_string(stStats.un64Outbox) +
           " inbox=" + std::to_string(stStats.un64Inbox) +
           " broker=" + (stStats.strBroker.empty() ? std::string("-") : stStats.strBroker) +
           " moves=" + std::to_string(stStats.un64Moves);
}

}  // namespace coopkit_bridge
