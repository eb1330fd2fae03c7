// The bridge's XML configuration, parsed with coopkit's own parser and checked
// attribute by attribute, so that a mistake is reported where it is.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>

#include "bridge/bridge_internal.h"
#include "coopkit/xml.h"

namespace coopkit_bridge {

namespace {

using GNS_COMMSOCKET::THRD_TvkXMLAttribute;
using GNS_COMMSOCKET::THRD_TvkXMLElement;

// Upper bound given to Number wherever the value then goes into a uint32_t, so the narrowing casts
// after it cannot cut anything off.
constexpr uint64_t kMaxU32 = 4294967295ULL;
// A frame's burst is capped at 16 MiB with its 12-byte header.
constexpr uint64_t kMaxPayloadLimit = 16777216ULL - 12;
// 1048576 bytes. A file of exactly this size is still accepted, and one byte more is refused by
// ReadFile.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Spelled out as ASCII ranges, so the answer doesn't change with the locale as isalnum's can.
// Device names, prefix levels and host names share this set; '/', '.' and ':' are left out, and
// the callers that permit them test for them separately.
bool IsDeviceChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The attributes of one element, with the value's quotes taken off.
class CElementAttrs {
  public:
    // Copies the name and every attribute into strings of its own, so the checks below work
    // without going back to the parser's tree. A constructor has no way to return an error, so a
    // repeated attribute is only noted here and reported later by OnlyKnown.
    CElementAttrs(const std::string& strFile, THRD_TvkXMLElement* pElement)
        : m_strFile(strFile), m_strName(pElement->lpszName ? pElement->lpszName : "") {
        int nCursor = 0;
        while (THRD_TvkXMLAttribute* pAttr =
                   GNS_COMMSOCKET::THRD_TvkEnumAttributes(pElement, &nCursor)) {
            std::string strValue = pAttr->lpszValue ? pAttr->lpszValue : "";
            // The quotes come off only as a matching pair: "8883" with its quotes, six characters,
            // becomes 8883, while a lone quote stays and fails the later value checks. A quoted
            // empty value becomes an empty string that Has still counts as given.
            if (strValue.size() >= 2 && (strValue[0] == '"' || strValue[0] == '\'') &&
                strValue.back() == strValue[0]) {
                strValue = strValue.substr(1, strValue.size() - 2);
            }
            std::string strName = pAttr->lpszName ? pAttr->lpszName : "";
            // The map keeps one value per name, so without this note the later value would
            // silently replace the earlier one.
            if (m_mapValues.count(strName) != 0) m_strRepeated = strName;
            m_mapValues[strName] = strValue;
        }
    }

    // Fails on an attribute not in the list (a typo would otherwise pass unseen).
    bool OnlyKnown(std::initializer_list<const char*> lstKnown, std::string* pstrError) const {
        // The readers call OnlyKnown before using any value, which is what makes a repeated
        // attribute an error instead of a case of the last one winning. at() cannot throw here,
        // because the noted name was also stored in the map.
        if (!m_strRepeated.empty()) {
            return Fail(m_strRepeated, m_mapValues.at(m_strRepeated), "given twice", pstrError);
        }
        // The map is sorted by name, so with several unknown attributes the one reported is the
        // first in sort order, not the first in the file.
        for (const auto& [strName, strValue] : m_mapValues) {
            bool bKnown = false;
            for (const char* lpszKnown : lstKnown) bKnown = bKnown || strName == lpszKnown;
            if (!bKnown) return Fail(strName, strValue, "unknown attribute", pstrError);
        }
        return true;
    }

    bool Has(const char* lpszName) const { return m_mapValues.count(lpszName) != 0; }
    // Gives an empty string both for an absent attribute and for one given as empty; callers that
    // must tell the two apart ask Has first.
    std::string Get(const char* lpszName) const {
        auto it = m_mapValues.find(lpszName);
        return it == m_mapValues.end() ? "" : it->second;
    }

