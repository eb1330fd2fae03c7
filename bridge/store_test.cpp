#include "bridge/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

STInFrame_ In(const std::string& strDevice, uint64_t un64Seq, uint32_t un32Target,
              const std::string& strPayload, int64_t n64Received = 1000) {
    STInFrame_ stFrame;
    stFrame.strSrcDevice = strDevice;
    stFrame.un32SrcId = 3;
    stFrame.un32Target = un32Target;
    stFrame.un32MsgId = 9;
    stFrame.un64Seq = un64Seq;
    stFrame.n64Received = n64Received;
    stFrame.strPayload = strPayload;
    return stFrame;
}

class BridgeStoreTest : public ::testing::Test {
  protected:
    std::string Path() const { return m_dir.Path() + "/store.db"; }
    void OpenStore(CBridgeStore* pStore, uint64_t un64MaxMessages = 1000,
                   uint64_t un64MaxBytes = 1 << 20) {
        std::string strError;
        ASSERT_TRUE(
            pStore->Open(Path(), BRIDGE_SYNC_NORMAL, un64MaxMessages, un64MaxBytes, &strError))
            << strError;
    }
    coopkit_testing::TempDir m_dir;
};

// What was committed survives closing the store: frames, their order, and the
// numbering per destination, which goes on from where it was.
TEST_F(BridgeStoreTest, OutboxKeepsOrderAndNumberingAcrossReopen) {
    std::vector<STOutFrame_> vecFrames = {Out("a", 1, "one"), Out("b", 1, ""),
                                          Out("a", 2, std::string("\0\xff", 2))};
    std::vector<bool> vecAccepted;
    {
        CBridgeStore store;
        OpenStore(&store);
        ASSERT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted));
        EXPECT_EQ(vecAccepted, std::vector<bool>({true, true, true}));
        EXPECT_EQ(vecFrames[2].un64Seq, vecFrames[0].un64Seq + 1);
        EXPECT_LT(vecFrames[0].n64Id, vecFrames[1].n64Id);
        EXPECT_LT(vecFrames[1].n64Id, vecFrames[2].n64Id);
    }
    CBridgeStore store;
    OpenStore(&store);
    EXPECT_EQ(store.OutboxCount(), 3u);
    std::vector<STOutFrame_> vecLoaded;
    ASSERT_TRUE(store.LoadOutbound(0, 10, &vecLoaded));
    ASSERT_EQ(vecLoaded.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(vecLoaded[i].n64Id, vecFrames[i].n64Id);
        EXPECT_EQ(vecLoaded[i].strDevice, vecFrames[i].strDevice);
        EXPECT_EQ(vecLoaded[i].un32Target, vecFrames[i].un32Target);
        EXPECT_EQ(vecLoaded[i].un32SrcId, 11u);
        EXPECT_EQ(vecLoaded[i].un32MsgId, 22u);
        EXPECT_EQ(vecLoaded[i].un64Seq, vecFrames[i].un64Seq);
        EXPECT_EQ(vecLoaded[i].strPayload, vecFrames[i].strPayload);
    }
    ASSERT_TRUE(store.LoadOutbound(vecFrames[0].n64Id, 1, &vecLoaded));
    ASSERT_EQ(vecLoaded.size(), 1u);
    EXPECT_EQ(vecLoaded[0].n64Id, vecFrames[1].n64Id);

    // Removing everything must not let row numbers or sequence numbers start over.
    ASSERT_TRUE(store.RemoveOutbound({vecFrames[0].n64Id, vecFrames[1].n64Id, vecFrames[2].n64Id}));
    EXPECT_EQ(store.OutboxCount(), 0u);
    std::vector<STOutFrame_> vecMore = {Out("a", 1, "four")};
    ASSERT_TRUE(store.AppendOutbound(&vecMore, &vecAccepted));
    EXPECT_GT(vecMore[0].n64Id, vecFrames[2].n64Id);
    EXPECT_EQ(vecMore[0].un64Seq, vecFrames[2].un64Seq + 1);
}

// Past the limit in messages or bytes new frames are left out; accepted ones stay.
TEST_F(BridgeStoreTest, OutboxLimits) {
    CBridgeStore store;
    OpenStore(&store, 3, 10);
    std::vector<STOutFrame_> vecFrames = {Out("a", 1, "12345"), Out("a", 1, "123456"),
                                          Out("a", 1, "1234"), Out("a", 1, ""), Out("a", 1, "")};
    std::vector<bool> vecAccepted;
    ASSERT_TRUE(store.AppendOutbound(&vecFrames, &vecAccepted));
    EXPECT_EQ(vecAccepted, std::vector<bool>({true, false, true, true, false}));
    EXPECT_EQ(store.OutboxCount(), 3u);
    EXPECT_EQ(vecFrames[2].un64Seq, vecFrames[0].un64Seq + 1);
    ASSERT_TRUE(store.RemoveOutbound({vecFrames[0].n64Id}));
    std::vector<STOutFrame_> vecMore = {Out("a", 1, "12345"), Out("a", 1, "1")};
    ASSERT_TRUE(store.AppendOutbound(&vecMore, &vecAccepted));
    EXPECT_EQ(vecAccepted, std::vector<bool>({true, false}));
}

