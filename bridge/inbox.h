// The bridge's receiving side on the protocol core (CProtoReceiver): arrived frames,
// already decoded and checked, are judged a batch at a time and stored with the
// protocol's state changes in one transaction of the bridge's store; the receipts and
// hellos owed to senders come from the core; the delivery thread asks it whether a
// stored frame may go to its client yet (the order within a stream). The link thread
// and the delivery thread both reach the core: every method takes the one lock.
#ifndef COOPKIT_BRIDGE_INBOX_H_
#define COOPKIT_BRIDGE_INBOX_H_

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "bridge/proto/receiver.h"
#include "bridge/store.h"

namespace coopkit_bridge {

// One arrived frame that passed the checks needing no protocol state.
struct STInboxArrival_ {
    STInFrame_ stFrame;        // the row it becomes (n64Received set by Commit)
    STProtoData_ stData;       // what the protocol reads of it
    bool bRecordOnly = false;  // refused for good here: its number is recorded, no row
    std::string strWhy;        // then why (for the log)
    int64_t n64ArrivedUs = 0;  // wall clock, only while tracing
};

// What one batch did.
struct STInboxOutcome_ {
    uint64_t un64Stored = 0;      // rows written, to be delivered
    uint64_t un64Duplicates = 0;  // arrived before, or of an incarnation its sender retired
    uint64_t un64TooFar = 0;      // beyond the stream's window: refused, the receipt has the mark
    uint64_t un64Streams = 0;     // would open a stream past the per-source bound: refused
    uint64_t un64Full = 0;        // the inbox's limits: refused, no receipt (sent again)
    uint64_t un64Failed = 0;      // in a batch whose commit failed: no receipt (sent again)
    uint64_t aun64Gone[PROTO_GONE_COUNT] = {};  // numbers their senders gave up, per reason
    uint64_t un64Passed = 0;                    // numbers below a sender's floor that never arrived
    // Lines for the log: each refusal's reason (the caller bounds how often), and each
    // stream moved past numbers it never got.
    std::vector<std::string> vecRefusals;
    std::vector<std::string> vecPassed;
    std::string strError;  // the store's reason when the commit failed
    // With bTrace: the rows written (source, incarnation, number, row, arrival).
    struct STRow_ {
        std::string strSrc;
        uint64_t un64Inc, un64Seq;
        int64_t n64Row, n64ArrivedUs;
    };
    std::vector<STRow_> vecRows;
};

class CBridgeInbox {
  public:
    explicit CBridgeInbox(CBridgeStore* pStore);

    // The protocol's state as the store holds it; false with a message when a row is
    // not one this bridge wrote.
    bool Load(std::string* pstrError);

    // A frame for the open batch (link thread).
    void Arrived(STInboxArrival_&& stArrival);
    bool HasArrivals() const { return !m_vecArrivals.empty(); }
    // Judges the open batch and commits its rows and the state they change in one
    // transaction; nothing of a batch that failed is confirmed.
    void Commit(bool bTrace, STInboxOutcome_* pOutcome);

    // The broker session: Connected at each connection (a session the broker kept
    // stays the same one; after SessionLost the next is new).
    void SessionLost();
    void Connected(uint32_t un32MaxPacket);
    // Receipts and hellos due now (only ever for what is committed).
    void Poll(bool bFlush, std::vector<STProtoReceipt_>* pvecOut);
    // Gaps open past the time-out, a line each (once per gap).
    std::vector<std::string> OverdueGaps();

    // Whether a stored frame may go to its client now: every lower number of its
    // stream arrived (or was given up), or the gap below it timed out.
    bool Deliverable(const STInFrame_& stFrame);
    STProtoReceiverStats_ Stats();

  private:
    CBridgeStore* m_pStore;
    std::mutex m_mutex;
    CProtoReceiver m_core;
    uint64_t m_un64Session = 0;
    // The open batch: touched by the link thread only.
    std::vector<STInboxArrival_> m_vecArrivals;
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_INBOX_H_
