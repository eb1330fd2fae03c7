#include "bridge/outbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bridge/out_frame_test_util.h"
#include "coopkit/bridge.h"
#include "testing/temp_dir.h"

namespace coopkit_bridge {
namespace {

struct STGaveUp {
    int64_t n64Row;
    int nGone;
    std::string strLine;
};

// The outbox on a real store, as the link drives it; publications are taken as
// handed over and acknowledged at once.
class BridgeOutboxTest : public ::testing::Test {
  protected:
    void SetUp() override { Open(); }
    void Open() {
        std::string strError;
        ASSERT_TRUE(m_store.Open(m_dir.Path() + "/out.db", "north", BRIDGE_SYNC_NORMAL, 1000,
                                 1 << 24, &strError))
            << strError;
        m_pOutbox.reset(new CBridgeOutbox(&m_store, "ck", "north",
                                          [this](int64_t n64Row, int nGone, const std::string& s) {
                                              m_vecGaveUp.push_back({n64Row, nGone, s});
                                          }));
        ASSERT_TRUE(m_pOutbox->Start(m_n64NowUs, &strError)) << strError;
    }
    std::vector<STOutFrame_> Commit(std::vector<STOutFrame_> vecFrames, bool bExpectOk = true) {
        std::vector<bool> vecAccepted;
        EXPECT_EQ(m_pOutbox->Commit(&vecFrames, &vecAccepted), bExpectOk);
        return vecFrames;
    }
    // Publishes what is due now (at most unRoom), acknowledged by the broker.
    std::vector<STOutSend_> Publish(size_t unRoom = 64) {
        std::vector<STOutSend_> vecSends;
        m_pOutbox->Next(m_n64NowUs, unRoom, &vecSends, &m_un64Corrupt);
        for (const STOutSend_& stSend : vecSends) {
            m_pOutbox->Published(stSend.n64Row, m_n64NowUs);
            m_pOutbox->PubAck(stSend.n64Row, 0, m_n64NowUs);
        }
        return vecSends;
    }
    uint64_t Receipt(uint64_t un64Inc, uint32_t un32Target, uint64_t un64Mark) {
        STReceiptStream_ stLine;
        stLine.un64Incarnation = un64Inc;
        stLine.un32Target = un32Target;
        stLine.un64Mark = un64Mark;
        return m_pOutbox->Receipt("south", {stLine}, false, 0, 0, m_n64NowUs);
    }

