// Numbered fleet traffic: the payload every sender writes, and the files through which
// senders, checkers and the report share what was sent and what arrived.
//
// A stream is one sender's messages to one destination device, named "SRC>DST" by the
// two device names. Its messages carry the numbers 1, 2, 3, ... in the order they were
// handed over (to the hub, or to the local broker for the MQTT arrangement).
//
//   counts file   one line per stream: "SRC>DST COUNT"  (sender: handed over; checker:
//                 the highest number that has arrived)
//   arrival log   one line per arrival: "SRC>DST SEQ LATENCY_US", in arrival order, and
//                 "~merged N 0" before the frames of a burst that held N of them, and
//                 "~astray/SRC>DST SEQ LATENCY_US" for a frame of such a burst that is
//                 addressed to another device (see CArrivalBook::Record)
#ifndef COOPKIT_BRIDGE_FLEET_FLEET_STREAMS_H_
#define COOPKIT_BRIDGE_FLEET_FLEET_STREAMS_H_

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>

namespace fleet {

// Set by SIGTERM or SIGINT (stop) and SIGUSR1 (write the counts now).
inline volatile sig_atomic_t g_bStop = 0;
inline volatile sig_atomic_t g_bDump = 0;

// Traffic programs stop on SIGTERM/SIGINT, write their counts on SIGUSR1, and outlive a
// peer that went away (SIGPIPE ignored).
inline void InstallSignals() {
    struct sigaction stAct;
    memset(&stAct, 0, sizeof(stAct));
    stAct.sa_handler = [](int) { g_bStop = 1; };
    sigaction(SIGTERM, &stAct, nullptr);
    sigaction(SIGINT, &stAct, nullptr);
    stAct.sa_handler = [](int) { g_bDump = 1; };
    sigaction(SIGUSR1, &stAct, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Wall-clock microseconds: every namespace of one machine shares this clock, so a
// receiver subtracts a sender's stamp to get the one-way latency.
inline int64_t NowUs() {
    struct timespec stNow;
    clock_gettime(CLOCK_REALTIME, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
}

// Every payload is padded to this size, so a receiver can tell a burst that holds several
// frames (the IPC framing cuts the stream by the pauses between frames alone, and a busy
// machine may let two frames run together) and still count each frame in it.
inline constexpr size_t kPayloadBytes = 64;
inline constexpr size_t kFrameHeaderBytes = 12;

// How many frames a received payload of unLen bytes holds.
inline size_t FramesInBurst(size_t unLen) {
    const size_t unStep = kPayloadBytes + kFrameHeaderBytes;
    if (unLen <= kPayloadBytes || (unLen + kFrameHeaderBytes) % unStep != 0) return 1;
    return (unLen + kFrameHeaderBytes) / unStep;
}

// "ckf SRC DST SEQ STAMP_US" padded with '.' to kPayloadBytes.
inline std::string MakePayload(const std::string& strSrc, const std::string& strDst,
                               uint64_t un64Seq, int64_t n64StampUs) {
    const size_t unPad = kPayloadBytes;
    char szHead[256];
    snprintf(szHead, sizeof(szHead), "ckf %s %s %llu %lld", strSrc.c_str(), strDst.c_str(),
             static_cast<unsigned long long>(un64Seq), static_cast<long long>(n64StampUs));
    std::string str = szHead;
    if (str.size() < unPad) str.append(unPad - str.size(), '.');
    return str;
}

struct STFleetMsg_ {
    std::string strSrc;
    std::string strDst;
    uint64_t un64Seq = 0;
    int64_t n64StampUs = 0;
};

// Reads a payload made by MakePayload; false for anything else.
inline bool ParsePayload(const void* pData, size_t unLen, STFleetMsg_* pOut) {
    if (pData == nullptr || unLen < 4 || unLen > 4096) return false;
    std::string str(static_cast<const char*>(pData), unLen);
    char szSrc[80], szDst[80];
    unsigned long long ullSeq = 0;
    long long llStamp = 0;
    if (sscanf(str.c_str(), "ckf %79s %79s %llu %lld", szSrc, szDst, &ullSeq, &llStamp) != 4) {
        return false;
    }
    pOut->strSrc = szSrc;
    pOut->strDst = szDst;
    pOut->un64Seq = ullSeq;
    pOut->n64StampUs = llStamp;
    return true;
}

// Writes the counts through a temporary file and a rename, so a reader never sees half.
inline bool WriteCounts(const std::string& strPath, const std::map<std::string, uint64_t>& map) {
    std::string strTmp = strPath + ".tmp";
    FILE* pFile = fopen(strTmp.c_str(), "w");
    if (pFile == nullptr) return false;
    for (const auto& kv : map) {
        fprintf(pFile, "%s %llu\n", kv.first.c_str(), static_cast<unsigned long long>(kv.second));
    }
    bool bOk = fflush(pFile) == 0;
    bOk = fclose(pFile) == 0 && bOk;
    return bOk && rename(strTmp.c_str(), strPath.c_str()) == 0;
}

// Adds the counts of a file to *pMap (a missing file adds nothing); false if unreadable.
inline bool ReadCounts(const std::string& strPath, std::map<std::string, uint64_t>* pMap) {
    FILE* pFile = fopen(strPath.c_str(), "r");
    if (pFile == nullptr) return false;
    char szKey[200];
    unsigned long long ullCount = 0;
    while (fscanf(pFile, "%199s %llu", szKey, &ullCount) == 2) (*pMap)[szKey] = ullCount;
    fclose(pFile);
    return true;
}

// What one checker has received: every arrival appended to the log, and per stream the
// highest number so far (a backlog has arrived once that reaches what was sent; the
// report finds any gap). Record may run on any thread.
class CArrivalBook {
  public:
    ~CArrivalBook() {
        if (m_pLog != nullptr) fclose(m_pLog);
    }
    bool Open(const std::string& strLog, const std::string& strDevice) {
        m_strDevice = strDevice;
        m_pLog = fopen(strLog.c_str(), "a");
        return m_pLog != nullptr;
    }
    void Record(const void* pData, size_t unLen) {
        int64_t n64Now = NowUs();
        size_t unFrames = FramesInBurst(unLen);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (unFrames > 1) fprintf(m_pLog, "~merged %zu 0\n", unFrames);
        for (size_t i = 0; i < unFrames; ++i) {
            const char* pFrame = static_cast<const char*>(pData);
            if (pFrame != nullptr) pFrame += i * (kPayloadBytes + kFrameHeaderBytes);
            RecordOne(pFrame, unFrames > 1 ? kPayloadBytes : unLen, i != 0, n64Now);
        }
    }
    // Flushes the log and writes the counts file.
    void Save(const std::string& strStatus) {
        std::lock_guard<std::mutex> lock(m_mutex);
        fflush(m_pLog);
        WriteCounts(strStatus, m_mapHighest);
    }

  private:
    // bBehind: the frame came behind the first one of a burst. Frames that ran together
    // on the sending device's link, before its hub read them, reach the hub as one
    // message, which the hub routes by the first frame's header alone (the wire has no
    // length field): the frames behind it arrive here whole, though addressed elsewhere.
    // They are logged apart, for the report to match against what was sent; a first
    // frame for another device would be a misroute and stays malformed.
    void RecordOne(const void* pData, size_t unLen, bool bBehind, int64_t n64Now) {
        STFleetMsg_ stMsg;
        bool bParsed = ParsePayload(pData, unLen, &stMsg) && stMsg.un64Seq != 0;
        bool bAstray = bParsed && bBehind && stMsg.strDst != m_strDevice;
        if (!bParsed || (stMsg.strDst != m_strDevice && !bAstray)) {
            fprintf(m_pLog, "~malformed 0 0\n");
            return;
        }
        std::string strKey = stMsg.strSrc + ">" + stMsg.strDst;
        fprintf(m_pLog, "%s%s %llu %lld\n", bAstray ? "~astray/" : "", strKey.c_str(),
                static_cast<unsigned long long>(stMsg.un64Seq),
                static_cast<long long>(n64Now - stMsg.n64StampUs));
        uint64_t& un64Highest = m_mapHighest[strKey];
        if (stMsg.un64Seq > un64Highest) un64Highest = stMsg.un64Seq;
    }

    std::mutex m_mutex;
    std::string m_strDevice;
    FILE* m_pLog = nullptr;
    // Per stream: the highest number that has arrived (here, or astray: a drain must not
    // wait for a frame that came inside another device's message).
    std::map<std::string, uint64_t> m_mapHighest;
};

}  // namespace fleet

#endif  // COOPKIT_BRIDGE_FLEET_FLEET_STREAMS_H_
