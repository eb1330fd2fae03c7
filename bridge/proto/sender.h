// The sending end of the delivery protocol, with no I/O: numbers frames per stream,
// chooses what to publish and when to publish it again, applies receipts, and gives
// up, with a reason, what can never be carried. The caller owns the store (an outbox
// whose rows hold the payloads) and the wire.
//
// Use:
//   Start() with the incarnation of this run and the rows still held;
//   Number() each frame of a batch, then Committed() with the outcome of its commit
//   (a failed commit uses up no numbers);
//   Next() gives what to publish now (a row, its floor, its low incarnation, and
//   whether it goes as a "gone" frame); Published()/PubAck()/Oversize() report the
//   broker's side; Receipt()/Hello() report the receiver's; Take() gives the rows to
//   delete (confirmed, or given up for good). Timers: NextDueUs().
// Not thread-safe: one thread drives it.
#ifndef COOPKIT_BRIDGE_PROTO_SENDER_H_
#define COOPKIT_BRIDGE_PROTO_SENDER_H_

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/proto/types.h"
#include "bridge/receipts.h"

namespace coopkit_bridge {

// A frame held by the sender (an outbox row, without its payload).
struct STProtoHeld_ {
    int64_t n64Row = 0;  // store row, increasing in commit order
    std::string strDevice;
    uint32_t un32Target = 0;
    uint64_t un64Inc = 0;
    uint64_t un64Seq = 0;
    uint64_t un64Bytes = 0;  // what it weighs on the wire (payload and headers)
};

// One publication to make now.
struct STProtoSend_ {
    int64_t n64Row = 0;           // 0: a floor statement (no row; the stream below)
    uint64_t un64Floor = 0;       // lowest number of its stream held
    uint64_t un64LowInc = 0;      // lowest incarnation held
    int nGone = PROTO_GONE_NONE;  // != NONE: publish as a "gone" frame (no payload)
    bool bResend = false;
    // A floor statement's stream: publish a "gone" frame (PROTO_GONE_FLOOR) numbered
    // un64Seq with floor un64Seq, so the receiver moves past what it lacks below.
    std::string strDevice;
    uint32_t un32Target = 0;
    uint64_t un64Inc = 0;
    uint64_t un64Seq = 0;
};

// A row to delete: confirmed by a receipt (nGone set: it went as a "gone" frame, so
// it was given up, counted at both ends), or dropped (its "gone" frame could not be
// carried either).
struct STProtoDone_ {
    int64_t n64Row = 0;
    int nGone = PROTO_GONE_NONE;
};

struct STProtoSenderStats_ {
    uint64_t un64Published = 0, un64Resent = 0, un64Confirmed = 0, un64Probes = 0,
             un64ReceiptsBeyond = 0, un64ReceiptsForeign = 0, un64Dropped = 0,
             un64Floors = 0;  // floor statements for receivers that came back older
    uint64_t aun64Gone[PROTO_GONE_COUNT] = {};  // given up, per reason
};

class CProtoSender {
  public:
    explicit CProtoSender(const STProtoTiming_& stTiming = STProtoTiming_());

    // A new run: its incarnation (above every earlier one of this store) and the rows
    // held, in row order. What was published before is not known to be anywhere: it
    // goes again once its receiver is heard from (or as a probe).
    void Start(uint64_t un64Incarnation, const std::vector<STProtoHeld_>& vecHeld,
               int64_t n64NowUs);
    uint64_t Incarnation() const { return m_un64Inc; }

    // Gives the frame its incarnation and number (taken until Committed).
    void Number(STProtoHeld_* pFrame);
    // The batch's commit: with bOk its frames are held (n64Row filled); without, the
    // numbers it took are given back, so no number is ever skipped.
    void Committed(const std::vector<STProtoHeld_>& vecBatch, bool bOk, int64_t n64NowUs);

    // The session to the broker stands (bSessionPresent: the broker kept ours), or
    // ended. Publications without a PUBACK go again in the next session.
    void Connected(bool bSessionPresent, int64_t n64NowUs);
    void Disconnected();

    // What to publish now, at most unRoom (the room in the PUBACK window).
    void Next(int64_t n64NowUs, size_t unRoom, std::vector<STProtoSend_>* pvecOut);
    // Each publication of Next is reported: handed to the client library, or refused
    // by it as larger than the broker's maximum packet size.
    void Published(int64_t n64Row, int64_t n64NowUs);
    void Oversize(int64_t n64Row, int64_t n64NowUs);
    // The broker's PUBACK (reason < 0x80: taken).
    void PubAck(int64_t n64Row, int nReason, int64_t n64NowUs);

