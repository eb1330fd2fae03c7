/*
 * Formats each case twice, once with snprintf and once with the digit writers, and compares the
 * strings. PutDetailPrefix writes through the bracket closing the thread number and returns the
 * end, where the test appends the colon, PutSigned's digits and the last bracket.
 */
#include "log/line_prefix.h"

#include <limits.h>
#include <stdio.h>

#include <string>

#include "gtest/gtest.h"

namespace {

// The digit writers must give the bytes of the printf formats they stand for.
TEST(LogLinePrefix, MatchesPrintfFormats) {
    // Widths differ by field: month 3 gives "03" but 5 milliseconds give ".5", and year 0 gives
    // "00". INT_MIN matters because its magnitude does not fit an int.
    struct Case {
        const char* lpszLevel;
        STTimeInfo_ stTime;  // hour, minute, second, year, month, day, weekday
        int nMillis;
        unsigned int unThread;
        int nLine;
    } cases[] = {
        {"ERROR", {7, 8, 9, 2024, 3, 5, 2}, 45, 0x1a2bu, 42},
        {"", {0, 0, 0, 0, 1, 1, 1}, 0, 0u, 0},
        {"NORMAL", {23, 59, 60, 65535, 12, 31, 7}, 999, 0xffffffffu, -7},
        {"FATAL", {10, 10, 10, 999, 10, 10, 3}, 5, 0x10u, INT_MIN},
        {"HIGH", {1, 2, 3, 1970, 9, 9, 4}, 450, 0xabcdef0u, INT_MAX},
    };
    for (const Case& c : cases) {
        char szWant[256];
        snprintf(szWant, sizeof(szWant), "[%s][%02d-%02d-%02d %02d:%02d:%02d.%d][0x%x]:%d]",
                 c.lpszLevel, c.stTime.un16Year, c.stTime.un8Month, c.stTime.un8Day,
                 c.stTime.un8Hour, c.stTime.un8Minute, c.stTime.un8Second, c.nMillis, c.unThread,
                 c.nLine);
        char szGot[256];
        char* p = coopkit_log::PutDetailPrefix(szGot, c.lpszLevel, c.stTime, c.nMillis, c.unThread);
        *p++ = ':';
        p = coopkit_log::PutSigned(p, c.nLine);
        *p++ = ']';
        *p = '\0';
        EXPECT_STREQ(szGot, szWant);
    }
}

}  // namespace
