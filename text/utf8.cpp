// UTF-8 <-> UCS-2 for the Basic Multilingual Plane.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "coopkit/text.h"
#include "text/utf8_internal.h"

namespace {

// UTF-8 size of a UCS-2 string, counted wide: on the 32-bit target three bytes
// per unit could pass what a size_t holds.
uint64_t Utf8SizeOf(const uint16_t* pun16Str) {
    uint64_t un64Size = 0;
    for (; *pun16Str != 0; ++pun16Str) {
        const uint32_t un32Unit = *pun16Str;
        un64Size += un32Unit < 0x80 ? 1 : (un32Unit < 0x800 ? 2 : 3);
    }
    return un64Size;
}

}  // namespace

int GetUtf8Len(const uint16_t* pun16Str) {
    if (pun16Str == nullptr) return 0;
    const uint64_t un64Size = Utf8SizeOf(pun16Str);
    // A size beyond an int cannot be told; such a string is refused by G_CharUniToUtf8 too.
    return un64Size > INT_MAX ? INT_MAX : static_cast<int>(un64Size);
}

int unichar_to_utf8(uint16_t un16Char, char* lpszOut) {
    if (lpszOut != nullptr) return static_cast<int>(Utf8EncodeUnit(un16Char, lpszOut) - lpszOut);
    return un16Char < 0x80 ? 1 : (un16Char < 0x800 ? 2 : 3);
}

int G_WStrlen(const uint16_t* pun16Str) {
    if (pun16Str == nullptr) return 0;
    const uint16_t* pun16End = pun16Str;
    while (*pun16End != 0) ++pun16End;
    return static_cast<int>(pun16End - pun16Str);
}

int G_CharUniToUtf8(const uint16_t* pun16Str, char** ppszOut) {
    if (pun16Str == nullptr || ppszOut == nullptr || *pun16Str == 0) return 0;
    const uint64_t un64Size = Utf8SizeOf(pun16Str);
    // Sized exactly by the first pass; a size that cannot be allocated counts as a
    // failed allocation instead of wrapping into a short block.
    char* lpszUtf8 = un64Size > INT_MAX ? nullptr : static_cast<char*>(malloc(un64Size + 1));
    *ppszOut = lpszUtf8;
    if (lpszUtf8 == nullptr) return 0;
    char* pOut = lpszUtf8;
    for (; *pun16Str != 0; ++pun16Str) pOut = Utf8EncodeUnit(*pun16Str, pOut);
    *pOut = '\0';
    return 1;
}

int G_CharUtf8ToUni(const char* lpszUtf8, uint16_t** ppun16Out) {
    if (lpszUtf8 == nullptr || ppun16Out == nullptr || *lpszUtf8 == '\0') return -1;
    const size_t unLen = strlen(lpszUtf8);
    // One unit per input byte at worst, and the result (2 bytes per unit) must fit an
    // int; a longer text counts as a failed allocation rather than wrapping the size.
    uint16_t* pun16Str = unLen >= INT_MAX / 2
                             ? nullptr
                             : static_cast<uint16_t*>(malloc((unLen + 1) * sizeof(uint16_t)));
    *ppun16Out = pun16Str;
    if (pun16Str == nullptr) return -1;

    const unsigned char* pIn = reinterpret_cast<const unsigned char*>(lpszUtf8);
    uint16_t* pOut = pun16Str;
    int nResult = 0;
    for (;;) {
        const uint32_t un32Byte = *pIn;
        if (un32Byte - 1 < 0x7F) {
            *pOut++ = static_cast<uint16_t>(un32Byte);
            ++pIn;
            continue;
        }
        if (un32Byte == 0) break;
        uint16_t un16Unit = 0;
        const EUtf8Step_ eStep = Utf8DecodeMulti(pIn, un16Unit);
        if (eStep == kUtf8Stop) break;
        if (eStep == kUtf8Malformed) {
            nResult = -1;
            break;
        }
        *pOut++ = un16Unit;
    }
    // The units decoded before a malformed sequence stay readable.
    *pOut = 0;
    return nResult < 0 ? -1 : static_cast<int>(2 * (pOut - pun16Str));
}
