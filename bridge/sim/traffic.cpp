// The simulated world's traffic: the applications handing frames over, the model
// broker's queues, the stores' commits, and the deliveries to the applications.
#include <algorithm>
#include <set>

#include "bridge/sim/world.h"

namespace coopkit_bridge {
namespace sim {

// The applications hand frames over (the hub's hook): sizes mostly small, a few
// beyond the receiver's limit, a few beyond the broker's.
void CWorld::Hand(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    // Frames are handed over only while faults may still occur, so the time after n64FaultUs
    // serves to drain what is under way.
    if (!stDev.bUp || m_nHanded >= m_stOpt.nFrames || !Faulting()) return;
    // The chance, out of a million, spreads the wanted frames over the devices: 1100 frames and 2
    // devices give 1000000 * 1100 / 11000 = 100000, one call in ten.
    if (!m_rng.Chance(1000000 * m_stOpt.nFrames / (m_stOpt.nDevices * 5500))) return;
    STOutRow_ stRow;
    // The draw covers one device fewer than there are, and a result at or past nDev moves up by
    // one, so a device never picks itself: with 3 devices and nDev 1, a draw of 1 becomes 2. It
    // needs at least two devices.
    int nDst = static_cast<int>(m_rng.Below(m_vecDevices.size() - 1));
    if (nDst >= nDev) ++nDst;
    stRow.stHeld.strDevice = m_vecDevices[nDst].strName;
    stRow.stHeld.un32Target = 1 + static_cast<uint32_t>(m_rng.Below(m_stOpt.nTargets));
    stRow.stHeld.un64Bytes = 100 + m_rng.Below(2000);
    if (m_stOpt.stFaults.bOversize && m_rng.Chance(8000)) {
        stRow.stHeld.un64Bytes = kReceiverMaxPacket + 1000;  // the broker drops it for them
    } else if (m_stOpt.stFaults.bRefuse && m_rng.Chance(8000)) {
        stRow.stHeld.un64Bytes = kBrokerMaxPacket + 1000;  // the broker refuses it (0x95)
    }
    // The row has neither a number nor a row id yet; CommitOutbox gives it both. m_nHanded counts
    // it here, even if the full outbox refuses it later.
    stDev.vecHanded.push_back(stRow);
    ++m_nHanded;
}

// Takes all handed frames as one commit: the sender numbers them, learns whether the store took
// them, and on success each becomes an STFrame_ that the checks follow to its delivery.
void CWorld::CommitOutbox(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (stDev.vecHanded.empty()) return;
    std::vector<STProtoHeld_> vecBatch;
    std::vector<STOutRow_> vecRows;
    for (STOutRow_& stRow : stDev.vecHanded) {
        // The bound counts the rows of this batch too: with 1999 stored and 3 handed, one is taken
        // and two are refused. A refused frame is skipped before Number, so it uses up no number.
        if (stDev.stOut.mapRows.size() + vecRows.size() >= kOutboxMax) continue;  // refused
        // Number writes into the row, so it must run before the copy into vecRows.
        stDev.pSender->Number(&stRow.stHeld);
        vecRows.push_back(stRow);
    }
    stDev.vecHanded.clear();
    const bool bOk = m_n64NowUs >= stDev.n64DiskFullUntilUs;
    for (STOutRow_& stRow : vecRows) {
        // Row ids are drawn only when the commit succeeds. The counter is part of stOut and so is
        // saved with it in the history.
        if (bOk) stRow.stHeld.n64Row = stDev.stOut.n64NextRow++;
        vecBatch.push_back(stRow.stHeld);
    }
    // The sender hears of a failed commit as well, since the numbers were already given out. The
    // frames of that batch are then gone: vecHanded is empty and nothing is stored.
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
        // The id is the size after the push, so ids start at 1 and a frame is found at id - 1.
        // Zero is left to mean "no frame of ours".
        stRow.un64FrameId = m_vecFrames.size();
        const TStreamKey stKey(stDev.strName, stFrame.un64Inc, stFrame.un32Target);
        const std::string strKey = stRow.stHeld.strDevice;
        // A stream key has room for one name, so both ends are joined into it, as in "dev0>dev1";
        // the same number towards another receiver is then no clash.
        auto& mapSeq = m_mapNumbers[TStreamKey(stDev.strName + ">" + strKey, stFrame.un64Inc,
                                               stFrame.un32Target)];
        // emplace leaves an existing entry alone and reports it. This map lies outside the store
        // and its history, so a number given out again after the store went back to an earlier
        // state still shows up here.
        if (!mapSeq.emplace(stFrame.un64Seq, stRow.un64FrameId).second) {
            Fail(stDev.strName + ": number " + std::to_string(stFrame.un64Seq) +
                 " of a stream stands for two frames");
        }
        // Stored last, so that the row carries its frame id: Pump and OnReceipt find the frame
        // through it.
        stDev.stOut.mapRows[stRow.stHeld.n64Row] = stRow;
    }
    stDev.dqOutHistory.push_back(stDev.stOut);
    if (stDev.dqOutHistory.size() > kHistory) stDev.dqOutHistory.pop_front();
}

// The broker's side of a publish: queue the message in the receiver's session, then note an
// acknowledgement for the sender. n64Row 0 stands for a message without a stored row, which gets
// no acknowledgement.
void CWorld::Publish(int nDev, const STMsg_& stMsgIn, int64_t n64Row) {
    STDevice_& stDev = m_vecDevices[nDev];
    STMsg_ stMsg = stMsgIn;
    int nReason = 0;
    if (stMsg.un64Bytes > kBrokerMaxPacket) {
        nReason = 0x95;
    } else if (Faulting() && m_stOpt.stFaults.bRefuse && m_rng.Chance(10000)) {
        nReason = 0x97;
    }
    // A dropped message is still acknowledged with reason 0, as is one that finds no session or a
    // full queue. The sender can learn of the loss only by the missing receipt.
    const bool bDrop = Faulting() && m_stOpt.stFaults.bDrop && m_rng.Chance(20000);
    if (nReason == 0 && !bDrop && stMsg.nTo >= 0) {
        auto itSession = m_mapSessions.find(m_vecDevices[stMsg.nTo].strName);
        if (itSession != m_mapSessions.end()) {
            STSession_& stSession = itSession->second;
            const int nCopies =
                Faulting() && m_stOpt.stFaults.bDuplicate && m_rng.Chance(20000) ? 2 : 1;
            // The bound is tested before each copy: with 999 queued, the first of two copies fits
            // and the second does not.
            for (int i = 0; i < nCopies && stSession.unCount < kQueueMax; ++i) {
                const TTopic stTopic(stMsg.strFrom, stMsg.bReceipt, stMsg.un32Target);
                const int64_t n64Delay = Faulting() && m_rng.Chance(50000)
                                             ? m_rng.Between(10000, 2000000)
                                             : m_rng.Between(500, 30000);
                int64_t& n64Last = stSession.mapLastVisible[stTopic];
                // A message never becomes visible before the one ahead of it in its topic. If the
                // last is visible at 2000000 and this one would be at 501000, it also gets
                // 2000000, so a delay holds up the topic rather than reordering it.
                n64Last = std::max(n64Last, m_n64NowUs + n64Delay);
                stMsg.n64VisibleUs = n64Last;
                stMsg.bFaultCopy = i > 0;
                stSession.mapQueues[stTopic].push_back(stMsg);
                ++stSession.unCount;
            }
        }
    }
    // The acknowledgement waits in vecAcks until the sender's next Pump.
    if (n64Row != 0) stDev.vecAcks.emplace_back(n64Row, nReason);
}

// One round of a connected device's outgoing traffic: acknowledgements go to the sender first,
// then it names what to send, then the receiver's due receipts go out.
void CWorld::Pump(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (!stDev.bConnected) return;
    for (const auto& [n64Row, nReason] : stDev.vecAcks) {
        stDev.pSender->PubAck(n64Row, nReason, m_n64NowUs);
    }
    // Emptied before anything is published, because Publish below adds the new acknowledgements to
    // this same vector.
    stDev.vecAcks.clear();
    std::vector<STProtoSend_> vecSend;
    stDev.pSender->Next(m_n64NowUs, 64, &vecSend);
    for (const STProtoSend_& stSend : vecSend) {
        // Row 0 marks a send that has no stored frame behind it: it only states the floor. It
        // carries no frame id, and neither Published nor an acknowledgement follows.
        if (stSend.n64Row == 0) {
            STMsg_ stMsg;
            stMsg.strFrom = stDev.strName;
            stMsg.nTo = DeviceIndex(stSend.strDevice);
            stMsg.un32Target = stSend.un32Target;
            stMsg.stData = {stDev.strName,    stSend.un64Inc,    stSend.un32Target, stSend.un64Seq,
                            stSend.un64Floor, stSend.un64LowInc, stSend.nGone};
            stMsg.un64Bytes = 200;
            Trace(stDev.strName + " states floor " + std::to_string(stSend.un64Floor) + " to " +
                  stSend.strDevice + "/" + std::to_string(stSend.un32Target));
            Publish(nDev, stMsg, 0);
            continue;
        }
        auto it = stDev.stOut.mapRows.find(stSend.n64Row);
        // A row no longer in the store has nothing left to send.
        if (it == stDev.stOut.mapRows.end()) continue;
        const STProtoHeld_& stHeld = it->second.stHeld;
        STMsg_ stMsg;
        stMsg.strFrom = stDev.strName;
        stMsg.nTo = DeviceIndex(stHeld.strDevice);
        stMsg.un32Target = stHeld.un32Target;
        // The number and incarnation come from the stored row, but the floor, the lowest
        // incarnation and the gone state from the sender's present decision, so a resend carries
        // current values.
        stMsg.stData = {stDev.strName,    stHeld.un64Inc,    stHeld.un32Target, stHeld.un64Seq,
                        stSend.un64Floor, stSend.un64LowInc, stSend.nGone};
        stMsg.un64FrameId = it->second.un64FrameId;
        // A given-up frame travels without its payload, so one that was too large for the broker
        // (kBrokerMaxPacket + 1000) now counts 200 bytes and passes.
        stMsg.un64Bytes = stSend.nGone != PROTO_GONE_NONE ? 200 : stHeld.un64Bytes;
        // Half of the oversize frames are refused here and reported at once; the others go on to
        // Publish and come back as an acknowledgement with a reason, so both ways are exercised.
        if (stMsg.un64Bytes > kBrokerMaxPacket && m_rng.Chance(500000)) {
            // The broker announced its limit: the client library refuses it itself.
            stDev.pSender->Oversize(stSend.n64Row, m_n64NowUs);
            continue;
        }
        stDev.pSender->Published(stSend.n64Row, m_n64NowUs);
        Trace(stDev.strName + " publishes " + stHeld.strDevice + "/" +
              std::to_string(stHeld.un32Target) + " #" + std::to_string(stHeld.un64Seq) +
              " (frame " + std::to_string(stMsg.un64FrameId) + (stSend.bResend ? ", again" : "") +
              (stSend.nGone != PROTO_GONE_NONE ? ", gone" : "") + ")");
        Publish(nDev, stMsg, stSend.n64Row);
    }
    std::vector<STProtoReceipt_> vecReceipts;
    // The receiver is given TimerUs, which may follow the device's wall clock, while the sender is
    // given the simulation's own time.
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
        // A receipt may be addressed to a name that is no device, such as the intruder whose data
        // Forge sends; a negative index goes nowhere.
        if (stMsg.nTo >= 0) Publish(nDev, stMsg, 0);
    }
}

