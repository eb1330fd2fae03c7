// GBK (code page 936) <-> UCS-2 and UTF-8 through the two constant tables.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "coopkit/text.h"
#include "text/gbk_tables.h"
#include "text/utf8_internal.h"

namespace {

constexpr uint16_t kun16NoPage = 0xFFFF;

// Index in unicode2_gbk of each 256-point page (by a code point's high byte), or
// kun16NoPage outside the six blocks. Built at compile time.
constexpr std::array<uint16_t, 256> MakePageStarts() {
    std::array<uint16_t, 256> aPages{};
    for (uint32_t un32High = 0; un32High < 256; ++un32High) aPages[un32High] = kun16NoPage;
    struct STBlock_ {
        uint32_t un32FirstPage;
        uint32_t un32Pages;
    };
    constexpr STBlock_ kBlocks[] = {{0x00, 5},  {0x20, 7}, {0x30, 4},
                                    {0x4E, 82}, {0xE0, 9}, {0xF9, 7}};
    uint32_t un32Start = 0;
    for (const STBlock_& stBlock : kBlocks) {
        for (uint32_t un32Page = 0; un32Page < stBlock.un32Pages; ++un32Page) {
            aPages[stBlock.un32FirstPage + un32Page] = static_cast<uint16_t>(un32Start);
            un32Start += 256;
        }
    }
    return aPages;
}

constexpr std::array<uint16_t, 256> m_aun16PageStart = MakePageStarts();
static_assert(m_aun16PageStart[0xFF] + 256 == kun32UniTableSize, "blocks fill unicode2_gbk");

// The unicode2_gbk entry of un32Unit; false outside the six blocks.
inline bool LookupGbk(uint32_t un32Unit, uint32_t& un32Entry) {
    const uint32_t un32Start = m_aun16PageStart[un32Unit >> 8];
    if (un32Start == kun16NoPage) return false;
    un32Entry = unicode2_gbk[un32Start + (un32Unit & 0xFF)];
    return true;
}

// Appends the bytes of an entry: the low byte, then the high byte unless it is 0.
inline char* PutEntry(uint32_t un32Entry, char* pOut) {
    *pOut++ = static_cast<char>(un32Entry & 0xFF);
    if ((un32Entry >> 8) != 0) *pOut++ = static_cast<char>(un32Entry >> 8);
    return pOut;
}

inline bool IsTrail(uint32_t un32Byte) {
    return un32Byte >= 0x40 && un32Byte <= 0xFE && un32Byte != 0x7F;
}

inline uint32_t GbkToUnit(uint32_t un32Lead, uint32_t un32Trail) {
    return g_un16UniTable[kun32GbkRowSize * (un32Lead - 0x81) + (un32Trail - 0x40)];
}

// Walks GBK text and hands each unit to pfnPut; lone or badly followed lead
// bytes and the byte FF give nothing. Returns the output pointer behind the last unit.
template <typename TOut, typename TPut>
TOut* WalkGbk(const char* lpszGbk, TOut* pOut, TPut pfnPut) {
    const unsigned char* pIn = reinterpret_cast<const unsigned char*>(lpszGbk);
    for (;;) {
        const uint32_t un32Byte = *pIn;
        if (un32Byte - 1 < 0x80) {  // 01..80 stand alone; 80 gives U+0080
            pOut = pfnPut(un32Byte, pOut);
            ++pIn;
        } else if (un32Byte == 0) {
            return pOut;
        } else if (un32Byte == 0xFF) {
            ++pIn;
        } else if (IsTrail(pIn[1])) {  // pIn[1] is at most the text's NUL
            pOut = pfnPut(GbkToUnit(un32Byte, pIn[1]), pOut);
            pIn += 2;
        } else {
            ++pIn;  // the lead byte alone; its follower is taken as a byte of its own
        }
    }
}

// WalkGbk into UTF-8, with the two-byte codes that make up most Chinese text tested
// first and their three-byte UTF-8 form written without a range test.
char* WalkGbkTwoByteFirst(const char* lpszGbk, char* pOut) {
    const unsigned char* pIn = reinterpret_cast<const unsigned char*>(lpszGbk);
    for (;;) {
        const uint32_t un32Byte = *pIn;
        if (un32Byte - 0x81 < 0x7E) {           // a lead byte 81..FE
            const uint32_t un32Trail = pIn[1];  // at most the text's NUL
            if (!IsTrail(un32Trail)) {
                ++pIn;  // the lead byte alone; its follower is taken as a byte of its own
                continue;
            }
            const uint32_t un32Unit = GbkToUnit(un32Byte, un32Trail);
            pIn += 2;
            if (un32Unit >= 0x800) {
                pOut[0] = static_cast<char>(0xE0 | (un32Unit >> 12));
                pOut[1] = static_cast<char>(0x80 | ((un32Unit >> 6) & 0x3F));
                pOut[2] = static_cast<char>(0x80 | (un32Unit & 0x3F));
                pOut += 3;
            } else {
                pOut = Utf8EncodeUnit(un32Unit, pOut);
            }
        } else if (un32Byte - 1 < 0x80) {  // 01..80 stand alone; 80 gives U+0080
            pOut = Utf8EncodeUnit(un32Byte, pOut);
            ++pIn;
        } else if (un32Byte == 0) {
            return pOut;
        } else {  // FF
            ++pIn;
        }
    }
}

}  // namespace

int G_CharGbkToUni16(const char* lpszGbk, uint16_t* pun16Out) {
    if (lpszGbk == nullptr || pun16Out == nullptr) return 0;
    uint16_t* pEnd = WalkGbk(lpszGbk, pun16Out, [](uint32_t un32Unit, uint16_t* pOut) {
        *pOut = static_cast<uint16_t>(un32Unit);
        return pOut + 1;
    });
    *pEnd = 0;
    return 1;
}

