// Delivery to local clients: one frame at a time per target, in each stream's order
// (the protocol core says when a frame may go), removed from the inbox once the hub
// reports it written whole.
#include <string.h>

#include <algorithm>
#include <tuple>

#include "bridge/bridge_impl.h"
#include "bridge/bridge_internal.h"
#include "bridge/trace.h"

namespace coopkit_bridge {

void CBridgeImpl::Wake() {
    std::lock_guard<std::mutex> lock(m_mutexDeliver);
    m_bDeliverWake = true;
    m_condDeliver.notify_all();
}

// Waits for an event (a message stored, a frame written, a client identified); a
// timer runs only while something waits that an event may not announce.
void CBridgeImpl::DeliveryLoop() {
    std::unique_lock<std::mutex> lock(m_mutexDeliver);
    while (m_bDeliverRun) {
        m_bDeliverWake = false;
        lock.unlock();
        bool bWaiting = RetryRemovals();
        std::vector<uint32_t> vecTargets;
        if (!m_store.InboxTargets(&vecTargets)) bWaiting = true;
        for (uint32_t un32Target : vecTargets) {
            if (DeliverTo(un32Target)) bWaiting = true;
        }
        lock.lock();
        if (bWaiting) {
            m_condDeliver.wait_for(lock, std::chrono::milliseconds(kDeliveryRetryMs),
                                   [this] { return !m_bDeliverRun || m_bDeliverWake; });
        } else {
            m_condDeliver.wait(lock, [this] { return !m_bDeliverRun || m_bDeliverWake; });
        }
    }
}

// Removes delivered rows whose removal failed earlier; true while some remain.
bool CBridgeImpl::RetryRemovals() {
    std::map<uint32_t, std::vector<int64_t>> mapRows;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        mapRows = m_mapUnremoved;
    }
    if (mapRows.empty()) return false;
    bool bLeft = false;
    for (const auto& [un32Target, vecRows] : mapRows) {
        std::vector<int64_t> vecGone;
        for (int64_t n64Row : vecRows) {
            if (!m_store.RemoveInbound(n64Row)) break;
            vecGone.push_back(n64Row);
        }
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        std::vector<int64_t>& vecNow = m_mapUnremoved[un32Target];
        for (int64_t n64Row : vecGone)
            vecNow.erase(std::remove(vecNow.begin(), vecNow.end(), n64Row), vecNow.end());
        if (vecNow.empty()) {
            m_mapUnremoved.erase(un32Target);
        } else {
            bLeft = true;
        }
    }
    return bLeft;
}

// Per stream in number order: a frame waits while a lower number of its stream is
// missing (until that gap timed out), the core says; among the streams' heads the
// earliest arrived goes first.
bool CBridgeImpl::NextForTarget(uint32_t un32Target, const std::vector<int64_t>& vecSkip,
                                STInFrame_* pFrame, bool* pbHeld) {
    *pbHeld = false;
    std::vector<STInFrame_> vecHeads;
    if (!m_store.InboxHeads(un32Target, vecSkip, &vecHeads)) {
        *pbHeld = true;  // looked at again soon
        return false;
    }
    STInFrame_* pBest = nullptr;
    for (STInFrame_& stHead : vecHeads) {
        if (!m_inbox.Deliverable(stHead)) {
            *pbHeld = true;
            continue;
        }
        if (pBest == nullptr || stHead.n64Id < pBest->n64Id) pBest = &stHead;
    }
    if (pBest == nullptr) return false;
    *pFrame = std::move(*pBest);
    return true;
}

// The next frame for the target that may go now and still matches its checksum (a row
// changed in the store since it arrived is set aside, never delivered changed). False
// when none may go; *pbMore then says whether something waits (a timer is needed).
bool CBridgeImpl::NextIntact(uint32_t un32Target, const std::vector<int64_t>& vecSkip,
                             STInFrame_* pFrame, bool* pbMore) {
    while (true) {
        bool bHeld = false;
        if (!NextForTarget(un32Target, vecSkip, pFrame, &bHeld)) {
            *pbMore = bHeld || !vecSkip.empty();
            return false;
        }
        STBridgeInbound_ stCheck;
        stCheck.strSrcDevice = pFrame->strSrcDevice;
        stCheck.un32Target = pFrame->un32Target;
        stCheck.un64Incarnation = pFrame->un64Incarnation;
        stCheck.un64Seq = pFrame->un64Seq;
        stCheck.un32MsgId = pFrame->un32MsgId;
        stCheck.un32SrcId = pFrame->un32SrcId;
        stCheck.un32Crc = pFrame->un32Crc;
        if (BridgeInboundIntact(m_stConfig.strDevice, stCheck, pFrame->strPayload)) return true;
        if (!m_store.SetAside(false, pFrame->n64Id, "checksum does not match")) {
            *pbMore = true;
            return false;
        }
        ++m_un64Corrupt;
        Status("bridge " + m_stConfig.strDevice + ": inbox row " + std::to_string(pFrame->n64Id) +
               " from " + pFrame->strSrcDevice + " for " + std::to_string(un32Target) +
               " no longer matches its checksum: set aside");
    }
}

