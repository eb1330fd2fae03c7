// Which broker (and which address of its name) the bridge tries next, and how long it
// waits before that. Pure: name resolution comes in as a function, time as returned
// waits, chance as a seed, so that every rule below is tested without a network.
//
// - The list is walked in order from a start position: the first broker ("ordered") or
//   one drawn from the seed ("random", which spreads a fleet over a cluster's nodes).
// - Each address a name resolves to is tried in turn before the next broker.
// - A failed attempt moves on at once; only a whole round of failures backs off,
//   doubling from kBackOffFirstMs up to the bound, each wait drawn from the upper half
//   of its interval so that devices that failed together do not return together.
// - A session that stood for a while and was then lost starts a new round at the start
//   position: that is how the bridge comes back to its preferred broker, and only then.
// - A session the broker ended soon after accepting it (taken over, refused, a bad
//   packet) counts as a failed round: accepting a session proves nothing if the broker
//   keeps ending it. A takeover (another client with this client identifier) waits the
//   whole bound at once, so two devices with the same name do not keep taking the
//   session from each other.
#ifndef COOPKIT_BRIDGE_BROKER_LIST_H_
#define COOPKIT_BRIDGE_BROKER_LIST_H_

#include <stdint.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "coopkit/bridge.h"

namespace coopkit_bridge {

// One connection attempt's target.
struct STBrokerEndpoint_ {
    size_t unBroker = 0;  // position in the list
    std::string strHost;  // as configured
    int nPort = 0;
    std::string strAddr;   // numeric address to connect to ("" if the name did not resolve)
    std::string strError;  // why it did not resolve
    // "host:port" as configured, and with the address when the name is not one.
    std::string Name() const;
    std::string Detail() const;
};

// Numeric addresses of a host name, in the resolver's order; empty with *pstrError.
typedef std::function<std::vector<std::string>(const std::string& strHost, int nPort,
                                               std::string* pstrError)>
    FN_BrokerResolve_;

// The system resolver (getaddrinfo, TCP), duplicates removed.
std::vector<std::string> BrokerResolveSystem(const std::string& strHost, int nPort,
                                             std::string* pstrError);

class CBrokerList {
  public:
    static constexpr int kBackOffFirstMs = 250;
    // A session that stood at least this long proves the broker works; a shorter one
    // ended by the broker does not reset the back-off.
    static constexpr int64_t kSteadySessionMs = 10000;

    CBrokerList(const std::vector<STBridgeBroker_>& vecBrokers, int nChoose, uint32_t un32Seed,
                int nBackOffMaxMs, FN_BrokerResolve_ fnResolve);

    // The endpoint of the next attempt (resolving the broker's name when the walk reaches
    // it; a name that does not resolve gives an endpoint without address, to be reported
    // and passed to Failed like any other failure).
    STBrokerEndpoint_ Next();
    // The attempt at the endpoint Next gave failed before a session stood. The wait in
    // milliseconds before the next attempt.
    int Failed();
    // The broker accepted the session at the endpoint Next gave.
    void Connected();
    // The session ended after n64LastedMs (by the broker or the network alike: a broker
    // that refuses a packet may just close); bTakenOver when the broker said another
    // client took it over. The wait in milliseconds before the next attempt, which goes
    // to the start position.
    int Lost(int64_t n64LastedMs, bool bTakenOver);

    size_t Size() const { return m_vecBrokers.size(); }
    size_t StartPosition() const { return m_unStart; }
    uint64_t Moves() const { return m_un64Moves; }
    // Failed rounds since the last steady session (what the back-off doubles on).
    int FailedRounds() const { return m_nRounds; }

  private:
    void Advance();
    void NewRound(size_t unFrom);
    int BackOffMs();

    std::vector<STBridgeBroker_> m_vecBrokers;
    FN_BrokerResolve_ m_fnResolve;
    std::minstd_rand m_rand;
    int m_nBackOffMaxMs;
    size_t m_unStart = 0;
    size_t m_unBroker = 0;
    size_t m_unRoundStart = 0;
    size_t m_unAddr = 0;
    bool m_bResolved = false;
    std::vector<std::string> m_vecAddrs;
    std::string m_strResolveError;
    int m_nRounds = 0;
    bool m_bEverConnected = false;
    std::string m_strLastConnected;  // Detail() of the endpoint of the last session
    uint64_t m_un64Moves = 0;
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_BROKER_LIST_H_
