#include "bridge/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/bridge_internal.h"
#include "coopkit/bridge.h"
#include "testing/temp_dir.h"

namespace coopkit_bridge {
namespace {

STOutFrame_ Out(const std::string& strDevice, uint32_t un32Target, const std::string& strPayload) {
    STOutFrame_ stFrame;
    stFrame.strDevice = strDevice;
    stFrame.un32Target = un32Target;
    stFrame.un32SrcId = 11;
    stFrame.un32MsgId = 22;
    stFrame.strPayload = strPayload;
    return stFrame;
}

STInFrame_ In(const std::string& strDevice, uint64_t un64Inc, uint32_t un32Target, uint64_t un64Seq,
              const std::string& strPayload = "x", int64_t n64Received = 1000) {
    STInFrame_ stFrame;
    stFrame.strSrcDevice = strDevice;
    stFrame.un64Incarnation = un64Inc;
    stFrame.un32SrcId = 3;
    stFrame.un32Target = un32Target;
    stFrame.un32MsgId = 9;
    stFrame.un64Seq = un64Seq;
    stFrame.un32Crc = 0x1234;
    stFrame.n64Received = n64Received;
    stFrame.strPayload = strPayload;
    return stFrame;
}

int Accept(CBridgeStore* pStore, STInFrame_ stFrame, uint64_t un64Floor = 0) {
    return pStore->AcceptInbound(&stFrame, un64Floor);
}

// Runs SQL on the store's file while the store is closed (the store holds it
// exclusively while open).
void ExecOnFile(const std::string& strPath, const std::string& strSql) {
    sqlite3* pDb = nullptr;
    ASSERT_EQ(sqlite3_open(strPath.c_str(), &pDb), SQLITE_OK);
    char* lpszError = nullptr;
    int nRc = sqlite3_exec(pDb, strSql.c_str(), nullptr, nullptr, &lpszError);
    std::string strError = lpszError ? lpszError : "";
    sqlite3_free(lpszError);
    sqlite3_close(pDb);
    ASSERT_EQ(nRc, SQLITE_OK) << strError;
}

class BridgeStoreTest : public ::testing::Test {
  protected:
    std::string Path() const { return m_dir.Path() + "/store.db"; }
    void OpenStore(CBridgeStore* pStore, uint64_t un64MaxMessages = 1000,
                   uint64_t un64MaxBytes = 1 << 20) {
        std::string strError;
        ASSERT_TRUE(pStore->Open(Path(), "here", BRIDGE_SYNC_NORMAL, un64MaxMessages, un64MaxBytes,
                                 &strError))
            << strError;
    }
    coopkit_testing::TempDir m_dir;
};

// Frames are numbered per stream (destination device and target) from 1 in each
// incarnation; every open is a new incarnation, and what was committed before keeps
// its own incarnation and numbers, and its order.
TEST_F(BridgeStoreTest, OutboxNumbersPerStreamAndAnewAtEachOpen) {
    std::vector<STOutFrame_> vecFrames = {Out("a", 1, "one"), Out("b", 1, ""),
                                          Out("a", 2, std::string("\0\xff", 2)),
                                          Out("a", 1, "four")};
    std::vector<bool> vecAccepted;
    uint64_t un64FirstInc = 0;
    {
        CBridgeStore store;
        OpenStore(&store);
        un64FirstInc = store.Incarnation();
        ASSERT_NE(un64FirstInc, 0u);
        ASSERT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted));
        EXPECT_EQ(vecAccepted, std::vector<bool>(4, true));
        std::vector<uint64_t> vecSeqs;
        for (const STOutFrame_& stFrame : vecFrames) {
            vecSeqs.push_back(stFrame.un64Seq);
            EXPECT_EQ(stFrame.un64Incarnation, un64FirstInc);
        }
        EXPECT_EQ(vecSeqs, std::vector<uint64_t>({1, 1, 1, 2}));
    }
    CBridgeStore store;
    OpenStore(&store);
    EXPECT_NE(store.Incarnation(), un64FirstInc);
    EXPECT_EQ(store.OutboxCount(), 4u);
    std::vector<std::string> vecDevices;
    ASSERT_TRUE(store.OutboxDevices(&vecDevices));
    std::sort(vecDevices.begin(), vecDevices.end());
    EXPECT_EQ(vecDevices, std::vector<std::string>({"a", "b"}));
    std::vector<STOutFrame_> vecLoaded;
    ASSERT_TRUE(store.LoadOutbound("a", 0, 10, &vecLoaded));
    ASSERT_EQ(vecLoaded.size(), 3u);
    const size_t aOfA[] = {0, 2, 3};
    for (size_t i = 0; i < 3; ++i) {
        const STOutFrame_& stWas = vecFrames[aOfA[i]];
        EXPECT_EQ(vecLoaded[i].n64Id, stWas.n64Id);
        EXPECT_EQ(vecLoaded[i].un32Target, stWas.un32Target);
        EXPECT_EQ(vecLoaded[i].un64Incarnation, un64FirstInc);
        EXPECT_EQ(vecLoaded[i].un64Seq, stWas.un64Seq);
        EXPECT_EQ(vecLoaded[i].un32Crc, stWas.un32Crc);
        EXPECT_EQ(vecLoaded[i].strPayload, stWas.strPayload);
        EXPECT_EQ(vecLoaded[i].un64Floor, 1u);
    }
    ASSERT_TRUE(store.LoadOutbound("a", vecFrames[0].n64Id, 1, &vecLoaded));
    ASSERT_EQ(vecLoaded.size(), 1u);
    EXPECT_EQ(vecLoaded[0].n64Id, vecFrames[2].n64Id);

