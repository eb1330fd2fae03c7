// Runs the simulator over many seeds (or replays one with its whole trace):
//   bridge_sim_explore --from N --count M [--acl 0|1]   exit 1 at the first violation
//   bridge_sim_explore --seed N [--trace]               one run, its trace on failure
//   --earlier NAME                                      on a switch of the earlier logic
//   --reuse                                             a sender store and its clock both
//                                                       go back (outside the guarantee)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bridge/sim/sim.h"

// The exit status tells the endings apart: 0 when no run failed, 1 at the first violation, 2 for a
// bad argument or an unknown NAME.
int main(int argc, char** argv) {
    using namespace coopkit_bridge;
    uint64_t un64From = 1, un64Count = 1000;
    bool bTrace = false, bOne = false, bReuse = false;
    int nAcl = -1;
    const char* lpszEarlier = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--trace") == 0) {
            bTrace = true;
        } else if (strcmp(argv[i], "--reuse") == 0) {
            bReuse = true;
        } else if (i + 1 < argc && strcmp(argv[i], "--seed") == 0) {
            // An option that needs a value matches only when one follows, so a trailing --seed
            // falls through to the usage text. Options apply left to right: "--seed 5 --count 3"
            // runs seeds 5, 6 and 7.
            un64From = strtoull(argv[++i], nullptr, 10);
            un64Count = 1;
            bOne = true;
        } else if (i + 1 < argc && strcmp(argv[i], "--from") == 0) {
            un64From = strtoull(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && strcmp(argv[i], "--count") == 0) {
            un64Count = strtoull(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && strcmp(argv[i], "--acl") == 0) {
            nAcl = atoi(argv[++i]);
        } else if (i + 1 < argc && strcmp(argv[i], "--earlier") == 0) {
            lpszEarlier = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: %s [--seed N [--trace]] [--from N --count M] [--acl 0|1] "
                    "[--earlier NAME] [--reuse]\n  NAME: %s\n",
                    argv[0], SimEarlierNames());
            return 2;
        }
    }
    const time_t tStart = time(nullptr);
    uint64_t un64Frames = 0, un64Faults = 0, un64GivenUp = 0;
    int64_t n64Slowest = 0;
    for (uint64_t s = un64From; s < un64From + un64Count; ++s) {
        STSimOptions_ stOptions;
        stOptions.un64Seed = s;
        stOptions.bTrace = bTrace;
        // Without --acl the parity of the seed decides, as in the tests: seed 4 runs with the
        // access rule, seed 7 without it. A value of 1 forces it on, 0 forces it off.
        stOptions.stFaults.bAcl = nAcl < 0 ? (s % 2) == 0 : nAcl == 1;
        stOptions.stFaults.bRollbackClockBack = bReuse;
        // SimEarlier puts its own fault set in place of this one and takes over only bAcl, so the
        // access rule has to be chosen before this call.
        if (lpszEarlier != nullptr && !SimEarlier(lpszEarlier, &stOptions)) {
            fprintf(stderr, "unknown --earlier %s (%s)\n", lpszEarlier, SimEarlierNames());
            return 2;
        }
        const STSimResult_ stResult = SimRun(stOptions);
        un64Frames += stResult.un64Frames;
        un64Faults += stResult.un64Faults;
        un64GivenUp += stResult.un64GivenUp;
        // A maximum, since the bound applies to each run and a sum would say nothing about it.
        if (stResult.n64LastDeliveryAfterFaultsUs > n64Slowest) {
            n64Slowest = stResult.n64LastDeliveryAfterFaultsUs;
        }
        // strTrace holds the last events, or the whole run with --trace. Returning here skips the
        // summary, so its "0 violations" is printed only when no run failed.
        if (!stResult.bOk) {
            printf("seed %llu: %s\n%s", static_cast<unsigned long long>(s),
                   stResult.strViolation.c_str(), stResult.strTrace.c_str());
            return 1;
        }
        if (bOne) printf("seed %llu: ok\n", static_cast<unsigned long long>(s));
    }
    // Simulated microseconds are cut to whole milliseconds, 2345678 giving 2345, while the last
    // figure is real elapsed seconds.
    printf(
        "%llu schedules from seed %llu: 0 violations; %llu frames, %llu faults, %llu given up, "
        "slowest backlog %lld ms after the faults stopped; %lld s\n",
        static_cast<unsigned long long>(un64Count), static_cast<unsigned long long>(un64From),
        static_cast<unsigned long long>(un64Frames), static_cast<unsigned long long>(un64Faults),
        static_cast<unsigned long long>(un64GivenUp), static_cast<long long>(n64Slowest / 1000),
        static_cast<long long>(time(nullptr) - tStart));
    return 0;
}
