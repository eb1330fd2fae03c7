// The bridge's implementation, shared by its files: bridge.cpp (attach, start, stop,
// counts, the public face), bridge_outbound.cpp (hub -> store -> link),
// bridge_receive.cpp (link -> store: arrivals, receipts, hellos, gaps) and
// bridge_deliver.cpp (store -> hub, in each stream's order).
#ifndef COOPKIT_BRIDGE_BRIDGE_IMPL_H_
#define COOPKIT_BRIDGE_BRIDGE_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/inbox.h"
#include "bridge/mqtt_link.h"
#include "bridge/store.h"
#include "coopkit/bridge.h"
#include "coopkit/ipc.h"

namespace coopkit_bridge {

// While messages wait (for a target to connect, a gap, or a removal to be retried) the
// delivery thread looks again this often; with an empty inbox it sleeps until woken.
constexpr int kDeliveryRetryMs = 1000;
// A frame handed to the hub that was neither written nor is still queued after this
// long, its target since connected anew, is taken as lost and handed again.
constexpr int64_t kStaleDeliveryUs = 10 * 1000000LL;
constexpr int64_t kRefusalLogGapUs = 1000000;
// Frames the hook has taken and the committer not yet written: beyond, new frames
// are refused (counted) rather than the hub's reading held.
constexpr size_t kPendingFramesMax = 20000;
constexpr uint64_t kPendingBytesMax = 64u << 20;
// Overdue gaps are looked for at most this often.
constexpr int64_t kGapCheckGapUs = 1000000;
// Room for the topic and the user properties when a frame is measured against the
// broker's Maximum Packet Size.
constexpr uint64_t kPacketOverhead = 200;

void BridgePrintToStderr(const char* lpszLine, void*);

class CBridgeImpl : public CLinkHost {
  public:
    CBridgeImpl() = default;

    bool Attach(CCommSocketS* pHub, const STBridgeConfig_& stConfig, std::string* pstrError);
    bool Start();
    void Stop(int nFlushMs);
    void Detach();
    STBridgeStats_ Stats();
    // The receiving side's counts for the counts line (" too-far=N ... gone-floor=N").
    std::string ReceivingCounts();
    bool BrokerConnected() { return m_pLink && m_pLink->Connected(); }
    bool SetReceiver(uint32_t un32Target, PFN_BridgeReceive pfnReceive, void* pUser);
    int Send(uint32_t un32RouteId, uint32_t un32SrcId, uint32_t un32MsgId, const void* pData,
             uint32_t un32Len);

    PFN_BridgeStatus m_pfnStatus = BridgePrintToStderr;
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
        uint64_t un64Idents;  // the target's identifications when it was handed over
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
    // The same for a target the host receives in process.
    bool DeliverInProcess(uint32_t un32Target, PFN_BridgeReceive pfnReceive, void* pUser,
                          const std::vector<int64_t>& vecSkip);
    void ExpireFor(uint32_t un32Target);
    bool NextIntact(uint32_t un32Target, const std::vector<int64_t>& vecSkip, STInFrame_* pFrame,
                    bool* pbMore);
    bool RetryRemovals();
    void Wake();
    void HubEvent(const STIpcHubEvent_& stEvent);
    void Status(const std::string& strLine);
    // Counts un64Count refusals and logs the line (at most once a second).
    void Refused(const std::string& strWhat, uint64_t un64Count = 1);

    // CLinkHost
    void OnLinkStatus(const std::string& strLine) override { Status(strLine); }
    STBridgeStats_ LinkStats() override { return Stats(); }
    void OnLinkConnected() override;
    void OnLinkSessionLost() override;
    void OnLinkMessage(const std::string& strTopic,
                       const std::vector<std::pair<std::string, std::string>>& vecProps,
                       const void* pPayload, uint32_t un32Len) override;
    void OnLinkPublished(uint64_t un64Count) override { m_un64Published += un64Count; }
    void OnLinkAcknowledged(uint64_t un64Count) override { m_un64Acknowledged += un64Count; }
    void OnLinkReceipted(uint64_t un64Count) override { m_un64Receipts += un64Count; }
    void OnLinkRejected() override { ++m_un64Rejected; }
    void OnLinkCorrupt() override { ++m_un64Corrupt; }
    void OnLinkReceiptsDue(bool bFlush, std::vector<STProtoReceipt_>* pvecOut) override;
    // Commits the frames arrived since the last batch (link thread, or Stop's).
    void CommitArrivals();
    // The refusal counted once and logged once per kind (a version, a reason a sender
    // gave a number up).
    void LogOnce(const std::string& strKind, const std::string& strLine);
    // The next frame the target may get, in each stream's order; false when none.
    bool NextForTarget(uint32_t un32Target, const std::vector<int64_t>& vecSkip, STInFrame_* pFrame,
                       bool* pbHeld);

    STBridgeConfig_ m_stConfig;
    CCommSocketS* m_pHub = nullptr;
    CBridgeStore m_store;
    CBridgeInbox m_inbox{&m_store};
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

    // What was logged once (link thread): a source's refused protocol version, a
    // reason senders gave numbers up.
    std::set<std::string> m_setLoggedOnce;
    int64_t m_n64LastGapCheckUs = 0;

    std::mutex m_mutexDeliver;
    std::condition_variable m_condDeliver;
    std::map<uint32_t, STDelivery_> m_mapDelivering;
    // How often each target identified itself to the hub: tells a new connection.
    std::map<uint32_t, uint64_t> m_mapIdents;
    // Delivered rows whose removal failed (a full disk): never handed again, removed
    // once the store takes writes again. Per target, in row order.
    std::map<uint32_t, std::vector<int64_t>> m_mapUnremoved;
    bool m_bDeliverRun = false;
    bool m_bDeliverWake = false;
    // Targets the host receives in process (set before Start, read by the delivery thread).
    std::map<uint32_t, std::pair<PFN_BridgeReceive, void*>> m_mapReceivers;
    std::thread m_threadDeliver;

    std::mutex m_mutexStatus;
    int64_t m_n64LastRefusalLogUs = 0;
    uint64_t m_un64RefusalsUnlogged = 0;

    std::atomic<uint64_t> m_un64Published{0}, m_un64Acknowledged{0}, m_un64Stored{0},
        m_un64Delivered{0}, m_un64Refused{0}, m_un64Duplicates{0}, m_un64Expired{0},
        m_un64Receipts{0}, m_un64Rejected{0}, m_un64Gaps{0}, m_un64Corrupt{0}, m_un64TooFar{0},
        m_un64StreamsFull{0}, m_un64Passed{0};
    std::atomic<uint64_t> m_aun64Gone[PROTO_GONE_COUNT] = {};
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_BRIDGE_IMPL_H_
