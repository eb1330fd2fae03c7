// Settings, queue and frame codec of the endpoint base, without any thread running.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coopkit/ipc.h"
#include "coopkit/portability.h"
#include "ipc/ipc_test_util.h"

namespace {

using ipc_test::Clock;
using ipc_test::MsSince;

// An endpoint whose connection state the test decides, with a view of its queue.
class CTestSocket : public CGBaseSocket {
  public:
    // Passing false gives the endpoint identifier 2. It is not a CCommSocketS either, so PostMsg
    // and SendMsg skip the per-destination limits of HasRoomFor here.
    CTestSocket() : CGBaseSocket(false) {}
    // QueueMsg asks this before it queues: destination 5 passes by default, another one only with
    // bForce.
    bool IsConnect(unsigned int un32Id) override { return un32Id == m_un32Connected; }
    // Reads the queue without taking m_mutexMsg, which works only while no other thread uses the
    // endpoint.
    std::vector<std::string> QueuedPayloads() {
        std::vector<std::string> vecOut;
        for (const STIpcGMsg_& stMsg : m_vecMsg) {
            // un32DataLen counts the 12 header bytes but not the terminator, so a 13-byte frame
            // gives one character.
            vecOut.emplace_back(reinterpret_cast<const char*>(stMsg.pData) + 12,
                                stMsg.un32DataLen - 12);
        }
        return vecOut;
    }
    size_t QueueSize() const { return m_vecMsg.size(); }
    // The reference points into the vector: a later PostMsg or SendMsg can move the elements and
    // leave it dangling.
    const STIpcGMsg_& Queued(size_t i) const { return m_vecMsg[i]; }
    unsigned int m_un32Connected = 5;
};

void Noop(unsigned int, unsigned int, void*, unsigned int) {}
void OtherNoop(unsigned int, unsigned int, void*, unsigned int) {}

TEST(IpcBaseSocket, DefaultsAndSetters) {
    CCommSocketS server;
    CCommSocketC client;
    CTestSocket sock;
    EXPECT_STREQ(client.GetIpAddr(), "127.0.0.1");
    EXPECT_STREQ(server.GetIpAddr(), "127.0.0.1");

    // Port 0 also reports 1, although the port set before is kept.
    EXPECT_EQ(sock.SetPortId(0), 1);
    EXPECT_EQ(sock.SetIpcId(-3), 1);

    // The address field has 32 bytes: strncpy copies 31 of the 40 nines and the last byte is set
    // to zero.
    const std::string strLong(40, '9');
    // SetIpAddr returns 0 even when it stores the text, so only GetIpAddr shows the outcome.
    EXPECT_EQ(sock.SetIpAddr(strLong.c_str()), 0);
    EXPECT_EQ(std::string(sock.GetIpAddr()), strLong.substr(0, 31));
    EXPECT_EQ(sock.SetIpAddr("10.0.0.1"), 0);
    // The shorter text zero-fills what the longer one left behind.
    const char* lpszAddr = sock.GetIpAddr();
    EXPECT_STREQ(lpszAddr, "10.0.0.1");
    // Index 8 is the terminator of the eight-character address; the bytes behind it held nines
    // before.
    for (int i = 8; i < 32; ++i) EXPECT_EQ(lpszAddr[i], '\0') << i;
    EXPECT_EQ(sock.SetIpAddr(nullptr), 0);
    EXPECT_STREQ(sock.GetIpAddr(), "10.0.0.1");

    EXPECT_EQ(sock.SetReceiveDataCb(nullptr), 0);
    EXPECT_EQ(sock.SetReceiveDataCb(Noop), 1);
    EXPECT_EQ(sock.SetReceiveDataCb(OtherNoop), 1);
    // Null is refused even with a callback set: the setter can replace a callback but not remove
    // it.
    EXPECT_EQ(sock.SetReceiveDataCb(nullptr), 0);
}

TEST(IpcBaseSocket, SourceWordIsOwnIdentifierAndDefaultsDiffer) {
    CTestSocket sock;  // a client endpoint: identifier 2 by default
    ASSERT_EQ(sock.PostMsg(5, 1, "x", 1, false), 1);
    EXPECT_EQ(sock.Queued(0).un32SrcId, 2u);
    // The source word is written when a frame is queued, so the frame already waiting keeps 2.
    sock.SetIpcId(77);
    ASSERT_EQ(sock.PostMsg(5, 1, "x", 1, false), 1);
    EXPECT_EQ(sock.Queued(1).un32SrcId, 77u);
    uint32_t un32Src = 0;
    // Bytes 4 to 7 of the frame carry the source; reading them checks what would be sent, not just
    // the record's own field.
    memcpy(&un32Src, sock.Queued(1).pData + 4, 4);
    EXPECT_EQ(un32Src, 77u);
}

TEST(IpcBaseSocket, DataFillLaysOutHeaderPayloadAndTerminator) {
    CTestSocket sock;
    STIpcGMsg_ stMsg;
    memset(&stMsg, 0, sizeof(stMsg));
    // A null payload is accepted when the length is 0 and gives a bare 12-byte header. The
    // terminator is a 13th byte that un32DataLen leaves out.
    ASSERT_EQ(sock.Data_Fill(3, 4, 0x01020304u, nullptr, 0, &stMsg), 1);
    EXPECT_EQ(stMsg.un32DataLen, 12u);
    EXPECT_EQ(stMsg.pData[12], 0);
    EXPECT_EQ(ipc_test::Word(std::string(reinterpret_cast<char*>(stMsg.pData), 12), 8),
              0x01020304u);
    // Data_Fill hands its allocated buffer to the caller, who must free it when no queue takes it
    // over.
    free(stMsg.pData);

    memset(&stMsg, 0, sizeof(stMsg));
    ASSERT_EQ(sock.Data_Fill(7, 8, 9, "abc", 3, &stMsg), 1);
    EXPECT_EQ(stMsg.un32DstId, 7u);
    EXPECT_EQ(stMsg.un32SrcId, 8u);
    EXPECT_EQ(stMsg.un32MsgId, 9u);
    ASSERT_EQ(stMsg.un32DataLen, 15u);
    // Sixteen bytes are compared although the length is 15: 12 of header, 3 of payload and the
    // terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stMsg.pData), 16),
              ipc_test::Frame(7, 8, 9, "abc") + std::string(1, '\0'));
    free(stMsg.pData);
}

