#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "coopkit/text.h"
#include "gtest/gtest.h"

namespace {

// Encodes and returns the text, checking that the reported length is the text's own.
std::string Encode(const std::string& strData) {
    char* lpszText = nullptr;
    int nLen = -7;
    EXPECT_EQ(G_base64Encode(reinterpret_cast<const unsigned char*>(strData.data()),
                             static_cast<uint32_t>(strData.size()), &lpszText, &nLen),
              0);
    if (lpszText == nullptr) return "<none>";
    EXPECT_EQ(static_cast<size_t>(nLen), strlen(lpszText));
    std::string strText(lpszText);
    free(lpszText);
    return strText;
}

// Decodes from an exactly sized copy (reads past it show under AddressSanitizer) and
// checks the NUL behind the bytes.
std::string Decode(const std::string& strText) {
    std::vector<char> vecText(strText.begin(), strText.end());
    unsigned char* pBytes = nullptr;
    int nLen = -7;
    EXPECT_EQ(G_base64Decode(vecText.data(), static_cast<uint32_t>(vecText.size()), &pBytes, &nLen),
              0)
        << strText;
    if (pBytes == nullptr) return "<none>";
    EXPECT_EQ(pBytes[nLen], '\0');
    std::string strBytes(reinterpret_cast<char*>(pBytes), nLen);
    free(pBytes);
    return strBytes;
}

TEST(TextBase64, EncodesAndDecodesKnownTexts) {
    struct {
        std::string strData;
        std::string strText;
    } const kCases[] = {
        {"Man", "TWFu"},
        {"Ma", "TWE="},
        {"M", "TQ=="},
        {"foobar", "Zm9vYmFy"},
        {"fooba", "Zm9vYmE="},
        {"foob", "Zm9vYg=="},
        {std::string("\0\xFF\x80", 3), "AP+A"},
        {std::string(1, '\0'), "AA=="},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Encode(c.strData), c.strText);
        EXPECT_EQ(Decode(c.strText), c.strData) << c.strText;
    }
}

TEST(TextBase64, DecodesTextOutsideTheAlphabetByItsRules) {
    struct {
        std::string strText;
        std::string strBytes;
    } const kCases[] = {
        {"TQ=A", "M"},                         // '=' third ends the group at once
        {"!!!!", "\x0B\x2F\xBF"},              // FF values spill into their neighbours
        {"\x80\xC3\xFF\xE4", "\x0B\x2F\xBF"},  // high bytes count as outside the alphabet
        {"=A==", "\xFC"},                      // '=' first is just a value of FF
        {"TW=ATWFu", "M\xFC\x04\xD6"},         // the next group starts at the '='
        {"TWE=TWFu", "Ma\xFD\x35\x85"},
    };
    for (const auto& c : kCases) EXPECT_EQ(Decode(c.strText), c.strBytes) << c.strText;
}

TEST(TextBase64, RefusesBadLengthsAndNullsWithoutWriting) {
    const unsigned char kData[] = "abc";
    char szMarker[] = "m";
    char* lpszText = szMarker;
    unsigned char* pBytes = reinterpret_cast<unsigned char*>(szMarker);
    int nLen = 42;
    EXPECT_EQ(G_base64Encode(kData, 0, &lpszText, &nLen), -1);
    EXPECT_EQ(G_base64Encode(nullptr, 3, &lpszText, &nLen), -1);
    EXPECT_EQ(G_base64Encode(kData, 3, nullptr, &nLen), -1);
    EXPECT_EQ(G_base64Encode(kData, 3, &lpszText, nullptr), -1);
    for (uint32_t unLen : {0u, 3u, 5u}) {
        EXPECT_EQ(G_base64Decode("TWFuTWF", unLen, &pBytes, &nLen), -1) << unLen;
    }
    EXPECT_EQ(G_base64Decode(nullptr, 4, &pBytes, &nLen), -1);
    EXPECT_EQ(G_base64Decode("TWFu", 4, nullptr, &nLen), -1);
    EXPECT_EQ(G_base64Decode("TWFu", 4, &pBytes, nullptr), -1);
    // Lengths whose output cannot be sized or reported are refused before any byte is read.
    EXPECT_EQ(G_base64Encode(kData, 0xFFFFFFFFu, &lpszText, &nLen), -1);
    EXPECT_EQ(G_base64Encode(kData, 1610612736u, &lpszText, &nLen), -1);
    EXPECT_EQ(G_base64Decode("TWFu", 0xFFFFFFFCu, &pBytes, &nLen), -1);
    EXPECT_EQ(lpszText, szMarker);
    EXPECT_EQ(pBytes, reinterpret_cast<unsigned char*>(szMarker));
    EXPECT_EQ(nLen, 42);
}

// Early group ends shift later groups; no mix of '=' and other characters may make
// the decoder write past its block or read past the text.
TEST(TextBase64, PaddingAnywhereStaysInBounds) {
    const char kChars[] = {'A', '=', '/'};
    for (int nLen : {4, 8, 12}) {
        int nCombos = 1;
        for (int i = 0; i < nLen; ++i) nCombos *= 3;
        for (int nCombo = 0; nCombo < nCombos; ++nCombo) {
            std::string strText;
            for (int i = 0, n = nCombo; i < nLen; ++i, n /= 3) strText += kChars[n % 3];
            const size_t unPad = strText[nLen - 2] == '=' ? 2 : (strText[nLen - 1] == '=' ? 1 : 0);
            ASSERT_LE(Decode(strText).size(), 3 * (nLen / 4) - unPad) << strText;
        }
    }
}

TEST(TextBase64, RandomDataRoundTrips) {
    std::mt19937 rng(7);
    for (int nRound = 0; nRound < 2000; ++nRound) {
        std::string strData(rng() % (nRound < 1000 ? 40 : 5000) + 1, '\0');
        for (char& ch : strData) ch = static_cast<char>(rng());
        const std::string strText = Encode(strData);
        ASSERT_EQ(strText.size(), 4 * ((strData.size() + 2) / 3));
        ASSERT_EQ(strText.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        ASSERT_EQ(Decode(strText), strData);
    }
}

}  // namespace
