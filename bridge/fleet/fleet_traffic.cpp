// Traffic for the fleet test and the fleet benchmarks, through a device's hub with the
// public IPC client only, as any process of a device would send and receive.
//
//   fleet_traffic send --hub ADDR:PORT --id ID --device NAME --to ID=DEVICE[,ID=DEVICE...]
//                      --status FILE [--gap-ms MS] [--pause-file FILE]
//       Sends numbered messages round the destinations, one at a time, each as soon as the
//       previous one has left the client (and at least MS apart). SIGUSR1 writes the
//       counts file at once; SIGTERM stops sending, lets the queue leave, writes the counts
//       and exits 0. While the pause file exists nothing new is handed to the hub.
//   fleet_traffic check --hub ADDR:PORT --id ID --device NAME --log FILE --status FILE
//       Receives, appends every arrival to the log and keeps the counts file current
//       (every 100 ms and on SIGUSR1) until SIGTERM.
//   fleet_traffic drained --sent F[,F...] --recv F[,F...]
//       Exit 0 when every stream of the sent counts has arrived up to its count (the
//       report finds gaps), else 1 (and the streams still short on stdout).
//   fleet_traffic report --phases FILE --logs F[,F...] [--require-exact]
//       The table of sent, received, lost, duplicated and reordered messages per phase
//       (see fleet_run.sh for the phases file). With --require-exact: exit 1 unless
//       something was sent and nothing was lost, duplicated, reordered or unexpected.
//   fleet_traffic scale --base-port PORT --devices N --seconds S [--route ID] [--warmup S]
//                       [--trace FILE]
//       One sender and one receiver on each of N hubs at 127.0.0.1:PORT+i; sender i
//       sends to ROUTE (default 500), which its bridge carries to the receiver of
//       device (i+1) mod N. Prints "window begins" and "window ends" around the
//       measured S seconds, then messages per second and one-way latency. With
//       --trace, every arrival in the window is written to FILE as
//       "client.recv NOW_US SRC SEQ STAMP_US" (the bridges' stage traces join on it).
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/fleet/fleet_streams.h"
#include "coopkit/ipc.h"
#include "coopkit/portability.h"

