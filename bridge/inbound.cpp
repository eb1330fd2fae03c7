// The check every arriving MQTT message passes before anything of it is stored or
// reaches the hub: topic, user properties, size, and whether the target is open.
#include <time.h>

#include <algorithm>

#include "bridge/bridge_internal.h"

namespace coopkit_bridge {

namespace {

constexpr uint64_t kMaxU32 = 4294967295ULL;

// Numbers on the wire are written one way only ("7", never "07"), so that one
// message cannot be spelled several ways past a check.
bool ParseCanonical(const std::string& strText, uint64_t un64Max, uint64_t* pun64Value) {
    if (strText.size() > 1 && strText[0] == '0') return false;
    return BridgeParseDecimal(strText, un64Max, pun64Value);
}

// The four properties a bridge sends; others are allowed and passed over.
struct STWanted_ {
    const char* lpszName;
    std::string strValue;
    int nSeen = 0;
};

}  // namespace

std::string BridgeDataTopic(const std::string& strPrefix, const std::string& strSrc,
                            const std::string& strDst, uint32_t un32Target) {
    return strPrefix + "/" + strSrc + "/" + strDst + "/" + std::to_string(un32Target);
}

std::string BridgeSubscription(const std::string& strPrefix, const std::string& strOwn) {
    return strPrefix + "/+/" + strOwn + "/+";
}

std::string BridgeReceiptTopic(const std::string& strPrefix, const std::string& strReceiver,
                               const std::string& strSender) {
    return strPrefix + "/" + strReceiver + "/" + strSender + "/$receipt";
}

std::string BridgeStateTopic(const std::string& strPrefix, const std::string& strDevice) {
    return strPrefix + "/" + strDevice + "/$state";
}

int BridgeDecodeInbound(const STBridgeConfig_& stConfig, const std::string& strTopic,
                        const std::vector<std::pair<std::string, std::string>>& vecProps,
                        uint64_t un64PayloadLen, STBridgeInbound_* pIn) {
    const std::string strOwn = stConfig.strPrefix + "/" + stConfig.strDevice + "/";
    if (strTopic.size() <= strOwn.size() || strTopic.compare(0, strOwn.size(), strOwn) != 0) {
        return BRIDGE_IN_BAD_TOPIC;
    }
    const std::string strLevel = strTopic.substr(strOwn.size());
    if (strLevel == "$state") return BRIDGE_IN_STATE;
    uint64_t un64Target = 0;
    if (!ParseCanonical(strLevel, kMaxU32, &un64Target)) return BRIDGE_IN_BAD_TOPIC;

    STWanted_ aWanted[4] = {
        {"msgid", "", 0}, {"src-device", "", 0}, {"src-id", "", 0}, {"seq", "", 0}};
    for (const auto& [strName, strValue] : vecProps) {
        for (STWanted_& stWanted : aWanted) {
            if (strName == stWanted.lpszName) {
                stWanted.strValue = strValue;
                ++stWanted.nSeen;
            }
        }
    }
    for (const STWanted_& stWanted : aWanted) {
        if (stWanted.nSeen != 1) return BRIDGE_IN_BAD_PROPS;
    }
    uint64_t un64MsgId = 0, un64SrcId = 0, un64Seq = 0;
    if (!ParseCanonical(aWanted[0].strValue, kMaxU32, &un64MsgId) ||
        !BridgeValidDevice(aWanted[1].strValue) ||
        !ParseCanonical(aWanted[2].strValue, kMaxU32, &un64SrcId) ||
        !ParseCanonical(aWanted[3].strValue, INT64_MAX, &un64Seq) || un64Seq == 0) {
        return BRIDGE_IN_BAD_PROPS;
    }
    if (un64PayloadLen > stConfig.un32MaxPayload) return BRIDGE_IN_TOO_LARGE;
    const auto un32Target = static_cast<uint32_t>(un64Target);
    if (std::find(stConfig.vecOpen.begin(), stConfig.vecOpen.end(), un32Target) ==
        stConfig.vecOpen.end()) {
        return BRIDGE_IN_NOT_OPEN;
    }
    pIn->un32Target = un32Target;
    pIn->un32MsgId = static_cast<uint32_t>(un64MsgId);
    pIn->strSrcDevice = aWanted[1].strValue;
    pIn->un32SrcId = static_cast<uint32_t>(un64SrcId);
    pIn->un64Seq = un64Seq;
    return BRIDGE_IN_OK;
}

const char* BridgeInboundReason(int nResult) {
    switch (nResult) {
        case BRIDGE_IN_OK:
            return "accepted";
        case BRIDGE_IN_STATE:
            return "state topic";
        case BRIDGE_IN_BAD_TOPIC:
            return "topic is not <prefix>/<device>/<id>";
        case BRIDGE_IN_BAD_PROPS:
            return "user properties msgid, src-device, src-id, seq missing or malformed";
        case BRIDGE_IN_TOO_LARGE:
            return "payload beyond the limit";
        case BRIDGE_IN_NOT_OPEN:
            return "target not open to remote senders";
        default:
            return "refused";
    }
}

int64_t BridgeNowSec() {
    return static_cast<int64_t>(time(nullptr));
}

int64_t BridgeNowUs() {
    struct timespec stNow;
    clock_gettime(CLOCK_REALTIME, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
}

}  // namespace coopkit_bridge
