// The receiving end of the delivery protocol.
#include "bridge/proto/receiver.h"

#include <algorithm>

#include "bridge/checksum.h"

namespace coopkit_bridge {

namespace {

// Stream lines a hello carries at most (the rest is confirmed by later receipts).
constexpr size_t kHelloLinesMax = 64;

}  // namespace

// Values with no case of their own, PROTO_GONE_NONE among them, read as "not given up". The texts
// are literals, so the pointer stays valid and is not freed.
const char* ProtoGoneReason(int nGone) {
    switch (nGone) {
        case PROTO_GONE_REFUSED:
            return "refused by the broker";
        case PROTO_GONE_TOO_LARGE:
            return "larger than the receiver or the broker takes";
        case PROTO_GONE_CORRUPT:
            return "stored content no longer matched its checksum";
        case PROTO_GONE_FLOOR:
            return "confirmed to an earlier copy of this store";
        default:
            return "not given up";
    }
}

const char* ProtoInName(int nVerdict) {
    switch (nVerdict) {
        case PROTO_IN_DELIVER:
            return "deliver";
        case PROTO_IN_SKIP:
            return "skip";
        case PROTO_IN_DUPLICATE:
            return "duplicate";
        case PROTO_IN_OLD:
            return "old";
        case PROTO_IN_TOO_FAR:
            return "too far";
        case PROTO_IN_STREAMS:
            return "too many streams";
        default:
            return "?";
    }
}

CProtoReceiver::CProtoReceiver(const STProtoTiming_& stTiming) : m_stTiming(stTiming) {}

// Both maps are built aside and swapped in only after every row has parsed, so a bad row returns
// false with the old state intact. Two rows with one key leave the later one. Load comes before
// Connected, which sets a hello time only for the peers that exist by then.
bool CProtoReceiver::Load(const std::vector<STProtoStreamRow_>& vecStreams,
                          const std::vector<STProtoSourceRow_>& vecSources, int64_t n64NowUs) {
    std::map<TKey_, STStream_> mapStreams;
    for (const STProtoStreamRow_& stRow : vecStreams) {
        STStream_ stStream;
        if (!stStream.window.Load(stRow.un64Mark, stRow.strAbove)) return false;
        stStream.window.DateGap(n64NowUs);
        mapStreams[TKey_(stRow.strSrc, stRow.un64Inc, stRow.un32Target)] = std::move(stStream);
    }
    std::map<std::string, uint64_t> mapHorizon;
    for (const STProtoSourceRow_& stRow : vecSources) mapHorizon[stRow.strSrc] = stRow.un64Horizon;
    m_mapStreams.swap(mapStreams);
    m_mapHorizon.swap(mapHorizon);
    // An open batch was computed against the state just replaced, so it is dropped.
    Aborted();
    m_mapPeers.clear();
    // Indexing alone creates the peer, with all its times at 0. A source that has a horizon but no
    // stream gets its peer when its next frame is offered.
    for (const auto& [stKey, stStream] : m_mapStreams) m_mapPeers[std::get<0>(stKey)];
    return true;
}

void CProtoReceiver::Connected(uint64_t un64Session, uint32_t un32MaxPacket, int64_t n64NowUs) {
    m_un64Session = un64Session;
    m_un32MaxPacket = un32MaxPacket;
    m_bConnected = true;
    // Every sender it knows hears at once where it stands: what it queued for this
    // device may be gone with a lost session, and must not wait for a time-out.
    for (auto& [strSrc, stPeer] : m_mapPeers) stPeer.n64NextHelloUs = n64NowUs;
}

// Only hellos depend on this flag. Owed receipts stay, and Poll still hands them out and clears
// them while disconnected.
void CProtoReceiver::Disconnected() {
    m_bConnected = false;
}

CProtoReceiver::STStream_* CProtoReceiver::Find(const TKey_& stKey, bool bPendingToo) {
    // The pending copy comes first, so a second frame of a batch sees what the first one changed.
    // With 5 committed and 6 pending, another 6 is a duplicate and not new.
    if (bPendingToo) {
        auto it = m_mapPending.find(stKey);
        if (it != m_mapPending.end()) return &it->second;
    }
    auto it = m_mapStreams.find(stKey);
    return it == m_mapStreams.end() ? nullptr : &it->second;
}

// The open batch's horizon wins over the committed one; 0 means nothing was retired, as no
// incarnation lies below it.
uint64_t CProtoReceiver::Horizon(const std::string& strSrc) const {
    auto itPending = m_mapPendingHorizon.find(strSrc);
    if (itPending != m_mapPendingHorizon.end()) return itPending->second;
    auto it = m_mapHorizon.find(strSrc);
    return it == m_mapHorizon.end() ? 0 : it->second;
}

// Keys sort by source, then incarnation, then target, so starting at the horizon leaves out
// retired streams that stay in m_mapStreams until the commit. A stream in both maps counts once:
// committed incarnations 5 and 6 with pending 6 and 7 give 3.
size_t CProtoReceiver::StreamsOf(const std::string& strSrc) const {
    const uint64_t un64Horizon = Horizon(strSrc);
    size_t unCount = 0;
    for (auto it = m_mapStreams.lower_bound(TKey_(strSrc, un64Horizon, 0));
         it != m_mapStreams.end() && std::get<0>(it->first) == strSrc; ++it) {
        ++unCount;
    }
    for (auto it = m_mapPending.lower_bound(TKey_(strSrc, un64Horizon, 0));
         it != m_mapPending.end() && std::get<0>(it->first) == strSrc; ++it) {
        if (m_mapStreams.count(it->first) == 0) ++unCount;
    }
    return unCount;
}

// The sender holds nothing of incarnations below un64Horizon: their streams are
// forgotten, and any copy of theirs still on its way is known to be old.
void CProtoReceiver::Retire(const std::string& strSrc, uint64_t un64Horizon) {
    // Committed streams are left alone here so that Aborted can still undo the step; Committed
    // erases them. Pending ones go now, or PendingChanges would write rows below the new horizon.
    m_mapPendingHorizon[strSrc] = un64Horizon;
    for (auto it = m_mapPending.lower_bound(TKey_(strSrc, 0, 0));
         it != m_mapPending.end() && std::get<0>(it->first) == strSrc &&
         std::get<1>(it->first) < un64Horizon;) {
        it = m_mapPending.erase(it);
    }
}

void CProtoReceiver::Owe(const std::string& strSrc, uint64_t un64Inc, uint32_t un32Target,
                         int64_t n64NowUs) {
    STPeer_& stPeer = m_mapPeers[strSrc];
    // A set, so a burst of frames on one stream still makes a single receipt line.
    stPeer.setOwed.emplace(un64Inc, un32Target);
    stPeer.n64LastArrivalUs = n64NowUs;
}

int CProtoReceiver::Offer(const STProtoData_& stData, int64_t n64NowUs, std::string* pstrLog) {
    // The peer is created and marked as heard whatever the verdict, and Aborted does not undo
    // that.
    STPeer_& stPeer = m_mapPeers[stData.strSrc];
    stPeer.n64HeardUs = n64NowUs;
    // Only a peer with no hello due gets one here, a full interval ahead; moving a time already
    // set would let steady traffic put the hello off for ever.
    if (m_bConnected && stPeer.n64NextHelloUs == 0) {
        stPeer.n64NextHelloUs = n64NowUs + m_stTiming.n64HelloEveryUs;
    }
    const STProtoEarlier_& stOld = m_stTiming.stEarlier;
    // The horizon only rises, and never past the frame's own incarnation, so a frame cannot retire
    // itself. With horizon 3, a frame of incarnation 5 stating 5 retires 3 and 4, and a later
    // frame of 4 is old.
    if (!stOld.bForgetAfter8 && stData.un64LowInc > Horizon(stData.strSrc) &&
        stData.un64LowInc <= stData.un64Inc) {
        Retire(stData.strSrc, stData.un64LowInc);
    }
    if (stData.un64Inc < Horizon(stData.strSrc)) {
        uint64_t& un64Old = stPeer.mapOld[{stData.un64Inc, stData.un32Target}];
        // The highest number seen becomes the mark in the receipt, so copies 7 and then 4 are
        // answered with 7.
        un64Old = std::max(un64Old, stData.un64Seq);
        stPeer.n64LastArrivalUs = n64NowUs;
        ++m_stStats.un64Old;
        return PROTO_IN_OLD;
    }
    const TKey_ stKey(stData.strSrc, stData.un64Inc, stData.un32Target);
    STStream_* pStream = Find(stKey, true);
    STStream_ stNew;
    const bool bNewStream = pStream == nullptr;
    if (bNewStream) {
        // Checked after Retire, so streams this frame has just retired no longer use up the bound.
        // A stream already open is never refused here.
        if (!stOld.bUnboundedStreams && StreamsOf(stData.strSrc) >= kProtoStreamsPerSource) {
            ++m_stStats.un64StreamsFull;
            return PROTO_IN_STREAMS;
        }
        if (stOld.bForgetAfter8) ForgetOldest(stData.strSrc, stData.un64Inc);
        pStream = &stNew;
    }
    // Work is done on a copy. The early returns below drop it, so a refused frame leaves the
    // stream's window as it was.
    STStream_ stWork = *pStream;
    uint64_t un64Passed = 0;
    // The floor is the lowest number the sender still holds, so nothing below it will come. With
    // mark 4, nothing above it and floor 8, the mark goes to 7 and three numbers are passed. A
    // floor above the frame's own number is ignored, as it would pass over the frame itself.
    if (stData.un64Floor > 1 && stData.un64Floor <= stData.un64Seq &&
        (bNewStream || !stOld.bFloorOnlyNew)) {
        un64Passed = stWork.window.RaiseTo(stData.un64Floor - 1, n64NowUs);
    }
    // This has to follow the raise: the frame is judged against the window as the floor leaves it.
    const int nCheck = stWork.window.Check(stData.un64Seq);
    if (nCheck != WINDOW_NEW) {
        // Owed at once, without waiting for the commit, because Poll reads marks from the
        // committed streams and so cannot confirm anything pending. A repeated copy suggests that
        // the earlier receipt was lost.
        Owe(stData.strSrc, stData.un64Inc, stData.un32Target, n64NowUs);
        if (nCheck == WINDOW_DUPLICATE) {
            ++m_stStats.un64Duplicates;
            if (un64Passed == 0) return PROTO_IN_DUPLICATE;
            // The floor still moved: that is a change to commit.
        } else {
            ++m_stStats.un64TooFar;
            return PROTO_IN_TOO_FAR;
        }
    } else {
        stWork.window.Add(stData.un64Seq, n64NowUs);
    }
    if (un64Passed > 0) {
        // Counted in the pending statistics, so a batch that fails and is offered again is not
        // counted twice.
        m_stPendingStats.un64Skipped += un64Passed;
        if (pstrLog != nullptr) {
            *pstrLog = "from " + stData.strSrc + " (incarnation " + BridgeHex64(stData.un64Inc) +
                       ") for " + std::to_string(stData.un32Target) + ": " +
                       std::to_string(un64Passed) + " number(s) below " +
                       std::to_string(stData.un64Floor) +
                       " never arrived and are no longer held by the sender (given up there, "
                       "or confirmed to an earlier copy of this store)";
        }
    }
    // Replaces the pending entry of an earlier frame in this batch, whose changes the copy already
    // contains.
    m_mapPending[stKey] = std::move(stWork);
    // Kept apart from the peer's own set until Committed, since a new number may not be confirmed
    // before it is stored.
    m_setPendingOwed.emplace(stData.strSrc, std::make_pair(stData.un64Inc, stData.un32Target));
    if (nCheck != WINDOW_NEW) return PROTO_IN_DUPLICATE;
    // The range test also guards the array index; a value outside it is delivered as an ordinary
    // frame. A given-up number was added to the window like any other, so it gets confirmed and
    // leaves no gap.
    if (stData.nGone > PROTO_GONE_NONE && stData.nGone < PROTO_GONE_COUNT) {
        ++m_stPendingStats.aun64Gone[stData.nGone];
        return PROTO_IN_SKIP;
    }
    ++m_stPendingStats.un64Delivered;
    return PROTO_IN_DELIVER;
}

// The earlier logic: beyond 8 incarnations of a source, the oldest is forgotten whole
// (and a copy of it arriving later is taken as new).
void CProtoReceiver::ForgetOldest(const std::string& strSrc, uint64_t un64Inc) {
    std::set<uint64_t> setIncs;
    for (auto it = m_mapStreams.lower_bound(TKey_(strSrc, 0, 0));
         it != m_mapStreams.end() && std::get<0>(it->first) == strSrc; ++it) {
        setIncs.insert(std::get<1>(it->first));
    }
    // Incarnations this batch has already marked are taken out first, so a second new one picks
    // the next oldest.
    for (const auto& [strPendingSrc, un64PendingInc] : m_setPendingForget) {
        if (strPendingSrc == strSrc) setIncs.erase(un64PendingInc);
    }
    // With incarnations 1 to 8 committed, a first frame of 9 marks 1. An incarnation that already
    // has a stream displaces nothing, since a further target adds no incarnation.
    if (setIncs.count(un64Inc) != 0 || setIncs.size() < 8) return;
    m_setPendingForget.emplace(strSrc, *setIncs.begin());
}

// Rebuilt on each call. The reference shows this batch only until the next call, Committed or
// Aborted, so write it out before any of them.
const STProtoChanges_& CProtoReceiver::PendingChanges() {
    m_stChanges = STProtoChanges_();
    for (const auto& stForget : m_setPendingForget) m_stChanges.vecDropInc.push_back(stForget);
    for (const auto& [strSrc, un64Horizon] : m_mapPendingHorizon) {
        m_stChanges.vecDropBelow.emplace_back(strSrc, un64Horizon);
        m_stChanges.vecSources.push_back({strSrc, un64Horizon});
    }
    for (const auto& [stKey, stStream] : m_mapPending) {
        m_stChanges.vecPut.push_back({std::get<0>(stKey), std::get<1>(stKey), std::get<2>(stKey),
                                      stStream.window.Mark(), stStream.window.AboveText()});
    }
    return m_stChanges;
}

// Call it only once the transaction is durable: from here on the batch's numbers can appear in
// receipts.
void CProtoReceiver::Committed(int64_t n64NowUs) {
    for (const auto& [strSrc, un64Horizon] : m_mapPendingHorizon) {
        uint64_t un64Retired = 0;
        for (auto it = m_mapStreams.lower_bound(TKey_(strSrc, 0, 0));
             it != m_mapStreams.end() && std::get<0>(it->first) == strSrc &&
             std::get<1>(it->first) < un64Horizon;) {
            it = m_mapStreams.erase(it);
            ++un64Retired;
        }
        m_stStats.un64Retired += un64Retired;
        m_mapHorizon[strSrc] = un64Horizon;
    }
    for (const auto& [strSrc, un64Inc] : m_setPendingForget) {
        for (auto it = m_mapStreams.lower_bound(TKey_(strSrc, un64Inc, 0));
             it != m_mapStreams.end() && std::get<0>(it->first) == strSrc &&
             std::get<1>(it->first) == un64Inc;) {
            it = m_mapStreams.erase(it);
        }
    }
    // Puts follow the drops, so a stream the batch both dropped and touched again ends up present.
    // The windows are moved out, which is why the pending map must be cleared afterwards.
    for (auto& [stKey, stStream] : m_mapPending) m_mapStreams[stKey] = std::move(stStream);
    // Runs after the streams are in place. The idle time before the receipt counts from the
    // commit, not from the frame's arrival.
    for (const auto& [strSrc, stStream] : m_setPendingOwed) {
        Owe(strSrc, stStream.first, stStream.second, n64NowUs);
    }
    m_stStats.un64Delivered += m_stPendingStats.un64Delivered;
    m_stStats.un64Skipped += m_stPendingStats.un64Skipped;
    for (int i = 0; i < PROTO_GONE_COUNT; ++i) {
        m_stStats.aun64Gone[i] += m_stPendingStats.aun64Gone[i];
    }
    // Here it only clears the batch, whose contents have all been taken over.
    Aborted();
}

// The shared reset for a failed batch, a finished one and a fresh Load. Peers are not touched, so
// receipts owed for duplicates survive a failed commit.
void CProtoReceiver::Aborted() {
    m_mapPending.clear();
    m_mapPendingHorizon.clear();
    m_setPendingOwed.clear();
    m_setPendingForget.clear();
    m_stChanges = STProtoChanges_();
    m_stPendingStats = STProtoReceiverStats_();
}

void CProtoReceiver::Poll(int64_t n64NowUs, bool bFlush, std::vector<STProtoReceipt_>* pvecOut) {
    for (auto& [strSrc, stPeer] : m_mapPeers) {
        const bool bHello = m_bConnected && !m_stTiming.stEarlier.bNoHello &&
                            stPeer.n64NextHelloUs != 0 && n64NowUs >= stPeer.n64NextHelloUs;
        const bool bOwed = !stPeer.setOwed.empty() || !stPeer.mapOld.empty();
        // The idle time lets a burst end so that one receipt covers it; the second limit keeps
        // steady traffic from delaying receipts for ever. With idle 100 and every 1000, frames 60
        // apart never go idle, yet a receipt leaves 1000 after the last one. A due hello takes the
        // owed lines along.
        if (!bHello &&
            !(bOwed &&
              (bFlush || n64NowUs - stPeer.n64LastArrivalUs >= m_stTiming.n64ReceiptIdleUs ||
               n64NowUs - stPeer.n64LastSentUs >= m_stTiming.n64ReceiptEveryUs))) {
            continue;
        }
        STProtoReceipt_ stReceipt;
        stReceipt.strSender = strSrc;
        for (const auto& [un64Inc, un32Target] : stPeer.setOwed) {
            auto it = m_mapStreams.find(TKey_(strSrc, un64Inc, un32Target));
            // The stream may have been retired since it was owed, or its first frame may not be
            // committed yet; Committed owes the latter again.
            if (it == m_mapStreams.end()) continue;
            stReceipt.vecStreams.push_back(
                {un64Inc, un32Target, it->second.window.Mark(), it->second.window.Above()});
        }
        for (const auto& [stStream, un64Seq] : stPeer.mapOld) {
            stReceipt.vecStreams.push_back({stStream.first, stStream.second, un64Seq, {}});
        }
        if (bHello) {
            stReceipt.bHello = true;
            stReceipt.un64Session = m_un64Session;
            stReceipt.un32MaxPacket = m_un32MaxPacket;
            // Where it stands on the sender's streams it has not just confirmed.
            for (auto it = m_mapStreams.lower_bound(TKey_(strSrc, 0, 0));
                 it != m_mapStreams.end() && std::get<0>(it->first) == strSrc &&
                 stReceipt.vecStreams.size() < kHelloLinesMax;
                 ++it) {
                const std::pair<uint64_t, uint32_t> stStream(std::get<1>(it->first),
                                                             std::get<2>(it->first));
                // Already listed above. The line limit bounds only what the hello adds: 70 owed
                // lines all go out and none is added.
                if (stPeer.setOwed.count(stStream) != 0) continue;
                stReceipt.vecStreams.push_back({stStream.first, stStream.second,
                                                it->second.window.Mark(),
                                                it->second.window.Above()});
            }
            // A sender not heard from in this run gets one hello and then none until it sends a
            // frame or Connected runs again. One heard within the keep time gets the next after an
            // interval.
            const bool bKeep =
                stPeer.n64HeardUs != 0 && n64NowUs - stPeer.n64HeardUs < m_stTiming.n64HelloKeepUs;
            stPeer.n64NextHelloUs = bKeep ? n64NowUs + m_stTiming.n64HelloEveryUs : 0;
        }
        // Cleared without knowing whether the receipt arrives. If it is lost, the sender's next
        // copy is a duplicate and owes it again.
        stPeer.setOwed.clear();
        stPeer.mapOld.clear();
        stPeer.n64LastSentUs = n64NowUs;
        if (stReceipt.vecStreams.empty() && !stReceipt.bHello) continue;
        pvecOut->push_back(std::move(stReceipt));
    }
}

// Mirrors the conditions in Poll and must change with them, or a caller sleeping until this time
// wakes too late or for nothing. The result may already be past, which means poll now.
int64_t CProtoReceiver::NextDueUs() const {
    int64_t n64Next = INT64_MAX;
    for (const auto& [strSrc, stPeer] : m_mapPeers) {
        if (m_bConnected && !m_stTiming.stEarlier.bNoHello && stPeer.n64NextHelloUs != 0) {
            n64Next = std::min(n64Next, stPeer.n64NextHelloUs);
        }
        if (!stPeer.setOwed.empty() || !stPeer.mapOld.empty()) {
            n64Next =
                std::min(n64Next, std::min(stPeer.n64LastArrivalUs + m_stTiming.n64ReceiptIdleUs,
                                           stPeer.n64LastSentUs + m_stTiming.n64ReceiptEveryUs));
        }
    }
    return n64Next;
}

// With mark 4 and 5 missing, 6 waits until the gap has been open for the time-out, while 4 may go
// at once. An unknown stream holds nothing back. Only committed state counts, so ask after
// Committed.
bool CProtoReceiver::Deliverable(const TKey_& stKey, uint64_t un64Seq, int64_t n64NowUs) const {
    auto it = m_mapStreams.find(stKey);
    if (it == m_mapStreams.end() || un64Seq <= it->second.window.Mark()) return true;
    // 0 means no gap is dated, so a number above the mark then has no time-out to run down and
    // waits.
    const int64_t n64Since = it->second.window.GapSinceUs();
    return n64Since != 0 && n64NowUs - n64Since >= m_stTiming.n64GapTimeoutUs;
}

std::vector<std::string> CProtoReceiver::OverdueGaps(int64_t n64NowUs) {
    std::vector<std::string> vecLines;
    for (auto& [stKey, stStream] : m_mapStreams) {
        if (!stStream.window.GapOverdue(n64NowUs, m_stTiming.n64GapTimeoutUs)) continue;
        ++m_stStats.un64Gaps;
        // Names only the lowest missing number, even when the stream lacks several.
        vecLines.push_back("from " + std::get<0>(stKey) + " (incarnation " +
                           BridgeHex64(std::get<1>(stKey)) + ") for " +
                           std::to_string(std::get<2>(stKey)) + ": number " +
                           std::to_string(stStream.window.FirstMissing()) + " still missing");
    }
    return vecLines;
}

// Numbers of the open batch do not show here until Committed.
uint64_t CProtoReceiver::Mark(const TKey_& stKey) const {
    auto it = m_mapStreams.find(stKey);
    return it == m_mapStreams.end() ? 0 : it->second.window.Mark();
}

}  // namespace coopkit_bridge
