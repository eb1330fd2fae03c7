// Pieces the bridge's files share: name rules, the inbound check, time.
#ifndef COOPKIT_BRIDGE_BRIDGE_INTERNAL_H_
#define COOPKIT_BRIDGE_BRIDGE_INTERNAL_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "coopkit/bridge.h"

namespace coopkit_bridge {

// A device name: 1 to 64 of [A-Za-z0-9_-] (it is one topic level).
bool BridgeValidDevice(const std::string& strName);
// A topic prefix: the device characters and '/' inside (not first, last or doubled).
bool BridgeValidPrefix(const std::string& strPrefix);
// Decimal digits only, no sign, no leading '+', value within [0, un64Max].
bool BridgeParseDecimal(const std::string& strText, uint64_t un64Max, uint64_t* pun64Value);

// The wire's topics. Data goes on "<prefix>/<src>/<dst>/<target>": the sender's
// device leads so that a broker's access rules can hold each device to its own name.
// A bridge subscribes "<prefix>/+/<own>/+", which also brings it the receipts its
// peers send back on "<prefix>/<receiver>/<sender>/$receipt". A device's heartbeat
// and will go on "<prefix>/<device>/$state".
std::string BridgeDataTopic(const std::string& strPrefix, const std::string& strSrc,
                            const std::string& strDst, uint32_t un32Target);
std::string BridgeSubscription(const std::string& strPrefix, const std::string& strOwn);
std::string BridgeReceiptTopic(const std::string& strPrefix, const std::string& strReceiver,
                               const std::string& strSender);
std::string BridgeStateTopic(const std::string& strPrefix, const std::string& strDevice);
// The protocol version data messages carry in their "v" property.
constexpr const char* kBridgeProtocolVersion = "1";

// An inbound message, decoded and checked.
struct STBridgeInbound_ {
    std::string strSrcDevice;  // from the topic, which the broker's access rules can check
    uint32_t un32Target = 0;
    uint32_t un32MsgId = 0;
    uint32_t un32SrcId = 0;
    uint64_t un64Incarnation = 0;
    uint64_t un64Seq = 0;
    uint64_t un64Floor = 0;  // 0 when not given
    uint32_t un32Crc = 0;
    uint64_t un64LowInc = 0;  // lowest incarnation the sender still holds frames of (0: not given)
    int nGone = 0;            // a number its sender gave up (EProtoGone_), 0 for a frame
};

enum EBridgeInboundResult_ {
    BRIDGE_IN_OK = 0,
    BRIDGE_IN_RECEIPT = 1,    // a peer's receipt for frames of ours (strSrcDevice is the peer)
    BRIDGE_IN_BAD_TOPIC = 2,  // not "<prefix>/<device>/<own device>/<decimal id>"
    BRIDGE_IN_BAD_PROPS = 3,  // a user property missing, repeated or not well formed
    BRIDGE_IN_TOO_LARGE = 4,  // payload beyond the configured limit
    BRIDGE_IN_NOT_OPEN = 5,   // target not opened to remote senders
    BRIDGE_IN_VERSION = 6,    // another protocol version (or none)
};

// Whether the frame's content matches its checksum (the header as this device, the
// receiver, sees it); a given-up number's checksum covers its empty payload.
bool BridgeInboundIntact(const std::string& strOwnDevice, const STBridgeInbound_& stIn,
                         const std::string& strPayload);

// Checks an arriving message (topic, user properties in arrival order, payload
// length) against the configuration. *pIn is filled whole for BRIDGE_IN_OK and for a
// well-formed data message that BRIDGE_IN_TOO_LARGE or BRIDGE_IN_NOT_OPEN refuses
// (pIn->un64Seq is then set), and pIn->strSrcDevice for BRIDGE_IN_RECEIPT and
// BRIDGE_IN_VERSION.
int BridgeDecodeInbound(const STBridgeConfig_& stConfig, const std::string& strTopic,
                        const std::vector<std::pair<std::string, std::string>>& vecProps,
                        uint64_t un64PayloadLen, STBridgeInbound_* pIn);
// A short text for a result code, for the log line of a refusal.
const char* BridgeInboundReason(int nResult);

// Seconds since the epoch (stored with inbound messages for the time to live).
int64_t BridgeNowSec();
// Microseconds since the epoch.
int64_t BridgeNowUs();
// Microseconds on the steady clock (CLOCK_MONOTONIC): for every time-out.
int64_t BridgeSteadyUs();

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_BRIDGE_INTERNAL_H_
