// Fuzzes the bridge's check of arriving MQTT messages (topic, user properties,
// payload size) against a fixed configuration.
//
// Input: the topic, then name/value pairs of user properties, each piece ended by a
// NUL byte; an empty name ends the properties and the rest is the payload.
// Properties: the check never fails on any input; a message it accepts is for an
// open identifier on this device's own topic from a valid source device named by
// the topic, carries protocol version 1 and each required property exactly once
// with its value read back unchanged, a floor (if any) not above its number, and a
// payload within the limit; a receipt names a valid peer.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "fuzz/fuzz_check.h"

namespace {

const coopkit_bridge::STBridgeConfig_& Config() {
    static coopkit_bridge::STBridgeConfig_ s_stConfig = [] {
        coopkit_bridge::STBridgeConfig_ stConfig;
        stConfig.strDevice = "depot";
        stConfig.strPrefix = "coopkit/eu";
        stConfig.un32MaxPayload = 64;
        stConfig.vecOpen = {3, 4294967295u};
        return stConfig;
    }();
    return s_stConfig;
}

// The next NUL-ended piece from the cursor; false when no NUL is left.
bool NextPiece(const uint8_t* pData, size_t nSize, size_t* pnPos, std::string* pstrPiece) {
    size_t nEnd = *pnPos;
    while (nEnd < nSize && pData[nEnd] != 0) ++nEnd;
    if (nEnd >= nSize) return false;
    pstrPiece->assign(reinterpret_cast<const char*>(pData) + *pnPos, nEnd - *pnPos);
    *pnPos = nEnd + 1;
    return true;
}

std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& vecProps,
                    const char* lpszName, int* pnSeen) {
    std::string strValue;
    *pnSeen = 0;
    for (const auto& [strName, strPropValue] : vecProps) {
        if (strName == lpszName) {
            strValue = strPropValue;
            ++*pnSeen;
        }
    }
    return strValue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    size_t nPos = 0;
    std::string strTopic;
    if (!NextPiece(pData, nSize, &nPos, &strTopic)) return 0;
    std::vector<std::pair<std::string, std::string>> vecProps;
    std::string strName, strValue;
    while (NextPiece(pData, nSize, &nPos, &strName) && !strName.empty() &&
           NextPiece(pData, nSize, &nPos, &strValue)) {
        vecProps.emplace_back(strName, strValue);
    }
    const uint64_t un64PayloadLen = nSize - nPos;

    coopkit_bridge::STBridgeInbound_ stIn;
    const int nResult =
        coopkit_bridge::BridgeDecodeInbound(Config(), strTopic, vecProps, un64PayloadLen, &stIn);
    FUZZ_CHECK(nResult >= coopkit_bridge::BRIDGE_IN_OK &&
               nResult <= coopkit_bridge::BRIDGE_IN_VERSION);
    FUZZ_CHECK(coopkit_bridge::BridgeInboundReason(nResult) != nullptr);
    if (nResult == coopkit_bridge::BRIDGE_IN_RECEIPT) {
        FUZZ_CHECK(coopkit_bridge::BridgeValidDevice(stIn.strSrcDevice));
        FUZZ_CHECK(strTopic == "coopkit/eu/" + stIn.strSrcDevice + "/depot/$receipt");
    }
    if (nResult != coopkit_bridge::BRIDGE_IN_OK) return 0;

    FUZZ_CHECK(coopkit_bridge::BridgeValidDevice(stIn.strSrcDevice));
    FUZZ_CHECK(strTopic == coopkit_bridge::BridgeDataTopic("coopkit/eu", stIn.strSrcDevice, "depot",
                                                           stIn.un32Target));
    const auto& vecOpen = Config().vecOpen;
    FUZZ_CHECK(std::find(vecOpen.begin(), vecOpen.end(), stIn.un32Target) != vecOpen.end());
    FUZZ_CHECK(un64PayloadLen <= Config().un32MaxPayload);
    int nSeen = 0;
    FUZZ_CHECK(ValueOf(vecProps, "v", &nSeen) == "1" && nSeen == 1);
    FUZZ_CHECK(ValueOf(vecProps, "msgid", &nSeen) == std::to_string(stIn.un32MsgId) && nSeen == 1);
    FUZZ_CHECK(ValueOf(vecProps, "src-id", &nSeen) == std::to_string(stIn.un32SrcId) && nSeen == 1);
    FUZZ_CHECK(ValueOf(vecProps, "seq", &nSeen) == std::to_string(stIn.un64Seq) && nSeen == 1);
    FUZZ_CHECK(ValueOf(vecProps, "inc", &nSeen) ==
                   coopkit_bridge::BridgeHex64(stIn.un64Incarnation) &&
               nSeen == 1);
    FUZZ_CHECK(ValueOf(vecProps, "crc", &nSeen) == coopkit_bridge::BridgeHex32(stIn.un32Crc) &&
               nSeen == 1);
    FUZZ_CHECK(stIn.un64Seq > 0 && stIn.un64Seq <= static_cast<uint64_t>(INT64_MAX));
    const std::string strFloor = ValueOf(vecProps, "floor", &nSeen);
    FUZZ_CHECK(nSeen == 0 ? stIn.un64Floor == 0
                          : nSeen == 1 && strFloor == std::to_string(stIn.un64Floor) &&
                                stIn.un64Floor >= 1 && stIn.un64Floor <= stIn.un64Seq);
    return 0;
}
