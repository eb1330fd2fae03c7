// The sending end of the delivery protocol.
#include "bridge/proto/sender.h"

#include <algorithm>

namespace coopkit_bridge {

namespace {

// PUBACK reasons that no resend can change: the frame is given up.
bool RefusedForGood(int nReason) {
    return nReason == 0x87 /* not authorized */ || nReason == 0x90 /* topic name invalid */ ||
           nReason == 0x95 /* packet too large */ || nReason == 0x99 /* payload format */;
}

}  // namespace

CProtoSender::CProtoSender(const STProtoTiming_& stTiming) : m_stTiming(stTiming) {}

void CProtoSender::Start(uint64_t un64Incarnation, const std::vector<STProtoHeld_>& vecHeld,
                         int64_t n64NowUs) {
    m_un64Inc = un64Incarnation;
    m_mapHeld.clear();
    m_mapStreams.clear();
    m_mapNext.clear();
    m_mapCommitted.clear();
    m_mapTopSent.clear();
    m_mapDevices.clear();
    m_vecDone.clear();
    m_setDoneRows.clear();
    m_mapFloorsDue.clear();
    for (const STProtoHeld_& stFrame : vecHeld) {
        Hold(stFrame, ST_UNKNOWN);
        // It may have been published by an earlier run, so a receipt may confirm it.
        m_mapHeld[stFrame.n64Row].bEverSent = true;
        uint64_t& un64Top =
            m_mapTopSent[{stFrame.un64Inc, {stFrame.strDevice, stFrame.un32Target}}];
        un64Top = std::max(un64Top, stFrame.un64Seq);
    }
    // The first probe only after a full interval: a sender restarted again and again
    // must not add a copy for an away receiver at each start.
    for (auto& [strDevice, stDevice] : m_mapDevices) stDevice.n64ProbeUs = n64NowUs;
}

void CProtoSender::Hold(const STProtoHeld_& stFrame, int nState) {
    STEntry_& stEntry = m_mapHeld[stFrame.n64Row];
    stEntry.stFrame = stFrame;
    stEntry.nState = nState;
    stEntry.n64WaitUs = m_stTiming.n64ResendFirstUs;
    m_mapStreams[{stFrame.un64Inc, {stFrame.strDevice, stFrame.un32Target}}][stFrame.un64Seq] =
        stFrame.n64Row;
    STDevice_& stDevice = Device(stFrame.strDevice);
    (nState == ST_UNKNOWN ? stDevice.setUnknown : stDevice.setNew).insert(stFrame.n64Row);
}

CProtoSender::STDevice_& CProtoSender::Device(const std::string& strDevice) {
    auto it = m_mapDevices.find(strDevice);
    if (it != m_mapDevices.end()) return it->second;
    STDevice_& stDevice = m_mapDevices[strDevice];
    stDevice.n64ProbeGapUs = m_stTiming.n64ProbeUs;
    return stDevice;
}

void CProtoSender::Number(STProtoHeld_* pFrame) {
    pFrame->un64Inc = m_un64Inc;
    pFrame->un64Seq = ++m_mapNext[{pFrame->strDevice, pFrame->un32Target}];
}

void CProtoSender::Committed(const std::vector<STProtoHeld_>& vecBatch, bool bOk,
                             int64_t n64NowUs) {
    (void)n64NowUs;
    for (const STProtoHeld_& stFrame : vecBatch) {
        const TStream_ stStream(stFrame.strDevice, stFrame.un32Target);
        if (!bOk) {
            // Nothing of the batch was written: its numbers are taken again.
            if (!m_stTiming.stEarlier.bNumbersOnFailure)
                m_mapNext[stStream] = m_mapCommitted[stStream];
            continue;
        }
        if (stFrame.un64Seq == 0) continue;  // left out of the batch (store bound)
        m_mapCommitted[stStream] = std::max(m_mapCommitted[stStream], stFrame.un64Seq);
        Hold(stFrame, ST_NEW);
    }
    if (bOk && !m_stTiming.stEarlier.bNumbersOnFailure) {
        // Frames the store left out gave their numbers back too: the next commit
        // must not leave a hole. Numbers above the last committed are free again.
        for (const STProtoHeld_& stFrame : vecBatch) {
            const TStream_ stStream(stFrame.strDevice, stFrame.un32Target);
            m_mapNext[stStream] = m_mapCommitted[stStream];
        }
    }
}

void CProtoSender::Connected(bool bSessionPresent, int64_t n64NowUs) {
    (void)bSessionPresent;
    (void)n64NowUs;
}

void CProtoSender::Disconnected() {
    // What had no PUBACK may not have reached the broker: it goes again in the next
    // session. What the broker took stays where it is (queued for its receiver).
    for (auto& [strDevice, stDevice] : m_mapDevices) {
        for (int64_t n64Row : stDevice.setAwait) {
            STEntry_& stEntry = m_mapHeld[n64Row];
            if (stEntry.nState == ST_INFLIGHT) {
                stEntry.nState = ST_SENT;
                stDevice.setDue.insert(n64Row);
            }
        }
    }
}

uint64_t CProtoSender::Floor(const STProtoHeld_& stFrame) const {
    auto it = m_mapStreams.find({stFrame.un64Inc, {stFrame.strDevice, stFrame.un32Target}});
    if (it == m_mapStreams.end() || it->second.empty()) return stFrame.un64Seq;
    return std::min(it->second.begin()->first, stFrame.un64Seq);
}

uint64_t CProtoSender::LowInc() const {
    for (const auto& [stKey, mapRows] : m_mapStreams) {
        if (!mapRows.empty()) return stKey.first;
    }
    return m_un64Inc;
}

void CProtoSender::GiveUp(STEntry_* pEntry, int nGone) {
    if (pEntry->nGone != PROTO_GONE_NONE) return;
    if (m_stTiming.stEarlier.bKeepRefused) {
        pEntry->bRefused = true;  // kept, offered again after the time-out
        return;
    }
    pEntry->nGone = nGone;
    ++m_stStats.aun64Gone[nGone];
}

void CProtoSender::Done(int64_t n64Row, int nGone) {
    if (!m_setDoneRows.insert(n64Row).second) return;
    auto it = m_mapHeld.find(n64Row);
    if (it != m_mapHeld.end()) {
        const STProtoHeld_& stFrame = it->second.stFrame;
        auto itStream =
            m_mapStreams.find({stFrame.un64Inc, {stFrame.strDevice, stFrame.un32Target}});
        if (itStream != m_mapStreams.end()) {
            itStream->second.erase(stFrame.un64Seq);
            if (itStream->second.empty()) m_mapStreams.erase(itStream);
        }
        STDevice_& stDevice = Device(stFrame.strDevice);
        stDevice.setNew.erase(n64Row);
        stDevice.setAwait.erase(n64Row);
        stDevice.setDue.erase(n64Row);
        stDevice.setUnknown.erase(n64Row);
    }
    m_vecDone.push_back({n64Row, nGone});
}

void CProtoSender::Heard(const std::string& strDevice, int64_t n64NowUs) {
    STDevice_& stDevice = Device(strDevice);
    stDevice.n64HeardUs = n64NowUs;
    stDevice.n64ProbeGapUs = m_stTiming.n64ProbeUs;
    // Frames of earlier runs go once the receiver is known to listen.
    stDevice.setNew.insert(stDevice.setUnknown.begin(), stDevice.setUnknown.end());
    for (int64_t n64Row : stDevice.setUnknown) m_mapHeld[n64Row].nState = ST_NEW;
    stDevice.setUnknown.clear();
}

// A copy still unconfirmed after its time-out goes again only when the receiver was
// heard from since it went: else it may still wait in the broker's queue for a
// receiver that is away, and another copy would only pile up there. A receiver not
// heard from at all gets one probe now and then, so that a receiver that knows
// nothing of this sender (a new store) still answers.
void CProtoSender::CheckTimers(int64_t n64NowUs) {
    for (auto& [strDevice, stDevice] : m_mapDevices) {
        for (int64_t n64Row : stDevice.setAwait) {
            STEntry_& stEntry = m_mapHeld[n64Row];
            if (stEntry.nState != ST_SENT || stDevice.setDue.count(n64Row) != 0) continue;
            if (n64NowUs < stEntry.n64SentUs + stEntry.n64WaitUs) continue;
            const bool bHeard =
                stDevice.n64HeardUs > stEntry.n64SentUs + m_stTiming.n64HeardMarginUs ||
                m_stTiming.stEarlier.bBlindResend;
            if (bHeard || stEntry.bRefused) {
                stDevice.setDue.insert(n64Row);
                stEntry.n64WaitUs = std::min(stEntry.n64WaitUs * 2, m_stTiming.n64ResendMaxUs);
            }
        }
        const bool bSilent =
            n64NowUs - std::max(stDevice.n64HeardUs, stDevice.n64ProbeUs) >= stDevice.n64ProbeGapUs;
        if (m_stTiming.stEarlier.bBlindResend) {
            // The earlier logic sent frames of earlier runs at once, and probed nothing.
            Heard(strDevice, stDevice.n64HeardUs);
            continue;
        }
        if (!bSilent || !stDevice.setDue.empty()) continue;
        int64_t n64Probe = 0;
        for (int64_t n64Row : stDevice.setAwait) {
            const STEntry_& stEntry = m_mapHeld[n64Row];
            if (stEntry.nState == ST_SENT &&
                n64NowUs - stEntry.n64SentUs >= m_stTiming.n64ProbeUs) {
                n64Probe = n64Row;
                break;
            }
        }
        if (n64Probe == 0 && !stDevice.setUnknown.empty()) {
            n64Probe = *stDevice.setUnknown.begin();
            stDevice.setUnknown.erase(stDevice.setUnknown.begin());
            m_mapHeld[n64Probe].nState = ST_NEW;
            stDevice.setNew.insert(n64Probe);
        } else if (n64Probe != 0) {
            stDevice.setDue.insert(n64Probe);
        }
        if (n64Probe != 0) {
            stDevice.n64ProbeUs = n64NowUs;
            stDevice.n64ProbeGapUs = std::min(stDevice.n64ProbeGapUs * 2, m_stTiming.n64ProbeMaxUs);
            ++m_stStats.un64Probes;
        }
    }
}

void CProtoSender::Next(int64_t n64NowUs, size_t unRoom, std::vector<STProtoSend_>* pvecOut) {
    CheckTimers(n64NowUs);
    const uint64_t un64LowInc = LowInc();
    for (auto it = m_mapFloorsDue.begin(); it != m_mapFloorsDue.end() && unRoom > 0;) {
        STProtoSend_ stSend;
        stSend.un64Floor = it->second;
        stSend.un64LowInc = un64LowInc;
        stSend.nGone = PROTO_GONE_FLOOR;
        stSend.strDevice = it->first.second.first;
        stSend.un32Target = it->first.second.second;
        stSend.un64Inc = it->first.first;
        stSend.un64Seq = it->second;
        pvecOut->push_back(stSend);
        ++m_stStats.un64Floors;
        it = m_mapFloorsDue.erase(it);
        --unRoom;
    }
    for (auto& [strDevice, stDevice] : m_mapDevices) {
        const uint32_t un32Limit =
            stDevice.un32MaxPacket != 0 ? stDevice.un32MaxPacket : kProtoDefaultMaxPacket;
        // Again first: what is due is older than anything new.
        for (auto it = stDevice.setDue.begin(); it != stDevice.setDue.end() && unRoom > 0;) {
            STEntry_& stEntry = m_mapHeld[*it];
            if (stEntry.stFrame.un64Bytes > un32Limit) {
                GiveUp(&stEntry, PROTO_GONE_TOO_LARGE);
            }
            STProtoSend_ stSend;
            stSend.n64Row = *it;
            stSend.un64Floor = Floor(stEntry.stFrame);
            stSend.un64LowInc = un64LowInc;
            stSend.nGone = stEntry.nGone;
            stSend.bResend = true;
            pvecOut->push_back(stSend);
            stEntry.nState = ST_INFLIGHT;
            it = stDevice.setDue.erase(it);
            --unRoom;
        }
        while (!stDevice.setNew.empty() && unRoom > 0 &&
               stDevice.setAwait.size() < kProtoAwaitPerDevice) {
            const int64_t n64Row = *stDevice.setNew.begin();
            STEntry_& stEntry = m_mapHeld[n64Row];
            const uint64_t un64Floor = Floor(stEntry.stFrame);
            // Never beyond the receiver's window above the floor.
            if (stEntry.stFrame.un64Seq >= un64Floor + kProtoSpan) break;
            if (stEntry.stFrame.un64Bytes > un32Limit) {
                GiveUp(&stEntry, PROTO_GONE_TOO_LARGE);
            }
            stDevice.setNew.erase(stDevice.setNew.begin());
            stDevice.setAwait.insert(n64Row);
            stEntry.nState = ST_INFLIGHT;
            STProtoSend_ stSend;
            stSend.n64Row = n64Row;
            stSend.un64Floor = un64Floor;
            stSend.un64LowInc = un64LowInc;
            stSend.nGone = stEntry.nGone;
            stSend.bResend = stEntry.bEverSent;
            pvecOut->push_back(stSend);
            --unRoom;
        }
        if (unRoom == 0) break;
    }
}

void CProtoSender::Published(int64_t n64Row, int64_t n64NowUs) {
    auto it = m_mapHeld.find(n64Row);
    if (it == m_mapHeld.end() || m_setDoneRows.count(n64Row) != 0) return;
    STEntry_& stEntry = it->second;
    const STProtoHeld_& stFrame = stEntry.stFrame;
    STDevice_& stDevice = Device(stFrame.strDevice);
    if (stEntry.bEverSent) {
        ++m_stStats.un64Resent;
    } else {
        stEntry.n64FirstUs = n64NowUs;
    }
    if (stEntry.n64FirstUs == 0) stEntry.n64FirstUs = n64NowUs;
    ++m_stStats.un64Published;
    stEntry.bEverSent = true;
    stEntry.bRefused = false;
    stEntry.nState = ST_INFLIGHT;
    stEntry.n64SentUs = n64NowUs;
    stEntry.un64Session = stDevice.un64Session;
    stDevice.setAwait.insert(n64Row);
    uint64_t& un64Top = m_mapTopSent[{stFrame.un64Inc, {stFrame.strDevice, stFrame.un32Target}}];
    un64Top = std::max(un64Top, stFrame.un64Seq);
}

void CProtoSender::Oversize(int64_t n64Row, int64_t n64NowUs) {
    (void)n64NowUs;
    auto it = m_mapHeld.find(n64Row);
    if (it == m_mapHeld.end() || m_setDoneRows.count(n64Row) != 0) return;
    STEntry_& stEntry = it->second;
    if (stEntry.nGone != PROTO_GONE_NONE) {
        Done(n64Row, stEntry.nGone);  // not even the "gone" frame fits
        ++m_stStats.un64Dropped;
        return;
    }
    GiveUp(&stEntry, PROTO_GONE_TOO_LARGE);
    STDevice_& stDevice = Device(stEntry.stFrame.strDevice);
    stDevice.setAwait.insert(n64Row);
    stEntry.nState = ST_SENT;
    stDevice.setDue.insert(n64Row);
}

void CProtoSender::PubAck(int64_t n64Row, int nReason, int64_t n64NowUs) {
    auto it = m_mapHeld.find(n64Row);
    if (it == m_mapHeld.end() || m_setDoneRows.count(n64Row) != 0) return;
    STEntry_& stEntry = it->second;
    if (stEntry.nState != ST_INFLIGHT) return;
    stEntry.nState = ST_SENT;
    if (nReason < 0x80) return;
    STDevice_& stDevice = Device(stEntry.stFrame.strDevice);
    if (!RefusedForGood(nReason)) {
        // A quota or a passing fault: again after the time-out, receiver heard or not
        // (nothing of it waits at the broker).
        stEntry.bRefused = true;
        stEntry.n64SentUs = n64NowUs;
        return;
    }
    if (stEntry.nGone != PROTO_GONE_NONE) {
        // The broker refuses the topic itself: nothing can be carried there.
        Done(n64Row, stEntry.nGone);
        ++m_stStats.un64Dropped;
        return;
    }
    GiveUp(&stEntry, nReason == 0x95 ? PROTO_GONE_TOO_LARGE : PROTO_GONE_REFUSED);
    stDevice.setDue.insert(n64Row);
}

void CProtoSender::DueFloor(const TIncStream_& stKey, uint64_t un64Seq) {
    // Bounded: a statement not made now is made at the receiver's next receipt.
    if (m_mapFloorsDue.size() < kProtoAwaitPerDevice || m_mapFloorsDue.count(stKey) != 0) {
        uint64_t& un64Due = m_mapFloorsDue[stKey];
        un64Due = std::max(un64Due, un64Seq);
    }
}

void CProtoSender::Receipt(const std::string& strDevice,
                           const std::vector<STReceiptStream_>& vecStreams, int64_t n64NowUs) {
    bool bForged = false;  // a line its receiver cannot have written
    for (const STReceiptStream_& stLine : vecStreams) {
        const TIncStream_ stKey(stLine.un64Incarnation, {strDevice, stLine.un32Target});
        auto itTop = m_mapTopSent.find(stKey);
        if (itTop == m_mapTopSent.end() && !m_stTiming.stEarlier.bConfirmUnsent) {
            ++m_stStats.un64ReceiptsForeign;
            // A stream of an earlier run that this store holds nothing of (it came
            // back older, or the receiver's did): the receiver waits for numbers no
            // one holds any more, so it is told to move past what it has.
            if (stLine.un64Incarnation < m_un64Inc && !stLine.vecAbove.empty() &&
                m_mapStreams.count(stKey) == 0 && !m_stTiming.stEarlier.bFloorOnlyNew) {
                DueFloor(stKey, stLine.vecAbove.back().second);
            }
            continue;
        }
        const uint64_t un64Top = itTop == m_mapTopSent.end() ? 0 : itTop->second;
        const uint64_t un64Highest =
            stLine.vecAbove.empty() ? stLine.un64Mark : stLine.vecAbove.back().second;
        const bool bUnsentToo = m_stTiming.stEarlier.bConfirmUnsent;
        if (un64Highest > un64Top) {
            ++m_stStats.un64ReceiptsBeyond;
            // This run published every number of its own incarnation: a receipt beyond
            // them is not one its receiver wrote. Of an earlier run only the held rows
            // are known; numbers a window beyond them were never sent either (a
            // stream never goes further above its floor).
            if (!bUnsentToo &&
                (stLine.un64Incarnation == m_un64Inc || un64Highest - un64Top >= kProtoSpan)) {
                bForged = true;
                continue;
            }
        }
        auto itStream = m_mapStreams.find(stKey);
        if (itStream == m_mapStreams.end()) {
            // Nothing of the stream held, yet the receiver lacks numbers below the
            // highest sent or received: its store, or this one, came back older. No
            // frame will carry a floor there again, so a statement of its own does.
            const uint64_t un64Past = std::max(un64Top, un64Highest);
            if (un64Past > 0 && stLine.un64Mark < un64Past && !m_stTiming.stEarlier.bFloorOnlyNew) {
                DueFloor(stKey, un64Past);
            }
            continue;
        }
        std::vector<int64_t> vecCovered;
        for (const auto& [un64Seq, n64Row] : itStream->second) {
            if (un64Seq > un64Highest) break;
            if (!BridgeReceiptCovers(stLine, un64Seq)) continue;
            // A number never published cannot have been received.
            if (!m_mapHeld[n64Row].bEverSent && !bUnsentToo) continue;
            vecCovered.push_back(n64Row);
        }
        for (int64_t n64Row : vecCovered) {
            // A "gone" frame confirmed is a frame given up at both ends.
            const int nGone = m_mapHeld[n64Row].nGone;
            if (nGone == PROTO_GONE_NONE) ++m_stStats.un64Confirmed;
            Done(n64Row, nGone);
        }
    }
    // Not a sign that the receiver listens: resends on its word would pile up copies.
    if (!bForged) Heard(strDevice, n64NowUs);
}

void CProtoSender::Hello(const std::string& strDevice, uint64_t un64Session, uint32_t un32MaxPacket,
                         int64_t n64NowUs) {
    STDevice_& stDevice = Device(strDevice);
    if (un32MaxPacket != 0) stDevice.un32MaxPacket = un32MaxPacket;
    if (!stDevice.bKnowSession || stDevice.un64Session != un64Session) {
        // A new session of the receiver: what waited for the old one may be gone with
        // it. Everything unconfirmed goes now, once.
        for (int64_t n64Row : stDevice.setAwait) {
            STEntry_& stEntry = m_mapHeld[n64Row];
            if (stEntry.nState == ST_SENT && stEntry.un64Session != un64Session) {
                stDevice.setDue.insert(n64Row);
                stEntry.n64WaitUs = m_stTiming.n64ResendFirstUs;
            }
        }
        stDevice.un64Session = un64Session;
        stDevice.bKnowSession = true;
    }
    Heard(strDevice, n64NowUs);
}

void CProtoSender::Take(std::vector<STProtoDone_>* pvecOut) {
    pvecOut->insert(pvecOut->end(), m_vecDone.begin(), m_vecDone.end());
    m_vecDone.clear();
}

void CProtoSender::Removed(const std::vector<int64_t>& vecRows) {
    for (int64_t n64Row : vecRows) {
        if (m_setDoneRows.count(n64Row) == 0) Done(n64Row, PROTO_GONE_NONE);
        m_setDoneRows.erase(n64Row);
        m_mapHeld.erase(n64Row);
    }
    // Rows given up for Removed only: Done queued them again; they are gone now.
    m_vecDone.erase(std::remove_if(m_vecDone.begin(), m_vecDone.end(),
                                   [this](const STProtoDone_& stDone) {
                                       return m_mapHeld.count(stDone.n64Row) == 0;
                                   }),
                    m_vecDone.end());
}

void CProtoSender::Corrupt(int64_t n64Row, int64_t n64NowUs) {
    (void)n64NowUs;
    auto it = m_mapHeld.find(n64Row);
    if (it == m_mapHeld.end()) return;
    GiveUp(&it->second, PROTO_GONE_CORRUPT);
    STDevice_& stDevice = Device(it->second.stFrame.strDevice);
    if (it->second.nState == ST_SENT || it->second.nState == ST_INFLIGHT) {
        it->second.nState = ST_SENT;
        stDevice.setDue.insert(n64Row);
    }
}

int64_t CProtoSender::NextDueUs() const {
    int64_t n64Next = INT64_MAX;
    if (!m_mapFloorsDue.empty()) return 0;
    for (const auto& [strDevice, stDevice] : m_mapDevices) {
        if (!stDevice.setDue.empty()) return 0;
        if (!stDevice.setNew.empty() && stDevice.setAwait.size() < kProtoAwaitPerDevice) {
            const STEntry_& stFirst = m_mapHeld.at(*stDevice.setNew.begin());
            if (stFirst.stFrame.un64Seq < Floor(stFirst.stFrame) + kProtoSpan) return 0;
        }
        for (int64_t n64Row : stDevice.setAwait) {
            const STEntry_& stEntry = m_mapHeld.at(n64Row);
            if (stEntry.nState == ST_SENT) {
                n64Next = std::min(n64Next, stEntry.n64SentUs + stEntry.n64WaitUs);
            }
        }
        if (!stDevice.setAwait.empty() || !stDevice.setUnknown.empty()) {
            n64Next = std::min(n64Next, std::max(stDevice.n64HeardUs, stDevice.n64ProbeUs) +
                                            stDevice.n64ProbeGapUs);
        }
    }
    return n64Next;
}

void CProtoSender::Awaiting(int64_t n64NowUs, uint64_t* pun64Count, uint64_t* pun64OldestUs) const {
    *pun64Count = 0;
    int64_t n64Oldest = 0;
    for (const auto& [strDevice, stDevice] : m_mapDevices) {
        *pun64Count += stDevice.setAwait.size();
        for (int64_t n64Row : stDevice.setAwait) {
            const STEntry_& stEntry = m_mapHeld.at(n64Row);
            if (n64Oldest == 0 || stEntry.n64FirstUs < n64Oldest) n64Oldest = stEntry.n64FirstUs;
        }
    }
    *pun64OldestUs = n64Oldest == 0 ? 0 : static_cast<uint64_t>(n64NowUs - n64Oldest);
}

}  // namespace coopkit_bridge
