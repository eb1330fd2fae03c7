// A small host process for the multi-process IPC test.
//   ipc_peer hub PORT COUNT ID1 ID2         the hub, serving two clients
//   ipc_peer client PORT ID OTHER COUNT     a client talking to the hub and to OTHER
//   ipc_peer sink PORT FILE                 a hub whose host writes one line per message
//                                           to FILE, until killed (or after 60 s)
// Every process sends COUNT numbered messages to each partner and checks that each
// message it is owed arrives exactly once with its payload intact. Exit status 0 on
// success, 1 on a wrong, lost or repeated message, 2 on bad arguments, 3 on timeout.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "coopkit/ipc.h"
#include "ipc/ipc_traffic_util.h"

namespace {

using ipc_traffic::Payload;

constexpr unsigned int kHubId = 1;
constexpr unsigned int kMsgFinished = 1;  // client to hub: all owed messages arrived
constexpr unsigned int kMsgBye = 2;       // hub to client: everyone is done
constexpr unsigned int kMsgGo = 3;        // hub to client: both clients are there
constexpr unsigned int kMsgData = 100;    // kMsgData + sequence number
// Messages stay below one read chunk and are posted well apart: the stream has no
// length field, so only their spacing keeps them apart.
constexpr int kPostGapMs = 40;
constexpr int kDeadlineMs = 60000;

struct State {
    std::mutex mutex;
    std::map<unsigned int, std::map<unsigned int, int>> mapGot;  // origin -> seq -> count
    std::map<unsigned int, bool> mapFinished;
    bool bGo = false;
    bool bBye = false;
    bool bBad = false;
    unsigned int un32Self = 0;
};
State g_state;

// Parses the origin out of the payload (routed messages show the hub as source) and
// checks the rest against what that origin sends.
void RecordOne(unsigned int un32MsgId, const std::string& strGot) {
    unsigned int un32From = 0;
    unsigned int un32To = 0;
    unsigned int un32Seq = 0;
    if (sscanf(strGot.c_str(), "from=%u to=%u seq=%u;", &un32From, &un32To, &un32Seq) != 3 ||
        un32MsgId != kMsgData + un32Seq || un32To != g_state.un32Self ||
        strGot != Payload(un32From, un32To, un32Seq)) {
        fprintf(stderr, "peer %u: bad message id %u length %u: %.40s\n", g_state.un32Self,
                un32MsgId, static_cast<unsigned int>(strGot.size()), strGot.c_str());
        for (size_t at = strGot.find("from=", 1); at != std::string::npos;
             at = strGot.find("from=", at + 1)) {
            fprintf(stderr, "  inner at %zu: %.24s\n", at, strGot.c_str() + at);
        }
        g_state.bBad = true;
        return;
    }
    ++g_state.mapGot[un32From][un32Seq];
}

// The wire has no length field: a reader held up (a busy machine) past the pause that
// parts two frames gets them as one message, the second whole behind the first payload
// (its 12-byte header, then its payload). Each payload begins with "from=", so each
// frame such a message carries is checked and counted as the message it was.
void Record(unsigned int un32MsgId, const void* pData, unsigned int un32Len) {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    std::string strGot(pData != nullptr ? static_cast<const char*>(pData) : "", un32Len);
    for (size_t unAt = strGot.find("from=", 13); unAt != std::string::npos;
         unAt = strGot.find("from=", 13)) {
        unsigned int un32Carried = 0;
        memcpy(&un32Carried, strGot.data() + unAt - 4, sizeof(un32Carried));
        RecordOne(un32MsgId, strGot.substr(0, unAt - 12));
        strGot.erase(0, unAt);
        un32MsgId = un32Carried;
    }
    RecordOne(un32MsgId, strGot);
}

void OnHub(unsigned int un32Src, unsigned int un32MsgId, void* pData, unsigned int un32Len) {
    if (un32MsgId == 0) return;  // identification
    if (un32MsgId == kMsgFinished) {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        g_state.mapFinished[un32Src] = true;
        return;
    }
    Record(un32MsgId, pData, un32Len);
}

void OnClient(unsigned int, unsigned int un32MsgId, void* pData, unsigned int un32Len) {
    if (un32MsgId == kMsgGo || un32MsgId == kMsgBye) {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        (un32MsgId == kMsgGo ? g_state.bGo : g_state.bBye) = true;
        return;
    }
    Record(un32MsgId, pData, un32Len);
}

// True once every origin has delivered sequence numbers 0..COUNT-1.
bool AllArrived(unsigned int un32Count, unsigned int un32A, unsigned int un32B) {
    for (unsigned int un32From : {un32A, un32B}) {
        auto it = g_state.mapGot.find(un32From);
        if (it == g_state.mapGot.end() || it->second.size() != un32Count) return false;
    }
    return true;
}

// Exactly once each, and nothing from anyone else.
bool ExactlyOnce(unsigned int un32Count, unsigned int un32A, unsigned int un32B) {
    if (g_state.bBad || g_state.mapGot.size() != 2 || !AllArrived(un32Count, un32A, un32B)) {
        return false;
    }
    for (const auto& from : g_state.mapGot) {
        for (const auto& seq : from.second) {
            if (seq.first >= un32Count || seq.second != 1) return false;
        }
    }
    return true;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::steady_clock::time_point tDeadline) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_state.mutex);
            if (pred()) return true;
        }
        if (std::chrono::steady_clock::now() >= tDeadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Gap() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPostGapMs));
}

