// The receiving end of the delivery protocol, with no I/O: which arriving frames are
// new, duplicate, old or out of reach; the durable state (each stream's mark and the
// numbers above it, each source's incarnation horizon) that must be committed in the
// same transaction as the frames it accepts; and the receipts and "where I stand"
// messages (hellos) owed to senders. The caller owns the store and the wire: the
// bridge's SQLite inbox, or a database sink that writes each frame as a row.
//
// Use, per batch of arriving frames:
//   Offer() each frame; PROTO_IN_DELIVER: put the frame in the batch;
//   PROTO_IN_SKIP: a number the sender gave up (nothing to store, counted);
//   then write PendingChanges() in the batch's transaction and call Committed() when
//   the commit succeeded, Aborted() when it failed (state back, nothing confirmed).
//   Poll() gives the receipts and hellos due (never for anything not committed).
// Not thread-safe: one thread drives it.
#ifndef COOPKIT_BRIDGE_PROTO_RECEIVER_H_
#define COOPKIT_BRIDGE_PROTO_RECEIVER_H_

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/proto/types.h"
#include "bridge/receipts.h"
#include "bridge/window.h"

namespace coopkit_bridge {

enum EProtoIn_ {
    PROTO_IN_DELIVER = 0,    // new: store it (in the batch) and deliver it
    PROTO_IN_SKIP = 1,       // new, but a number given up by its sender: nothing to store
    PROTO_IN_DUPLICATE = 2,  // arrived before: confirmed again, not stored
    PROTO_IN_OLD = 3,        // of an incarnation its sender retired: confirmed, not stored
    PROTO_IN_TOO_FAR = 4,    // beyond the window: refused; the receipt states the mark
    PROTO_IN_STREAMS = 5,    // would open a stream past the per-source bound: refused
};
const char* ProtoInName(int nVerdict);

// A stream's durable row.
struct STProtoStreamRow_ {
    std::string strSrc;
    uint64_t un64Inc = 0;
    uint32_t un32Target = 0;
    uint64_t un64Mark = 0;
    std::string strAbove;  // BridgeFormatRanges of the numbers received above the mark
};
// A source's durable row: every incarnation below the horizon is retired.
struct STProtoSourceRow_ {
    std::string strSrc;
    uint64_t un64Horizon = 0;
};

// What one batch changes in the durable state; written in the batch's transaction.
struct STProtoChanges_ {
    std::vector<STProtoStreamRow_> vecPut;                       // insert or replace
    std::vector<std::pair<std::string, uint64_t>> vecDropBelow;  // (source, horizon): drop
                                                                 // its streams of inc < horizon
    std::vector<std::pair<std::string, uint64_t>> vecDropInc;    // (source, inc): drop its streams
    std::vector<STProtoSourceRow_> vecSources;                   // insert or replace
};

// A message to publish to a sender: on "<prefix>/<own>/<sender>/$receipt".
// With bHello it also carries the receiver's session and maximum packet size
// (user properties "session", "max-packet"); its lines may be empty.
struct STProtoReceipt_ {
    std::string strSender;
    std::vector<STReceiptStream_> vecStreams;
    bool bHello = false;
    uint64_t un64Session = 0;
    uint32_t un32MaxPacket = 0;
};

struct STProtoReceiverStats_ {
    uint64_t un64Delivered = 0, un64Duplicates = 0, un64Old = 0, un64TooFar = 0,
             un64StreamsFull = 0, un64Skipped = 0, un64Gaps = 0, un64Retired = 0;
    uint64_t aun64Gone[PROTO_GONE_COUNT] = {};  // numbers given up by senders, per reason
};

class CProtoReceiver {
  public:
    using TKey_ = std::tuple<std::string, uint64_t, uint32_t>;  // (source, incarnation, target)

    explicit CProtoReceiver(const STProtoTiming_& stTiming = STProtoTiming_());