    // Checks presence, not content: an empty value passes, so readers that need text test for it
    // themselves.
    bool Require(const char* lpszName, std::string* pstrError) const {
        if (Has(lpszName)) return true;
        *pstrError = m_strFile + ": <" + m_strName + "> attribute \"" + lpszName + "\" is required";
        return false;
    }

    // An optional number within [un64Min, un64Max]; *pun64Value keeps its default when absent.
    bool Number(const char* lpszName, uint64_t un64Min, uint64_t un64Max, uint64_t* pun64Value,
                std::string* pstrError) const {
        // Callers load the current default into *pun64Value before the call, so an absent
        // attribute simply leaves it there, and the caller can store the result without asking
        // whether it was given.
        if (!Has(lpszName)) return true;
        uint64_t un64Value = 0;
        // BridgeParseDecimal enforces the upper bound while it reads the digits, and the lower
        // bound is tested here. The output is written only after both hold.
        if (!BridgeParseDecimal(Get(lpszName), un64Max, &un64Value) || un64Value < un64Min) {
            return Fail(lpszName, Get(lpszName),
                        "expected a whole number from " + std::to_string(un64Min) + " to " +
                            std::to_string(un64Max),
                        pstrError);
        }
        *pun64Value = un64Value;
        return true;
    }

    // Returns false in every case, so that a reader can report and leave in one statement. A port
    // of 0 on the hub in bridge.xml gives: bridge.xml: <Hub> port="0": expected a whole number
    // from 1 to 65535.
    bool Fail(const std::string& strAttr, const std::string& strValue, const std::string& strWhy,
              std::string* pstrError) const {
        *pstrError =
            m_strFile + ": <" + m_strName + "> " + strAttr + "=\"" + strValue + "\": " + strWhy;
        return false;
    }