// The broker hands the device what is visible, choosing among topics at random
// (reordered across topics, never within one).
void CWorld::Receive(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (!stDev.bConnected) return;
    // Creates the session if there is none yet, whereas Publish only looks for one and queues
    // nothing without it.
    STSession_& stSession = m_mapSessions[stDev.strName];
    // At most 50 messages per call, those dropped for their size included.
    for (int nHanded = 0; nHanded < 50 && stSession.unCount > 0; ++nHanded) {
        std::vector<TTopic> vecReady;
        for (const auto& [stTopic, dqMsgs] : stSession.mapQueues) {
            // Looking at the front is enough: Publish keeps the visible times within a topic from
            // going backwards.
            if (!dqMsgs.empty() && dqMsgs.front().n64VisibleUs <= m_n64NowUs)
                vecReady.push_back(stTopic);
        }
        if (vecReady.empty()) break;
        std::deque<STMsg_>& dqMsgs = stSession.mapQueues[vecReady[m_rng.Below(vecReady.size())]];
        // Copied before the pop, which destroys the element; unCount must fall with it, as it is
        // the total over all topics that Publish holds against kQueueMax.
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
        // After a failed check the run's state means nothing more, so the rest of the queue is
        // left.
        if (!m_stResult.bOk) return;
    }
}

