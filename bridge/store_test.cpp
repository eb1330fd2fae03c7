#include "bridge/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_internal.h"
#include "bridge/bridge_test_util.h"
#include "bridge/inbox.h"
#include "bridge/out_frame_test_util.h"
#include "coopkit/bridge.h"
#include "testing/temp_dir.h"

namespace coopkit_bridge {
namespace {

// An arrived frame as the bridge's inbound check hands it over.
STInboxArrival_ In(const std::string& strDevice, uint64_t un64Inc, uint32_t un32Target,
                   uint64_t un64Seq, const std::string& strPayload = "x", uint64_t un64Floor = 0,
                   uint64_t un64LowInc = 0) {
    STInboxArrival_ stIn;
    STInFrame_& stFrame = stIn.stFrame;
    stFrame.strSrcDevice = strDevice;
    stFrame.un64Incarnation = un64Inc;
    stFrame.un32SrcId = 3;
    stFrame.un32Target = un32Target;
    stFrame.un32MsgId = 9;
    stFrame.un64Seq = un64Seq;
    stFrame.un32Crc = 0x1234;
    stFrame.strPayload = strPayload;
    stIn.stData.strSrc = strDevice;
    stIn.stData.un64Inc = un64Inc;
    stIn.stData.un32Target = un32Target;
    stIn.stData.un64Seq = un64Seq;
    stIn.stData.un64Floor = un64Floor;
    stIn.stData.un64LowInc = un64LowInc;
    return stIn;
}

// The verdict on one frame committed as a batch of its own.
enum EVerdict_ { STORED, DUPLICATE, TOO_FAR, STREAMS, FULL, FAILED, GONE, OTHER };
int Accept(CBridgeInbox* pInbox, STInboxArrival_ stIn, STInboxOutcome_* pOutcome = nullptr) {
    pInbox->Arrived(std::move(stIn));
    STInboxOutcome_ stOutcome;
    pInbox->Commit(false, &stOutcome);
    if (pOutcome != nullptr) *pOutcome = stOutcome;
    uint64_t un64Gone = 0;
    for (uint64_t un64Count : stOutcome.aun64Gone) un64Gone += un64Count;
    return stOutcome.un64Stored == 1       ? STORED
           : stOutcome.un64Duplicates == 1 ? DUPLICATE
           : stOutcome.un64TooFar == 1     ? TOO_FAR
           : stOutcome.un64Streams == 1    ? STREAMS
           : stOutcome.un64Full == 1       ? FULL
           : stOutcome.un64Failed == 1     ? FAILED
           : un64Gone == 1                 ? GONE
                                           : OTHER;
}

// The receipt line the inbox owes now for the stream (mark, ranges), or none.
bool ReceiptFor(CBridgeInbox* pInbox, const std::string& strSrc, uint64_t un64Inc,
                uint32_t un32Target, STReceiptStream_* pLine) {
    std::vector<STProtoReceipt_> vecDue;
    pInbox->Poll(true, &vecDue);
    for (const STProtoReceipt_& stDue : vecDue) {
        if (stDue.strSender != strSrc) continue;
        for (const STReceiptStream_& stLine : stDue.vecStreams) {
            if (stLine.un64Incarnation != un64Inc || stLine.un32Target != un32Target) continue;
            *pLine = stLine;
            return true;
        }
    }
    return false;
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
    // The store and the receiving side on it, loaded as the bridge does at its start.
    struct STReceiving {
        CBridgeStore store;
        CBridgeInbox inbox{&store};
    };
    void OpenReceiving(STReceiving* pRecv, uint64_t un64MaxMessages = 1000,
                       uint64_t un64MaxBytes = 1 << 20) {
        OpenStore(&pRecv->store, un64MaxMessages, un64MaxBytes);
        std::string strError;
        ASSERT_TRUE(pRecv->inbox.Load(&strError)) << strError;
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
// A sender's floor moves a stream it never saw and one it knows alike.
TEST_F(BridgeStoreTest, InboxDuplicatesPerStreamDurably) {
    {
        STReceiving recv;
        OpenReceiving(&recv);
        CBridgeInbox& inbox = recv.inbox;
        EXPECT_EQ(Accept(&inbox, In("a", 7, 3, 1)), STORED);
        EXPECT_EQ(Accept(&inbox, In("a", 7, 3, 3)), STORED);
        EXPECT_EQ(Accept(&inbox, In("a", 7, 3, 3)), DUPLICATE);
        EXPECT_EQ(Accept(&inbox, In("a", 7, 4, 1)), STORED);
        EXPECT_EQ(Accept(&inbox, In("a", 8, 3, 1)), STORED);
        EXPECT_EQ(Accept(&inbox, In("b", 7, 3, 1)), STORED);
        EXPECT_EQ(Accept(&inbox, In("a", 7, 3, kProtoSpan + 2)), TOO_FAR);
        EXPECT_EQ(recv.store.InboxCount(), 5u);
        STReceiptStream_ stReceipt;
        ASSERT_TRUE(ReceiptFor(&inbox, "a", 7, 3, &stReceipt));
        EXPECT_EQ(stReceipt.un64Mark, 1u);
        EXPECT_EQ(stReceipt.vecAbove, VecRanges_({{3, 3}}));
        EXPECT_FALSE(ReceiptFor(&inbox, "a", 9, 3, &stReceipt));
    }
    STReceiving recv;
    OpenReceiving(&recv);
    CBridgeInbox& inbox = recv.inbox;
    EXPECT_EQ(Accept(&inbox, In("a", 7, 3, 1)), DUPLICATE);
    EXPECT_EQ(Accept(&inbox, In("a", 7, 3, 3)), DUPLICATE);
    EXPECT_EQ(Accept(&inbox, In("a", 7, 3, 2)), STORED);
    EXPECT_EQ(Accept(&inbox, In("a", 7, 3, 4)), STORED);
    EXPECT_EQ(Accept(&inbox, In("a", 8, 3, 1)), DUPLICATE);
    EXPECT_EQ(Accept(&inbox, In("c", 1, 3, 50, "x", 50)), STORED);
    EXPECT_EQ(Accept(&inbox, In("c", 1, 3, 49)), DUPLICATE);
    // A known stream with a hole below the floor (5 to 8 never came): moved past them,
    // counted, and the numbers below are duplicates from then on.
    STInboxOutcome_ stOutcome;
    EXPECT_EQ(Accept(&inbox, In("a", 7, 3, 9, "x", 9), &stOutcome), STORED);
    EXPECT_EQ(stOutcome.un64Passed, 4u);
    EXPECT_EQ(stOutcome.vecPassed.size(), 1u);
    EXPECT_EQ(Accept(&inbox, In("a", 7, 3, 5, "x", 9)), DUPLICATE);
}

// Incarnations of one source are kept however many there were (no fixed count that
// forgets one whose copies may still come): a sender's lowest held incarnation
// retires those below it for good, and a late copy of a retired one is confirmed,
// not stored again. Streams per source are bounded: the next one is refused.
TEST_F(BridgeStoreTest, RetiredIncarnationsStayRetiredAndStreamsAreBounded) {
    {
        STReceiving recv;
        OpenReceiving(&recv);
        for (uint64_t un64Inc = 1; un64Inc <= 20; ++un64Inc) {
            EXPECT_EQ(Accept(&recv.inbox, In("a", un64Inc, 3, 1)), STORED) << un64Inc;
        }
        for (uint64_t un64Inc = 1; un64Inc <= 20; ++un64Inc) {
            EXPECT_EQ(Accept(&recv.inbox, In("a", un64Inc, 3, 1)), DUPLICATE) << un64Inc;
        }
        EXPECT_EQ(Accept(&recv.inbox, In("a", 21, 3, 1, "x", 0, 15)), STORED);
    }
    STReceiving recv;
    OpenReceiving(&recv);
    for (uint64_t un64Inc : {1u, 14u, 15u, 20u}) {
        EXPECT_EQ(Accept(&recv.inbox, In("a", un64Inc, 3, 1)), DUPLICATE) << un64Inc;
    }
    EXPECT_EQ(recv.store.InboxCount(), 21u);
    // 21 - 15 + 1 = 7 streams of a are open; fill up to the bound with targets.
    for (uint32_t un32Target = 100; un32Target < 100 + kProtoStreamsPerSource - 7; ++un32Target) {
        ASSERT_EQ(Accept(&recv.inbox, In("a", 21, un32Target, 1)), STORED) << un32Target;
    }
    EXPECT_EQ(Accept(&recv.inbox, In("a", 21, 99, 1)), STREAMS);
    EXPECT_EQ(Accept(&recv.inbox, In("a", 21, 3, 2)), STORED);  // an open one goes on
    EXPECT_EQ(Accept(&recv.inbox, In("b", 1, 99, 1)), STORED);  // another source has its own
    // Retiring incarnations makes room again.
    EXPECT_EQ(Accept(&recv.inbox, In("a", 22, 99, 1, "x", 0, 21)), STORED);
}

TEST_F(BridgeStoreTest, InboxHeadIsOldestAndExpiryCountsWhatWent) {
    STReceiving recv;
    OpenReceiving(&recv, 3, 1 << 20);
    CBridgeStore& store = recv.store;
    EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 1, "p")), STORED);
    const int64_t n64First = store.ClockSec();
    EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 2, "q")), STORED);
    EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 4, 1, "r")), STORED);
    EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 3, "s")), FULL);
    EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 2, "q")), DUPLICATE);  // confirmed again
    STInFrame_ stHead;
    ASSERT_TRUE(store.InboxHead(3, 0, &stHead));
    EXPECT_EQ(stHead.strPayload, "p");
    EXPECT_EQ(stHead.un64Incarnation, 1u);
    EXPECT_EQ(stHead.un32Crc, 0x1234u);
    EXPECT_GE(stHead.n64Received, n64First);
    ASSERT_TRUE(store.InboxHead(3, stHead.n64Id, &stHead));
    EXPECT_EQ(stHead.strPayload, "q");
    EXPECT_EQ(store.ExpireInbound(3, n64First - 1), 0u);
    EXPECT_EQ(store.ExpireInbound(3, store.ClockSec() + 1), 2u);
    EXPECT_FALSE(store.InboxHead(3, 0, &stHead));
    EXPECT_EQ(store.InboxCount(), 1u);
    // A refusal for a full inbox did not move the window.
    EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 3, "s")), STORED);
}