int G_CharGbkToUtf8(const char* lpszGbk, char** ppszOut) {
    if (lpszGbk == nullptr || ppszOut == nullptr || *lpszGbk == '\0') return 0;
    const size_t unLen = strlen(lpszGbk);
    // Converted in one pass straight into the output, sized for the worst case: the
    // byte 80 takes two UTF-8 bytes, a two-byte code at most three. A text too long
    // for that size counts as a failed allocation.
    char* lpszUtf8 = unLen >= INT_MAX / 2 ? nullptr : static_cast<char*>(malloc(2 * unLen + 1));
    if (lpszUtf8 == nullptr) {
        *ppszOut = nullptr;
        return 0;
    }
    char* pEnd = WalkGbkTwoByteFirst(lpszGbk, lpszUtf8);
    if (pEnd == lpszUtf8) {  // no character at all: nothing is handed out
        free(lpszUtf8);
        return 0;
    }
    *pEnd = '\0';
    *ppszOut = lpszUtf8;
    return 1;
}

int G_wctomb(char* lpszOut, uint16_t un16Char, int nRoom) {
    if (lpszOut == nullptr || nRoom < 2) return 0;
    uint32_t un32Entry = 0;
    if (!LookupGbk(un16Char, un32Entry)) return 0;
    lpszOut[0] = static_cast<char>(un32Entry & 0xFF);
    lpszOut[1] = static_cast<char>(un32Entry >> 8);
    return 1;
}

unsigned int G_wcstombs(char* lpszOut, uint32_t unCapacity, const uint16_t* pun16Str) {
    if (lpszOut == nullptr || pun16Str == nullptr || unCapacity == 0) return 0;
    uint32_t unRoom = unCapacity - 1;  // one byte stays for the terminator
    char* pOut = lpszOut;
    for (; *pun16Str != 0 && unRoom != 0; ++pun16Str) {
        const uint32_t un32Unit = *pun16Str;
        if (un32Unit < 0x80) {
            *pOut++ = static_cast<char>(un32Unit);
            --unRoom;
            continue;
        }
        // G_wctomb's rule: two bytes of room even for a one-byte entry.
        uint32_t un32Entry = 0;
        if (unRoom < 2 || !LookupGbk(un32Unit, un32Entry)) break;
        char* pNext = PutEntry(un32Entry, pOut);
        unRoom -= static_cast<uint32_t>(pNext - pOut);
        pOut = pNext;
    }
    *pOut = '\0';
    return static_cast<unsigned int>(pOut - lpszOut);
}

int G_CharUni16ToGbk(char* lpszOut, const uint16_t* pun16Str) {
    if (lpszOut == nullptr || pun16Str == nullptr) return 0;
    const uint64_t un64Units = static_cast<uint32_t>(G_WStrlen(pun16Str));
    if (un64Units == 0) return 0;
    // Two bytes per unit always fit the caller's block; a capacity beyond 32 bits
    // only bounds the walk later than the string's end would.
    const uint64_t un64Capacity = 2 * un64Units + 1;
    const uint32_t unCapacity =
        un64Capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(un64Capacity);
    return G_wcstombs(lpszOut, unCapacity, pun16Str) > 0 ? 1 : 0;
}

int G_CharUtf8ToGbk(char** ppszOut, const char* lpszUtf8) {
    if (ppszOut == nullptr || lpszUtf8 == nullptr || *lpszUtf8 == '\0') return 0;
    const size_t unLen = strlen(lpszUtf8);
    // Decoded and mapped in one pass. No unit takes more GBK bytes than its UTF-8
    // sequence had, so the input's length bounds the output. A text too long for
    // the UCS-2 result (2 bytes per unit in an int) is refused as it would be there.
    if (unLen >= INT_MAX / 2) return 0;
    char* lpszGbk = static_cast<char*>(malloc(unLen + 1));
    if (lpszGbk == nullptr) {
        *ppszOut = nullptr;
        return 0;
    }

    const unsigned char* pIn = reinterpret_cast<const unsigned char*>(lpszUtf8);
    char* pOut = lpszGbk;
    bool bMapping = true;  // false once a 0 unit or a unit outside the six blocks ended the output
    bool bAnyUnit = false;
    for (;;) {
        const uint32_t un32Byte = *pIn;
        uint32_t un32Unit = un32Byte;
        if (un32Byte - 1 < 0x7F) {
            ++pIn;
        } else if (un32Byte == 0) {
            break;
        } else {
            uint16_t un16Unit = 0;
            const EUtf8Step_ eStep = Utf8DecodeMulti(pIn, un16Unit);
            if (eStep == kUtf8Stop) break;
            if (eStep == kUtf8Malformed) {  // fails the whole text, even behind the cut
                free(lpszGbk);
                return 0;
            }
            un32Unit = un16Unit;
        }
        bAnyUnit = true;
        if (!bMapping) continue;
        uint32_t un32Entry = 0;
        if (un32Unit - 1 < 0x7F) {
            *pOut++ = static_cast<char>(un32Unit);
        } else if (un32Unit != 0 && LookupGbk(un32Unit, un32Entry)) {
            pOut = PutEntry(un32Entry, pOut);
        } else {
            bMapping = false;
        }
    }
    if (!bAnyUnit) {  // the text starts at a byte that ends decoding
        free(lpszGbk);
        return 0;
    }
    *pOut = '\0';
    *ppszOut = lpszGbk;
    return 1;
}
