// The backend's receiver: the wire's checks per message, and batches judged against
// the committed marks only.
#include "ingest/receiver.h"

#include <gtest/gtest.h>

#include "bridge/checksum.h"

namespace coopkit_ingest {
namespace {

using coopkit_bridge::BridgeFrameChecksum;
using coopkit_bridge::BridgeHex32;
using coopkit_bridge::BridgeHex64;
using coopkit_bridge::STBridgeConfig_;
using coopkit_bridge::STFrameHead_;
using Props = std::vector<std::pair<std::string, std::string>>;

// The limit of 16 bytes lets the short payloads through, while the 17-byte ones used below are
// exactly one too many.
STBridgeConfig_ Config() {
    STBridgeConfig_ stConfig;
    stConfig.strDevice = "backend-0";
    stConfig.un32MaxPayload = 16;
    return stConfig;
}

// Source, destination and target enter the checksum here, although on the wire they travel in the
// topic and not in these properties. The result therefore only fits the topic
// "coopkit/dev1/backend-0/7". The order of the list matters too, since tests change entries by
// position.
Props WireProps(uint64_t un64Seq, const std::string& strPayload, uint64_t un64Floor = 0) {
    STFrameHead_ stHead;
    stHead.strSrcDevice = "dev1";
    stHead.strDstDevice = "backend-0";
    stHead.un32Target = 7;
    stHead.un64Incarnation = 5;
    stHead.un64Seq = un64Seq;
    stHead.un32MsgId = 2;
    stHead.un32SrcId = 3;
    Props vecProps = {{"v", "1"},
                      {"inc", BridgeHex64(5)},
                      {"seq", std::to_string(un64Seq)},
                      {"msgid", "2"},
                      {"src-id", "3"},
                      {"crc", BridgeHex32(BridgeFrameChecksum(stHead, strPayload))}};
    // Added after the checksum is computed and not part of the head it covers; 0 stands for no
    // floor property at all.
    if (un64Floor != 0) vecProps.emplace_back("floor", std::to_string(un64Floor));
    return vecProps;
}

// Gives a frame that has been through the real screening, ready for Judge. Its payload follows
// from its number, so number 4 carries "p4" and a row can be traced back to its frame. EXPECT is
// used because gtest's ASSERT macros need a function that returns void.
STIngestFrame_ Frame(uint64_t un64Seq, uint64_t un64Floor = 0) {
    const std::string strPayload = "p" + std::to_string(un64Seq);
    STIngestFrame_ stFrame;
    int nReason = -1;
    EXPECT_TRUE(IngestScreen(Config(), true, "coopkit/dev1/backend-0/7",
                             WireProps(un64Seq, strPayload, un64Floor), strPayload.data(),
                             static_cast<uint32_t>(strPayload.size()), &stFrame, &nReason));
    return stFrame;
}

TEST(IngestScreen, RefusesWhatTheWireForbidsAndKeepsWhatItAllows) {
    struct STCase {
        const char* lpszName;
        std::string strTopic;
        Props vecProps;
        std::string strPayload;
        bool bTake;
        int nReason;  // when refused
        bool bRecordOnly;
    };
    Props vecBadCrc = WireProps(1, "hello");
    // Entry 5 is "crc" in the order WireProps builds.
    vecBadCrc[5].second = "00000000";
    Props vecNoVersion = WireProps(1, "hello");
    // The first entry is "v".
    vecNoVersion.erase(vecNoVersion.begin());
    Props vecTwoSeq = WireProps(1, "hello");
    // Neither value wins when a property comes twice: the decode refuses the message before the
    // checksum is looked at.
    vecTwoSeq.emplace_back("seq", "2");
    const std::vector<STCase> vecCases = {
        {"sound", "coopkit/dev1/backend-0/7", WireProps(1, "hello"), "hello", true, 0, false},
        {"changed byte", "coopkit/dev1/backend-0/7", WireProps(1, "hello"), "hellp", false,
         INGEST_REFUSE_CHECKSUM, false},
        {"wrong checksum", "coopkit/dev1/backend-0/7", vecBadCrc, "hello", false,
         INGEST_REFUSE_CHECKSUM, false},
        {"no version", "coopkit/dev1/backend-0/7", vecNoVersion, "hello", false,
         INGEST_REFUSE_VERSION, false},
        {"number twice", "coopkit/dev1/backend-0/7", vecTwoSeq, "hello", false,
         INGEST_REFUSE_MALFORMED, false},
        {"another partition", "coopkit/dev1/backend-1/7", WireProps(1, "hello"), "hello", false,
         INGEST_REFUSE_MALFORMED, false},
        // The checksum covers the target: the same frame on another target is changed.
        {"moved target", "coopkit/dev1/backend-0/8", WireProps(1, "hello"), "hello", false,
         INGEST_REFUSE_CHECKSUM, false},
        {"gone not a reason", "coopkit/dev1/backend-0/7",
         [] {
             Props vecProps = WireProps(1, "hello");
             // A value the decode does not know makes the whole message malformed; "2" is one it
             // accepts, as the last test shows.
             vecProps.emplace_back("gone", "9");
             return vecProps;
         }(),
         "hello", false, INGEST_REFUSE_MALFORMED, false},
        {"oversized", "coopkit/dev1/backend-0/7", WireProps(1, std::string(17, 'x')),
         std::string(17, 'x'), true, 0, true},
    };
    for (const STCase& stCase : vecCases) {
        STIngestFrame_ stFrame;
        // No refusal reason is -1, so a refusal that forgot to set its reason would fail the
        // comparison below.
        int nReason = -1;
        const bool bTake =
            IngestScreen(Config(), true, stCase.strTopic, stCase.vecProps, stCase.strPayload.data(),
                         static_cast<uint32_t>(stCase.strPayload.size()), &stFrame, &nReason);
        EXPECT_EQ(bTake, stCase.bTake) << stCase.lpszName;
        // IngestScreen writes the reason only when it returns false; for the cases taken, the
        // table's 0 is a filler that is not compared.
        if (!bTake) {
            EXPECT_EQ(nReason, stCase.nReason) << stCase.lpszName;
        } else {
            EXPECT_EQ(stFrame.bRecordOnly, stCase.bRecordOnly) << stCase.lpszName;
            // A record-only frame never gets its payload copied, so the oversized case must come
            // out empty.
            EXPECT_EQ(stFrame.strPayload, stCase.bRecordOnly ? "" : stCase.strPayload);
        }
    }
}

TEST(IngestScreen, OnlyTheListedTargetsWhenTargetsAreGiven) {
    STBridgeConfig_ stConfig = Config();
    // The frame is for target 7, which is not in this list. It is still taken, because its number
    // has to be recorded for the sender to stop resending it.
    stConfig.vecOpen = {8};
    STIngestFrame_ stFrame;
    int nReason = -1;
    ASSERT_TRUE(IngestScreen(stConfig, false, "coopkit/dev1/backend-0/7", WireProps(1, "x"), "x", 1,
                             &stFrame, &nReason));
    EXPECT_TRUE(stFrame.bRecordOnly);
    EXPECT_EQ(stFrame.nRecordReason, INGEST_REFUSE_NOT_OPEN);
}

// The receipts owed to dev1 now: (mark, above) of its stream, or (-1, "") for none.
std::pair<long long, std::string> Owed(CIngestReceiver* pReceiver, int64_t n64NowUs) {
    std::vector<coopkit_bridge::STProtoReceipt_> vecDue;
    pReceiver->Poll(n64NowUs, true, &vecDue);
    for (const auto& stDue : vecDue) {
        // Entries without streams are passed over. The first stream is enough, since all frames
        // here share incarnation 5 and target 7.
        if (stDue.strSender != "dev1" || stDue.vecStreams.empty()) continue;
        return {static_cast<long long>(stDue.vecStreams[0].un64Mark),
                coopkit_bridge::BridgeFormatRanges(stDue.vecStreams[0].vecAbove)};
    }
    // A mark is unsigned, so -1 cannot be mistaken for a real one, not even for mark 0.
    return {-1, ""};
}

TEST(IngestReceiver, NothingIsConfirmedBeforeTheCommit) {
    CIngestReceiver receiver;
    ASSERT_TRUE(receiver.Load({}, {}, 1));
    STIngestPlan_ stPlan;
    // The second 2 is a duplicate although the first is not committed yet. Number 3 is missing, so
    // the mark stops at 2 and 4 is kept above it; 9000 lies beyond the window and leaves no trace
    // in the state.
    receiver.Judge({Frame(1), Frame(2), Frame(2), Frame(4), Frame(9000)}, 10, &stPlan);
    ASSERT_EQ(stPlan.vecRows.size(), 3u);  // 1, 2, 4
    EXPECT_EQ(stPlan.vecRows[2].un64Seq, 4u);
    EXPECT_EQ(stPlan.vecRows[2].strPayload, "p4");
    EXPECT_EQ(stPlan.vecRows[2].un32MsgId, 2u);
    EXPECT_EQ(stPlan.un64Duplicates, 1u);
    EXPECT_EQ(stPlan.aun64Refused[INGEST_REFUSE_TOO_FAR], 1u);
    ASSERT_EQ(stPlan.stChanges.vecPut.size(), 1u);
    EXPECT_EQ(stPlan.stChanges.vecPut[0].un64Mark, 2u);
    EXPECT_EQ(stPlan.stChanges.vecPut[0].strAbove, "4");
    EXPECT_EQ(Owed(&receiver, 20).first, -1);

    // A failed commit leaves the state as committed: the same frames are new again.
    receiver.Aborted();
    EXPECT_EQ(Owed(&receiver, 30).first, -1);
    STIngestPlan_ stAgain;
    receiver.Judge({Frame(1), Frame(2), Frame(4)}, 40, &stAgain);
    EXPECT_EQ(stAgain.vecRows.size(), 3u);
    receiver.Committed(50);
    EXPECT_EQ(Owed(&receiver, 60), std::make_pair(2LL, std::string("4")));

    STIngestPlan_ stAfter;
    // 3 closes the gap: the mark goes from 2 past 3 to the 4 already held, and nothing remains
    // above it.
    receiver.Judge({Frame(1), Frame(3)}, 70, &stAfter);
    EXPECT_EQ(stAfter.un64Duplicates, 1u);
    ASSERT_EQ(stAfter.vecRows.size(), 1u);
    receiver.Committed(80);
    EXPECT_EQ(Owed(&receiver, 90), std::make_pair(4LL, std::string()));
}

TEST(IngestReceiver, StartsFromTheStoredStateAndRefusesAForeignOne) {
    CIngestReceiver receiver;
    // The stored row is the stream Frame uses (dev1, incarnation 5, target 7) with mark 10, so 10
    // counts as arrived and 11 is the first new number.
    ASSERT_TRUE(receiver.Load({{"dev1", 5, 7, 10, ""}}, {}, 1));
    STIngestPlan_ stPlan;
    receiver.Judge({Frame(10), Frame(11)}, 2, &stPlan);
    ASSERT_EQ(stPlan.vecRows.size(), 1u);
    EXPECT_EQ(stPlan.vecRows[0].un64Seq, 11u);
    EXPECT_EQ(stPlan.un64Duplicates, 1u);
    CIngestReceiver other;
    // A number held above the mark cannot be 3 when the mark is 10, so the row contradicts itself
    // and Load refuses it.
    EXPECT_FALSE(other.Load({{"dev1", 5, 7, 10, "3"}}, {}, 1));
}

// Were either number left out of the state, the mark would stay below it and the sender would go
// on holding that frame.
TEST(IngestReceiver, OversizedAndGivenUpFramesMoveTheMarkWithoutARow) {
    const std::string strBig(17, 'x');
    STIngestFrame_ stBig;
    int nReason = -1;
    ASSERT_TRUE(IngestScreen(Config(), true, "coopkit/dev1/backend-0/7", WireProps(1, strBig),
                             strBig.data(), 17, &stBig, &nReason));
    Props vecGone = WireProps(2, "");
    // Added after the checksum was made, and the frame still passes: the checksum does not cover
    // this property.
    vecGone.emplace_back("gone", "2");
    STIngestFrame_ stGone;
    ASSERT_TRUE(IngestScreen(Config(), true, "coopkit/dev1/backend-0/7", vecGone, "", 0, &stGone,
                             &nReason));
    CIngestReceiver receiver;
    ASSERT_TRUE(receiver.Load({}, {}, 1));
    STIngestPlan_ stPlan;
    // Numbers 1 (too large), 2 (given up) and 3 (ordinary) follow on without a gap, so the mark
    // reaches 3 while only 3 becomes a row.
    receiver.Judge({stBig, stGone, Frame(3)}, 2, &stPlan);
    ASSERT_EQ(stPlan.vecRows.size(), 1u);
    EXPECT_EQ(stPlan.vecRows[0].un64Seq, 3u);
    EXPECT_EQ(stPlan.aun64Refused[INGEST_REFUSE_TOO_LARGE], 1u);
    EXPECT_EQ(stPlan.un64Skipped, 1u);
    ASSERT_EQ(stPlan.stChanges.vecPut.size(), 1u);
    EXPECT_EQ(stPlan.stChanges.vecPut[0].un64Mark, 3u);
}

}  // namespace
}  // namespace coopkit_ingest