TEST_F(BridgeStoreTest, InboxDeduplicatesPerSourceDurably) {
    {
        CBridgeStore store;
        OpenStore(&store);
        STInFrame_ stA5 = In("a", 5, 3, "x"), stA4 = In("a", 4, 3, "old"), stB1 = In("b", 1, 4, "");
        EXPECT_EQ(store.AcceptInbound(&stA5), STORE_IN_STORED);
        EXPECT_EQ(store.AcceptInbound(&stA4), STORE_IN_DUPLICATE);
        EXPECT_EQ(store.AcceptInbound(&stB1), STORE_IN_STORED);
        STInFrame_ stAgain = In("a", 5, 3, "x");
        EXPECT_EQ(store.AcceptInbound(&stAgain), STORE_IN_DUPLICATE);
        EXPECT_EQ(store.InboxCount(), 2u);
        ASSERT_TRUE(store.RemoveInbound(stA5.n64Id));
    }
    // Delivered and removed, the number is still remembered after a restart.
    CBridgeStore store;
    OpenStore(&store);
    STInFrame_ stA5 = In("a", 5, 3, "x"), stA6 = In("a", 6, 3, "y");
    EXPECT_EQ(store.AcceptInbound(&stA5), STORE_IN_DUPLICATE);
    EXPECT_EQ(store.AcceptInbound(&stA6), STORE_IN_STORED);
    std::vector<uint32_t> vecTargets;
    ASSERT_TRUE(store.InboxTargets(&vecTargets));
    std::sort(vecTargets.begin(), vecTargets.end());
    EXPECT_EQ(vecTargets, std::vector<uint32_t>({3, 4}));
    STInFrame_ stHead;
    ASSERT_TRUE(store.InboxHead(3, &stHead));
    EXPECT_EQ(stHead.un64Seq, 6u);
    EXPECT_EQ(stHead.strPayload, "y");
    EXPECT_EQ(stHead.strSrcDevice, "a");
    EXPECT_EQ(stHead.un32SrcId, 3u);
    EXPECT_EQ(stHead.un32MsgId, 9u);
    ASSERT_TRUE(store.InboxHead(4, &stHead));
    EXPECT_EQ(stHead.strPayload, "");
    EXPECT_FALSE(store.InboxHead(5, &stHead));
}

TEST_F(BridgeStoreTest, InboxHeadIsOldestAndExpiryCountsWhatWent) {
    CBridgeStore store;
    OpenStore(&store, 3, 1 << 20);
    std::vector<STInFrame_> vecIn = {In("a", 1, 3, "p", 100), In("a", 2, 3, "q", 200),
                                     In("a", 3, 4, "r", 100), In("a", 4, 3, "s", 300)};
    EXPECT_EQ(store.AcceptInbound(&vecIn[0]), STORE_IN_STORED);
    EXPECT_EQ(store.AcceptInbound(&vecIn[1]), STORE_IN_STORED);
    EXPECT_EQ(store.AcceptInbound(&vecIn[2]), STORE_IN_STORED);
    EXPECT_EQ(store.AcceptInbound(&vecIn[3]), STORE_IN_FULL);
    STInFrame_ stHead;
    ASSERT_TRUE(store.InboxHead(3, &stHead));
    EXPECT_EQ(stHead.strPayload, "p");
    EXPECT_EQ(store.ExpireInbound(3, 201), 2u);
    EXPECT_FALSE(store.InboxHead(3, &stHead));
    EXPECT_EQ(store.InboxCount(), 1u);
    // A refusal for a full inbox did not advance the remembered number.
    EXPECT_EQ(store.AcceptInbound(&vecIn[3]), STORE_IN_STORED);
}

TEST_F(BridgeStoreTest, SecondOpenOfTheSameFileIsRefused) {
    CBridgeStore store;
    OpenStore(&store);
    CBridgeStore other;
    std::string strError;
    EXPECT_FALSE(other.Open(Path(), BRIDGE_SYNC_NORMAL, 10, 10, &strError));
    EXPECT_NE(strError.find("in use by another bridge"), std::string::npos) << strError;
    EXPECT_FALSE(
        other.Open(m_dir.Path() + "/no/such/dir.db", BRIDGE_SYNC_NORMAL, 10, 10, &strError));
    EXPECT_NE(strError.find("no/such/dir.db"), std::string::npos) << strError;
}

}  // namespace
}  // namespace coopkit_bridge
