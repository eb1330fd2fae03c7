// The hub and its clients under faults: a hub killed and restarted while clients send,
// peers that die mid-frame, send garbage, never identify, and readers that stall or stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coopkit/ipc.h"
#include "coopkit/portability.h"
#include "ipc/ipc_internal.h"
#include "ipc/ipc_test_util.h"
#include "ipc/ipc_traffic_util.h"
#include "testing/free_port.h"
#include "testing/temp_dir.h"

namespace {

using ipc_test::Frame;
using ipc_traffic::g_tally;
using ipc_traffic::kHubId;
using ipc_traffic::kMsgBase;
using ipc_traffic::Payload;

constexpr int kWaitMs = 10000;

// The peer program (ipc/ipc_peer) with the arguments.
pid_t SpawnPeer(const std::vector<std::string>& vecArgs) {
    return ipc_test::SpawnCommand(IPC_PEER_COMMAND, vecArgs);
}

void KillPeer(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
}

// One line of a sink's log: what its host's callback got.
struct SinkLine {
    unsigned int un32Src;
    unsigned int un32MsgId;
    std::string strPayload;
};

// The wire has no length field: when a hub reads a client late (a busy machine), two
// frames the client sent 20 ms apart arrive as one message, the second whole behind the
// first payload (its 12-byte header, then its payload). Every payload here begins with
// "from=N to=N seq=N;", so such a carried frame is split off as the message it was.
void SplitCarried(SinkLine stLine, std::vector<SinkLine>* pvecLines) {
    const std::string strMark = "from=";
    size_t unAt = stLine.strPayload.find(strMark, 13);
    while (unAt != std::string::npos) {
        unsigned int un32From = 0, un32To = 0, un32Seq = 0;
        if (sscanf(stLine.strPayload.c_str() + unAt, "from=%u to=%u seq=%u;", &un32From, &un32To,
                   &un32Seq) == 3) {
            SinkLine stCarried{un32From, kMsgBase + un32Seq, stLine.strPayload.substr(unAt)};
            stLine.strPayload.erase(unAt - 12);
            pvecLines->push_back(stLine);
            stLine = stCarried;
            unAt = stLine.strPayload.find(strMark, 13);
        } else {
            unAt = stLine.strPayload.find(strMark, unAt + 1);
        }
    }
    pvecLines->push_back(stLine);
}

std::vector<SinkLine> ReadSink(const std::string& strFile) {
    std::vector<SinkLine> vecLines;
    std::ifstream in(strFile);
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream ss(strLine);
        SinkLine stLine;
        unsigned int un32Len = 0;
        if (!(ss >> stLine.un32Src >> stLine.un32MsgId >> un32Len)) continue;
        ss.get();
        std::getline(ss, stLine.strPayload);
        SplitCarried(stLine, &vecLines);
    }
    return vecLines;
}

// The split on a message as a busy hub logged it: frame 26 of client 3 behind frame 25
// (the log shows the header's zero bytes as '?').
TEST(IpcFaultSink, AFrameCarriedBehindAnotherIsItsOwnLine) {
    std::vector<SinkLine> vecLines;
    SplitCarried({3, kMsgBase + 25, "from=3 to=1 seq=25;ab\x01???\x03???~???from=3 to=1 seq=26;cd"},
                 &vecLines);
    ASSERT_EQ(vecLines.size(), 2u);
    EXPECT_EQ(vecLines[0].strPayload, "from=3 to=1 seq=25;ab");
    EXPECT_EQ(vecLines[1].un32Src, 3u);
    EXPECT_EQ(vecLines[1].un32MsgId, kMsgBase + 26);
    EXPECT_EQ(vecLines[1].strPayload, "from=3 to=1 seq=26;cd");
}

bool Identified(const std::vector<SinkLine>& vecLines, unsigned int un32Id) {
    for (const SinkLine& stLine : vecLines) {
        if (stLine.un32Src == un32Id && stLine.un32MsgId == 0) return true;
    }
    return false;
}

void Ignore(unsigned int, unsigned int, void*, unsigned int) {}

