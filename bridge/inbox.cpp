// The receiving side's adapter between the protocol core and the bridge's store.
#include "bridge/inbox.h"

#include <random>
#include <utility>

#include "bridge/bridge_internal.h"

namespace coopkit_bridge {

namespace {

// A session identifier of this receiver at the broker: the senders compare it with
// the last one they heard, and take a new one for a queue that is gone.
uint64_t NewSession() {
    // Joins two random draws into 64 bits and mixes in the steady clock, so that two runs differ
    // even where random_device repeats its sequence. The loop keeps 0 from ever being a session.
    std::random_device device;
    uint64_t un64Value = 0;
    while (un64Value == 0) {
        un64Value = (static_cast<uint64_t>(device()) << 32) ^ device() ^
                    static_cast<uint64_t>(BridgeSteadyUs());
    }
    return un64Value;
}

std::string From(const STProtoData_& stData) {
    return "a message from " + stData.strSrc + " for " + std::to_string(stData.un32Target);
}

}  // namespace

// A bridge does not know at its first connection whether the broker kept the session
// of its previous run (the link reports a lost session only within a run), so each
// run starts a new one: the senders then resend what waits unconfirmed once, which
// costs duplicates (dropped here), never a frame.
CBridgeInbox::CBridgeInbox(CBridgeStore* pStore) : m_pStore(pStore), m_un64Session(NewSession()) {}

// Hands the stored streams and sources to the core, against which later numbers are judged, so it
// belongs before the first Commit. The store is read before the lock is taken. On failure
// *pstrError says whether the reading failed or a row was refused.
bool CBridgeInbox::Load(std::string* pstrError) {
    std::vector<STProtoStreamRow_> vecStreams;
    std::vector<STProtoSourceRow_> vecSources;
    if (!m_pStore->LoadInState(&vecStreams, &vecSources)) {
        *pstrError = "the receiving state does not read back: " + m_pStore->LastError();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_core.Load(vecStreams, vecSources, BridgeSteadyUs())) {
        *pstrError = "a stream row of the receiving state is not one this bridge wrote";
        return false;
    }
    return true;
}

// Only queues; nothing is judged, stored or confirmed until Commit. The queue is not under
// m_mutex, so Arrived and Commit must not run at the same time.
void CBridgeInbox::Arrived(STInboxArrival_&& stArrival) {
    m_vecArrivals.push_back(std::move(stArrival));
}

// Takes the whole queue as one batch: each arrival is offered to the core, the accepted frames and
// the core's changes go to the store together, and only then is the core told to keep them. Counts
// are added to *pOutcome, so a caller can sum up several batches in one object.
void CBridgeInbox::Commit(bool bTrace, STInboxOutcome_* pOutcome) {
    std::vector<STInboxArrival_> vecArrivals;
    // The queue is emptied up front, so a batch that fails is not tried again from here; its
    // frames have to come from the sender once more.
    vecArrivals.swap(m_vecArrivals);
    if (vecArrivals.empty()) return;
    // Held until the core has committed or aborted, so that Poll cannot draw up receipts from
    // numbers the store does not have yet.
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t n64NowUs = BridgeSteadyUs();
    const int64_t n64ClockSec = m_pStore->ClockSec();
    const uint64_t un64SkippedBefore = m_core.Stats().un64Skipped;
    // Collects what is true only if the store takes the batch; it is added to *pOutcome at the end
    // and dropped on failure. Duplicates and refusals that do not depend on the store go to
    // *pOutcome directly.
    STInboxOutcome_ stBatch;
    std::vector<STInFrame_> vecRows;
    std::vector<int64_t> vecArrivedUs;
    // un64Bytes sums the payloads accepted in this batch, which the store cannot count yet;
    // without it and vecRows.size() a large batch could overrun the inbox limit. un64Offered
    // counts the numbers the core accepted, which is what fails if the commit does.
    uint64_t un64Bytes = 0, un64Offered = 0;
    for (STInboxArrival_& stArrival : vecArrivals) {
        const STProtoData_& stData = stArrival.stData;
        // Frames that are only recorded, and numbers the sender gave up, take no row and so go
        // through even when the inbox is full.
        const bool bRow = !stArrival.bRecordOnly && stData.nGone == PROTO_GONE_NONE;
        // A full inbox refuses what would be stored (no receipt: the sender keeps it);
        // a number already confirmed is still confirmed again.
        if (bRow &&
            !m_pStore->InboxRoom(vecRows.size() + 1,
                                 un64Bytes + stArrival.stFrame.strPayload.size()) &&
            stData.un64Seq > m_core.Mark(CProtoReceiver::TKey_(stData.strSrc, stData.un64Inc,
                                                               stData.un32Target))) {
            // Skips Offer, so the core does not learn of this number and cannot confirm it.
            ++pOutcome->un64Full;
            pOutcome->vecRefusals.push_back(From(stData) + ": inbox full");
            continue;
        }
        std::string strPassed;
        const int nVerdict = m_core.Offer(stData, n64NowUs, &strPassed);
        if (!strPassed.empty()) stBatch.vecPassed.push_back(strPassed);
        switch (nVerdict) {
            case PROTO_IN_DELIVER:
                ++un64Offered;
                // The number has been taken by the core and will be confirmed, but the frame is
                // not stored; the reason is kept for the log.
                if (stArrival.bRecordOnly) {
                    stBatch.vecRefusals.push_back(From(stData) + ": " + stArrival.strWhy);
                    break;
                }
                stArrival.stFrame.n64Received = n64ClockSec;
                // The size has to be read before the next line moves the frame away. vecRows and
                // vecArrivedUs grow together, so that one index fits both.
                un64Bytes += stArrival.stFrame.strPayload.size();
                vecRows.push_back(std::move(stArrival.stFrame));
                vecArrivedUs.push_back(stArrival.n64ArrivedUs);
                break;
            case PROTO_IN_SKIP:
                ++un64Offered;
                ++stBatch.aun64Gone[stData.nGone];
                break;
            case PROTO_IN_DUPLICATE:
            case PROTO_IN_OLD:
                // Nothing is stored a second time; the arrival is only counted.
                ++pOutcome->un64Duplicates;
                break;
            case PROTO_IN_TOO_FAR:
                ++pOutcome->un64TooFar;
                pOutcome->vecRefusals.push_back(
                    From(stData) + ": number " + std::to_string(stData.un64Seq) +
                    " is too far ahead of what arrived (the receipt says where this device "
                    "stands)");
                break;
            default:
                ++pOutcome->un64Streams;
                pOutcome->vecRefusals.push_back(From(stData) + ": " +
                                                std::to_string(kProtoStreamsPerSource) +
                                                " streams of that device are open here already");
                break;
        }
    }
    // For instance a batch of nothing but duplicates: there is nothing to write, so the store is
    // spared, but the core still has to close the batch.
    if (vecRows.empty() && !m_core.HasPending()) {
        m_core.Committed(n64NowUs);
        return;
    }
    // On failure the core drops its pending changes, so its marks stay in step with the store.
    // Every number it had accepted counts as failed, and the notes in stBatch are lost with the
    // batch.
    if (!m_pStore->CommitInbound(&vecRows, m_core.PendingChanges())) {
        m_core.Aborted();
        pOutcome->un64Failed += un64Offered;
        pOutcome->strError = m_pStore->LastError();
        return;
    }
    m_core.Committed(n64NowUs);
    pOutcome->un64Stored += vecRows.size();
    // Runs only when tracing. It comes after the commit because the row ids are read from vecRows,
    // which the store was given by pointer.
    for (size_t i = 0; bTrace && i < vecRows.size(); ++i) {
        pOutcome->vecRows.push_back({vecRows[i].strSrcDevice, vecRows[i].un64Incarnation,
                                     vecRows[i].un64Seq, vecRows[i].n64Id, vecArrivedUs[i]});
    }
    for (int i = 0; i < PROTO_GONE_COUNT; ++i) pOutcome->aun64Gone[i] += stBatch.aun64Gone[i];
    // The core keeps a running total, so the batch's share is the difference: 12 before and 15
    // after adds 3.
    pOutcome->un64Passed += m_core.Stats().un64Skipped - un64SkippedBefore;
    for (std::string& strLine : stBatch.vecRefusals) {
        pOutcome->vecRefusals.push_back(std::move(strLine));
    }
    for (std::string& strLine : stBatch.vecPassed)
        pOutcome->vecPassed.push_back(std::move(strLine));
}

// Only replaces the identifier; the core gets it with the next Connected, so this call has to come
// first when a session was lost.
void CBridgeInbox::SessionLost() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_un64Session = NewSession();
}

void CBridgeInbox::Connected(uint32_t un32MaxPacket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_core.Connected(m_un64Session, un32MaxPacket, BridgeSteadyUs());
}

// Receipts are drawn up here and not in Commit, so the caller has to keep polling for them to go
// out.
void CBridgeInbox::Poll(bool bFlush, std::vector<STProtoReceipt_>* pvecOut) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_core.Poll(BridgeSteadyUs(), bFlush, pvecOut);
}

std::vector<std::string> CBridgeInbox::OverdueGaps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_core.OverdueGaps(BridgeSteadyUs());
}

// Looks the frame up by source, incarnation and target, the same key that Commit uses, and leaves
// the decision to the core.
bool CBridgeInbox::Deliverable(const STInFrame_& stFrame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_core.Deliverable(
        CProtoReceiver::TKey_(stFrame.strSrcDevice, stFrame.un64Incarnation, stFrame.un32Target),
        stFrame.un64Seq, BridgeSteadyUs());
}

// Returns a copy taken under the lock, so the caller can read it while other calls go on.
STProtoReceiverStats_ CBridgeInbox::Stats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_core.Stats();
}

}  // namespace coopkit_bridge