    // A receipt from strDevice. Only frames published at least once are confirmed.
    void Receipt(const std::string& strDevice, const std::vector<STReceiptStream_>& vecStreams,
                 int64_t n64NowUs);
    // strDevice says where it stands: its session (a new one: whatever waited for it
    // at the broker may be gone) and the largest packet it takes (0: not said).
    void Hello(const std::string& strDevice, uint64_t un64Session, uint32_t un32MaxPacket,
               int64_t n64NowUs);

    // Rows to delete now (confirmed or dropped); the caller deletes, then Removed().
    void Take(std::vector<STProtoDone_>* pvecOut);
    // Rows the caller deleted are forgotten (also rows it set aside).
    void Removed(const std::vector<int64_t>& vecRows);
    // A held row whose content no longer matches: given up, sent as a "gone" frame.
    void Corrupt(int64_t n64Row, int64_t n64NowUs);

    int64_t NextDueUs() const;
    size_t Held() const { return m_mapHeld.size(); }
    // Published and not confirmed, and the age of the oldest (steady clock).
    void Awaiting(int64_t n64NowUs, uint64_t* pun64Count, uint64_t* pun64OldestUs) const;
    const STProtoSenderStats_& Stats() const { return m_stStats; }

  private:
    enum EState_ {
        ST_NEW = 0,       // to publish (first time in this run)
        ST_INFLIGHT = 1,  // handed to the client library, no PUBACK yet
        ST_SENT = 2,      // taken by the broker, no receipt yet
        ST_UNKNOWN = 3,   // held from an earlier run: goes once its receiver is heard
    };
    struct STEntry_ {
        STProtoHeld_ stFrame;
        int nState = ST_NEW;
        int nGone = PROTO_GONE_NONE;
        bool bEverSent = false;
        bool bRefused = false;     // the broker refused the last copy (not queued anywhere)
        int64_t n64FirstUs = 0;    // first published
        int64_t n64SentUs = 0;     // last published
        int64_t n64WaitUs = 0;     // current resend time-out
        uint64_t un64Session = 0;  // the receiver's session it was last sent into
    };
    struct STDevice_ {
        std::set<int64_t> setNew;      // rows to publish, in order
        std::set<int64_t> setAwait;    // rows in flight or sent
        std::set<int64_t> setDue;      // awaiting rows to publish again now
        std::set<int64_t> setUnknown;  // rows from an earlier run
        uint64_t un64Session = 0;
        bool bKnowSession = false;
        uint32_t un32MaxPacket = 0;
        int64_t n64HeardUs = 0;
        int64_t n64ProbeUs = 0;
        int64_t n64ProbeGapUs = 0;  // doubles per probe up to the cap; reset when heard
    };
    using TStream_ = std::pair<std::string, uint32_t>;
    using TIncStream_ = std::pair<uint64_t, TStream_>;

    void Hold(const STProtoHeld_& stFrame, int nState);
    STDevice_& Device(const std::string& strDevice);
    uint64_t Floor(const STProtoHeld_& stFrame) const;
    uint64_t LowInc() const;
    void GiveUp(STEntry_* pEntry, int nGone);
    void DueFloor(const TIncStream_& stKey, uint64_t un64Seq);
    void Done(int64_t n64Row, int nGone);
    void Heard(const std::string& strDevice, int64_t n64NowUs);
    void CheckTimers(int64_t n64NowUs);

    STProtoTiming_ m_stTiming;
    uint64_t m_un64Inc = 0;
    std::map<int64_t, STEntry_> m_mapHeld;  // by row
    // The rows held per stream, by number: the floor is the first.
    std::map<TIncStream_, std::map<uint64_t, int64_t>> m_mapStreams;
    std::map<TStream_, uint64_t> m_mapNext;        // last number taken, this incarnation
    std::map<TStream_, uint64_t> m_mapCommitted;   // last number committed, this incarnation
    std::map<TIncStream_, uint64_t> m_mapTopSent;  // highest number published
    std::map<std::string, STDevice_> m_mapDevices;
    std::vector<STProtoDone_> m_vecDone;
    std::map<TIncStream_, uint64_t> m_mapFloorsDue;  // floor statements to publish
    std::set<int64_t> m_setDoneRows;                 // taken or waiting to be, not yet Removed
    STProtoSenderStats_ m_stStats;
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_PROTO_SENDER_H_