TEST(IpcFault, HubKilledAndRestartedWhileClientsSend) {
    coopkit_testing::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string strFirst = dir.Path() + "/first.log";
    const std::string strSecond = dir.Path() + "/second.log";
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    pid_t nHub = SpawnPeer({"sink", std::to_string(nPort), strFirst});
    ASSERT_GT(nHub, 0);

    constexpr int kSenders = 2;
    std::vector<std::unique_ptr<CCommSocketC>> vecClients;
    for (int k = 0; k < kSenders; ++k) {
        vecClients.emplace_back(new CCommSocketC);
        vecClients[k]->SetPortId(nPort);
        vecClients[k]->SetIpcId(k + 2);
        vecClients[k]->SetReceiveDataCb(Ignore);
        vecClients[k]->Start();
    }
    bool bUp = ipc_test::WaitUntil(
        [&] {
            std::vector<SinkLine> vecLines = ReadSink(strFirst);
            return Identified(vecLines, 2) && Identified(vecLines, 3);
        },
        kWaitMs);
    if (!bUp) KillPeer(nHub);
    ASSERT_TRUE(bUp);

    // Messages go out every 30 ms from each client, all with force. Those queued while
    // a client knows it is not connected must all reach the restarted hub; those queued
    // before the kill was noticed may be lost with the killed process, never doubled.
    std::atomic<bool> bSending{true};
    std::vector<std::vector<bool>> vecQueuedWhileDown(kSenders);
    std::atomic<unsigned int> un32Posted{0};
    std::thread sender([&] {
        for (unsigned int un32Seq = 0; bSending; ++un32Seq) {
            for (int k = 0; k < kSenders; ++k) {
                bool bDown = !vecClients[k]->IsConnect(kHubId);
                std::string str = Payload(static_cast<unsigned int>(k) + 2, kHubId, un32Seq);
                vecClients[k]->PostMsg(kHubId, kMsgBase + un32Seq, str.data(),
                                       static_cast<unsigned int>(str.size()), true);
                vecQueuedWhileDown[k].push_back(bDown);
            }
            un32Posted = un32Seq + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    KillPeer(nHub);
    EXPECT_TRUE(ipc_test::WaitUntil(
        [&] { return !vecClients[0]->IsConnect(0) && !vecClients[1]->IsConnect(0); }, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    nHub = SpawnPeer({"sink", std::to_string(nPort), strSecond});
    EXPECT_GT(nHub, 0);
    EXPECT_TRUE(ipc_test::WaitUntil(
        [&] {
            std::vector<SinkLine> vecLines = ReadSink(strSecond);
            return Identified(vecLines, 2) && Identified(vecLines, 3);
        },
        kWaitMs))
        << "the clients did not identify themselves again";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    bSending = false;
    sender.join();
    const unsigned int un32Count = un32Posted;
    // Everything queued reaches the second hub: wait for the last message of each.
    bool bDrained = ipc_test::WaitUntil(
        [&] {
            int nLast = 0;
            for (const SinkLine& stLine : ReadSink(strSecond)) {
                if (stLine.un32MsgId == kMsgBase + un32Count - 1) ++nLast;
            }
            return nLast == kSenders;
        },
        kWaitMs);
    for (auto& pClient : vecClients) pClient->Stop();
    KillPeer(nHub);
    EXPECT_TRUE(bDrained);

    // origin -> sequence -> count, over both hubs; in each log every origin's
    // messages come in sequence order.
    std::map<unsigned int, std::map<unsigned int, int>> mapGot;
    for (const std::string& strFile : {strFirst, strSecond}) {
        std::map<unsigned int, unsigned int> mapNext;
        for (const SinkLine& stLine : ReadSink(strFile)) {
            if (stLine.un32MsgId == 0) continue;
            unsigned int un32Seq = stLine.un32MsgId - kMsgBase;
            std::string strWant = Payload(stLine.un32Src, kHubId, un32Seq);
            // The log turns line ends and zero bytes into '?'.
            for (char& c : strWant) {
                if (c == '\n' || c == '\0') c = '?';
            }
            EXPECT_EQ(stLine.strPayload, strWant)
                << "message " << un32Seq << " from " << stLine.un32Src << " in " << strFile;
            EXPECT_GE(un32Seq, mapNext[stLine.un32Src]) << "out of order in " << strFile;
            mapNext[stLine.un32Src] = un32Seq + 1;
            ++mapGot[stLine.un32Src][un32Seq];
        }
    }
    int nWhileDown = 0;
    for (int k = 0; k < kSenders; ++k) {
        unsigned int un32From = static_cast<unsigned int>(k) + 2;
        for (unsigned int un32Seq = 0; un32Seq < un32Count; ++un32Seq) {
            int nCount = mapGot[un32From][un32Seq];
            EXPECT_LE(nCount, 1) << "message " << un32Seq << " from " << un32From;
            if (vecQueuedWhileDown[k][un32Seq]) {
                ++nWhileDown;
                EXPECT_EQ(nCount, 1) << "message " << un32Seq << " from " << un32From
                                     << " was queued while the hub was down";
            }
        }
        // After both clients were back, nothing is lost either: the last message arrived.
        EXPECT_EQ(mapGot[un32From][un32Count - 1], 1);
    }
    EXPECT_GT(nWhileDown, 2 * kSenders) << "the outage was not seen by the senders";
}

// A hub whose queue can be looked at.
class CQueueProbe : public CCommSocketS {
  public:
    size_t QueuedFor(unsigned int un32Id) {
        G_MutexLock(m_mutexMsg, 1);
        size_t unCount = 0;
        for (const STIpcGMsg_& stMsg : m_vecMsg) {
            if (stMsg.un32DstId == un32Id) ++unCount;
        }
        G_MutexUnlock(m_mutexMsg);
        return unCount;
    }
};

// The host's view in the next test. The broken peers' bytes reach it too: the frame
// of a peer that died mid-frame arrives cut short (without a length field nothing
// tells it from a shorter frame), and garbage arrives from the unidentified peer.
void OnHubAmidFaults(unsigned int un32Src, unsigned int un32MsgId, void* pData,
                     unsigned int un32Len) {
    if (un32Src == 7 || un32Src == 4294967295u) return;
    ipc_traffic::OnHub(un32Src, un32MsgId, pData, un32Len);
}

// Counts the frames written whole and cut off, for one destination.
struct SendCount {
    uint32_t un32Dst;
    std::atomic<unsigned int> un32Sent{0};
    std::atomic<unsigned int> un32Cut{0};
    std::atomic<int> nLastSentMsg{-1};
    std::atomic<int> nCutMsg{-1};

    static void Observe(const STIpcHubEvent_* pEvent, void* pUser) {
        auto* pCount = static_cast<SendCount*>(pUser);
        if (pEvent->un32DstId != pCount->un32Dst) return;
        if (pEvent->nEvent == IPC_HUB_SENT) {
            ++pCount->un32Sent;
            pCount->nLastSentMsg = static_cast<int>(pEvent->un32MsgId);
        } else if (pEvent->nEvent == IPC_HUB_CUT) {
            ++pCount->un32Cut;
            pCount->nCutMsg = static_cast<int>(pEvent->un32MsgId);
        }
    }
};

TEST(IpcFault, HubKeepsServingPastBrokenPeers) {
    g_tally.Clear();
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    CQueueProbe hub;
    hub.SetPortId(nPort);
    hub.SetReceiveDataCb(OnHubAmidFaults);
    SendCount stToStuck;
    stToStuck.un32Dst = 9;
    STIpcHubHooks_ stHooks = {SendCount::Observe, nullptr, &stToStuck};
    ASSERT_EQ(hub.SetHooks(&stHooks), 1);
    ASSERT_EQ(hub.Start(), 1);

    // Three well-behaved clients.
    constexpr int kLive = 3;
    constexpr unsigned int kPerClient = 40;
    auto aCallbacks = ipc_traffic::ClientCallbacks(std::make_integer_sequence<int, kLive>());
    std::vector<std::unique_ptr<CCommSocketC>> vecClients;
    for (int k = 0; k < kLive; ++k) {
        vecClients.emplace_back(new CCommSocketC);
        vecClients[k]->SetPortId(nPort);
        vecClients[k]->SetIpcId(k + 2);
        vecClients[k]->SetReceiveDataCb(aCallbacks[k]);
        ASSERT_EQ(vecClients[k]->Start(), 1);
    }
    // One that never identifies, and one that identifies as 9 and never reads.
    int nSilent = ipc_test::RawConnect(nPort, kWaitMs);
    int nStuck = ipc_test::RawConnect(nPort, kWaitMs);
    ASSERT_GE(nSilent, 0);
    ASSERT_GE(nStuck, 0);
    int nSmall = 4096;
    setsockopt(nStuck, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof(nSmall));
    ASSERT_TRUE(ipc_test::SendAll(nStuck, "9"));
    ASSERT_TRUE(ipc_test::WaitUntil(
        [&] {
            return hub.IsConnect(2) && hub.IsConnect(3) && hub.IsConnect(4) && hub.IsConnect(9);
        },
        kWaitMs));

    std::atomic<bool> bFaulting{true};
    std::vector<std::thread> vecFaults;
    // Peers that die in the middle of a frame, some with a reset, some with a close.
    vecFaults.emplace_back([&] {
        for (int i = 0; bFaulting && i < 20; ++i) {
            int nSocket = ipc_test::RawConnect(nPort, kWaitMs);
            if (nSocket < 0) continue;
            ipc_test::SendAll(nSocket, "7");
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            ipc_test::SendAll(nSocket, Frame(kHubId, 7, 1, std::string(2000, 'k')).substr(0, 900));
            if (i % 2 == 0) {
                struct linger stLinger = {1, 0};
                setsockopt(nSocket, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
            }
            close(nSocket);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // An unidentified peer sending random bursts of 5 to 3000 bytes. The destination
    // word stays clear of the live clients' identifiers.
    vecFaults.emplace_back([&] {
        int nSocket = ipc_test::RawConnect(nPort, kWaitMs);
        if (nSocket < 0) return;
        std::mt19937 rng(7);
        for (int i = 0; bFaulting && i < 60; ++i) {
            std::string strJunk(5 + rng() % 2996, '\0');
            for (char& c : strJunk) c = static_cast<char>(rng());
            strJunk[3] = static_cast<char>(strJunk[3] | 0x10);
            ipc_test::SendAll(nSocket, strJunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        close(nSocket);
    });
    // The host keeps queuing 32 KiB frames for the peer that does not read.
    std::atomic<unsigned int> un32Accepted{0};
    vecFaults.emplace_back([&] {
        const std::string strBig(32768, 's');
        for (int i = 0; bFaulting && i < 100; ++i) {
            if (hub.PostMsg(9, 1, strBig.data(), static_cast<unsigned int>(strBig.size()), false) ==
                1) {
                ++un32Accepted;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // Meanwhile the live clients exchange numbered messages, to the host and to each
    // other, a round at a time: the next round is posted once the last one arrived. The
    // wire has no length field, so two frames of one client that wait in a socket
    // together (a hub thread held up on a busy machine, under valgrind) would be read as
    // one message; the test is about the broken peers, not about that.
    for (unsigned int un32Seq = 0; un32Seq < kPerClient; ++un32Seq) {
        for (int k = 0; k < kLive; ++k) {
            unsigned int un32To = un32Seq % 2 == 0 ? kHubId : (k + 1) % kLive + 2;
            std::string str = Payload(static_cast<unsigned int>(k) + 2, un32To, un32Seq);
            EXPECT_EQ(vecClients[k]->PostMsg(un32To, kMsgBase + un32Seq, str.data(),
                                             static_cast<unsigned int>(str.size()), false),
                      1);
        }
        const size_t unRound = static_cast<size_t>(kLive) * (un32Seq + 1);
        ipc_test::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(g_tally.mutex);
                return g_tally.unTotal >= unRound;
            },
            10000);
    }
    const size_t unExpected = static_cast<size_t>(kLive) * kPerClient;
    bool bAll = ipc_test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(g_tally.mutex);
            return g_tally.unTotal >= unExpected;
        },
        30000);
    bFaulting = false;
    for (std::thread& t : vecFaults) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& pClient : vecClients) pClient->Stop();
    hub.Stop();
    close(nSilent);
    close(nStuck);

    EXPECT_TRUE(bAll);
    // Every frame accepted for the peer that does not read went out whole, was cut off
    // with its connection (at most the one in progress), or is still queued: none was
    // dropped. The stop ends a frame in progress as cut.
    EXPECT_GT(un32Accepted.load(), 0u);
    EXPECT_LE(stToStuck.un32Cut.load(), 1u);
    EXPECT_EQ(un32Accepted.load(),
              stToStuck.un32Sent.load() + stToStuck.un32Cut.load() + hub.QueuedFor(9));
    std::lock_guard<std::mutex> lock(g_tally.mutex);
    for (size_t i = 0; i < g_tally.vecBad.size() && i < 5; ++i) ADD_FAILURE() << g_tally.vecBad[i];
    EXPECT_TRUE(g_tally.vecBad.empty());
    for (int k = 0; k < kLive; ++k) {
        for (unsigned int un32Seq = 0; un32Seq < kPerClient; ++un32Seq) {
            unsigned int un32To = un32Seq % 2 == 0 ? kHubId : (k + 1) % kLive + 2;
            EXPECT_EQ((g_tally.mapGot[un32To][{static_cast<unsigned int>(k) + 2, un32Seq}]), 1)
                << "message " << un32Seq << " from " << k + 2;
        }
    }
}

// Frames of 600,000 payload bytes for identifier 5, numbered by message identifier and
// filled with bytes that depend on the number: a cut or joined frame shows.
constexpr unsigned int kBigPayload = 600000;
constexpr unsigned int kBigFrame = kBigPayload + 12;

std::string BigPayload(unsigned int un32Seq) {
    std::string str(kBigPayload, '\0');
    for (size_t i = 0; i < str.size(); ++i)
        str[i] = static_cast<char>((i * 7 + un32Seq * 31) & 0xFF);
    return str;
}

// Checks the bytes read as whole frames 5 <- 1 numbered from un32First on; returns how
// many whole frames they hold, and the length of a piece behind them in *punTail.
unsigned int CheckBigFrames(const std::string& strRead, unsigned int un32First, size_t* punTail) {
    unsigned int un32Whole = static_cast<unsigned int>(strRead.size() / kBigFrame);
    for (unsigned int i = 0; i < un32Whole; ++i) {
        std::string strWant = Frame(5, 1, un32First + i, BigPayload(un32First + i));
        if (strRead.compare(static_cast<size_t>(i) * kBigFrame, kBigFrame, strWant) != 0) {
            ADD_FAILURE() << "frame " << i << " of the stream is not frame " << un32First + i;
            return i;
        }
    }
    *punTail = strRead.size() % kBigFrame;
    return un32Whole;
}

// A raw reader identified as 5.
int IdentifiedReader(int nPort) {
    int nSocket = ipc_test::RawConnect(nPort, kWaitMs);
    if (nSocket < 0) return -1;
    if (!ipc_test::SendAll(nSocket, "5")) {
        close(nSocket);
        return -1;
    }
    return nSocket;
}

// 40 such frames (24 MB) are far more than the socket buffers hold (on Linux by default
// at most 4 MiB on the hub's side): most must wait in the hub's queue while the reader
// does not read. The hub spaces long frames 50 ms apart, so without a backlog all would
// be gone after 2 s.
constexpr unsigned int kBigCount = 40;

TEST(IpcFault, ReaderThatStallsGetsEveryFrameWholeOnceItReads) {
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    CCommSocketS hub;
    hub.SetPortId(nPort);
    ASSERT_EQ(hub.Start(), 1);
    int nReader = IdentifiedReader(nPort);
    ASSERT_GE(nReader, 0);
    ASSERT_TRUE(ipc_test::WaitUntil([&] { return hub.IsConnect(5); }, kWaitMs));
    for (unsigned int i = 0; i < kBigCount; ++i) {
        std::string strPayload = BigPayload(i);
        ASSERT_EQ(hub.PostMsg(5, i, strPayload.data(), kBigPayload, false), 1) << i;
    }
    // Longer than the pacing takes and than a blocked send may wait (1 s), shorter than
    // the stall that cuts a reader off.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_GT(hub.QueuedMsgCount(5), 0u) << "the frames did not back up";
    std::string strRead = ipc_test::RecvExact(nReader, size_t{kBigCount} * kBigFrame, 60000);
    std::string strMore = ipc_test::RecvAny(nReader, 200);
    EXPECT_TRUE(hub.IsConnect(5));
    hub.Stop();
    close(nReader);

    size_t unTail = 0;
    EXPECT_EQ(CheckBigFrames(strRead, 0, &unTail), kBigCount);
    EXPECT_EQ(unTail, 0u);
    EXPECT_EQ(strMore.size(), 0u);
}

TEST(IpcFault, ReaderStuckPastTheStallLimitIsCutOffAndGetsTheRestWhenItComesBack) {
    const int nLimitBefore = coopkit_ipc::g_nSendStallLimitMs;
    coopkit_ipc::g_nSendStallLimitMs = 300;
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    CCommSocketS hub;
    hub.SetPortId(nPort);
    SendCount stCount;
    stCount.un32Dst = 5;
    STIpcHubHooks_ stHooks = {SendCount::Observe, nullptr, &stCount};
    ASSERT_EQ(hub.SetHooks(&stHooks), 1);
    ASSERT_EQ(hub.Start(), 1);
    int nReader = IdentifiedReader(nPort);
    ASSERT_GE(nReader, 0);
    ASSERT_TRUE(ipc_test::WaitUntil([&] { return hub.IsConnect(5); }, kWaitMs));

    testing::internal::CaptureStdout();
    // Forced: on a slow machine the stall limit may cut the connection before the last
    // frames are posted, and those are to wait for the reader's return all the same.
    unsigned int un32Refused = 0;
    for (unsigned int i = 0; i < kBigCount; ++i) {
        std::string strPayload = BigPayload(i);
        if (hub.PostMsg(5, i, strPayload.data(), kBigPayload, true) != 1) ++un32Refused;
    }
    bool bCut = ipc_test::WaitUntil([&] { return stCount.un32Cut == 1; }, kWaitMs);
    bool bGone = ipc_test::WaitUntil([&] { return !hub.IsConnect(5); }, kWaitMs);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(un32Refused, 0u);
    EXPECT_TRUE(bCut);
    EXPECT_TRUE(bGone);
    EXPECT_EQ(strOut, "send to client 5 cut off, connection closed\n");
    const unsigned int un32Sent = stCount.un32Sent;
    const unsigned int un32CutMsg = static_cast<unsigned int>(stCount.nCutMsg.load());
    EXPECT_EQ(un32CutMsg, un32Sent) << "the frame cut off is the one after those written";
    EXPECT_EQ(hub.QueuedMsgCount(5), kBigCount - un32Sent - 1);

    // What the first connection carried: the frames written, whole, then the first part
    // of the frame cut off, then its end.
    std::string strRead = ipc_test::RecvExact(nReader, size_t{kBigCount} * kBigFrame, 30000);
    close(nReader);
    size_t unTail = 0;
    EXPECT_EQ(CheckBigFrames(strRead, 0, &unTail), un32Sent);
    EXPECT_GT(unTail, 0u);
    EXPECT_TRUE(strRead.substr(strRead.size() - unTail) ==
                Frame(5, 1, un32CutMsg, BigPayload(un32CutMsg)).substr(0, unTail));

    // The reader comes back and gets every frame that had not begun, whole and in order.
    int nBack = IdentifiedReader(nPort);
    ASSERT_GE(nBack, 0);
    const size_t unRest = size_t{kBigCount - un32CutMsg - 1} * kBigFrame;
    std::string strRest = ipc_test::RecvExact(nBack, unRest, 60000);
    std::string strMore = ipc_test::RecvAny(nBack, 200);
    hub.Stop();
    close(nBack);
    coopkit_ipc::g_nSendStallLimitMs = nLimitBefore;
    EXPECT_EQ(CheckBigFrames(strRest, un32CutMsg + 1, &unTail), kBigCount - un32CutMsg - 1);
    EXPECT_EQ(unTail, 0u);
    EXPECT_EQ(strMore.size(), 0u);
    EXPECT_EQ(stCount.un32Cut.load(), 1u);
}

}  // namespace
