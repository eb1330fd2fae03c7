// The fleet's last hour: one sample a minute of how many devices were up, stale and
// down, the fleet's message rates and whether the viewer was reading its broker. Kept
// in a small text file of the viewer's own, so that the page's history survives a
// restart. Load and MaybeSample are called from one thread (the viewer's main loop),
// Samples and Json from any.
#ifndef COOPKIT_FLEET_FLEET_HISTORY_H_
#define COOPKIT_FLEET_FLEET_HISTORY_H_

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "fleet/fleet_state.h"

namespace coopkit_fleet {

constexpr int64_t kHistoryStepMs = 60 * 1000;
constexpr int kHistorySamples = 60;
// A run's first sample waits until the viewer has read its broker this long (the
// retained heartbeats arrive at once on subscribing), or a whole step has passed: a
// viewer just started holds no devices yet, and a sample then would show an empty fleet.
constexpr int64_t kHistorySettleMs = 3000;

struct STHistorySample_ {
    int64_t n64TimeMs = 0;  // wall clock
    uint32_t unUp = 0, unStale = 0, unDown = 0;
    double dRateOut = 0, dRateIn = 0;  // summed over the devices up
    bool bReading = false;
};

class CFleetHistory {
  public:
    // strPath: the file (empty: memory only).
    explicit CFleetHistory(const std::string& strPath) : m_strPath(strPath) {}

    // Reads the file's samples of the last hour. A missing file is an empty history;
    // false with a reason when it exists and cannot be read. Lines that do not parse
    // are skipped (a file cut short by a crash loses its last line only).
    bool Load(int64_t n64NowMs, std::string* pstrError);
    // Takes a sample when a step has passed since the last one (the run's first once
    // settled), and then writes the file (a new file renamed over the old). False with
    // a reason when writing failed.
    bool MaybeSample(const CFleetState& fleet, int64_t n64NowMs, std::string* pstrError);
    // The samples, oldest first.
    std::vector<STHistorySample_> Samples() const;
    // {"step":60000,"samples":[[time,up,stale,down,out,in,reading],...]}
    std::string Json() const;

  private:
    bool Save(std::string* pstrError) const;

    const std::string m_strPath;
    mutable std::mutex m_mutex;
    std::vector<STHistorySample_> m_vecSamples;
    int64_t m_n64RunStartMs = -1;  // the first MaybeSample of this run
    bool m_bSampledThisRun = false;
};

}  // namespace coopkit_fleet

#endif  // COOPKIT_FLEET_FLEET_HISTORY_H_
