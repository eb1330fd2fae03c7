// Heartbeat parsing and the device-name and time rules, on valid, partial and hostile
// input.
#include "fleet/heartbeat.h"

#include <gtest/gtest.h>

#include <string>

namespace coopkit_fleet {
namespace {

// Checks the heartbeat parser, the topic splitter and the time reader with fixed inputs, with no
// broker or network. JSON cases go through one helper that fixes the topic's device as "north";
// the bare-word form calls the parser directly. Accepted inputs are compared field by field, while
// refused heartbeats must also give a reason containing an expected fragment, so a case cannot
// pass by failing for some unrelated cause. The tests share only constants and the helper, so they
// can run in any order.
const char kFull[] =
    "{\"v\":1,\"device\":\"north\",\"state\":\"online\",\"time\":\"2026-12-25T23:31:00.123+01:00\","
    "\"interval\":10,\"uptime\":123,\"version\":\"0.1.0\",\"broker\":\"198.18.0.1:1883\","
    "\"moves\":2,\"counts\":{\"published\":7,\"receipts\":6,\"awaiting\":1,"
    "\"awaitingOldestSec\":3,\"stored\":9,\"delivered\":4,\"refused\":0,\"rejected\":0,"
    "\"duplicates\":0,\"expired\":0,\"gaps\":0,\"corrupt\":0,\"outbox\":1,\"inbox\":2}}";

// Always hands the parser a real string for the reason and copies it out only when the caller
// asked for it. The device is fixed, so a JSON "device" other than "north" must be refused, while
// a missing one is accepted.
bool Parse(const std::string& strJson, STHeartbeat_* pstBeat, std::string* pstrReason = nullptr) {
    std::string strReason;
    bool bOk = ParseHeartbeat(strJson.data(), strJson.size(), "north", pstBeat, &strReason);
    if (pstrReason) *pstrReason = strReason;
    return bOk;
}

TEST(HeartbeatParse, FullHeartbeatKeepsEveryField) {
    STHeartbeat_ stBeat;
    // ASSERT rather than EXPECT: after a refusal the field checks below would only report noise
    // from a beat that was not filled in.
    ASSERT_TRUE(Parse(kFull, &stBeat));
    EXPECT_TRUE(stBeat.bOnline);
    EXPECT_EQ(stBeat.unIntervalSec, 10u);
    EXPECT_EQ(stBeat.un64UptimeSec, 123u);
    EXPECT_EQ(stBeat.un64Moves, 2u);
    EXPECT_EQ(stBeat.strBroker, "198.18.0.1:1883");
    EXPECT_EQ(stBeat.strVersion, "0.1.0");
    // 23:31:00.123 at +01:00 is 22:31:00.123 UTC.
    EXPECT_EQ(stBeat.n64TimeMs, 1798237860123LL);
    // One bit per count kind: with 14 kinds this is (1 << 14) - 1 = 0x3FFF. A new kind added to
    // the enum fails here until kFull carries its key too.
    EXPECT_EQ(stBeat.unCountsPresent, (1u << COUNT_KINDS) - 1);
    EXPECT_EQ(stBeat.aun64Counts[COUNT_PUBLISHED], 7u);
    EXPECT_EQ(stBeat.aun64Counts[COUNT_AWAITING_OLDEST_SEC], 3u);
    EXPECT_EQ(stBeat.aun64Counts[COUNT_DELIVERED], 4u);
    EXPECT_EQ(stBeat.aun64Counts[COUNT_INBOX], 2u);
}

// The same beat is reused for every parse here, so values left by an earlier heartbeat must not
// show through in a later one.
TEST(HeartbeatParse, PartialAndOlderFormsAreAccepted) {
    STHeartbeat_ stBeat;
    // The will: no counts, no interval.
    ASSERT_TRUE(
        Parse("{\"v\":1,\"device\":\"north\",\"state\":\"offline\",\"reason\":\"lost\"}", &stBeat));
    EXPECT_FALSE(stBeat.bOnline);
    EXPECT_FALSE(stBeat.bHasCounts);
    // unIntervalSec has a default of 10, so the flag is what tells an absent interval from a
    // reported one.
    EXPECT_FALSE(stBeat.bHasInterval);
    EXPECT_EQ(stBeat.strReason, "lost");
    // Unknown keys of any shape are skipped; some counts only; no device key.
    ASSERT_TRUE(
        Parse("{\"v\":1,\"extra\":{\"a\":[1,2.5e3,{\"b\":null}],\"c\":true},"
              "\"state\":\"online\",\"counts\":{\"outbox\":5,\"new\":\"x\"},\"z\":-1}",
              &stBeat));
    EXPECT_TRUE(stBeat.bHasCounts);
    // Only bit 12 is set: the unknown "new" key leaves no bit, and its string value does not fail
    // the heartbeat although a known count must be a whole number.
    EXPECT_EQ(stBeat.unCountsPresent, 1u << COUNT_OUTBOX);
    EXPECT_EQ(stBeat.aun64Counts[COUNT_OUTBOX], 5u);
    // A time that cannot be read is tolerated (the arrival time stands in).
    ASSERT_TRUE(Parse("{\"v\":1,\"state\":\"online\",\"time\":\"yesterday\"}", &stBeat));
    EXPECT_EQ(stBeat.n64TimeMs, -1);
    // Bridges before the JSON heartbeat publish bare words.
    ASSERT_TRUE(ParseHeartbeat("offline", 7, "north", &stBeat, nullptr));
    EXPECT_TRUE(stBeat.bLegacy);
    // The previous parse left bOnline true, so this also shows that the bare word overwrites it.
    EXPECT_FALSE(stBeat.bOnline);
    // Escapes and surrogate pairs decode to UTF-8.
    ASSERT_TRUE(Parse("{\"v\":1,\"state\":\"online\",\"version\":\"a\\u00e9\\ud83d\\ude00\\\"\"}",
                      &stBeat));
    // U+00E9 becomes C3 A9. The pair D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600,
    // which is the four bytes F0 9F 98 80.
    EXPECT_EQ(stBeat.strVersion, "a\xC3\xA9\xF0\x9F\x98\x80\"");
}

// Each input has one defect, often at a limit: interval 0 and 3601 lie just outside 1 to 3600, a
// 300-byte broker exceeds 255, and twenty nines exceed the 64-bit maximum of about 1.8e19. C0 AF
// is an overlong "/" and ED A0 80 an encoded surrogate, both forbidden in UTF-8.
TEST(HeartbeatParse, HostileAndBrokenInputIsRefused) {
    const std::string strLong(300, 'a');
    struct STCase_ {
        std::string strJson;
        const char* lpszReason;  // part of the reason
    } astCases[] = {
        {"", "not a heartbeat"},
        {"{", "not a heartbeat"},
        {"[1]", "not a heartbeat"},
        {"{\"v\":1}", "no state"},
        {"{\"state\":\"online\"}", "no protocol version"},
        {"{\"v\":2,\"state\":\"online\"}", "protocol version 2"},
        {"{\"v\":1,\"state\":\"sleeping\"}", "bad state"},
        {"{\"v\":1,\"device\":\"south\",\"state\":\"online\"}", "device mismatch"},
        {"{\"v\":1,\"state\":\"online\"} x", "text after"},
        {"{\"v\":1,\"state\":\"online\",}", "not a heartbeat"},
        {"{\"v\":1,\"state\":\"online\",\"interval\":0}", "interval"},
        {"{\"v\":1,\"state\":\"online\",\"interval\":3601}", "interval"},
        {"{\"v\":1,\"state\":\"online\",\"uptime\":-5}", "whole number"},
        {"{\"v\":1,\"state\":\"online\",\"counts\":{\"outbox\":1.5}}", "counts.outbox"},
        {"{\"v\":1,\"state\":\"online\",\"counts\":{\"outbox\":99999999999999999999}}",
         "too large"},
        {"{\"v\":1,\"state\":\"online\",\"counts\":[1]}", "expected '{'"},
        {"{\"v\":1,\"state\":\"online\",\"broker\":\"" + strLong + "\"}", "too long"},
        {"{\"v\":1,\"state\":\"online\",\"broker\":\"a\x01\"}", "control character"},
        {"{\"v\":1,\"state\":\"online\",\"broker\":\"\xC0\xAF\"}", "invalid UTF-8"},
        {"{\"v\":1,\"state\":\"online\",\"broker\":\"\xED\xA0\x80\"}", "invalid UTF-8"},
        {"{\"v\":1,\"state\":\"online\",\"broker\":\"\\ud800x\"}", "surrogate"},
        {"{\"v\":1,\"state\":\"online\",\"x\":" + std::string(20, '[') + std::string(20, ']') + "}",
         "nested too deep"},
        {"{\"v\":1,\"state\":\"online\",\"x\":tru}", "not a heartbeat"},
    };
    for (const STCase_& stCase : astCases) {
        STHeartbeat_ stBeat;
        std::string strReason;
        EXPECT_FALSE(Parse(stCase.strJson, &stBeat, &strReason)) << stCase.strJson;
        // Matches a fragment, so the wording around it may change freely, but these fragments must
        // stay in the parser's reasons.
        EXPECT_NE(strReason.find(stCase.lpszReason), std::string::npos)
            << stCase.strJson << " -> " << strReason;
    }
    // Larger than any heartbeat: refused before it is read.
    std::string strHuge =
        "{\"v\":1,\"state\":\"online\",\"pad\":\"" + std::string(kMaxHeartbeatBytes, 'x') + "\"}";
    STHeartbeat_ stBeat;
    std::string strReason;
    // The padding alone is 4096 bytes, so the whole text passes the limit. It is otherwise valid
    // JSON with an unknown key, which leaves size as the only ground for refusal.
    EXPECT_FALSE(Parse(strHuge, &stBeat, &strReason));
    EXPECT_EQ(strReason, "too large");
}

// "coopkitx" shows that the prefix must end exactly at the slash, and "a/b" that a device name
// cannot span two topic levels.
TEST(HeartbeatTopic, DeviceNameFollowsTheBridgeRule) {
    struct STCase_ {
        const char* lpszTopic;
        const char* lpszDevice;  // nullptr: refused
    } astCases[] = {
        {"coopkit/north/$state", "north"},  {"coopkit/Dev_1-a/$state", "Dev_1-a"},
        {"coopkit//$state", nullptr},       {"coopkit/a b/$state", nullptr},
        {"coopkit/<x>/$state", nullptr},    {"coopkit/a/b/$state", nullptr},
        {"coopkit/north/state", nullptr},   {"other/north/$state", nullptr},
        {"coopkitx/north/$state", nullptr},
    };
    for (const STCase_& stCase : astCases) {
        std::string strDevice;
        bool bOk = DeviceFromTopic(stCase.lpszTopic, "coopkit", &strDevice);
        EXPECT_EQ(bOk, stCase.lpszDevice != nullptr) << stCase.lpszTopic;
        // The null check keeps a wrongly accepted topic from comparing a string with a null
        // pointer; the EXPECT above has already recorded that failure.
        if (bOk && stCase.lpszDevice) {
            EXPECT_EQ(strDevice, stCase.lpszDevice);
        }
    }
    std::string strDevice;
    // 64 characters is the longest name accepted and 65 the first refused. The prefix may itself
    // contain a slash.
    EXPECT_TRUE(DeviceFromTopic("a/b/" + std::string(64, 'd') + "/$state", "a/b", &strDevice));
    EXPECT_FALSE(
        DeviceFromTopic("coopkit/" + std::string(65, 'd') + "/$state", "coopkit", &strDevice));
}

// The offset is subtracted to reach UTC: 19:00 at -05:00 on the last day of 1969 is midnight, so
// 0. A fraction is scaled by its digits, so ".5" is 500 ms, and 29 February passes in 2024 but not
// in 2023.
TEST(HeartbeatTime, IsoTimesWithZones) {
    struct STCase_ {
        const char* lpszTime;
        long long n64Ms;  // -1: refused
    } astCases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00.5Z", 500},
        {"1970-01-01T01:00:00.000+01:00", 0},
        {"1969-12-31T19:00:00-05:00", 0},
        {"2024-02-29T12:00:00Z", 1709208000000LL},
        {"2023-02-29T12:00:00Z", -1},
        {"2026-13-01T00:00:00Z", -1},
        {"2026-12-25T23:31:00", -1},  // no zone
        {"2026-12-25T23:31:00+0100x", -1},
        {"2026-12-25", -1},
    };
    for (const STCase_& stCase : astCases) {
        int64_t n64Ms = -1;
        bool bOk = ParseIsoTimeMs(stCase.lpszTime, &n64Ms);
        // -1 marks a refusal in this table, so an accepted time before 1970 cannot be listed
        // without changing the marker.
        EXPECT_EQ(bOk, stCase.n64Ms >= 0) << stCase.lpszTime;
        if (bOk) {
            EXPECT_EQ(n64Ms, stCase.n64Ms) << stCase.lpszTime;
        }
    }
}

}  // namespace
}  // namespace coopkit_fleet
