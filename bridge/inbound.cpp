// The check every arriving MQTT message passes before anything of it is stored or
// reaches the hub: topic, user properties, size, and whether the target is open.
#include <time.h>

#include <algorithm>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "bridge/proto/types.h"

namespace coopkit_bridge {

namespace {

// Bounds the target, msgid and src-id, so that the later casts to uint32_t lose nothing.
constexpr uint64_t kMaxU32 = 4294967295ULL;

// Numbers on the wire are written one way only ("7", never "07"), so that one
// message cannot be spelled several ways past a check.
bool ParseCanonical(const std::string& strText, uint64_t un64Max, uint64_t* pun64Value) {
    // The length test lets a single "0" through; only a zero with more digits behind it is
    // refused.
    if (strText.size() > 1 && strText[0] == '0') return false;
    return BridgeParseDecimal(strText, un64Max, pun64Value);
}

// The properties a bridge sends; others are allowed and passed over.
struct STWanted_ {
    const char* lpszName;
    std::string strValue;
    // A count and not a flag, so that a property sent twice can be told from one sent once;
    // strValue holds the last value seen.
    int nSeen = 0;
};

}  // namespace

std::string BridgeDataTopic(const std::string& strPrefix, const std::string& strSrc,
                            const std::string& strDst, uint32_t un32Target) {
    return strPrefix + "/" + strSrc + "/" + strDst + "/" + std::to_string(un32Target);
}

// Each + matches exactly one level, so this one filter brings in data frames and receipts
// addressed to this device from every source. State topics have one level fewer and do not match.
std::string BridgeSubscription(const std::string& strPrefix, const std::string& strOwn) {
    return strPrefix + "/+/" + strOwn + "/+";
}

// The receiver stands in the source place, since it is the one publishing; the sender's own
// BridgeSubscription filter therefore picks the receipt up.
std::string BridgeReceiptTopic(const std::string& strPrefix, const std::string& strReceiver,
                               const std::string& strSender) {
    return strPrefix + "/" + strReceiver + "/" + strSender + "/$receipt";
}

std::string BridgeStateTopic(const std::string& strPrefix, const std::string& strDevice) {
    return strPrefix + "/" + strDevice + "/$state";
}

// Checks run in a fixed order: topic, version, receipt, presence of the properties, their values,
// then this device's limits. The first failure decides the result. On a bad topic *pIn is left
// untouched; on a bad version, bad properties or a receipt only strSrcDevice is set; for the
// results after that all fields are filled.
int BridgeDecodeInbound(const STBridgeConfig_& stConfig, const std::string& strTopic,
                        const std::vector<std::pair<std::string, std::string>>& vecProps,
                        uint64_t un64PayloadLen, STBridgeInbound_* pIn) {
    // "<prefix>/<src>/<own>/<last>"
    const std::string strPrefix = stConfig.strPrefix + "/";
    // The prefix is compared with its closing slash, so "fleet/eu" does not match a topic under
    // "fleet/europe".
    if (strTopic.compare(0, strPrefix.size(), strPrefix) != 0) return BRIDGE_IN_BAD_TOPIC;
    const size_t unSrcEnd = strTopic.find('/', strPrefix.size());
    if (unSrcEnd == std::string::npos) return BRIDGE_IN_BAD_TOPIC;
    const std::string strSrc = strTopic.substr(strPrefix.size(), unSrcEnd - strPrefix.size());
    const std::string strOwn = "/" + stConfig.strDevice + "/";
    // unSrcEnd points at the slash behind the source, and strOwn starts with that slash. For
    // "fleet/eu/depot/3" the source reads as "depot", but "/3" is not "/depot/", so the topic is
    // refused.
    if (!BridgeValidDevice(strSrc) || strTopic.compare(unSrcEnd, strOwn.size(), strOwn) != 0) {
        return BRIDGE_IN_BAD_TOPIC;
    }
    // Takes everything that is left, further slashes included, so "3/x" arrives here whole and
    // fails as a number.
    const std::string strLevel = strTopic.substr(unSrcEnd + strOwn.size());
    const bool bReceipt = strLevel == "$receipt";
    uint64_t un64Target = 0;
    if (!bReceipt && !ParseCanonical(strLevel, kMaxU32, &un64Target)) return BRIDGE_IN_BAD_TOPIC;

    // The order matters, as the code below goes by index: 0 is the version, 1 to 5 are required, 6
    // to 8 are optional. A new property needs the array size and these ranges changed with it.
    STWanted_ aWanted[9] = {{"v", "", 0},     {"inc", "", 0},     {"seq", "", 0},
                            {"msgid", "", 0}, {"src-id", "", 0},  {"crc", "", 0},
                            {"floor", "", 0}, {"low-inc", "", 0}, {"gone", "", 0}};
    for (const auto& [strName, strValue] : vecProps) {
        for (STWanted_& stWanted : aWanted) {
            if (strName == stWanted.lpszName) {
                stWanted.strValue = strValue;
                ++stWanted.nSeen;
            }
        }
    }
    // Set before the properties are looked at, so the caller can name the sender even when they
    // are refused.
    pIn->strSrcDevice = strSrc;
    // The version is judged before the other properties, and for receipts too: a message of
    // another version gets BRIDGE_IN_VERSION, even if the rest would not parse either.
    if (aWanted[0].nSeen != 1 || aWanted[0].strValue != kBridgeProtocolVersion) {
        return BRIDGE_IN_VERSION;
    }
    // A receipt needs no property but the version, and its payload is only measured here, not
    // read.
    if (bReceipt) {
        return un64PayloadLen > stConfig.un32MaxPayload ? BRIDGE_IN_TOO_LARGE : BRIDGE_IN_RECEIPT;
    }
    for (int i = 1; i < 6; ++i) {
        if (aWanted[i].nSeen != 1) return BRIDGE_IN_BAD_PROPS;
    }
    // The optional ones (older senders send neither low-inc nor gone) at most once.
    for (int i = 6; i < 9; ++i) {
        if (aWanted[i].nSeen > 1) return BRIDGE_IN_BAD_PROPS;
    }
    uint64_t un64Inc = 0, un64Seq = 0, un64MsgId = 0, un64SrcId = 0, un64Floor = 0;
    uint64_t un64LowInc = 0, un64Gone = 0;
    uint32_t un32Crc = 0;
    // Sequence numbers start at 1 and stay within a signed 64-bit integer. A floor must lie
    // between 1 and the message's own number: with seq 99, 90 passes and 100 is refused. As floor
    // and gone may not be sent as 0, a 0 in the result means the property was absent. The upper
    // bound on gone lets the inbox use it as an index into its per-reason counts.
    if (!BridgeParseHex64(aWanted[1].strValue, &un64Inc) ||
        !ParseCanonical(aWanted[2].strValue, INT64_MAX, &un64Seq) || un64Seq == 0 ||
        !ParseCanonical(aWanted[3].strValue, kMaxU32, &un64MsgId) ||
        !ParseCanonical(aWanted[4].strValue, kMaxU32, &un64SrcId) ||
        !BridgeParseHex32(aWanted[5].strValue, &un32Crc) ||
        (aWanted[6].nSeen == 1 && (!ParseCanonical(aWanted[6].strValue, INT64_MAX, &un64Floor) ||
                                   un64Floor == 0 || un64Floor > un64Seq)) ||
        (aWanted[7].nSeen == 1 && !BridgeParseHex64(aWanted[7].strValue, &un64LowInc)) ||
        (aWanted[8].nSeen == 1 &&
         (!ParseCanonical(aWanted[8].strValue, PROTO_GONE_COUNT - 1, &un64Gone) ||
          un64Gone == 0))) {
        return BRIDGE_IN_BAD_PROPS;
    }
    const auto un32Target = static_cast<uint32_t>(un64Target);
    pIn->un32Target = un32Target;
    pIn->un32MsgId = static_cast<uint32_t>(un64MsgId);
    pIn->un32SrcId = static_cast<uint32_t>(un64SrcId);
    pIn->un64Incarnation = un64Inc;
    pIn->un64Seq = un64Seq;
    pIn->un64Floor = un64Floor;
    pIn->un32Crc = un32Crc;
    pIn->un64LowInc = un64LowInc;
    pIn->nGone = static_cast<int>(un64Gone);
    // Refusals by this device's own settings come last, with the frame decoded: the
    // sender is told it was taken care of, and does not send it again.
    if (un64PayloadLen > stConfig.un32MaxPayload) return BRIDGE_IN_TOO_LARGE;
    // With an empty list no target is open, and every data frame ends here.
    if (std::find(stConfig.vecOpen.begin(), stConfig.vecOpen.end(), un32Target) ==
        stConfig.vecOpen.end()) {
        return BRIDGE_IN_NOT_OPEN;
    }
    return BRIDGE_IN_OK;
}

// Rebuilds the frame head from the decoded fields, with this device as the destination, and
// compares its checksum with the one sent. This covers the addressing and numbering as well as the
// payload. It needs a stIn that BridgeDecodeInbound has filled completely.
bool BridgeInboundIntact(const std::string& strOwnDevice, const STBridgeInbound_& stIn,
                         const std::string& strPayload) {
    STFrameHead_ stHead;
    stHead.strSrcDevice = stIn.strSrcDevice;
    stHead.strDstDevice = strOwnDevice;
    stHead.un32Target = stIn.un32Target;
    stHead.un64Incarnation = stIn.un64Incarnation;
    stHead.un64Seq = stIn.un64Seq;
    stHead.un32MsgId = stIn.un32MsgId;
    stHead.un32SrcId = stIn.un32SrcId;
    return BridgeFrameChecksum(stHead, strPayload) == stIn.un32Crc;
}

// Returns string literals, so the result is never null and need not be freed; an unknown code gets
// the general text.
const char* BridgeInboundReason(int nResult) {
    switch (nResult) {
        case BRIDGE_IN_OK:
            return "accepted";
        case BRIDGE_IN_RECEIPT:
            return "receipt";
        case BRIDGE_IN_BAD_TOPIC:
            return "topic is not <prefix>/<device>/<this device>/<id>";
        case BRIDGE_IN_BAD_PROPS:
            return "user properties inc, seq, msgid, src-id, crc missing or malformed (or floor, "
                   "low-inc, gone malformed)";
        case BRIDGE_IN_TOO_LARGE:
            return "payload beyond the limit";
        case BRIDGE_IN_NOT_OPEN:
            return "target not open to remote senders";
        case BRIDGE_IN_VERSION:
            return "protocol version is not 1 (user property v)";
        default:
            return "refused";
    }
}

int64_t BridgeNowSec() {
    return static_cast<int64_t>(time(nullptr));
}

// Wall clock time, which can jump when the clock is set; use BridgeSteadyUs to measure how long
// something took.
int64_t BridgeNowUs() {
    struct timespec stNow;
    clock_gettime(CLOCK_REALTIME, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
}

// Does not jump when the clock is set, but its starting point is arbitrary: compare values only
// with others from the same boot, and do not show them as dates.
int64_t BridgeSteadyUs() {
    struct timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
}

}  // namespace coopkit_bridge
