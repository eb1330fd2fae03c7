// The hub side of the bridge: takes the hub's frames for Route identifiers into
// the outbox (committed by a thread of its own, so that a slow disk never holds the
// hub's reading of a client), checks and stores what arrives from the broker and
// confirms it to the sender with receipts once committed, and delivers the inbox
// to local clients one frame at a time per target, each removed once the hub
// reports it written whole (so a crash before that delivers it again, once).
#include "coopkit/bridge.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "bridge/mqtt_link.h"
#include "bridge/receipts.h"
#include "bridge/store.h"
#include "bridge/trace.h"
#include "coopkit/ipc.h"

namespace coopkit_bridge {

namespace {

// While messages wait (for a target to connect, or a removal to be retried) the
// delivery thread looks again this often; with an empty inbox it sleeps until woken.
constexpr int kDeliveryRetryMs = 1000;
// A frame handed to the hub that was neither written nor is still queued after this
// long is taken as lost and handed again.
constexpr int64_t kStaleDeliveryUs = 10 * 1000000LL;
constexpr int64_t kRefusalLogGapUs = 1000000;
// Frames the hook has taken and the committer not yet written: beyond, new frames
// are refused (counted) rather than the hub's reading held.
constexpr size_t kPendingFramesMax = 20000;
constexpr uint64_t kPendingBytesMax = 64u << 20;
// The WAL is written back and truncated at most this often.
constexpr int64_t kCheckpointGapUs = 10 * 1000000LL;
// Receipts per sender: at most one per kReceiptEveryUs under steady traffic, and at
// once when nothing arrived for kReceiptIdleUs after a batch.
constexpr int64_t kReceiptEveryUs = 150000;
constexpr int64_t kReceiptIdleUs = 30000;
// A gap in a stream open this long is counted and logged (once).
constexpr int64_t kGapTimeoutUs = 120 * 1000000LL;
constexpr int64_t kGapCheckGapUs = 1000000;
// Room for the topic and the user properties when a frame is measured against the
// broker's Maximum Packet Size.
constexpr uint64_t kPacketOverhead = 200;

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

    struct STReceiptDue_ {
        std::set<TStreamKey_> setStreams;
        int64_t n64LastArrivalUs = 0;
        int64_t n64LastSentUs = 0;
    };

    static int OnUnrouted(unsigned int un32SrcId, unsigned int un32DstId, unsigned int un32MsgId,
                          const void* pData, unsigned int un32DataLen, void* pUser);
    static void OnHubEvent(const STIpcHubEvent_* pEvent, void* pUser);

    int TakeOutbound(unsigned int un32SrcId, const STBridgeRoute_& stRoute, unsigned int un32MsgId,
                     const void* pData, unsigned int un32DataLen);
    void CommitLoop();
    void DeliveryLoop();
    // Whether more is waiting for the target (a timer is then needed).
    bool DeliverTo(uint32_t un32Target);
    bool RetryRemovals();
    void Wake();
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
    void OnLinkReceipted(uint64_t un64Count) override { m_un64Receipts += un64Count; }
    void OnLinkRejected() override { ++m_un64Rejected; }
    void OnLinkCorrupt() override { ++m_un64Corrupt; }
    void OnLinkReceiptsDue(bool bFlush, std::vector<STProtoReceipt_>* pvecOut) override;

    STBridgeConfig_ m_stConfig;
    CCommSocketS* m_pHub = nullptr;
    CBridgeStore m_store;
    std::unique_ptr<CMqttLink> m_pLink;
    std::map<uint32_t, STBridgeRoute_> m_mapRoutes;
    std::map<std::pair<std::string, uint32_t>, uint32_t> m_mapReplyIds;

    // The committer: hub threads queue frames and return; one thread commits each
    // batch in one transaction.
    std::mutex m_mutexOut;
    std::condition_variable m_condOut;
    std::vector<STOutFrame_> m_vecPending;
    uint64_t m_un64PendingBytes = 0;
    bool m_bCommitRun = false;
    bool m_bCommitStopped = false;  // after Stop: nothing would commit a frame taken now
    std::thread m_threadCommit;
    int64_t m_n64LastCheckpointUs = 0;

    // Receipts owed to senders (link thread), and the sources whose protocol version
    // was refused (logged once each).
    std::map<std::string, STReceiptDue_> m_mapReceipts;
    std::set<std::string> m_setVersionLogged;
    int64_t m_n64LastGapCheckUs = 0;
    int64_t m_n64LastInCheckpointUs = 0;

    std::mutex m_mutexDeliver;
    std::condition_variable m_condDeliver;
    std::map<uint32_t, STDelivery_> m_mapDelivering;
    // Delivered rows whose removal failed (a full disk): never handed again, removed
    // once the store takes writes again. Per target, in row order.
    std::map<uint32_t, std::vector<int64_t>> m_mapUnremoved;
    bool m_bDeliverRun = false;
    bool m_bDeliverWake = false;
    std::thread m_threadDeliver;

