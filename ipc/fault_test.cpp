// The hub and its clients under faults: a hub killed and restarted while clients send,
// and peers that die mid-frame, send garbage, never identify or stop reading.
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
        vecLines.push_back(stLine);
    }
    return vecLines;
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

TEST(IpcFault, HubKeepsServingPastBrokenPeers) {
    g_tally.Clear();
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    CQueueProbe hub;
    hub.SetPortId(nPort);
    hub.SetReceiveDataCb(OnHubAmidFaults);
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
    std::atomic<size_t> unMaxQueued{0};
    vecFaults.emplace_back([&] {
        const std::string strBig(32768, 's');
        for (int i = 0; bFaulting && i < 100; ++i) {
            hub.PostMsg(9, 1, strBig.data(), static_cast<unsigned int>(strBig.size()), false);
            unMaxQueued = std::max(unMaxQueued.load(), hub.QueuedFor(9));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // Meanwhile the live clients exchange numbered messages, to the host and to each
    // other, a little slower than a client's 20 ms turn.
    for (unsigned int un32Seq = 0; un32Seq < kPerClient; ++un32Seq) {
        for (int k = 0; k < kLive; ++k) {
            unsigned int un32To = un32Seq % 2 == 0 ? kHubId : (k + 1) % kLive + 2;
            std::string str = Payload(static_cast<unsigned int>(k) + 2, un32To, un32Seq);
            EXPECT_EQ(vecClients[k]->PostMsg(un32To, kMsgBase + un32Seq, str.data(),
                                             static_cast<unsigned int>(str.size()), false),
                      1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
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
    // The frames for the peer that does not read are dropped, not kept.
    bool bDrained = ipc_test::WaitUntil([&] { return hub.QueuedFor(9) == 0; }, kWaitMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& pClient : vecClients) pClient->Stop();
    hub.Stop();
    close(nSilent);
    close(nStuck);

    EXPECT_TRUE(bAll);
    EXPECT_TRUE(bDrained);
    // About one send time-out's worth of frames (1 s at one per 20 ms) at most.
    EXPECT_LT(unMaxQueued.load(), 80u);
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

}  // namespace
