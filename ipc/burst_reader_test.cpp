// How the receiver cuts a TCP stream into messages by timing alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ipc/ipc_internal.h"
#include "ipc/ipc_test_util.h"
#include "testing/free_port.h"

namespace {

using coopkit_ipc::Data_Receive;
using coopkit_ipc::ReleaseBurst;
using coopkit_ipc::STBurst_;

// A connected loopback TCP pair: m_nWriter sends, m_nReader is read by Data_Receive.
class IpcBurstReader : public testing::Test {
  protected:
    void SetUp() override {
        int nPort = coopkit_testing::FreeLoopbackPort();
        ASSERT_NE(nPort, 0);
        int nListen = ipc_test::RawListen(nPort);
        ASSERT_GE(nListen, 0);
        // The connect succeeds before anyone accepts because the kernel completes the handshake in
        // the listen backlog, so one thread can open both ends. Closing the listener afterwards
        // leaves the accepted connection standing.
        m_nWriter = ipc_test::RawConnect(nPort);
        m_nReader = ipc_test::AcceptWithin(nListen, 5000);
        close(nListen);
        ASSERT_GE(m_nWriter, 0);
        ASSERT_GE(m_nReader, 0);
    }
    void TearDown() override {
        if (m_nWriter >= 0) close(m_nWriter);
        if (m_nReader >= 0) close(m_nReader);
    }
    // Waits for the first bytes, then reads one burst.
    std::string ReadBurst(int* pnResult, unsigned int un32Max = coopkit_ipc::kMaxBurst) {
        std::string strOut;
        *pnResult = -100;
        // If nothing arrives within 5 s the result stays -100, which a test cannot mistake for 0
        // (end of stream) or -1 (failed read).
        if (!ipc_test::Readable(m_nReader, 5000)) return strOut;
        STBurst_ stBurst;
        *pnResult = Data_Receive(m_nReader, m_szBuf, &stBurst, un32Max);
        if (*pnResult > 0) {
            strOut.assign(reinterpret_cast<char*>(stBurst.pData), stBurst.un32Len);
            // The zero byte lies just past the counted length, so the buffer behind pData must
            // hold at least un32Len + 1 bytes.
            EXPECT_EQ(stBurst.pData[stBurst.un32Len], 0) << "terminator";
            EXPECT_EQ(stBurst.pHeap != nullptr, stBurst.un32Len >= coopkit_ipc::kReadChunk);
        }
        // The bytes were copied into strOut above because pData must not be used once the burst is
        // released.
        ReleaseBurst(&stBurst);
        return strOut;
    }
    // Each byte is 7 more than the one before, modulo 256: seed 'a' gives 97, 104, 111. As 7 is
    // odd, the sequence repeats only after 256 bytes, so a shift by fewer bytes shows up in the
    // comparison.
    static std::string Pattern(size_t unLen, char cSeed) {
        std::string str(unLen, '\0');
        for (size_t i = 0; i < unLen; ++i) str[i] = static_cast<char>(cSeed + i * 7);
        return str;
    }
    int m_nWriter = -1;
    int m_nReader = -1;
    unsigned char m_szBuf[coopkit_ipc::kRecvBufSize];
};

TEST_F(IpcBurstReader, ShortReadIsOneMessage) {
    ASSERT_TRUE(ipc_test::SendAll(m_nWriter, "hello frame"));
    int nResult = 0;
    EXPECT_EQ(ReadBurst(&nResult), "hello frame");
    EXPECT_EQ(nResult, 11);
}

TEST_F(IpcBurstReader, FullChunkThenSilenceIsOneBurstOfThatSize) {
    const std::string strData = Pattern(1024, 'a');
    ASSERT_TRUE(ipc_test::SendAll(m_nWriter, strData));
    int nResult = 0;
    EXPECT_EQ(ReadBurst(&nResult), strData);
    EXPECT_EQ(nResult, 1024);
}

TEST_F(IpcBurstReader, PiecesWithShortGapsJoinIntoOneBurst) {
    if (ipc_test::UnderValgrind()) GTEST_SKIP() << "a 2 ms gap cannot be kept under valgrind";
    // 3000 bytes in pieces a few milliseconds apart, then one well after the 15 ms window.
    const std::string strData = Pattern(3000, 'q');
    // This full chunk is sent before the thread starts, so the first read has data to continue
    // from. The pieces are 1024, 1500 and 476 bytes, 3000 together.
    ASSERT_TRUE(ipc_test::SendAll(m_nWriter, strData.substr(0, 1024)));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ipc_test::SendAll(m_nWriter, strData.substr(1024, 1500));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ipc_test::SendAll(m_nWriter, strData.substr(2524));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ipc_test::SendAll(m_nWriter, "next");
    });
    int nResult = 0;
    EXPECT_EQ(ReadBurst(&nResult), strData);
    EXPECT_EQ(nResult, 3000);
    EXPECT_EQ(ReadBurst(&nResult), "next");
    // The thread uses strData and m_nWriter by reference, so it must end before the test returns.
    writer.join();
}

TEST_F(IpcBurstReader, LargeBurstGrowsPastSeveralSteps) {
    const std::string strData = Pattern(20000, 'z');
    // Nobody reads until this returns, so the socket buffers have to take all 20000 bytes.
    ASSERT_TRUE(ipc_test::SendAll(m_nWriter, strData));
    int nResult = 0;
    EXPECT_EQ(ReadBurst(&nResult), strData);
    EXPECT_EQ(nResult, 20000);
}

TEST_F(IpcBurstReader, BurstPastTheCapIsDiscarded) {
    const unsigned int un32Cap = 65536;
    const std::string strFull = Pattern(un32Cap, 'c');
    ASSERT_TRUE(ipc_test::SendAll(m_nWriter, strFull));
    int nResult = 0;
    // The cap is inclusive: 65536 bytes come back whole, while the 65537 sent below are refused.
    EXPECT_EQ(ReadBurst(&nResult, un32Cap), strFull);
    EXPECT_EQ(nResult, static_cast<int>(un32Cap));
    // Quiet for longer than the continuation wait: the next bytes are a new burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ipc_test::SendAll(m_nWriter, Pattern(un32Cap + 1, 'd')));
    EXPECT_EQ(ReadBurst(&nResult, un32Cap), "");
    EXPECT_EQ(nResult, coopkit_ipc::kBurstTooLong);
}

TEST_F(IpcBurstReader, EndOfStreamAndFailure) {
    // The end of the stream after a full chunk ends the burst; the next read sees the end.
    const std::string strData = Pattern(1024, 'e');
    ASSERT_TRUE(ipc_test::SendAll(m_nWriter, strData));
    close(m_nWriter);
    // Resetting the descriptor keeps TearDown from closing the same number twice. The bytes
    // already sent are still delivered ahead of the end of the stream.
    m_nWriter = -1;
    int nResult = 0;
    EXPECT_EQ(ReadBurst(&nResult), strData);
    EXPECT_EQ(ReadBurst(&nResult), "");
    EXPECT_EQ(nResult, 0);

    STBurst_ stBurst;
    EXPECT_EQ(Data_Receive(-1, m_szBuf, &stBurst), -1);
    // A failed read leaves no heap block behind, so this burst needs no release.
    EXPECT_EQ(stBurst.pHeap, nullptr);
}

}  // namespace
