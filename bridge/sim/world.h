// The simulator's world, split by concern over sim.cpp (devices, faults, the run),
// traffic.cpp (the applications, the broker, the stores) and checks.cpp (the
// invariants, and the earlier logic's switches).
#ifndef COOPKIT_BRIDGE_SIM_WORLD_H_
#define COOPKIT_BRIDGE_SIM_WORLD_H_

#include <memory>

#include "bridge/sim/model.h"
#include "bridge/sim/sim.h"

namespace coopkit_bridge {
namespace sim {

constexpr int64_t kTickUs = 10000;
constexpr uint32_t kReceiverMaxPacket = kProtoDefaultMaxPacket;
constexpr uint64_t kBrokerMaxPacket = 3u << 20;
constexpr size_t kQueueMax = 1000;   // the stock bound of a session's queue
constexpr size_t kOutboxMax = 2000;  // the sender's store bound
constexpr size_t kHistory = 24;      // committed states kept for a rollback
constexpr size_t kTraceLines = 80;
// Copies of one frame queued for one session: one per session of its receiver, a
// resend after a lost PUBACK, and the probes (8 s doubling to 32 s) of a long absence.
constexpr uint64_t kCopiesMax = 4;
constexpr const char* kIntruder = "intruder";

struct STDevice_ {
    std::string strName;
    bool bUp = true, bConnected = false, bAway = false;
    int64_t n64DownUntilUs = 0, n64AwayUntilUs = 0, n64DiskFullUntilUs = 0;
    int64_t n64WallOffsetUs = 0;
    uint64_t un64Epoch = 0;          // connection count: PUBACKs of an older connection are lost
    uint64_t un64IncEver = 0;        // the highest incarnation it ever took (beyond any store)
    uint64_t un64BrokerSession = 0;  // its session at the broker, as the adapter names it
    std::unique_ptr<CProtoSender> pSender;
    std::unique_ptr<CProtoReceiver> pReceiver;
    STSendStore_ stOut;
    STRecvStore_ stIn;
    std::deque<STSendStore_> dqOutHistory;
    std::deque<STRecvStore_> dqInHistory;
    std::vector<STOutRow_> vecHanded;                 // taken by the hook, not committed
    std::vector<std::pair<STInRow_, bool>> vecBatch;  // offered frames to store (row, deliver)
    std::vector<int64_t> vecDeletes;                  // rows to delete (retried)
    std::vector<std::pair<int64_t, int>> vecAcks;     // (row, reason) of this connection
    std::map<TStreamKey, uint64_t> mapLastDelivered;
};

class CWorld {
  public:
    explicit CWorld(const STSimOptions_& stOptions)
        : m_stOpt(stOptions), m_rng(stOptions.un64Seed * 0x2545F4914F6CDD1DULL + 7) {
        m_stTiming.stEarlier = stOptions.stEarlier;
        if (stOptions.stEarlier.bBlindResend) {
            m_stTiming.n64ResendFirstUs = 5000000;
            m_stTiming.n64ResendMaxUs = 60000000;
        }
        for (int i = 0; i < stOptions.nDevices; ++i) {
            m_vecDevices.emplace_back();
            m_vecDevices.back().strName = "dev" + std::to_string(i);
            StartDevice(i);
        }
    }

    STSimResult_ Run();

  private:
    int64_t WallUs(const STDevice_& stDevice) const {
        return 1700000000000000LL + m_n64NowUs + stDevice.n64WallOffsetUs;
    }
    int64_t TimerUs(const STDevice_& stDevice) const {
        return m_stOpt.bWallClockTimers ? WallUs(stDevice) : m_n64NowUs;
    }
    bool Faulting() const { return m_n64NowUs < m_stOpt.n64FaultUs; }
    void Trace(const std::string& strLine);
    void Fail(const std::string& strWhat);
    int DeviceIndex(const std::string& strName) const;

    void StartDevice(int nDev);
    void Crash(int nDev, int64_t n64DownUs);
    void Rollback(int nDev, bool bSender);
    void Connect(int nDev);
    void Disconnect(int nDev);
    void BrokerLoss();
    void DrawFaults();
    void EndFaults();

    void Hand(int nDev);
    void CommitOutbox(int nDev);
    void Pump(int nDev);
    void Publish(int nDev, const STMsg_& stMsg, int64_t n64Row);
    void Receive(int nDev);
    void OnData(int nDev, const STMsg_& stMsg);
    void OnReceipt(int nDev, const STMsg_& stMsg);
    void CommitInbox(int nDev);
    void Deliver(int nDev);
    void Deletes(int nDev);
    void Forge();
    void CheckBounds();
    void CheckLiveness();

    STSimOptions_ m_stOpt;
    STProtoTiming_ m_stTiming;
    CRng m_rng;
    int64_t m_n64NowUs = 0;
    bool m_bBrokerUp = true;
    int64_t m_n64BrokerUpAtUs = 0;
    std::vector<STDevice_> m_vecDevices;
    std::map<std::string, STSession_> m_mapSessions;                  // by client (device name)
    std::vector<STFrame_> m_vecFrames;                                // frame id - 1
    std::map<TStreamKey, std::map<uint64_t, uint64_t>> m_mapNumbers;  // key -> seq -> frame
    std::deque<std::string> m_dqTrace;
    std::string m_strTraceAll;
    STSimResult_ m_stResult;
    int m_nHanded = 0;
    uint64_t m_un64SessionIds = 0;
};

}  // namespace sim
}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_SIM_WORLD_H_