  private:
    std::string m_strFile;
    std::string m_strName;
    std::map<std::string, std::string> m_mapValues;
    // Empty as long as no repeat was seen; with several repeats it holds the last one met.
    std::string m_strRepeated;
};

// The first element named exactly "Bridge": at the top, or inside the declaration
// element, under which the parser places what follows "<?xml ...?>".
THRD_TvkXMLElement* FindBridgeElement(THRD_TvkXMLElement* pParent, int nDepth) {
    // Ordinary elements are not entered, so a <Bridge> nested inside some other element is not
    // found. Declarations are followed at most two levels down: the root's children are searched
    // at depth 0, and a declaration met at depth 2 is passed over.
    int nCursor = 0;
    while (THRD_TvkXMLElement* pChild = GNS_COMMSOCKET::THRD_TvkEnumElements(pParent, &nCursor)) {
        if (pChild->lpszName != nullptr && strcmp(pChild->lpszName, "Bridge") == 0) return pChild;
        if (pChild->bDeclaration && nDepth < 2) {
            if (THRD_TvkXMLElement* pFound = FindBridgeElement(pChild, nDepth + 1)) return pFound;
        }
    }
    return nullptr;
}

// Appends to *pstrData, so the caller passes an empty string; the size limit counts whatever is
// already in it.
bool ReadFile(const std::string& strPath, std::string* pstrData, std::string* pstrError) {
    FILE* pFile = fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        *pstrError = strPath + ": cannot open: " + strerror(errno);
        return false;
    }
    char szBuf[8192];
    size_t unRead;
    while ((unRead = fread(szBuf, 1, sizeof(szBuf), pFile)) > 0) {
        pstrData->append(szBuf, unRead);
        // Leaves the loop as soon as the limit is passed, so a huge or endless file costs at most
        // one 8192-byte block beyond it. The test after fclose turns this early exit into the
        // error.
        if (pstrData->size() > kMaxConfigBytes) break;
    }
    fclose(pFile);
    if (pstrData->size() > kMaxConfigBytes) {
        *pstrError = strPath + ": larger than 1 MiB, not a bridge configuration";
        return false;
    }
    return true;
}

// A file named in the configuration, taken relative to the configuration's directory.
std::string Resolve(const std::string& strConfigPath, const std::string& strName) {
    // An empty name stays empty instead of turning into the directory itself. ReadTls relies on
    // this when cert and key are absent.
    if (strName.empty() || strName[0] == '/') return strName;
    size_t unSlash = strConfigPath.rfind('/');
    // A configuration path without a slash lies in the working directory, where the bare name
    // already points.
    if (unSlash == std::string::npos) return strName;
    // The slash is kept in the first part: /etc/coop/bridge.xml with store.db gives
    // /etc/coop/store.db.
    return strConfigPath.substr(0, unSlash + 1) + strName;
}

bool ValidIpv4(const std::string& strAddr) {
    unsigned a, b, c, d;
    char cExtra;
    if (sscanf(strAddr.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &cExtra) != 4) return false;
    // sscanf's %u skips leading blanks and accepts a sign, so the characters are checked on their
    // own as well.
    for (char ch : strAddr) {
        if (!(ch == '.' || (ch >= '0' && ch <= '9'))) return false;
    }
    // Three digits can reach 999, so each part still needs its range check.
    return a < 256 && b < 256 && c < 256 && d < 256;
}

// Checks length and characters, not whether the name resolves. 253 is the longest a DNS name can
// be in text form, and ':' lets IPv6 addresses through.
bool ValidHost(const std::string& strHost) {
    if (strHost.empty() || strHost.size() > 253) return false;
    for (char c : strHost) {
        if (!(IsDeviceChar(c) || c == '.' || c == ':')) return false;
    }
    return true;
}

// What the element readers share during one load. strFile serves both as the start of error
// messages and as the base for Resolve; pConfig is not owned and points at the configuration that
// BridgeLoadConfig is building.
struct CParseState {
    std::string strFile;
    STBridgeConfig_* pConfig;
    std::set<std::string> setSingles;  // elements already seen
    std::set<uint32_t> setLocalIds;    // Route and Open identifiers
};

bool ReadBridge(CParseState* pState, const CElementAttrs& attrs, std::string* pstrError) {
    STBridgeConfig_* pConfig = pState->pConfig;
    if (!attrs.OnlyKnown({"device", "prefix"}, pstrError)) return false;
    if (!attrs.Require("device", pstrError)) return false;
    pConfig->strDevice = attrs.Get("device");
    if (!BridgeValidDevice(pConfig->strDevice)) {
        return attrs.Fail("device", pConfig->strDevice, "expected 1-64 of A-Z a-z 0-9 _ -",
                          pstrError);
    }
    // Without the attribute the prefix already in the configuration stays. An empty prefix is not
    // a way to ask for none: BridgeValidPrefix refuses it.
    if (attrs.Has("prefix")) {
        pConfig->strPrefix = attrs.Get("prefix");
        if (!BridgeValidPrefix(pConfig->strPrefix)) {
            return attrs.Fail("prefix", pConfig->strPrefix,
                              "expected levels of A-Z a-z 0-9 _ - joined by '/'", pstrError);
        }
    }
    return true;
}

bool ReadHub(CParseState* pState, const CElementAttrs& attrs, std::string* pstrError) {
    STBridgeConfig_* pConfig = pState->pConfig;
    if (!attrs.OnlyKnown({"address", "port", "id"}, pstrError)) return false;
    if (!attrs.Require("port", pstrError)) return false;
    if (attrs.Has("address")) {
        pConfig->strHubAddr = attrs.Get("address");
        if (!ValidIpv4(pConfig->strHubAddr)) {
            return attrs.Fail("address", pConfig->strHubAddr, "expected a dotted IPv4 address",
                              pstrError);
        }
    }
    // Number works on 64 bits while the fields are narrower, so the values pass through locals and
    // are cast once the ranges are known to hold. The port starts at 0 because it is required and
    // will be overwritten; the id starts at its default.
    uint64_t un64Port = 0, un64Id = pConfig->un32HubId;
    if (!attrs.Number("port", 1, 65535, &un64Port, pstrError)) return false;
    if (!attrs.Number("id", 0, kMaxU32, &un64Id, pstrError)) return false;
    pConfig->nHubPort = static_cast<int>(un64Port);
    pConfig->un32HubId = static_cast<uint32_t>(un64Id);
    return true;
}

// <Broker> may come several times, in order of preference. The session settings
// (keep-alive, back-off bound, how the first broker is chosen) belong to the bridge, not
// to one broker, so they are taken from the first <Broker> only.
bool ReadBroker(CParseState* pState, const CElementAttrs& attrs, std::string* pstrError) {
    STBridgeConfig_* pConfig = pState->pConfig;
    // Taken before push_back below, after which the list is no longer empty and the first broker
    // could not be told from the rest.
    const bool bFirst = pConfig->vecBrokers.empty();
    if (bFirst) {
        if (!attrs.OnlyKnown({"host", "port", "keepalive", "reconnectMax", "choose"}, pstrError)) {
            return false;
        }
    } else {
        // Comes before OnlyKnown, which would call these names unknown attributes and hide the
        // real reason, that they stand on the wrong <Broker>.
        for (const char* lpszSession : {"keepalive", "reconnectMax", "choose"}) {
            if (attrs.Has(lpszSession)) {
                return attrs.Fail(lpszSession, attrs.Get(lpszSession),
                                  "session settings go on the first <Broker> only", pstrError);
            }
        }
        if (!attrs.OnlyKnown({"host", "port"}, pstrError)) return false;
    }
    if (!attrs.Require("host", pstrError)) return false;
    STBridgeBroker_ stBroker;
    stBroker.strHost = attrs.Get("host");
    if (!ValidHost(stBroker.strHost)) {
        return attrs.Fail("host", stBroker.strHost, "expected a host name or address", pstrError);
    }
    uint64_t un64Port = static_cast<uint64_t>(stBroker.nPort);
    if (!attrs.Number("port", 1, 65535, &un64Port, pstrError)) return false;
    stBroker.nPort = static_cast<int>(un64Port);
    // Both parts must match, so the same host on another port counts as a different broker. An
    // omitted port is compared as its default value.
    for (const STBridgeBroker_& stSeen : pConfig->vecBrokers) {
        if (stSeen.strHost == stBroker.strHost && stSeen.nPort == stBroker.nPort) {
            return attrs.Fail("host", stBroker.strHost,
                              "this broker (host and port) is already listed", pstrError);
        }
    }
    pConfig->vecBrokers.push_back(stBroker);
    if (!bFirst) return true;

    // The first broker is kept twice, as the head of vecBrokers and in these two fields, so a
    // change to one needs the same change to the other.
    pConfig->strBrokerHost = stBroker.strHost;
    pConfig->nBrokerPort = stBroker.nPort;
    uint64_t un64Keep = static_cast<uint64_t>(pConfig->nKeepAlive);
    // MQTT's keep-alive is 16 bits; libmosquitto wants at least 5 seconds.
    if (!attrs.Number("keepalive", 5, 65535, &un64Keep, pstrError)) return false;
    // A large fleet raises the bound so that devices come back over minutes, not all
    // within seconds of a broker's restart.
    uint64_t un64Reconnect = static_cast<uint64_t>(pConfig->nReconnectMaxSec);
    if (!attrs.Number("reconnectMax", 1, 3600, &un64Reconnect, pstrError)) return false;
    // Both session numbers are stored only after both have passed their checks.
    pConfig->nKeepAlive = static_cast<int>(un64Keep);
    pConfig->nReconnectMaxSec = static_cast<int>(un64Reconnect);
    if (attrs.Has("choose")) {
        static const std::map<std::string, int> s_mapChoose = {{"ordered", BRIDGE_CHOOSE_ORDERED},
                                                               {"random", BRIDGE_CHOOSE_RANDOM}};
        auto it = s_mapChoose.find(attrs.Get("choose"));
        if (it == s_mapChoose.end()) {
            return attrs.Fail("choose", attrs.Get("choose"), "expected ordered or random",
                              pstrError);
        }
        pConfig->nChoose = it->second;
    }
    return true;
}

bool ReadHeartbeat(CParseState* pState, const CElementAttrs& attrs, std::string* pstrError) {
    if (!attrs.OnlyKnown({"interval"}, pstrError)) return false;
    uint64_t un64Interval = static_cast<uint64_t>(pState->pConfig->nHeartbeatSec);
    if (!attrs.Number("interval", 1, 3600, &un64Interval, pstrError)) return false;
    pState->pConfig->nHeartbeatSec = static_cast<int>(un64Interval);
    return true;
}

bool ReadStore(CParseState* pState, const CElementAttrs& attrs, std::string* pstrError) {
    STBridgeConfig_* pConfig = pState->pConfig;
    if (!attrs.OnlyKnown({"path", "maxMessages", "maxBytes", "synchronous", "ttl"}, pstrError)) {
        return false;
    }
    if (!attrs.Require("path", pstrError)) return false;
    // Tested before Resolve, which would hand an empty name back unchanged and leave the store
    // without a file.
    if (attrs.Get("path").empty()) return attrs.Fail("path", "", "expected a file name", pstrError);
    pConfig->strStorePath = Resolve(pState->strFile, attrs.Get("path"));
    uint64_t un64Ttl = pConfig->un32TtlSec;
    // The two limits are 64-bit fields, so Number writes straight into them; ttl goes through a
    // local because its field is 32 bits. The chain stops at the first bad value, so *pstrError
    // describes that one.
    if (!attrs.Number("maxMessages", 1, 1000000000ULL, &pConfig->un64MaxMessages, pstrError) ||
        !attrs.Number("maxBytes", 1, 1ULL << 40, &pConfig->un64MaxBytes, pstrError) ||
        !attrs.Number("ttl", 1, kMaxU32, &un64Ttl, pstrError)) {
        return false;
    }
    pConfig->un32TtlSec = static_cast<uint32_t>(un64Ttl);
    if (attrs.Has("synchronous")) {
        static const std::map<std::string, int> s_mapSync = {
            {"off", BRIDGE_SYNC_OFF}, {"normal", BRIDGE_SYNC_NORMAL}, {"full", BRIDGE_SYNC_FULL}};
        auto it = s_mapSync.find(attrs.Get("synchronous"));
        if (it == s_mapSync.end()) {
            return attrs.Fail("synchronous", attrs.Get("synchronous"),
                              "expected off, normal or full", pstrError);
        }
        pConfig->nSynchronous = it->second;
    }
    return true;
}

bool ReadTls(CParseState* pState, const CElementAttrs& attrs, std::string* pstrError) {
    STBridgeConfig_* pConfig = pState->pConfig;
    if (!attrs.OnlyKnown({"ca", "cert", "key"}, pstrError)) return false;
    if (!attrs.Require("ca", pstrError)) return false;
    // Comparing the two answers is an exclusive or: both given or both absent passes, one alone
    // fails.
    if (attrs.Has("cert") != attrs.Has("key")) {
        // Names the attribute that is present, since the message quotes a value and the absent one
        // has none to show.
        const char* lpszGiven = attrs.Has("cert") ? "cert" : "key";
        return attrs.Fail(lpszGiven, attrs.Get(lpszGiven), "cert and key go together", pstrError);
    }
    pConfig->bTls = true;
    pConfig->strTlsCa = Resolve(pState->strFile, attrs.Get("ca"));
    pConfig->strTlsCert = Resolve(pState->strFile, attrs.Get("cert"));
    pConfig->strTlsKey = Resolve(pState->strFile, attrs.Get("key"));
    return true;
}

// Only the password file's path is kept; the file is not opened here, so a missing one does not
// make this reader fail.
bool ReadAuth(CParseState* pState, const CElementAttrs& attrs, std::string* pstrError) {
    STBridgeConfig_* pConfig = pState->pConfig;
    if (!attrs.OnlyKnown({"user", "passwordFile"}, pstrError)) return false;
    if (!attrs.Require("user", pstrError) || !attrs.Require("passwordFile", pstrError)) {
        return false;
    }
    pConfig->strUser = attrs.Get("user");
    if (pConfig->strUser.empty()) return attrs.Fail("user", "", "expected a user name", pstrError);
    pConfig->strPasswordFile = Resolve(pState->strFile, attrs.Get("passwordFile"));
    return true;
}

bool ReadLimits(CParseState* pState, const CElementAttrs& attrs, std::string* pstrError) {
    if (!attrs.OnlyKnown({"maxPayload"}, pstrError)) return false;
    // The limit may be 0 and at most 16777204, which fits the 32-bit field.
    uint64_t un64Max = pState->pConfig->un32MaxPayload;
    if (!attrs.Number("maxPayload", 0, kMaxPayloadLimit, &un64Max, pstrError)) return false;
    pState->pConfig->un32MaxPayload = static_cast<uint32_t>(un64Max);
    return true;
}

// Route and Open draw on one set of identifiers, so an Open cannot reuse a Route's id, nor the
// reverse. The clash with the hub's id is left to CheckIdentifiers, because <Hub> may come later
// in the file.
bool ReadLocalId(CParseState* pState, const CElementAttrs& attrs, uint32_t* pun32Id,
                 std::string* pstrError) {
    uint64_t un64Id = 0;
    if (!attrs.Require("id", pstrError) || !attrs.Number("id", 0, kMaxU32, &un64Id, pstrError)) {
        return false;
    }
    *pun32Id = static_cast<uint32_t>(un64Id);
    // insert tells through second whether the number was new. Numbers are compared, not text, so
    // id 07 clashes with id 7.
    if (!pState->setLocalIds.insert(*pun32Id).second) {
        return attrs.Fail("id", attrs.Get("id"), "identifier already used by a Route or Open",
                          pstrError);
    }
    return true;
}

bool ReadRoute(CParseState* pState, const CElementAttrs& attrs, std::string* pstrError) {
    if (!attrs.OnlyKnown({"id", "device", "target"}, pstrError)) return false;
    STBridgeRoute_ stRoute;
    if (!ReadLocalId(pState, attrs, &stRoute.un32Id, pstrError)) return false;
    if (!attrs.Require("device", pstrError) || !attrs.Require("target", pstrError)) return false;
    stRoute.strDevice = attrs.Get("device");
    if (!BridgeValidDevice(stRoute.strDevice)) {
        return attrs.Fail("device", stRoute.strDevice, "expected 1-64 of A-Z a-z 0-9 _ -",
                          pstrError);
    }
    uint64_t un64Target = 0;
    if (!attrs.Number("target", 0, kMaxU32, &un64Target, pstrError)) return false;
    stRoute.un32Target = static_cast<uint32_t>(un64Target);
    // Reached only after every check has passed, so the list holds complete routes, in file order.
    pState->pConfig->vecRoutes.push_back(stRoute);
    return true;
}

bool ReadOpen(CParseState* pState, const CElementAttrs& attrs, std::string* pstrError) {
    if (!attrs.OnlyKnown({"id"}, pstrError)) return false;
    uint32_t un32Id = 0;
    if (!ReadLocalId(pState, attrs, &un32Id, pstrError)) return false;
    pState->pConfig->vecOpen.push_back(un32Id);
    return true;
}

typedef bool (*PFN_ReadElement)(CParseState*, const CElementAttrs&, std::string*);

// One row per element allowed inside <Bridge>. bSingle forbids a second occurrence and bRequired
// demands at least one; <Broker> is required but not single, so it may come one or more times.
struct STElementKind_ {
    const char* lpszName;
    PFN_ReadElement pfnRead;
    bool bSingle;
    bool bRequired;
};

// ReadChildren takes all its knowledge of elements from this table, so a new element needs a
// reader and a row here. The row order decides which missing element is reported first.
const STElementKind_ kElementKinds[] = {
    {"Hub", ReadHub, true, true},
    {"Broker", ReadBroker, false, true},
    {"Store", ReadStore, true, true},
    {"Tls", ReadTls, true, false},
    {"Auth", ReadAuth, true, false},
    {"Limits", ReadLimits, true, false},
    {"Route", ReadRoute, false, false},
    {"Open", ReadOpen, false, false},
    {"Heartbeat", ReadHeartbeat, true, false},
};

// Runs the readers in file order, so no reader may count on another element having been read
// before it.
bool ReadChildren(CParseState* pState, THRD_TvkXMLElement* pBridge, std::string* pstrError) {
    int nCursor = 0;
    while (THRD_TvkXMLElement* pChild = GNS_COMMSOCKET::THRD_TvkEnumElements(pBridge, &nCursor)) {
        std::string strName = pChild->lpszName ? pChild->lpszName : "";
        const STElementKind_* pKind = nullptr;
        for (const STElementKind_& stKind : kElementKinds) {
            if (strName == stKind.lpszName) pKind = &stKind;
        }
        if (pKind == nullptr) {
            *pstrError = pState->strFile + ": <" + strName + ">: unknown element inside <Bridge>";
            return false;
        }
        if (pKind->bSingle && pState->setSingles.count(strName) != 0) {
            *pstrError = pState->strFile + ": <" + strName + ">: given more than once";
            return false;
        }
        // Repeatable elements are recorded too, because the check for required elements below
        // looks for <Broker> in this same set.
        pState->setSingles.insert(strName);
        if (!pKind->pfnRead(pState, CElementAttrs(pState->strFile, pChild), pstrError)) {
            return false;
        }
    }
    // Has to wait until all children are read, as the elements may come in any order.
    for (const STElementKind_& stKind : kElementKinds) {
        if (stKind.bRequired && pState->setSingles.count(stKind.lpszName) == 0) {
            *pstrError = pState->strFile + ": <" + stKind.lpszName + ">: required element missing";
            return false;
        }
    }
    return true;
}

// Local identifiers must not be the hub's own: its frames never reach the hooks.
bool CheckIdentifiers(const CParseState& stState, std::string* pstrError) {
    // Runs after ReadChildren, when the hub's id is final, whether given or left at its default,
    // and the set of local ids is complete. A default hub id therefore clashes just as a written
    // one does.
    const STBridgeConfig_& stConfig = *stState.pConfig;
    if (stState.setLocalIds.count(stConfig.un32HubId) != 0) {
        *pstrError = stState.strFile + ": <Hub> id=\"" + std::to_string(stConfig.un32HubId) +
                     "\": also used by a Route or Open";
        return false;
    }
    return true;
}

}  // namespace

