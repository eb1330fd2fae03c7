// The hub under load: many clients exchanging many messages, more than a thousand
// simultaneous connections, and a service thread that cannot be started.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coopkit/ipc.h"
#include "ipc/ipc_internal.h"
#include "ipc/ipc_test_util.h"
#include "ipc/ipc_traffic_util.h"
#include "testing/free_port.h"

namespace {

using ipc_test::Frame;

using ipc_traffic::g_tally;
using ipc_traffic::kHubId;
using ipc_traffic::kMsgBase;
using ipc_traffic::OnHub;
using ipc_traffic::Payload;

constexpr int kClients = 50;
constexpr unsigned int kPerClient = 200;

// Client k (identifier k + 2) sends its even-numbered messages to the hub's host and
// the odd-numbered ones to the next client, so every message crosses the hub.
unsigned int DestinationOf(int nClient, unsigned int un32Seq) {
    if (un32Seq % 2 == 0) return kHubId;
    return static_cast<unsigned int>((nClient + 1) % kClients) + 2;
}

TEST(IpcLoad, FiftyClientsTwoHundredMessagesEachDeliveredExactlyOnce) {
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    CCommSocketS hub;
    hub.SetPortId(nPort);
    hub.SetReceiveDataCb(OnHub);
    ASSERT_EQ(hub.Start(), 1);
    auto aCallbacks = ipc_traffic::ClientCallbacks(std::make_integer_sequence<int, kClients>());
    std::vector<std::unique_ptr<CCommSocketC>> vecClients;
    for (int k = 0; k < kClients; ++k) {
        vecClients.emplace_back(new CCommSocketC);
        vecClients[k]->SetPortId(nPort);
        vecClients[k]->SetIpcId(k + 2);
        vecClients[k]->SetReceiveDataCb(aCallbacks[k]);
        ASSERT_EQ(vecClients[k]->Start(), 1);
    }
    ASSERT_TRUE(ipc_test::WaitUntil(
        [&] {
            for (int k = 0; k < kClients; ++k) {
                if (!hub.IsConnect(static_cast<unsigned int>(k) + 2)) return false;
            }
            return true;
        },
        30000));

    // One round posts one message per client, and the next round goes once this one
    // arrived: all 50 clients and the hub's threads busy at once, and never two frames of
    // one client, or for one client, waiting in a socket together. The wire has no length
    // field, so two such frames read at once (a hub thread held up on a busy machine)
    // would be one message.
    for (unsigned int un32Seq = 0; un32Seq < kPerClient; ++un32Seq) {
        for (int k = 0; k < kClients; ++k) {
            unsigned int un32To = DestinationOf(k, un32Seq);
            std::string str = Payload(static_cast<unsigned int>(k) + 2, un32To, un32Seq);
            ASSERT_EQ(vecClients[k]->PostMsg(un32To, kMsgBase + un32Seq, str.data(),
                                             static_cast<unsigned int>(str.size()), false),
                      1);
        }
        const size_t unRound = static_cast<size_t>(kClients) * (un32Seq + 1);
        ipc_test::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(g_tally.mutex);
                return g_tally.unTotal >= unRound || !g_tally.vecBad.empty();
            },
            10000);
    }
    const size_t unExpected = static_cast<size_t>(kClients) * kPerClient;
    bool bAll = ipc_test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(g_tally.mutex);
            return g_tally.unTotal >= unExpected || !g_tally.vecBad.empty();
        },
        60000);
    // Anything sent twice would come within this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& pClient : vecClients) pClient->Stop();
    hub.Stop();

    std::lock_guard<std::mutex> lock(g_tally.mutex);
    EXPECT_TRUE(bAll) << g_tally.unTotal << " of " << unExpected << " arrived";
    for (size_t i = 0; i < g_tally.vecBad.size() && i < 5; ++i) {
        ADD_FAILURE() << g_tally.vecBad[i];
    }
    EXPECT_TRUE(g_tally.vecBad.empty()) << g_tally.vecBad.size() << " wrong messages";
    for (int k = 0; k < kClients; ++k) {
        unsigned int un32From = static_cast<unsigned int>(k) + 2;
        for (unsigned int un32Seq = 0; un32Seq < kPerClient; ++un32Seq) {
            unsigned int un32To = DestinationOf(k, un32Seq);
            int nCount = g_tally.mapGot[un32To][{un32From, un32Seq}];
            if (nCount != 1) {
                ADD_FAILURE() << "message " << un32Seq << " from " << un32From << " to " << un32To
                              << " arrived " << nCount << " times";
                return;
            }
        }
    }
    EXPECT_EQ(g_tally.unTotal, unExpected);
}

