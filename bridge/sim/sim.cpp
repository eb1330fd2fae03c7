// The simulated world: devices with the real cores, their crashes and restarts, the
// fault schedule, and the run that checks after every step.
#include "bridge/sim/sim.h"

#include <algorithm>
#include <set>

#include "bridge/sim/world.h"

namespace coopkit_bridge {
namespace sim {

// The tail is kept in every run, so a failure has its last kTraceLines events even without bTrace;
// the whole text grows without bound and is kept only on request.
void CWorld::Trace(const std::string& strLine) {
    const std::string strFull = std::to_string(m_n64NowUs / 1000) + "ms " + strLine;
    if (m_stOpt.bTrace) m_strTraceAll += strFull + "\n";
    m_dqTrace.push_back(strFull);
    if (m_dqTrace.size() > kTraceLines) m_dqTrace.pop_front();
}

// Only the first violation is recorded, as later ones may merely follow from it. Clearing bOk is
// also what ends the loops in Run.
void CWorld::Fail(const std::string& strWhat) {
    if (!m_stResult.bOk) return;
    m_stResult.bOk = false;
    m_stResult.strViolation = "at " + std::to_string(m_n64NowUs / 1000) + " ms: " + strWhat;
}

// Gives -1 for an unknown name, so a caller must test the result before using it as an index.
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
    // Incarnations must rise from run to run even when the wall clock went back: with 500 stored,
    // a clock at 400 gives 501 and a clock at 900 gives 900.
    uint64_t un64Inc =
        std::max<uint64_t>(stDev.stOut.un64LastInc + 1, static_cast<uint64_t>(WallUs(stDev)));
    if (un64Inc <= stDev.un64IncEver && !m_stOpt.stFaults.bRollbackClockBack) {
        // Store and wall clock both went back: outside the guarantee unless asked for.
        un64Inc = stDev.un64IncEver + 1;
    }
    // un64IncEver stands outside the stores, so a rollback leaves it alone. If it is 900 and a
    // restored store and clock offer 700, the check above makes it 901.
    stDev.un64IncEver = std::max(stDev.un64IncEver, un64Inc);
    stDev.stOut.un64LastInc = un64Inc;
    std::vector<STProtoHeld_> vecHeld;
    for (const auto& [n64Row, stRow] : stDev.stOut.mapRows) vecHeld.push_back(stRow.stHeld);
    // Held frames go in by ascending row id, the order of mapRows. The sender gets simulated time
    // directly, while the receiver's times go through TimerUs.
    stDev.pSender->Start(un64Inc, vecHeld, m_n64NowUs);
    std::vector<STProtoStreamRow_> vecStreams;
    for (const auto& [stKey, stRow] : stDev.stIn.mapStreams) vecStreams.push_back(stRow);
    std::vector<STProtoSourceRow_> vecSources;
    for (const auto& [strSrc, un64H] : stDev.stIn.mapSources) vecSources.push_back({strSrc, un64H});
    if (!stDev.pReceiver->Load(vecStreams, vecSources, TimerUs(stDev))) {
        Fail(stDev.strName + ": its receiver refused its own stored state");
    }
    // Work the former process had only in memory dies with it; the new one knows just what the
    // stores held.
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
    // Disconnect calls into both cores, so it must come before they are destroyed below. A device
    // already down returns above and keeps its earlier restart time.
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
    // The process goes down before its store is swapped, so the next StartDevice builds the cores
    // from the restored state. With no history to pick from, the fault is just a crash.
    Crash(nDev, m_rng.Between(50000, 500000));
    if (bSender) {
        if (stDev.dqOutHistory.empty()) return;
        STSendStore_ stOld = stDev.dqOutHistory[m_rng.Below(stDev.dqOutHistory.size())];
        // A row the restored state lacks can no longer be sent from it. Its frame counts as lost
        // unless the receiver already accepted it; frame ids start at 1, so id 7 is
        // m_vecFrames[6].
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
        // A frame survives at the receiver if the restored state has it waiting in the inbox or
        // already in the delivered log. An accepted frame in neither is marked lost, and
        // CheckLiveness then doesn't demand its delivery.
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

// Run calls this on every tick for a device that is up, so returning early simply means trying
// again on the next tick.
void CWorld::Connect(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (stDev.bConnected || !stDev.bUp || stDev.bAway || !m_bBrokerUp ||
        m_n64NowUs < m_n64BrokerUpAtUs) {
        return;
    }
    // Must be read before the next line, where operator[] creates the session if the broker has
    // none.
    const bool bPresent = m_mapSessions.count(stDev.strName) != 0;
    m_mapSessions[stDev.strName];
    stDev.bConnected = true;
    ++stDev.un64Epoch;
    stDev.vecAcks.clear();
    stDev.pSender->Connected(bPresent, m_n64NowUs);
    // The session is the broker's: the same while the broker keeps it across
    // connections and restarts of the process, new when it did not keep it.
    if (!bPresent || stDev.un64BrokerSession == 0) stDev.un64BrokerSession = ++m_un64SessionIds;
    stDev.pReceiver->Connected(stDev.un64BrokerSession, kReceiverMaxPacket, TimerUs(stDev));
    Trace(stDev.strName + " connects" + (bPresent ? "" : " (no session)"));
}

// The broker's session and its queues stay, so messages wait there for the next Connect. Does
// nothing when not connected, so callers need not check.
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
    // With the sessions gone, each device's next Connect finds none present and takes a new
    // session id, which its receiver is told.
    m_mapSessions.clear();
    // Connect compares this time with the clock itself, which keeps every device off for the 0.1
    // to 3 s drawn here.
    m_n64BrokerUpAtUs = m_n64NowUs + m_rng.Between(100000, 3000000);
    Trace("broker restarts without its sessions and queues");
}

// Chances are per million and per tick, for one device drawn at random. A fault switched off draws
// no number, so changing the switches shifts the rest of the schedule under the same seed.
void CWorld::DrawFaults() {
    const STSimFaults_& stF = m_stOpt.stFaults;
    const int nDev = static_cast<int>(m_rng.Below(m_vecDevices.size()));
    STDevice_& stDev = m_vecDevices[nDev];
    // Counts faults drawn, not their effect: a crash drawn for a device already down still adds
    // one.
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
        // From 1 s to 3 days (259200 s), in microseconds. Jumps add up in the offset, and
        // EndFaults does not undo them.
        const int64_t n64Jump = m_rng.Between(1, 3 * 86400) * 1000000LL;
        stDev.n64WallOffsetUs += m_rng.Chance(500000) ? n64Jump : -n64Jump;
        Trace(stDev.strName + " wall clock jumps");
    }
    if (stF.bAway && m_rng.Chance(120) && !stDev.bAway) {
        // A receiver away long enough for its senders to restart again and again.
        fnCount();
        // The process keeps running while away; Connect just refuses it until Run or EndFaults
        // clears the flag.
        stDev.bAway = true;
        stDev.n64AwayUntilUs = m_n64NowUs + m_rng.Between(15000000, 30000000);
        Disconnect(nDev);
        Trace(stDev.strName + " goes away");
    }
    // While some device is away, the others crash at 6000 per million instead of 1500 and for 0.3
    // s at most, so they restart many times within one absence. These crashes are not counted as
    // faults.
    if (stF.bAway && stF.bCrash) {
        for (size_t i = 0; i < m_vecDevices.size(); ++i) {
            bool bAnyAway = false;
            for (const STDevice_& stOther : m_vecDevices) bAnyAway = bAnyAway || stOther.bAway;
            if (bAnyAway && !m_vecDevices[i].bAway && m_rng.Chance(6000)) {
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
        // The minimum only brings a restart forward: at 60 s, one due at 62 s happens now, and one
        // due at 40 s keeps its time.
        stDev.n64DownUntilUs = std::min(stDev.n64DownUntilUs, m_n64NowUs);
    }
    m_n64BrokerUpAtUs = std::min(m_n64BrokerUpAtUs, m_n64NowUs);
    Trace("faults stop");
}

// One thread advances simulated time in steps of kTickUs, faults first, then the devices by index,
// then the bounds. With the default options that covers 60 s of faults and 15 s to settle.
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
            // Runs once and before the device loop, so devices held down or away can start and
            // connect in this same tick.
            EndFaults();
        }
        if (m_n64NowUs >= m_n64BrokerUpAtUs) m_bBrokerUp = true;
        for (size_t i = 0; i < m_vecDevices.size() && m_stResult.bOk; ++i) {
            const int nDev = static_cast<int>(i);
            STDevice_& stDev = m_vecDevices[i];
            // Comes before the bUp test below, so a device whose down time is over takes part in
            // this tick.
            if (!stDev.bUp && m_n64NowUs >= stDev.n64DownUntilUs) StartDevice(nDev);
            if (stDev.bAway && m_n64NowUs >= stDev.n64AwayUntilUs) {
                stDev.bAway = false;
                Trace(stDev.strName + " is back");
            }
            if (!stDev.bUp) continue;
            // The order of these steps is part of the schedule: changing it changes what a seed
            // replays, including the seeds fixed in the tests.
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
    // Judged only at the end, when the bound has passed, and before the trace is copied, since it
    // may fail the run itself. It also tallies the frames given up or lost, which a run that
    // failed earlier skips.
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

}  // namespace sim

using sim::CWorld;

// Each call builds its own world from the options, so runs in a row share none of its state.
STSimResult_ SimRun(const STSimOptions_& stOptions) {
    CWorld world(stOptions);
    return world.Run();
}

}  // namespace coopkit_bridge
