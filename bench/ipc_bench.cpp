// Loopback figures of the IPC endpoints: one-way latency (client to the server's host,
// and client to client through the hub) and frames per second on one connection.
// These are the baseline for latency work: a queued frame waits for the sending
// thread's next poll turn, so latency is dominated by the 20 ms poll periods.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "coopkit/coopkit.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned int kMsgProbe = 10;
constexpr int kSamples = 200;
constexpr int kBurstFrames = 200;

std::mutex g_mutex;
std::vector<double> g_vecLatencyUs;
std::atomic<int> g_nArrived{0};
Clock::time_point g_tFirst;
Clock::time_point g_tLast;

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Every probe carries its send time; the receiving callback turns it into a latency.
void OnProbe(unsigned int, unsigned int un32MsgId, void* pData, unsigned int un32Len) {
    if (un32MsgId != kMsgProbe || un32Len != sizeof(long long)) return;
    long long nSent = 0;
    memcpy(&nSent, pData, sizeof(nSent));
    Clock::time_point tNow = Clock::now();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_vecLatencyUs.push_back(static_cast<double>(NowNs() - nSent) / 1000.0);
    if (g_nArrived == 0) g_tFirst = tNow;
    g_tLast = tNow;
    ++g_nArrived;
}

void Ignore(unsigned int, unsigned int, void*, unsigned int) {}

int FreePort() {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t unLen = sizeof(stAddr);
    bind(nSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr));
    getsockname(nSocket, reinterpret_cast<sockaddr*>(&stAddr), &unLen);
    close(nSocket);
    return ntohs(stAddr.sin_port);
}

bool WaitArrived(int nCount, int nMs) {
    Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(nMs);
    while (g_nArrived < nCount) {
        if (Clock::now() > tEnd) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_vecLatencyUs.clear();
    g_nArrived = 0;
}

double Percentile(std::vector<double> vec, double dP) {
    if (vec.empty()) return 0;
    std::sort(vec.begin(), vec.end());
    size_t unAt = static_cast<size_t>(dP * static_cast<double>(vec.size() - 1) + 0.5);
    return vec[unAt];
}

// kSamples probes, each posted at a random moment so the poll phase is sampled evenly.
void MeasureLatency(const char* lpszName, CGBaseSocket* pSender, unsigned int un32Dst) {
    Reset();
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> gap(0, 25000);
    for (int i = 0; i < kSamples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
        long long nNow = NowNs();
        pSender->PostMsg(un32Dst, kMsgProbe, &nNow, sizeof(nNow), true);
        if (!WaitArrived(i + 1, 5000)) {
            printf("%-34s lost probe %d\n", lpszName, i);
            return;
        }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    printf("%-34s p50 %8.0f us   p99 %8.0f us   (%d samples)\n", lpszName,
           Percentile(g_vecLatencyUs, 0.50), Percentile(g_vecLatencyUs, 0.99), kSamples);
}

// kBurstFrames frames queued at once; the rate is counted from first to last arrival.
void MeasureRate(const char* lpszName, CGBaseSocket* pSender, unsigned int un32Dst) {
    Reset();
    for (int i = 0; i < kBurstFrames; ++i) {
        long long nNow = NowNs();
        pSender->PostMsg(un32Dst, kMsgProbe, &nNow, sizeof(nNow), true);
    }
    if (!WaitArrived(kBurstFrames, 60000)) {
        printf("%-34s only %d of %d frames arrived\n", lpszName, g_nArrived.load(), kBurstFrames);
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    double dSeconds = std::chrono::duration<double>(g_tLast - g_tFirst).count();
    printf("%-34s %8.1f frames/s   (%d frames)\n", lpszName, (kBurstFrames - 1) / dSeconds,
           kBurstFrames);
}

bool WaitConnected(CGBaseSocket* pEndpoint, unsigned int un32Id) {
    Clock::time_point tEnd = Clock::now() + std::chrono::seconds(5);
    while (!pEndpoint->IsConnect(un32Id)) {
        if (Clock::now() > tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

int main() {
    int nPort = FreePort();
    CCommSocketS hub;
    CCommSocketC clientA;
    CCommSocketC clientB;
    hub.SetPortId(nPort);
    hub.SetReceiveDataCb(OnProbe);
    clientA.SetPortId(nPort);
    clientA.SetIpcId(2);
    clientA.SetReceiveDataCb(Ignore);
    clientB.SetPortId(nPort);
    clientB.SetIpcId(3);
    clientB.SetReceiveDataCb(OnProbe);
    hub.Start();
    clientA.Start();
    clientB.Start();
    if (!WaitConnected(&hub, 2) || !WaitConnected(&hub, 3)) {
        fprintf(stderr, "clients did not connect\n");
        return 1;
    }
    printf("coopkit IPC on loopback, 8-byte payload\n");
    MeasureLatency("one-way client -> server host", &clientA, 1);
    MeasureLatency("one-way client -> client via hub", &clientA, 3);
    MeasureRate("client -> server, one connection", &clientA, 1);
    MeasureRate("server -> client, one connection", &hub, 3);
    clientA.Stop();
    clientB.Stop();
    hub.Stop();
    return 0;
}