    std::vector<STOutFrame_> vecMore = {Out("a", 1, "five")};
    ASSERT_TRUE(store.AppendOutbound(&vecMore, &vecAccepted));
    EXPECT_GT(vecMore[0].n64Id, vecFrames[3].n64Id);
    EXPECT_EQ(vecMore[0].un64Seq, 1u);
    EXPECT_EQ(vecMore[0].un64Incarnation, store.Incarnation());
}

// A receipt removes exactly the frames it covers: its device, incarnation and
// target, the numbers up to its mark and in its ranges; the floor then rises.
TEST_F(BridgeStoreTest, ReceiptRemovesWhatItCoversOnly) {
    CBridgeStore store;
    OpenStore(&store);
    std::vector<STOutFrame_> vecFrames;
    for (int i = 0; i < 6; ++i) vecFrames.push_back(Out("a", 1, "p" + std::to_string(i)));
    vecFrames.push_back(Out("a", 2, "other target"));
    vecFrames.push_back(Out("b", 1, "other device"));
    std::vector<bool> vecAccepted;
    ASSERT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted));
    STReceiptStream_ stReceipt;
    stReceipt.un64Incarnation = store.Incarnation();
    stReceipt.un32Target = 1;
    stReceipt.un64Mark = 2;
    stReceipt.vecAbove = {{4, 4}, {6, 6}};
    STReceiptStream_ stWrongInc = stReceipt;
    stWrongInc.un64Incarnation ^= 1;
    stWrongInc.un64Mark = 6;
    std::vector<int64_t> vecRemoved;
    ASSERT_TRUE(store.RemoveReceipted("a", {stReceipt, stWrongInc}, &vecRemoved));
    std::sort(vecRemoved.begin(), vecRemoved.end());
    EXPECT_EQ(vecRemoved, std::vector<int64_t>({vecFrames[0].n64Id, vecFrames[1].n64Id,
                                                vecFrames[3].n64Id, vecFrames[5].n64Id}));
    EXPECT_EQ(store.OutboxCount(), 4u);
    std::vector<STOutFrame_> vecLeft;
    ASSERT_TRUE(store.LoadOutbound("a", 0, 10, &vecLeft));
    ASSERT_EQ(vecLeft.size(), 3u);
    EXPECT_EQ(vecLeft[0].un64Seq, 3u);
    EXPECT_EQ(vecLeft[0].un64Floor, 3u);
    EXPECT_EQ(vecLeft[1].un64Seq, 5u);
    EXPECT_EQ(vecLeft[2].un32Target, 2u);
    // The same receipt again removes nothing more.
    ASSERT_TRUE(store.RemoveReceipted("a", {stReceipt}, &vecRemoved));
    EXPECT_TRUE(vecRemoved.empty());
    std::vector<STOutFrame_> vecRows;
    ASSERT_TRUE(store.LoadOutboundRows({vecFrames[0].n64Id, vecFrames[2].n64Id}, &vecRows));
    ASSERT_EQ(vecRows.size(), 1u);
    EXPECT_EQ(vecRows[0].n64Id, vecFrames[2].n64Id);
}

