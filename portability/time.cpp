// Local time for log lines and file names.
#include <time.h>

#include "portability/time_internal.h"

namespace coopkit_internal {

void TimeInfoFromTm(const struct tm& tmLocal, STTimeInfo_* pTime) {
    pTime->un8Hour = static_cast<uint8_t>(tmLocal.tm_hour);
    pTime->un8Minute = static_cast<uint8_t>(tmLocal.tm_min);
    // Can be 60 in a leap second, so readers must not assume 59 as the top.
    pTime->un8Second = static_cast<uint8_t>(tmLocal.tm_sec);
    pTime->un16Year = static_cast<uint16_t>(tmLocal.tm_year + 1900);
    pTime->un8Month = static_cast<uint8_t>(tmLocal.tm_mon + 1);
    pTime->un8Day = static_cast<uint8_t>(tmLocal.tm_mday);
    pTime->un8Weekday = static_cast<uint8_t>(tmLocal.tm_wday == 0 ? 7 : tmLocal.tm_wday);
}

}  // namespace coopkit_internal

int G_TimeGet(STTimeInfo_* pTime) {
    if (pTime == nullptr) return 0;
    time_t tNow = time(nullptr);
    struct tm tmLocal;
    // localtime_r fills the caller's own struct, so threads do not overwrite each other's result
    // as they could with localtime. On failure pTime is left untouched.
    if (localtime_r(&tNow, &tmLocal) == nullptr) return 0;
    coopkit_internal::TimeInfoFromTm(tmLocal, pTime);
    return 1;
}
