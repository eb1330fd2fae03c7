// Internal seam for testing the broken-down time conversion on fixed dates.
#ifndef COOPKIT_PORTABILITY_TIME_INTERNAL_H_
#define COOPKIT_PORTABILITY_TIME_INTERNAL_H_

#include <time.h>

#include "coopkit/portability.h"

namespace coopkit_internal {

// Fills pTime from a broken-down local time: year + 1900, month + 1, Sunday as 7.
void TimeInfoFromTm(const struct tm& tmLocal, STTimeInfo_* pTime);

}  // namespace coopkit_internal

#endif  // COOPKIT_PORTABILITY_TIME_INTERNAL_H_