TEST(IpcBaseSocket, LengthsWhoseBufferSizeWouldWrapAreRefused) {
    CTestSocket sock;
    static const char szSmall[16] = "tiny";
    // 0xFFFFFFF3 + 13 wraps to 0 in 32 bits: a tiny buffer and a 4 GiB copy.
    for (unsigned int un32Len : {0xFFFFFFFFu, 0xFFFFFFF4u, 0xFFFFFFF3u}) {
        STIpcGMsg_ stMsg;
        memset(&stMsg, 0, sizeof(stMsg));
        // The largest length that passes the check is 0xFFFFFFFF - 13 = 0xFFFFFFF2, so 0xFFFFFFF3
        // is the first one refused. The refusal has to come before the copy, because szSmall has
        // only 16 bytes.
        EXPECT_EQ(sock.Data_Fill(5, 2, 1, szSmall, un32Len, &stMsg), 0) << un32Len;
        EXPECT_EQ(stMsg.pData, nullptr);
        // With bForce set the missing connection is no obstacle, so the 0 comes from Data_Fill.
        EXPECT_EQ(sock.PostMsg(5, 1, szSmall, un32Len, true), 0) << un32Len;
        EXPECT_EQ(sock.SendMsg(5, 1, szSmall, un32Len, true), 0) << un32Len;
    }
    // A length without payload bytes would be read from nowhere.
    EXPECT_EQ(sock.PostMsg(5, 1, nullptr, 4, true), 0);
    EXPECT_EQ(sock.QueueSize(), 0u);
}

// A client whose queue mutex could not be made.
class CNoMutexClient : public CCommSocketC {
  public:
    CNoMutexClient() {
        // The base constructor has already made a mutex. The pointer must become null after the
        // delete, or the base destructor would lock and delete it a second time.
        G_MutexDelete(m_mutexMsg);
        m_mutexMsg = nullptr;
    }
};

TEST(IpcBaseSocket, EndpointWithoutQueueMutexRefusesToQueueAndStart) {
    CNoMutexClient client;
    // Forced, because an unconnected client would otherwise be refused before the mutex is looked
    // at.
    EXPECT_EQ(client.PostMsg(1, 1, "x", 1, true), 0);
    EXPECT_EQ(client.SendMsg(1, 1, "x", 1, true), 0);
    STIpcGMsg_ stMsg;
    memset(&stMsg, 0, sizeof(stMsg));
    // -1 means the queue could not be searched, while 0 means that no equal frame was found.
    EXPECT_EQ(client.IsExistMsg(&stMsg), -1);
    // Start gives up before it sets m_bRun or creates a thread, so the Stop below runs with a null
    // thread handle.
    EXPECT_EQ(client.Start(), 0);
    EXPECT_EQ(client.Stop(), 1);
}