namespace {

constexpr unsigned int kMsgData = 100;
constexpr int kExitUsage = 2;

void SleepMs(int nMs) {
    usleep(static_cast<useconds_t>(nMs) * 1000);
}

std::vector<std::string> Split(const std::string& str, char cSep) {
    std::vector<std::string> vec;
    size_t unStart = 0;
    while (unStart <= str.size()) {
        size_t unEnd = str.find(cSep, unStart);
        if (unEnd == std::string::npos) unEnd = str.size();
        if (unEnd > unStart) vec.push_back(str.substr(unStart, unEnd - unStart));
        unStart = unEnd + 1;
    }
    return vec;
}

// "--name value" pairs and bare "--flag"s after the subcommand.
struct CArgs {
    std::map<std::string, std::string> map;
    bool Parse(int argc, char** argv) {
        for (int i = 2; i < argc; ++i) {
            std::string strKey = argv[i];
            if (strKey.rfind("--", 0) != 0) return false;
            bool bFlag = i + 1 >= argc || strncmp(argv[i + 1], "--", 2) == 0;
            map[strKey.substr(2)] = bFlag ? "1" : argv[++i];
        }
        return true;
    }
    std::string Get(const std::string& strKey, const std::string& strDefault = "") const {
        auto it = map.find(strKey);
        return it == map.end() ? strDefault : it->second;
    }
    long Num(const std::string& strKey, long nDefault) const {
        auto it = map.find(strKey);
        return it == map.end() ? nDefault : strtol(it->second.c_str(), nullptr, 10);
    }
    bool Has(const std::string& strKey) const { return map.count(strKey) != 0; }
};

// A client that can tell how many of its frames have not left yet, so a sender hands
// the hub one frame at a time and never holds a backlog that a lost hub would strand.
class CFleetClient : public CCommSocketC {
  public:
    size_t Queued() {
        G_MutexLock(m_mutexMsg, 1);
        size_t unCount = m_vecMsg.size();
        G_MutexUnlock(m_mutexMsg);
        return unCount;
    }
};

bool SetUpClient(CFleetClient* pClient, const std::string& strHub, int nId,
                 PFN_IpcReceiveDataCb pfnCb) {
    size_t unColon = strHub.rfind(':');
    if (unColon == std::string::npos) return false;
    pClient->SetIpAddr(strHub.substr(0, unColon).c_str());
    pClient->SetPortId(atoi(strHub.c_str() + unColon + 1));
    pClient->SetIpcId(nId);
    if (pfnCb != nullptr) pClient->SetReceiveDataCb(pfnCb);
    return pClient->Start() == 1;
}

bool FileExists(const std::string& strPath) {
    struct stat st;
    return !strPath.empty() && stat(strPath.c_str(), &st) == 0;
}

// ---- send --------------------------------------------------------------------------

struct STDest_ {
    unsigned int un32Id;
    std::string strDevice;
};

int RunSend(const CArgs& args) {
    std::string strDevice = args.Get("device");
    std::string strStatus = args.Get("status");
    std::vector<STDest_> vecDest;
    for (const std::string& strPair : Split(args.Get("to"), ',')) {
        size_t unEq = strPair.find('=');
        if (unEq == std::string::npos) return kExitUsage;
        vecDest.push_back({static_cast<unsigned int>(strtoul(strPair.c_str(), nullptr, 10)),
                           strPair.substr(unEq + 1)});
    }
    if (strDevice.empty() || strStatus.empty() || vecDest.empty()) return kExitUsage;
    int64_t n64GapUs = args.Num("gap-ms", 20) * 1000;
    std::string strPause = args.Get("pause-file");

    CFleetClient client;
    if (!SetUpClient(&client, args.Get("hub"), static_cast<int>(args.Num("id", 10)), nullptr)) {
        return kExitUsage;
    }
    std::map<std::string, uint64_t> mapSent;
    for (const STDest_& stDest : vecDest) mapSent[strDevice + ">" + stDest.strDevice] = 0;
    fleet::WriteCounts(strStatus, mapSent);

    size_t unNext = 0;
    int64_t n64NextUs = 0;
    int64_t n64StatusUs = 0;
    // STATUS.idle exists while paused with nothing left in the client's queue: a fault
    // schedule waits for it before it stops the device's hub, so that no frame is on
    // the local leg (which has no acknowledgement) when the hub goes.
    const std::string strIdle = strStatus + ".idle";
    bool bIdle = false;
    while (!fleet::g_bStop) {
        int64_t n64Now = fleet::NowUs();
        const bool bIdleNow = !strPause.empty() && FileExists(strPause) && client.Queued() == 0;
        if (bIdleNow != bIdle) {
            bIdle = bIdleNow;
            if (bIdle) {
                FILE* pIdle = fopen(strIdle.c_str(), "w");
                if (pIdle != nullptr) fclose(pIdle);
            } else {
                remove(strIdle.c_str());
            }
        }
        if (fleet::g_bDump || n64Now >= n64StatusUs) {
            fleet::g_bDump = 0;
            fleet::WriteCounts(strStatus, mapSent);
            n64StatusUs = n64Now + 200000;
        }
        // Refused frames keep their number: the next try sends the same message.
        if (n64Now >= n64NextUs && !FileExists(strPause) && client.IsConnect(0) &&
            client.Queued() == 0) {
            const STDest_& stDest = vecDest[unNext];
            std::string strKey = strDevice + ">" + stDest.strDevice;
            std::string strPayload =
                fleet::MakePayload(strDevice, stDest.strDevice, mapSent[strKey] + 1, n64Now);
            if (client.PostMsg(stDest.un32Id, kMsgData, strPayload.data(),
                               static_cast<unsigned int>(strPayload.size()), false) == 1) {
                ++mapSent[strKey];
                unNext = (unNext + 1) % vecDest.size();
                n64NextUs = n64Now + n64GapUs;
            }
        }
        SleepMs(2);
    }
    // What was handed over must leave before the count is final.
    for (int i = 0; i < 3000 && client.Queued() != 0; ++i) SleepMs(10);
    bool bLeft = client.Queued() == 0;
    SleepMs(100);
    client.Stop();
    fleet::WriteCounts(strStatus, mapSent);
    if (!bLeft)
        fprintf(stderr, "fleet_traffic send %s: queue still full at exit\n", strDevice.c_str());
    return bLeft ? 0 : 1;
}

// ---- check -------------------------------------------------------------------------

fleet::CArrivalBook g_book;

void OnCheckReceive(unsigned int, unsigned int, void* pData, unsigned int un32Len) {
    g_book.Record(pData, un32Len);
}

int RunCheck(const CArgs& args) {
    std::string strStatus = args.Get("status");
    if (args.Get("device").empty() || strStatus.empty()) return kExitUsage;
    if (!g_book.Open(args.Get("log"), args.Get("device"))) return kExitUsage;
    CFleetClient client;
    if (!SetUpClient(&client, args.Get("hub"), static_cast<int>(args.Num("id", 20)),
                     OnCheckReceive)) {
        return kExitUsage;
    }
    while (!fleet::g_bStop) {
        g_book.Save(strStatus);
        fleet::g_bDump = 0;
        for (int i = 0; i < 20 && !fleet::g_bStop && !fleet::g_bDump; ++i) SleepMs(5);
    }
    client.Stop();
    g_book.Save(strStatus);
    return 0;
}

// ---- drained -----------------------------------------------------------------------

int RunDrained(const CArgs& args) {
    std::map<std::string, uint64_t> mapSent, mapRecv;
    for (const std::string& strFile : Split(args.Get("sent"), ',')) {
        if (!fleet::ReadCounts(strFile, &mapSent)) return kExitUsage;
    }
    // A stream's frames may arrive at two checkers (one astray): the highest counts.
    for (const std::string& strFile : Split(args.Get("recv"), ',')) {
        std::map<std::string, uint64_t> mapOne;
        fleet::ReadCounts(strFile, &mapOne);
        for (const auto& kv : mapOne) mapRecv[kv.first] = std::max(mapRecv[kv.first], kv.second);
    }
    int nShort = 0;
    for (const auto& kv : mapSent) {
        uint64_t un64Got = mapRecv.count(kv.first) != 0 ? mapRecv[kv.first] : 0;
        if (un64Got < kv.second) {
            if (nShort++ < 4) {
                printf("%s %llu of %llu\n", kv.first.c_str(),
                       static_cast<unsigned long long>(un64Got),
                       static_cast<unsigned long long>(kv.second));
            }
        }
    }
    return nShort == 0 ? 0 : 1;
}

// ---- report ------------------------------------------------------------------------

struct STPhase_ {
    std::string strName;
    std::map<std::string, uint64_t> mapStart;  // counts handed over when the phase began
    std::string strDrain;
};

struct STRow_ {
    uint64_t un64Sent = 0, un64Received = 0, un64Lost = 0, un64Duplicated = 0, un64Reordered = 0,
             un64Unexpected = 0;
};

// The phase a message belongs to: the last phase that began before it was handed over.
size_t PhaseOf(const std::vector<STPhase_>& vecPhases, const std::string& strKey,
               uint64_t un64Seq) {
    size_t unPhase = 0;
    for (size_t i = 0; i + 1 < vecPhases.size(); ++i) {
        auto it = vecPhases[i].mapStart.find(strKey);
        uint64_t un64Start = it == vecPhases[i].mapStart.end() ? 0 : it->second;
        if (un64Seq > un64Start) unPhase = i;
    }
    return unPhase;
}

int RunReport(const CArgs& args) {
    // Phases file: "NAME COUNTS_FILE DRAIN" lines; the last line's counts are the final
    // ones and its name and drain are not a phase of their own.
    std::vector<STPhase_> vecPhases;
    FILE* pPhases = fopen(args.Get("phases").c_str(), "r");
    if (pPhases == nullptr) return kExitUsage;
    char szName[128], szFile[1024], szDrain[64];
    while (fscanf(pPhases, "%127s %1023s %63s", szName, szFile, szDrain) == 3) {
        STPhase_ stPhase;
        stPhase.strName = szName;
        stPhase.strDrain = szDrain;
        fleet::ReadCounts(szFile, &stPhase.mapStart);
        vecPhases.push_back(stPhase);
    }
    fclose(pPhases);
    if (vecPhases.size() < 2) return kExitUsage;
    const std::map<std::string, uint64_t>& mapFinal = vecPhases.back().mapStart;

    std::vector<STRow_> vecRows(vecPhases.size() - 1);
    STRow_ stTotal;
    std::map<std::string, std::set<uint64_t>> mapSeen;
    std::map<std::string, uint64_t> mapMax;
    uint64_t un64Merged = 0;
    // Frames found whole behind another frame at another device (see CArrivalBook).
    std::map<std::string, std::vector<uint64_t>> mapAstray;
    const std::string strAstray = "~astray/";
    for (const std::string& strFile : Split(args.Get("logs"), ',')) {
        FILE* pLog = fopen(strFile.c_str(), "r");
        if (pLog == nullptr) continue;
        char szKey[200];
        unsigned long long ullSeq = 0;
        long long llLatency = 0;
        while (fscanf(pLog, "%199s %llu %lld", szKey, &ullSeq, &llLatency) == 3) {
            if (strcmp(szKey, "~merged") == 0) {
                ++un64Merged;
                continue;
            }
            std::string strKey = szKey;
            bool bAstray = strKey.compare(0, strAstray.size(), strAstray) == 0;
            if (bAstray) strKey.erase(0, strAstray.size());
            auto itFinal = mapFinal.find(strKey);
            if (itFinal == mapFinal.end() || ullSeq == 0 || ullSeq > itFinal->second) {
                ++stTotal.un64Unexpected;
                continue;
            }
            if (bAstray) {
                mapAstray[strKey].push_back(ullSeq);
                continue;
            }
            STRow_& stRow = vecRows[PhaseOf(vecPhases, strKey, ullSeq)];
            ++stRow.un64Received;
            if (!mapSeen[strKey].insert(ullSeq).second) {
                ++stRow.un64Duplicated;
            } else if (ullSeq < mapMax[strKey]) {
                ++stRow.un64Reordered;
            }
            mapMax[strKey] = std::max<uint64_t>(mapMax[strKey], ullSeq);
        }
        fclose(pLog);
    }
    // A frame that arrived astray arrived once, whole and unchanged, inside the message
    // that carried it: it is no loss of the bridge, which delivered that message, but
    // of the sending device's local link. It is counted apart, never as received at its
    // destination; a second arrival of it, astray or not, is a duplicate.
    uint64_t un64AstrayFrames = 0;
    for (const auto& kv : mapAstray) {
        for (uint64_t un64Seq : kv.second) {
            if (!mapSeen[kv.first].insert(un64Seq).second) {
                ++vecRows[PhaseOf(vecPhases, kv.first, un64Seq)].un64Duplicated;
            } else {
                ++un64AstrayFrames;
            }
        }
    }
    for (const auto& kv : mapFinal) {
        for (uint64_t un64Seq = 1; un64Seq <= kv.second; ++un64Seq) {
            STRow_& stRow = vecRows[PhaseOf(vecPhases, kv.first, un64Seq)];
            ++stRow.un64Sent;
            if (mapSeen[kv.first].count(un64Seq) == 0) ++stRow.un64Lost;
        }
    }

    std::string strTitle = args.Get("title", "fleet");
    printf("%-26s %8s %9s %6s %11s %10s %10s\n", strTitle.c_str(), "sent", "received", "lost",
           "duplicated", "reordered", "drain_ms");
    for (size_t i = 0; i < vecRows.size(); ++i) {
        const STRow_& stRow = vecRows[i];
        printf("%-26s %8llu %9llu %6llu %11llu %10llu %10s\n", vecPhases[i].strName.c_str(),
               static_cast<unsigned long long>(stRow.un64Sent),
               static_cast<unsigned long long>(stRow.un64Received),
               static_cast<unsigned long long>(stRow.un64Lost),
               static_cast<unsigned long long>(stRow.un64Duplicated),
               static_cast<unsigned long long>(stRow.un64Reordered), vecPhases[i].strDrain.c_str());
        stTotal.un64Sent += stRow.un64Sent;
        stTotal.un64Received += stRow.un64Received;
        stTotal.un64Lost += stRow.un64Lost;
        stTotal.un64Duplicated += stRow.un64Duplicated;
        stTotal.un64Reordered += stRow.un64Reordered;
    }
    printf("%-26s %8llu %9llu %6llu %11llu %10llu %10s\n", "total",
           static_cast<unsigned long long>(stTotal.un64Sent),
           static_cast<unsigned long long>(stTotal.un64Received),
           static_cast<unsigned long long>(stTotal.un64Lost),
           static_cast<unsigned long long>(stTotal.un64Duplicated),
           static_cast<unsigned long long>(stTotal.un64Reordered), "-");
    if (stTotal.un64Unexpected != 0) {
        printf("unexpected arrivals (malformed, unknown stream or never sent): %llu\n",
               static_cast<unsigned long long>(stTotal.un64Unexpected));
    }
    if (un64Merged != 0) {
        printf("bursts that held several frames (local IPC framing, each frame counted): %llu\n",
               static_cast<unsigned long long>(un64Merged));
    }
    if (un64AstrayFrames != 0) {
        printf(
            "frames run together with an earlier frame on the sending device's local IPC "
            "link and delivered inside its message to that frame's destination (local "
            "framing, not lost by the bridge; counted neither received nor lost): %llu\n",
            static_cast<unsigned long long>(un64AstrayFrames));
    }
    bool bExact = stTotal.un64Lost == 0 && stTotal.un64Duplicated == 0 &&
                  stTotal.un64Reordered == 0 && stTotal.un64Unexpected == 0 && stTotal.un64Sent > 0;
    return !args.Has("require-exact") || bExact ? 0 : 1;
}

// ---- scale -------------------------------------------------------------------------

struct STScaleState_ {
    std::mutex mutex;
    bool bMeasuring = false;
    std::vector<int64_t> vecLatencyUs;
    uint64_t un64Received = 0;
    uint64_t un64Malformed = 0;
    uint64_t un64Merged = 0;  // bursts that held more than one frame
    FILE* pTrace = nullptr;
};
STScaleState_ g_scale;

void OnScaleReceive(unsigned int, unsigned int, void* pData, unsigned int un32Len) {
    int64_t n64Now = fleet::NowUs();
    const char* pBytes = static_cast<const char*>(pData);
    size_t unFrames = fleet::FramesInBurst(un32Len);
    std::lock_guard<std::mutex> lock(g_scale.mutex);
    if (unFrames > 1) ++g_scale.un64Merged;
    for (size_t i = 0; i < unFrames; ++i) {
        fleet::STFleetMsg_ stMsg;
        size_t unAt = i * (fleet::kPayloadBytes + fleet::kFrameHeaderBytes);
        size_t unLen = unFrames > 1 ? fleet::kPayloadBytes : un32Len;
        if (pBytes == nullptr || !fleet::ParsePayload(pBytes + unAt, unLen, &stMsg)) {
            ++g_scale.un64Malformed;
            continue;
        }
        ++g_scale.un64Received;
        if (!g_scale.bMeasuring) continue;
        g_scale.vecLatencyUs.push_back(n64Now - stMsg.n64StampUs);
        if (g_scale.pTrace != nullptr) {
            fprintf(g_scale.pTrace, "client.recv %lld %s %llu %lld\n",
                    static_cast<long long>(n64Now), stMsg.strSrc.c_str(),
                    static_cast<unsigned long long>(stMsg.un64Seq),
                    static_cast<long long>(stMsg.n64StampUs));
        }
    }
}

double Percentile(std::vector<int64_t>* pVec, double dShare) {
    if (pVec->empty()) return 0;
    size_t unAt = static_cast<size_t>(dShare * static_cast<double>(pVec->size() - 1));
    std::nth_element(pVec->begin(), pVec->begin() + static_cast<long>(unAt), pVec->end());
    return static_cast<double>((*pVec)[unAt]) / 1000.0;
}

int RunScale(const CArgs& args) {
    int nBase = static_cast<int>(args.Num("base-port", 0));
    int nDevices = static_cast<int>(args.Num("devices", 0));
    long nSeconds = args.Num("seconds", 10);
    long nWarmup = args.Num("warmup", 3);
    unsigned int un32Route = static_cast<unsigned int>(args.Num("route", 500));
    if (nBase <= 0 || nDevices <= 0 || nSeconds <= 0) return kExitUsage;
    const std::string strTrace = args.Get("trace");
    if (!strTrace.empty()) {
        g_scale.pTrace = fopen(strTrace.c_str(), "w");
        if (g_scale.pTrace == nullptr) return kExitUsage;
        setvbuf(g_scale.pTrace, nullptr, _IOFBF, 1 << 20);
    }

    std::vector<std::unique_ptr<CFleetClient>> vecSenders, vecReceivers;
    for (int i = 0; i < nDevices; ++i) {
        std::string strHub = "127.0.0.1:" + std::to_string(nBase + i);
        vecReceivers.emplace_back(new CFleetClient);
        vecSenders.emplace_back(new CFleetClient);
        if (!SetUpClient(vecReceivers.back().get(), strHub, 20, OnScaleReceive) ||
            !SetUpClient(vecSenders.back().get(), strHub, 10, nullptr)) {
            return kExitUsage;
        }
    }
    // Every client connected (bounded), then a warm-up, then the measured window.
    for (int nTry = 0; nTry < 600; ++nTry) {
        int nUp = 0;
        for (int i = 0; i < nDevices; ++i) {
            nUp += vecSenders[i]->IsConnect(0) && vecReceivers[i]->IsConnect(0) ? 1 : 0;
        }
        if (nUp == nDevices) break;
        SleepMs(50);
    }
    std::vector<uint64_t> vecSeq(static_cast<size_t>(nDevices), 0);
    uint64_t un64SentInWindow = 0, un64Sent = 0, un64ReceivedAtStart = 0;
    int64_t n64Start = fleet::NowUs();
    int64_t n64Measure = n64Start + nWarmup * 1000000;
    int64_t n64End = n64Measure + nSeconds * 1000000;
    bool bMeasuring = false;
    while (!fleet::g_bStop) {
        int64_t n64Now = fleet::NowUs();
        if (n64Now >= n64End) break;
        if (!bMeasuring && n64Now >= n64Measure) {
            std::lock_guard<std::mutex> lock(g_scale.mutex);
            g_scale.bMeasuring = bMeasuring = true;
            un64ReceivedAtStart = g_scale.un64Received;
            // The benchmark script samples CPU and memory between these two lines.
            printf("window begins\n");
            fflush(stdout);
        }
        for (int i = 0; i < nDevices; ++i) {
            CFleetClient& client = *vecSenders[i];
            if (!client.IsConnect(0) || client.Queued() != 0) continue;
            std::string strSrc = "s" + std::to_string(i);
            std::string strDst = "s" + std::to_string((i + 1) % nDevices);
            std::string strPayload = fleet::MakePayload(strSrc, strDst, vecSeq[i] + 1, n64Now);
            if (client.PostMsg(un32Route, kMsgData, strPayload.data(),
                               static_cast<unsigned int>(strPayload.size()), false) == 1) {
                ++vecSeq[i];
                ++un64Sent;
                if (bMeasuring) ++un64SentInWindow;
            }
        }
        SleepMs(2);
    }
    printf("window ends\n");
    fflush(stdout);
    uint64_t un64ReceivedInWindow;
    std::vector<int64_t> vecLatency;
    {
        std::lock_guard<std::mutex> lock(g_scale.mutex);
        g_scale.bMeasuring = false;
        un64ReceivedInWindow = g_scale.un64Received - un64ReceivedAtStart;
        vecLatency.swap(g_scale.vecLatencyUs);
        if (g_scale.pTrace != nullptr) fclose(g_scale.pTrace);
        g_scale.pTrace = nullptr;
    }
    // Let what is under way arrive before the totals are compared (bounded).
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard<std::mutex> lock(g_scale.mutex);
            if (g_scale.un64Received >= un64Sent) break;
        }
        SleepMs(100);
    }
    uint64_t un64Received, un64Malformed, un64Merged;
    {
        std::lock_guard<std::mutex> lock(g_scale.mutex);
        un64Received = g_scale.un64Received;
        un64Malformed = g_scale.un64Malformed;
        un64Merged = g_scale.un64Merged;
    }
    for (auto& pClient : vecSenders) pClient->Stop();
    for (auto& pClient : vecReceivers) pClient->Stop();
    double dRate = static_cast<double>(un64ReceivedInWindow) / static_cast<double>(nSeconds);
    double dOffered = static_cast<double>(un64SentInWindow) / static_cast<double>(nSeconds);
    printf(
        "devices=%d offered_per_s=%.0f delivered_per_s=%.0f p50_ms=%.2f p99_ms=%.2f "
        "sent=%llu received=%llu malformed=%llu merged_bursts=%llu\n",
        nDevices, dOffered, dRate, Percentile(&vecLatency, 0.50), Percentile(&vecLatency, 0.99),
        static_cast<unsigned long long>(un64Sent), static_cast<unsigned long long>(un64Received),
        static_cast<unsigned long long>(un64Malformed),
        static_cast<unsigned long long>(un64Merged));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CArgs args;
    if (argc < 2 || !args.Parse(argc, argv)) {
        fprintf(stderr, "usage: fleet_traffic send|check|drained|report|scale --OPTION VALUE...\n");
        return kExitUsage;
    }
    fleet::InstallSignals();
    std::string strCmd = argv[1];
    int nRc = kExitUsage;
    if (strCmd == "send") nRc = RunSend(args);
    if (strCmd == "check") nRc = RunCheck(args);
    if (strCmd == "drained") nRc = RunDrained(args);
    if (strCmd == "report") nRc = RunReport(args);
    if (strCmd == "scale") nRc = RunScale(args);
    if (nRc == kExitUsage) fprintf(stderr, "fleet_traffic %s: bad or missing options\n", argv[1]);
    return nRc;
}