// The inbox's time to live is counted as age on the store's clock: a wall clock that
// was ahead (the clock was written then) and is set back does not take the clock back,
// so what waits is neither kept for ever nor, once the wall clock catches up, dropped
// for the jump.
TEST_F(BridgeStoreTest, StoreClockNeverRunsBackAcrossARestart) {
    const int64_t n64Ahead = BridgeNowSec() + 2 * 86400;
    {
        STReceiving recv;
        OpenReceiving(&recv);
        EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 1)), STORED);
        EXPECT_LE(recv.store.ClockSec() - BridgeNowSec(), 1);
    }
    ExecOnFile(Path(), "UPDATE inbox SET received = " + std::to_string(n64Ahead) +
                           "; UPDATE meta SET value = " + std::to_string(n64Ahead) +
                           " WHERE key = 'clock'");
    STReceiving recv;
    OpenReceiving(&recv);
    EXPECT_GE(recv.store.ClockSec(), n64Ahead);
    // With a time to live of an hour the frame stays (its age is about 0, not -2 days
    // that would keep it for ever, and not +2 days).
    EXPECT_EQ(recv.store.ExpireInbound(3, recv.store.ClockSec() - 3600), 0u);
    EXPECT_EQ(recv.store.InboxCount(), 1u);
    EXPECT_EQ(recv.store.ExpireInbound(3, recv.store.ClockSec() + 1), 1u);
}