bool BridgeValidDevice(const std::string& strName) {
    if (strName.empty() || strName.size() > 64) return false;
    for (char c : strName) {
        if (!IsDeviceChar(c)) return false;
    }
    return true;
}

// Refuses empty levels wherever they could arise: a slash at either end, or two in a row. site/a
// passes, while /site, site/ and site//a do not.
bool BridgeValidPrefix(const std::string& strPrefix) {
    if (strPrefix.empty() || strPrefix.size() > 256) return false;
    if (strPrefix.front() == '/' || strPrefix.back() == '/') return false;
    char cLast = 0;
    for (char c : strPrefix) {
        if (c == '/' && cLast == '/') return false;
        if (c != '/' && !IsDeviceChar(c)) return false;
        cLast = c;
    }
    return true;
}

// Takes digits alone, with no sign or blanks, though leading zeros are accepted. Twenty characters
// are enough for the largest 64-bit number, 18446744073709551615. *pun64Value is untouched on
// failure.
bool BridgeParseDecimal(const std::string& strText, uint64_t un64Max, uint64_t* pun64Value) {
    if (strText.empty() || strText.size() > 20) return false;
    uint64_t un64Value = 0;
    for (char c : strText) {
        if (c < '0' || c > '9') return false;
        // The bound is tested before multiplying, so the sum cannot overflow. With a maximum of
        // 65535, the text 65536 reaches 6553 and then digit 6: (65535 - 6) / 10 is 6552, less than
        // 6553, so it is refused. For a last digit of 5 the quotient is 6553, and 65535 passes.
        uint64_t un64Digit = static_cast<uint64_t>(c - '0');
        // The digit alone may pass a small bound (the difference would wrap).
        if (un64Digit > un64Max || un64Value > (un64Max - un64Digit) / 10) return false;
        un64Value = un64Value * 10 + un64Digit;
    }
    *pun64Value = un64Value;
    return true;
}

