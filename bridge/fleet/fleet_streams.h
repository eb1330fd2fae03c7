// Numbered fleet traffic: the payload every sender writes, and the files through which
// senders, checkers and the report share what was sent and what arrived.
//
// A stream is one sender's messages to one destination device, named "SRC>DST" by the
// two device names. Its messages carry the numbers 1, 2, 3, ... in the order they were
// handed over (to the hub, or to the local broker for the MQTT arrangement).
//
//   counts file   one line per stream: "SRC>DST COUNT"  (sender: handed over; checker:
//                 the highest number that has arrived)
//   arrival log   one line per arrival: "SRC>DST SEQ LATENCY_US", in arrival order
#ifndef COOPKIT_BRIDGE_FLEET_FLEET_STREAMS_H_
#define COOPKIT_BRIDGE_FLEET_FLEET_STREAMS_H_

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>

namespace fleet {

// Wall-clock microseconds: every namespace of one machine shares this clock, so a
// receiver subtracts a sender's stamp to get the one-way latency.
inline int64_t NowUs() {
    struct timespec stNow;
    clock_gettime(CLOCK_REALTIME, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
}

// "ckf SRC DST SEQ STAMP_US" padded with '.' to unPad bytes when that is longer.
inline std::string MakePayload(const std::string& strSrc, const std::string& strDst,
                               uint64_t un64Seq, int64_t n64StampUs, size_t unPad) {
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
        STFleetMsg_ stMsg;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ParsePayload(pData, unLen, &stMsg) || stMsg.strDst != m_strDevice ||
            stMsg.un64Seq == 0) {
            fprintf(m_pLog, "~malformed 0 0\n");
            return;
        }
        std::string strKey = stMsg.strSrc + ">" + stMsg.strDst;
        fprintf(m_pLog, "%s %llu %lld\n", strKey.c_str(),
                static_cast<unsigned long long>(stMsg.un64Seq),
                static_cast<long long>(n64Now - stMsg.n64StampUs));
        uint64_t& un64Highest = m_mapHighest[strKey];
        if (stMsg.un64Seq > un64Highest) un64Highest = stMsg.un64Seq;
    }
    // Flushes the log and writes the counts file.
    void Save(const std::string& strStatus) {
        std::lock_guard<std::mutex> lock(m_mutex);
        fflush(m_pLog);
        WriteCounts(strStatus, m_mapHighest);
    }

  private:
    std::mutex m_mutex;
    std::string m_strDevice;
    FILE* m_pLog = nullptr;
    // Per stream: the highest number that has arrived.
    std::map<std::string, uint64_t> m_mapHighest;
};

}  // namespace fleet

#endif  // COOPKIT_BRIDGE_FLEET_FLEET_STREAMS_H_
