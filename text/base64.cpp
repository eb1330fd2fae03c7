// Base64 with the RFC 4648 alphabet and '=' padding, without line breaks.
#include <limits.h>
#include <stdlib.h>

#include <array>

#include "coopkit/text.h"

namespace {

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

// The two output characters of each 12-bit value: one lookup per character pair.
constexpr std::array<char, 2 * 4096> MakePairChars() {
    std::array<char, 2 * 4096> aPairs{};
    for (uint32_t un32Value = 0; un32Value < 4096; ++un32Value) {
        aPairs[2 * un32Value] = Base64EncodeChars[un32Value >> 6];
        aPairs[2 * un32Value + 1] = Base64EncodeChars[un32Value & 63];
    }
    return aPairs;
}

constexpr std::array<char, 2 * 4096> m_aPairChars = MakePairChars();

inline void PutPair(uint32_t un32Value, char* pOut) {
    pOut[0] = m_aPairChars[2 * un32Value];
    pOut[1] = m_aPairChars[2 * un32Value + 1];
}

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
    for (uint32_t unGroups = unLen / 3; unGroups != 0; --unGroups, pIn += 3, pOut += 4) {
        const uint32_t un32Value =
            static_cast<uint32_t>(pIn[0]) << 16 | static_cast<uint32_t>(pIn[1]) << 8 | pIn[2];
        PutPair(un32Value >> 12, pOut);
        PutPair(un32Value & 0xFFF, pOut + 2);
    }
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