    coopkit_testing::TempDir m_dir;
    CBridgeStore m_store;
    std::unique_ptr<CBridgeOutbox> m_pOutbox;
    std::vector<STGaveUp> m_vecGaveUp;
    uint64_t m_un64Corrupt = 0;
    int64_t m_n64NowUs = 1000000000;
};

// A commit that fails (a full disk) gives its numbers back: the next commit of the
// stream goes on where the last good one ended, so the receiver never waits for a
// number no frame carries.
TEST_F(BridgeOutboxTest, FailedCommitUsesUpNoNumbers) {
    std::vector<STOutFrame_> vecFirst = Commit({Out("south", 3, "a"), Out("south", 3, "b")});
    EXPECT_EQ(vecFirst[1].un64Seq, 2u);
    struct stat stFile;
    ASSERT_EQ(stat((m_dir.Path() + "/out.db").c_str(), &stFile), 0);
    ASSERT_TRUE(m_store.LimitPages(static_cast<uint32_t>(stFile.st_size / 4096) + 1));
    Commit({Out("south", 3, std::string(200000, 'x')), Out("south", 3, "c")}, false);
    ASSERT_TRUE(m_store.LimitPages(1000000));
    std::vector<STOutFrame_> vecAfter = Commit({Out("south", 3, "d"), Out("south", 4, "e")});
    EXPECT_EQ(vecAfter[0].un64Seq, 3u);
    EXPECT_EQ(vecAfter[1].un64Seq, 1u);
    EXPECT_EQ(m_store.OutboxCount(), 4u);
}

// A receipt confirms only numbers that were published: a forged mark up to 2^63-1
// (a broker without access rules) or one beyond what went out removes nothing; a
// true one removes what it covers, once.
TEST_F(BridgeOutboxTest, ReceiptConfirmsOnlyWhatWasPublished) {
    std::vector<STOutFrame_> vecFrames;
    for (int i = 0; i < 5; ++i) vecFrames.push_back(Out("south", 3, "p" + std::to_string(i)));
    vecFrames = Commit(vecFrames);
    ASSERT_EQ(Publish(3).size(), 3u);
    const uint64_t un64Inc = m_store.Incarnation();
    struct {
        uint64_t un64Mark;
        uint64_t un64Confirmed;
        uint64_t un64Left;
    } const aCases[] = {
        {static_cast<uint64_t>(INT64_MAX), 0, 5},
        {5, 0, 5},  // two of them never went out
        {2, 2, 3},
        {2, 0, 3},  // again: nothing more
        {3, 1, 2},
    };
    for (const auto& stCase : aCases) {
        EXPECT_EQ(Receipt(un64Inc, 3, stCase.un64Mark), stCase.un64Confirmed)
            << "mark " << stCase.un64Mark;
        EXPECT_EQ(m_store.OutboxCount(), stCase.un64Left) << "mark " << stCase.un64Mark;
    }
    // The two left go on and are confirmed in their turn.
    ASSERT_EQ(Publish().size(), 2u);
    EXPECT_EQ(Receipt(un64Inc, 3, 5), 2u);
    EXPECT_EQ(m_store.OutboxCount(), 0u);
}

// A frame larger than its receiver said it takes goes as a "gone" frame (no payload,
// its number and reason), is reported once with the sizes, and the frames behind it
// go at once; the receipt of the "gone" frame removes it.
TEST_F(BridgeOutboxTest, FrameAboveTheReceiversLimitIsGivenUpOnce) {
    ASSERT_EQ(m_pOutbox->Receipt("south", {}, true, 7, 5000, m_n64NowUs), 0u);
    std::vector<STOutFrame_> vecFrames =
        Commit({Out("south", 3, std::string(6000, 'L')), Out("south", 3, "small")});
    std::vector<STOutSend_> vecSends = Publish();
    ASSERT_EQ(vecSends.size(), 2u);
    EXPECT_EQ(vecSends[0].nGone, PROTO_GONE_TOO_LARGE);
    EXPECT_TRUE(vecSends[0].stFrame.strPayload.empty());
    EXPECT_EQ(vecSends[0].stFrame.un64Seq, 1u);
    EXPECT_EQ(vecSends[1].nGone, PROTO_GONE_NONE);
    EXPECT_EQ(vecSends[1].stFrame.strPayload, "small");
    EXPECT_EQ(vecSends[1].un64Floor, 1u);
    ASSERT_EQ(m_vecGaveUp.size(), 1u);
    EXPECT_EQ(m_vecGaveUp[0].n64Row, vecFrames[0].n64Id);
    EXPECT_NE(m_vecGaveUp[0].strLine.find("gave up a frame for south/3 (number 1): larger than "
                                          "south takes ("),
              std::string::npos)
        << m_vecGaveUp[0].strLine;
    EXPECT_NE(m_vecGaveUp[0].strLine.find(" > 5,000 bytes)"), std::string::npos)
        << m_vecGaveUp[0].strLine;
    EXPECT_EQ(m_pOutbox->GivenUp(), 1u);
    EXPECT_EQ(Receipt(m_store.Incarnation(), 3, 2), 1u);  // the "gone" one is not a delivery
    EXPECT_EQ(m_store.OutboxCount(), 0u);
}

// The broker's refusal for good (0x95, its message size limit) gives the frame up the
// same way, and the next frame of the stream carries the floor past nothing missing.
TEST_F(BridgeOutboxTest, FrameTheBrokerRefusesIsGivenUp) {
    Commit({Out("south", 3, "refused"), Out("south", 3, "next")});
    std::vector<STOutSend_> vecSends;
    m_pOutbox->Next(m_n64NowUs, 1, &vecSends, nullptr);
    ASSERT_EQ(vecSends.size(), 1u);
    m_pOutbox->Published(vecSends[0].n64Row, m_n64NowUs);
    m_pOutbox->PubAck(vecSends[0].n64Row, 0x95, m_n64NowUs);
    vecSends = Publish();
    ASSERT_EQ(vecSends.size(), 2u);
    EXPECT_EQ(vecSends[0].nGone, PROTO_GONE_TOO_LARGE);
    EXPECT_EQ(vecSends[0].stFrame.un64Seq, 1u);
    EXPECT_EQ(vecSends[1].stFrame.strPayload, "next");
    ASSERT_EQ(m_vecGaveUp.size(), 1u);
    EXPECT_NE(m_vecGaveUp[0].strLine.find("the broker refused it (reason 0x95)"), std::string::npos)
        << m_vecGaveUp[0].strLine;
    Publish();
    EXPECT_EQ(m_vecGaveUp.size(), 1u);  // said once
}

// A row changed in the store since its commit is never sent as it is: it is set
// aside and its number goes as a "gone" frame with the reason.
TEST_F(BridgeOutboxTest, CorruptRowGoesAsGone) {
    Commit({Out("south", 3, "original"), Out("south", 3, "fine")});
    m_pOutbox.reset();
    m_store.Close();
    sqlite3* pDb = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir.Path() + "/out.db").c_str(), &pDb), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(pDb, "UPDATE outbox SET payload = 'changed' WHERE seq = 1", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(pDb);
    Open();
    // Held from an earlier run: it goes once its receiver is heard from.
    EXPECT_TRUE(Publish().empty());
    m_pOutbox->Receipt("south", {}, true, 9, 0, m_n64NowUs);
    std::vector<STOutSend_> vecSends = Publish();
    ASSERT_EQ(vecSends.size(), 1u);
    EXPECT_EQ(vecSends[0].stFrame.strPayload, "fine");
    EXPECT_EQ(m_un64Corrupt, 1u);
    EXPECT_EQ(m_store.AsideCount(), 1u);
    vecSends = Publish();
    ASSERT_EQ(vecSends.size(), 1u);
    EXPECT_EQ(vecSends[0].nGone, PROTO_GONE_CORRUPT);
    EXPECT_EQ(vecSends[0].stFrame.un64Seq, 1u);
    ASSERT_EQ(m_vecGaveUp.size(), 1u);
    EXPECT_EQ(m_vecGaveUp[0].nGone, PROTO_GONE_CORRUPT);
}

}  // namespace
}  // namespace coopkit_bridge
