// Queued messages wake the endpoint thread that sends them, while the spacing that
// keeps frames apart on the wire still holds. Raw sockets timestamp every read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coopkit/ipc.h"
#include "ipc/ipc_test_util.h"
#include "testing/free_port.h"

namespace {

using ipc_test::Clock;
using ipc_test::Frame;
using ipc_test::ReadLog;

constexpr int kWaitMs = 5000;
constexpr int kSamples = 11;

void Ignore(unsigned int, unsigned int, void*, unsigned int) {}

// A hub with two raw peers identified as 8 and 9; the reads of peer 9 are logged.
class IpcWakeHub : public testing::Test {
  protected:
    void SetUp() override {
        m_nPort = coopkit_testing::FreeLoopbackPort();
        ASSERT_NE(m_nPort, 0);
        m_server.SetPortId(m_nPort);
        m_server.SetReceiveDataCb(Ignore);
        ASSERT_EQ(m_server.Start(), 1);
        for (int* pnPeer : {&m_nEight, &m_nNine}) {
            *pnPeer = ipc_test::RawConnect(m_nPort, kWaitMs);
            ASSERT_GE(*pnPeer, 0);
        }
        ASSERT_TRUE(ipc_test::SendAll(m_nEight, "8"));
        ASSERT_TRUE(ipc_test::SendAll(m_nNine, "9"));
        ASSERT_TRUE(ipc_test::WaitUntil(
            [&] { return m_server.IsConnect(8) && m_server.IsConnect(9); }, kWaitMs));
        m_pNineLog.reset(new ReadLog(m_nNine));
    }
    void TearDown() override {
        m_server.Stop();
        m_pNineLog.reset();
        if (m_nEight >= 0) close(m_nEight);
        if (m_nNine >= 0) close(m_nNine);
    }
    CCommSocketS m_server;
    int m_nPort = 0;
    int m_nEight = -1;
    int m_nNine = -1;
    std::unique_ptr<ReadLog> m_pNineLog;
};

// Median delay from queuing to the read at the receiver, over messages sent one at a
// time after a quiet pause longer than any spacing rule.
double MedianDelayMs(ReadLog* pLog, size_t unReadsBefore, const std::function<void(int)>& send) {
    std::vector<double> vecMs;
    for (int i = 0; i < kSamples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Clock::time_point tSent = Clock::now();
        send(i);
        std::vector<ReadLog::Read> vecReads = pLog->WaitReads(unReadsBefore + i + 1, kWaitMs);
        if (vecReads.size() != unReadsBefore + i + 1) {
            ADD_FAILURE() << "message " << i << " did not arrive alone";
            return 1e9;
        }
        vecMs.push_back(ipc_test::MsBetween(tSent, vecReads.back().tAt));
    }
    return ipc_test::Median(vecMs);
}

// A poll turn lasts 20 ms: without a wake-up the median would be near 10 ms.
constexpr double kAtOnceMs = 5.0;

TEST_F(IpcWakeHub, IsolatedMessagesToAClientLeaveAtOnce) {
    double dHostMs = MedianDelayMs(m_pNineLog.get(), 0, [&](int i) {
        EXPECT_EQ(m_server.PostMsg(9, 1, &i, sizeof(i), false), 1);
    });
    EXPECT_LT(dHostMs, kAtOnceMs) << "from the server host";
    double dRoutedMs = MedianDelayMs(m_pNineLog.get(), kSamples, [&](int i) {
        EXPECT_TRUE(ipc_test::SendAll(m_nEight, Frame(9, 8, 2, std::to_string(i))));
    });
    EXPECT_LT(dRoutedMs, kAtOnceMs) << "routed from another client";
}

TEST_F(IpcWakeHub, ServerStillPausesAfterEveryFrame) {
    // Frames for 9 from the host, queued 1 ms apart, and from peer 8 in between.
    std::thread routed([&] {
        for (int i = 0; i < 3; ++i) {
            ipc_test::SendAll(m_nEight, Frame(9, 8, 20 + i, "r"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(m_server.PostMsg(9, 10 + i, "h", 1, false), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    routed.join();
    std::vector<ReadLog::Read> vecFrames =
        ipc_test::CutFrames(m_pNineLog->WaitBytes(8 * 13, kWaitMs), 13);
    ASSERT_EQ(vecFrames.size(), 8u);
    std::vector<uint32_t> vecIds;
    for (const ReadLog::Read& stFrame : vecFrames) {
        vecIds.push_back(ipc_test::Word(stFrame.strBytes, 8));
    }
    // 5 ms behind each frame at the sender: seven pauses lie between the first frame and
    // the last (the bound leaves room for the receiver's own delays).
    EXPECT_GE(ipc_test::MsBetween(vecFrames.front().tAt, vecFrames.back().tAt), 30.0);
    std::sort(vecIds.begin(), vecIds.end());
    EXPECT_EQ(vecIds, (std::vector<uint32_t>{10, 11, 12, 13, 14, 20, 21, 22}));
}

// A client against a raw listener; the accepted connection's reads are logged.
class IpcWakeClient : public testing::Test {
  protected:
    void SetUp() override {
        int nPort = coopkit_testing::FreeLoopbackPort();
        ASSERT_NE(nPort, 0);
        m_nListen = ipc_test::RawListen(nPort);
        ASSERT_GE(m_nListen, 0);
        m_client.SetPortId(nPort);
        m_client.SetReceiveDataCb(Ignore);
        ASSERT_EQ(m_client.Start(), 1);
        m_nConn = ipc_test::AcceptWithin(m_nListen, kWaitMs);
        ASSERT_GE(m_nConn, 0);
        ASSERT_TRUE(ipc_test::WaitUntil([&] { return m_client.IsConnect(0); }, kWaitMs));
        m_pLog.reset(new ReadLog(m_nConn));
    }
    void TearDown() override {
        m_client.Stop();
        m_pLog.reset();
        if (m_nConn >= 0) close(m_nConn);
        if (m_nListen >= 0) close(m_nListen);
    }
    CCommSocketC m_client;
    int m_nListen = -1;
    int m_nConn = -1;
    std::unique_ptr<ReadLog> m_pLog;
};

TEST_F(IpcWakeClient, FramesPostedRapidlyStillLeaveOnePerPollPeriod) {
    // Posted from the moment the client is connected, 1 ms apart: every post wakes
    // the thread, yet the frames leave a full poll period apart, in order.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(m_client.PostMsg(1, 30 + i, "c", 1, false), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<ReadLog::Read> vecReads = m_pLog->WaitBytes(1 + 6 * 13, kWaitMs);
    ASSERT_FALSE(vecReads.empty());
    ASSERT_EQ(vecReads[0].strBytes.substr(0, 1), "2");
    vecReads[0].strBytes.erase(0, 1);
    std::vector<ReadLog::Read> vecFrames = ipc_test::CutFrames(vecReads, 13);
    ASSERT_EQ(vecFrames.size(), 6u);
    for (size_t i = 0; i < vecFrames.size(); ++i) {
        EXPECT_EQ(vecFrames[i].strBytes, Frame(1, 2, static_cast<uint32_t>(30 + i), "c"));
    }
    // 20 ms at the sender between frames; the bound leaves room for the receiver's own
    // delays.
    EXPECT_GE(ipc_test::MsBetween(vecFrames.front().tAt, vecFrames.back().tAt), 90.0);
}

TEST_F(IpcWakeClient, LongFrameGetsAFullPollPeriodEvenWhileBytesArrive) {
    ASSERT_EQ(m_pLog->WaitReads(1, kWaitMs).size(), 1u);  // the identification
    // Short frames keep arriving, each ending the client's turn early.
    std::atomic<bool> bTicking{true};
    std::thread ticker([&] {
        for (int i = 0; bTicking && i < 100; ++i) {
            ipc_test::SendAll(m_nConn, Frame(2, 1, 1, "t"));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const std::string strLong = Frame(1, 2, 5, std::string(3000, 'l'));
    const std::string strNext = Frame(1, 2, 6, "n");
    ASSERT_EQ(m_client.PostMsg(1, 5, strLong.data() + 12, 3000, false), 1);
    ASSERT_EQ(m_client.PostMsg(1, 6, "n", 1, false), 1);
    std::vector<ReadLog::Read> vecReads =
        m_pLog->WaitBytes(1 + strLong.size() + strNext.size(), kWaitMs);
    bTicking = false;
    ticker.join();
    // The long frame ends on a read boundary, and the next read comes well after the
    // receiver's continuation wait of 15 ms (50 ms at the sender).
    std::string strAll;
    size_t unEnd = 0;
    while (unEnd < vecReads.size() && strAll.size() < 1 + strLong.size()) {
        strAll += vecReads[unEnd++].strBytes;
    }
    ASSERT_EQ(strAll, "2" + strLong);
    ASSERT_LT(unEnd, vecReads.size());
    EXPECT_EQ(vecReads[unEnd].strBytes, strNext);
    EXPECT_GE(ipc_test::MsBetween(vecReads[unEnd - 1].tAt, vecReads[unEnd].tAt), 30.0);
}

TEST_F(IpcWakeClient, IsolatedMessagesLeaveAtOnce) {
    ASSERT_EQ(m_pLog->WaitReads(1, kWaitMs).size(), 1u);  // the identification
    double dMs = MedianDelayMs(m_pLog.get(), 1, [&](int i) {
        EXPECT_EQ(m_client.PostMsg(1, 1, &i, sizeof(i), false), 1);
    });
    EXPECT_LT(dMs, kAtOnceMs);
}

}  // namespace
