/*
 * Measures competing functions side by side and gathers the results for printing. MedianRates
 * first calls each contender once to choose how many calls make up a sample, then takes samples
 * round by round and reduces each contender's list to its median, returned in the order the
 * contenders were passed in. CReport merely stores what it is handed; ratios and verdicts against
 * the goals are worked out in Print from the stored rates.
 */
#include "bench/compare/harness.h"

#include <stdio.h>

#include <algorithm>

namespace compare {

std::vector<double> MedianRates(const std::vector<std::function<void()>>& vecContenders,
                                double dUnits, double dBudget, int nMinRounds, int nTurn,
                                int nDrop) {
    const size_t unCount = vecContenders.size();
    std::vector<long> vecBatch(unCount, 1);
    for (size_t i = 0; i < unCount; i++) {
        // Warm-up: page faults of the first allocation, caches, lazy set-up.
        const double dStart = NowSeconds();
        vecContenders[i]();
        const double dOne = NowSeconds() - dStart;
        // A call of 0.3 ms gives 2e-3 / 0.3e-3 = 6.67, cut to 6, plus 1: seven calls per sample.
        // The 1e-9 floor prevents a division by zero when the clock did not advance.
        if (dOne < 2e-3) vecBatch[i] = static_cast<long>(2e-3 / std::max(dOne, 1e-9)) + 1;
    }
    std::vector<std::vector<double>> vecRates(unCount);
    const double dEnd = NowSeconds() + dBudget * static_cast<double>(unCount);
    // The clock is read only between rounds, so a started round is finished and every contender
    // ends with the same number of samples. nMinRounds outweighs the deadline; 51 rounds is the
    // cap.
    for (int nRound = 0; nRound < 51 && (nRound < nMinRounds || NowSeconds() < dEnd); nRound++) {
        for (size_t i = 0; i < unCount; i++) {
            for (int nSample = 0; nSample < nTurn; nSample++) {
                const double dStart = NowSeconds();
                for (long n = 0; n < vecBatch[i]; n++) vecContenders[i]();
                const double dTook = NowSeconds() - dStart;
                if (nSample >= nDrop) {
                    vecRates[i].push_back(dUnits * static_cast<double>(vecBatch[i]) / dTook);
                }
            }
        }
    }
    std::vector<double> vecMedians;
    for (std::vector<double>& vecOne : vecRates) {
        std::sort(vecOne.begin(), vecOne.end());
        // Takes the upper middle of an even count: index 3 of 6. At least one sample must have
        // been kept, so nDrop has to be below nTurn.
        vecMedians.push_back(vecOne[vecOne.size() / 2]);
    }
    return vecMedians;
}

void CReport::Mismatch(const std::string& strWhat) {
    fprintf(stderr, "OUTPUT MISMATCH: %s\n", strWhat.c_str());
    m_vecMismatches.push_back(strWhat);
}

void CReport::Print() const {
    printf("\n| %-34s | %-8s | %12s | %-22s | %12s | %6s | %-6s |\n", "row", "unit", "coopkit",
           "anchor", "anchor", "ratio", "goal");
    printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(10, '-').c_str(),
           std::string(14, '-').c_str(), std::string(24, '-').c_str(), std::string(14, '-').c_str(),
           std::string(8, '-').c_str(), std::string(8, '-').c_str());
    for (const STRow_& stRow : m_vecRows) {
        // Either form puts an advantage of coopkit above 1: 50 ns against 100 ns gives 2, as does
        // 200 MB/s against 100.
        const double dRatio =
            stRow.bLowerIsBetter ? stRow.dAnchor / stRow.dOurs : stRow.dOurs / stRow.dAnchor;
        char szGoal[32] = "ref";
        // The verdict uses the unrounded ratio, so 0.996 is printed as 1.00 and still gets "NO"
        // against a goal of 1.
        if (stRow.dGoal > 0) {
            snprintf(szGoal, sizeof(szGoal), "%s%.3gx", dRatio >= stRow.dGoal ? "ok " : "NO ",
                     stRow.dGoal);
        }
        printf("| %-34s | %-8s | %12.6g | %-22s | %12.6g | %6.2f | %-6s |\n", stRow.strRow.c_str(),
               stRow.strUnit.c_str(), stRow.dOurs, stRow.strAnchor.c_str(), stRow.dAnchor, dRatio,
               szGoal);
    }
    printf("\nratio = coopkit/anchor (for costs: anchor/coopkit); goal = ratio wanted.\n");
    for (const std::string& strWhat : m_vecMismatches)
        printf("FAILED CHECK: %s\n", strWhat.c_str());
}

}  // namespace compare
