// Timing and reporting for the side-by-side comparison: every contender runs the
// same work repeatedly, its median rate is kept, and the rows are printed as a
// table with the ratio coopkit/anchor and the goal of each row.
#ifndef COOPKIT_BENCH_COMPARE_HARNESS_H_
#define COOPKIT_BENCH_COMPARE_HARNESS_H_

#include <time.h>

#include <functional>
#include <string>
#include <vector>

namespace compare {

inline double NowSeconds() {
    timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<double>(stNow.tv_sec) + static_cast<double>(stNow.tv_nsec) * 1e-9;
}

// Median rates (units per second) of the contenders, each doing dUnits units of work
// per call. Samples are taken in turns, so that the load of a shared machine falls on
// all of them alike. A turn takes nTurn samples of one contender and drops the first
// nDrop: a parser's heap needs a few rounds of its own allocations and frees after
// another contender's before its speed is its own again. Short calls are batched so
// that one sample lasts at least a few milliseconds; turns stop after dBudget seconds
// per contender (at least nMinRounds rounds).
std::vector<double> MedianRates(const std::vector<std::function<void()>>& vecContenders,
                                double dUnits, double dBudget = 0.4, int nMinRounds = 5,
                                int nTurn = 1, int nDrop = 0);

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
