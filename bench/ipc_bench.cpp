// Loopback figures of the IPC endpoints: one-way latency (client to the server's host,
// and client to client through the hub) and frames per second on one connection.
// Latency is measured on isolated messages (posted well after the spacing rules would
// hold a frame back) beside a raw TCP ping-pong of a 17-byte message in the same run;
// the goal is a one-way p50 of at most 3 times the raw one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// kSamples probes, each posted 25 to 45 ms after the previous one arrived: past the
// client's 20 ms spacing and the hub's 5 ms pause, so every probe is isolated.
// Returns the p50 in microseconds (0 on failure).
double MeasureLatency(const char* lpszName, CGBaseSocket* pSender, unsigned int un32Dst,
                      double dRawP50Us, double dIsolatedP50Us) {
    Reset();
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> gap(25000, 45000);
    for (int i = 0; i < kSamples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
        long long nNow = NowNs();
        pSender->PostMsg(un32Dst, kMsgProbe, &nNow, sizeof(nNow), true);
        if (!WaitArrived(i + 1, 5000)) {
            printf("%-34s lost probe %d\n", lpszName, i);
            return 0;
        }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    double dP50 = Percentile(g_vecLatencyUs, 0.50);
    printf("%-34s p50 %8.1f us   p99 %8.1f us   (%d samples)\n", lpszName, dP50,
           Percentile(g_vecLatencyUs, 0.99), kSamples);
    printf("%-34s p50 / raw ping-pong %5.2fx (goal <= 3x)   p50 / raw isolated %5.2fx\n", "",
           dP50 / dRawP50Us, dP50 / dIsolatedP50Us);
    return dP50;
}

int RawSocket() {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    int nOn = 1;
    setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    return nSocket;
}

bool RecvAll(int nSocket, char* pBuf, size_t unLen) {
    size_t unGot = 0;
    while (unGot < unLen) {
        ssize_t n = recv(nSocket, pBuf + unGot, unLen - unGot, 0);
        if (n <= 0) return false;
        unGot += static_cast<size_t>(n);
    }
    return true;
}

// A connected loopback TCP pair with TCP_NODELAY on both ends.
bool RawPair(int* pnA, int* pnB) {
    int nListen = RawSocket();
    sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t unLen = sizeof(stAddr);
    *pnA = -1;
    *pnB = -1;
    if (bind(nListen, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0 &&
        listen(nListen, 1) == 0 &&
        getsockname(nListen, reinterpret_cast<sockaddr*>(&stAddr), &unLen) == 0) {
        *pnA = RawSocket();
        if (connect(*pnA, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0) {
            *pnB = accept(nListen, nullptr, nullptr);
        }
    }
    close(nListen);
    if (*pnB < 0) {
        if (*pnA >= 0) close(*pnA);
        return false;
    }
    int nOn = 1;
    setsockopt(*pnB, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    return true;
}

constexpr size_t kRawMsgLen = 17;

// Plain loopback TCP: a 17-byte message echoed back, one-way taken as half the round
// trip. Returns the one-way p50 in microseconds (0 on failure).
double MeasureRawPingPong() {
    constexpr int kRounds = 2000;
    int nClient = -1;
    int nServer = -1;
    if (!RawPair(&nClient, &nServer)) return 0;
    std::thread echo([nServer] {
        char szBuf[kRawMsgLen];
        while (RecvAll(nServer, szBuf, kRawMsgLen)) {
            if (send(nServer, szBuf, kRawMsgLen, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(kRawMsgLen)) {
                break;
            }
        }
    });
    std::vector<double> vecOneWayUs;
    char szMsg[kRawMsgLen] = {0};
    for (int i = 0; i < kRounds; ++i) {
        long long nStart = NowNs();
        if (send(nClient, szMsg, kRawMsgLen, MSG_NOSIGNAL) != static_cast<ssize_t>(kRawMsgLen) ||
            !RecvAll(nClient, szMsg, kRawMsgLen)) {
            break;
        }
        vecOneWayUs.push_back(static_cast<double>(NowNs() - nStart) / 2000.0);
    }
    shutdown(nClient, SHUT_RDWR);
    echo.join();
    close(nClient);
    close(nServer);
    double dP50 = Percentile(vecOneWayUs, 0.50);
    printf("%-34s p50 %8.1f us   p99 %8.1f us   (%zu round trips)\n", "raw TCP ping-pong, one-way",
           dP50, Percentile(vecOneWayUs, 0.99), vecOneWayUs.size());
    return dP50;
}

// Plain loopback TCP again, but each 17-byte message sent alone on the probes' schedule
// to a thread blocked in recv: what an idle machine's wake-up costs one hop.
double MeasureRawIsolated() {
    int nSender = -1;
    int nReceiver = -1;
    if (!RawPair(&nSender, &nReceiver)) return 0;
    Reset();
    std::thread sink([nReceiver] {
        char szBuf[kRawMsgLen];
        while (RecvAll(nReceiver, szBuf, kRawMsgLen)) {
            long long nSent = 0;
            memcpy(&nSent, szBuf, sizeof(nSent));
            std::lock_guard<std::mutex> lock(g_mutex);
            g_vecLatencyUs.push_back(static_cast<double>(NowNs() - nSent) / 1000.0);
            ++g_nArrived;
        }
    });
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> gap(25000, 45000);
    for (int i = 0; i < kSamples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
        char szMsg[kRawMsgLen] = {0};
        long long nNow = NowNs();
        memcpy(szMsg, &nNow, sizeof(nNow));
        if (send(nSender, szMsg, kRawMsgLen, MSG_NOSIGNAL) != static_cast<ssize_t>(kRawMsgLen) ||
            !WaitArrived(i + 1, 5000)) {
            break;
        }
    }
    shutdown(nSender, SHUT_RDWR);
    sink.join();
    close(nSender);
    close(nReceiver);
    std::lock_guard<std::mutex> lock(g_mutex);
    double dP50 = Percentile(g_vecLatencyUs, 0.50);
    printf("%-34s p50 %8.1f us   p99 %8.1f us   (%zu samples)\n", "raw TCP isolated, one-way", dP50,
           Percentile(g_vecLatencyUs, 0.99), g_vecLatencyUs.size());
    return dP50;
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
    printf("coopkit IPC on loopback, 8-byte payload (a 20-byte frame)\n");
    double dRawUs = MeasureRawPingPong();
    double dIsolatedUs = MeasureRawIsolated();
    if (dRawUs <= 0 || dIsolatedUs <= 0) {
        fprintf(stderr, "raw TCP measurement failed\n");
        return 1;
    }
    MeasureLatency("one-way client -> server host", &clientA, 1, dRawUs, dIsolatedUs);
    MeasureLatency("one-way client -> client via hub", &clientA, 3, dRawUs, dIsolatedUs);
    MeasureRate("client -> server, one connection", &clientA, 1);
    MeasureRate("server -> client, one connection", &hub, 3);
    clientA.Stop();
    clientB.Stop();
    hub.Stop();
    return 0;
}