// The receiver judges the frame, and nothing is stored yet: a row to keep waits in vecBatch until
// CommitInbox stores it together with the receiver's own changes.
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
    // Other verdicts leave no row. A skipped frame is kept in the batch with a false flag, so that
    // its commit is recorded without an inbox row.
    if (nVerdict == PROTO_IN_DELIVER || nVerdict == PROTO_IN_SKIP) {
        STInRow_ stRow;
        stRow.stKey =
            TStreamKey(stMsg.stData.strSrc, stMsg.stData.un64Inc, stMsg.stData.un32Target);
        stRow.un64Seq = stMsg.stData.un64Seq;
        stRow.un64FrameId = stMsg.un64FrameId;
        stDev.vecBatch.emplace_back(stRow, nVerdict == PROTO_IN_DELIVER);
    }
}

// Passes a receipt to the sender, then takes the rows it now holds as finished. Each is checked
// against what the receiver really committed before it is marked for deletion.
void CWorld::OnReceipt(int nDev, const STMsg_& stMsg) {
    STDevice_& stDev = m_vecDevices[nDev];
    stDev.pSender->Receipt(stMsg.strFrom, stMsg.vecLines, m_n64NowUs);
    if (stMsg.bHello) {
        stDev.pSender->Hello(stMsg.strFrom, stMsg.un64Session, stMsg.un32MaxPacket, m_n64NowUs);
    }
    std::vector<STProtoDone_> vecDone;
    // Taken after both Receipt and Hello, so that rows finished by either are handled in this
    // call.
    stDev.pSender->Take(&vecDone);
    for (const STProtoDone_& stDone : vecDone) {
        auto it = stDev.stOut.mapRows.find(stDone.n64Row);
        // The row may already have left the store, for instance when the store went back to an
        // earlier state.
        if (it == stDev.stOut.mapRows.end()) continue;
        STFrame_& stFrame = m_vecFrames[it->second.un64FrameId - 1];
        // A frame the sender gave up need not have arrived. Any other must have been committed by
        // its receiver, or the sender would be deleting the last copy of an undelivered frame.
        if (stDone.nGone != PROTO_GONE_NONE) {
            stFrame.bGivenUp = true;
        } else if (!stFrame.bAtReceiver && !stFrame.bGivenUp) {
            Fail(stDev.strName + ": frame " + std::to_string(it->second.un64FrameId) + " (#" +
                 std::to_string(stFrame.un64Seq) + " for " + it->second.stHeld.strDevice +
                 ") left the sender though its receiver never committed it");
        }
        // The row itself stays until Deletes runs, which may have to wait for the disk.
        stDev.vecDeletes.push_back(stDone.n64Row);
    }
    if (!vecDone.empty()) {
        Trace(stDev.strName + " receipt from " + stMsg.strFrom + " confirms " +
              std::to_string(vecDone.size()) + (stMsg.bHello ? " (hello)" : ""));
    }
}

