#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_internal.h"

namespace coopkit_bridge {
namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

const Props kGood = {{"msgid", "7"}, {"src-device", "field"}, {"src-id", "2"}, {"seq", "99"}};

STBridgeConfig_ Config() {
    STBridgeConfig_ stConfig;
    stConfig.strDevice = "depot";
    stConfig.strPrefix = "fleet/eu";
    stConfig.un32MaxPayload = 10;
    stConfig.vecOpen = {3};
    return stConfig;
}

Props With(const std::string& strName, const std::string& strValue) {
    Props vecProps;
    for (const auto& stProp : kGood) {
        vecProps.emplace_back(stProp.first, stProp.first == strName ? strValue : stProp.second);
    }
    return vecProps;
}

Props Without(const std::string& strName) {
    Props vecProps;
    for (const auto& stProp : kGood) {
        if (stProp.first != strName) vecProps.push_back(stProp);
    }
    return vecProps;
}

TEST(BridgeInbound, AcceptsAWellFormedMessage) {
    STBridgeInbound_ stIn;
    Props vecProps = kGood;
    vecProps.emplace_back("other", "ignored");
    ASSERT_EQ(BridgeDecodeInbound(Config(), "fleet/eu/depot/3", vecProps, 10, &stIn), BRIDGE_IN_OK);
    EXPECT_EQ(stIn.un32Target, 3u);
    EXPECT_EQ(stIn.un32MsgId, 7u);
    EXPECT_EQ(stIn.strSrcDevice, "field");
    EXPECT_EQ(stIn.un32SrcId, 2u);
    EXPECT_EQ(stIn.un64Seq, 99u);
}

TEST(BridgeInbound, RefusesEachFault) {
    Props vecTwice = kGood;
    vecTwice.emplace_back("seq", "100");
    struct Case {
        std::string strTopic;
        Props vecProps;
        uint64_t un64Len;
        int nExpected;
    };
    const Case aCases[] = {
        {"fleet/eu/depot/$state", {}, 6, BRIDGE_IN_STATE},
        {"fleet/eu/other/3", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/depot/3", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/eu/depot/", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/eu/depot/03", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/eu/depot/3/x", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/eu/depot/4294967296", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/eu/depot/3", Without("msgid"), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", Without("src-device"), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", Without("src-id"), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", Without("seq"), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", vecTwice, 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", With("seq", "0"), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", With("seq", "9223372036854775808"), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", With("msgid", "07"), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", With("msgid", "4294967296"), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", With("src-id", "-1"), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", With("src-device", "a/b"), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", With("src-device", ""), 1, BRIDGE_IN_BAD_PROPS},
        {"fleet/eu/depot/3", kGood, 11, BRIDGE_IN_TOO_LARGE},
        {"fleet/eu/depot/4", kGood, 1, BRIDGE_IN_NOT_OPEN},
        {"fleet/eu/depot/0", kGood, 0, BRIDGE_IN_NOT_OPEN},
    };
    for (const Case& stCase : aCases) {
        STBridgeInbound_ stIn;
        EXPECT_EQ(
            BridgeDecodeInbound(Config(), stCase.strTopic, stCase.vecProps, stCase.un64Len, &stIn),
            stCase.nExpected)
            << stCase.strTopic << " len " << stCase.un64Len;
        EXPECT_NE(BridgeInboundReason(stCase.nExpected), nullptr);
    }
}

}  // namespace
}  // namespace coopkit_bridge
