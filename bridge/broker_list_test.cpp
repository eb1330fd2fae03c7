#include "bridge/broker_list.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace coopkit_bridge {
namespace {

// Names resolve from a table; lookups are counted.
struct CFakeResolver {
    std::map<std::string, std::vector<std::string>> mapNames;
    std::map<std::string, int> mapLookups;
    FN_BrokerResolve_ Fn() {
        return [this](const std::string& strHost, int, std::string* pstrError) {
            ++mapLookups[strHost];
            auto it = mapNames.find(strHost);
            if (it == mapNames.end() || it->second.empty()) {
                *pstrError = "cannot resolve " + strHost + ": unknown name";
                return std::vector<std::string>();
            }
            return it->second;
        };
    }
};

std::vector<STBridgeBroker_> Brokers(std::initializer_list<const char*> lstHosts) {
    std::vector<STBridgeBroker_> vecBrokers;
    for (const char* lpszHost : lstHosts) {
        STBridgeBroker_ stBroker;
        stBroker.strHost = lpszHost;
        vecBrokers.push_back(stBroker);
    }
    return vecBrokers;
}

enum EStep { FAIL, CONNECT, LOST_STEADY, LOST_SHORT, TAKEN_OVER };

// One step: the endpoint Next must give, what happens there, the wait that must follow
// (a range, since waits are jittered) and the moves counted after it.
struct STStep {
    const char* lpszAddr;
    EStep eStep;
    int nWaitMin, nWaitMax;
    uint64_t un64Moves;
};

void RunSteps(CBrokerList* pList, const std::vector<STStep>& vecSteps) {
    for (size_t i = 0; i < vecSteps.size(); ++i) {
        const STStep& stStep = vecSteps[i];
        STBrokerEndpoint_ stEndpoint = pList->Next();
        ASSERT_EQ(stEndpoint.strAddr, stStep.lpszAddr) << "step " << i;
        int nWait = 0;
        switch (stStep.eStep) {
            case FAIL:
                nWait = pList->Failed();
                break;
            case CONNECT:
                pList->Connected();
                break;
            case LOST_STEADY:
                pList->Connected();
                nWait = pList->Lost(CBrokerList::kSteadySessionMs + 1, false);
                break;
            case LOST_SHORT:
                pList->Connected();
                nWait = pList->Lost(2000, false);
                break;
            case TAKEN_OVER:
                pList->Connected();
                nWait = pList->Lost(60000, true);
                break;
        }
        EXPECT_GE(nWait, stStep.nWaitMin) << "step " << i;
        EXPECT_LE(nWait, stStep.nWaitMax) << "step " << i;
        EXPECT_EQ(pList->Moves(), stStep.un64Moves) << "step " << i;
    }
}

// In order: a failure moves on at once, a whole failed round backs off, a lost session
// goes back to the first broker, and each change of broker between sessions is a move.
TEST(BrokerList, OrderedWalkBackOffAndReturn) {
    CFakeResolver resolver;
    resolver.mapNames = {{"a", {"10.0.0.1"}}, {"b", {"10.0.0.2"}}, {"c", {"10.0.0.3"}}};
    CBrokerList list(Brokers({"a", "b", "c"}), BRIDGE_CHOOSE_ORDERED, 7, 8000, resolver.Fn());
    RunSteps(&list, {
                        {"10.0.0.1", FAIL, 0, 0, 0},
                        {"10.0.0.2", FAIL, 0, 0, 0},
                        {"10.0.0.3", FAIL, 125, 250, 0},  // round 1
                        {"10.0.0.1", FAIL, 0, 0, 0},
                        {"10.0.0.2", FAIL, 0, 0, 0},
                        {"10.0.0.3", FAIL, 250, 500, 0},  // round 2 doubles
                        {"10.0.0.1", LOST_STEADY, 125, 250, 0},
                        {"10.0.0.1", FAIL, 0, 0, 0},             // the first broker died
                        {"10.0.0.2", LOST_STEADY, 125, 250, 1},  // moved to b
                        {"10.0.0.1", LOST_STEADY, 125, 250, 2},  // back on a: a move
                        {"10.0.0.1", CONNECT, 0, 0, 2},          // the same broker again: none
                    });
}

// A name with several addresses: each address in turn, then the next broker; the name
// is looked up again when the walk comes back to it; a name that does not resolve is a
// failure like any other.
TEST(BrokerList, EachAddressOfANameInTurn) {
    CFakeResolver resolver;
    resolver.mapNames = {{"cluster", {"10.0.0.1", "10.0.0.2", "fd00::3"}}, {"other", {"10.9.0.1"}}};
    CBrokerList list(Brokers({"cluster", "gone", "other"}), BRIDGE_CHOOSE_ORDERED, 7, 8000,
                     resolver.Fn());
    RunSteps(&list, {
                        {"10.0.0.1", FAIL, 0, 0, 0},
                        {"10.0.0.2", FAIL, 0, 0, 0},
                        {"fd00::3", FAIL, 0, 0, 0},
                        {"", FAIL, 0, 0, 0},  // "gone"
                        {"10.9.0.1", FAIL, 125, 250, 0},
                        {"10.0.0.1", FAIL, 0, 0, 0},
                        {"10.0.0.2", LOST_STEADY, 125, 250, 0},
                        {"10.0.0.1", CONNECT, 0, 0, 1},  // another node of the same name
                    });
    EXPECT_EQ(resolver.mapLookups["cluster"], 3);
    EXPECT_EQ(resolver.mapLookups["gone"], 1);
    CFakeResolver empty;
    CBrokerList listGone(Brokers({"gone"}), BRIDGE_CHOOSE_ORDERED, 7, 8000, empty.Fn());
    STBrokerEndpoint_ stEndpoint = listGone.Next();
    EXPECT_EQ(stEndpoint.strAddr, "");
    EXPECT_EQ(stEndpoint.strError, "cannot resolve gone: unknown name");
    EXPECT_EQ(stEndpoint.Name(), "gone:1883");
}

// A session the broker ends within seconds does not reset the back-off (it keeps
// doubling to the bound); a takeover waits the bound at once; a steady session resets.
TEST(BrokerList, ShortSessionsAndTakeoversKeepBackingOff) {
    CFakeResolver resolver;
    resolver.mapNames = {{"a", {"10.0.0.1"}}};
    CBrokerList list(Brokers({"a"}), BRIDGE_CHOOSE_ORDERED, 7, 4000, resolver.Fn());
    RunSteps(&list, {
                        {"10.0.0.1", LOST_SHORT, 125, 250, 0},
                        {"10.0.0.1", LOST_SHORT, 250, 500, 0},
                        {"10.0.0.1", FAIL, 500, 1000, 0},
                        {"10.0.0.1", LOST_SHORT, 1000, 2000, 0},
                        {"10.0.0.1", LOST_SHORT, 2000, 4000, 0},
                        {"10.0.0.1", FAIL, 2000, 4000, 0},  // the bound
                        {"10.0.0.1", LOST_STEADY, 125, 250, 0},
                        {"10.0.0.1", FAIL, 125, 250, 0},  // counting starts again
                        {"10.0.0.1", TAKEN_OVER, 2000, 4000, 0},
                        {"10.0.0.1", LOST_SHORT, 2000, 4000, 0},
                    });
}

// At random, bridges start spread over the list (seeded: the same seed, the same start)
// and then walk it in order from there; a lost session goes back to their own start.
TEST(BrokerList, RandomStartSpreadsAndThenRotates) {
    CFakeResolver resolver;
    resolver.mapNames = {{"a", {"10.0.0.1"}}, {"b", {"10.0.0.2"}}, {"c", {"10.0.0.3"}}};
    const std::vector<STBridgeBroker_> vecBrokers = Brokers({"a", "b", "c"});
    int aStarts[3] = {0, 0, 0};
    for (uint32_t un32Seed = 1; un32Seed <= 300; ++un32Seed) {
        CBrokerList list(vecBrokers, BRIDGE_CHOOSE_RANDOM, un32Seed, 8000, resolver.Fn());
        ASSERT_LT(list.StartPosition(), 3u);
        ++aStarts[list.StartPosition()];
    }
    for (int nStarts : aStarts) {
        EXPECT_GE(nStarts, 70);
        EXPECT_LE(nStarts, 130);
    }
    CBrokerList listOne(vecBrokers, BRIDGE_CHOOSE_RANDOM, 42, 8000, resolver.Fn());
    CBrokerList listSame(vecBrokers, BRIDGE_CHOOSE_RANDOM, 42, 8000, resolver.Fn());
    EXPECT_EQ(listOne.StartPosition(), listSame.StartPosition());
    const std::string aAddrs[3] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    const size_t unStart = listOne.StartPosition();
    RunSteps(&listOne, {
                           {aAddrs[unStart].c_str(), FAIL, 0, 0, 0},
                           {aAddrs[(unStart + 1) % 3].c_str(), LOST_STEADY, 125, 250, 0},
                           {aAddrs[unStart].c_str(), CONNECT, 0, 0, 1},
                       });
    // Ordered never starts elsewhere than the first, whatever the seed.
    for (uint32_t un32Seed = 1; un32Seed <= 20; ++un32Seed) {
        CBrokerList list(vecBrokers, BRIDGE_CHOOSE_ORDERED, un32Seed, 8000, resolver.Fn());
        EXPECT_EQ(list.StartPosition(), 0u);
    }
}

TEST(BrokerList, EndpointNames) {
    STBrokerEndpoint_ stEndpoint;
    stEndpoint.strHost = "node.local";
    stEndpoint.nPort = 1884;
    stEndpoint.strAddr = "10.0.0.1";
    EXPECT_EQ(stEndpoint.Name(), "node.local:1884");
    EXPECT_EQ(stEndpoint.Detail(), "node.local:1884 (10.0.0.1)");
    stEndpoint.strHost = stEndpoint.strAddr = "::1";
    EXPECT_EQ(stEndpoint.Detail(), "[::1]:1884");
}

}  // namespace
}  // namespace coopkit_bridge