// Stores the receiver's changed stream state and the offered frames as one transaction. If one
// went in without the other, a frame could be marked as received yet missing from the inbox, or
// stored twice.
void CWorld::CommitInbox(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (!stDev.pReceiver->HasPending() && stDev.vecBatch.empty()) return;
    if (m_n64NowUs < stDev.n64DiskFullUntilUs) {
        // A failed commit discards both halves: the receiver's pending changes and the rows
        // offered with them.
        stDev.pReceiver->Aborted();
        stDev.vecBatch.clear();
        Trace(stDev.strName + " inbox commit fails");
        return;
    }
    const STProtoChanges_& stChanges = stDev.pReceiver->PendingChanges();
    STRecvStore_& stIn = stDev.stIn;
    // Keys sort by source, then incarnation, then target, so a source's streams lie together from
    // its lowest incarnation. With a horizon of 5, incarnations 3 and 4 are erased and the walk
    // stops at 5.
    for (const auto& [strSrc, un64H] : stChanges.vecDropBelow) {
        for (auto it = stIn.mapStreams.lower_bound(TStreamKey(strSrc, 0, 0));
             it != stIn.mapStreams.end() && std::get<0>(it->first) == strSrc &&
             std::get<1>(it->first) < un64H;) {
            it = stIn.mapStreams.erase(it);
        }
    }
    // This drops a single incarnation of a source, over all its targets.
    for (const auto& [strSrc, un64Inc] : stChanges.vecDropInc) {
        for (auto it = stIn.mapStreams.lower_bound(TStreamKey(strSrc, un64Inc, 0));
             it != stIn.mapStreams.end() && std::get<0>(it->first) == strSrc &&
             std::get<1>(it->first) == un64Inc;) {
            it = stIn.mapStreams.erase(it);
        }
    }
    for (const STProtoSourceRow_& stRow : stChanges.vecSources)
        stIn.mapSources[stRow.strSrc] = stRow.un64Horizon;
    // Rows are put after both kinds of drop, so a stream written in this same commit is not erased
    // by them.
    for (const STProtoStreamRow_& stRow : stChanges.vecPut) {
        stIn.mapStreams[TStreamKey(stRow.strSrc, stRow.un64Inc, stRow.un32Target)] = stRow;
    }
    for (const auto& [stRow, bDeliver] : stDev.vecBatch) {
        // Frames of the intruder and bare floor statements have id 0 and no STFrame_ to mark.
        if (stRow.un64FrameId != 0) {
            // A "gone" frame committed: given up, and counted at both ends (its sender
            // counted when it gave it up).
            m_vecFrames[stRow.un64FrameId - 1].bAtReceiver = true;
            if (!bDeliver) m_vecFrames[stRow.un64FrameId - 1].bGivenUp = true;
        }
        if (bDeliver) stIn.mapInbox[stIn.n64NextId++] = stRow;
    }
    stDev.vecBatch.clear();
    // Told only once the store holds everything, so that what the receiver counts as committed is
    // really there.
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
    // Inbox ids follow arrival, not number: if id 7 holds #3 and id 8 holds #2 of one stream, the
    // inner map puts #2 first. It also holds copies of the ids, so rows can be erased from the
    // inbox during the walk.
    for (const auto& [n64Id, stRow] : stDev.stIn.mapInbox) {
        mapByStream[stRow.stKey][stRow.un64Seq] = n64Id;
    }
    bool bChanged = false;
    for (const auto& [stKey, mapRows] : mapByStream) {
        for (const auto& [un64Seq, n64Id] : mapRows) {
            const STInRow_ stRow = stDev.stIn.mapInbox[n64Id];
            // The first number that may not go yet holds back the rest of its stream; the other
            // streams go on.
            if (!stDev.pReceiver->Deliverable(stRow.stKey, stRow.un64Seq, TimerUs(stDev))) break;
            // The log is part of stIn, so each saved state holds an inbox and a log that belong
            // together.
            auto& vecLog = stDev.stIn.mapDelivered[stRow.stKey];
            // Numbers must strictly rise: after #5, another #5 or a #4 fails, while #7 passes,
            // since a gap alone is no error here.
            if (!vecLog.empty() && vecLog.back().first >= stRow.un64Seq) {
                Fail(stDev.strName + ": " + std::get<0>(stRow.stKey) + "/" +
                     std::to_string(std::get<2>(stRow.stKey)) + " #" +
                     std::to_string(stRow.un64Seq) + " delivered after #" +
                     std::to_string(vecLog.back().first) + " (twice or out of order)");
                return;
            }
            // The intruder's rows have no frame to compare with and do not count as delivered.
            if (stRow.un64FrameId != 0) {
                const STFrame_& stFrame = m_vecFrames[stRow.un64FrameId - 1];
                if (stFrame.nDst != nDev || stFrame.un64Seq != stRow.un64Seq ||
                    stFrame.un64Inc != std::get<1>(stRow.stKey)) {
                    Fail(stDev.strName + ": a delivered frame is not the one its sender numbered");
                    return;
                }
                ++m_stResult.un64Delivered;
                if (!Faulting()) {
                    // Overwritten by each later delivery, so it ends as the time from the end of
                    // the faults to the last one.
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
    // One saved state for the whole pass, and none if nothing was delivered.
    if (bChanged) {
        stDev.dqInHistory.push_back(stDev.stIn);
        if (stDev.dqInHistory.size() > kHistory) stDev.dqInHistory.pop_front();
    }
}

// Deletes the confirmed rows in one commit. While the disk is full the list is kept, and a later
// call tries again.
void CWorld::Deletes(int nDev) {
    STDevice_& stDev = m_vecDevices[nDev];
    if (stDev.vecDeletes.empty() || m_n64NowUs < stDev.n64DiskFullUntilUs) return;
    for (int64_t n64Row : stDev.vecDeletes) stDev.stOut.mapRows.erase(n64Row);
    // The sender is told after the rows have left the store, not when they were merely confirmed.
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
        // With the access rule on, the forged receipt ends here and nothing reaches the queue.
        if (m_stOpt.stFaults.bAcl) return;  // refused: a client may publish only as itself
        int nAs = static_cast<int>(m_rng.Below(m_vecDevices.size() - 1));
        if (nAs >= nVictim) ++nAs;
        stMsg.bReceipt = true;
        stMsg.strFrom = m_vecDevices[nAs].strName;
        const STDevice_& stVictim = m_vecDevices[nVictim];
        // The sender may be absent, which the first test covers. Otherwise 7 in 10 receipts name
        // the incarnation in use and the rest a random one, halved so that it fits a signed 64-bit
        // integer.
        const uint64_t un64Inc = stVictim.pSender && m_rng.Chance(700000)
                                     ? stVictim.pSender->Incarnation()
                                     : m_rng.Next() >> 1;
        stMsg.vecLines.push_back({un64Inc,
                                  1 + static_cast<uint32_t>(m_rng.Below(m_stOpt.nTargets)),
                                  static_cast<uint64_t>(INT64_MAX),
                                  {}});
        Trace("forged receipt to " + stVictim.strName + " as " + stMsg.strFrom);
        // The first argument matters only for acknowledgements, and row 0 asks for none; the
        // receiver sees the name in strFrom.
        Publish(0, stMsg, 0);
        return;
    }
    // A burst, each frame opening a stream of its own.
    stMsg.strFrom = kIntruder;
    for (int i = 0; i < 40; ++i) {
        stMsg.un32Target = 1 + static_cast<uint32_t>(m_rng.Below(m_stOpt.nTargets));
        // The incarnation is drawn from 1 to 2^30, so two frames hardly ever share a stream. Floor
        // and lowest incarnation stay 0, so these frames give the receiver no ground to drop older
        // streams.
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

}  // namespace sim
}  // namespace coopkit_bridge
