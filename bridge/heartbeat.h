// The bridge's "$state" message: one line of JSON a backend reads to tell a device that
// is up (heartbeats keep coming) from one that is gone (none for three intervals),
// without resting on retained messages or wills, which a broker cluster may lose.
#ifndef COOPKIT_BRIDGE_HEARTBEAT_H_
#define COOPKIT_BRIDGE_HEARTBEAT_H_

#include <stdint.h>

#include <string>

#include "coopkit/bridge.h"

namespace coopkit_bridge {

struct STHeartbeat_ {
    std::string strDevice;
    bool bOnline = true;
    std::string strReason;   // with offline: "stopped" (a clean stop); empty: none
    int64_t n64TimeMs = 0;   // milliseconds since the epoch
    int nZoneOffsetSec = 0;  // the device's local offset from UTC at that time
    int nIntervalSec = 10;
    uint64_t un64UptimeSec = 0;
    std::string strVersion;
    std::string strBroker;  // "host:port" connected to
    uint64_t un64Moves = 0;
    // The counts; the fields the bridge does not keep stay 0.
    uint64_t un64Published = 0, un64Receipts = 0, un64Awaiting = 0, un64AwaitingOldestSec = 0,
             un64Stored = 0, un64Delivered = 0, un64Refused = 0, un64Rejected = 0,
             un64Duplicates = 0, un64Expired = 0, un64Gaps = 0, un64Corrupt = 0, un64Outbox = 0,
             un64Inbox = 0;
    // Frames the sender gave up, per reason: refused by the broker for good, larger
    // than the receiver or the broker takes, stored content changed.
    uint64_t un64GaveUpRefused = 0, un64GaveUpTooLarge = 0, un64GaveUpCorrupt = 0;
};

// The heartbeat as one line of JSON, keys in a fixed order.
std::string BridgeHeartbeatJson(const STHeartbeat_& stBeat);
// The will the broker publishes when the connection dies without a clean stop.
std::string BridgeWillJson(const std::string& strDevice);
// "2026-12-25T23:31:00.123+01:00": local time with milliseconds and the zone offset.
std::string BridgeIsoTime(int64_t n64TimeMs, int nZoneOffsetSec);
// The local zone offset of the machine at that time (seconds east of UTC).
int BridgeLocalZoneOffset(int64_t n64TimeMs);

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_HEARTBEAT_H_
