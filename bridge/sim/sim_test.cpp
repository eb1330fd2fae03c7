// The protocol under the simulator: fixed seeds with every fault, each of which must
// keep every invariant; and, per hole of the earlier logic, a seed under which the
// simulator finds it there and the same schedule passes on the logic as it is.
#include "bridge/sim/sim.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace coopkit_bridge {
namespace {

// Seeds per shard: COOPKIT_SIM_SEEDS sets it; else fewer where a run is slow
// (valgrind, the sanitizers, -O0, an emulator), so the whole stays within minutes.
int SeedsPerShard() {
    const char* lpszSeeds = getenv("COOPKIT_SIM_SEEDS");
    if (lpszSeeds != nullptr && atoi(lpszSeeds) > 0) return atoi(lpszSeeds);
    const char* lpszPreload = getenv("LD_PRELOAD");
    if (lpszPreload != nullptr && strstr(lpszPreload, "vgpreload") != nullptr) return 2;
#if defined(COOPKIT_SIM_EMULATED)
    return 5;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
    return 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return 10;
#else
    return 50;
#endif
#else
    return 50;
#endif
}

std::string Report(const STSimOptions_& stOptions, const STSimResult_& stResult,
                   const char* lpszEarlier) {
    std::string strReplay = "bridge_sim_explore --seed " + std::to_string(stOptions.un64Seed) +
                            " --acl " + (stOptions.stFaults.bAcl ? "1" : "0");
    if (lpszEarlier != nullptr) strReplay += std::string(" --earlier ") + lpszEarlier;
    return "seed " + std::to_string(stOptions.un64Seed) + ": " + stResult.strViolation +
           "\nreplay: " + strReplay + " --trace\n" + stResult.strTrace;
}

// Four shards of seeds (CTest runs them side by side), every fault on; the access
// rule on for even seeds, off for odd ones (forged receipts then reach the senders).
class ProtoSimSeeds : public ::testing::TestWithParam<int> {};

TEST_P(ProtoSimSeeds, EveryFaultKeepsEveryInvariant) {
    const int nSeeds = SeedsPerShard();
    uint64_t un64Frames = 0, un64GivenUp = 0, un64Faults = 0, un64Delivered = 0;
    int64_t n64Slowest = 0;
    for (int i = 0; i < nSeeds; ++i) {
        STSimOptions_ stOptions;
        stOptions.un64Seed = static_cast<uint64_t>(GetParam() * 100000 + i + 1);
        stOptions.stFaults.bAcl = (stOptions.un64Seed % 2) == 0;
        const STSimResult_ stResult = SimRun(stOptions);
        ASSERT_TRUE(stResult.bOk) << Report(stOptions, stResult, nullptr);
        un64Frames += stResult.un64Frames;
        un64Delivered += stResult.un64Delivered;
        un64GivenUp += stResult.un64GivenUp;
        un64Faults += stResult.un64Faults;
        n64Slowest = std::max(n64Slowest, stResult.n64LastDeliveryAfterFaultsUs);
    }
    // The schedules did what they are for: frames went, faults happened.
    EXPECT_GT(un64Frames, static_cast<uint64_t>(nSeeds) * 100);
    EXPECT_GT(un64Delivered, un64Frames / 2);
    EXPECT_GT(un64Faults, static_cast<uint64_t>(nSeeds) * 5);
    EXPECT_LE(n64Slowest, STSimOptions_().n64BoundUs);
    printf(
        "%d schedules: %llu frames, %llu delivered, %llu given up, %llu faults, slowest "
        "backlog %lld ms after the faults stopped\n",
        nSeeds, static_cast<unsigned long long>(un64Frames),
        static_cast<unsigned long long>(un64Delivered),
        static_cast<unsigned long long>(un64GivenUp), static_cast<unsigned long long>(un64Faults),
        static_cast<long long>(n64Slowest / 1000));
}

INSTANTIATE_TEST_SUITE_P(Shards, ProtoSimSeeds, ::testing::Values(0, 1, 2, 3));

// A hole of the earlier logic: its switch, and a seed whose schedule (the faults that
// bring that hole out) the simulator fails there.
struct STEarlierCase_ {
    const char* lpszSwitch;
    uint64_t un64Seed;
    const char* lpszFinds;  // a word the violation must contain
};

void PrintTo(const STEarlierCase_& stCase, std::ostream* pOut) {
    *pOut << stCase.lpszSwitch << " seed " << stCase.un64Seed;
}

class ProtoSimEarlier : public ::testing::TestWithParam<STEarlierCase_> {};

TEST_P(ProtoSimEarlier, FoundThereAndMendedHere) {
    const STEarlierCase_& stCase = GetParam();
    STSimOptions_ stOptions;
    stOptions.un64Seed = stCase.un64Seed;
    stOptions.stFaults.bAcl = (stCase.un64Seed % 2) == 0;
    ASSERT_TRUE(SimEarlier(stCase.lpszSwitch, &stOptions));
    const STSimResult_ stEarlier = SimRun(stOptions);
    ASSERT_FALSE(stEarlier.bOk) << stCase.lpszSwitch << ": no violation at seed "
                                << stCase.un64Seed;
    EXPECT_NE(stEarlier.strViolation.find(stCase.lpszFinds), std::string::npos)
        << stEarlier.strViolation;
    // The same schedule on the logic as it is.
    stOptions.stEarlier = STProtoEarlier_();
    stOptions.bWallClockTimers = false;
    stOptions.bCheckCopies = true;
    const STSimResult_ stNow = SimRun(stOptions);
    EXPECT_TRUE(stNow.bOk) << Report(stOptions, stNow, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Holes, ProtoSimEarlier,
    ::testing::Values(
        // A receiver store restored older: a hole under the mark, never closed.
        STEarlierCase_{"floor-only-new", 1, "neither delivered nor given up"},
        // A frame beyond the receiver's packet size, kept and resent for ever.
        STEarlierCase_{"keep-oversize", 2, "neither delivered nor given up"},
        // A frame refused by the broker's own limit (0x95), kept for ever.
        STEarlierCase_{"keep-refused", 1, "neither delivered nor given up"},
        // A failed sender commit that used up its numbers.
        STEarlierCase_{"numbers-on-failure", 2, "neither delivered nor given up"},
        // A sender restarted again and again while its receiver is away.
        STEarlierCase_{"forget-after-8", 140, "twice or out of order"},
        // A forged receipt whose mark covers numbers never sent.
        STEarlierCase_{"confirm-unsent", 4, "left the sender though"},
        // Resends on a timer pile copies into an away receiver's queue.
        STEarlierCase_{"blind-resend", 3, "copies of frame"},
        // The broker loses its queues; no word from the receiver when it is back.
        STEarlierCase_{"no-hello", 33, "neither delivered nor given up"},
        // Frames that each open a stream of their own, without bound.
        STEarlierCase_{"unbounded-streams", 12, "streams stored for"},
        // Gap ages on the wall clock, which jumps.
        STEarlierCase_{"wall-clock", 4, "twice or out of order"}),
    [](const ::testing::TestParamInfo<STEarlierCase_>& stInfo) {
        std::string strName = stInfo.param.lpszSwitch;
        std::replace(strName.begin(), strName.end(), '-', '_');
        return strName;
    });

}  // namespace
}  // namespace coopkit_bridge
