// The client endpoint against a raw TCP listener, and against the hub across a restart.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "coopkit/ipc.h"
#include "ipc/ipc_internal.h"
#include "ipc/ipc_test_util.h"
#include "testing/free_port.h"

namespace {

using ipc_test::Frame;
using ipc_test::Rec;
using ipc_test::Received;

constexpr int kWaitMs = 5000;

class IpcClient : public testing::Test {
  protected:
    void SetUp() override {
        Rec<1>().Clear();
        m_nPort = coopkit_testing::FreeLoopbackPort();
        ASSERT_NE(m_nPort, 0);
        m_client.SetPortId(m_nPort);
        m_client.SetReceiveDataCb(ipc_test::RecordTo<1>);
    }
    void TearDown() override {
        m_client.Stop();
        if (m_nConn >= 0) close(m_nConn);
        if (m_nListen >= 0) close(m_nListen);
    }
    // Listens, accepts the client and reads its identification text.
    std::string AcceptClient(size_t unIdentLen) {
        if (m_nListen < 0) m_nListen = ipc_test::RawListen(m_nPort);
        EXPECT_GE(m_nListen, 0);
        m_nConn = ipc_test::AcceptWithin(m_nListen, kWaitMs);
        EXPECT_GE(m_nConn, 0);
        if (m_nConn < 0) return "";
        return ipc_test::RecvExact(m_nConn, unIdentLen, kWaitMs);
    }
    CCommSocketC m_client;
    int m_nPort = 0;
    int m_nListen = -1;
    int m_nConn = -1;
};

TEST_F(IpcClient, RetriesSilentlyUntilTheServerListens) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(m_client.Start(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_FALSE(m_client.IsConnect(1));
    std::string strWhileAlone = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strWhileAlone, "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_client.PostMsg(1, 1, "x", 1, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "client disconect\n");

    // The refused attempts were made on one socket; it still connects.
    testing::internal::CaptureStdout();
    EXPECT_EQ(AcceptClient(1), "2");
    EXPECT_TRUE(ipc_test::WaitUntil([&] { return m_client.IsConnect(77); }, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect sucess1\nconnect sucess2\n");
}

TEST_F(IpcClient, IdentificationTextIsTheDecimalIdentifier) {
    struct Case {
        int nId;
        const char* lpszText;
    };
    for (const Case& c : {Case{2, "2"}, Case{12345, "12345"}, Case{-7, "-7"}}) {
        m_client.SetIpcId(c.nId);
        ASSERT_EQ(m_client.Start(), 1);
        std::string strText = c.lpszText;
        EXPECT_EQ(AcceptClient(strText.size()), strText);
        EXPECT_EQ(ipc_test::RecvAny(m_nConn, 60), "") << "nothing behind the text";
        m_client.Stop();
        close(m_nConn);
        m_nConn = -1;
    }
}

TEST_F(IpcClient, DeliversFramesWithTheirSource) {
    ASSERT_EQ(m_client.Start(), 1);
    ASSERT_EQ(AcceptClient(1), "2");
    // The destination word is not compared with the client's identifier.
    ASSERT_TRUE(ipc_test::SendAll(m_nConn, Frame(99, 1, 4)));
    ASSERT_TRUE(Rec<1>().WaitCount(1, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ipc_test::SendAll(m_nConn, Frame(2, 1, 5, "payload!")));
    ASSERT_TRUE(Rec<1>().WaitCount(2, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ipc_test::SendAll(m_nConn, "short"));  // too short for a frame: dropped
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Received> vecGot = Rec<1>().Got();
    ASSERT_EQ(vecGot.size(), 2u);
    EXPECT_EQ(vecGot[0].un32SrcId, 1u);
    EXPECT_EQ(vecGot[0].un32MsgId, 4u);
    EXPECT_TRUE(vecGot[0].bNullData);
    EXPECT_EQ(vecGot[1].un32MsgId, 5u);
    EXPECT_EQ(vecGot[1].strPayload, "payload!");
    EXPECT_TRUE(vecGot[1].bTerminated);
}

TEST_F(IpcClient, QueuedFramesLeaveInQueueOrderOnePerTurn) {
    // Forced while not connected: they wait, then leave front first.
    ASSERT_EQ(m_client.PostMsg(1, 7, "C", 1, true), 1);
    ASSERT_EQ(m_client.SendMsg(1, 7, "A", 1, true), 1);
    ASSERT_EQ(m_client.SendMsg(3, 7, "B", 1, true), 1);
    ipc_test::Clock::time_point tStart = ipc_test::Clock::now();
    ASSERT_EQ(m_client.Start(), 1);
    ASSERT_EQ(AcceptClient(1), "2");
    std::string strAll = ipc_test::RecvExact(m_nConn, 3 * 13, kWaitMs);
    long long nSpan = ipc_test::MsSince(tStart);
    EXPECT_EQ(strAll, Frame(3, 2, 7, "B") + Frame(1, 2, 7, "A") + Frame(1, 2, 7, "C"));
    // Nothing arrives, so each turn lasts the 20 ms poll before its one frame leaves:
    // the third frame cannot come before three turns have passed.
    EXPECT_GE(nSpan, 58);
}

TEST_F(IpcClient, ServerStreamingPastTheBurstCapIsALostConnection) {
    ASSERT_EQ(m_client.Start(), 1);
    ASSERT_EQ(AcceptClient(1), "2");
    const size_t unMax = 64u << 20;
    size_t unSent = ipc_test::Stream(m_nConn, 2, unMax);
    EXPECT_LT(unSent, unMax);
    EXPECT_GT(unSent, coopkit_ipc::kMaxBurst);
    close(m_nConn);
    m_nConn = -1;
    // The client connects again and identifies itself again.
    EXPECT_EQ(AcceptClient(1), "2");
    EXPECT_TRUE(ipc_test::FloodCutBeforeTheHost(Rec<1>().Got(), unSent, coopkit_ipc::kMaxBurst))
        << "the discarded burst reached the host";
}

TEST_F(IpcClient, StoppedWhileConnectedStillReportsConnected) {
    ASSERT_EQ(m_client.Start(), 1);
    ASSERT_EQ(AcceptClient(1), "2");
    ASSERT_TRUE(ipc_test::WaitUntil([&] { return m_client.IsConnect(0); }, kWaitMs));
    m_client.Stop();
    EXPECT_TRUE(m_client.IsConnect(0));
    // The socket was closed by the stop.
    EXPECT_EQ(ipc_test::RecvAny(m_nConn, 1000), "");
}

TEST_F(IpcClient, BacksOffFromAPeerThatAcceptsAndCloses) {
    // A wrong port whose service accepts and closes at once: each connection that ends
    // this quickly doubles the wait before the next one, so neither the connections
    // nor the status lines flood.
    m_nListen = ipc_test::RawListen(m_nPort);
    ASSERT_GE(m_nListen, 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(m_client.Start(), 1);
    const auto tStart = ipc_test::Clock::now();
    int nConnections = 0;
    for (int i = 0; i < 100000 && ipc_test::MsSince(tStart) < 3000; ++i) {
        int nConn =
            ipc_test::AcceptWithin(m_nListen, static_cast<int>(3000 - ipc_test::MsSince(tStart)));
        if (nConn < 0) continue;
        ++nConnections;
        close(nConn);
    }
    // Waits 100, 200, 400, 800 and 1600 ms fit in 3 s: six connections at most.
    EXPECT_GE(nConnections, 3);
    EXPECT_LE(nConnections, 8);

    // A connection that stood for a while resets the wait: the next one follows at
    // the plain retry pace, not after the grown wait.
    m_nConn = ipc_test::AcceptWithin(m_nListen, 5000);
    ASSERT_GE(m_nConn, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    close(m_nConn);
    const auto tClosed = ipc_test::Clock::now();
    m_nConn = ipc_test::AcceptWithin(m_nListen, 5000);
    EXPECT_GE(m_nConn, 0);
    EXPECT_LT(ipc_test::MsSince(tClosed), 1500);
    m_client.Stop();
    std::string strOut = testing::internal::GetCapturedStdout();
    size_t unLines = static_cast<size_t>(std::count(strOut.begin(), strOut.end(), '\n'));
    EXPECT_LE(unLines, 2u * static_cast<size_t>(nConnections + 2)) << strOut.substr(0, 200);
}

TEST(IpcClientServer, ReconnectsAndIdentifiesAgainAfterServerRestart) {
    Rec<0>().Clear();
    Rec<1>().Clear();
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    CCommSocketS server;
    server.SetPortId(nPort);
    server.SetReceiveDataCb(ipc_test::RecordTo<0>);
    CCommSocketC client;
    client.SetPortId(nPort);
    client.SetIpcId(4);
    client.SetReceiveDataCb(ipc_test::RecordTo<1>);
    ASSERT_EQ(server.Start(), 1);
    ASSERT_EQ(client.Start(), 1);
    ASSERT_TRUE(Rec<0>().WaitCount(1, kWaitMs));
    EXPECT_EQ(Rec<0>().Got()[0].un32SrcId, 4u);
    ASSERT_EQ(server.PostMsg(4, 8, "hello", 5, false), 1);
    ASSERT_TRUE(Rec<1>().WaitCount(1, kWaitMs));
    EXPECT_EQ(Rec<1>().Got()[0].strPayload, "hello");

    server.Stop();
    ASSERT_TRUE(ipc_test::WaitUntil([&] { return !client.IsConnect(1); }, kWaitMs));
    EXPECT_EQ(client.PostMsg(1, 9, "queued", 6, true), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Rec<0>().Clear();
    ASSERT_EQ(server.Start(), 1);
    // The lost connection was short, but refused attempts keep the 100 ms pace: the
    // client is back within a few of them.
    const auto tRestarted = ipc_test::Clock::now();
    ASSERT_TRUE(Rec<0>().WaitCount(1, kWaitMs));
    EXPECT_LT(ipc_test::MsSince(tRestarted), 1000);
    ASSERT_TRUE(Rec<0>().WaitCount(2, kWaitMs));
    std::vector<Received> vecGot = Rec<0>().Got();
    EXPECT_EQ(vecGot[0].un32SrcId, 4u);
    EXPECT_EQ(vecGot[0].un32MsgId, 0u);
    EXPECT_EQ(vecGot[1].un32SrcId, 4u);
    EXPECT_EQ(vecGot[1].un32MsgId, 9u);
    EXPECT_EQ(vecGot[1].strPayload, "queued");
    client.Stop();
    server.Stop();
}

}  // namespace

namespace {

TEST(IpcClientServer, DestroyingRunningEndpointsEndsTheirThreads) {
    // Threads that outlived their endpoint would touch freed memory (the sanitizer
    // builds catch that) or keep the port open.
    Rec<0>().Clear();
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    {
        CCommSocketS server;
        server.SetPortId(nPort);
        server.SetReceiveDataCb(ipc_test::RecordTo<0>);
        CCommSocketC client;
        client.SetPortId(nPort);
        ASSERT_EQ(server.Start(), 1);
        ASSERT_EQ(client.Start(), 1);
        ASSERT_TRUE(Rec<0>().WaitCount(1, kWaitMs));
        ASSERT_EQ(client.PostMsg(7, 1, "left in the queue", 17, true), 1);
        ASSERT_EQ(server.PostMsg(9, 1, "for nobody", 10, true), 1);
    }
    // Nothing listens any more: a connect is refused.
    EXPECT_EQ(ipc_test::RawConnect(nPort, 0), -1);
}

}  // namespace

namespace {

TEST(IpcClientServer, LongFramesFromTheHubArriveApart) {
    // A frame of a full read chunk or more ends only after 15 ms of silence at the
    // receiver: the hub's next frame to that client must not come sooner.
    if (ipc_test::UnderValgrind()) GTEST_SKIP() << "the client cannot read in time under valgrind";
    Rec<1>().Clear();
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    CCommSocketS server;
    server.SetPortId(nPort);
    server.SetReceiveDataCb(ipc_test::RecordTo<0>);
    CCommSocketC client;
    client.SetPortId(nPort);
    client.SetIpcId(4);
    client.SetReceiveDataCb(ipc_test::RecordTo<1>);
    ASSERT_EQ(server.Start(), 1);
    ASSERT_EQ(client.Start(), 1);
    ASSERT_TRUE(ipc_test::WaitUntil([&] { return server.IsConnect(4); }, kWaitMs));

    const std::string strLongA(3000, 'a');
    const std::string strLongB(2000, 'b');
    ASSERT_EQ(server.PostMsg(4, 2, strLongA.data(), strLongA.size(), false), 1);
    ASSERT_EQ(server.PostMsg(4, 3, strLongB.data(), strLongB.size(), false), 1);
    ASSERT_EQ(server.PostMsg(4, 4, "short", 5, false), 1);
    ASSERT_TRUE(Rec<1>().WaitCount(3, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Received> vecGot = Rec<1>().Got();
    ASSERT_EQ(vecGot.size(), 3u);
    EXPECT_EQ(vecGot[0].strPayload, strLongA);
    EXPECT_EQ(vecGot[1].strPayload, strLongB);
    EXPECT_EQ(vecGot[2].strPayload, "short");
    client.Stop();
    server.Stop();
}

}  // namespace
