// Timing and reporting for the side-by-side comparison: every contender runs the
// same work repeatedly, its median rate is kept, and the rows are printed as a
// table with the ratio coopkit/anchor and the goal of each row.
#ifndef COOPKIT_BENCH_COMPARE_HARNESS_H_
#define COOPKIT_BENCH_COMPARE_HARNESS_H_

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace compare {

inline double NowSeconds() {
    timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<double>(stNow.tv_sec) + static_cast<double>(stNow.tv_nsec) * 1e-9;
}

// Median rate (units per second) of fnOnce, which does dUnits units of work per call.
// Short calls are batched so that one timed sample lasts at least a few milliseconds;
// sampling stops after dBudget seconds (at least nMinSamples samples).
template <typename FN>
double MedianRate(FN&& fnOnce, double dUnits, double dBudget = 0.4, int nMinSamples = 5) {
    double dStart = NowSeconds();
    fnOnce();  // warm-up: page faults of the first allocation, caches, lazy set-up
    double dOne = NowSeconds() - dStart;
    long lBatch = 1;
    if (dOne < 2e-3) lBatch = static_cast<long>(2e-3 / std::max(dOne, 1e-9)) + 1;
    std::vector<double> vecRates;
    const double dEnd = NowSeconds() + dBudget;
    while (static_cast<int>(vecRates.size()) < nMinSamples || NowSeconds() < dEnd) {
        dStart = NowSeconds();
        for (long i = 0; i < lBatch; i++) fnOnce();
        const double dTook = NowSeconds() - dStart;
        vecRates.push_back(dUnits * static_cast<double>(lBatch) / dTook);
        if (vecRates.size() >= 101) break;
    }
    std::sort(vecRates.begin(), vecRates.end());
    return vecRates[vecRates.size() / 2];
}

// One line of the table: coopkit's rate beside one anchor's.
struct STRow_ {
    std::string strRow;     // what is measured
    std::string strUnit;    // unit of both rates ("MB/s", "lines/s", "ns/child")
    double dOurs;           // coopkit
    std::string strAnchor;  // the anchor's name
    double dAnchor;         // the anchor
    double dGoal;           // the ratio wanted; 0 when the anchor is shown for reference only
    bool bLowerIsBetter;    // for costs such as ns/child the ratio is anchor/ours
};

// Rows and failed output checks of the whole run.
class CReport {
  public:
    void Add(const STRow_& stRow) { m_vecRows.push_back(stRow); }
    // Records that an output differs from its anchor's; the run then fails.
    void Mismatch(const std::string& strWhat);
    bool Failed() const { return !m_vecMismatches.empty(); }
    void Print() const;

  private:
    std::vector<STRow_> m_vecRows;
    std::vector<std::string> m_vecMismatches;
};

}  // namespace compare

#endif  // COOPKIT_BENCH_COMPARE_HARNESS_H_
