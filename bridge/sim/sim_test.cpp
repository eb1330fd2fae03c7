// The protocol under the simulator: a fixed set of seeds with every fault, each of
// which must keep every invariant; and, per fault of the earlier logic, a seed that
// finds it there (so the simulator is shown to see what it is meant to see).
#include "bridge/sim/sim.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace coopkit_bridge {
namespace {

// Seeds per run: COOPKIT_SIM_SEEDS (the slow builds, valgrind and qemu, set fewer).
int SeedCount() {
    const char* lpszSeeds = getenv("COOPKIT_SIM_SEEDS");
    const int nSeeds = lpszSeeds != nullptr ? atoi(lpszSeeds) : 0;
    return nSeeds > 0 ? nSeeds : 200;
}

std::string Report(const STSimOptions_& stOptions, const STSimResult_& stResult) {
    return "seed " + std::to_string(stOptions.un64Seed) + ": " + stResult.strViolation +
           "\nreplay: bridge_sim_explore --seed " + std::to_string(stOptions.un64Seed) +
           " --trace\n" + stResult.strTrace;
}

TEST(ProtoSim, EveryFaultKeepsEveryInvariant) {
    const int nSeeds = SeedCount();
    uint64_t un64Frames = 0, un64GivenUp = 0, un64Faults = 0;
    int64_t n64Slowest = 0;
    for (int i = 1; i <= nSeeds; ++i) {
        STSimOptions_ stOptions;
        stOptions.un64Seed = static_cast<uint64_t>(i);
        stOptions.stFaults.bAcl = (i % 2) == 0;
        const STSimResult_ stResult = SimRun(stOptions);
        ASSERT_TRUE(stResult.bOk) << Report(stOptions, stResult);
        un64Frames += stResult.un64Frames;
        un64GivenUp += stResult.un64GivenUp;
        un64Faults += stResult.un64Faults;
        n64Slowest = std::max(n64Slowest, stResult.n64LastDeliveryAfterFaultsUs);
    }
    // The schedules did what they are for: frames went, faults happened, some frames
    // could only be given up.
    EXPECT_GT(un64Frames, static_cast<uint64_t>(nSeeds) * 100);
    EXPECT_GT(un64Faults, static_cast<uint64_t>(nSeeds) * 5);
    EXPECT_GT(un64GivenUp, 0u);
    RecordProperty("slowest_backlog_ms", static_cast<int>(n64Slowest / 1000));
}

// One switch of the earlier logic each, and a seed under which the simulator finds it.
struct STEarlierCase_ {
    const char* lpszName;
    void (*pfnSet)(STSimOptions_*);
    uint64_t un64Seed;
};

TEST(ProtoSim, FindsEachFaultOfTheEarlierLogic) {
    const STEarlierCase_ aCases[] = {
        {"floor only for new streams (store restored older, holes)",
         [](STSimOptions_* p) { p->stEarlier.bFloorOnlyNew = true; }, 0},
        {"refused and oversize frames kept for ever",
         [](STSimOptions_* p) { p->stEarlier.bKeepRefused = true; }, 0},
        {"failed commit uses up numbers",
         [](STSimOptions_* p) { p->stEarlier.bNumbersOnFailure = true; }, 0},
        {"8 incarnations per source, oldest forgotten",
         [](STSimOptions_* p) { p->stEarlier.bForgetAfter8 = true; }, 0},
        {"receipt confirms numbers never sent",
         [](STSimOptions_* p) {
             p->stEarlier.bConfirmUnsent = true;
             p->stFaults.bAcl = false;
         },
         0},
        {"blind resends pile up copies", [](STSimOptions_* p) { p->stEarlier.bBlindResend = true; },
         0},
        {"no word from a receiver that reconnects",
         [](STSimOptions_* p) {
             p->stEarlier.bNoHello = true;
             p->stEarlier.bBlindResend = true;
         },
         0},
        {"streams per source without bound",
         [](STSimOptions_* p) { p->stEarlier.bUnboundedStreams = true; }, 0},
        {"gap ages on the wall clock", [](STSimOptions_* p) { p->bWallClockTimers = true; }, 0},
    };
    for (const STEarlierCase_& stCase : aCases) {
        bool bFound = false;
        uint64_t un64Seed = 0;
        for (uint64_t s = 1; s <= 400 && !bFound; ++s) {
            STSimOptions_ stOptions;
            stOptions.un64Seed = stCase.un64Seed != 0 ? stCase.un64Seed : s;
            stCase.pfnSet(&stOptions);
            bFound = !SimRun(stOptions).bOk;
            un64Seed = stOptions.un64Seed;
        }
        EXPECT_TRUE(bFound) << stCase.lpszName;
        printf("%s: seed %llu\n", stCase.lpszName, static_cast<unsigned long long>(un64Seed));
    }
}

}  // namespace
}  // namespace coopkit_bridge