bool CBridgeImpl::DeliverTo(uint32_t un32Target) {
    int64_t n64StaleRow = 0;
    std::vector<int64_t> vecSkip;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        auto it = m_mapDelivering.find(un32Target);
        if (it != m_mapDelivering.end()) {
            // On the connection it was handed to, the hub reports every frame's end:
            // written, or cut with the connection. A frame still unreported there is
            // being written (a slow reader), and handing it again would deliver it twice.
            // Only once the target came back on a new connection without that report
            // is the frame taken as lost.
            auto itIdents = m_mapIdents.find(un32Target);
            const uint64_t un64Idents = itIdents == m_mapIdents.end() ? 0 : itIdents->second;
            if (un64Idents == it->second.un64Idents ||
                BridgeSteadyUs() - it->second.n64SinceUs < kStaleDeliveryUs) {
                return true;
            }
            n64StaleRow = it->second.n64Row;
        }
        auto itUnremoved = m_mapUnremoved.find(un32Target);
        if (itUnremoved != m_mapUnremoved.end()) vecSkip = itUnremoved->second;
    }
    if (n64StaleRow != 0) {
        if (m_pHub->QueuedMsgCount(un32Target) > 0) return true;
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        auto it = m_mapDelivering.find(un32Target);
        if (it == m_mapDelivering.end() || it->second.n64Row != n64StaleRow) return true;
        m_mapDelivering.erase(it);
    }
    PFN_BridgeReceive pfnReceive = nullptr;
    void* pReceiveUser = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        auto it = m_mapReceivers.find(un32Target);
        if (it != m_mapReceivers.end()) std::tie(pfnReceive, pReceiveUser) = it->second;
    }
    if (pfnReceive != nullptr)
        return DeliverInProcess(un32Target, pfnReceive, pReceiveUser, vecSkip);
    if (!m_pHub->IsConnect(un32Target)) {
        ExpireFor(un32Target);
        return m_store.InboxHead(un32Target, 0, nullptr);
    }
    STInFrame_ stHead;
    bool bMore = false;
    if (!NextIntact(un32Target, vecSkip, &stHead, &bMore)) return bMore;
    uint32_t un32Src = m_stConfig.un32HubId;
    auto itReply = m_mapReplyIds.find({stHead.strSrcDevice, stHead.un32SrcId});
    if (itReply != m_mapReplyIds.end()) un32Src = itReply->second;
    {
        // Recorded before the frame is queued: the hub may report it written at once.
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        m_mapDelivering[un32Target] = {stHead.n64Id,     un32Src,
                                       stHead.un32MsgId, stHead.strPayload,
                                       BridgeSteadyUs(), m_mapIdents[un32Target]};
    }
    const void* pData = stHead.strPayload.empty() ? nullptr : stHead.strPayload.data();
    // in.post ROW
    if (BridgeTraceOn()) BridgeTrace("in.post", "%lld", static_cast<long long>(stHead.n64Id));
    if (!m_pHub->PostMsgFrom(un32Src, un32Target, stHead.un32MsgId, pData,
                             static_cast<unsigned int>(stHead.strPayload.size()), false)) {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        auto it = m_mapDelivering.find(un32Target);
        if (it != m_mapDelivering.end() && it->second.n64Row == stHead.n64Id) {
            m_mapDelivering.erase(it);
        }
    }
    return true;
}

// Messages waiting past the time to live for a target that does not take them. Age on
// the store's clock, which a jumping wall clock does not move.
void CBridgeImpl::ExpireFor(uint32_t un32Target) {
    uint64_t un64Gone = m_store.ExpireInbound(
        un32Target, m_store.ClockSec() - static_cast<int64_t>(m_stConfig.un32TtlSec));
    if (un64Gone > 0) {
        m_un64Expired += un64Gone;
        Status("bridge " + m_stConfig.strDevice + ": dropped " + std::to_string(un64Gone) +
               " message(s) for " + std::to_string(un32Target) +
               ": not connected within the time to live");
    }
}

// A host's own receiver gets each message as a call: no hub in between, so what is
// deliverable goes at once, one after the other, and leaves the store once taken.
bool CBridgeImpl::DeliverInProcess(uint32_t un32Target, PFN_BridgeReceive pfnReceive, void* pUser,
                                   const std::vector<int64_t>& vecSkip) {
    while (true) {
        STInFrame_ stHead;
        bool bMore = false;
        if (!NextIntact(un32Target, vecSkip, &stHead, &bMore)) return bMore;
        STBridgeMessage_ stMsg;
        stMsg.lpszSrcDevice = stHead.strSrcDevice.c_str();
        stMsg.un32Target = un32Target;
        stMsg.un32SrcId = stHead.un32SrcId;
        stMsg.un32MsgId = stHead.un32MsgId;
        stMsg.pData = stHead.strPayload.empty() ? nullptr : stHead.strPayload.data();
        stMsg.un32Len = static_cast<uint32_t>(stHead.strPayload.size());
        if (pfnReceive(&stMsg, pUser) != 1) {
            ExpireFor(un32Target);
            return true;  // offered again after the retry pause
        }
        ++m_un64Delivered;
        if (!m_store.RemoveInbound(stHead.n64Id)) {
            // Never handed again: remembered, removed once the store takes writes.
            std::lock_guard<std::mutex> lock(m_mutexDeliver);
            m_mapUnremoved[un32Target].push_back(stHead.n64Id);
            return true;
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
        // read the target's head again, which would still be this message. A removal
        // that fails is remembered, so the row is neither handed again nor left.
        const int64_t n64WrittenUs = BridgeTraceOn() ? BridgeNowUs() : 0;
        const bool bRemoved = m_store.RemoveInbound(n64Row);
        // in.sent ROW WRITTEN_US (the stamp is after the removal)
        if (BridgeTraceOn()) {
            BridgeTrace("in.sent", "%lld %lld", static_cast<long long>(n64Row),
                        static_cast<long long>(n64WrittenUs));
        }
        ++m_un64Delivered;
        {
            std::lock_guard<std::mutex> lock(m_mutexDeliver);
            if (!bRemoved) m_mapUnremoved[stEvent.un32DstId].push_back(n64Row);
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
        ++m_mapIdents[stEvent.un32SrcId];
        m_bDeliverWake = true;
        m_condDeliver.notify_all();
    }
}

}  // namespace coopkit_bridge
