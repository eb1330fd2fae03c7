// The fleet state on a clock the test moves: states and their times, rates from count
// deltas, the device bound, replays and removals.
#include "fleet/fleet_state.h"

#include <gtest/gtest.h>

#include <string>

namespace coopkit_fleet {
namespace {

constexpr int64_t kT0 = 1798237860000LL;  // some wall-clock moment, in ms

std::string Iso(int64_t n64Ms) {
    // Whole UTC times only, enough for these tests: ms since kT0's day start.
    int64_t n64Sec = n64Ms / 1000;
    int nMs = static_cast<int>(n64Ms % 1000);
    time_t tSec = static_cast<time_t>(n64Sec);
    struct tm stTm;
    gmtime_r(&tSec, &stTm);
    char szBuf[64];
    snprintf(szBuf, sizeof(szBuf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", stTm.tm_year + 1900,
             stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min, stTm.tm_sec, nMs);
    return szBuf;
}

std::string Beat(const char* lpszState, int64_t n64TimeMs, uint64_t un64Published,
                 uint64_t un64Delivered, uint64_t un64Uptime, int nInterval = 10,
                 uint64_t un64Rejected = 0, uint64_t un64Oldest = 0) {
    return std::string("{\"v\":1,\"state\":\"") + lpszState + "\",\"time\":\"" + Iso(n64TimeMs) +
           "\",\"interval\":" + std::to_string(nInterval) +
           ",\"uptime\":" + std::to_string(un64Uptime) +
           ",\"broker\":\"b1:1883\",\"counts\":{\"published\":" + std::to_string(un64Published) +
           ",\"delivered\":" + std::to_string(un64Delivered) +
           ",\"rejected\":" + std::to_string(un64Rejected) +
           ",\"awaitingOldestSec\":" + std::to_string(un64Oldest) + ",\"outbox\":4}}";
}

bool Apply(CFleetState* pFleet, const std::string& strDevice, const std::string& strPayload,
           int64_t n64NowMs, bool bRetained = false) {
    std::string strReason;
    return pFleet->Apply(strDevice, strPayload.data(), strPayload.size(), bRetained, n64NowMs,
                         &strReason);
}

// A copy of one device as the state holds it.
bool Get(const CFleetState& fleet, const std::string& strDevice, STDevice_* pstDevice) {
    bool bFound = false;
    fleet.Visit(0, 0, [&](const std::string& strName, const STDevice_& stDevice) {
        if (strName != strDevice) return;
        *pstDevice = stDevice;
        bFound = true;
    });
    return bFound;
}

TEST(FleetState, UpThenStaleAfterThreeIntervalsThenUpAgain) {
    CFleetState fleet;
    ASSERT_TRUE(Apply(&fleet, "north", Beat("online", kT0, 0, 0, 1), kT0));
    STDevice_ stDevice;
    ASSERT_TRUE(Get(fleet, "north", &stDevice));
    EXPECT_EQ(fleet.StateAt(stDevice, kT0 + 30000), DEVICE_UP);  // exactly 3 intervals
    EXPECT_EQ(fleet.StateAt(stDevice, kT0 + 30001), DEVICE_STALE);
    EXPECT_EQ(stDevice.n64SinceMs, kT0);

    // The sweep marks it once, with the moment it turned stale as its "since".
    EXPECT_EQ(fleet.Sweep(kT0 + 29000), 0u);
    EXPECT_EQ(fleet.Sweep(kT0 + 31000), 1u);
    EXPECT_EQ(fleet.Sweep(kT0 + 32000), 0u);
    ASSERT_TRUE(Get(fleet, "north", &stDevice));
    EXPECT_EQ(stDevice.n64SinceMs, kT0 + 30000);
    CFleetState::STTotals_ stTotals = fleet.Visit(kT0 + 32000, 0, nullptr);
    EXPECT_EQ(stTotals.aunStates[DEVICE_STALE], 1u);

    // Heard again: up since then.
    ASSERT_TRUE(Apply(&fleet, "north", Beat("online", kT0 + 40000, 0, 0, 5), kT0 + 40000));
    ASSERT_TRUE(Get(fleet, "north", &stDevice));
    EXPECT_EQ(fleet.StateAt(stDevice, kT0 + 40000), DEVICE_UP);
    EXPECT_EQ(stDevice.n64SinceMs, kT0 + 40000);

    // The stale time follows the device's own interval and the configured multiple.
    CFleetState fleetTwo(10, 2);
    ASSERT_TRUE(Apply(&fleetTwo, "south", Beat("online", kT0, 0, 0, 1, 1), kT0));
    ASSERT_TRUE(Get(fleetTwo, "south", &stDevice));
    EXPECT_EQ(fleetTwo.StateAt(stDevice, kT0 + 2000), DEVICE_UP);
    EXPECT_EQ(fleetTwo.StateAt(stDevice, kT0 + 2001), DEVICE_STALE);
}

// The viewer losing its broker is not the fleet going silent: devices up when the
// link went stay up while it is down, and once it reads again only the time it read
// counts towards their stale time. A device stale before the loss stays stale.
TEST(FleetState, LinkLossStopsTheStaleClockUntilTheViewerReadsAgain) {
    CFleetState fleet;
    fleet.LinkUp(kT0 - 100000);
    ASSERT_TRUE(Apply(&fleet, "fresh", Beat("online", kT0, 0, 0, 1), kT0));        // stale at +30 s
    ASSERT_TRUE(Apply(&fleet, "old", Beat("online", kT0, 0, 0, 1), kT0 - 25000));  // at +5 s
    ASSERT_TRUE(Apply(&fleet, "gone", Beat("online", kT0, 0, 0, 1), kT0 - 60000));  // stale now
    fleet.LinkDown(kT0 + 1000, "Connection refused");
    STLink_ stLink = fleet.Link();
    EXPECT_FALSE(stLink.bReading);
    EXPECT_EQ(stLink.n64SinceMs, kT0 + 1000);
    EXPECT_EQ(stLink.strLastError, "Connection refused");
    EXPECT_EQ(stLink.un64Sessions, 1u);
    // A second failure while down keeps "since" and counts.
    fleet.LinkDown(kT0 + 3000, "Connection refused");
    EXPECT_EQ(fleet.Link().n64SinceMs, kT0 + 1000);
    EXPECT_EQ(fleet.Link().un64Failures, 2u);

    EXPECT_EQ(fleet.Sweep(kT0 + 100000), 1u);  // "gone" only
    CFleetState::STTotals_ stTotals = fleet.Visit(kT0 + 100000, 0, nullptr);
    EXPECT_EQ(stTotals.aunStates[DEVICE_UP], 2u);
    EXPECT_EQ(stTotals.aunStates[DEVICE_STALE], 1u);
    EXPECT_FALSE(stTotals.stLink.bReading);

    fleet.LinkUp(kT0 + 200000);
    STDevice_ stFresh, stOld;
    ASSERT_TRUE(Get(fleet, "fresh", &stFresh));
    ASSERT_TRUE(Get(fleet, "old", &stOld));
    // 29 s of its 30 were left when the link went; 4 s of old's 5.
    EXPECT_EQ(fleet.StaleMomentMs(stFresh), kT0 + 229000);
    EXPECT_EQ(fleet.StaleMomentMs(stOld), kT0 + 204000);
    EXPECT_EQ(fleet.Sweep(kT0 + 203000), 0u);
    EXPECT_EQ(fleet.Sweep(kT0 + 205000), 1u);
    ASSERT_TRUE(Get(fleet, "old", &stOld));
    EXPECT_EQ(stOld.n64SinceMs, kT0 + 204000);
    // Heard after the link came back: its own silence counts again.
    ASSERT_TRUE(Apply(&fleet, "fresh", Beat("online", kT0 + 210000, 0, 0, 2), kT0 + 210000));
    ASSERT_TRUE(Get(fleet, "fresh", &stFresh));
    EXPECT_EQ(fleet.StaleMomentMs(stFresh), kT0 + 240000);
    EXPECT_EQ(fleet.Link().un64Sessions, 2u);
}

// A link that flaps: lost again before the devices' time left ran out. Each spell is
// taken out of their silence, not only the last one.
TEST(FleetState, BlindSpellsOneAfterAnotherAreAllTakenOut) {
    CFleetState fleet;
    fleet.LinkUp(kT0 - 100000);
    ASSERT_TRUE(Apply(&fleet, "north", Beat("online", kT0, 0, 0, 1), kT0));  // stale at +30 s
    struct {
        int64_t n64DownMs, n64UpMs;  // a blind spell, from kT0
    } astSpells[] = {{10000, 100000}, {105000, 200000}, {210000, 300000}};
    int64_t n64LeftMs = 30000;
    int64_t n64ReadFromMs = kT0;
    for (const auto& stSpell : astSpells) {
        n64LeftMs -= kT0 + stSpell.n64DownMs - n64ReadFromMs;
        ASSERT_GT(n64LeftMs, 0);
        fleet.LinkDown(kT0 + stSpell.n64DownMs, "The connection was lost.");
        EXPECT_EQ(fleet.Sweep(kT0 + stSpell.n64UpMs - 1), 0u);
        fleet.LinkUp(kT0 + stSpell.n64UpMs);
        n64ReadFromMs = kT0 + stSpell.n64UpMs;
        STDevice_ stDevice;
        ASSERT_TRUE(Get(fleet, "north", &stDevice));
        EXPECT_EQ(fleet.StaleMomentMs(stDevice), n64ReadFromMs + n64LeftMs) << stSpell.n64UpMs;
        EXPECT_EQ(fleet.StateAt(stDevice, n64ReadFromMs), DEVICE_UP);
    }
    // 10 + 5 + 10 s read before the last spell: 5 s left after it.
    EXPECT_EQ(fleet.Sweep(kT0 + 305000), 0u);
    EXPECT_EQ(fleet.Sweep(kT0 + 305001), 1u);
    // A replay of a heartbeat sent before the last spell: that spell is not its silence.
    ASSERT_TRUE(Apply(&fleet, "south", Beat("online", kT0 + 209000, 0, 0, 1), kT0 + 300500, true));
    STDevice_ stSouth;
    ASSERT_TRUE(Get(fleet, "south", &stSouth));
    EXPECT_EQ(fleet.StaleMomentMs(stSouth), kT0 + 300000 + 29000);  // 1 s read, 29 s left
}

TEST(FleetState, OfflineIsDownAndKeepsTheLastCounts) {
    CFleetState fleet;
    ASSERT_TRUE(Apply(&fleet, "north", Beat("online", kT0, 70, 30, 1), kT0));
    ASSERT_TRUE(Apply(&fleet, "north",
                      "{\"v\":1,\"device\":\"north\",\"state\":\"offline\",\"reason\":\"lost\"}",
                      kT0 + 5000));
    STDevice_ stDevice;
    ASSERT_TRUE(Get(fleet, "north", &stDevice));
    // Down never turns stale, however long it stays silent.
    EXPECT_EQ(fleet.StateAt(stDevice, kT0 + 3600 * 1000), DEVICE_DOWN);
    EXPECT_EQ(stDevice.n64SinceMs, kT0 + 5000);
    EXPECT_EQ(stDevice.stBeat.strReason, "lost");
    EXPECT_EQ(stDevice.stBeat.strBroker, "b1:1883");
    EXPECT_EQ(stDevice.stBeat.unIntervalSec, 10u);
    EXPECT_EQ(stDevice.stBeat.aun64Counts[COUNT_PUBLISHED], 70u);
    EXPECT_EQ(fleet.Sweep(kT0 + 3600 * 1000), 0u);
}

TEST(FleetState, RatesComeFromCountDeltasOnTheDeviceClock) {
    CFleetState fleet;
    ASSERT_TRUE(Apply(&fleet, "north", Beat("online", kT0, 100, 50, 10), kT0));
    // Arrival jitter (the second heartbeat arrives 3 s late) does not bend the rate:
    // 10 s apart on the device's clock, 50 published and 20 delivered.
    ASSERT_TRUE(Apply(&fleet, "north", Beat("online", kT0 + 10000, 150, 70, 20), kT0 + 13000));
    STDevice_ stDevice;
    ASSERT_TRUE(Get(fleet, "north", &stDevice));
    EXPECT_DOUBLE_EQ(stDevice.dRateOutPerSec, 5.0);
    EXPECT_DOUBLE_EQ(stDevice.dRateInPerSec, 2.0);
    EXPECT_EQ(stDevice.unSparkLen, 1);

    // The same heartbeat again (a replay after a reconnection) adds no sample.
    ASSERT_TRUE(
        Apply(&fleet, "north", Beat("online", kT0 + 10000, 150, 70, 20), kT0 + 14000, true));
    ASSERT_TRUE(Get(fleet, "north", &stDevice));
    EXPECT_EQ(stDevice.unSparkLen, 1);
    EXPECT_DOUBLE_EQ(stDevice.dRateOutPerSec, 5.0);

    // A restart (counts and uptime back near zero) gives rate 0, never a negative one.
    ASSERT_TRUE(Apply(&fleet, "north", Beat("online", kT0 + 20000, 3, 1, 2), kT0 + 20000));
    ASSERT_TRUE(Get(fleet, "north", &stDevice));
    EXPECT_DOUBLE_EQ(stDevice.dRateOutPerSec, 0.0);
    EXPECT_DOUBLE_EQ(stDevice.dRateInPerSec, 0.0);

    // Without device times the arrival times are used.
    CFleetState fleetNoTime;
    ASSERT_TRUE(Apply(&fleetNoTime, "a",
                      "{\"v\":1,\"state\":\"online\",\"counts\":{\"published\":0,\"delivered\":0}}",
                      kT0));
    ASSERT_TRUE(Apply(&fleetNoTime, "a",
                      "{\"v\":1,\"state\":\"online\",\"counts\":{\"published\":8,\"delivered\":4}}",
                      kT0 + 4000));
    ASSERT_TRUE(Get(fleetNoTime, "a", &stDevice));
    EXPECT_DOUBLE_EQ(stDevice.dRateOutPerSec, 2.0);
    EXPECT_DOUBLE_EQ(stDevice.dRateInPerSec, 1.0);

    // The sparkline keeps the last kSparkPoints samples, oldest first.
    for (int i = 1; i <= kSparkPoints + 5; ++i) {
        ASSERT_TRUE(Apply(&fleetNoTime, "a",
                          "{\"v\":1,\"state\":\"online\",\"counts\":{\"published\":" +
                              std::to_string(8 + i * i) + ",\"delivered\":4}}",
                          kT0 + 4000 + i * 1000));
    }
    ASSERT_TRUE(Get(fleetNoTime, "a", &stDevice));
    EXPECT_EQ(stDevice.unSparkLen, kSparkPoints);
    int nNewest = (stDevice.unSparkNext + kSparkPoints - 1) % kSparkPoints;
    // Sample i is (i*i - (i-1)*(i-1)) per second = 2i - 1.
    EXPECT_FLOAT_EQ(stDevice.afSparkOut[nNewest], 2.0f * (kSparkPoints + 5) - 1);
    EXPECT_FLOAT_EQ(stDevice.afSparkOut[stDevice.unSparkNext], 2.0f * 6 - 1);
}

TEST(FleetState, RetainedReplayIsHeardWhenTheDeviceSentIt) {
    CFleetState fleet;
    // A device that died an hour before the viewer started: stale at once.
    ASSERT_TRUE(Apply(&fleet, "old", Beat("online", kT0 - 3600 * 1000, 1, 1, 1), kT0, true));
    // A live heartbeat is heard on arrival even if the device's clock is behind.
    ASSERT_TRUE(Apply(&fleet, "skewed", Beat("online", kT0 - 3600 * 1000, 1, 1, 1), kT0, false));
    // A replay from a clock ahead of ours is taken as heard now.
    ASSERT_TRUE(Apply(&fleet, "ahead", Beat("online", kT0 + 60000, 1, 1, 1), kT0, true));
    STDevice_ stDevice;
    ASSERT_TRUE(Get(fleet, "old", &stDevice));
    EXPECT_EQ(fleet.StateAt(stDevice, kT0), DEVICE_STALE);
    EXPECT_EQ(stDevice.n64LastHeardMs, kT0 - 3600 * 1000);
    EXPECT_EQ(stDevice.n64SinceMs, kT0 - 3600 * 1000 + 30000);
    ASSERT_TRUE(Get(fleet, "skewed", &stDevice));
    EXPECT_EQ(fleet.StateAt(stDevice, kT0), DEVICE_UP);
    ASSERT_TRUE(Get(fleet, "ahead", &stDevice));
    EXPECT_EQ(stDevice.n64LastHeardMs, kT0);
    // A replay never moves "last heard" back.
    ASSERT_TRUE(
        Apply(&fleet, "skewed", Beat("online", kT0 - 3600 * 1000, 1, 1, 1), kT0 + 1000, true));
    ASSERT_TRUE(Get(fleet, "skewed", &stDevice));
    EXPECT_EQ(stDevice.n64LastHeardMs, kT0);
}

TEST(FleetState, BoundRefusesNewDevicesAndCountsThem) {
    CFleetState fleet(3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Apply(&fleet, "d" + std::to_string(i), Beat("online", kT0, 0, 0, 1), kT0));
    }
    std::string strReason;
    const std::string strBeat = Beat("online", kT0, 0, 0, 1);
    EXPECT_FALSE(fleet.Apply("d3", strBeat.data(), strBeat.size(), false, kT0, &strReason));
    EXPECT_NE(strReason.find("bound"), std::string::npos);
    EXPECT_FALSE(Apply(&fleet, "d4", strBeat, kT0));
    // Devices already held still update.
    EXPECT_TRUE(Apply(&fleet, "d0", Beat("online", kT0 + 1000, 5, 0, 2), kT0 + 1000));
    CFleetState::STTotals_ stTotals = fleet.Visit(kT0, 0, nullptr);
    EXPECT_EQ(stTotals.unDevices, 3u);
    EXPECT_EQ(stTotals.un64DevicesRefused, 2u);
    EXPECT_EQ(stTotals.un64Heartbeats, 4u);
    EXPECT_EQ(stTotals.un64Refused, 0u);
    // A forgotten device (its retained state cleared) frees its place.
    EXPECT_TRUE(fleet.Apply("d1", "", 0, false, kT0, &strReason));
    EXPECT_TRUE(Apply(&fleet, "d3", strBeat, kT0));
    stTotals = fleet.Visit(kT0, 0, nullptr);
    EXPECT_EQ(stTotals.unDevices, 3u);
    // Malformed heartbeats are counted apart and leave the device as it was.
    EXPECT_FALSE(Apply(&fleet, "d0", "{\"v\":1,", kT0 + 2000));
    STDevice_ stDevice;
    ASSERT_TRUE(Get(fleet, "d0", &stDevice));
    EXPECT_EQ(stDevice.stBeat.aun64Counts[COUNT_PUBLISHED], 5u);
    EXPECT_EQ(fleet.Visit(kT0, 0, nullptr).un64Refused, 1u);
}

TEST(FleetState, VisitListsOnlyChangesUnlessADeviceWasForgotten) {
    CFleetState fleet;
    ASSERT_TRUE(Apply(&fleet, "a", Beat("online", kT0, 0, 0, 1), kT0));
    ASSERT_TRUE(Apply(&fleet, "b", Beat("online", kT0, 0, 0, 1), kT0));
    uint64_t un64Seen = fleet.Visit(kT0, 0, nullptr).un64Version;
    ASSERT_TRUE(Apply(&fleet, "b", Beat("online", kT0 + 1000, 1, 0, 2), kT0 + 1000));
    std::string strSeen;
    CFleetState::STTotals_ stTotals =
        fleet.Visit(kT0 + 1000, un64Seen,
                    [&](const std::string& strName, const STDevice_&) { strSeen += strName; });
    EXPECT_EQ(strSeen, "b");
    EXPECT_FALSE(stTotals.bFull);
    un64Seen = stTotals.un64Version;
    std::string strReason;
    ASSERT_TRUE(fleet.Apply("a", "", 0, false, kT0 + 2000, &strReason));
    strSeen.clear();
    stTotals = fleet.Visit(kT0 + 2000, un64Seen, [&](const std::string& strName, const STDevice_&) {
        strSeen += strName;
    });
    EXPECT_TRUE(stTotals.bFull);
    EXPECT_EQ(strSeen, "b");
    // A waiter wakes on a change and on close.
    EXPECT_EQ(fleet.WaitForChange(stTotals.un64Version, 10), stTotals.un64Version);
    ASSERT_TRUE(Apply(&fleet, "b", Beat("online", kT0 + 3000, 2, 0, 3), kT0 + 3000));
    EXPECT_GT(fleet.WaitForChange(stTotals.un64Version, 5000), stTotals.un64Version);
    fleet.Close();
    EXPECT_TRUE(fleet.Closed());
}

TEST(FleetState, AttentionMarksTroubleBacklogAndState) {
    CFleetState fleet;
    ASSERT_TRUE(Apply(&fleet, "n", Beat("online", kT0, 10, 0, 1, 10, 2), kT0));
    STDevice_ stDevice;
    ASSERT_TRUE(Get(fleet, "n", &stDevice));
    // Rejections since the bridge started are history, not news.
    EXPECT_EQ(fleet.AttentionAt(stDevice, kT0), 0u);
    ASSERT_TRUE(Apply(&fleet, "n", Beat("online", kT0 + 10000, 20, 0, 11, 10, 3), kT0 + 10000));
    ASSERT_TRUE(Get(fleet, "n", &stDevice));
    EXPECT_EQ(fleet.AttentionAt(stDevice, kT0 + 10000), static_cast<uint32_t>(ATTENTION_TROUBLE));
    EXPECT_EQ(fleet.AttentionAt(stDevice, kT0 + 10000 + kTroubleHoldMs) & ATTENTION_TROUBLE, 0u);
    EXPECT_NE(fleet.AttentionAt(stDevice, kT0 + 10000 + kTroubleHoldMs) & ATTENTION_STALE, 0u);
    // Receipts awaited longer than the larger of 60 s and 3 intervals.
    ASSERT_TRUE(Apply(&fleet, "n", Beat("online", kT0 + 20000, 30, 0, 21, 10, 3, 60), kT0 + 20000));
    ASSERT_TRUE(Get(fleet, "n", &stDevice));
    EXPECT_EQ(fleet.AttentionAt(stDevice, kT0 + 20000) & ATTENTION_BACKLOG, 0u);
    ASSERT_TRUE(Apply(&fleet, "n", Beat("online", kT0 + 30000, 40, 0, 31, 10, 3, 61), kT0 + 30000));
    ASSERT_TRUE(Get(fleet, "n", &stDevice));
    EXPECT_NE(fleet.AttentionAt(stDevice, kT0 + 30000) & ATTENTION_BACKLOG, 0u);
}

}  // namespace
}  // namespace coopkit_fleet
