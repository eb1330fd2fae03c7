// The simulator's invariants beyond those checked where the events happen, and the
// switches of the earlier logic with the faults that bring each hole out.
#include <algorithm>
#include <set>

#include "bridge/sim/world.h"

namespace coopkit_bridge {
namespace sim {

void CWorld::CheckBounds() {
    for (const auto& [strClient, stSession] : m_mapSessions) {
        // Without the access rule a forged receipt passes for the receiver's word, and
        // may bring a copy more (never a loss): the bound holds where forgery cannot.
        if (!m_stOpt.bCheckCopies || (m_stOpt.stFaults.bForgery && !m_stOpt.stFaults.bAcl)) break;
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

}  // namespace sim

bool SimEarlier(const std::string& strName, STSimOptions_* pOptions) {
    // Each switch under the faults that bring its hole out, and no others, so that
    // a violation found is the one the switch stands for.
    STProtoEarlier_& st = pOptions->stEarlier;
    STSimFaults_ stOnly;
    stOnly = STSimFaults_{false, false, false, false, false, false,
                          false, false, false, false, false, false};
    stOnly.bAcl = pOptions->stFaults.bAcl;
    if (strName == "floor-only-new") {  // a receiver store restored older
        st.bFloorOnlyNew = true;
        stOnly.bRollback = true;
    } else if (strName == "keep-oversize") {  // beyond the receiver's packet size
        st.bKeepRefused = true;
        stOnly.bOversize = true;
    } else if (strName == "keep-refused") {  // refused by the broker's own limit
        st.bKeepRefused = true;
        stOnly.bRefuse = true;
    } else if (strName == "numbers-on-failure") {  // a failed sender commit
        // The hole it leaves is closed by the floor its next frames state, unless the
        // receiver takes floors only for new streams, as the earlier one did.
        st.bNumbersOnFailure = true;
        st.bFloorOnlyNew = true;
        stOnly.bCommitFail = true;
    } else if (strName == "forget-after-8") {  // senders restarted while the receiver is away
        st.bForgetAfter8 = true;
        st.bBlindResend = true;          // the earlier sender's copies of earlier runs,
        pOptions->bCheckCopies = false;  // whose number is another hole
        stOnly.bAway = true;
        stOnly.bCrash = true;
    } else if (strName == "confirm-unsent") {  // a forged receipt mark
        st.bConfirmUnsent = true;
        stOnly.bForgery = true;
        stOnly.bAcl = false;                 // forged receipts reach the sender only so
    } else if (strName == "blind-resend") {  // resends to a receiver that is away
        st.bBlindResend = true;
        stOnly.bAway = true;
        stOnly.bCrash = true;            // and its senders restart meanwhile
    } else if (strName == "no-hello") {  // the broker loses its queues
        st.bNoHello = true;
        st.bBlindResend = true;  // the earlier logic's only way back was its timer
        stOnly.bBrokerLoss = true;
        stOnly.bAway = true;                      // while a receiver is away, so the timers grew
    } else if (strName == "unbounded-streams") {  // frames opening streams without end
        st.bUnboundedStreams = true;
        stOnly.bForgery = true;
    } else if (strName == "wall-clock") {  // wall clocks jump
        pOptions->bWallClockTimers = true;
        stOnly.bClockJump = true;
        stOnly.bDrop = true;  // gaps to age
    } else {
        return false;
    }
    pOptions->stFaults = stOnly;
    return true;
}

const char* SimEarlierNames() {
    return "floor-only-new keep-oversize keep-refused numbers-on-failure forget-after-8 "
           "confirm-unsent blind-resend no-hello unbounded-streams wall-clock";
}

}  // namespace coopkit_bridge
