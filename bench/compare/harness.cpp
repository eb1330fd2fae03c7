#include "bench/compare/harness.h"

#include <stdio.h>

namespace compare {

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
        const double dRatio =
            stRow.bLowerIsBetter ? stRow.dAnchor / stRow.dOurs : stRow.dOurs / stRow.dAnchor;
        char szGoal[32] = "ref";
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