// A receipt line that covers numbers this store never handed out is not one its
// receiver wrote (a forged mark on a broker without access rules): it removes
// nothing; of an earlier incarnation only a line a window beyond what is held is.
TEST_F(BridgeStoreTest, ReceiptBeyondTheNumbersHandedOutRemovesNothing) {
    CBridgeStore store;
    OpenStore(&store);
    std::vector<STOutFrame_> vecFrames;
    for (int i = 0; i < 5; ++i) vecFrames.push_back(Out("a", 3, "p" + std::to_string(i)));
    std::vector<bool> vecAccepted;
    ASSERT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted));
    struct {
        uint64_t un64Mark;
        VecRanges_ vecAbove;
        size_t unRemoved;
    } const aCases[] = {
        {static_cast<uint64_t>(INT64_MAX), {}, 0},
        {6, {}, 0},
        {1, {{3, 6}}, 0},
        {2, {{4, 5}}, 4},
    };
    for (const auto& stCase : aCases) {
        STReceiptStream_ stLine;
        stLine.un64Incarnation = store.Incarnation();
        stLine.un32Target = 3;
        stLine.un64Mark = stCase.un64Mark;
        stLine.vecAbove = stCase.vecAbove;
        std::vector<int64_t> vecRemoved;
        ASSERT_TRUE(store.RemoveReceipted("a", {stLine}, &vecRemoved));
        EXPECT_EQ(vecRemoved.size(), stCase.unRemoved) << "mark " << stCase.un64Mark;
    }
    EXPECT_EQ(store.OutboxCount(), 1u);
    EXPECT_EQ(store.ReceiptLinesRefused(), 3u);
    // After a restart the frame left is of an earlier incarnation: a mark within a
    // window of it is taken (numbers confirmed before may lie above it), one beyond not.
    store.Close();
    OpenStore(&store);
    const uint64_t un64Earlier = vecFrames[0].un64Incarnation;
    ASSERT_NE(store.Incarnation(), un64Earlier);
    STReceiptStream_ stLine;
    stLine.un64Incarnation = un64Earlier;
    stLine.un32Target = 3;
    stLine.un64Mark = 3 + CSeqWindow::kSpan;
    std::vector<int64_t> vecRemoved;
    ASSERT_TRUE(store.RemoveReceipted("a", {stLine}, &vecRemoved));
    EXPECT_TRUE(vecRemoved.empty());
    stLine.un64Mark = 9;
    ASSERT_TRUE(store.RemoveReceipted("a", {stLine}, &vecRemoved));
    EXPECT_EQ(vecRemoved.size(), 1u);
}

// Past the limit in messages or bytes new frames are left out; accepted ones stay
// until their receipt, which makes room again.
TEST_F(BridgeStoreTest, OutboxLimitsCountFramesAwaitingReceipts) {
    CBridgeStore store;
    OpenStore(&store, 3, 10);
    std::vector<STOutFrame_> vecFrames = {Out("a", 1, "12345"), Out("a", 1, "123456"),
                                          Out("a", 1, "1234"), Out("a", 1, ""), Out("a", 1, "")};
    std::vector<bool> vecAccepted;
    ASSERT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted));
    EXPECT_EQ(vecAccepted, std::vector<bool>({true, false, true, true, false}));
    EXPECT_EQ(store.OutboxCount(), 3u);
    std::vector<STOutFrame_> vecMore = {Out("a", 1, "1")};
    ASSERT_TRUE(store.AppendOutbound(&vecMore, &vecAccepted));
    EXPECT_EQ(vecAccepted, std::vector<bool>({false}));
    STReceiptStream_ stReceipt;
    stReceipt.un64Incarnation = store.Incarnation();
    stReceipt.un32Target = 1;
    stReceipt.un64Mark = vecFrames[0].un64Seq;
    std::vector<int64_t> vecRemoved;
    ASSERT_TRUE(store.RemoveReceipted("a", {stReceipt}, &vecRemoved));
    vecMore = {Out("a", 1, "12345"), Out("a", 1, "1")};
    ASSERT_TRUE(store.AppendOutbound(&vecMore, &vecAccepted));
    EXPECT_EQ(vecAccepted, std::vector<bool>({true, false}));
}