int RunHub(int nPort, unsigned int un32Count, unsigned int un32A, unsigned int un32B) {
    auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    g_state.un32Self = kHubId;
    CCommSocketS hub;
    hub.SetPortId(nPort);
    hub.SetReceiveDataCb(OnHub);
    hub.Start();
    if (!WaitFor([&] { return hub.IsConnect(un32A) && hub.IsConnect(un32B); }, tDeadline)) {
        return 3;
    }
    hub.PostMsg(un32A, kMsgGo, nullptr, 0, false);
    hub.PostMsg(un32B, kMsgGo, nullptr, 0, false);
    for (unsigned int i = 0; i < un32Count; ++i) {
        Gap();
        for (unsigned int un32To : {un32A, un32B}) {
            std::string str = Payload(kHubId, un32To, i);
            hub.PostMsg(un32To, kMsgData + i, str.data(), str.size(), false);
        }
    }
    if (!WaitFor(
            [&] {
                return g_state.mapFinished[un32A] && g_state.mapFinished[un32B] &&
                       AllArrived(un32Count, un32A, un32B);
            },
            tDeadline)) {
        return 3;
    }
    hub.PostMsg(un32A, kMsgBye, nullptr, 0, false);
    hub.PostMsg(un32B, kMsgBye, nullptr, 0, false);
    bool bGone = WaitFor([&] { return !hub.IsConnect(un32A) && !hub.IsConnect(un32B); }, tDeadline);
    hub.Stop();
    std::lock_guard<std::mutex> lock(g_state.mutex);
    if (!bGone) return 3;
    return ExactlyOnce(un32Count, un32A, un32B) ? 0 : 1;
}

int RunClient(int nPort, unsigned int un32Self, unsigned int un32Other, unsigned int un32Count) {
    auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    g_state.un32Self = un32Self;
    CCommSocketC client;
    client.SetPortId(nPort);
    client.SetIpcId(static_cast<int>(un32Self));
    client.SetReceiveDataCb(OnClient);
    client.Start();
    if (!WaitFor([&] { return g_state.bGo; }, tDeadline)) return 3;
    for (unsigned int i = 0; i < un32Count; ++i) {
        for (unsigned int un32To : {un32Other, kHubId}) {
            Gap();
            std::string str = Payload(un32Self, un32To, i);
            if (client.PostMsg(un32To, kMsgData + i, str.data(), str.size(), false) != 1) {
                return 1;
            }
        }
    }
    if (!WaitFor([&] { return AllArrived(un32Count, kHubId, un32Other); }, tDeadline)) return 3;
    client.PostMsg(kHubId, kMsgFinished, nullptr, 0, false);
    if (!WaitFor([&] { return g_state.bBye; }, tDeadline)) return 3;
    client.Stop();
    std::lock_guard<std::mutex> lock(g_state.mutex);
    return ExactlyOnce(un32Count, kHubId, un32Other) ? 0 : 1;
}

// The sink's log: "SOURCE MESSAGE LENGTH PAYLOAD" per message, written through at
// once so that a kill loses nothing already received.
FILE* g_pSinkLog = nullptr;
std::mutex g_sinkMutex;

void OnSink(unsigned int un32Src, unsigned int un32MsgId, void* pData, unsigned int un32Len) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    std::string strPayload(pData != nullptr ? static_cast<const char*>(pData) : "-", un32Len);
    for (char& c : strPayload) {
        if (c == '\n' || c == '\0') c = '?';
    }
    fprintf(g_pSinkLog, "%u %u %u %s\n", un32Src, un32MsgId, un32Len, strPayload.c_str());
    fflush(g_pSinkLog);
}

int RunSink(int nPort, const char* lpszFile) {
    g_pSinkLog = fopen(lpszFile, "w");
    if (g_pSinkLog == nullptr) return 2;
    CCommSocketS hub;
    hub.SetPortId(nPort);
    hub.SetReceiveDataCb(OnSink);
    hub.Start();
    // Meant to be killed; the bound keeps a forgotten sink from living on.
    std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlineMs));
    hub.Stop();
    fclose(g_pSinkLog);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "hub") == 0) {
        return RunHub(atoi(argv[2]), static_cast<unsigned int>(atoi(argv[3])),
                      static_cast<unsigned int>(atoi(argv[4])),
                      static_cast<unsigned int>(atoi(argv[5])));
    }
    if (argc == 6 && strcmp(argv[1], "client") == 0) {
        return RunClient(atoi(argv[2]), static_cast<unsigned int>(atoi(argv[3])),
                         static_cast<unsigned int>(atoi(argv[4])),
                         static_cast<unsigned int>(atoi(argv[5])));
    }
    if (argc == 4 && strcmp(argv[1], "sink") == 0) return RunSink(atoi(argv[2]), argv[3]);
    fprintf(
        stderr,
        "usage: ipc_peer hub PORT COUNT ID1 ID2 | client PORT ID OTHER COUNT | sink PORT FILE\n");
    return 2;
}
