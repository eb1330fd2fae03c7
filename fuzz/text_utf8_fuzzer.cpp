// Fuzzes G_CharUtf8ToUni and G_CharUniToUtf8. The input is read twice: as UTF-8 text
// (up to its first NUL) and as a string of 16-bit units (up to its first 0 unit).
//
// Round trips that hold:
// - units to UTF-8 and back give the same units, for any units (surrogates are plain
//   values, encoded as three bytes each);
// - UTF-8 to units and back gives the bytes read, up to the byte where decoding
//   stopped (a byte 80-BF or F0-FF in lead position, or the end), provided the text
//   holds no overlong form: the decoder accepts C0/C1 leads and E0 followed by 80-9F,
//   whose units encode to fewer bytes (C0 80 even gives the unit 0). When an overlong
//   form is present, decoding the re-encoded text still gives the same units.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "coopkit/text.h"
#include "fuzz/fuzz_check.h"

namespace {

bool HasOverlongForm(const std::string& strText) {
    for (size_t i = 0; i < strText.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(strText[i]);
        if (c == 0xC0 || c == 0xC1) return true;
        if (c == 0xE0 && i + 1 < strText.size() &&
            (static_cast<unsigned char>(strText[i + 1]) & 0xE0) == 0x80) {
            return true;
        }
    }
    return false;
}

// UTF-8 text of nUnits units; checks the length it reports.
std::string Encode(const uint16_t* pun16Units, size_t nUnits) {
    char* lpszOut = nullptr;
    FUZZ_CHECK(G_CharUniToUtf8(pun16Units, &lpszOut) == 1);
    FUZZ_CHECK(lpszOut != nullptr);
    std::string strOut(lpszOut);
    free(lpszOut);
    FUZZ_CHECK(strOut.size() == static_cast<size_t>(GetUtf8Len(pun16Units)));
    size_t nExpected = 0;
    for (size_t i = 0; i < nUnits; i++) nExpected += unichar_to_utf8(pun16Units[i], nullptr);
    FUZZ_CHECK(strOut.size() == nExpected);
    return strOut;
}

// Units decoded from the text; -1 when it is malformed. Checks the result's shape.
int Decode(const std::string& strText, std::vector<uint16_t>* pvecUnits) {
    uint16_t* pun16Out = nullptr;
    const int nResult = G_CharUtf8ToUni(strText.c_str(), &pun16Out);
    if (strText.empty()) {
        FUZZ_CHECK(nResult == -1 && pun16Out == nullptr);
        return -1;
    }
    FUZZ_CHECK(pun16Out != nullptr);
    if (nResult >= 0) {
        FUZZ_CHECK(nResult % 2 == 0 && static_cast<size_t>(nResult / 2) <= strText.size());
        FUZZ_CHECK(pun16Out[nResult / 2] == 0);
        pvecUnits->assign(pun16Out, pun16Out + nResult / 2);
    }
    free(pun16Out);
    return nResult;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // As units (host byte order).
    std::vector<uint16_t> vecUnits(nSize / 2 + 1, 0);
    memcpy(vecUnits.data(), pData, nSize / 2 * 2);
    const size_t nUnits = static_cast<size_t>(G_WStrlen(vecUnits.data()));
    if (nUnits > 0) {
        const std::string strUtf8 = Encode(vecUnits.data(), nUnits);
        std::vector<uint16_t> vecBack;
        FUZZ_CHECK(Decode(strUtf8, &vecBack) == static_cast<int>(2 * nUnits));
        FUZZ_CHECK(std::equal(vecBack.begin(), vecBack.end(), vecUnits.begin()));
    } else {
        char* lpszOut = reinterpret_cast<char*>(&vecUnits);
        FUZZ_CHECK(G_CharUniToUtf8(vecUnits.data(), &lpszOut) == 0);
        FUZZ_CHECK(lpszOut == reinterpret_cast<char*>(&vecUnits));
    }

    // As UTF-8 text.
    const std::string strText(reinterpret_cast<const char*>(pData),
                              strnlen(reinterpret_cast<const char*>(pData), nSize));
    std::vector<uint16_t> vecDecoded;
    const int nResult = Decode(strText, &vecDecoded);
    if (nResult <= 0) return 0;
    const size_t nDecoded = static_cast<size_t>(nResult / 2);
    vecDecoded.push_back(0);
    // An overlong NUL ends the string for every later reader.
    const size_t nLive = static_cast<size_t>(G_WStrlen(vecDecoded.data()));
    if (nLive == 0) return 0;
    const std::string strAgain = Encode(vecDecoded.data(), nLive);
    if (!HasOverlongForm(strText)) {
        FUZZ_CHECK(nLive == nDecoded);
        FUZZ_CHECK(strText.compare(0, strAgain.size(), strAgain) == 0);
        // Decoding stopped at the end or at a byte that cannot begin a sequence.
        if (strAgain.size() < strText.size()) {
            const unsigned char cStop = static_cast<unsigned char>(strText[strAgain.size()]);
            FUZZ_CHECK((cStop >= 0x80 && cStop <= 0xBF) || cStop >= 0xF0);
        }
    } else if (nLive == nDecoded) {
        std::vector<uint16_t> vecTwice;
        FUZZ_CHECK(Decode(strAgain, &vecTwice) == nResult);
        vecTwice.push_back(0);
        FUZZ_CHECK(vecTwice == vecDecoded);
    }
    return 0;
}