// Duplicates per stream (source, incarnation, target), durable with the message:
// a late frame for one target is not taken for a duplicate because another target
// of the same source went ahead, nor a new incarnation's numbers for the old one's.
TEST_F(BridgeStoreTest, InboxDuplicatesPerStreamDurably) {
    {
        CBridgeStore store;
        OpenStore(&store);
        EXPECT_EQ(Accept(&store, In("a", 7, 3, 1)), STORE_IN_STORED);
        EXPECT_EQ(Accept(&store, In("a", 7, 3, 3)), STORE_IN_STORED);
        EXPECT_EQ(Accept(&store, In("a", 7, 3, 3)), STORE_IN_DUPLICATE);
        EXPECT_EQ(Accept(&store, In("a", 7, 4, 1)), STORE_IN_STORED);
        EXPECT_EQ(Accept(&store, In("a", 8, 3, 1)), STORE_IN_STORED);
        EXPECT_EQ(Accept(&store, In("b", 7, 3, 1)), STORE_IN_STORED);
        EXPECT_EQ(Accept(&store, In("a", 7, 3, CSeqWindow::kSpan + 2)), STORE_IN_TOO_FAR);
        EXPECT_EQ(store.InboxCount(), 5u);
        STReceiptStream_ stReceipt;
        ASSERT_TRUE(store.StreamReceipt(TStreamKey_("a", 7, 3), &stReceipt));
        EXPECT_EQ(stReceipt.un64Mark, 1u);
        EXPECT_EQ(stReceipt.vecAbove, VecRanges_({{3, 3}}));
        EXPECT_FALSE(store.StreamReceipt(TStreamKey_("a", 9, 3), &stReceipt));
    }
    CBridgeStore store;
    OpenStore(&store);
    EXPECT_EQ(Accept(&store, In("a", 7, 3, 1)), STORE_IN_DUPLICATE);
    EXPECT_EQ(Accept(&store, In("a", 7, 3, 3)), STORE_IN_DUPLICATE);
    EXPECT_EQ(Accept(&store, In("a", 7, 3, 2)), STORE_IN_STORED);
    EXPECT_EQ(Accept(&store, In("a", 7, 3, 4)), STORE_IN_STORED);
    EXPECT_EQ(Accept(&store, In("a", 8, 3, 1)), STORE_IN_DUPLICATE);
    // A stream never seen starts at the sender's floor; a known one ignores it.
    EXPECT_EQ(Accept(&store, In("c", 1, 3, 50), 50), STORE_IN_STORED);
    EXPECT_EQ(Accept(&store, In("c", 1, 3, 49), 0), STORE_IN_DUPLICATE);
    EXPECT_EQ(Accept(&store, In("a", 7, 3, 9), 9), STORE_IN_STORED);
    EXPECT_EQ(Accept(&store, In("a", 7, 3, 5), 9), STORE_IN_STORED);
}

// The incarnations kept per source are bounded; complete ones are forgotten first.
TEST_F(BridgeStoreTest, OldIncarnationsAreForgottenCompleteOnesFirst) {
    CBridgeStore store;
    OpenStore(&store);
    EXPECT_EQ(Accept(&store, In("a", 1, 3, 2)), STORE_IN_STORED);  // a gap below: incomplete
    for (uint64_t un64Inc = 2; un64Inc <= CBridgeStore::kIncarnationsPerSource; ++un64Inc) {
        EXPECT_EQ(Accept(&store, In("a", un64Inc, 3, 1, "x", 1000 + un64Inc)), STORE_IN_STORED);
    }
    STReceiptStream_ stReceipt;
    EXPECT_EQ(Accept(&store, In("a", 100, 3, 1, "x", 5000)), STORE_IN_STORED);
    EXPECT_TRUE(store.StreamReceipt(TStreamKey_("a", 1, 3), &stReceipt));
    EXPECT_FALSE(store.StreamReceipt(TStreamKey_("a", 2, 3), &stReceipt));
    EXPECT_TRUE(store.StreamReceipt(TStreamKey_("a", 3, 3), &stReceipt));
    // Another source has its own bound.
    EXPECT_EQ(Accept(&store, In("b", 1, 3, 1)), STORE_IN_STORED);
    EXPECT_TRUE(store.StreamReceipt(TStreamKey_("a", 3, 3), &stReceipt));
}

