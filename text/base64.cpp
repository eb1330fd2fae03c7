// Base64 with the RFC 4648 alphabet and '=' padding, without line breaks.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "coopkit/text.h"

namespace {

constexpr bool kbLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

constexpr char Base64EncodeChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each character, FF for every character outside the alphabet ('='
// included). Bytes 80..FF get FF as well, which spares the range test a 7-bit
// table would need. Built at compile time.
constexpr std::array<uint8_t, 256> MakeDecodeChars() {
    std::array<uint8_t, 256> aValues{};
    for (uint32_t un32Char = 0; un32Char < 256; ++un32Char) aValues[un32Char] = 0xFF;
    for (uint32_t un32Value = 0; un32Value < 64; ++un32Value) {
        aValues[static_cast<unsigned char>(Base64EncodeChars[un32Value])] =
            static_cast<uint8_t>(un32Value);
    }
    return aValues;
}

constexpr std::array<uint8_t, 256> Base64DecodeChars = MakeDecodeChars();

// The two output characters of each 12-bit value, in output order as stored in
// memory: one lookup and one store per character pair.
constexpr std::array<uint16_t, 4096> MakePairChars() {
    std::array<uint16_t, 4096> aPairs{};
    for (uint32_t un32Value = 0; un32Value < 4096; ++un32Value) {
        const uint32_t un32First = static_cast<unsigned char>(Base64EncodeChars[un32Value >> 6]);
        const uint32_t un32Second = static_cast<unsigned char>(Base64EncodeChars[un32Value & 63]);
        aPairs[un32Value] = static_cast<uint16_t>(kbLittleEndian ? un32First | un32Second << 8
                                                                 : un32First << 8 | un32Second);
    }
    return aPairs;
}

constexpr std::array<uint16_t, 4096> m_aun16PairChars = MakePairChars();

// Writes the four characters of the three bytes at pIn.
inline void PutGroup(const unsigned char* pIn, char* pOut) {
    const uint32_t un32Value =
        static_cast<uint32_t>(pIn[0]) << 16 | static_cast<uint32_t>(pIn[1]) << 8 | pIn[2];
    const uint16_t aun16Pairs[2] = {m_aun16PairChars[un32Value >> 12],
                                    m_aun16PairChars[un32Value & 0xFFF]};
    memcpy(pOut, aun16Pairs, 4);
}

// Values of each character shifted to its place in a group of four, with
// kun32NotInAlphabet set for characters outside the alphabet: the common group
// of four alphabet characters decodes with four lookups and three ORs.
constexpr uint32_t kun32NotInAlphabet = 0x80000000u;

constexpr std::array<std::array<uint32_t, 256>, 4> MakeShifted() {
    std::array<std::array<uint32_t, 256>, 4> aTables{};
    for (uint32_t un32Place = 0; un32Place < 4; ++un32Place) {
        for (uint32_t un32Char = 0; un32Char < 256; ++un32Char) {
            const uint32_t un32Value = Base64DecodeChars[un32Char];
            aTables[un32Place][un32Char] =
                un32Value == 0xFF ? kun32NotInAlphabet : un32Value << (18 - 6 * un32Place);
        }
    }
    return aTables;
}

constexpr std::array<std::array<uint32_t, 256>, 4> m_aun32Shifted = MakeShifted();

inline uint32_t D(const char* lpszText, uint32_t un32Pos) {
    return Base64DecodeChars[static_cast<unsigned char>(lpszText[un32Pos])];
}

}  // namespace

int G_base64Encode(const unsigned char* pData, uint32_t unLen, char** ppszOut, int* pnOutLen) {
    if (pData == nullptr || ppszOut == nullptr || pnOutLen == nullptr || unLen == 0) return -1;
    // 4 * ceil(len / 3) wraps a 32-bit size for lengths near 4 GiB; a text that long
    // could not be reported through the int length either, so it is refused.
    const uint64_t un64TextLen = 4 * ((static_cast<uint64_t>(unLen) + 2) / 3);
    if (un64TextLen > INT_MAX) return -1;
    char* lpszText = static_cast<char*>(malloc(static_cast<size_t>(un64TextLen) + 1));
    if (lpszText == nullptr) return -1;

    char* pOut = lpszText;
    const unsigned char* pIn = pData;
    uint32_t unGroups = unLen / 3;
    for (; unGroups >= 4; unGroups -= 4, pIn += 12, pOut += 16) {
        PutGroup(pIn, pOut);
        PutGroup(pIn + 3, pOut + 4);
        PutGroup(pIn + 6, pOut + 8);
        PutGroup(pIn + 9, pOut + 12);
    }
    for (; unGroups != 0; --unGroups, pIn += 3, pOut += 4) PutGroup(pIn, pOut);
    const uint32_t unRest = unLen % 3;
    if (unRest == 1) {
        pOut[0] = Base64EncodeChars[pIn[0] >> 2];
        pOut[1] = Base64EncodeChars[(pIn[0] & 3) << 4];
        pOut[2] = '=';
        pOut[3] = '=';
        pOut += 4;
    } else if (unRest == 2) {
        pOut[0] = Base64EncodeChars[pIn[0] >> 2];
        pOut[1] = Base64EncodeChars[((pIn[0] & 3) << 4) | (pIn[1] >> 4)];
        pOut[2] = Base64EncodeChars[(pIn[1] & 15) << 2];
        pOut[3] = '=';
        pOut += 4;
    }
    *pOut = '\0';
    *ppszOut = lpszText;
    *pnOutLen = static_cast<int>(un64TextLen);
    return 0;
}

int G_base64Decode(const char* lpszText, uint32_t unLen, unsigned char** ppOut, int* pnOutLen) {
    if (lpszText == nullptr || ppOut == nullptr || pnOutLen == nullptr) return -1;
    if (unLen == 0 || unLen % 4 != 0) return -1;
    const uint32_t unGroups = unLen / 4;
    // The count must fit the int it is reported in; tested before any character is read.
    if (3 * static_cast<uint64_t>(unGroups) > INT_MAX) return -1;
    const uint32_t unPad = lpszText[unLen - 2] == '=' ? 2 : (lpszText[unLen - 1] == '=' ? 1 : 0);
    const uint32_t unCapacity = 3 * unGroups - unPad;
    unsigned char* pBytes = static_cast<unsigned char*>(malloc(unCapacity + 1));
    if (pBytes == nullptr) return -1;

    // A group whose third or fourth character is '=' ends early and the next group
    // starts at that '='. Groups then only start earlier, so the walk stays inside
    // the text, and the bytes written never pass the count above.
    unsigned char* pOut = pBytes;
    uint32_t un32Pos = 0;
    for (uint32_t unGroup = 0; unGroup < unGroups; ++unGroup) {
        const unsigned char* pGroup = reinterpret_cast<const unsigned char*>(lpszText) + un32Pos;
        const uint32_t un32Fast = m_aun32Shifted[0][pGroup[0]] | m_aun32Shifted[1][pGroup[1]] |
                                  m_aun32Shifted[2][pGroup[2]] | m_aun32Shifted[3][pGroup[3]];
        if ((un32Fast & kun32NotInAlphabet) == 0) {
            // Four alphabet characters ('=' is not one): no bits spill, and the fourth
            // byte of the store lands at most on the terminator's place.
            const uint32_t un32Bytes =
                kbLittleEndian ? __builtin_bswap32(un32Fast << 8) : un32Fast << 8;
            memcpy(pOut, &un32Bytes, 4);
            pOut += 3;
            un32Pos += 4;
            continue;
        }
        uint32_t un32Value = (D(lpszText, un32Pos) << 18) + (D(lpszText, un32Pos + 1) << 12);
        *pOut++ = static_cast<unsigned char>(un32Value >> 16);
        if (lpszText[un32Pos + 2] == '=') {
            un32Pos += 2;
            continue;
        }
        un32Value += D(lpszText, un32Pos + 2) << 6;
        *pOut++ = static_cast<unsigned char>(un32Value >> 8);
        if (lpszText[un32Pos + 3] == '=') {
            un32Pos += 3;
            continue;
        }
        un32Value += D(lpszText, un32Pos + 3);
        *pOut++ = static_cast<unsigned char>(un32Value);
        un32Pos += 4;
    }
    *pOut = '\0';
    *ppOut = pBytes;
    *pnOutLen = static_cast<int>(pOut - pBytes);
    return 0;
}
