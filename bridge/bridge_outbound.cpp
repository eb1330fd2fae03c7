// The bridge's outbound path: the hub's frames for Route identifiers, queued by the
// hub's hook and committed to the outbox by a thread of its own; the link publishes
// what is committed.
#include <algorithm>

#include "bridge/bridge_impl.h"
#include "bridge/bridge_internal.h"
#include "bridge/trace.h"

namespace coopkit_bridge {

int CBridgeImpl::OnUnrouted(unsigned int un32SrcId, unsigned int un32DstId, unsigned int un32MsgId,
                            const void* pData, unsigned int un32DataLen, void* pUser) {
    auto* pImpl = static_cast<CBridgeImpl*>(pUser);
    auto it = pImpl->m_mapRoutes.find(un32DstId);
    if (it == pImpl->m_mapRoutes.end()) return 0;
    return pImpl->TakeOutbound(un32SrcId, it->second, un32MsgId, pData, un32DataLen);
}

// A frame for a Route identifier is always taken: queued for the committer, or
// refused and counted (too large for the broker, or too much waiting to be
// committed). The hub's reading thread never waits for the disk here: a slow commit
// must not let a client's frames run together in its socket.
int CBridgeImpl::TakeOutbound(unsigned int un32SrcId, const STBridgeRoute_& stRoute,
                              unsigned int un32MsgId, const void* pData, unsigned int un32DataLen) {
    const std::string strWhat = "a frame from " + std::to_string(un32SrcId) + " for " +
                                std::to_string(stRoute.un32Id) + " (" + stRoute.strDevice + "/" +
                                std::to_string(stRoute.un32Target) + ")";
    const uint64_t un64MaxPacket = m_pLink->BrokerMaxPacket();
    const uint64_t un64Packet = static_cast<uint64_t>(un32DataLen) + kPacketOverhead +
                                m_stConfig.strPrefix.size() + m_stConfig.strDevice.size() +
                                stRoute.strDevice.size();
    if (un64MaxPacket != 0 && un64Packet > un64MaxPacket) {
        Refused(strWhat + ": " + std::to_string(un32DataLen) +
                " bytes is beyond the broker's maximum packet size of " +
                std::to_string(un64MaxPacket));
        return 1;
    }
    STOutFrame_ stFrame;
    stFrame.strDevice = stRoute.strDevice;
    stFrame.un32Target = stRoute.un32Target;
    stFrame.un32SrcId = un32SrcId;
    stFrame.un32MsgId = un32MsgId;
    if (BridgeTraceOn()) stFrame.n64TakenUs = BridgeNowUs();
    if (pData != nullptr && un32DataLen > 0) {
        stFrame.strPayload.assign(static_cast<const char*>(pData), un32DataLen);
    }
    bool bStopped;
    {
        std::lock_guard<std::mutex> lock(m_mutexOut);
        bStopped = m_bCommitStopped;
        if (!bStopped && m_vecPending.size() < kPendingFramesMax &&
            m_un64PendingBytes + un32DataLen <= kPendingBytesMax) {
            m_un64PendingBytes += un32DataLen;
            m_vecPending.push_back(std::move(stFrame));
            m_condOut.notify_one();
            return 1;
        }
    }
    Refused(strWhat + (bStopped ? std::string(": the bridge is stopped")
                                : std::string(": the store is behind (too many frames waiting "
                                              "to be committed)")));
    return 1;
}

void CBridgeImpl::CommitLoop() {
    std::unique_lock<std::mutex> lock(m_mutexOut);
    while (true) {
        m_condOut.wait(lock, [this] { return !m_bCommitRun || !m_vecPending.empty(); });
        if (m_vecPending.empty()) break;  // stopping, nothing left
        std::vector<STOutFrame_> vecBatch;
        vecBatch.swap(m_vecPending);
        m_un64PendingBytes = 0;
        lock.unlock();
        const int64_t n64PickedUs = BridgeTraceOn() ? BridgeNowUs() : 0;
        std::vector<bool> vecAccepted;
        const bool bCommitted = m_pLink->Outbox()->Commit(&vecBatch, &vecAccepted);
        uint64_t un64Stored = 0;
        for (size_t i = 0; i < vecBatch.size(); ++i) {
            if (vecAccepted[i]) {
                ++un64Stored;
                if (BridgeTraceOn()) {
                    // out.commit DST INC SEQ ROW TAKEN_US PICKED_US BATCH
                    const STOutFrame_& stFrame = vecBatch[i];
                    BridgeTrace("out.commit", "%s %llx %llu %lld %lld %lld %zu",
                                stFrame.strDevice.c_str(),
                                static_cast<unsigned long long>(stFrame.un64Incarnation),
                                static_cast<unsigned long long>(stFrame.un64Seq),
                                static_cast<long long>(stFrame.n64Id),
                                static_cast<long long>(stFrame.n64TakenUs),
                                static_cast<long long>(n64PickedUs), vecBatch.size());
                }
                continue;
            }
            const STOutFrame_& stFrame = vecBatch[i];
            Refused(
                "a frame from " + std::to_string(stFrame.un32SrcId) + " for " + stFrame.strDevice +
                "/" + std::to_string(stFrame.un32Target) + ": store full or failing" +
                (bCommitted ? std::string(" (outbox limit reached)") : ": " + m_store.LastError()));
        }
        if (un64Stored > 0) {
            m_un64Stored += un64Stored;
            m_pLink->Notify();
        }
        lock.lock();
    }
}

}  // namespace coopkit_bridge
