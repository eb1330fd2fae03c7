/*
 * Compares the heartbeat and will texts with literal JSON, so a change in key order, spelling or
 * escaping fails here. One beat is filled in and checked whole, then turned into an offline one to
 * check the reason and the escaping. A table of instants and offsets covers the time format by
 * itself.
 */
#include "bridge/heartbeat.h"

#include <gtest/gtest.h>

#include <string>

namespace coopkit_bridge {
namespace {

// 2026-12-25T23:31:00.123 UTC
constexpr int64_t kChristmasMs = 1798241460123LL;

// The beat leaves bOnline, strReason and nZoneOffsetSec at their defaults, so the expected text
// says online, has no reason key and ends its time in +00:00.
TEST(BridgeHeartbeat, ExactTextWithCounts) {
    STHeartbeat_ stBeat;
    stBeat.strDevice = "north";
    stBeat.n64TimeMs = kChristmasMs;
    stBeat.nIntervalSec = 10;
    stBeat.un64UptimeSec = 123;
    stBeat.strVersion = "0.1.0";
    stBeat.strBroker = "198.18.0.1:1883";
    stBeat.un64Moves = 2;
    // Within "counts" no two values are equal, so two fields swapped in the JSON would show.
    stBeat.un64Published = 1;
    stBeat.un64Receipts = 2;
    stBeat.un64Awaiting = 3;
    stBeat.un64AwaitingOldestSec = 4;
    stBeat.un64Stored = 5;
    stBeat.un64Delivered = 6;
    stBeat.un64Refused = 7;
    stBeat.un64Rejected = 8;
    stBeat.un64Duplicates = 9;
    stBeat.un64Expired = 10;
    stBeat.un64Gaps = 11;
    stBeat.un64Corrupt = 12;
    stBeat.un64Outbox = 13;
    // The largest 64-bit value proves that the number passes through no signed or floating type on
    // its way to text.
    stBeat.un64Inbox = 18446744073709551615ULL;
    stBeat.un64GaveUpRefused = 14;
    stBeat.un64GaveUpTooLarge = 15;
    stBeat.un64GaveUpCorrupt = 16;
    EXPECT_EQ(BridgeHeartbeatJson(stBeat),
              "{\"v\":1,\"device\":\"north\",\"state\":\"online\","
              "\"time\":\"2026-12-25T23:31:00.123+00:00\",\"interval\":10,\"uptime\":123,"
              "\"version\":\"0.1.0\",\"broker\":\"198.18.0.1:1883\",\"moves\":2,"
              "\"counts\":{\"published\":1,\"receipts\":2,\"awaiting\":3,"
              "\"awaitingOldestSec\":4,\"stored\":5,\"delivered\":6,\"refused\":7,"
              "\"rejected\":8,\"duplicates\":9,\"expired\":10,\"gaps\":11,\"corrupt\":12,"
              "\"outbox\":13,\"inbox\":18446744073709551615,\"gaveUpRefused\":14,"
              "\"gaveUpTooLarge\":15,\"gaveUpCorrupt\":16}}");
    // The same beat is changed in place; a reason now has to appear between state and time.
    stBeat.bOnline = false;
    stBeat.strReason = "stopped";
    stBeat.strDevice = "a\"b\\\n";  // escaped whatever a host passes
    const std::string strOff = BridgeHeartbeatJson(stBeat);
    // A search with rfind from position 0 can match only at the very start, so the result 0 means
    // "begins with this text"; the rest was compared above.
    EXPECT_EQ(strOff.rfind("{\"v\":1,\"device\":\"a\\\"b\\\\\\u000a\",\"state\":\"offline\","
                           "\"reason\":\"stopped\",\"time\":",
                           0),
              0u)
        << strOff;
    EXPECT_EQ(BridgeWillJson("north"),
              "{\"v\":1,\"device\":\"north\",\"state\":\"offline\",\"reason\":\"lost\"}");
}

// Local time with its offset: the same instant written in other zones, and
// milliseconds that carry into the previous second for times before the epoch.
TEST(BridgeHeartbeat, IsoTimeWithZoneOffset) {
    // Offsets are given in seconds, as BridgeIsoTime takes them.
    struct Case {
        int64_t n64TimeMs;
        int nOffsetSec;
        const char* lpszExpected;
    };
    // Positive offsets carry 23:31 into the next day: with 5:45 added it is 05:16 on the 26th.
    // Taking off 9:30 stays on the 25th at 14:01. The half and three-quarter hours check the
    // minutes of the offset.
    const Case aCases[] = {
        {kChristmasMs, 0, "2026-12-25T23:31:00.123+00:00"},
        {kChristmasMs, 3600, "2026-12-26T00:31:00.123+01:00"},
        {kChristmasMs, -(9 * 3600 + 30 * 60), "2026-12-25T14:01:00.123-09:30"},
        {kChristmasMs, 5 * 3600 + 45 * 60, "2026-12-26T05:16:00.123+05:45"},
        {0, 0, "1970-01-01T00:00:00.000+00:00"},
        {-1, 0, "1969-12-31T23:59:59.999+00:00"},
    };
    for (const Case& stCase : aCases) {
        EXPECT_EQ(BridgeIsoTime(stCase.n64TimeMs, stCase.nOffsetSec), stCase.lpszExpected);
    }
}

}  // namespace
}  // namespace coopkit_bridge
