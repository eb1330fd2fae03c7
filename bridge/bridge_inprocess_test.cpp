// A host that sends and receives through the bridge in its own process: CBridge::Send
// hands frames over without a hub client, CBridge::SetReceiver takes messages as calls.
// Neither side has the local wire, so frames sent back to back never run together.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_test_util.h"
#include "coopkit/bridge.h"
#include "testing/free_port.h"
#include "testing/temp_dir.h"

namespace {

using namespace coopkit_bridge_test;

struct STTaken {
    std::string strSrcDevice;
    uint32_t un32Target, un32SrcId, un32MsgId;
    std::string strPayload;
};

// What the host's receiver got, and how many offers it turns down first.
struct CReceiver {
    std::mutex mutex;
    std::vector<STTaken> vecTaken;
    int nOffers = 0;
    int nRefuseFirst = 0;
};

int Receive(const coopkit_bridge::STBridgeMessage_* pMsg, void* pUser) {
    auto* pReceiver = static_cast<CReceiver*>(pUser);
    std::lock_guard<std::mutex> lock(pReceiver->mutex);
    if (pReceiver->nOffers++ < pReceiver->nRefuseFirst) return 0;
    pReceiver->vecTaken.push_back(
        {pMsg->lpszSrcDevice, pMsg->un32Target, pMsg->un32SrcId, pMsg->un32MsgId,
         pMsg->pData ? std::string(static_cast<const char*>(pMsg->pData), pMsg->un32Len) : ""});
    return 1;
}

class BridgeInProcess : public testing::Test {
  protected:
    void SetUp() override {
        if (!FileExists(kMosquitto)) GTEST_SKIP() << kMosquitto << " is missing";
        m_pBroker.reset(new CBroker(m_dir.Path()));
        ASSERT_TRUE(m_pBroker->Start());
        ASSERT_TRUE(
            Open(&m_hubA, &m_bridgeA, "a", "<Route id=\"501\" device=\"b\" target=\"3\"/>\n"));
        ASSERT_TRUE(Open(&m_hubB, &m_bridgeB, "b", "<Open id=\"3\"/>\n"));
    }
    void TearDown() override {
        for (coopkit_bridge::CBridge* pBridge : {&m_bridgeA, &m_bridgeB}) pBridge->Stop(500);
        m_hubA.Stop();
        m_hubB.Stop();
        m_bridgeA.Detach();
        m_bridgeB.Detach();
    }
    bool Open(CCommSocketS* pHub, coopkit_bridge::CBridge* pBridge, const std::string& strDevice,
              const std::string& strElements) {
        STDeviceConfig stDevice;
        stDevice.strDevice = strDevice;
        stDevice.nHubPort = coopkit_testing::FreeLoopbackPort();
        stDevice.nBrokerPort = m_pBroker->Port();
        stDevice.strElements = strElements;
        coopkit_bridge::STBridgeConfig_ stConfig;
        std::string strError;
        if (!coopkit_bridge::BridgeLoadConfig(WriteDeviceConfig(m_dir.Path(), stDevice), &stConfig,
                                              &strError)) {
            ADD_FAILURE() << strError;
            return false;
        }
        pHub->SetPortId(stDevice.nHubPort);
        pBridge->SetStatusSink([](const char*, void*) {}, nullptr);
        if (!pBridge->Attach(pHub, stConfig, &strError)) {
            ADD_FAILURE() << strError;
            return false;
        }
        return pHub->Start() == 1;
    }
    bool StartBoth() {
        return m_bridgeA.Start() && m_bridgeB.Start() &&
               WaitUntil([this] { return m_bridgeA.BrokerConnected(); }, 30000) &&
               WaitUntil([this] { return m_bridgeB.BrokerConnected(); }, 30000);
    }
    size_t Taken() {
        std::lock_guard<std::mutex> lock(m_receiver.mutex);
        return m_receiver.vecTaken.size();
    }

    coopkit_testing::TempDir m_dir;
    std::unique_ptr<CBroker> m_pBroker;
    CCommSocketS m_hubA, m_hubB;
    coopkit_bridge::CBridge m_bridgeA, m_bridgeB;
    CReceiver m_receiver;
};

// 200 frames handed over back to back arrive as 200 calls, whole and in order, with
// their source; through a hub they would have to be 20 ms apart.
TEST_F(BridgeInProcess, FramesSentBackToBackArriveEachAsACall) {
    ASSERT_TRUE(m_bridgeB.SetReceiver(3, Receive, &m_receiver));
    ASSERT_TRUE(StartBoth());
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i) {
        const std::string strPayload = "m-" + std::to_string(i);
        ASSERT_EQ(m_bridgeA.Send(501, 7, static_cast<uint32_t>(i), strPayload.data(),
                                 static_cast<uint32_t>(strPayload.size())),
                  1);
    }
    ASSERT_TRUE(WaitUntil([this] { return Taken() >= kFrames; }, 60000)) << Taken();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a late repeat would show
    std::lock_guard<std::mutex> lock(m_receiver.mutex);
    ASSERT_EQ(m_receiver.vecTaken.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        const STTaken& stTaken = m_receiver.vecTaken[i];
        EXPECT_EQ(stTaken.strPayload, "m-" + std::to_string(i)) << i;
        EXPECT_EQ(stTaken.strSrcDevice, "a");
        EXPECT_EQ(stTaken.un32Target, 3u);
        EXPECT_EQ(stTaken.un32SrcId, 7u);
        EXPECT_EQ(stTaken.un32MsgId, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(m_bridgeB.Stats().un64Delivered, static_cast<uint64_t>(kFrames));
}

// A message the host turns down stays in the store and is offered again; once taken it
// is gone, never handed twice.
TEST_F(BridgeInProcess, AMessageTurnedDownIsOfferedAgainAndTakenOnce) {
    m_receiver.nRefuseFirst = 2;
    ASSERT_TRUE(m_bridgeB.SetReceiver(3, Receive, &m_receiver));
    ASSERT_TRUE(StartBoth());
    ASSERT_EQ(m_bridgeA.Send(501, 7, 1, "once", 4), 1);
    ASSERT_TRUE(WaitUntil([this] { return Taken() >= 1; }, 30000));
    ASSERT_TRUE(WaitUntil([this] { return m_bridgeB.Stats().un64Inbox == 0; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past another retry
    std::lock_guard<std::mutex> lock(m_receiver.mutex);
    EXPECT_EQ(m_receiver.nOffers, 3);
    ASSERT_EQ(m_receiver.vecTaken.size(), 1u);
    EXPECT_EQ(m_receiver.vecTaken[0].strPayload, "once");
}

TEST_F(BridgeInProcess, OnlyRoutesAndOpenIdentifiersAreTaken) {
    EXPECT_FALSE(m_bridgeB.SetReceiver(4, Receive, &m_receiver)) << "4 is not Open on b";
    EXPECT_EQ(m_bridgeA.Send(502, 7, 1, "x", 1), 0) << "502 is not a Route of a";
    coopkit_bridge::CBridge unattached;
    EXPECT_EQ(unattached.Send(501, 7, 1, "x", 1), 0);
}

}  // namespace