// Delivery order per stream is the numbering, not the arrival: a frame above a gap
// waits for the resend that fills it, while another stream for the same target goes
// on; the heads of the streams pass over delivered rows pending removal.
TEST_F(BridgeStoreTest, InboxHeadsAndTheOrderPerStream) {
    STReceiving recv;
    OpenReceiving(&recv);
    CBridgeStore& store = recv.store;
    EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 1, "a1")), STORED);
    EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 3, "a3")), STORED);
    EXPECT_EQ(Accept(&recv.inbox, In("b", 1, 3, 1, "b1")), STORED);
    auto fnHeads = [&](const std::vector<int64_t>& vecSkip) {
        std::vector<STInFrame_> vecHeads;
        EXPECT_TRUE(store.InboxHeads(3, vecSkip, &vecHeads));
        std::vector<std::string> vecText;
        for (const STInFrame_& stHead : vecHeads) {
            vecText.push_back(stHead.strPayload + (recv.inbox.Deliverable(stHead) ? "" : "?"));
        }
        std::sort(vecText.begin(), vecText.end());
        return vecText;
    };
    STInFrame_ stA1;
    ASSERT_TRUE(store.InboxHead(3, 0, &stA1));
    EXPECT_EQ(fnHeads({}), std::vector<std::string>({"a1", "b1"}));
    EXPECT_EQ(fnHeads({stA1.n64Id}), std::vector<std::string>({"a3?", "b1"}));
    ASSERT_TRUE(store.RemoveInbound(stA1.n64Id));
    EXPECT_EQ(fnHeads({}), std::vector<std::string>({"a3?", "b1"}));
    EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 2, "a2")), STORED);
    EXPECT_EQ(fnHeads({}), std::vector<std::string>({"a2", "b1"}));
    std::vector<STInFrame_> vecNone;
    EXPECT_TRUE(store.InboxHeads(4, {}, &vecNone));
    EXPECT_TRUE(vecNone.empty());
}

