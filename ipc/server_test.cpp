// The hub as raw TCP peers see it: identification, delivery, routing, spacing.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
using ipc_test::Word;

constexpr unsigned int kUnidentified = 4294967295u;
constexpr int kWaitMs = 5000;

class IpcServer : public testing::Test {
  protected:
    void SetUp() override {
        Rec<0>().Clear();
        m_nPort = coopkit_testing::FreeLoopbackPort();
        ASSERT_NE(m_nPort, 0);
        m_server.SetPortId(m_nPort);
        m_server.SetReceiveDataCb(ipc_test::RecordTo<0>);
        ASSERT_EQ(m_server.Start(), 1);
    }
    void TearDown() override {
        m_server.Stop();
        for (int nSocket : m_vecPeers) close(nSocket);
    }
    // A raw peer, connected and (unless strIdent is empty) identified and seen by the host.
    int Peer(const std::string& strIdent) {
        int nSocket = ipc_test::RawConnect(m_nPort, kWaitMs);
        EXPECT_GE(nSocket, 0);
        if (nSocket < 0) return -1;
        m_vecPeers.push_back(nSocket);
        if (!strIdent.empty()) {
            size_t unBefore = Rec<0>().Got().size();
            EXPECT_TRUE(ipc_test::SendAll(nSocket, strIdent));
            EXPECT_TRUE(Rec<0>().WaitCount(unBefore + 1, kWaitMs)) << strIdent;
        }
        return nSocket;
    }
    CCommSocketS m_server;
    int m_nPort = 0;
    std::vector<int> m_vecPeers;
};

TEST_F(IpcServer, IdentificationText) {
    struct Case {
        const char* lpszText;
        unsigned int un32Id;
    };
    for (const Case& c : {Case{"7", 7}, Case{"0042", 42}, Case{"-5", 4294967291u}}) {
        Rec<0>().Clear();
        Peer(c.lpszText);
        std::vector<Received> vecGot = Rec<0>().Got();
        ASSERT_EQ(vecGot.size(), 1u) << c.lpszText;
        EXPECT_EQ(vecGot[0].un32SrcId, c.un32Id);
        EXPECT_EQ(vecGot[0].un32MsgId, 0u);
        EXPECT_TRUE(vecGot[0].bNullData);
        EXPECT_TRUE(m_server.IsConnect(c.un32Id)) << c.lpszText;
    }
}