TEST_F(BridgeStoreTest, InboxHeadIsOldestAndExpiryCountsWhatWent) {
    CBridgeStore store;
    OpenStore(&store, 3, 1 << 20);
    std::vector<STInFrame_> vecIn = {In("a", 1, 3, 1, "p", 100), In("a", 1, 3, 2, "q", 200),
                                     In("a", 1, 4, 1, "r", 100), In("a", 1, 3, 3, "s", 300)};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store.AcceptInbound(&vecIn[i], 0), STORE_IN_STORED);
    EXPECT_EQ(store.AcceptInbound(&vecIn[3], 0), STORE_IN_FULL);
    STInFrame_ stHead;
    ASSERT_TRUE(store.InboxHead(3, 0, &stHead));
    EXPECT_EQ(stHead.strPayload, "p");
    EXPECT_EQ(stHead.un64Incarnation, 1u);
    EXPECT_EQ(stHead.un32Crc, 0x1234u);
    ASSERT_TRUE(store.InboxHead(3, stHead.n64Id, &stHead));
    EXPECT_EQ(stHead.strPayload, "q");
    EXPECT_EQ(store.ExpireInbound(3, 201), 2u);
    EXPECT_FALSE(store.InboxHead(3, 0, &stHead));
    EXPECT_EQ(store.InboxCount(), 1u);
    // A refusal for a full inbox did not move the window.
    EXPECT_EQ(store.AcceptInbound(&vecIn[3], 0), STORE_IN_STORED);
}

// Delivery order per stream is the numbering, not the arrival: a frame above a gap
// waits for the resend that fills it (or for the gap's time-out), while another
// stream for the same target goes on; delivered rows pending removal are passed over.
TEST_F(BridgeStoreTest, InboxNextFollowsTheNumbersPerStream) {
    CBridgeStore store;
    OpenStore(&store);
    EXPECT_EQ(Accept(&store, In("a", 1, 3, 1, "a1")), STORE_IN_STORED);
    EXPECT_EQ(Accept(&store, In("a", 1, 3, 3, "a3")), STORE_IN_STORED);
    EXPECT_EQ(Accept(&store, In("b", 1, 3, 1, "b1")), STORE_IN_STORED);
    auto fnNext = [&](const std::vector<int64_t>& vecSkip, int64_t n64NowUs, bool* pbHeld) {
        STInFrame_ stFrame;
        return store.InboxNext(3, vecSkip, n64NowUs, 1000000000LL, &stFrame, pbHeld)
                   ? stFrame.strPayload
                   : std::string("none");
    };
    const int64_t n64Now = BridgeNowUs();
    bool bHeld = false;
    STInFrame_ stA1;
    ASSERT_TRUE(store.InboxHead(3, 0, &stA1));
    EXPECT_EQ(fnNext({}, n64Now, &bHeld), "a1");
    EXPECT_EQ(fnNext({stA1.n64Id}, n64Now, &bHeld), "b1");
    EXPECT_TRUE(bHeld);  // a3 waits for a2
    ASSERT_TRUE(store.RemoveInbound(stA1.n64Id));
    STInFrame_ stB1;
    ASSERT_TRUE(store.InboxNext(3, {}, n64Now, 1000000000LL, &stB1, &bHeld));
    ASSERT_TRUE(store.RemoveInbound(stB1.n64Id));
    EXPECT_EQ(fnNext({}, n64Now, &bHeld), "none");
    EXPECT_TRUE(bHeld);
    // Past the gap's time-out the frame goes without its missing predecessor.
    EXPECT_EQ(fnNext({}, n64Now + 2000000000LL, &bHeld), "a3");
    EXPECT_EQ(Accept(&store, In("a", 1, 3, 2, "a2")), STORE_IN_STORED);
    EXPECT_EQ(fnNext({}, n64Now, &bHeld), "a2");
    EXPECT_FALSE(bHeld);
}

// A full disk (here: a page quota): the commit fails with SQLite's reason and moves
// no window, so the frame is taken once space is back, without a reopen.
TEST_F(BridgeStoreTest, FullStoreFailsCleanlyAndRecovers) {
    CBridgeStore store;
    OpenStore(&store, 100000, 1 << 30);
    ASSERT_TRUE(store.Checkpoint());
    struct stat stFile;
    ASSERT_EQ(stat(Path().c_str(), &stFile), 0);
    ASSERT_TRUE(store.LimitPages(static_cast<uint32_t>(stFile.st_size / 4096) + 2));
    const std::string strBig(3000, 'b');
    int nRc = STORE_IN_STORED;
    uint64_t un64Seq = 0;
    for (int i = 0; i < 100 && nRc == STORE_IN_STORED; ++i) {
        nRc = Accept(&store, In("a", 1, 3, ++un64Seq, strBig));
    }
    ASSERT_EQ(nRc, STORE_IN_ERROR);
    EXPECT_NE(store.LastError().find("full"), std::string::npos) << store.LastError();
    STReceiptStream_ stReceipt;
    ASSERT_TRUE(store.StreamReceipt(TStreamKey_("a", 1, 3), &stReceipt));
    EXPECT_EQ(stReceipt.un64Mark, un64Seq - 1);
    std::vector<STOutFrame_> vecFrames = {Out("b", 1, std::string(30000, 'o'))};
    std::vector<bool> vecAccepted;
    EXPECT_FALSE(store.AppendOutbound(&vecFrames, &vecAccepted));
    EXPECT_EQ(vecAccepted, std::vector<bool>({false}));
    EXPECT_EQ(store.OutboxCount(), 0u);
    ASSERT_TRUE(store.LimitPages(1000000));
    EXPECT_EQ(Accept(&store, In("a", 1, 3, un64Seq, strBig)), STORE_IN_STORED);
    EXPECT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted));
}