// Goes from file to text, to parsed tree, to the <Bridge> element, to a local configuration, and
// stops at the first error with its message in *pstrError. *pConfig is assigned only at the very
// end, so after a failure the caller still holds its earlier settings.
bool BridgeLoadConfig(const std::string& strPath, STBridgeConfig_* pConfig,
                      std::string* pstrError) {
    std::string strText;
    if (!ReadFile(strPath, &strText, pstrError)) return false;
    // The parser gets a C string and would stop at the first NUL, so whatever follows it would be
    // dropped without a word.
    if (strText.find('\0') != std::string::npos) {
        *pstrError = strPath + ": holds a NUL byte, not a bridge configuration";
        return false;
    }
    GNS_COMMSOCKET::THRD_TvkXMLResults stResults;
    memset(&stResults, 0, sizeof(stResults));
    // Ties the tree to its own delete function, so that every return below releases it. pBridge
    // points into this tree and must not outlive pRoot.
    std::unique_ptr<THRD_TvkXMLElement, void (*)(THRD_TvkXMLElement*)> pRoot(
        GNS_COMMSOCKET::THRD_TvkParseXML(strText.c_str(), &stResults),
        GNS_COMMSOCKET::THRD_TvkDeleteRoot);
    if (!pRoot) {
        *pstrError = strPath + ":" + std::to_string(stResults.nLine) + ":" +
                     std::to_string(stResults.nColumn) + ": " +
                     GNS_COMMSOCKET::THRD_TvkGetError(stResults.eError);
        return false;
    }
    THRD_TvkXMLElement* pBridge = FindBridgeElement(pRoot.get(), 0);
    if (pBridge == nullptr) {
        *pstrError = strPath + ": <Bridge>: no such element";
        return false;
    }
    // A fresh configuration supplies the defaults, so an attribute left out takes its default and
    // not a value the caller had in *pConfig.
    STBridgeConfig_ stConfig;
    CParseState stState;
    stState.strFile = strPath;
    stState.pConfig = &stConfig;
    // The order matters: CheckIdentifiers needs the ids that ReadChildren collects, and && keeps a
    // later step from running on a half-read configuration.
    if (!ReadBridge(&stState, CElementAttrs(strPath, pBridge), pstrError) ||
        !ReadChildren(&stState, pBridge, pstrError) || !CheckIdentifiers(stState, pstrError)) {
        return false;
    }
    *pConfig = stConfig;
    return true;
}

}  // namespace coopkit_bridge
