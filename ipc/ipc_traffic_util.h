// Numbered test traffic between a hub's host and its clients: payloads that tell their
// origin, destination and number, and a tally of what each receiver got.
#ifndef COOPKIT_IPC_IPC_TRAFFIC_UTIL_H_
#define COOPKIT_IPC_IPC_TRAFFIC_UTIL_H_

#include <stdio.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "coopkit/ipc.h"

namespace ipc_traffic {

inline constexpr unsigned int kHubId = 1;
inline constexpr unsigned int kMsgBase = 100;

// Payload of message un32Seq from un32From to un32To: a readable head and a filler
// whose length and bytes depend on all three, below one read chunk so that each
// frame is one read at the receiver.
inline std::string Payload(unsigned int un32From, unsigned int un32To, unsigned int un32Seq) {
    char szHead[64];
    snprintf(szHead, sizeof(szHead), "from=%u to=%u seq=%u;", un32From, un32To, un32Seq);
    std::string str = szHead;
    size_t unFill = (un32Seq * 37u + un32From * 11u) % 600u;
    for (size_t i = 0; i < unFill; ++i) {
        str.push_back(static_cast<char>((i * 13u + un32Seq + un32From * 7u) & 0xFF));
    }
    return str;
}

// What every receiver got: receiver -> (origin, sequence) -> count, and anything that
// did not match what its origin sends.
struct Tally {
    std::mutex mutex;
    std::map<unsigned int, std::map<std::pair<unsigned int, unsigned int>, int>> mapGot;
    std::vector<std::string> vecBad;
    size_t unTotal = 0;

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        mapGot.clear();
        vecBad.clear();
        unTotal = 0;
    }
    int Count(unsigned int un32To, unsigned int un32From, unsigned int un32Seq) {
        std::lock_guard<std::mutex> lock(mutex);
        return mapGot[un32To][{un32From, un32Seq}];
    }
};
inline Tally g_tally;

inline void Record(unsigned int un32Self, unsigned int un32MsgId, const void* pData,
                   unsigned int un32Len) {
    if (un32MsgId == 0) return;  // identification seen by the hub
    std::string strGot(pData != nullptr ? static_cast<const char*>(pData) : "", un32Len);
    unsigned int un32From = 0, un32To = 0, un32Seq = 0;
    bool bGood =
        sscanf(strGot.c_str(), "from=%u to=%u seq=%u;", &un32From, &un32To, &un32Seq) == 3 &&
        un32To == un32Self && un32MsgId == kMsgBase + un32Seq &&
        strGot == Payload(un32From, un32To, un32Seq);
    std::lock_guard<std::mutex> lock(g_tally.mutex);
    if (!bGood) {
        g_tally.vecBad.push_back(std::to_string(un32Self) + " got id " + std::to_string(un32MsgId) +
                                 " len " + std::to_string(un32Len) + ": " + strGot.substr(0, 40));
        return;
    }
    ++g_tally.mapGot[un32Self][{un32From, un32Seq}];
    ++g_tally.unTotal;
}

inline void OnHub(unsigned int, unsigned int un32MsgId, void* pData, unsigned int un32Len) {
    Record(kHubId, un32MsgId, pData, un32Len);
}

// The callback has no context pointer: one function per client, told apart by N.
template <int N>
void OnClient(unsigned int, unsigned int un32MsgId, void* pData, unsigned int un32Len) {
    Record(static_cast<unsigned int>(N) + 2, un32MsgId, pData, un32Len);
}

template <int... N>
std::array<PFN_IpcReceiveDataCb, sizeof...(N)> ClientCallbacks(std::integer_sequence<int, N...>) {
    return {{&OnClient<N>...}};
}

}  // namespace ipc_traffic

#endif  // COOPKIT_IPC_IPC_TRAFFIC_UTIL_H_
