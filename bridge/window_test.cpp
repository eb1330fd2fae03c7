#include "bridge/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/checksum.h"
#include "bridge/receipts.h"

namespace coopkit_bridge {
namespace {

// Arrival orders through one window: what each arrival is judged, and where the
// mark and the set above it end.
TEST(BridgeSeqWindow, ArrivalOrders) {
    constexpr int D = WINDOW_DUPLICATE, N = WINDOW_NEW, F = WINDOW_TOO_FAR;
    const uint64_t kFar = CSeqWindow::kSpan + 1;
    struct Case {
        const char* lpszName;
        std::vector<uint64_t> vecArrivals;
        std::vector<int> vecVerdicts;
        uint64_t un64Mark;
        std::string strAbove;
    };
    const Case aCases[] = {
        {"in order", {1, 2, 3, 4}, {N, N, N, N}, 4, ""},
        {"reversed", {4, 3, 2, 1}, {N, N, N, N}, 4, ""},
        {"gaps stay open", {1, 3, 5, 6}, {N, N, N, N}, 1, "3,5-6"},
        {"a resend fills the gap", {1, 3, 5, 2, 4}, {N, N, N, N, N}, 5, ""},
        {"repeats below and above the mark", {1, 2, 5, 2, 5, 1}, {N, N, N, D, D, D}, 2, "5"},
        // Another target's numbering does not touch this one: a frame held back by
        // the broker still comes in after later numbers.
        {"late after later ones", {2, 3, 1}, {N, N, N}, 3, ""},
        {"forged far ahead moves nothing", {1, kFar + 1, 2}, {N, F, N}, 2, ""},
        {"the edge of the span", {kFar - 1, kFar}, {N, F}, 0, std::to_string(kFar - 1)},
        {"zero is never a number", {0, 1}, {F, N}, 1, ""},
    };
    for (const Case& stCase : aCases) {
        CSeqWindow window;
        std::vector<int> vecVerdicts;
        for (uint64_t un64Seq : stCase.vecArrivals) {
            int nVerdict = window.Check(un64Seq);
            vecVerdicts.push_back(nVerdict);
            if (nVerdict == WINDOW_NEW) window.Add(un64Seq, 1);
        }
        EXPECT_EQ(vecVerdicts, stCase.vecVerdicts) << stCase.lpszName;
        EXPECT_EQ(window.Mark(), stCase.un64Mark) << stCase.lpszName;
        EXPECT_EQ(window.AboveText(), stCase.strAbove) << stCase.lpszName;
        // What is stored reads back the same.
        CSeqWindow reloaded;
        ASSERT_TRUE(reloaded.Load(window.Mark(), window.AboveText())) << stCase.lpszName;
        for (uint64_t un64Seq : stCase.vecArrivals) {
            EXPECT_EQ(reloaded.Check(un64Seq), window.Check(un64Seq)) << stCase.lpszName;
        }
    }
}

// A far-ahead number is refused without a trace: the next genuine numbers still
// come in, also after many forged ones.
TEST(BridgeSeqWindow, ForgedNumbersCannotSilenceAStream) {
    CSeqWindow window;
    for (uint64_t un64Forged : {uint64_t{9223372036854775807ULL}, CSeqWindow::kSpan + 5}) {
        EXPECT_EQ(window.Check(un64Forged), WINDOW_TOO_FAR);
    }
    for (uint64_t un64Seq = 1; un64Seq <= 3; ++un64Seq) {
        ASSERT_EQ(window.Check(un64Seq), WINDOW_NEW);
        window.Add(un64Seq, 1);
    }
    EXPECT_EQ(window.Mark(), 3u);
}

// A sender whose store was rolled back starts a new incarnation: its numbers start
// again at 1 in a window of their own, while the old incarnation's resends are still
// recognised in theirs.
TEST(BridgeSeqWindow, ResendsAfterARolledBackStore) {
    CSeqWindow old, renewed;
    for (uint64_t un64Seq = 1; un64Seq <= 5; ++un64Seq) old.Add(un64Seq, 1);
    for (uint64_t un64Seq : {4, 5}) EXPECT_EQ(old.Check(un64Seq), WINDOW_DUPLICATE);
    for (uint64_t un64Seq = 1; un64Seq <= 5; ++un64Seq) {
        EXPECT_EQ(renewed.Check(un64Seq), WINDOW_NEW);
        renewed.Add(un64Seq, 1);
    }
    // The sender's floor (its earlier frames confirmed to an earlier state of this
    // store) moves a stream first seen part way and one seen before alike: the numbers
    // passed that never arrived are counted, the ones that did are not, and what
    // arrived above the floor joins the mark. A floor never takes the mark back.
    CSeqWindow joined;
    EXPECT_EQ(joined.RaiseTo(39, 1), 39u);
    EXPECT_EQ(joined.Check(39), WINDOW_DUPLICATE);
    EXPECT_EQ(joined.Check(40), WINDOW_NEW);
    joined.Add(40, 1);
    for (uint64_t un64Seq : {45, 50, 52}) joined.Add(un64Seq, 1);
    EXPECT_EQ(joined.RaiseTo(49, 2), 49u - 40u - 1u);  // 41..49 but 45
    EXPECT_EQ(joined.Mark(), 50u);
    EXPECT_EQ(joined.Above(), VecRanges_({{52, 52}}));
    EXPECT_EQ(joined.Check(4000 + 50), WINDOW_NEW);
    EXPECT_EQ(joined.RaiseTo(20, 3), 0u);
    EXPECT_EQ(joined.Mark(), 50u);
}

TEST(BridgeSeqWindow, GapIsReportedOnceAfterTheTimeOut) {
    CSeqWindow window;
    window.Add(1, 1000);
    EXPECT_FALSE(window.GapOverdue(5000, 100));  // no gap
    window.Add(3, 2000);
    EXPECT_FALSE(window.GapOverdue(2050, 100));
    EXPECT_TRUE(window.GapOverdue(2100, 100));
    EXPECT_FALSE(window.GapOverdue(9000, 100));
    // The gap's lower edge moves: a new gap, dated anew.
    window.Add(2, 9000);  // mark 3
    window.Add(5, 9000);
    EXPECT_FALSE(window.GapOverdue(9050, 100));
    EXPECT_TRUE(window.GapOverdue(9100, 100));
    window.Add(4, 9200);
    EXPECT_FALSE(window.GapOverdue(99999, 100));
    EXPECT_EQ(window.Mark(), 5u);
}

TEST(BridgeSeqWindow, StoredStatesThatCannotBeOursAreRefused) {
    const char* const aBad[] = {"3-2", "2,2", "2-3,4", "x", "0", "01", "2,", ",2", "2--3", "6-7,3"};
    for (const char* lpszText : aBad) {
        CSeqWindow window;
        EXPECT_FALSE(window.Load(1, lpszText)) << lpszText;
    }
    CSeqWindow window;
    EXPECT_FALSE(window.Load(1, "2")) << "touching the mark";
    EXPECT_FALSE(window.Load(1, std::to_string(CSeqWindow::kSpan + 2))) << "beyond the span";
    EXPECT_TRUE(window.Load(1, "3-4,6"));
    EXPECT_EQ(window.AboveText(), "3-4,6");
}

// Receipts: what they cover, that they read back, and that a malformed one is
// refused whole (a receipt deletes frames: it must never be half understood).
TEST(BridgeReceipt, EncodeDecodeCover) {
    std::vector<STReceiptStream_> vecStreams(2);
    vecStreams[0].un64Incarnation = 0x0123456789abcdefULL;
    vecStreams[0].un32Target = 4;
    vecStreams[0].un64Mark = 10;
    vecStreams[0].vecAbove = {{12, 14}, {20, 20}};
    vecStreams[1].un64Incarnation = 7;
    vecStreams[1].un32Target = 4294967295u;
    vecStreams[1].un64Mark = 0;
    const std::string strText = BridgeEncodeReceipt(vecStreams);
    EXPECT_EQ(strText, "0123456789abcdef 4 10 12-14,20\n0000000000000007 4294967295 0\n");
    std::vector<STReceiptStream_> vecBack;
    ASSERT_TRUE(BridgeDecodeReceipt(strText, 10, &vecBack));
    ASSERT_EQ(vecBack.size(), 2u);
    EXPECT_EQ(vecBack[0].vecAbove, vecStreams[0].vecAbove);
    EXPECT_EQ(vecBack[1].un32Target, 4294967295u);
    struct Cover {
        uint64_t un64Seq;
        bool bCovered;
    };
    for (Cover stCover : {Cover{1, true}, Cover{10, true}, Cover{11, false}, Cover{12, true},
                          Cover{14, true}, Cover{15, false}, Cover{20, true}, Cover{21, false}}) {
        EXPECT_EQ(BridgeReceiptCovers(vecBack[0], stCover.un64Seq), stCover.bCovered)
            << stCover.un64Seq;
    }
    const char* const aBad[] = {
        "0123456789abcdef 4 10",            // no line end
        "0123456789ABCDEF 4 10\n",          // upper-case hex
        "0123456789abcde 4 10\n",           // short incarnation
        "0123456789abcdef 04 10\n",         // non-canonical target
        "0123456789abcdef 4 10 11\n",       // a range touching the mark
        "0123456789abcdef 4 10 13-12\n",    // a backward range
        "0123456789abcdef 4 10 12 13\n",    // a fifth word
        "0123456789abcdef 4294967296 1\n",  // target beyond 32 bits
        "0123456789abcdef 4 -1\n",         "0123456789abcdef 4 10 \n", "\n",
    };
    for (const char* lpszBad : aBad) {
        EXPECT_FALSE(BridgeDecodeReceipt(lpszBad, 10, &vecBack)) << lpszBad;
        EXPECT_TRUE(vecBack.empty());
    }
    EXPECT_FALSE(BridgeDecodeReceipt(strText, 1, &vecBack)) << "more streams than allowed";
}

TEST(BridgeChecksum, KnownValueAndEveryFieldCounts) {
    // The standard CRC-32C check value.
    EXPECT_EQ(BridgeCrc32c(0, "123456789", 9), 0xE3069283u);
    STFrameHead_ stHead;
    stHead.strSrcDevice = "north";
    stHead.strDstDevice = "south";
    stHead.un32Target = 3;
    stHead.un64Incarnation = 99;
    stHead.un64Seq = 7;
    stHead.un32MsgId = 5;
    stHead.un32SrcId = 2;
    const uint32_t un32Base = BridgeFrameChecksum(stHead, "payload");
    std::vector<STFrameHead_> vecChanged(8, stHead);
    vecChanged[0].strSrcDevice = "nortH";
    vecChanged[1].strDstDevice = "south2";
    vecChanged[2].un32Target = 4;
    vecChanged[3].un64Incarnation = 98;
    vecChanged[4].un64Seq = 8;
    vecChanged[5].un32MsgId = 6;
    vecChanged[6].un32SrcId = 3;
    // Moving a character across the device boundary is a different frame too.
    vecChanged[7].strSrcDevice = "norths";
    vecChanged[7].strDstDevice = "outh";
    for (size_t i = 0; i < vecChanged.size(); ++i) {
        EXPECT_NE(BridgeFrameChecksum(vecChanged[i], "payload"), un32Base) << i;
    }
    EXPECT_NE(BridgeFrameChecksum(stHead, "paylaod"), un32Base);
    uint32_t un32Back = 0;
    ASSERT_TRUE(BridgeParseHex32(BridgeHex32(un32Base), &un32Back));
    EXPECT_EQ(un32Back, un32Base);
    EXPECT_FALSE(BridgeParseHex32("0000000g", &un32Back));
    EXPECT_FALSE(BridgeParseHex32("000000000", &un32Back));
}

}  // namespace
}  // namespace coopkit_bridge