TEST(IpcBaseSocket, DataParseByBurstLength) {
    CTestSocket sock;
    const std::string strFrame = ipc_test::Frame(10, 20, 30, "Z");
    struct Case {
        unsigned int un32Len;
        int nResult;
        bool bPayload;
    };
    // The three lengths surround the header size: 11 is too short, 12 is a header alone and 13
    // adds one payload byte. The same 13-byte frame serves all three.
    for (const Case& c : {Case{11, 0, false}, Case{12, 1, false}, Case{13, 1, true}}) {
        STIpcGMsg_ stMsg;
        // The fill pattern lets the comparison with stBefore show that a refused parse writes
        // nothing.
        memset(&stMsg, 0xAB, sizeof(stMsg));
        // Data_Parse leaves pData and un32DataLen alone for a bare header, so the caller has to
        // zero the record first; otherwise the checks for length 12 would meet the pattern.
        if (c.un32Len >= 12) memset(&stMsg, 0, sizeof(stMsg));
        STIpcGMsg_ stBefore = stMsg;
        EXPECT_EQ(sock.Data_Parse(strFrame.data(), c.un32Len, &stMsg), c.nResult) << c.un32Len;
        if (c.nResult == 0) {
            EXPECT_EQ(memcmp(&stMsg, &stBefore, sizeof(stMsg)), 0);
            continue;
        }
        EXPECT_EQ(stMsg.un32DstId, 10u);
        EXPECT_EQ(stMsg.un32SrcId, 20u);
        EXPECT_EQ(stMsg.un32MsgId, 30u);
        if (c.bPayload) {
            // The payload is not copied: pData points into strFrame, is valid only as long as that
            // buffer, and must not be freed.
            EXPECT_EQ(stMsg.pData, reinterpret_cast<const unsigned char*>(strFrame.data()) + 12);
            EXPECT_EQ(stMsg.un32DataLen, 1u);
        } else {
            EXPECT_EQ(stMsg.pData, nullptr);
            EXPECT_EQ(stMsg.un32DataLen, 0u);
        }
    }
}

TEST(IpcBaseSocket, SendMsgGoesFrontPostMsgGoesBack) {
    CTestSocket sock;
    ASSERT_EQ(sock.PostMsg(5, 1, "C", 1, false), 1);
    // The queue goes from C to A C, then B A C, then B A C D: of several SendMsg calls the last
    // one leaves first.
    ASSERT_EQ(sock.SendMsg(5, 1, "A", 1, false), 1);
    ASSERT_EQ(sock.SendMsg(5, 1, "B", 1, false), 1);
    ASSERT_EQ(sock.PostMsg(5, 1, "D", 1, false), 1);
    EXPECT_EQ(sock.QueuedPayloads(), (std::vector<std::string>{"B", "A", "C", "D"}));
}

TEST(IpcBaseSocket, UnconnectedDestinationIsRefusedUnlessForced) {
    CTestSocket sock;
    // The two calls are captured apart because only PostMsg prints the notice; a refused SendMsg
    // stays silent.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sock.PostMsg(9, 1, "p", 1, false), 0);
    std::string strPost = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_EQ(sock.SendMsg(9, 1, "s", 1, false), 0);
    std::string strSend = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strPost, "client disconect\n");
    EXPECT_EQ(strSend, "");
    EXPECT_EQ(sock.QueueSize(), 0u);

    EXPECT_EQ(sock.PostMsg(9, 1, "p", 1, true), 1);
    EXPECT_EQ(sock.SendMsg(9, 1, "s", 1, true), 1);
    EXPECT_EQ(sock.QueuedPayloads(), (std::vector<std::string>{"s", "p"}));
}