// A full disk (here: a page quota): the commit fails with SQLite's reason and moves
// no window, so the frame is taken once space is back, without a reopen.
TEST_F(BridgeStoreTest, FullStoreFailsCleanlyAndRecovers) {
    STReceiving recv;
    OpenReceiving(&recv, 100000, 1 << 30);
    CBridgeStore& store = recv.store;
    ASSERT_TRUE(store.Checkpoint());
    struct stat stFile;
    ASSERT_EQ(stat(Path().c_str(), &stFile), 0);
    ASSERT_TRUE(store.LimitPages(static_cast<uint32_t>(stFile.st_size / 4096) + 2));
    const std::string strBig(3000, 'b');
    int nRc = STORED;
    uint64_t un64Seq = 0;
    STInboxOutcome_ stOutcome;
    for (int i = 0; i < 100 && nRc == STORED; ++i) {
        nRc = Accept(&recv.inbox, In("a", 1, 3, ++un64Seq, strBig), &stOutcome);
    }
    ASSERT_EQ(nRc, FAILED);
    EXPECT_NE(stOutcome.strError.find("full"), std::string::npos) << stOutcome.strError;
    STReceiptStream_ stReceipt;
    ASSERT_TRUE(ReceiptFor(&recv.inbox, "a", 1, 3, &stReceipt));
    EXPECT_EQ(stReceipt.un64Mark, un64Seq - 1);
    std::vector<STOutFrame_> vecFrames = {Out("b", 1, std::string(30000, 'o'))};
    std::vector<bool> vecAccepted;
    std::map<std::pair<std::string, uint32_t>, uint64_t> mapNext;
    EXPECT_FALSE(store.AppendOutbound(&vecFrames, &vecAccepted, Numbering(&mapNext, 1)));
    EXPECT_EQ(vecAccepted, std::vector<bool>({false}));
    EXPECT_EQ(store.OutboxCount(), 0u);
    ASSERT_TRUE(store.LimitPages(1000000));
    EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, un64Seq, strBig)), STORED);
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

// With no checkpoint call (commits never make one) the WAL stays bounded: the store's
// own thread writes it back, and once it is past its bound it starts again from its
// beginning, cut back to the bound.
TEST_F(BridgeStoreTest, TheWalIsWrittenBackAndBoundedByTheStoresOwnThread) {
    CBridgeStore store;
    OpenStore(&store, 100000, 1 << 30);
    std::map<std::pair<std::string, uint32_t>, uint64_t> mapNext;
    std::vector<bool> vecAccepted;
    for (int i = 0; i < 25; ++i) {  // about 10 MB
        std::vector<STOutFrame_> vecFrames(200, Out("a", 1, std::string(2000, 'w')));
        ASSERT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted, Numbering(&mapNext, 1)));
    }
    // Then a small commit every 100 ms: once the thread has caught up (a slow build's
    // thread may have done so during the writes already), one of them starts the WAL
    // again. Without the thread the WAL stays at the 10 MB.
    struct stat stWal;
    int nCommits = 0;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<STOutFrame_> vecOne(1, Out("a", 1, "x"));
        ASSERT_TRUE(store.AppendOutbound(&vecOne, &vecAccepted, Numbering(&mapNext, 1)));
        ++nCommits;
        ASSERT_EQ(stat((Path() + "-wal").c_str(), &stWal), 0);
    } while (nCommits < 300 && stWal.st_size > kWalRestartBytes);
    EXPECT_LE(stWal.st_size, kWalRestartBytes);
    EXPECT_EQ(store.OutboxCount(), 5000u + static_cast<uint64_t>(nCommits));
}

