#include "bridge/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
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

// Numbers frames as the sender core would, per stream from 1, counting only the
// frames the store takes.
std::function<void(STOutFrame_*)> Numbering(
    std::map<std::pair<std::string, uint32_t>, uint64_t>* pmapNext, uint64_t un64Inc) {
    return [pmapNext, un64Inc](STOutFrame_* pFrame) {
        pFrame->un64Incarnation = un64Inc;
        pFrame->un64Seq = ++(*pmapNext)[{pFrame->strDevice, pFrame->un32Target}];
    };
}

// Each open is a new incarnation above every earlier one and at least the wall clock
// in microseconds, also on a store written when incarnations were random (its meta
// or its outbox may hold one far above the clock); what was committed keeps its
// incarnation, numbers and order, and reads back whole.
TEST_F(BridgeStoreTest, IncarnationsGrowAndRowsReadBack) {
    std::vector<STOutFrame_> vecFrames = {Out("a", 1, "one"), Out("b", 1, ""),
                                          Out("a", 2, std::string("\0\xff", 2))};
    std::vector<bool> vecAccepted;
    uint64_t un64FirstInc = 0;
    {
        CBridgeStore store;
        const uint64_t un64Before = static_cast<uint64_t>(BridgeNowUs());
        OpenStore(&store);
        un64FirstInc = store.Incarnation();
        EXPECT_GE(un64FirstInc, un64Before);
        std::map<std::pair<std::string, uint32_t>, uint64_t> mapNext;
        ASSERT_TRUE(
            store.AppendOutbound(&vecFrames, &vecAccepted, Numbering(&mapNext, un64FirstInc)));
        EXPECT_EQ(vecAccepted, std::vector<bool>(3, true));
    }
    CBridgeStore store;
    OpenStore(&store);
    EXPECT_GT(store.Incarnation(), un64FirstInc);
    std::vector<STProtoHeld_> vecHeld;
    ASSERT_TRUE(store.LoadHeld(&vecHeld));
    ASSERT_EQ(vecHeld.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(vecHeld[i].n64Row, vecFrames[i].n64Id);
        EXPECT_EQ(vecHeld[i].strDevice, vecFrames[i].strDevice);
        EXPECT_EQ(vecHeld[i].un32Target, vecFrames[i].un32Target);
        EXPECT_EQ(vecHeld[i].un64Inc, un64FirstInc);
        EXPECT_EQ(vecHeld[i].un64Seq, 1u);
        EXPECT_EQ(vecHeld[i].un64Bytes, vecFrames[i].strPayload.size());
    }
    std::vector<STOutFrame_> vecRows;
    ASSERT_TRUE(store.LoadOutboundRows({vecFrames[2].n64Id, 999}, &vecRows));
    ASSERT_EQ(vecRows.size(), 1u);
    EXPECT_EQ(vecRows[0].strPayload, vecFrames[2].strPayload);
    EXPECT_EQ(vecRows[0].un32Crc, vecFrames[2].un32Crc);
    store.Close();

    // Random incarnations of an earlier version: in meta, and in the outbox above it.
    const uint64_t un64Random = 0x7000000000000000ULL;
    ExecOnFile(Path(), "UPDATE meta SET value = " + std::to_string(un64Random) +
                           " WHERE key = 'incarnation'");
    OpenStore(&store);
    EXPECT_EQ(store.Incarnation(), un64Random + 1);
    store.Close();
    ExecOnFile(Path(), "UPDATE outbox SET inc = " + std::to_string(un64Random + 100));
    OpenStore(&store);
    EXPECT_EQ(store.Incarnation(), un64Random + 101);
}

// Past the limit in messages or bytes new frames are left out and take no number;
// accepted ones stay until deleted, which makes room again.
TEST_F(BridgeStoreTest, OutboxLimitsLeaveFramesOutUnnumbered) {
    CBridgeStore store;
    OpenStore(&store, 3, 10);
    std::map<std::pair<std::string, uint32_t>, uint64_t> mapNext;
    auto fnNumber = Numbering(&mapNext, store.Incarnation());
    std::vector<STOutFrame_> vecFrames = {Out("a", 1, "12345"), Out("a", 1, "123456"),
                                          Out("a", 1, "1234"), Out("a", 1, ""), Out("a", 1, "")};
    std::vector<bool> vecAccepted;
    ASSERT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted, fnNumber));
    EXPECT_EQ(vecAccepted, std::vector<bool>({true, false, true, true, false}));
    EXPECT_EQ(vecFrames[2].un64Seq, 2u);
    EXPECT_EQ(vecFrames[3].un64Seq, 3u);
    EXPECT_EQ(store.OutboxCount(), 3u);
    std::vector<STOutFrame_> vecMore = {Out("a", 1, "1")};
    ASSERT_TRUE(store.AppendOutbound(&vecMore, &vecAccepted, fnNumber));
    EXPECT_EQ(vecAccepted, std::vector<bool>({false}));
    ASSERT_TRUE(store.DeleteOutbound({vecFrames[0].n64Id, vecFrames[0].n64Id + 1000}));
    EXPECT_EQ(store.OutboxCount(), 2u);
    vecMore = {Out("a", 1, "12345"), Out("a", 1, "1")};
    ASSERT_TRUE(store.AppendOutbound(&vecMore, &vecAccepted, fnNumber));
    EXPECT_EQ(vecAccepted, std::vector<bool>({true, false}));
    EXPECT_EQ(vecMore[0].un64Seq, 4u);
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
    std::map<std::pair<std::string, uint32_t>, uint64_t> mapNext;
    EXPECT_FALSE(store.AppendOutbound(&vecFrames, &vecAccepted, Numbering(&mapNext, 1)));
    EXPECT_EQ(vecAccepted, std::vector<bool>({false}));
    EXPECT_EQ(store.OutboxCount(), 0u);
    ASSERT_TRUE(store.LimitPages(1000000));
    EXPECT_EQ(Accept(&store, In("a", 1, 3, un64Seq, strBig)), STORE_IN_STORED);
    EXPECT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted, Numbering(&mapNext, 1)));
}

// The WAL does not grow without bound: a checkpoint truncates it.
TEST_F(BridgeStoreTest, CheckpointTruncatesTheWal) {
    CBridgeStore store;
    OpenStore(&store, 100000, 1 << 30);
    std::vector<STOutFrame_> vecFrames(200, Out("a", 1, std::string(2000, 'w')));
    std::vector<bool> vecAccepted;
    std::map<std::pair<std::string, uint32_t>, uint64_t> mapNext;
    ASSERT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted, Numbering(&mapNext, 1)));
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
