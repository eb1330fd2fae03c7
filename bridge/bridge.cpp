// The hub side of the bridge: takes the hub's frames for Route identifiers into
// the outbox (committed by a thread of its own, so that a slow disk never holds the
// hub's reading of a client), checks and stores what arrives from the broker and
// confirms it to the sender with receipts once committed, and delivers the inbox
// to local clients one frame at a time per target, each removed once the hub
// reports it written whole (so a crash before that delivers it again, once).
// This file: attach, start, stop, the counts and the public face.
#include "coopkit/bridge.h"

#include <stdio.h>

#include <algorithm>

#include "bridge/bridge_impl.h"
#include "bridge/bridge_internal.h"
#include "bridge/trace.h"

namespace coopkit_bridge {

void BridgePrintToStderr(const char* lpszLine, void*) {
    fprintf(stderr, "%s\n", lpszLine);
    fflush(stderr);
}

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
    if (!m_store.Open(stConfig.strStorePath, stConfig.strDevice, stConfig.nSynchronous,
                      stConfig.un64MaxMessages, stConfig.un64MaxBytes, pstrError)) {
        return false;
    }
    std::string strWhy;
    if (!m_inbox.Load(&strWhy)) {
        *pstrError = "store " + stConfig.strStorePath + ": " + strWhy;
        m_store.Close();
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
    BridgeTraceOpen(m_stConfig.strDevice);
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
    {
        std::lock_guard<std::mutex> lock(m_mutexOut);
        m_bCommitRun = true;
        m_bCommitStopped = false;
    }
    m_threadDeliver = std::thread(&CBridgeImpl::DeliveryLoop, this);
    m_threadCommit = std::thread(&CBridgeImpl::CommitLoop, this);
    return true;
}

void CBridgeImpl::Stop(int nFlushMs) {
    // What the hook took is committed first, so that the flush can publish it.
    {
        std::lock_guard<std::mutex> lock(m_mutexOut);
        m_bCommitRun = false;
        m_bCommitStopped = true;
    }
    m_condOut.notify_all();
    if (m_threadCommit.joinable()) m_threadCommit.join();
    if (m_pLink) m_pLink->Stop(nFlushMs);
    // Frames of the last pass of the link that no receipt covers yet: kept, so that a
    // resend after the restart is a duplicate rather than a new delivery.
    CommitArrivals();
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
    BridgeTraceClose();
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
    stStats.un64Receipts = m_un64Receipts;
    if (m_pLink) m_pLink->AwaitingStats(&stStats.un64Awaiting, &stStats.un64AwaitingOldestSec);
    stStats.un64Rejected = m_un64Rejected;
    stStats.un64Gaps = m_un64Gaps;
    stStats.un64Corrupt = m_un64Corrupt;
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
void CBridgeImpl::Refused(const std::string& strWhat, uint64_t un64Count) {
    m_un64Refused += un64Count;
    std::string strLine;
    {
        std::lock_guard<std::mutex> lock(m_mutexStatus);
        int64_t n64Now = BridgeSteadyUs();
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

// ---- the public face ----------------------------------------------------------------

CBridge::CBridge() : m_pImpl(new CBridgeImpl) {}

CBridge::~CBridge() {
    m_pImpl->Detach();
    delete m_pImpl;
}

void CBridge::SetStatusSink(PFN_BridgeStatus pfnStatus, void* pUser) {
    m_pImpl->m_pfnStatus = pfnStatus ? pfnStatus : BridgePrintToStderr;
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

bool CBridge::SetReceiver(uint32_t un32Target, PFN_BridgeReceive pfnReceive, void* pUser) {
    return m_pImpl->SetReceiver(un32Target, pfnReceive, pUser);
}

int CBridge::Send(uint32_t un32RouteId, uint32_t un32SrcId, uint32_t un32MsgId, const void* pData,
                  uint32_t un32Len) {
    return m_pImpl->Send(un32RouteId, un32SrcId, un32MsgId, pData, un32Len);
}

bool CBridgeImpl::SetReceiver(uint32_t un32Target, PFN_BridgeReceive pfnReceive, void* pUser) {
    if (std::find(m_stConfig.vecOpen.begin(), m_stConfig.vecOpen.end(), un32Target) ==
        m_stConfig.vecOpen.end()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutexDeliver);
    if (pfnReceive == nullptr) {
        m_mapReceivers.erase(un32Target);
    } else {
        m_mapReceivers[un32Target] = {pfnReceive, pUser};
    }
    m_bDeliverWake = true;
    m_condDeliver.notify_all();
    return true;
}

// The same path as a hub client's frame: the hook's checks, the committer, the link.
int CBridgeImpl::Send(uint32_t un32RouteId, uint32_t un32SrcId, uint32_t un32MsgId,
                      const void* pData, uint32_t un32Len) {
    if (m_pHub == nullptr) return 0;
    auto it = m_mapRoutes.find(un32RouteId);
    if (it == m_mapRoutes.end()) return 0;
    return TakeOutbound(un32SrcId, it->second, un32MsgId, pData, un32Len);
}

std::string CBridge::StatsLine() {
    return BridgeStatsLine(m_pImpl->Stats()) + m_pImpl->ReceivingCounts();
}

std::string CBridgeImpl::ReceivingCounts() {
    return " too-far=" + std::to_string(m_un64TooFar) +
           " streams-full=" + std::to_string(m_un64StreamsFull) +
           " passed=" + std::to_string(m_un64Passed) +
           " gone-refused=" + std::to_string(m_aun64Gone[PROTO_GONE_REFUSED]) +
           " gone-too-large=" + std::to_string(m_aun64Gone[PROTO_GONE_TOO_LARGE]) +
           " gone-corrupt=" + std::to_string(m_aun64Gone[PROTO_GONE_CORRUPT]) +
           " gone-floor=" + std::to_string(m_aun64Gone[PROTO_GONE_FLOOR]);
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
           " receipts=" + std::to_string(stStats.un64Receipts) +
           " awaiting=" + std::to_string(stStats.un64Awaiting) +
           " oldest=" + std::to_string(stStats.un64AwaitingOldestSec) + "s" +
           " rejected=" + std::to_string(stStats.un64Rejected) +
           " gaps=" + std::to_string(stStats.un64Gaps) +
           " corrupt=" + std::to_string(stStats.un64Corrupt) +
           " broker=" + (stStats.strBroker.empty() ? std::string("-") : stStats.strBroker) +
           " moves=" + std::to_string(stStats.un64Moves);
}

}  // namespace coopkit_bridge