// Raises the soft descriptor limit to at least nWant; false if the hard limit is lower.
bool RaiseDescriptorLimit(rlim_t unWant) {
    struct rlimit stLimit;
    if (getrlimit(RLIMIT_NOFILE, &stLimit) != 0) return false;
    if (stLimit.rlim_cur >= unWant) return true;
    if (stLimit.rlim_max != RLIM_INFINITY && stLimit.rlim_max < unWant) return false;
    stLimit.rlim_cur = unWant;
    return setrlimit(RLIMIT_NOFILE, &stLimit) == 0;
}

std::atomic<int> g_nIdentified{0};
void CountIdentified(unsigned int, unsigned int un32MsgId, void*, unsigned int) {
    if (un32MsgId == 0) ++g_nIdentified;
}

TEST(IpcLoad, ElevenHundredConnectionsAreServedOrRefusedCleanly) {
    // Under valgrind each of the 1,100 service threads costs so much memory that a few
    // such runs side by side exhaust the machine; 400 still take the process past 1,024
    // descriptors (three per connection), which is what the test is for.
    const int kConnections = ipc_test::UnderValgrind() ? 400 : 1100;
    // Per connection: the peer's socket, the hub's socket and its service thread's
    // wake-up descriptor, all in this process.
    if (!RaiseDescriptorLimit(3 * kConnections + 200)) {
        GTEST_SKIP() << "the hard descriptor limit is below " << 3 * kConnections + 200;
    }
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    CCommSocketS hub;
    hub.SetPortId(nPort);
    hub.SetReceiveDataCb(CountIdentified);
    g_nIdentified = 0;
    ASSERT_EQ(hub.Start(), 1);
    // Each connection is either served (the hub learns its identifier) or, where the
    // system cannot start one more thread, closed at once by the hub. One connection
    // at a time: the listener's backlog is short, and a connect it cannot queue waits
    // a second for the system to retry.
    std::vector<int> vecPeers;
    std::vector<bool> vecServed(kConnections, false);
    int nRefused = 0;
    int nHighest = -1;
    for (int i = 0; i < kConnections; ++i) {
        int nSocket = ipc_test::RawConnect(nPort, 10000);
        ASSERT_GE(nSocket, 0) << "connection " << i;
        vecPeers.push_back(nSocket);
        nHighest = std::max(nHighest, nSocket);
        ASSERT_TRUE(ipc_test::SendAll(nSocket, std::to_string(2000 + i)));
        const int nBefore = i - nRefused;
        ASSERT_TRUE(ipc_test::WaitUntil(
            [&] { return g_nIdentified > nBefore || ipc_test::Readable(nSocket, 0); }, 10000))
            << "connection " << i << " neither served nor closed";
        if (g_nIdentified > nBefore) {
            vecServed[i] = true;
            continue;
        }
        // Closed by the hub: the end of the stream, or a reset where the hub closed it
        // with the identification text unread.
        char c = 0;
        ssize_t nGot = recv(nSocket, &c, 1, 0);
        EXPECT_TRUE(nGot == 0 || (nGot < 0 && errno == ECONNRESET))
            << "connection " << i << ": " << nGot << " errno " << errno;
        ++nRefused;
    }
    EXPECT_GT(nHighest, 1024);
    for (int i = 0; i < kConnections; ++i) {
        if (vecServed[i]) {
            EXPECT_TRUE(hub.IsConnect(2000u + static_cast<unsigned int>(i))) << i;
        }
    }
    int nServed = kConnections - nRefused;
    printf("%d connections served, %d refused\n", nServed, nRefused);
    if (sizeof(void*) == 8) {
        // A 64-bit process has the address space for every service thread's stack.
        EXPECT_EQ(nRefused, 0);
    }
    ASSERT_GT(nServed, 0);

    // Every served client is reachable from the host.
    for (int i = 0; i < kConnections; ++i) {
        if (!vecServed[i]) continue;
        std::string strPayload = std::to_string(i);
        EXPECT_EQ(hub.PostMsg(2000u + static_cast<unsigned int>(i), 7, strPayload.data(),
                              static_cast<unsigned int>(strPayload.size()), false),
                  1);
    }
    int nReached = 0;
    for (int i = 0; i < kConnections; ++i) {
        if (!vecServed[i]) continue;
        std::string strWant = Frame(2000u + static_cast<unsigned int>(i), 1, 7, std::to_string(i));
        if (ipc_test::RecvExact(vecPeers[i], strWant.size(), 10000) == strWant) ++nReached;
    }
    EXPECT_EQ(nReached, nServed);
    for (int nSocket : vecPeers) close(nSocket);
    hub.Stop();
}

std::atomic<int> g_nFailedCreates{0};
void* FailThreadCreate(PFN_GThreadEntry, void*, int) {
    ++g_nFailedCreates;
    return nullptr;
}

