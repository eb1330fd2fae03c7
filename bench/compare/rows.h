// The rows of the comparison, one function per subsystem.
#ifndef COOPKIT_BENCH_COMPARE_ROWS_H_
#define COOPKIT_BENCH_COMPARE_ROWS_H_

#include "bench/compare/harness.h"

namespace compare {

void TextRows(CReport* pReport);
void XmlRows(CReport* pReport);
void LogRows(CReport* pReport);

}  // namespace compare

#endif  // COOPKIT_BENCH_COMPARE_ROWS_H_
