/*
 * Checks the decoding of arriving messages against one good set of properties and a fixed
 * configuration. The first test follows an accepted frame field by field and also covers the topic
 * builders. The second runs a table in which entries depart from the good message and name the
 * result they must give. The helpers With, Without and Plus derive those variants by changing,
 * dropping or adding a property, so that a row shows only what differs.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_internal.h"

namespace coopkit_bridge {
namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

// Holds the required properties and the optional floor. The optional low-inc and gone are left
// out, so that a test can add them once without making a duplicate.
const Props kGood = {{"v", "1"},      {"inc", "00000000000000ff"}, {"seq", "99"},  {"msgid", "7"},
                     {"src-id", "2"}, {"crc", "0badf00d"},         {"floor", "90"}};

// The prefix has two levels, so a decoder that took the source from a fixed level would fail. The
// limit of 10 bytes and the single open target 3 are what the boundary cases below lean on.
STBridgeConfig_ Config() {
    STBridgeConfig_ stConfig;
    stConfig.strDevice = "depot";
    stConfig.strPrefix = "fleet/eu";
    stConfig.un32MaxPayload = 10;
    stConfig.vecOpen = {3};
    return stConfig;
}

// Replaces a value in place and keeps the order. A name that kGood lacks changes nothing, so
// low-inc and gone have to come through Plus.
Props With(const std::string& strName, const std::string& strValue) {
    Props vecProps;
    for (const auto& stProp : kGood) {
        vecProps.emplace_back(stProp.first, stProp.first == strName ? strValue : stProp.second);
    }
    return vecProps;
}

// Drops the property altogether, which is a different case from leaving it with an empty value.
Props Without(const std::string& strName) {
    Props vecProps;
    for (const auto& stProp : kGood) {
        if (stProp.first != strName) vecProps.push_back(stProp);
    }
    return vecProps;
}

// kGood with a property added unCount times.
Props Plus(const std::string& strName, const std::string& strValue, size_t unCount = 1) {
    Props vecProps = kGood;
    for (size_t i = 0; i < unCount; ++i) vecProps.emplace_back(strName, strValue);
    return vecProps;
}

TEST(BridgeInbound, AcceptsAWellFormedMessageAndTakesTheSourceFromTheTopic) {
    STBridgeInbound_ stIn;
    // Neither added name is in the decoder's table, so both are passed over; the source stays
    // "field", the level in the topic, whatever "src-device" claims.
    Props vecProps = kGood;
    vecProps.emplace_back("other", "ignored");
    vecProps.emplace_back("src-device", "forged");
    // A payload of 10 bytes is exactly the limit and must still pass.
    ASSERT_EQ(BridgeDecodeInbound(Config(), "fleet/eu/field/depot/3", vecProps, 10, &stIn),
              BRIDGE_IN_OK);
    EXPECT_EQ(stIn.strSrcDevice, "field");
    EXPECT_EQ(stIn.un32Target, 3u);
    EXPECT_EQ(stIn.un32MsgId, 7u);
    EXPECT_EQ(stIn.un32SrcId, 2u);
    // Hex ff is 255: the incarnation is read as hexadecimal, while seq and the ids are decimal.
    EXPECT_EQ(stIn.un64Incarnation, 255u);
    EXPECT_EQ(stIn.un64Seq, 99u);
    EXPECT_EQ(stIn.un64Floor, 90u);
    EXPECT_EQ(stIn.un32Crc, 0x0badf00du);
    // stIn is used again on purpose: its floor is still 90 from the call before, so the 0 expected
    // next proves that an absent property overwrites the old value.
    EXPECT_EQ(BridgeDecodeInbound(Config(), "fleet/eu/field/depot/3", Without("floor"), 10, &stIn),
              BRIDGE_IN_OK);
    EXPECT_EQ(stIn.un64Floor, 0u);
    // An older sender's frame says neither; a newer one's low incarnation and a number
    // it gave up are read.
    EXPECT_EQ(stIn.un64LowInc, 0u);
    EXPECT_EQ(stIn.nGone, 0);
    vecProps = kGood;
    vecProps.emplace_back("low-inc", "00000000000000f0");
    vecProps.emplace_back("gone", "2");
    ASSERT_EQ(BridgeDecodeInbound(Config(), "fleet/eu/field/depot/3", vecProps, 0, &stIn),
              BRIDGE_IN_OK);
    EXPECT_EQ(stIn.un64LowInc, 0xf0u);
    EXPECT_EQ(stIn.nGone, 2);
    // Refused by this device's settings, the frame is still decoded (it is confirmed).
    ASSERT_EQ(BridgeDecodeInbound(Config(), "fleet/eu/field/depot/4", kGood, 1, &stIn),
              BRIDGE_IN_NOT_OPEN);
    // The sequence number and the closed target can be read although the result is a refusal; a
    // receiver needs them to confirm the frame.
    EXPECT_EQ(stIn.un64Seq, 99u);
    EXPECT_EQ(stIn.un32Target, 4u);
    // The data topic built here is the same text the decoder accepted above, which ties the
    // sending and receiving sides together.
    EXPECT_EQ(BridgeDataTopic("fleet/eu", "field", "depot", 3), "fleet/eu/field/depot/3");
    EXPECT_EQ(BridgeSubscription("fleet/eu", "depot"), "fleet/eu/+/depot/+");
    EXPECT_EQ(BridgeReceiptTopic("fleet/eu", "depot", "field"), "fleet/eu/depot/field/$receipt");
    EXPECT_EQ(BridgeStateTopic("fleet/eu", "depot"), "fleet/eu/depot/$state");
}

TEST(BridgeInbound, RefusesEachFault) {
    Props vecTwice = kGood;
    // The second seq is a valid number by itself; the message fails because the property was seen
    // twice.
    vecTwice.emplace_back("seq", "100");
    // A receipt passes with the version alone; the same topic without any property fails on the
    // version, since that check comes before the receipt's.
    const Props vecReceipt = {{"v", "1"}};
    const std::string strT = "fleet/eu/field/depot/";
    struct Case {
        std::string strTopic;
        Props vecProps;
        uint64_t un64Len;
        int nExpected;
    };
    // Several rows sit just past a limit: 4294967296 is one more than 32 bits hold,
    // 9223372036854775808 is one above INT64_MAX, floor 100 is one above seq 99, and a payload of
    // 11 is one above the limit. Others are numbers in a spelling that is refused, such as "07",
    // or "ff" where sixteen hex digits are due. Target 0 parses well and is refused only because
    // it is not open.
    const Case aCases[] = {
        {"fleet/eu/field/depot/$receipt", vecReceipt, 6, BRIDGE_IN_RECEIPT},
        {"fleet/eu/field/depot/$receipt", {}, 6, BRIDGE_IN_VERSION},
        {"fleet/eu/field/depot/$state", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/eu/field/other/3", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/eu/depot/3", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/eu//depot/3", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/eu/a+b/depot/3", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {"fleet/field/depot/3", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {strT, kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {strT + "03", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {strT + "3/x", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {strT + "4294967296", kGood, 1, BRIDGE_IN_BAD_TOPIC},
        {strT + "3", Without("v"), 1, BRIDGE_IN_VERSION},
        {strT + "3", With("v", "2"), 1, BRIDGE_IN_VERSION},
        {strT + "3", Without("inc"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", Without("seq"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", Without("msgid"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", Without("src-id"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", Without("crc"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", vecTwice, 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", With("seq", "0"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", With("seq", "9223372036854775808"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", With("msgid", "07"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", With("msgid", "4294967296"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", With("src-id", "-1"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", With("inc", "00000000000000FF"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", With("inc", "ff"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", With("crc", "0badf00"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", With("floor", "100"), 1, BRIDGE_IN_BAD_PROPS},  // above seq
        {strT + "3", With("floor", "0"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", Plus("low-inc", "f0"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", Plus("gone", "0"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", Plus("gone", "5"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", Plus("gone", "01"), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", Plus("gone", "1", 2), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", Plus("low-inc", "00000000000000f0", 2), 1, BRIDGE_IN_BAD_PROPS},
        {strT + "3", kGood, 11, BRIDGE_IN_TOO_LARGE},
        {strT + "4", kGood, 1, BRIDGE_IN_NOT_OPEN},
        {strT + "0", kGood, 0, BRIDGE_IN_NOT_OPEN},
    };
    for (const Case& stCase : aCases) {
        // A fresh result for each row, so that nothing carries over from the row before.
        STBridgeInbound_ stIn;
        EXPECT_EQ(
            BridgeDecodeInbound(Config(), stCase.strTopic, stCase.vecProps, stCase.un64Len, &stIn),
            stCase.nExpected)
            << stCase.strTopic << " len " << stCase.un64Len;
        // Also makes sure that each code expected in the table has a text to log.
        EXPECT_NE(BridgeInboundReason(stCase.nExpected), nullptr);
    }
}

}  // namespace
}  // namespace coopkit_bridge
