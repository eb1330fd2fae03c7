// The history file: a first line naming the format, then one line per sample,
// "TIME_MS UP STALE DOWN RATE_OUT RATE_IN READING". Written whole each minute to a
// new file renamed over the old one, so a reader never sees half a file.
#include "fleet/fleet_history.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace coopkit_fleet {

namespace {

constexpr const char* kHeader = "coopkit-fleet-history 1";

std::string Real(double d) {
    char szBuf[32];
    snprintf(szBuf, sizeof(szBuf), "%.4g", d);
    return szBuf;
}

}  // namespace

bool CFleetHistory::Load(int64_t n64NowMs, std::string* pstrError) {
    if (m_strPath.empty()) return true;
    FILE* pFile = fopen(m_strPath.c_str(), "r");
    if (pFile == nullptr) {
        if (errno == ENOENT) return true;
        *pstrError = "history " + m_strPath + ": " + strerror(errno);
        return false;
    }
    std::vector<STHistorySample_> vecSamples;
    char szLine[256];
    bool bHeader = fgets(szLine, sizeof(szLine), pFile) != nullptr &&
                   strncmp(szLine, kHeader, strlen(kHeader)) == 0;
    while (bHeader && fgets(szLine, sizeof(szLine), pFile) != nullptr) {
        STHistorySample_ stSample;
        long long llTime = 0;
        unsigned unReading = 0;
        if (sscanf(szLine, "%lld %u %u %u %lf %lf %u", &llTime, &stSample.unUp, &stSample.unStale,
                   &stSample.unDown, &stSample.dRateOut, &stSample.dRateIn, &unReading) != 7) {
            continue;
        }
        stSample.n64TimeMs = llTime;
        stSample.bReading = unReading != 0;
        // The last hour only, in order, and nothing from a clock set back.
        if (stSample.n64TimeMs > n64NowMs ||
            n64NowMs - stSample.n64TimeMs > kHistoryStepMs * kHistorySamples) {
            continue;
        }
        if (!vecSamples.empty() && stSample.n64TimeMs <= vecSamples.back().n64TimeMs) continue;
        vecSamples.push_back(stSample);
    }
    fclose(pFile);
    if (!bHeader) {
        *pstrError = "history " + m_strPath + ": not a history file";
        return false;
    }
    if (vecSamples.size() > static_cast<size_t>(kHistorySamples)) {
        vecSamples.erase(vecSamples.begin(), vecSamples.end() - kHistorySamples);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecSamples = vecSamples;
    return true;
}

bool CFleetHistory::MaybeSample(const CFleetState& fleet, int64_t n64NowMs,
                                std::string* pstrError) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_n64RunStartMs < 0) m_n64RunStartMs = n64NowMs;
        if (!m_vecSamples.empty() && n64NowMs - m_vecSamples.back().n64TimeMs < kHistoryStepMs &&
            n64NowMs >= m_vecSamples.back().n64TimeMs) {
            return true;
        }
    }
    if (!m_bSampledThisRun && n64NowMs - m_n64RunStartMs < kHistoryStepMs) {
        const STLink_ stLink = fleet.Link();
        if (!stLink.bReading || n64NowMs - stLink.n64SinceMs < kHistorySettleMs) return true;
    }
    STHistorySample_ stSample;
    stSample.n64TimeMs = n64NowMs;
    CFleetState::STTotals_ stTotals =
        fleet.Visit(n64NowMs, 0, [&](const std::string&, const STDevice_& stDevice) {
            if (fleet.StateAt(stDevice, n64NowMs) != DEVICE_UP) return;
            stSample.dRateOut += stDevice.dRateOutPerSec;
            stSample.dRateIn += stDevice.dRateInPerSec;
        });
    m_bSampledThisRun = true;
    stSample.unUp = static_cast<uint32_t>(stTotals.aunStates[DEVICE_UP]);
    stSample.unStale = static_cast<uint32_t>(stTotals.aunStates[DEVICE_STALE]);
    stSample.unDown = static_cast<uint32_t>(stTotals.aunStates[DEVICE_DOWN]);
    stSample.bReading = stTotals.stLink.bReading;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A clock set back starts the history anew rather than out of order.
        if (!m_vecSamples.empty() && n64NowMs < m_vecSamples.back().n64TimeMs) {
            m_vecSamples.clear();
        }
        m_vecSamples.push_back(stSample);
        if (m_vecSamples.size() > static_cast<size_t>(kHistorySamples)) {
            m_vecSamples.erase(m_vecSamples.begin());
        }
    }
    return Save(pstrError);
}

bool CFleetHistory::Save(std::string* pstrError) const {
    if (m_strPath.empty()) return true;
    std::string strText = std::string(kHeader) + "\n";
    for (const STHistorySample_& stSample : Samples()) {
        strText += std::to_string(stSample.n64TimeMs) + " " + std::to_string(stSample.unUp) + " " +
                   std::to_string(stSample.unStale) + " " + std::to_string(stSample.unDown) + " " +
                   Real(stSample.dRateOut) + " " + Real(stSample.dRateIn) + " " +
                   (stSample.bReading ? "1" : "0") + "\n";
    }
    const std::string strTemp = m_strPath + ".new";
    FILE* pFile = fopen(strTemp.c_str(), "w");
    bool bOk =
        pFile != nullptr && fwrite(strText.data(), 1, strText.size(), pFile) == strText.size();
    const int nErr = errno;
    if (pFile != nullptr && fclose(pFile) != 0) bOk = false;
    if (bOk && rename(strTemp.c_str(), m_strPath.c_str()) == 0) return true;
    *pstrError = "history " + m_strPath + ": " + strerror(bOk ? errno : nErr);
    remove(strTemp.c_str());
    return false;
}

std::vector<STHistorySample_> CFleetHistory::Samples() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecSamples;
}

std::string CFleetHistory::Json() const {
    std::string strOut = "{\"step\":" + std::to_string(kHistoryStepMs) + ",\"samples\":[";
    bool bFirst = true;
    for (const STHistorySample_& stSample : Samples()) {
        if (!bFirst) strOut += ',';
        bFirst = false;
        strOut += "[" + std::to_string(stSample.n64TimeMs) + "," + std::to_string(stSample.unUp) +
                  "," + std::to_string(stSample.unStale) + "," + std::to_string(stSample.unDown) +
                  "," + Real(stSample.dRateOut) + "," + Real(stSample.dRateIn) + "," +
                  (stSample.bReading ? "true" : "false") + "]";
    }
    return strOut + "]}";
}

}  // namespace coopkit_fleet