// The WAL does not grow without bound: a checkpoint truncates it.
TEST_F(BridgeStoreTest, CheckpointTruncatesTheWal) {
    CBridgeStore store;
    OpenStore(&store, 100000, 1 << 30);
    std::vector<STOutFrame_> vecFrames(200, Out("a", 1, std::string(2000, 'w')));
    std::vector<bool> vecAccepted;
    ASSERT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted));
    struct stat stWal;
    ASSERT_EQ(stat((Path() + "-wal").c_str(), &stWal), 0);
    EXPECT_GT(stWal.st_size, 0);
    ASSERT_TRUE(store.Checkpoint());
    ASSERT_EQ(stat((Path() + "-wal").c_str(), &stWal), 0);
    EXPECT_EQ(stWal.st_size, 0);
}

// A row whose content was changed is moved aside with its reason, out of its box.
TEST_F(BridgeStoreTest, SetAsideMovesARowOut) {
    {
        CBridgeStore store;
        OpenStore(&store);
        EXPECT_EQ(Accept(&store, In("a", 1, 3, 1, "good")), STORE_IN_STORED);
        EXPECT_EQ(Accept(&store, In("a", 1, 3, 2, "next")), STORE_IN_STORED);
    }
    ExecOnFile(Path(), "UPDATE inbox SET payload = 'bad!' WHERE seq = 1");
    CBridgeStore store;
    OpenStore(&store);
    STInFrame_ stHead;
    ASSERT_TRUE(store.InboxHead(3, 0, &stHead));
    EXPECT_EQ(stHead.strPayload, "bad!");
    ASSERT_TRUE(store.SetAside(false, stHead.n64Id, "checksum does not match"));
    EXPECT_EQ(store.AsideCount(), 1u);
    EXPECT_EQ(store.InboxCount(), 1u);
    ASSERT_TRUE(store.InboxHead(3, 0, &stHead));
    EXPECT_EQ(stHead.strPayload, "next");
}

// Opening is refused, with the store left closed, for a file in use, a missing
// directory and a file of another layout; a refused open never leaves a half-open
// store that a second open would take for a working one.
TEST_F(BridgeStoreTest, RefusedOpensLeaveTheStoreClosed) {
    std::string strError;
    {
        CBridgeStore store;
        OpenStore(&store);
        CBridgeStore other;
        EXPECT_FALSE(other.Open(Path(), "here", BRIDGE_SYNC_NORMAL, 10, 10, &strError));
        EXPECT_NE(strError.find("in use by another bridge"), std::string::npos) << strError;
        EXPECT_FALSE(other.IsOpen());
        EXPECT_FALSE(other.Open(m_dir.Path() + "/no/such/dir.db", "here", BRIDGE_SYNC_NORMAL, 10,
                                10, &strError));
        EXPECT_NE(strError.find("no/such/dir.db"), std::string::npos) << strError;
    }
    const std::string strOld = m_dir.Path() + "/old.db";
    ExecOnFile(strOld,
               "CREATE TABLE outbox(id INTEGER PRIMARY KEY, device TEXT, seq INTEGER);"
               "INSERT INTO outbox(device, seq) VALUES('a', 1);");
    CBridgeStore store;
    for (int nTry = 0; nTry < 2; ++nTry) {
        EXPECT_FALSE(store.Open(strOld, "here", BRIDGE_SYNC_NORMAL, 10, 10, &strError)) << nTry;
        EXPECT_NE(strError.find("layout"), std::string::npos) << strError;
        EXPECT_FALSE(store.IsOpen());
    }
    // The refused file is not locked: it can be looked at (and moved away).
    ExecOnFile(strOld, "SELECT count(*) FROM outbox");
}

}  // namespace
}  // namespace coopkit_bridge