TEST(IpcBaseSocket, IsExistMsgComparesWholeFrames) {
    CTestSocket sock;
    STIpcGMsg_ stProbe;
    memset(&stProbe, 0, sizeof(stProbe));
    EXPECT_EQ(sock.IsExistMsg(nullptr), -1);
    // Source 2 has to match the default identifier that PostMsg writes, since IsExistMsg compares
    // the source too.
    ASSERT_EQ(sock.Data_Fill(5, 2, 1, "same", 4, &stProbe), 1);
    EXPECT_EQ(sock.IsExistMsg(&stProbe), 0);

    ASSERT_EQ(sock.PostMsg(5, 1, "same", 4, false), 1);
    EXPECT_EQ(sock.IsExistMsg(&stProbe), 1);
    // Same header and length, other payload: not the same message.
    ASSERT_EQ(sock.PostMsg(5, 1, "diff", 4, false), 1);
    EXPECT_EQ(sock.IsExistMsg(&stProbe), 1);
    ASSERT_EQ(sock.SendMsg(5, 1, "same", 4, false), 1);
    // The result is a count of equal frames wherever they stand in the queue, not a yes or no.
    EXPECT_EQ(sock.IsExistMsg(&stProbe), 2);
    // The probe was never queued, so the test frees it; the queued frames are separate buffers
    // that the destructor frees.
    free(stProbe.pData);
}

TEST(IpcBaseSocket, NormalStatusCheckByErrno) {
    struct Case {
        int nErrno;
        bool bUsable;
    };
    for (const Case& c : {Case{ECONNRESET, false}, Case{ENOTCONN, false}, Case{EAGAIN, true},
                          Case{EINTR, true}, Case{0, true}}) {
        // The check reads nothing but errno, so the value must be set directly before the call.
        errno = c.nErrno;
        EXPECT_EQ(CGBaseSocket::NormalStatusCheck(), c.bUsable) << c.nErrno;
    }
}

class IpcReadiness : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_nPair), 0); }
    void TearDown() override {
        close(m_nPair[0]);
        close(m_nPair[1]);
    }
    // Checks readiness of nSocket, whose peer is m_nPair[1], before and after a write.
    void ExpectReadiness(int nSocket) {
        // Both flags start as the opposite of what is expected, so a call that wrote nothing would
        // fail. Nothing has been sent yet, but the socket is writable, so poll returns without
        // using up the 10 ms.
        bool bRead = true;
        bool bWrite = false;
        EXPECT_EQ(CGBaseSocket::CheckReadWriteStatu(nSocket, &bRead, &bWrite, 10), 1);
        EXPECT_FALSE(bRead);
        EXPECT_TRUE(bWrite);
        ASSERT_EQ(write(m_nPair[1], "x", 1), 1);
        bWrite = true;
        // The result is 1 on a timeout as well, so only the flag tells that the byte arrived.
        EXPECT_EQ(CGBaseSocket::CheckReadWriteStatu(nSocket, &bRead, nullptr, 1000), 1);
        EXPECT_TRUE(bRead);
        EXPECT_TRUE(bWrite);  // a null-asked flag is not touched
    }
    int m_nPair[2];
};

TEST_F(IpcReadiness, ReportsReadableAndWritable) {
    ExpectReadiness(m_nPair[0]);
}

TEST_F(IpcReadiness, WorksForDescriptorsAbove1024) {
    struct rlimit stLimit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &stLimit), 0);
    const int nHigh = 1500;
    // The limit is one more than the highest usable number, so descriptor 1500 needs a limit of at
    // least 1501.
    if (stLimit.rlim_cur <= static_cast<rlim_t>(nHigh)) {
        if (stLimit.rlim_max <= static_cast<rlim_t>(nHigh)) {
            GTEST_SKIP() << "descriptor limit too low";
        }
        // Only the soft limit is raised, and it stays raised for the rest of the process.
        stLimit.rlim_cur = nHigh + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &stLimit), 0);
    }
    // The duplicate refers to the same socket, so m_nPair[1] is still its peer.
    ASSERT_EQ(dup2(m_nPair[0], nHigh), nHigh);
    ExpectReadiness(nHigh);
    close(nHigh);
}

TEST_F(IpcReadiness, WaitsTheFullTimeoutWhenNothingHappens) {
    // 1500 ms: whole seconds and the rest as microseconds; both flag pointers null only wait.
    Clock::time_point tStart = Clock::now();
    // With no event to ask for, poll is called without a descriptor and serves as a plain sleep.
    EXPECT_EQ(CGBaseSocket::CheckReadWriteStatu(m_nPair[0], nullptr, nullptr, 1500), 1);
    EXPECT_GE(MsSince(tStart), 1400);
    bool bRead = true;
    tStart = Clock::now();
    // The flag is cleared on entry, so a timeout leaves it false although it started as true.
    EXPECT_EQ(CGBaseSocket::CheckReadWriteStatu(m_nPair[0], &bRead, nullptr, 120), 1);
    EXPECT_GE(MsSince(tStart), 100);
    EXPECT_FALSE(bRead);
}

}  // namespace
