// The simulated world: devices with the real cores, the model broker and stores,
// the fault schedule, and the checks run after every event.
#include "bridge/sim/sim.h"

#include <algorithm>
#include <memory>
#include <set>

#include "bridge/sim/model.h"

namespace coopkit_bridge {

namespace {

using namespace sim;

constexpr int64_t kTickUs = 10000;
constexpr uint32_t kReceiverMaxPacket = (1u << 20) + 65536;
constexpr uint64_t kBrokerMaxPacket = 3u << 20;
constexpr size_t kQueueMax = 1000;   // the stock bound of a session's queue
constexpr size_t kOutboxMax = 2000;  // the sender's store bound
constexpr size_t kHistory = 24;      // committed states kept for a rollback
constexpr size_t kTraceLines = 80;
// Copies of one frame queued for one session: one per session of its receiver, a
// resend after a lost PUBACK, and the probes (8 s doubling to 32 s) of a long absence.
constexpr uint64_t kCopiesMax = 4;
const char* const kIntruder = "intruder";

struct STDevice_ {
    std::string strName;
    bool bUp = true, bConnected = false, bAway = false;
    int64_t n64DownUntilUs = 0, n64AwayUntilUs = 0, n64DiskFullUntilUs = 0;
    int64_t n64WallOffsetUs = 0;
    uint64_t un64Epoch = 0;  // connection count: PUBACKs of an older connection are lost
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

void CWorld::Trace(const std::string& strLine) {
    const std::string strFull = std::to_string(m_n64NowUs / 1000) + "ms " + strLine;
    if (m_stOpt.bTrace) m_strTraceAll += strFull + "\n";
    m_dqTrace.push_back(strFull);
    if (m_dqTrace.size() > kTraceLines) m_dqTrace.pop_front();
}

void CWorld::Fail(const std::string& strWhat) {
    if (!m_stResult.bOk) return;
    m_stResult.bOk = false;
    m_stResult.strViolation = "at " + std::to_string(m_n64NowUs / 1000) + " ms: " + strWhat;
}

int CWorld::DeviceIndex(const std::string& strName) const {
    for (size_t i = 0; i < m_vecDevices.size(); ++i) {
        if (m_vecDevices[i].strName == strName) return static_cast<int>(i);
    }
    return -1;
}

// A process start: the cores come back from what the stores hold.
void CWorld::StartDevice(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    stDev.bUp = true;
    stDev.pSender.reset(new CProtoSender(m_stTiming));
    stDev.pReceiver.reset(new CProtoReceiver(m_stTiming));
    const uint64_t un64Inc =
        std::max<uint64_t>(stDev.stOut.un64LastInc + 1, static_cast<uint64_t>(WallUs(stDev)));
    stDev.stOut.un64LastInc = un64Inc;
    std::vector<STProtoHeld_> vecHeld;
    for (const auto& [n64Row, stRow] : stDev.stOut.mapRows) vecHeld.push_back(stRow.stHeld);
    stDev.pSender->Start(un64Inc, vecHeld, m_n64NowUs);
    std::vector<STProtoStreamRow_> vecStreams;
    for (const auto& [stKey, stRow] : stDev.stIn.mapStreams) vecStreams.push_back(stRow);
    std::vector<STProtoSourceRow_> vecSources;
    for (const auto& [strSrc, un64H] : stDev.stIn.mapSources) vecSources.push_back({strSrc, un64H});
    if (!stDev.pReceiver->Load(vecStreams, vecSources, TimerUs(stDev))) {
        Fail(stDev.strName + ": its receiver refused its own stored state");
    }
    stDev.vecHanded.clear();
    stDev.vecBatch.clear();
    stDev.vecDeletes.clear();
    stDev.vecAcks.clear();
    Trace(stDev.strName + " starts, incarnation " + std::to_string(un64Inc) + ", " +
          std::to_string(vecHeld.size()) + " held");
}

void CWorld::Crash(int nDev, int64_t n64DownUs) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (!stDev.bUp) return;
    Disconnect(nDev);
    stDev.bUp = false;
    stDev.n64DownUntilUs = m_n64NowUs + n64DownUs;
    stDev.pSender.reset();
    stDev.pReceiver.reset();
    Trace(stDev.strName + " crashes");
}

// A store comes back as one of its earlier committed states (a restored copy, or
// what synchronous="normal" keeps after a power loss); the process restarts on it.
void CWorld::Rollback(int nDev, bool bSender) {
    STDevice_& stDev = m_vecDevices[nDev];
    Crash(nDev, m_rng.Between(50000, 500000));
    if (bSender) {
        if (stDev.dqOutHistory.empty()) return;
        STSendStore_ stOld = stDev.dqOutHistory[m_rng.Below(stDev.dqOutHistory.size())];
        for (const auto& [n64Row, stRow] : stDev.stOut.mapRows) {
            if (stOld.mapRows.count(n64Row) == 0) {
                STFrame_& stFrame = m_vecFrames[stRow.un64FrameId - 1];
                if (!stFrame.bAtReceiver) stFrame.bLostSender = true;
            }
        }
        stDev.stOut = stOld;
        stDev.dqOutHistory.clear();
        Trace(stDev.strName + " sender store rolled back");
    } else {
        if (stDev.dqInHistory.empty()) return;
        STRecvStore_ stOld = stDev.dqInHistory[m_rng.Below(stDev.dqInHistory.size())];
        std::set<uint64_t> setKept;
        for (const auto& [n64Id, stRow] : stOld.mapInbox) setKept.insert(stRow.un64FrameId);
        for (const auto& [stKey, vecLog] : stOld.mapDelivered) {
            for (const auto& stEntry : vecLog) setKept.insert(stEntry.second);
        }
        for (size_t i = 0; i < m_vecFrames.size(); ++i) {
            STFrame_& stFrame = m_vecFrames[i];
            if (stFrame.nDst == nDev && stFrame.bAtReceiver && setKept.count(i + 1) == 0) {
                stFrame.bLostReceiver = true;
            }
        }
        stDev.stIn = stOld;
        stDev.dqInHistory.clear();
        Trace(stDev.strName + " receiver store rolled back");
    }
}

void CWorld::Connect(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (stDev.bConnected || !stDev.bUp || stDev.bAway || !m_bBrokerUp ||
        m_n64NowUs < m_n64BrokerUpAtUs) {
        return;
    }
    const bool bPresent = m_mapSessions.count(stDev.strName) != 0;
    m_mapSessions[stDev.strName];
    stDev.bConnected = true;
    ++stDev.un64Epoch;
    stDev.vecAcks.clear();
    stDev.pSender->Connected(bPresent, m_n64NowUs);
    stDev.pReceiver->Connected(++m_un64SessionIds, kReceiverMaxPacket, TimerUs(stDev));
    Trace(stDev.strName + " connects" + (bPresent ? "" : " (no session)"));
}

void CWorld::Disconnect(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (!stDev.bConnected) return;
    stDev.bConnected = false;
    stDev.vecAcks.clear();
    stDev.pSender->Disconnected();
    stDev.pReceiver->Disconnected();
    Trace(stDev.strName + " disconnects");
}

void CWorld::BrokerLoss() {
    for (size_t i = 0; i < m_vecDevices.size(); ++i) Disconnect(static_cast<int>(i));
    m_mapSessions.clear();
    m_n64BrokerUpAtUs = m_n64NowUs + m_rng.Between(100000, 3000000);
    Trace("broker restarts without its sessions and queues");
}

// The applications hand frames over (the hub's hook): sizes mostly small, a few
// beyond the receiver's limit, a few beyond the broker's.
void CWorld::Hand(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (!stDev.bUp || m_nHanded >= m_stOpt.nFrames || !Faulting()) return;
    if (!m_rng.Chance(1000000 * m_stOpt.nFrames / (m_stOpt.nDevices * 5500))) return;
    STOutRow_ stRow;
    int nDst = static_cast<int>(m_rng.Below(m_vecDevices.size() - 1));
    if (nDst >= nDev) ++nDst;
    stRow.stHeld.strDevice = m_vecDevices[nDst].strName;
    stRow.stHeld.un32Target = 1 + static_cast<uint32_t>(m_rng.Below(m_stOpt.nTargets));
    stRow.stHeld.un64Bytes = 100 + m_rng.Below(2000);
    if (m_stOpt.stFaults.bOversize && m_rng.Chance(15000)) {
        stRow.stHeld.un64Bytes =
            m_rng.Chance(500000) ? kReceiverMaxPacket + 1000 : kBrokerMaxPacket + 1000;
    }
    stDev.vecHanded.push_back(stRow);
    ++m_nHanded;
}

void CWorld::CommitOutbox(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (stDev.vecHanded.empty()) return;
    std::vector<STProtoHeld_> vecBatch;
    std::vector<STOutRow_> vecRows;
    for (STOutRow_& stRow : stDev.vecHanded) {
        if (stDev.stOut.mapRows.size() + vecRows.size() >= kOutboxMax) continue;  // refused
        stDev.pSender->Number(&stRow.stHeld);
        vecRows.push_back(stRow);
    }
    stDev.vecHanded.clear();
    const bool bOk = m_n64NowUs >= stDev.n64DiskFullUntilUs;
    for (STOutRow_& stRow : vecRows) {
        if (bOk) stRow.stHeld.n64Row = stDev.stOut.n64NextRow++;
        vecBatch.push_back(stRow.stHeld);
    }
    stDev.pSender->Committed(vecBatch, bOk, m_n64NowUs);
    if (!bOk) {
        Trace(stDev.strName + " outbox commit fails (" + std::to_string(vecRows.size()) + ")");
        return;
    }
    for (STOutRow_& stRow : vecRows) {
        STFrame_ stFrame;
        stFrame.nSrc = nDev;
        stFrame.nDst = DeviceIndex(stRow.stHeld.strDevice);
        stFrame.un32Target = stRow.stHeld.un32Target;
        stFrame.un64Inc = stRow.stHeld.un64Inc;
        stFrame.un64Seq = stRow.stHeld.un64Seq;
        stFrame.un64Bytes = stRow.stHeld.un64Bytes;
        m_vecFrames.push_back(stFrame);
        stRow.un64FrameId = m_vecFrames.size();
        const TStreamKey stKey(stDev.strName, stFrame.un64Inc, stFrame.un32Target);
        const std::string strKey = stRow.stHeld.strDevice;
        auto& mapSeq = m_mapNumbers[TStreamKey(stDev.strName + ">" + strKey, stFrame.un64Inc,
                                               stFrame.un32Target)];
        if (!mapSeq.emplace(stFrame.un64Seq, stRow.un64FrameId).second) {
            Fail(stDev.strName + ": number " + std::to_string(stFrame.un64Seq) +
                 " of a stream stands for two frames");
        }
        stDev.stOut.mapRows[stRow.stHeld.n64Row] = stRow;
    }
    stDev.dqOutHistory.push_back(stDev.stOut);
    if (stDev.dqOutHistory.size() > kHistory) stDev.dqOutHistory.pop_front();
}

void CWorld::Publish(int nDev, const STMsg_& stMsgIn, int64_t n64Row) {
    STDevice_& stDev = m_vecDevices[nDev];
    STMsg_ stMsg = stMsgIn;
    int nReason = 0;
    if (stMsg.un64Bytes > kBrokerMaxPacket) {
        nReason = 0x95;
    } else if (Faulting() && m_stOpt.stFaults.bRefuse && m_rng.Chance(10000)) {
        nReason = 0x97;
    }
    const bool bDrop = Faulting() && m_stOpt.stFaults.bDrop && m_rng.Chance(20000);
    if (nReason == 0 && !bDrop && stMsg.nTo >= 0) {
        auto itSession = m_mapSessions.find(m_vecDevices[stMsg.nTo].strName);
        if (itSession != m_mapSessions.end()) {
            STSession_& stSession = itSession->second;
            const int nCopies =
                Faulting() && m_stOpt.stFaults.bDuplicate && m_rng.Chance(20000) ? 2 : 1;
            for (int i = 0; i < nCopies && stSession.unCount < kQueueMax; ++i) {
                const TTopic stTopic(stMsg.strFrom, stMsg.bReceipt, stMsg.un32Target);
                const int64_t n64Delay = Faulting() && m_rng.Chance(50000)
                                             ? m_rng.Between(10000, 2000000)
                                             : m_rng.Between(500, 30000);
                int64_t& n64Last = stSession.mapLastVisible[stTopic];
                n64Last = std::max(n64Last, m_n64NowUs + n64Delay);
                stMsg.n64VisibleUs = n64Last;
                stMsg.bFaultCopy = i > 0;
                stSession.mapQueues[stTopic].push_back(stMsg);
                ++stSession.unCount;
            }
        }
    }
    if (n64Row != 0) stDev.vecAcks.emplace_back(n64Row, nReason);
}

void CWorld::Pump(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (!stDev.bConnected) return;
    for (const auto& [n64Row, nReason] : stDev.vecAcks) {
        stDev.pSender->PubAck(n64Row, nReason, m_n64NowUs);
    }
    stDev.vecAcks.clear();
    std::vector<STProtoSend_> vecSend;
    stDev.pSender->Next(m_n64NowUs, 64, &vecSend);
    for (const STProtoSend_& stSend : vecSend) {
        auto it = stDev.stOut.mapRows.find(stSend.n64Row);
        if (it == stDev.stOut.mapRows.end()) continue;
        const STProtoHeld_& stHeld = it->second.stHeld;
        STMsg_ stMsg;
        stMsg.strFrom = stDev.strName;
        stMsg.nTo = DeviceIndex(stHeld.strDevice);
        stMsg.un32Target = stHeld.un32Target;
        stMsg.stData = {stDev.strName,    stHeld.un64Inc,    stHeld.un32Target, stHeld.un64Seq,
                        stSend.un64Floor, stSend.un64LowInc, stSend.nGone};
        stMsg.un64FrameId = it->second.un64FrameId;
        stMsg.un64Bytes = stSend.nGone != PROTO_GONE_NONE ? 200 : stHeld.un64Bytes;
        if (stMsg.un64Bytes > kBrokerMaxPacket && m_rng.Chance(500000)) {
            // The broker announced its limit: the client library refuses it itself.
            stDev.pSender->Oversize(stSend.n64Row, m_n64NowUs);
            continue;
        }
        stDev.pSender->Published(stSend.n64Row, m_n64NowUs);
        Publish(nDev, stMsg, stSend.n64Row);
    }
    std::vector<STProtoReceipt_> vecReceipts;
    stDev.pReceiver->Poll(TimerUs(stDev), false, &vecReceipts);
    for (const STProtoReceipt_& stReceipt : vecReceipts) {
        STMsg_ stMsg;
        stMsg.bReceipt = true;
        stMsg.strFrom = stDev.strName;
        stMsg.nTo = DeviceIndex(stReceipt.strSender);
        stMsg.vecLines = stReceipt.vecStreams;
        stMsg.bHello = stReceipt.bHello;
        stMsg.un64Session = stReceipt.un64Session;
        stMsg.un32MaxPacket = stReceipt.un32MaxPacket;
        stMsg.un64Bytes = 100;
        if (stMsg.nTo >= 0) Publish(nDev, stMsg, 0);
    }
}

// The broker hands the device what is visible, choosing among topics at random
// (reordered across topics, never within one).
void CWorld::Receive(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (!stDev.bConnected) return;
    STSession_& stSession = m_mapSessions[stDev.strName];
    for (int nHanded = 0; nHanded < 50 && stSession.unCount > 0; ++nHanded) {
        std::vector<TTopic> vecReady;
        for (const auto& [stTopic, dqMsgs] : stSession.mapQueues) {
            if (!dqMsgs.empty() && dqMsgs.front().n64VisibleUs <= m_n64NowUs)
                vecReady.push_back(stTopic);
        }
        if (vecReady.empty()) break;
        std::deque<STMsg_>& dqMsgs = stSession.mapQueues[vecReady[m_rng.Below(vecReady.size())]];
        STMsg_ stMsg = dqMsgs.front();
        dqMsgs.pop_front();
        --stSession.unCount;
        if (stMsg.un64Bytes > kReceiverMaxPacket) {
            Trace(stDev.strName + " broker drops an oversize frame for it");
            continue;  // MQTT 5: dropped for the subscriber beyond its Maximum Packet Size
        }
        if (stMsg.bReceipt) {
            OnReceipt(nDev, stMsg);
        } else {
            OnData(nDev, stMsg);
        }
        if (!m_stResult.bOk) return;
    }
}

void CWorld::OnData(int nDev, const STMsg_& stMsg) {
    STDevice_& stDev = m_vecDevices[nDev];
    const int nVerdict = stDev.pReceiver->Offer(stMsg.stData, TimerUs(stDev));
    Trace(stDev.strName + " gets " + stMsg.strFrom + "/" + std::to_string(stMsg.stData.un32Target) +
          " #" + std::to_string(stMsg.stData.un64Seq) + " inc " +
          std::to_string(stMsg.stData.un64Inc % 100000000) + " low " +
          std::to_string(stMsg.stData.un64LowInc % 100000000) + " floor " +
          std::to_string(stMsg.stData.un64Floor) + (stMsg.stData.nGone ? " gone" : "") + ": " +
          ProtoInName(nVerdict) + " (mark " +
          std::to_string(stDev.pReceiver->Mark(
              TStreamKey(stMsg.stData.strSrc, stMsg.stData.un64Inc, stMsg.stData.un32Target))) +
          ")");
    if (nVerdict == PROTO_IN_DELIVER || nVerdict == PROTO_IN_SKIP) {
        STInRow_ stRow;
        stRow.stKey =
            TStreamKey(stMsg.stData.strSrc, stMsg.stData.un64Inc, stMsg.stData.un32Target);
        stRow.un64Seq = stMsg.stData.un64Seq;
        stRow.un64FrameId = stMsg.un64FrameId;
        stDev.vecBatch.emplace_back(stRow, nVerdict == PROTO_IN_DELIVER);
    }
}

void CWorld::OnReceipt(int nDev, const STMsg_& stMsg) {
    STDevice_& stDev = m_vecDevices[nDev];
    stDev.pSender->Receipt(stMsg.strFrom, stMsg.vecLines, m_n64NowUs);
    if (stMsg.bHello) {
        stDev.pSender->Hello(stMsg.strFrom, stMsg.un64Session, stMsg.un32MaxPacket, m_n64NowUs);
    }
    std::vector<STProtoDone_> vecDone;
    stDev.pSender->Take(&vecDone);
    for (const STProtoDone_& stDone : vecDone) {
        auto it = stDev.stOut.mapRows.find(stDone.n64Row);
        if (it == stDev.stOut.mapRows.end()) continue;
        STFrame_& stFrame = m_vecFrames[it->second.un64FrameId - 1];
        if (stDone.nGone != PROTO_GONE_NONE) {
            stFrame.bGivenUp = true;
        } else if (!stFrame.bAtReceiver && !stFrame.bGivenUp) {
            Fail(stDev.strName + ": frame " + std::to_string(it->second.un64FrameId) + " (#" +
                 std::to_string(stFrame.un64Seq) + " for " + it->second.stHeld.strDevice +
                 ") left the sender though its receiver never committed it");
        }
        stDev.vecDeletes.push_back(stDone.n64Row);
    }
    if (!vecDone.empty()) {
        Trace(stDev.strName + " receipt from " + stMsg.strFrom + " confirms " +
              std::to_string(vecDone.size()) + (stMsg.bHello ? " (hello)" : ""));
    }
}

void CWorld::CommitInbox(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (!stDev.pReceiver->HasPending() && stDev.vecBatch.empty()) return;
    if (m_n64NowUs < stDev.n64DiskFullUntilUs) {
        stDev.pReceiver->Aborted();
        stDev.vecBatch.clear();
        Trace(stDev.strName + " inbox commit fails");
        return;
    }
    const STProtoChanges_& stChanges = stDev.pReceiver->PendingChanges();
    STRecvStore_& stIn = stDev.stIn;
    for (const auto& [strSrc, un64H] : stChanges.vecDropBelow) {
        for (auto it = stIn.mapStreams.lower_bound(TStreamKey(strSrc, 0, 0));
             it != stIn.mapStreams.end() && std::get<0>(it->first) == strSrc &&
             std::get<1>(it->first) < un64H;) {
            it = stIn.mapStreams.erase(it);
        }
    }
    for (const auto& [strSrc, un64Inc] : stChanges.vecDropInc) {
        for (auto it = stIn.mapStreams.lower_bound(TStreamKey(strSrc, un64Inc, 0));
             it != stIn.mapStreams.end() && std::get<0>(it->first) == strSrc &&
             std::get<1>(it->first) == un64Inc;) {
            it = stIn.mapStreams.erase(it);
        }
    }
    for (const STProtoSourceRow_& stRow : stChanges.vecSources)
        stIn.mapSources[stRow.strSrc] = stRow.un64Horizon;
    for (const STProtoStreamRow_& stRow : stChanges.vecPut) {
        stIn.mapStreams[TStreamKey(stRow.strSrc, stRow.un64Inc, stRow.un32Target)] = stRow;
    }
    for (const auto& [stRow, bDeliver] : stDev.vecBatch) {
        if (stRow.un64FrameId != 0) {
            // A "gone" frame committed: given up, and counted at both ends (its sender
            // counted when it gave it up).
            m_vecFrames[stRow.un64FrameId - 1].bAtReceiver = true;
            if (!bDeliver) m_vecFrames[stRow.un64FrameId - 1].bGivenUp = true;
        }
        if (bDeliver) stIn.mapInbox[stIn.n64NextId++] = stRow;
    }
    stDev.vecBatch.clear();
    stDev.pReceiver->Committed(TimerUs(stDev));
    stDev.dqInHistory.push_back(stIn);
    if (stDev.dqInHistory.size() > kHistory) stDev.dqInHistory.pop_front();
}

// The inbox to the application, in order per stream, each at most once.
void CWorld::Deliver(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (m_n64NowUs < stDev.n64DiskFullUntilUs || stDev.stIn.mapInbox.empty()) return;
    // Per stream in number order (as the store's InboxNext picks), streams apart.
    std::map<TStreamKey, std::map<uint64_t, int64_t>> mapByStream;
    for (const auto& [n64Id, stRow] : stDev.stIn.mapInbox) {
        mapByStream[stRow.stKey][stRow.un64Seq] = n64Id;
    }
    bool bChanged = false;
    for (const auto& [stKey, mapRows] : mapByStream) {
        for (const auto& [un64Seq, n64Id] : mapRows) {
            const STInRow_ stRow = stDev.stIn.mapInbox[n64Id];
            if (!stDev.pReceiver->Deliverable(stRow.stKey, stRow.un64Seq, TimerUs(stDev))) break;
            auto& vecLog = stDev.stIn.mapDelivered[stRow.stKey];
            if (!vecLog.empty() && vecLog.back().first >= stRow.un64Seq) {
                Fail(stDev.strName + ": " + std::get<0>(stRow.stKey) + "/" +
                     std::to_string(std::get<2>(stRow.stKey)) + " #" +
                     std::to_string(stRow.un64Seq) + " delivered after #" +
                     std::to_string(vecLog.back().first) + " (twice or out of order)");
                return;
            }
            if (stRow.un64FrameId != 0) {
                const STFrame_& stFrame = m_vecFrames[stRow.un64FrameId - 1];
                if (stFrame.nDst != nDev || stFrame.un64Seq != stRow.un64Seq ||
                    stFrame.un64Inc != std::get<1>(stRow.stKey)) {
                    Fail(stDev.strName + ": a delivered frame is not the one its sender numbered");
                    return;
                }
                ++m_stResult.un64Delivered;
                if (!Faulting()) {
                    m_stResult.n64LastDeliveryAfterFaultsUs = m_n64NowUs - m_stOpt.n64FaultUs;
                }
            }
            vecLog.emplace_back(stRow.un64Seq, stRow.un64FrameId);
            Trace(stDev.strName + " delivers " + std::get<0>(stRow.stKey) + "/" +
                  std::to_string(std::get<2>(stRow.stKey)) + " #" + std::to_string(stRow.un64Seq));
            stDev.stIn.mapInbox.erase(n64Id);
            bChanged = true;
        }
    }
    if (bChanged) {
        stDev.dqInHistory.push_back(stDev.stIn);
        if (stDev.dqInHistory.size() > kHistory) stDev.dqInHistory.pop_front();
    }
}

void CWorld::Deletes(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (stDev.vecDeletes.empty() || m_n64NowUs < stDev.n64DiskFullUntilUs) return;
    for (int64_t n64Row : stDev.vecDeletes) stDev.stOut.mapRows.erase(n64Row);
    stDev.pSender->Removed(stDev.vecDeletes);
    stDev.vecDeletes.clear();
    stDev.dqOutHistory.push_back(stDev.stOut);
    if (stDev.dqOutHistory.size() > kHistory) stDev.dqOutHistory.pop_front();
}

// Another client: receipts naming a real receiver (refused by the broker under the
// access rule; else blind: numbers never sent, incarnations not in use), and data
// under its own name for streams without end (the stream bound).
void CWorld::Forge() {
    if (!m_stOpt.stFaults.bForgery || !m_rng.Chance(3000)) return;
    const int nVictim = static_cast<int>(m_rng.Below(m_vecDevices.size()));
    STMsg_ stMsg;
    stMsg.nTo = nVictim;
    stMsg.un64Bytes = 100;
    if (m_rng.Chance(500000)) {
        if (m_stOpt.stFaults.bAcl) return;  // refused: a client may publish only as itself
        int nAs = static_cast<int>(m_rng.Below(m_vecDevices.size() - 1));
        if (nAs >= nVictim) ++nAs;
        stMsg.bReceipt = true;
        stMsg.strFrom = m_vecDevices[nAs].strName;
        const STDevice_& stVictim = m_vecDevices[nVictim];
        const uint64_t un64Inc = stVictim.pSender && m_rng.Chance(700000)
                                     ? stVictim.pSender->Incarnation()
                                     : m_rng.Next() >> 1;
        stMsg.vecLines.push_back({un64Inc,
                                  1 + static_cast<uint32_t>(m_rng.Below(m_stOpt.nTargets)),
                                  static_cast<uint64_t>(INT64_MAX),
                                  {}});
        Trace("forged receipt to " + stVictim.strName + " as " + stMsg.strFrom);
        Publish(0, stMsg, 0);
        return;
    }
    // A burst, each frame opening a stream of its own.
    stMsg.strFrom = kIntruder;
    for (int i = 0; i < 40; ++i) {
        stMsg.un32Target = 1 + static_cast<uint32_t>(m_rng.Below(m_stOpt.nTargets));
        stMsg.stData = {kIntruder,
                        1 + m_rng.Below(1u << 30),
                        stMsg.un32Target,
                        1 + m_rng.Below(4000),
                        0,
                        0,
                        PROTO_GONE_NONE};
        Publish(0, stMsg, 0);
    }
}

void CWorld::DrawFaults() {
    const STSimFaults_& stF = m_stOpt.stFaults;
    const int nDev = static_cast<int>(m_rng.Below(m_vecDevices.size()));
    STDevice_& stDev = m_vecDevices[nDev];
    auto fnCount = [this]() { ++m_stResult.un64Faults; };
    if (stF.bCrash && m_rng.Chance(1500)) {
        fnCount();
        Crash(nDev, m_rng.Between(10000, 3000000));
    }
    if (stF.bRollback && m_rng.Chance(400)) {
        fnCount();
        Rollback(nDev, m_rng.Chance(500000));
    }
    if (stF.bBrokerLoss && m_rng.Chance(150)) {
        fnCount();
        BrokerLoss();
    }
    if (stF.bCommitFail && m_rng.Chance(600)) {
        fnCount();
        stDev.n64DiskFullUntilUs = m_n64NowUs + m_rng.Between(100000, 5000000);
        Trace(stDev.strName + " disk full");
    }
    if (stF.bClockJump && m_rng.Chance(500)) {
        fnCount();
        const int64_t n64Jump = m_rng.Between(1, 3 * 86400) * 1000000LL;
        stDev.n64WallOffsetUs += m_rng.Chance(500000) ? n64Jump : -n64Jump;
        Trace(stDev.strName + " wall clock jumps");
    }
    if (stF.bAway && m_rng.Chance(120) && !stDev.bAway) {
        // A receiver away long enough for its senders to restart again and again.
        fnCount();
        stDev.bAway = true;
        stDev.n64AwayUntilUs = m_n64NowUs + m_rng.Between(15000000, 30000000);
        Disconnect(nDev);
        Trace(stDev.strName + " goes away");
    }
    if (stF.bAway && stF.bCrash) {
        for (size_t i = 0; i < m_vecDevices.size(); ++i) {
            bool bAnyAway = false;
            for (const STDevice_& stOther : m_vecDevices) bAnyAway = bAnyAway || stOther.bAway;
            if (bAnyAway && !m_vecDevices[i].bAway && m_rng.Chance(2000)) {
                Crash(static_cast<int>(i), m_rng.Between(10000, 300000));
            }
        }
    }
}

void CWorld::EndFaults() {
    for (size_t i = 0; i < m_vecDevices.size(); ++i) {
        STDevice_& stDev = m_vecDevices[i];
        stDev.bAway = false;
        stDev.n64DiskFullUntilUs = 0;
        stDev.n64DownUntilUs = std::min(stDev.n64DownUntilUs, m_n64NowUs);
    }
    m_n64BrokerUpAtUs = std::min(m_n64BrokerUpAtUs, m_n64NowUs);
    Trace("faults stop");
}

void CWorld::CheckBounds() {
    for (const auto& [strClient, stSession] : m_mapSessions) {
        std::map<uint64_t, uint64_t> mapCopies;
        for (const auto& [stTopic, dqMsgs] : stSession.mapQueues) {
            for (const STMsg_& stMsg : dqMsgs) {
                if (stMsg.bReceipt || stMsg.bFaultCopy || stMsg.un64FrameId == 0) continue;
                if (++mapCopies[stMsg.un64FrameId] > kCopiesMax) {
                    Fail("more than " + std::to_string(kCopiesMax) + " copies of frame " +
                         std::to_string(stMsg.un64FrameId) + " wait in the queue of " + strClient);
                    return;
                }
            }
        }
    }
    for (const STDevice_& stDev : m_vecDevices) {
        std::map<std::string, size_t> mapPerSource;
        for (const auto& [stKey, stRow] : stDev.stIn.mapStreams) {
            if (++mapPerSource[std::get<0>(stKey)] > kProtoStreamsPerSource) {
                Fail(stDev.strName + ": more than " + std::to_string(kProtoStreamsPerSource) +
                     " streams stored for " + std::get<0>(stKey));
                return;
            }
        }
    }
}

void CWorld::CheckLiveness() {
    for (size_t i = 0; i < m_vecFrames.size(); ++i) {
        const STFrame_& stFrame = m_vecFrames[i];
        if (stFrame.bGivenUp) {
            ++m_stResult.un64GivenUp;
            continue;
        }
        if (stFrame.bLostSender || stFrame.bLostReceiver) {
            ++m_stResult.un64LostToRollback;
            continue;
        }
        const STDevice_& stDst = m_vecDevices[stFrame.nDst];
        auto it = stDst.stIn.mapDelivered.find(
            TStreamKey(m_vecDevices[stFrame.nSrc].strName, stFrame.un64Inc, stFrame.un32Target));
        bool bFound = false;
        if (it != stDst.stIn.mapDelivered.end()) {
            for (const auto& stEntry : it->second) bFound = bFound || stEntry.second == i + 1;
        }
        if (!bFound) {
            Fail("frame " + std::to_string(i + 1) + " (" + m_vecDevices[stFrame.nSrc].strName +
                 " to " + stDst.strName + "/" + std::to_string(stFrame.un32Target) + " #" +
                 std::to_string(stFrame.un64Seq) + " inc " + std::to_string(stFrame.un64Inc) +
                 ") neither delivered nor given up " +
                 std::to_string(m_stOpt.n64BoundUs / 1000000) + " s after the faults stopped");
            return;
        }
    }
    for (const STDevice_& stDev : m_vecDevices) {
        for (const auto& [n64Id, stRow] : stDev.stIn.mapInbox) {
            if (stRow.un64FrameId != 0) {
                Fail(stDev.strName + ": an inbox row still waits (a stream stalls)");
                return;
            }
        }
    }
}

STSimResult_ CWorld::Run() {
    const int64_t n64EndUs = m_stOpt.n64FaultUs + m_stOpt.n64BoundUs;
    bool bEnded = false;
    for (m_n64NowUs = 0; m_n64NowUs <= n64EndUs && m_stResult.bOk; m_n64NowUs += kTickUs) {
        ++m_stResult.un64Events;
        if (Faulting()) {
            DrawFaults();
            Forge();
        } else if (!bEnded) {
            bEnded = true;
            EndFaults();
        }
        if (m_n64NowUs >= m_n64BrokerUpAtUs) m_bBrokerUp = true;
        for (size_t i = 0; i < m_vecDevices.size() && m_stResult.bOk; ++i) {
            const int nDev = static_cast<int>(i);
            STDevice_& stDev = m_vecDevices[i];
            if (!stDev.bUp && m_n64NowUs >= stDev.n64DownUntilUs) StartDevice(nDev);
            if (stDev.bAway && m_n64NowUs >= stDev.n64AwayUntilUs) {
                stDev.bAway = false;
                Trace(stDev.strName + " is back");
            }
            if (!stDev.bUp) continue;
            Connect(nDev);
            Hand(nDev);
            CommitOutbox(nDev);
            Receive(nDev);
            CommitInbox(nDev);
            Deliver(nDev);
            Deletes(nDev);
            Pump(nDev);
        }
        CheckBounds();
    }
    if (m_stResult.bOk) CheckLiveness();
    m_stResult.un64Frames = m_vecFrames.size();
    if (!m_stResult.bOk) {
        if (m_stOpt.bTrace) {
            m_stResult.strTrace = m_strTraceAll;
        } else {
            for (const std::string& strLine : m_dqTrace) m_stResult.strTrace += strLine + "\n";
        }
    }
    return m_stResult;
}

}  // namespace

STSimResult_ SimRun(const STSimOptions_& stOptions) {
    CWorld world(stOptions);
    return world.Run();
}

}  // namespace coopkit_bridge