TEST_F(IpcServer, FiveCharactersAreNoIdentification) {
    int nPeer = Peer("");
    ASSERT_TRUE(ipc_test::WaitUntil([&] { return m_server.IsConnect(kUnidentified); }, kWaitMs));
    ASSERT_TRUE(ipc_test::SendAll(nPeer, "12345"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(Rec<0>().Got().empty());
    EXPECT_FALSE(m_server.IsConnect(12345));
    EXPECT_TRUE(m_server.IsConnect(kUnidentified));
}

TEST_F(IpcServer, UnidentifiedPeerSendsAsAllOnesAndReceivesOnlyForAllOnes) {
    int nPeer = Peer("");
    ASSERT_TRUE(ipc_test::WaitUntil([&] { return m_server.IsConnect(kUnidentified); }, kWaitMs));
    ASSERT_TRUE(ipc_test::SendAll(nPeer, Frame(1, 99, 5, "hi")));
    ASSERT_TRUE(Rec<0>().WaitCount(1, kWaitMs));
    Received stGot = Rec<0>().Got()[0];
    EXPECT_EQ(stGot.un32SrcId, kUnidentified);  // not the 99 in the frame
    EXPECT_EQ(stGot.un32MsgId, 5u);
    EXPECT_EQ(stGot.strPayload, "hi");
    EXPECT_TRUE(stGot.bTerminated);

    ASSERT_EQ(m_server.PostMsg(3, 1, "not yours", 9, true), 1);
    ASSERT_EQ(m_server.PostMsg(kUnidentified, 2, "yours", 5, false), 1);
    std::string strGot = ipc_test::RecvExact(nPeer, 17, kWaitMs);
    EXPECT_EQ(strGot, Frame(kUnidentified, 1, 2, "yours"));
    EXPECT_EQ(ipc_test::RecvAny(nPeer, 100), "");
}

TEST_F(IpcServer, HeaderOnlyFramesAndMessageZero) {
    int nPeer = Peer("8");
    Rec<0>().Clear();
    // Five to eleven bytes are no frame; twelve are a frame without payload.
    ASSERT_TRUE(ipc_test::SendAll(nPeer, std::string("\x01\0\0\0\x08\0\0", 7)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(ipc_test::SendAll(nPeer, Frame(1, 8, 0)));
    ASSERT_TRUE(Rec<0>().WaitCount(1, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Received> vecGot = Rec<0>().Got();
    ASSERT_EQ(vecGot.size(), 1u);
    EXPECT_EQ(vecGot[0].un32SrcId, 8u);
    EXPECT_EQ(vecGot[0].un32MsgId, 0u);
    EXPECT_TRUE(vecGot[0].bNullData);
}

TEST_F(IpcServer, LongBurstArrivesWhole) {
    int nPeer = Peer("4");
    Rec<0>().Clear();
    std::string strPayload(2988, '\0');
    for (size_t i = 0; i < strPayload.size(); ++i) strPayload[i] = static_cast<char>(i % 251);
    ASSERT_TRUE(ipc_test::SendAll(nPeer, Frame(1, 4, 77, strPayload)));
    ASSERT_TRUE(Rec<0>().WaitCount(1, kWaitMs));
    Received stGot = Rec<0>().Got()[0];
    EXPECT_EQ(stGot.un32MsgId, 77u);
    EXPECT_EQ(stGot.strPayload.size(), 2988u);
    EXPECT_TRUE(stGot.strPayload == strPayload);
    EXPECT_TRUE(stGot.bTerminated);
}

TEST_F(IpcServer, RoutesToAnotherClientWithServerAsSource) {
    int nTwo = Peer("2");
    int nThree = Peer("3");
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(3, 2, 11, "to three")));
    EXPECT_EQ(ipc_test::RecvExact(nThree, 20, kWaitMs), Frame(3, 1, 11, "to three"));

    // With another server identifier, that identifier is the source.
    m_server.SetIpcId(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(3, 2, 12, "again")));
    EXPECT_EQ(ipc_test::RecvExact(nThree, 17, kWaitMs), Frame(3, 50, 12, "again"));
}

TEST_F(IpcServer, FrameForAbsentClientIsDropped) {
    int nTwo = Peer("2");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(9, 2, 11, "nobody")));
    // The hub says so on standard output within its next poll turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strOut, "client disconect\n");
    // A client 9 arriving later gets nothing of it.
    int nNine = Peer("9");
    EXPECT_EQ(ipc_test::RecvAny(nNine, 200), "");
}

TEST_F(IpcServer, ForcedMessagesWaitForTheClientThenLeaveInOrderSpaced) {
    ASSERT_EQ(m_server.PostMsg(9, 1, "C", 1, true), 1);
    ASSERT_EQ(m_server.SendMsg(9, 1, "A", 1, true), 1);
    ASSERT_EQ(m_server.SendMsg(9, 1, "B", 1, true), 1);
    ASSERT_EQ(m_server.PostMsg(9, 1, "D", 1, true), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int nNine = Peer("");
    // The frames can leave only after the identification: the clock starts before it.
    ipc_test::Clock::time_point tStart = ipc_test::Clock::now();
    ASSERT_TRUE(ipc_test::SendAll(nNine, "9"));
    std::string strAll = ipc_test::RecvExact(nNine, 4 * 13, kWaitMs);
    long long nSpan = ipc_test::MsSince(tStart);
    EXPECT_EQ(strAll, Frame(9, 1, 1, "B") + Frame(9, 1, 1, "A") + Frame(9, 1, 1, "C") +
                          Frame(9, 1, 1, "D"));
    // A 5 ms pause behind each frame: the fourth leaves at least 15 ms after the first.
    EXPECT_GE(nSpan, 15);
}

TEST_F(IpcServer, FramesFromAClientArriveApartWhileItsBacklogIsSent) {
    // 30 frames wait for client 9: sending them, 5 ms apart, takes 150 ms or more.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(m_server.PostMsg(9, 1, "q", 1, true), 1);
    int nNine = Peer("9");
    // Meanwhile 9 sends its own frames 20 ms apart, as a client does. Each must reach
    // the host on its own, not joined with the next in one read.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ipc_test::SendAll(nNine, Frame(1, 9, 40 + i, "own")));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(Rec<0>().WaitCount(1 + 4, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Received> vecGot = Rec<0>().Got();
    ASSERT_EQ(vecGot.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(vecGot[1 + i].un32MsgId, 40u + i);
        EXPECT_EQ(vecGot[1 + i].strPayload, "own");
    }
    EXPECT_EQ(ipc_test::RecvExact(nNine, 30 * 13, kWaitMs).size(), 30u * 13);
}

TEST_F(IpcServer, IsConnectFalseOnceTheConnectionEnds) {
    int nSix = Peer("6");
    EXPECT_TRUE(m_server.IsConnect(6));
    close(nSix);
    m_vecPeers.pop_back();
    EXPECT_TRUE(ipc_test::WaitUntil([&] { return !m_server.IsConnect(6); }, kWaitMs));
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_server.PostMsg(6, 1, "x", 1, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "client disconect\n");
    // Many connections come and go; the table keeps serving new ones.
    for (int i = 0; i < 20; ++i) close(ipc_test::RawConnect(m_nPort, kWaitMs));
    int nAgain = Peer("6");
    ASSERT_EQ(m_server.PostMsg(6, 3, "back", 4, false), 1);
    EXPECT_EQ(ipc_test::RecvExact(nAgain, 16, kWaitMs), Frame(6, 1, 3, "back"));
}

TEST_F(IpcServer, ListensOnItsOwnAddressOnly) {
    // The whole 127/8 block reaches the loopback device: 127.0.0.2 is another address.
    EXPECT_EQ(ipc_test::RawConnect(m_nPort, 300, "127.0.0.2"), -1);
    m_server.Stop();
    m_server.SetIpAddr("0.0.0.0");
    ASSERT_EQ(m_server.Start(), 1);
    int nOther = ipc_test::RawConnect(m_nPort, kWaitMs, "127.0.0.2");
    EXPECT_GE(nOther, 0);
    if (nOther >= 0) close(nOther);
}

TEST_F(IpcServer, SecondServerOnSamePortFailsInStart) {
    Peer("3");  // the first server is listening
    CCommSocketS second;
    second.SetPortId(m_nPort);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    errno = 0;
    EXPECT_EQ(second.Start(), 0);
    const int nStartErr = errno;
    std::string strOut = testing::internal::GetCapturedStdout();
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(strErr, "bind error errno = " + std::to_string(EADDRINUSE) + " \n");
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(nStartErr, EADDRINUSE) << "the host can name the reason";
    // The first one still serves.
    Peer("4");
    EXPECT_TRUE(m_server.IsConnect(4));

    // Once the port is free the failed server starts, and listens as Start returns.
    m_server.Stop();
    ASSERT_EQ(second.Start(), 1);
    int nPeer = ipc_test::RawConnect(m_nPort, 0);
    EXPECT_GE(nPeer, 0);
    if (nPeer >= 0) close(nPeer);
    second.Stop();
}

TEST_F(IpcServer, PeerStreamingPastTheBurstCapIsCutOff) {
    int nFlood = Peer("5");
    int nLive = Peer("6");
    Rec<0>().Clear();
    const size_t unMax = 64u << 20;
    size_t unSent = ipc_test::Stream(nFlood, 1, unMax);
    // The hub stops reading once the burst passes 16 MiB and closes the connection;
    // only what the socket buffers held could be sent beyond that.
    EXPECT_LT(unSent, unMax);
    EXPECT_GT(unSent, coopkit_ipc::kMaxBurst);
    EXPECT_TRUE(ipc_test::WaitUntil([&] { return !m_server.IsConnect(5); }, kWaitMs));
    const std::vector<ipc_test::Received> vecGot = Rec<0>().Got();
    for (const auto& stGot : vecGot) EXPECT_EQ(stGot.un32SrcId, 5u);
    EXPECT_TRUE(ipc_test::FloodCutBeforeTheHost(vecGot, unSent, coopkit_ipc::kMaxBurst))
        << "the discarded burst reached the host";
    const size_t unBefore = vecGot.size();
    ASSERT_TRUE(ipc_test::SendAll(nLive, Frame(1, 0, 9, "ok")));
    ASSERT_TRUE(Rec<0>().WaitCount(unBefore + 1, kWaitMs));
    EXPECT_EQ(Rec<0>().Got()[unBefore].un32SrcId, 6u);
    EXPECT_EQ(Rec<0>().Got()[unBefore].strPayload, "ok");
}

TEST_F(IpcServer, PeerThatStopsReadingDoesNotFreezeTheHub) {
    int nStuck = Peer("5");
    int nSmall = 4096;
    setsockopt(nStuck, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof(nSmall));
    int nLive = Peer("6");
    // Far more than the socket buffers of the stuck peer hold.
    const std::string strBig(60000, 'b');
    for (int i = 0; i < 100; ++i) {
        ipc_test::Clock::time_point tStart = ipc_test::Clock::now();
        ASSERT_EQ(m_server.PostMsg(5, 1, strBig.data(), strBig.size(), false), 1);
        ASSERT_LT(ipc_test::MsSince(tStart), 10000) << "queueing blocked at frame " << i;
    }
    ipc_test::Clock::time_point tStart = ipc_test::Clock::now();
    ASSERT_EQ(m_server.PostMsg(6, 2, "alive", 5, false), 1);
    EXPECT_LT(ipc_test::MsSince(tStart), 10000);
    EXPECT_EQ(ipc_test::RecvExact(nLive, 17, 15000), Frame(6, 1, 2, "alive"));
}

TEST_F(IpcServer, QueueForOneIdentifierIsBoundedAndKeepsWhatItAccepted) {
    struct Case {
        unsigned int un32Dst;
        unsigned int un32Payload;
        unsigned int un32Accepted;  // frames that fit the bound
    };
    const Case aCases[] = {
        {77, 1, coopkit_ipc::kMaxQueuedFrames},
        // Two frames of 16 MiB on the wire fill the 32 MiB exactly.
        {78, 16u * 1024u * 1024u - 12u, 2},
    };
    for (const Case& c : aCases) {
        const std::string strPayload(c.un32Payload, 'p');
        unsigned int un32Accepted = 0;
        for (unsigned int i = 0; i < c.un32Accepted + 5; ++i) {
            if (m_server.PostMsg(c.un32Dst, i, strPayload.data(), c.un32Payload, true) == 1) {
                ++un32Accepted;
            }
        }
        EXPECT_EQ(un32Accepted, c.un32Accepted) << c.un32Dst;
        EXPECT_EQ(m_server.QueuedMsgCount(c.un32Dst), c.un32Accepted) << c.un32Dst;
        // Past the bound no way of queuing gets in, and none pushes out an accepted frame.
        EXPECT_EQ(m_server.SendMsg(c.un32Dst, 999, "x", 1, true), 0) << c.un32Dst;
        EXPECT_EQ(m_server.PostMsgFrom(5, c.un32Dst, 999, "x", 1, true), 0) << c.un32Dst;
        EXPECT_EQ(m_server.QueuedMsgCount(c.un32Dst), c.un32Accepted) << c.un32Dst;
    }
    // Other identifiers are not held back by a full one.
    ASSERT_EQ(m_server.PostMsg(79, 1, "free", 4, true), 1);

    // The frames for 77 go out in the order they were accepted, the first one first.
    int nPeer = Peer("77");
    for (unsigned int i = 0; i < 3; ++i) {
        EXPECT_EQ(ipc_test::RecvExact(nPeer, 13, kWaitMs), Frame(77, 1, i, "p")) << i;
    }
    // Once frames have gone, there is room again.
    EXPECT_TRUE(ipc_test::WaitUntil(
        [&] { return m_server.PostMsg(77, 1000, "again", 5, false) == 1; }, kWaitMs));
}

TEST_F(IpcServer, AddressThatIsNoIpv4TextIsRefusedAndNothingListens) {
    m_server.Stop();
    const char* aBad[] = {"localhost", "", "127.0.0.256", "1.2.3.4.5", "::1"};
    for (const char* lpszAddr : aBad) {
        m_server.SetIpAddr(lpszAddr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(m_server.Start(), 0) << lpszAddr;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("bad server address ") + lpszAddr + "\n");
        EXPECT_EQ(ipc_test::RawConnect(m_nPort, 200), -1) << lpszAddr;
        m_server.Stop();
    }
    // The forms inet_addr takes stay accepted.
    m_server.SetIpAddr("127.1");
    ASSERT_EQ(m_server.Start(), 1);
    Peer("3");
    EXPECT_TRUE(m_server.IsConnect(3));
}

}  // namespace