TEST(IpcLoad, ConnectionThatGetsNoServiceThreadIsClosedWithoutARecord) {
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    CCommSocketS hub;
    hub.SetPortId(nPort);
    hub.SetReceiveDataCb(CountIdentified);
    ASSERT_EQ(hub.Start(), 1);
    int nServed = ipc_test::RawConnect(nPort, 5000);
    ASSERT_GE(nServed, 0);
    ASSERT_TRUE(ipc_test::SendAll(nServed, "5"));
    ASSERT_TRUE(ipc_test::WaitUntil([&] { return hub.IsConnect(5); }, 5000));

    coopkit_ipc::g_pfnServiceThreadCreate = FailThreadCreate;
    int nRefused = ipc_test::RawConnect(nPort, 5000);
    ASSERT_GE(nRefused, 0);
    char c = 0;
    bool bClosed = ipc_test::Readable(nRefused, 5000) && recv(nRefused, &c, 1, 0) == 0;
    coopkit_ipc::g_pfnServiceThreadCreate = G_ThreadCreate;
    EXPECT_TRUE(bClosed);
    EXPECT_GE(g_nFailedCreates.load(), 1);
    // No record stands for it: an unidentified connection would answer for all ones.
    EXPECT_FALSE(hub.IsConnect(4294967295u));
    close(nRefused);

    // The hub goes on serving the connection it had and new ones.
    ASSERT_EQ(hub.PostMsg(5, 1, "on", 2, false), 1);
    EXPECT_EQ(ipc_test::RecvExact(nServed, 14, 5000), Frame(5, 1, 1, "on"));
    int nLater = ipc_test::RawConnect(nPort, 5000);
    ASSERT_GE(nLater, 0);
    ASSERT_TRUE(ipc_test::SendAll(nLater, "6"));
    EXPECT_TRUE(ipc_test::WaitUntil([&] { return hub.IsConnect(6); }, 5000));
    close(nLater);
    close(nServed);
    hub.Stop();
}

double ProcessCpuMs() {
    struct timespec stNow;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &stNow);
    return static_cast<double>(stNow.tv_sec) * 1000.0 + static_cast<double>(stNow.tv_nsec) / 1e6;
}

TEST(IpcLoad, ListenerOutOfDescriptorsWaitsInsteadOfSpinning) {
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    CCommSocketS hub;
    hub.SetPortId(nPort);
    hub.SetReceiveDataCb(CountIdentified);
    ASSERT_EQ(hub.Start(), 1);
    int nFirst = ipc_test::RawConnect(nPort, 5000);
    ASSERT_GE(nFirst, 0);
    ASSERT_TRUE(ipc_test::SendAll(nFirst, "5"));
    ASSERT_TRUE(ipc_test::WaitUntil([&] { return hub.IsConnect(5); }, 5000));

    // Room for one more descriptor: the peer's socket takes it, so the hub cannot
    // accept the connection, which stays queued and keeps the listener readable.
    struct rlimit stSaved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &stSaved), 0);
    int nHighest = 0;
    for (int nFd = 0; nFd < 65536; ++nFd) {
        if (fcntl(nFd, F_GETFD) != -1) nHighest = nFd;
    }
    // Descriptors are handed out lowest first, so a limit of one past the highest open
    // one leaves exactly the gaps below it and one more; fill the gaps.
    struct rlimit stLow = stSaved;
    stLow.rlim_cur = static_cast<rlim_t>(nHighest) + 2;
    if (setrlimit(RLIMIT_NOFILE, &stLow) != 0) {
        // Valgrind keeps descriptors of its own above the limit and refuses to lower it.
        close(nFirst);
        GTEST_SKIP() << "the descriptor limit cannot be lowered here";
    }
    std::vector<int> vecFill;
    for (;;) {
        int nFd = dup(0);
        if (nFd < 0) break;
        vecFill.push_back(nFd);
    }
    ASSERT_FALSE(vecFill.empty());
    close(vecFill.back());
    vecFill.pop_back();
    sockaddr_in stAddr = ipc_test::LoopbackAddr(nPort);
    int nSecond = socket(AF_INET, SOCK_STREAM, 0);
    bool bConnected =
        nSecond >= 0 && connect(nSecond, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0;
    double dCpuBefore = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double dCpuMs = ProcessCpuMs() - dCpuBefore;
    for (int nFd : vecFill) close(nFd);
    setrlimit(RLIMIT_NOFILE, &stSaved);
    ASSERT_TRUE(bConnected);
    // A listener retrying the failing accept at once would burn the whole half second.
    EXPECT_LT(dCpuMs, 200.0);
    // With descriptors free again the waiting connection is served.
    ASSERT_TRUE(ipc_test::SendAll(nSecond, "6"));
    EXPECT_TRUE(ipc_test::WaitUntil([&] { return hub.IsConnect(6); }, 5000));
    close(nSecond);
    close(nFirst);
    hub.Stop();
}

}  // namespace
