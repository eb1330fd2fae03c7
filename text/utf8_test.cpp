/*
 * Tests the conversion between UTF-8 bytes and UCS-2 units in both directions, from single units
 * at the range limits up to a text holding every non-zero unit. The decoder is mostly called
 * through one helper that reports the result, the units before the first 0 and whether a block was
 * handed out, because these three can differ from one another. Markers placed in output pointers
 * show which refusals leave the caller's variable alone.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "coopkit/text.h"
#include "gtest/gtest.h"

namespace {

using Units = std::vector<uint16_t>;

// Runs G_CharUtf8ToUni on an exactly sized copy of the bytes, so that a read past
// the text's NUL shows under AddressSanitizer.
int Utf8ToUni(const std::string& strBytes, Units* pUnits, bool* pbWritten) {
    std::vector<char> vecText(strBytes.begin(), strBytes.end());
    vecText.push_back('\0');
    // Starts as null, so a non-null value afterwards proves that the decoder stored a block,
    // whatever it returned.
    uint16_t* pun16Out = nullptr;
    const int nResult = G_CharUtf8ToUni(vecText.data(), &pun16Out);
    *pbWritten = pun16Out != nullptr;
    pUnits->clear();
    if (pun16Out != nullptr) {
        // Stops at the first 0 unit, as a reader of the string would. After an overlong zero the
        // vector is therefore shorter than the returned size suggests.
        for (const uint16_t* p = pun16Out; *p != 0; ++p) pUnits->push_back(*p);
        free(pun16Out);
    }
    return nResult;
}

TEST(TextUtf8, EncodesUnitsAtRangeBoundaries) {
    struct {
        uint16_t un16Unit;
        std::string strBytes;
    } const kCases[] = {
        {0x0000, std::string(1, '\0')},
        {0x0041, "A"},
        {0x007F, "\x7F"},
        {0x0080, "\xC2\x80"},
        {0x07FF, "\xDF\xBF"},
        {0x0800, "\xE0\xA0\x80"},
        {0xD800, "\xED\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
    };
    for (const auto& c : kCases) {
        // Three bytes is the longest form, so the fourth stays as a guard that shows a stray
        // terminator.
        char szOut[4] = {'#', '#', '#', '#'};
        const int nLen = unichar_to_utf8(c.un16Unit, szOut);
        // The length is passed explicitly because U+0000 encodes to a single zero byte, which a C
        // string comparison would take for an empty text.
        EXPECT_EQ(std::string(szOut, nLen), c.strBytes) << std::hex << c.un16Unit;
        EXPECT_EQ(szOut[nLen], '#') << "no terminator is written";
        // With a null buffer the function measures only, and must agree with what it wrote.
        EXPECT_EQ(unichar_to_utf8(c.un16Unit, nullptr), nLen);
    }
}

TEST(TextUtf8, LengthsOfUnitStrings) {
    const uint16_t kMixed[] = {0x41, 0x7FF, 0x800, 0};
    const uint16_t kEmpty[] = {0};
    // One, two and three bytes: 0x7FF is the last unit of the two-byte form and 0x800 the first of
    // the three-byte form.
    EXPECT_EQ(GetUtf8Len(kMixed), 6);
    EXPECT_EQ(GetUtf8Len(kEmpty), 0);
    EXPECT_EQ(GetUtf8Len(nullptr), 0);
    EXPECT_EQ(G_WStrlen(kMixed), 3);
    EXPECT_EQ(G_WStrlen(kEmpty), 0);
    EXPECT_EQ(G_WStrlen(nullptr), 0);
}

TEST(TextUtf8, DecodesAndStopsAndFails) {
    struct {
        const char* lpszName;
        std::string strBytes;
        // Bytes of decoded units without the terminator, so four units give 8; -1 marks a
        // malformed sequence, and the units before it can still be read. Stopping at a byte such
        // as FF or F0 is no error and returns what was decoded so far.
        int nResult;
        Units vecUnits;
    } const kCases[] = {
        {"three bytes", "\xE4\xB8\xAD", 2, {0x4E2D}},
        {"two bytes", "\xC3\xA9", 2, {0x00E9}},
        {"mixed", "a\xC3\xA9\xE4\xB8\xAD~", 8, {0x61, 0xE9, 0x4E2D, 0x7E}},
        {"four bytes first", "\xF0\x9F\x98\x80", 0, {}},
        {"four bytes behind ab", "ab\xF0\x9F\x98\x80z", 4, {0x61, 0x62}},
        {"continuation byte first", "\x80z", 0, {}},
        {"FF ends", "x\xFFy", 2, {0x78}},
        {"truncated three", "\xE4\xB8", -1, {}},
        {"truncated two", "a\xC3", -1, {0x61}},
        {"bad continuation", "\xC3\x41", -1, {}},
        {"bad second of three", "z\xE4\x41\xAD", -1, {0x7A}},
        {"bad third of three", "\xE4\xB8\x41", -1, {}},
        {"surrogate accepted", "\xED\xA0\x80", 2, {0xD800}},
        // Overlong zero: a 0 unit that ends the string for readers, decoding goes on.
        {"overlong zero",
         "\xC0\x80"
         "A",
         4,
         {}},
        {"overlong zero of three", "\xE0\x80\x80", 2, {}},
        {"malformed behind overlong zero", "\xC0\x80\xC3", -1, {}},
    };
    for (const auto& c : kCases) {
        Units vecUnits;
        bool bWritten = false;
        EXPECT_EQ(Utf8ToUni(c.strBytes, &vecUnits, &bWritten), c.nResult) << c.lpszName;
        EXPECT_TRUE(bWritten) << c.lpszName << ": the block is handed out whatever the result";
        EXPECT_EQ(vecUnits, c.vecUnits) << c.lpszName;
    }
}

TEST(TextUtf8, DecoderRefusesNullAndEmptyWithoutWriting) {
    uint16_t kMarker = 0;
    // Pointing at a local makes any write to the output pointer visible. Nothing is freed here, as
    // a refused call hands out no block.
    uint16_t* pun16Out = &kMarker;
    EXPECT_EQ(G_CharUtf8ToUni("", &pun16Out), -1);
    EXPECT_EQ(G_CharUtf8ToUni(nullptr, &pun16Out), -1);
    EXPECT_EQ(pun16Out, &kMarker);
    EXPECT_EQ(G_CharUtf8ToUni("a", nullptr), -1);
}

TEST(TextUtf8, EncodesUnitStrings) {
    const uint16_t kHan[] = {0x4E2D, 0};
    const uint16_t kPair[] = {0xD83D, 0xDE00, 0};
    const uint16_t kEmpty[] = {0};
    char* lpszOut = nullptr;
    ASSERT_EQ(G_CharUniToUtf8(kHan, &lpszOut), 1);
    EXPECT_STREQ(lpszOut, "\xE4\xB8\xAD");
    free(lpszOut);
    ASSERT_EQ(G_CharUniToUtf8(kPair, &lpszOut), 1);
    EXPECT_STREQ(lpszOut, "\xED\xA0\xBD\xED\xB8\x80") << "a surrogate pair stays two units";
    free(lpszOut);

    char szMarker[] = "x";
    // An empty or null string is refused before the pointer is set, so the marker must survive
    // both calls.
    lpszOut = szMarker;
    EXPECT_EQ(G_CharUniToUtf8(kEmpty, &lpszOut), 0);
    EXPECT_EQ(G_CharUniToUtf8(nullptr, &lpszOut), 0);
    EXPECT_EQ(lpszOut, szMarker);
    EXPECT_EQ(G_CharUniToUtf8(kHan, nullptr), 0);
}

TEST(TextUtf8, EveryUnitRoundTrips) {
    Units vecAll;
    // Starts at 1 because a 0 would end the string. Surrogates are included, since both directions
    // treat them as ordinary three-byte units.
    for (uint32_t un32Unit = 1; un32Unit <= 0xFFFF; ++un32Unit) {
        vecAll.push_back(static_cast<uint16_t>(un32Unit));
    }
    vecAll.push_back(0);
    char* lpszUtf8 = nullptr;
    ASSERT_EQ(G_CharUniToUtf8(vecAll.data(), &lpszUtf8), 1);
    // Both sides are 127 * 1 + 1920 * 2 + 63488 * 3 = 194431 bytes, which ties the measuring
    // function to the real output.
    EXPECT_EQ(strlen(lpszUtf8), static_cast<size_t>(GetUtf8Len(vecAll.data())));
    Units vecBack;
    bool bWritten = false;
    EXPECT_EQ(Utf8ToUni(lpszUtf8, &vecBack, &bWritten), 2 * 0xFFFF);
    free(lpszUtf8);
    // The helper returns units without the terminator, so it is removed before the comparison.
    vecAll.pop_back();
    EXPECT_EQ(vecBack, vecAll);
}

}  // namespace
