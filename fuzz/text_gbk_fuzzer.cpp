// Fuzzes the GBK conversions. The input is read as GBK text, as UTF-8 text, and (after
// a capacity byte) as 16-bit units for G_wcstombs.
//
// Round trips that hold:
// - GBK to UTF-8 and back gives the GBK text with what the decoder drops removed (the
//   byte FF, a lead byte without a valid trail) and the byte 80 turned into '?': every
//   two-byte code maps to a Unicode value whose table entry is that code again, while
//   80 stands for U+0080, which has no GBK code.
// - UTF-8 to GBK is no round trip (look-alikes, '?' for unmapped characters, a cut at
//   the first character outside the six blocks), but its output is GBK in canonical
//   form: GBK to UTF-8 to GBK gives it back unchanged, apart from the byte 80 (the
//   euro sign's look-alike), which comes back as '?'.
// - G_wcstombs never writes past its capacity, always terminates, and writes a prefix
//   of the whole string's conversion (all of it at the worst-case capacity).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "coopkit/text.h"
#include "fuzz/fuzz_check.h"

namespace {

// The GBK text as the decoder keeps it, with 80 as '?'.
std::string CanonicalGbk(const std::string& strGbk) {
    std::string strOut;
    for (size_t i = 0; i < strGbk.size(); i++) {
        const unsigned char b = static_cast<unsigned char>(strGbk[i]);
        if (b <= 0x7F) {
            strOut.push_back(static_cast<char>(b));
        } else if (b == 0x80) {
            strOut.push_back('?');
        } else if (b != 0xFF && i + 1 < strGbk.size()) {
            const unsigned char t = static_cast<unsigned char>(strGbk[i + 1]);
            if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
                strOut.push_back(static_cast<char>(b));
                strOut.push_back(static_cast<char>(t));
                i++;
            }
        }
    }
    return strOut;
}

// The text with every single-byte 80 (not a trail byte of 80) turned into '?'.
std::string ReplaceEuroByte(std::string str) {
    for (size_t i = 0; i < str.size(); i++) {
        const unsigned char b = static_cast<unsigned char>(str[i]);
        if (b == 0x80) {
            str[i] = '?';
        } else if (b > 0x80 && b != 0xFF) {
            i++;
        }
    }
    return str;
}

// GBK to UTF-8 to GBK; false when the GBK text yields no character.
bool GbkThroughUtf8(const std::string& strGbk, std::string* pstrBack) {
    char* lpszUtf8 = nullptr;
    if (G_CharGbkToUtf8(strGbk.c_str(), &lpszUtf8) != 1) {
        FUZZ_CHECK(lpszUtf8 == nullptr);
        return false;
    }
    FUZZ_CHECK(lpszUtf8 != nullptr && lpszUtf8[0] != '\0');
    char* lpszGbk = nullptr;
    FUZZ_CHECK(G_CharUtf8ToGbk(&lpszGbk, lpszUtf8) == 1);
    FUZZ_CHECK(lpszGbk != nullptr);
    pstrBack->assign(lpszGbk);
    free(lpszGbk);
    free(lpszUtf8);
    return true;
}

void CheckGbkInput(const std::string& strGbk) {
    const std::string strCanonical = CanonicalGbk(strGbk);
    std::string strBack;
    const bool bConverted = GbkThroughUtf8(strGbk, &strBack);
    FUZZ_CHECK(bConverted == !strCanonical.empty());
    if (bConverted) FUZZ_CHECK(strBack == strCanonical);
}

void CheckUtf8Input(const std::string& strUtf8) {
    uint16_t* pun16Units = nullptr;
    const int nUnitBytes = G_CharUtf8ToUni(strUtf8.c_str(), &pun16Units);
    free(pun16Units);
    char* lpszGbk = nullptr;
    const int nResult = G_CharUtf8ToGbk(&lpszGbk, strUtf8.c_str());
    FUZZ_CHECK(nResult == (nUnitBytes > 0 ? 1 : 0));
    if (nResult != 1) {
        FUZZ_CHECK(lpszGbk == nullptr);
        return;
    }
    FUZZ_CHECK(lpszGbk != nullptr);
    const std::string strGbk(lpszGbk);
    free(lpszGbk);
    FUZZ_CHECK(strGbk.size() <= static_cast<size_t>(nUnitBytes));
    FUZZ_CHECK(CanonicalGbk(strGbk) == ReplaceEuroByte(strGbk));
    std::string strBack;
    if (GbkThroughUtf8(strGbk, &strBack)) {
        FUZZ_CHECK(strBack == ReplaceEuroByte(strGbk));
    } else {
        FUZZ_CHECK(strGbk.empty());
    }
}

// The bounded conversion of the units after the first byte, at that byte's capacity.
void CheckBoundedConversion(const uint8_t* pData, size_t nSize) {
    if (nSize < 1) return;
    const uint32_t unCapacity = pData[0];
    std::vector<uint16_t> vecUnits((nSize - 1) / 2 + 1, 0);
    memcpy(vecUnits.data(), pData + 1, (nSize - 1) / 2 * 2);
    const size_t nUnits = static_cast<size_t>(G_WStrlen(vecUnits.data()));

    std::vector<char> vecWhole(2 * nUnits + 1, '\x55');
    const int nWhole = G_CharUni16ToGbk(vecWhole.data(), vecUnits.data());
    const std::string strWhole = nUnits > 0 ? std::string(vecWhole.data()) : std::string();
    FUZZ_CHECK(nWhole == (strWhole.empty() ? 0 : 1));

    // Exactly the capacity, on the heap, so that a write past it is caught.
    char* lpszOut = static_cast<char*>(malloc(unCapacity > 0 ? unCapacity : 1));
    FUZZ_CHECK(lpszOut != nullptr);
    const unsigned int unWritten = G_wcstombs(lpszOut, unCapacity, vecUnits.data());
    if (unCapacity == 0) {
        FUZZ_CHECK(unWritten == 0);
    } else {
        FUZZ_CHECK(unWritten < unCapacity && lpszOut[unWritten] == '\0');
        FUZZ_CHECK(strWhole.compare(0, unWritten, lpszOut, unWritten) == 0);
        // A unit above 7F needs a room of 2 even when its entry is one byte, so only
        // the worst-case capacity is sure to take the whole string.
        if (unCapacity >= 2 * nUnits + 1) FUZZ_CHECK(unWritten == strWhole.size());
    }
    free(lpszOut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string strText(reinterpret_cast<const char*>(pData),
                              strnlen(reinterpret_cast<const char*>(pData), nSize));
    CheckGbkInput(strText);
    CheckUtf8Input(strText);
    CheckBoundedConversion(pData, nSize);
    return 0;
}