    std::mutex m_mutexStatus;
    int64_t m_n64LastRefusalLogUs = 0;
    uint64_t m_un64RefusalsUnlogged = 0;

    std::atomic<uint64_t> m_un64Published{0}, m_un64Acknowledged{0}, m_un64Stored{0},
        m_un64Delivered{0}, m_un64Refused{0}, m_un64Duplicates{0}, m_un64Expired{0},
        m_un64Receipts{0}, m_un64Rejected{0}, m_un64Gaps{0}, m_un64Corrupt{0};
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
    if (!m_store.Open(stConfig.strStorePath, stConfig.strDevice, stConfig.nSynchronous,
                      stConfig.un64MaxMessages, stConfig.un64MaxBytes, pstrError)) {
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
        const int64_t n64NowUs = SteadyUs();
        if (n64NowUs - m_n64LastCheckpointUs >= kCheckpointGapUs) {
            m_n64LastCheckpointUs = n64NowUs;
            m_store.Checkpoint();
        }
        lock.lock();
    }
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
    if (nResult == BRIDGE_IN_VERSION) {
        ++m_un64Refused;
        if (m_setVersionLogged.insert(stIn.strSrcDevice).second) {
            Status("bridge " + m_stConfig.strDevice + ": refused messages from " +
                   stIn.strSrcDevice + ": " + BridgeInboundReason(nResult) +
                   " (logged once per device)");
        }
        return;
    }
    // Refused for good by this device's settings: recorded and confirmed like a
    // delivery, so the sender neither keeps it nor sends it again.
    const bool bRefuseForGood =
        (nResult == BRIDGE_IN_TOO_LARGE || nResult == BRIDGE_IN_NOT_OPEN) && stIn.un64Seq != 0;
    if (nResult != BRIDGE_IN_OK && !bRefuseForGood) {
        Refused("a message on " + strTopic.substr(0, 200) + ": " +
                (nResult == BRIDGE_IN_RECEIPT ? std::string("receipt not well formed")
                                              : std::string(BridgeInboundReason(nResult))));
        return;
    }
    STInFrame_ stFrame;
    stFrame.strSrcDevice = stIn.strSrcDevice;
    stFrame.un64Incarnation = stIn.un64Incarnation;
    stFrame.un32SrcId = stIn.un32SrcId;
    stFrame.un32Target = stIn.un32Target;
    stFrame.un32MsgId = stIn.un32MsgId;
    stFrame.un64Seq = stIn.un64Seq;
    stFrame.un32Crc = stIn.un32Crc;
    stFrame.n64Received = BridgeNowSec();
    if (pPayload != nullptr && un32Len > 0) {
        stFrame.strPayload.assign(static_cast<const char*>(pPayload), un32Len);
    }
    STFrameHead_ stHead;
    stHead.strSrcDevice = stIn.strSrcDevice;
    stHead.strDstDevice = m_stConfig.strDevice;
    stHead.un32Target = stIn.un32Target;
    stHead.un64Incarnation = stIn.un64Incarnation;
    stHead.un64Seq = stIn.un64Seq;
    stHead.un32MsgId = stIn.un32MsgId;
    stHead.un32SrcId = stIn.un32SrcId;
    const std::string strFrom =
        "a message from " + stIn.strSrcDevice + " for " + std::to_string(stIn.un32Target);
    if (BridgeFrameChecksum(stHead, stFrame.strPayload) != stIn.un32Crc) {
        // No receipt: the sender keeps it and sends it again.
        Refused(strFrom + ": its content does not match its checksum");
        return;
    }
    const int64_t n64ArrivedUs = BridgeTraceOn() ? BridgeNowUs() : 0;
    const int nStored = m_store.AcceptInbound(&stFrame, stIn.un64Floor, bRefuseForGood);
    if (BridgeTraceOn()) {
        // in.commit SRC INC SEQ ROW RESULT ARRIVED_US
        BridgeTrace("in.commit", "%s %llx %llu %lld %d %lld", stIn.strSrcDevice.c_str(),
                    static_cast<unsigned long long>(stIn.un64Incarnation),
                    static_cast<unsigned long long>(stIn.un64Seq),
                    static_cast<long long>(stFrame.n64Id), nStored,
                    static_cast<long long>(n64ArrivedUs));
    }
    if (nStored == STORE_IN_STORED || nStored == STORE_IN_DUPLICATE) {
        // A duplicate is confirmed again: the sender resent it because a receipt was lost.
        STReceiptDue_& stDue = m_mapReceipts[stIn.strSrcDevice];
        stDue.setStreams.emplace(stIn.strSrcDevice, stIn.un64Incarnation, stIn.un32Target);
        stDue.n64LastArrivalUs = SteadyUs();
    }
    switch (nStored) {
        case STORE_IN_STORED:
            if (bRefuseForGood) {
                Refused(strFrom + ": " + BridgeInboundReason(nResult));
                break;
            }
            ++m_un64Stored;
            Wake();
            break;
        case STORE_IN_DUPLICATE:
            ++m_un64Duplicates;
            break;
        case STORE_IN_FULL:
            Refused(strFrom + ": inbox full");
            break;
        case STORE_IN_TOO_FAR:
            Refused(strFrom + ": number " + std::to_string(stIn.un64Seq) +
                    " is too far ahead of what arrived");
            break;
        default:
            Refused(strFrom + ": store full or failing: " + m_store.LastError());
            break;
    }
}

void CBridgeImpl::OnLinkReceiptsDue(bool bFlush, std::vector<STProtoReceipt_>* pvecOut) {
    const int64_t n64NowUs = SteadyUs();
    if (n64NowUs - m_n64LastGapCheckUs >= kGapCheckGapUs) {
        m_n64LastGapCheckUs = n64NowUs;
        // The inbound commits run on this thread: their WAL is cut back here too.
        if (n64NowUs - m_n64LastInCheckpointUs >= kCheckpointGapUs) {
            m_n64LastInCheckpointUs = n64NowUs;
            m_store.Checkpoint();
        }
        for (const std::string& strLine : m_store.OverdueGaps(BridgeNowUs(), kGapTimeoutUs)) {
            ++m_un64Gaps;
            Status("bridge " + m_stConfig.strDevice + ": gap in the messages " + strLine);
        }
    }
    for (auto& [strSender, stDue] : m_mapReceipts) {
        if (stDue.setStreams.empty()) continue;
        if (!bFlush && n64NowUs - stDue.n64LastArrivalUs < kReceiptIdleUs &&
            n64NowUs - stDue.n64LastSentUs < kReceiptEveryUs) {
            continue;
        }
        std::vector<STReceiptStream_> vecStreams;
        for (const TStreamKey_& stKey : stDue.setStreams) {
            STReceiptStream_ stReceipt;
            if (m_store.StreamReceipt(stKey, &stReceipt))
                vecStreams.push_back(std::move(stReceipt));
        }
        stDue.setStreams.clear();
        stDue.n64LastSentUs = n64NowUs;
        if (vecStreams.empty()) continue;
        if (BridgeTraceOn()) {
            // in.receipt SRC INC MARK (one line per stream the receipt confirms)
            for (const STReceiptStream_& stStream : vecStreams) {
                BridgeTrace("in.receipt", "%s %llx %llu", strSender.c_str(),
                            static_cast<unsigned long long>(stStream.un64Incarnation),
                            static_cast<unsigned long long>(stStream.un64Mark));
            }
        }
        STProtoReceipt_ stReceipt;
        stReceipt.strSender = strSender;
        stReceipt.vecStreams = std::move(vecStreams);
        pvecOut->push_back(std::move(stReceipt));
    }
}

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

bool CBridgeImpl::DeliverTo(uint32_t un32Target) {
    int64_t n64StaleRow = 0;
    std::vector<int64_t> vecSkip;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeliver);
        auto it = m_mapDelivering.find(un32Target);
        if (it != m_mapDelivering.end()) {
            if (SteadyUs() - it->second.n64SinceUs < kStaleDeliveryUs) return true;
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
    if (!m_pHub->IsConnect(un32Target)) {
        uint64_t un64Gone = m_store.ExpireInbound(
            un32Target, BridgeNowSec() - static_cast<int64_t>(m_stConfig.un32TtlSec));
        if (un64Gone > 0) {
            m_un64Expired += un64Gone;
            Status("bridge " + m_stConfig.strDevice + ": dropped " + std::to_string(un64Gone) +
                   " message(s) for " + std::to_string(un32Target) +
                   ": not connected within the time to live");
        }
        return m_store.InboxHead(un32Target, 0, nullptr);
    }
    STInFrame_ stHead;
    while (true) {
        bool bHeld = false;
        if (!m_store.InboxNext(un32Target, vecSkip, BridgeNowUs(), kGapTimeoutUs, &stHead,
                               &bHeld)) {
            return bHeld || !vecSkip.empty();
        }
        STFrameHead_ stCheck;
        stCheck.strSrcDevice = stHead.strSrcDevice;
        stCheck.strDstDevice = m_stConfig.strDevice;
        stCheck.un32Target = stHead.un32Target;
        stCheck.un64Incarnation = stHead.un64Incarnation;
        stCheck.un64Seq = stHead.un64Seq;
        stCheck.un32MsgId = stHead.un32MsgId;
        stCheck.un32SrcId = stHead.un32SrcId;
        if (BridgeFrameChecksum(stCheck, stHead.strPayload) == stHead.un32Crc) break;
        // Changed in the store since it arrived: set aside, never delivered changed.
        if (!m_store.SetAside(false, stHead.n64Id, "checksum does not match")) return true;
        ++m_un64Corrupt;
        Status("bridge " + m_stConfig.strDevice + ": inbox row " + std::to_string(stHead.n64Id) +
               " from " + stHead.strSrcDevice + " for " + std::to_string(un32Target) +
               " no longer matches its checksum: set aside");
    }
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
