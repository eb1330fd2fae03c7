// The broker list's walk and back-off (see broker_list.h for the rules).
#include "bridge/broker_list.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

namespace coopkit_bridge {

namespace {

std::string HostPort(const std::string& strHost, int nPort) {
    // An IPv6 address holds colons of its own.
    if (strHost.find(':') != std::string::npos) {
        return "[" + strHost + "]:" + std::to_string(nPort);
    }
    return strHost + ":" + std::to_string(nPort);
}

}  // namespace

std::string STBrokerEndpoint_::Name() const {
    return HostPort(strHost, nPort);
}

std::string STBrokerEndpoint_::Detail() const {
    if (strAddr.empty() || strAddr == strHost) return Name();
    return Name() + " (" + strAddr + ")";
}

// Returns numeric addresses in the resolver's order, which is the order the walk tries them.
// *pstrError is written only when the result is empty, so the caller clears it first.
std::vector<std::string> BrokerResolveSystem(const std::string& strHost, int nPort,
                                             std::string* pstrError) {
    std::vector<std::string> vecAddrs;
    struct addrinfo stHints;
    memset(&stHints, 0, sizeof(stHints));
    stHints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    stHints.ai_socktype = SOCK_STREAM;
    struct addrinfo* pList = nullptr;
    const std::string strPort = std::to_string(nPort);
    int nRc = getaddrinfo(strHost.c_str(), strPort.c_str(), &stHints, &pList);
    if (nRc != 0) {
        *pstrError = "cannot resolve " + strHost + ": " + gai_strerror(nRc);
        return vecAddrs;
    }
    for (struct addrinfo* pAddr = pList; pAddr != nullptr; pAddr = pAddr->ai_next) {
        char szHost[NI_MAXHOST];
        if (getnameinfo(pAddr->ai_addr, pAddr->ai_addrlen, szHost, sizeof(szHost), nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            continue;
        }
        if (std::find(vecAddrs.begin(), vecAddrs.end(), szHost) == vecAddrs.end()) {
            vecAddrs.push_back(szHost);
        }
    }
    freeaddrinfo(pList);
    if (vecAddrs.empty()) *pstrError = "cannot resolve " + strHost + ": no address";
    return vecAddrs;
}

CBrokerList::CBrokerList(const std::vector<STBridgeBroker_>& vecBrokers, int nChoose,
                         uint32_t un32Seed, int nBackOffMaxMs, FN_BrokerResolve_ fnResolve)
    : m_vecBrokers(vecBrokers),
      m_fnResolve(std::move(fnResolve)),
      m_rand(un32Seed == 0 ? 1 : un32Seed),
      m_nBackOffMaxMs(nBackOffMaxMs < kBackOffFirstMs ? kBackOffFirstMs : nBackOffMaxMs) {
    // An empty list gets one default entry, so the modulo by the list's size here and in Advance
    // never divides by zero.
    if (m_vecBrokers.empty()) m_vecBrokers.push_back(STBridgeBroker_());
    if (nChoose == BRIDGE_CHOOSE_RANDOM) {
        m_unStart = static_cast<size_t>(m_rand() % m_vecBrokers.size());
    }
    NewRound(m_unStart);
}

void CBrokerList::NewRound(size_t unFrom) {
    m_unBroker = unFrom;
    m_unRoundStart = unFrom;
    m_unAddr = 0;
    m_bResolved = false;
}

// Gives the current endpoint without moving on; only Failed and Lost move the walk. When the
// lookup fails, strAddr stays empty and strError says why.
STBrokerEndpoint_ CBrokerList::Next() {
    const STBridgeBroker_& stBroker = m_vecBrokers[m_unBroker];
    if (!m_bResolved) {
        // A name is looked up each time the walk comes to it: a cluster's DNS entry may
        // change while the bridge runs.
        m_strResolveError.clear();
        m_vecAddrs = m_fnResolve(stBroker.strHost, stBroker.nPort, &m_strResolveError);
        m_bResolved = true;
        m_unAddr = 0;
    }
    STBrokerEndpoint_ stEndpoint;
    stEndpoint.unBroker = m_unBroker;
    stEndpoint.strHost = stBroker.strHost;
    stEndpoint.nPort = stBroker.nPort;
    if (m_unAddr < m_vecAddrs.size()) {
        stEndpoint.strAddr = m_vecAddrs[m_unAddr];
    } else {
        stEndpoint.strError =
            m_strResolveError.empty() ? "cannot resolve " + stBroker.strHost : m_strResolveError;
    }
    return stEndpoint;
}

// A broker whose lookup gave no address is left after one step, since 0 + 1 < 0 does not hold.
void CBrokerList::Advance() {
    if (m_bResolved && m_unAddr + 1 < m_vecAddrs.size()) {
        ++m_unAddr;
        return;
    }
    m_unBroker = (m_unBroker + 1) % m_vecBrokers.size();
    m_unAddr = 0;
    m_bResolved = false;
}

// The ceiling doubles with each round up to the maximum, and the wait is random between about half
// of it and all of it. With a first step of 1000 ms, round 3 shifts by 2: ceiling 4000, wait 2000
// to 4000. The shift stops at 20 to keep the 64-bit product in range.
int CBrokerList::BackOffMs() {
    const int nShift = m_nRounds <= 1 ? 0 : (m_nRounds - 1 < 20 ? m_nRounds - 1 : 20);
    const int64_t n64Ceil = static_cast<int64_t>(kBackOffFirstMs) << nShift;
    const int nCeilMs = static_cast<int>(n64Ceil < m_nBackOffMaxMs ? n64Ceil : m_nBackOffMaxMs);
    return nCeilMs / 2 + static_cast<int>(m_rand() % static_cast<unsigned>(nCeilMs / 2 + 1));
}

// Returns 0 to try the next endpoint at once, or a wait after a full round. Starting at a broker
// with two addresses followed by one with a single address, the calls return 0, 0, then a wait.
int CBrokerList::Failed() {
    Advance();
    // The index alone is not enough: while the first broker still has addresses to try, it also
    // equals the start, but m_bResolved is still true.
    if (m_unBroker == m_unRoundStart && !m_bResolved) {
        // Back where the round began: every address of every broker failed once.
        ++m_nRounds;
        return BackOffMs();
    }
    return 0;
}

// Must run before Failed or Lost moves the position. m_nRounds is left alone, because only the
// session's length, known in Lost, shows whether the broker is steady.
void CBrokerList::Connected() {
    STBrokerEndpoint_ stNow;
    stNow.strHost = m_vecBrokers[m_unBroker].strHost;
    stNow.nPort = m_vecBrokers[m_unBroker].nPort;
    if (m_unAddr < m_vecAddrs.size()) stNow.strAddr = m_vecAddrs[m_unAddr];
    const std::string strDetail = stNow.Detail();
    // The detail includes the address, so another address of the same broker counts as a move; the
    // first connection does not.
    if (m_bEverConnected && strDetail != m_strLastConnected) ++m_un64Moves;
    m_strLastConnected = strDetail;
    m_bEverConnected = true;
}

int CBrokerList::Lost(int64_t n64LastedMs, bool bTakenOver) {
    // The walk restarts at the first choice, not at the broker just lost, and looks its name up
    // again.
    NewRound(m_unStart);
    if (bTakenOver) {
        // Straight to the bound: the other client holds this identifier on purpose
        // (or by a cloned configuration) and will take it back at once.
        m_nRounds = 32;
        return BackOffMs();
    }
    if (n64LastedMs >= kSteadySessionMs) {
        m_nRounds = 0;
        const int nCeil = kBackOffFirstMs;
        return nCeil / 2 + static_cast<int>(m_rand() % static_cast<unsigned>(nCeil / 2 + 1));
    }
    // A short session counts like a failed round, so a broker that accepts and soon drops the
    // connection still meets growing waits.
    ++m_nRounds;
    return BackOffMs();
}

}  // namespace coopkit_bridge
