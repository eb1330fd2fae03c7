// A host that sends and receives through the bridge in its own process: CBridge::Send
// hands frames over without a hub client, CBridge::SetReceiver takes messages as calls.
// Neither side has the local wire, so frames sent back to back never run together.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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
        m_mapHubPorts[strDevice] = stDevice.nHubPort;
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
    std::map<std::string, int> m_mapHubPorts;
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

// The hub's end of the connection from local port nClientPort to hub port nHubPort, in
// this process; -1 when there is none.
int HubSideOf(int nHubPort, int nClientPort) {
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) return -1;
    int nFound = -1;
    for (dirent* pEntry; nFound < 0 && (pEntry = readdir(pDir)) != nullptr;) {
        const int nFd = atoi(pEntry->d_name);
        sockaddr_in stLocal = {}, stPeer = {};
        socklen_t unLocal = sizeof(stLocal), unPeer = sizeof(stPeer);
        if (getsockname(nFd, reinterpret_cast<sockaddr*>(&stLocal), &unLocal) != 0 ||
            getpeername(nFd, reinterpret_cast<sockaddr*>(&stPeer), &unPeer) != 0 ||
            stLocal.sin_family != AF_INET) {
            continue;
        }
        if (ntohs(stLocal.sin_port) == nHubPort && ntohs(stPeer.sin_port) == nClientPort)
            nFound = nFd;
    }
    closedir(pDir);
    return nFound;
}

// A client that reads a large frame slowly keeps the hub writing it for longer than the
// bridge waits before it takes a handed-over frame as lost. The frame is still being
// written on the same connection, so it is not handed again: the client gets it once.
TEST_F(BridgeInProcess, AFrameWrittenSlowlyForLongIsNotHandedAgain) {
    ASSERT_TRUE(StartBoth());
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(nSocket, 0);
    const int nSmall = 4096;
    ASSERT_EQ(setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof(nSmall)), 0);
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(m_mapHubPorts["b"]));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(nSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)), 0);
    ASSERT_EQ(send(nSocket, "3", 1, 0), 1);  // identifies as client 3
    ASSERT_TRUE(WaitUntil([this] { return m_hubB.IsConnect(3); }, 10000));
    // Small buffers on both ends keep the frame in the hub's write rather than in the
    // kernel's: the write goes on only as fast as the client reads.
    sockaddr_in stClient = {};
    socklen_t unLen = sizeof(stClient);
    ASSERT_EQ(getsockname(nSocket, reinterpret_cast<sockaddr*>(&stClient), &unLen), 0);
    const int nHubSide = HubSideOf(m_mapHubPorts["b"], ntohs(stClient.sin_port));
    ASSERT_GE(nHubSide, 0);
    ASSERT_EQ(setsockopt(nHubSide, SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof(nSmall)), 0);

    // At about 50 KiB a second the frame takes some 12 s, past the bridge's 10.
    const std::string strPayload(600 * 1024, 'x');
    ASSERT_EQ(
        m_bridgeA.Send(501, 7, 1, strPayload.data(), static_cast<uint32_t>(strPayload.size())), 1);
    const size_t unWhole = 12 + strPayload.size();
    std::string strGot;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point tStart = Clock::now();
    Clock::time_point tFirst, tWhole;
    while (Clock::now() - tStart < std::chrono::seconds(90)) {
        // Once the frame is whole, 4 s more show whether a second copy follows.
        if (strGot.size() >= unWhole && Clock::now() - tWhole > std::chrono::seconds(4)) break;
        pollfd stPoll = {nSocket, POLLIN, 0};
        if (poll(&stPoll, 1, 20) <= 0) continue;
        char szBuf[1024];
        const ssize_t nGot = recv(nSocket, szBuf, sizeof(szBuf), 0);
        if (nGot <= 0) break;
        if (strGot.empty()) tFirst = Clock::now();
        strGot.append(szBuf, static_cast<size_t>(nGot));
        if (strGot.size() < unWhole) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (strGot.size() - static_cast<size_t>(nGot) < unWhole) {
            tWhole = Clock::now();
        }
    }
    close(nSocket);
    ASSERT_GE(strGot.size(), unWhole);
    EXPECT_GT(std::chrono::duration<double>(tWhole - tFirst).count(), 11.0)
        << "the frame was not held in the hub's write long enough to show anything";
    EXPECT_EQ(strGot.size(), unWhole) << "a second copy came";
    EXPECT_TRUE(strGot.compare(12, strPayload.size(), strPayload) == 0) << "not the payload";
    EXPECT_EQ(m_bridgeB.Stats().un64Delivered, 1u);
}

TEST_F(BridgeInProcess, OnlyRoutesAndOpenIdentifiersAreTaken) {
    EXPECT_FALSE(m_bridgeB.SetReceiver(4, Receive, &m_receiver)) << "4 is not Open on b";
    EXPECT_EQ(m_bridgeA.Send(502, 7, 1, "x", 1), 0) << "502 is not a Route of a";
    coopkit_bridge::CBridge unattached;
    EXPECT_EQ(unattached.Send(501, 7, 1, "x", 1), 0);
}

}  // namespace