    // The committed state as stored; false (and nothing loaded) when a row is not one
    // this class wrote. n64NowUs dates the gaps it finds.
    bool Load(const std::vector<STProtoStreamRow_>& vecStreams,
              const std::vector<STProtoSourceRow_>& vecSources, int64_t n64NowUs);
    // This receiver's session at the broker (the same while the broker kept it, as
    // its CONNACK says; new when it did not) and its announced limit.
    void Connected(uint64_t un64Session, uint32_t un32MaxPacket, int64_t n64NowUs);
    void Disconnected();

    // One arriving frame of the batch now open. *pstrLog gets a line to log when the
    // frame moved the stream past numbers it never got (given up, or confirmed to an
    // earlier copy of this store); may be null.
    int Offer(const STProtoData_& stData, int64_t n64NowUs, std::string* pstrLog = nullptr);
    // The batch's changes to the durable state.
    const STProtoChanges_& PendingChanges();
    bool HasPending() const {
        return !m_mapPending.empty() || !m_mapPendingHorizon.empty() || !m_setPendingForget.empty();
    }
    void Committed(int64_t n64NowUs);
    void Aborted();

    // Receipts (and hellos) due now; bFlush sends every owed receipt at once.
    void Poll(int64_t n64NowUs, bool bFlush, std::vector<STProtoReceipt_>* pvecOut);
    // When Poll has something to do next (INT64_MAX: nothing until an event).
    int64_t NextDueUs() const;

    // Whether a stored frame may go to its application now: every lower number of its
    // stream arrived, or the gap below it has been open past the time-out.
    bool Deliverable(const TKey_& stKey, uint64_t un64Seq, int64_t n64NowUs) const;
    // Gaps open past the time-out, each once: a line each for the log.
    std::vector<std::string> OverdueGaps(int64_t n64NowUs);

    // The committed mark of a stream (0 when unknown), for tests and receipts.
    uint64_t Mark(const TKey_& stKey) const;
    size_t Streams() const { return m_mapStreams.size(); }
    const STProtoReceiverStats_& Stats() const { return m_stStats; }

  private:
    struct STStream_ {
        CSeqWindow window;
    };
    struct STPeer_ {
        std::set<std::pair<uint64_t, uint32_t>> setOwed;           // streams whose receipt is owed
        std::map<std::pair<uint64_t, uint32_t>, uint64_t> mapOld;  // retired: seq to confirm
        int64_t n64LastArrivalUs = 0;
        int64_t n64LastSentUs = 0;
        int64_t n64HeardUs = 0;      // last frame from it (this run)
        int64_t n64NextHelloUs = 0;  // 0: none due
    };

    STStream_* Find(const TKey_& stKey, bool bPendingToo);
    uint64_t Horizon(const std::string& strSrc) const;
    size_t StreamsOf(const std::string& strSrc) const;
    void Retire(const std::string& strSrc, uint64_t un64Horizon);
    void ForgetOldest(const std::string& strSrc, uint64_t un64Inc);
    void Owe(const std::string& strSrc, uint64_t un64Inc, uint32_t un32Target, int64_t n64NowUs);

    STProtoTiming_ m_stTiming;
    std::map<TKey_, STStream_> m_mapStreams;       // committed
    std::map<std::string, uint64_t> m_mapHorizon;  // committed
    std::map<TKey_, STStream_> m_mapPending;       // touched by the open batch
    std::map<std::string, uint64_t> m_mapPendingHorizon;
    std::set<std::pair<std::string, std::pair<uint64_t, uint32_t>>> m_setPendingOwed;
    std::set<std::pair<std::string, uint64_t>> m_setPendingForget;  // earlier logic only
    STProtoChanges_ m_stChanges;
    std::map<std::string, STPeer_> m_mapPeers;
    uint64_t m_un64Session = 0;
    uint32_t m_un32MaxPacket = 0;
    bool m_bConnected = false;
    STProtoReceiverStats_ m_stStats;
    STProtoReceiverStats_ m_stPendingStats;
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_PROTO_RECEIVER_H_
