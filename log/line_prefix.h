// Internal to the log writer: the fixed parts of a TULOLogDetail line, written
// digit by digit instead of through a printf-style format, which cost a fifth of
// each logged line. The bytes are those of the formats named below.
#ifndef COOPKIT_LOG_LINE_PREFIX_H_
#define COOPKIT_LOG_LINE_PREFIX_H_

#include "coopkit/portability.h"

namespace coopkit_log {

// Decimal digits of un, at least nMinDigits of them (leading zeros), as "%0Nu".
inline char* PutDecimal(char* p, unsigned int un, int nMinDigits) {
    char szDigits[10];
    int n = 0;
    do {
        szDigits[n++] = static_cast<char>('0' + un % 10);
        un /= 10;
    } while (un != 0);
    for (int i = n; i < nMinDigits; i++) *p++ = '0';
    while (n > 0) *p++ = szDigits[--n];
    return p;
}

// Lower-case hexadecimal digits of un, as "%x".
inline char* PutHex(char* p, unsigned int un) {
    char szDigits[8];
    int n = 0;
    do {
        szDigits[n++] = "0123456789abcdef"[un & 0xf];
        un >>= 4;
    } while (un != 0);
    while (n > 0) *p++ = szDigits[--n];
    return p;
}

inline char* PutText(char* p, const char* lpsz) {
    while (*lpsz != '\0') *p++ = *lpsz++;
    return p;
}

// Decimal form of n, as "%d".
inline char* PutSigned(char* p, int n) {
    if (n >= 0) return PutDecimal(p, static_cast<unsigned int>(n), 1);
    *p++ = '-';
    return PutDecimal(p, 0u - static_cast<unsigned int>(n), 1);
}

// Writes "[%s][%02d-%02d-%02d %02d:%02d:%02d.%d][0x%x]" with the level name, the
// local time, the milliseconds and the thread; returns the end (no NUL is written).
// lpszOut has room for the level name and 80 bytes more.
inline char* PutDetailPrefix(char* p, const char* lpszLevel, const STTimeInfo_& stTime, int nMillis,
                             unsigned int unThread) {
    *p++ = '[';
    p = PutText(p, lpszLevel);
    *p++ = ']';
    *p++ = '[';
    p = PutDecimal(p, stTime.un16Year, 2);
    *p++ = '-';
    p = PutDecimal(p, stTime.un8Month, 2);
    *p++ = '-';
    p = PutDecimal(p, stTime.un8Day, 2);
    *p++ = ' ';
    p = PutDecimal(p, stTime.un8Hour, 2);
    *p++ = ':';
    p = PutDecimal(p, stTime.un8Minute, 2);
    *p++ = ':';
    p = PutDecimal(p, stTime.un8Second, 2);
    *p++ = '.';
    p = PutSigned(p, nMillis);
    *p++ = ']';
    *p++ = '[';
    *p++ = '0';
    *p++ = 'x';
    p = PutHex(p, unThread);
    *p++ = ']';
    return p;
}

}  // namespace coopkit_log

#endif  // COOPKIT_LOG_LINE_PREFIX_H_