// A row whose content was changed is moved aside with its reason, out of its box.
TEST_F(BridgeStoreTest, SetAsideMovesARowOut) {
    {
        STReceiving recv;
        OpenReceiving(&recv);
        EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 1, "good")), STORED);
        EXPECT_EQ(Accept(&recv.inbox, In("a", 1, 3, 2, "next")), STORED);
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

// The layout this bridge wrote before (2), as a file of a running device: its inbox
// waits, its streams have marks and numbers above them, its outbox holds a frame.
const std::string kLayout2 =
    std::string(coopkit_bridge_test::kBridgeLayout2Schema) +
    "INSERT INTO meta VALUES('incarnation', 77);"
    "INSERT INTO outbox(device, target, inc, seq, src_id, msg_id, crc, payload)"
    " VALUES('b', 3, 77, 1, 1, 1, 5, CAST('out' AS BLOB));"
    "INSERT INTO in_stream VALUES('a', 9, 3, 2, '4', 1000);"
    "INSERT INTO inbox(src_device, inc, src_id, target, msg_id, seq, crc, received, payload)"
    " VALUES('a', 9, 1, 3, 1, 2, 7, 1000, CAST('a2' AS BLOB)),"
    " ('a', 9, 1, 3, 1, 4, 7, 1000, CAST('a4' AS BLOB));"
    "PRAGMA user_version=2;";

// A layout-2 store is migrated in place: nothing of its inbox or outbox is lost, its
// streams keep their marks (a frame it had is still a duplicate, the one it lacked is
// still awaited and then delivered in order). A layout newer than this code is refused.
TEST_F(BridgeStoreTest, ALayout2StoreIsMigratedWithItsWaitingFrames) {
    ExecOnFile(Path(), kLayout2);
    {
        STReceiving recv;
        OpenReceiving(&recv);
        EXPECT_EQ(recv.store.InboxCount(), 2u);
        EXPECT_EQ(recv.store.OutboxCount(), 1u);
        std::vector<STInFrame_> vecHeads;
        ASSERT_TRUE(recv.store.InboxHeads(3, {}, &vecHeads));
        ASSERT_EQ(vecHeads.size(), 1u);
        EXPECT_EQ(vecHeads[0].strPayload, "a2");
        EXPECT_TRUE(recv.inbox.Deliverable(vecHeads[0]));
        ASSERT_TRUE(recv.store.RemoveInbound(vecHeads[0].n64Id));
        ASSERT_TRUE(recv.store.InboxHeads(3, {}, &vecHeads));
        ASSERT_EQ(vecHeads.size(), 1u);
        EXPECT_EQ(vecHeads[0].strPayload, "a4");
        EXPECT_FALSE(recv.inbox.Deliverable(vecHeads[0]));  // 3 never arrived
        EXPECT_EQ(Accept(&recv.inbox, In("a", 9, 3, 4)), DUPLICATE);
        EXPECT_EQ(Accept(&recv.inbox, In("a", 9, 3, 3, "a3")), STORED);
        EXPECT_TRUE(recv.inbox.Deliverable(vecHeads[0]));
    }
    // Open again: layout 3 now, as written.
    {
        STReceiving recv;
        OpenReceiving(&recv);
        EXPECT_EQ(recv.store.InboxCount(), 2u);
        EXPECT_EQ(Accept(&recv.inbox, In("a", 9, 3, 3)), DUPLICATE);
    }
    ExecOnFile(Path(), "PRAGMA user_version=4");
    CBridgeStore store;
    std::string strError;
    EXPECT_FALSE(store.Open(Path(), "here", BRIDGE_SYNC_NORMAL, 10, 10, &strError));
    EXPECT_NE(strError.find("layout 4"), std::string::npos) << strError;
    EXPECT_FALSE(store.IsOpen());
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
