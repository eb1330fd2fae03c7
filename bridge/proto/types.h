// What the delivery protocol's two ends exchange, without any I/O: the fields of a
// data frame and of a receipt that the protocol reads, the reasons a frame is given
// up, and the timing constants both ends and the simulator share.
//
// A stream is what one sender incarnation numbers consecutively (from 1) for one
// target on one receiving device. Incarnations grow: a sender opened later never
// uses a smaller one, so a receiver can tell an old incarnation from a new one.
#ifndef COOPKIT_BRIDGE_PROTO_TYPES_H_
#define COOPKIT_BRIDGE_PROTO_TYPES_H_

#include <stdint.h>

#include <string>

namespace coopkit_bridge {

// Why a sender gave a frame up. The frame's number is then sent as a "gone" frame
// (no payload, the reason in its place) so the receiver moves past it and counts it.
enum EProtoGone_ {
    PROTO_GONE_NONE = 0,
    PROTO_GONE_REFUSED = 1,    // the broker refused it for good (PUBACK reason >= 0x80)
    PROTO_GONE_TOO_LARGE = 2,  // beyond the receiver's (or the broker's) maximum packet size
    PROTO_GONE_CORRUPT = 3,    // its stored content no longer matched its checksum
    // No frame: the sender holds nothing of the stream up to this number; what the
    // receiver lacks below it was confirmed to an earlier copy of its store.
    PROTO_GONE_FLOOR = 4,
    PROTO_GONE_COUNT = 5,
};
const char* ProtoGoneReason(int nGone);

// The protocol fields of a data frame (the adapter decodes and checks the rest:
// topic, version, checksum, payload bound).
struct STProtoData_ {
    std::string strSrc;       // the sending device (from the topic)
    uint64_t un64Inc = 0;     // the sender's incarnation
    uint32_t un32Target = 0;  // the receiving device's identifier
    uint64_t un64Seq = 0;     // the number in the stream, from 1
    uint64_t un64Floor = 0;   // lowest number of the stream the sender still held (0: not said)
    uint64_t un64LowInc = 0;  // lowest incarnation the sender still held frames of (0: not said)
    int nGone = PROTO_GONE_NONE;  // a given-up number: move past it, deliver nothing
};

// The earlier logic, one switch per fault, so that the simulator can show what it
// finds there. All false in use.
struct STProtoEarlier_ {
    bool bFloorOnlyNew = false;      // receiver: a floor only starts a stream it never saw
    bool bKeepRefused = false;       // sender: a refused or oversize frame is kept, retried
    bool bNumbersOnFailure = false;  // sender: a failed commit uses up its numbers
    bool bForgetAfter8 = false;      // receiver: 8 incarnations per source, oldest forgotten
    bool bConfirmUnsent = false;     // sender: a receipt confirms whatever it covers
    bool bBlindResend = false;       // sender: resends on a timer (5 s to 60 s), heard or not
    bool bNoHello = false;           // receiver: says nothing when it (re)connects
    bool bUnboundedStreams = false;  // receiver: no bound on streams per source
};

// Timing and bounds, on the steady clock, in microseconds.
struct STProtoTiming_ {
    // Sender: the first resend of an unconfirmed frame, doubling per frame up to the
    // cap; a resend goes out only once the receiver has been heard from after the
    // copy was sent (else the copy may still wait in the broker's queue).
    int64_t n64ResendFirstUs = 2000000;
    int64_t n64ResendMaxUs = 6000000;
    // Heard from within this margin after the copy went out does not count (the
    // receipt may be older than the copy).
    int64_t n64HeardMarginUs = 500000;
    // A receiver not heard from at all this long gets one copy (the oldest frame
    // awaiting) as a probe; nothing else is resent to it.
    int64_t n64ProbeUs = 8000000;
    int64_t n64ProbeMaxUs = 32000000;  // the probe interval doubles up to this
    // Receiver: receipts at most this often per sender under traffic, and once
    // nothing arrived for the idle time.
    int64_t n64ReceiptEveryUs = 150000;
    int64_t n64ReceiptIdleUs = 30000;
    // Receiver: where it stands, to every sender it knows, at each connection and
    // then this often to senders heard from within n64HelloKeepUs.
    int64_t n64HelloEveryUs = 4000000;
    int64_t n64HelloKeepUs = 600000000;
    // Receiver: a gap open this long is counted, and what waits behind it delivered.
    int64_t n64GapTimeoutUs = 120000000;
    STProtoEarlier_ stEarlier;
};

// The largest packet a receiver takes unless it said otherwise (its hello): a frame
// above it is given up while its receiver's own limit is not known, since the broker
// would drop it for the receiver without a word.
constexpr uint32_t kProtoDefaultMaxPacket = (1u << 20) + 65536;
// Frames per destination device published and not yet confirmed, at most.
constexpr size_t kProtoAwaitPerDevice = 512;
// Above its stream's floor a number is at most this far (the receiver's window).
constexpr uint64_t kProtoSpan = 4096;
// Streams a receiver keeps per source device; a frame that would open one more is
// refused (no receipt, counted) until older incarnations are retired.
constexpr size_t kProtoStreamsPerSource = 256;

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_PROTO_TYPES_H_
