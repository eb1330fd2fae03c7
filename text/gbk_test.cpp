/*
 * Pins down GBK conversion from two sides: what the constant tables hold, and how the converters
 * treat odd input, tight buffers and parallel use. Small helpers turn the C-style calls into
 * strings and unit vectors, adding terminators and freeing returned blocks, so the tests can
 * compare whole values. The table tests walk the full code range and count what they find, so a
 * lost or doubled entry changes a total. The converter tests run case lists first, then random
 * texts for which the one-pass functions must equal the route through UCS-2.
 */
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coopkit/text.h"
#include "gtest/gtest.h"
#include "text/gbk_tables.h"

namespace {

using Units = std::vector<uint16_t>;

// Leaves 190 values, one fewer than the 191 columns of a table row: the column for 7F exists but
// belongs to no code.
bool IsTrailByte(uint32_t un32Byte) {
    return un32Byte >= 0x40 && un32Byte <= 0xFE && un32Byte != 0x7F;
}

// Reads the table directly, with no range check: the lead must be 81..FE and the trail 40..FE. For
// D6D0 the row is 0x55 = 85 and the column 0x90 = 144, so the index is 191 * 85 + 144 = 16379.
uint16_t UnitOfCode(uint32_t un32Code) {
    return g_un16UniTable[191 * ((un32Code >> 8) - 0x81) + ((un32Code & 0xFF) - 0x40)];
}

Units GbkToUnits(const std::string& strGbk) {
    // A byte gives at most one unit, so this size also has room for the terminator. The non-zero
    // filler means that the 0 ending the loop below has to come from the converter.
    Units vecOut(strGbk.size() + 1, 0xAAAA);
    // The result is 1 for an empty text too; 0 is left for null arguments.
    EXPECT_EQ(G_CharGbkToUni16(strGbk.c_str(), vecOut.data()), 1);
    Units vecUnits;
    for (const uint16_t* p = vecOut.data(); *p != 0; ++p) vecUnits.push_back(*p);
    return vecUnits;
}

std::string UnitsToGbk(Units vecUnits) {
    // Two bytes per unit is the worst case, plus the NUL. Returning c_str() cuts the string at
    // that NUL, which drops unused filler when some units took one byte.
    std::string strOut(2 * vecUnits.size() + 1, '#');
    vecUnits.push_back(0);
    G_CharUni16ToGbk(&strOut[0], vecUnits.data());
    return strOut.c_str();
}

// G_CharUtf8ToGbk's result, with the text it handed out ("<untouched>" if none).
std::pair<int, std::string> Utf8ToGbk(const std::string& strUtf8) {
    // The marker's address shows whether the converter replaced the pointer. It lies on the stack,
    // so the block is freed only if the pointer has changed.
    char szMarker[] = "<untouched>";
    char* lpszOut = szMarker;
    const int nResult = G_CharUtf8ToGbk(&lpszOut, strUtf8.c_str());
    std::string strOut = lpszOut != nullptr ? lpszOut : "<null>";
    if (lpszOut != szMarker) free(lpszOut);
    return {nResult, strOut};
}

// Uses the same marker scheme as Utf8ToGbk; note that this converter takes the input first and the
// output pointer second.
std::pair<int, std::string> GbkToUtf8(const std::string& strGbk) {
    char szMarker[] = "<untouched>";
    char* lpszOut = szMarker;
    const int nResult = G_CharGbkToUtf8(strGbk.c_str(), &lpszOut);
    std::string strOut = lpszOut != nullptr ? lpszOut : "<null>";
    if (lpszOut != szMarker) free(lpszOut);
    return {nResult, strOut};
}

TEST(TextGbkTable, EveryCodeRoundTripsAndPuaFillsTheGaps) {
    int nDefined = 0;
    // One counter per private use value E000..E864, 0x865 = 2149 in total.
    std::vector<int> vecPuaSeen(0xE865 - 0xE000, 0);
    for (uint32_t un32Lead = 0x81; un32Lead <= 0xFE; ++un32Lead) {
        for (uint32_t un32Trail = 0x40; un32Trail <= 0xFE; ++un32Trail) {
            if (!IsTrailByte(un32Trail)) continue;
            const std::string strCode = {static_cast<char>(un32Lead), static_cast<char>(un32Trail)};
            const Units vecUnits = GbkToUnits(strCode);
            ASSERT_EQ(vecUnits.size(), 1u) << std::hex << un32Lead << " " << un32Trail;
            const uint16_t un16Unit = vecUnits[0];
            if (un16Unit >= 0xE000 && un16Unit <= 0xE864) {
                ++vecPuaSeen[un16Unit - 0xE000];
            } else {
                ++nDefined;
            }
            // Private use values must come back to their code as well, so this check stands
            // outside the branch above.
            ASSERT_EQ(UnitsToGbk(vecUnits), strCode) << std::hex << un32Lead << " " << un32Trail;
        }
    }
    // 126 lead bytes times 190 trail bytes make 23940 codes; without the 2149 private use values
    // 21791 remain.
    EXPECT_EQ(nDefined, 21791);
    // Exactly one hit per value: 0 would be a hole in the range, 2 would be two codes sharing a
    // value, which could not both convert back.
    for (size_t i = 0; i < vecPuaSeen.size(); ++i) {
        ASSERT_EQ(vecPuaSeen[i], 1) << "U+" << std::hex << 0xE000 + i;
    }
}

// Checks the first and last code of the private use groups, where a shifted table shows first.
// AAA1..AFFE is 6 rows of 94 codes, 564 = 0x234, hence E000..E233. F8A1..FEFE adds 7 * 94 = 0x292
// and ends at E4C5. A140..A7A0 adds 7 * 96 = 0x2A0, as 7F is left out, and ends at E765.
TEST(TextGbkTable, PuaGroupBoundaries) {
    struct {
        uint32_t un32Code;
        uint16_t un16Unit;
    } const kCases[] = {
        {0xAAA1, 0xE000},
        {0xAFFE, 0xE233},
        {0xF8A1, 0xE234},
        {0xFEFE, 0xE4C5},
        {0xA140, 0xE4C6},
        {0xA7A0, 0xE765},
        {0xA2AB, 0xE766},
        {0xA2E3, 0xE76C},
        {0xD7FE, 0xE814},
        {0xFE50, 0xE815},
        {0xFEA0, 0xE864},
        // neighbours that GBK defines
        {0xD6D0, 0x4E2D},
        {0xA1A4, 0x00B7},
        {0xA1AA, 0x2014},
        {0xA844, 0x2015},
        {0xA1E9, 0xFFE0},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(UnitOfCode(c.un32Code), c.un16Unit) << std::hex << c.un32Code;
}

// A unit that GBK lacks may still map to something similar, either a two-byte code or a single
// ASCII byte. A "?" means that the unit lies inside the table's blocks but has no substitute.
TEST(TextGbkTable, LookAlikesReplaceMissingCharacters) {
    struct {
        uint16_t un16Unit;
        std::string strGbk;
    } const kSymbols[] = {
        {0x00A2, "\xA1\xE9"},
        {0x00A3, "\xA1\xEA"},
        {0x00A5, "\xA3\xA4"},
        {0x00A6, "|"},
        {0x00AA, "a"},
        {0x00AD, "-"},
        {0x00AF, "\xA1\xA5"},
        {0x00B2, "2"},
        {0x00B3, "3"},
        {0x00B4, "\xA1\xE4"},
        {0x00B5, "\xA6\xCC"},
        {0x00B9, "1"},
        {0x00BA, "o"},
        {0x00C0, "\xA8\xA4"},
        {0x00C1, "\xA8\xA2"},
        {0x00C8, "\xA8\xA8"},
        {0x00C9, "\xA8\xA6"},
        {0x00CA, "\xA8\xBA"},
        {0x00CC, "\xA8\xAC"},
        {0x00CD, "\xA8\xAA"},
        {0x00D0, "D"},
        {0x00D2, "\xA8\xB0"},
        {0x00D3, "\xA8\xAE"},
        {0x00D9, "\xA8\xB4"},
        {0x00DA, "\xA8\xB2"},
        {0x00DC, "\xA8\xB9"},
        {0x00DD, "Y"},
        {0x00DE, "T"},
        {0x00E2, "a"},
        {0x00F0, "e"},
        {0x00FD, "y"},
        {0x00FE, "t"},
        {0x0100, "\xA8\xA1"},
        {0x0112, "\xA8\xA5"},
        {0x011A, "\xA8\xA7"},
        {0x012A, "\xA8\xA9"},
        {0x014C, "\xA8\xAD"},
        {0x016A, "\xA8\xB1"},
        {0x01C1, "\xA1\xCE"},
        {0x01CD, "\xA8\xA3"},
        {0x01CF, "\xA8\xAB"},
        {0x01D1, "\xA8\xAF"},
        {0x01D3, "\xA8\xB3"},
        {0x01D5, "\xA8\xB5"},
        {0x01D7, "\xA8\xB6"},
        {0x01D9, "\xA8\xB7"},
        {0x01DB, "\xA8\xB8"},
        {0x203E, "\xA3\xFE"},
        {0x20AC, "\x80"},
        {0x2218, "\xA1\xE3"},
        {0x223C, "\xA1\xAB"},
        // compatibility ideographs: canonical equivalent, one exception, none from FA2E on
        {0xF900, UnitsToGbk({0x8C48})},
        {0xFA2D, UnitsToGbk({0x9DB4})},
        {0xFA16, "\xD8\x69"},
        {0xFA2E, "?"},
    };
    for (const auto& c : kSymbols) {
        EXPECT_EQ(UnitsToGbk({c.un16Unit}), c.strGbk) << std::hex << c.un16Unit;
    }

    // Enclosed and annotation ideographs give the plain ideograph, in code point order.
    struct {
        // The i-th ideograph of the string belongs to code point un16First + i, so a character
        // added or dropped in the middle shifts the rest of its run.
        uint16_t un16First;
        const char* lpszIdeographs;
    } const kRuns[] = {
        {0x3192, "一二三四上中下甲乙丙丁天地人"},
        {0x322A, "月火水木金土日"},
        {0x3232, "有社名特财祝劳代呼学监企资协祭休自至"},
        {0x3280, "一二三四五六七八九十月火水木金土日株有社名特财祝劳秘男女适优"},
        {0x329F, "注项休写"},
        {0x32A9, "医宗学监企资协夜"},
    };
    int nEnclosed = 0;
    for (const auto& run : kRuns) {
        Units vecUnits;
        // These ideographs take three UTF-8 bytes apiece, so the byte length divided by 3 is the
        // number of code points in the run.
        for (size_t i = 0; i < strlen(run.lpszIdeographs) / 3; ++i, ++nEnclosed) {
            vecUnits.push_back(static_cast<uint16_t>(run.un16First + i));
        }
        // The expected bytes come from converting the plain ideographs themselves, so no GBK codes
        // have to be spelled out here.
        EXPECT_EQ(UnitsToGbk(vecUnits), Utf8ToGbk(run.lpszIdeographs).second)
            << std::hex << run.un16First;
    }
    // 14 + 7 + 18 + 30 + 4 + 8 = 81. The total notices a run whose string has lost or gained
    // characters at its end, which the comparison above would accept.
    EXPECT_EQ(nEnclosed, 81);
    // Between the runs: U+3231 is a GBK character of its own, U+329E has no look-alike.
    EXPECT_EQ(UnitsToGbk({0x3231}), "\xA9\x5A");
    // The run from U+3280 has 30 characters and ends at U+329D, and the next one starts at U+329F,
    // so this one is left over.
    EXPECT_EQ(UnitsToGbk({0x329E}), "?");
}

// Sorts the mapped code points from 80 up into true inverses, whose bytes decode to the same unit,
// and look-alikes, whose bytes do not. The counts catch a substitute that was added or lost
// without a case in the list above.
TEST(TextGbkTable, ReverseTableHoldsExactlyTheInverseAndThe413LookAlikes) {
    int nLookAlikes = 0;
    int nCompat = 0;
    for (uint32_t un32Unit = 0x80; un32Unit <= 0xFFFF; ++un32Unit) {
        char szOut[2] = {};
        // Zero means that the code point lies outside the six blocks, so there is no entry to
        // classify.
        if (G_wctomb(szOut, static_cast<uint16_t>(un32Unit), 2) == 0) continue;
        const uint32_t un32Lead = static_cast<unsigned char>(szOut[0]);
        const uint32_t un32Trail = static_cast<unsigned char>(szOut[1]);
        // A lone "?" is the answer for an unmapped unit. The real question mark is below 80 and
        // not part of this loop.
        if (un32Lead == '?' && un32Trail == 0) continue;
        // The range checks must come before UnitOfCode, which would index outside the table for
        // one-byte results. U+00B2 gives "2", fails the lead test and counts as a look-alike; so
        // does the euro sign with its byte 80.
        const bool bInverse = un32Lead >= 0x81 && un32Lead <= 0xFE && IsTrailByte(un32Trail) &&
                              UnitOfCode(un32Lead << 8 | un32Trail) == un32Unit;
        if (!bInverse) {
            ++nLookAlikes;
            if (un32Unit >= 0xF900) ++nCompat;
        }
    }
    // 413 is the 281 from F900 up plus 132 below: the 51 symbols listed in the previous test and
    // its 81 enclosed ideographs.
    EXPECT_EQ(nLookAlikes, 413);
    EXPECT_EQ(nCompat, 281);
}

// Separates three outcomes. A unit without a GBK form becomes "?" and the text goes on; a unit
// outside the six blocks, or a sequence that is not decoded, ends the output but still counts as
// success; a malformed sequence yields 0 and no output. Literals are split after some escapes
// because a hex escape would swallow a following hex digit such as 5.
TEST(TextGbkConvert, Utf8ToGbkCases) {
    struct {
        const char* lpszName;
        std::string strUtf8;
        // Can be 1 with an empty strGbk: in "Arabic first" a unit was decoded, though it had no
        // place in the output.
        int nResult;
        std::string strGbk;
    } const kCases[] = {
        {"Chinese", "中文", 1, "\xD6\xD0\xCE\xC4"},
        {"middle dot", "a\xC2\xB7z", 1, "a\xA1\xA4z"},
        {"katakana middle dot", "\xE3\x83\xBB!", 1, "?!"},
        {"A with diaeresis", "\xC3\x84rger", 1, "?rger"},
        {"superscript two", "m\xC2\xB2", 1, "m2"},
        {"euro sign",
         "\xE2\x82\xAC"
         "5",
         1,
         "\x80"
         "5"},
        {"PUA", "\xEE\x9D\xAC", 1, "\xA2\xE3"},
        {"Arabic ends the output",
         "ab\xD8\xA7"
         "cd中",
         1, "ab"},
        {"Arabic first", "\xD8\xA7x", 1, ""},
        {"four-byte sequence cuts", "ok\xF0\x9F\x98\x80 tail", 1, "ok"},
        {"overlong zero cuts", "x\xC0\x80y", 1, "x"},
        {"continuation byte first",
         "\x80"
         "abc",
         0, "<untouched>"},
        {"malformed", "ab\xC3\x41", 0, "<untouched>"},
        {"malformed behind the cut", "a\xD8\xA7 b\xE4\xB8", 0, "<untouched>"},
        {"empty", "", 0, "<untouched>"},
    };
    for (const auto& c : kCases) {
        const auto result = Utf8ToGbk(c.strUtf8);
        EXPECT_EQ(result.first, c.nResult) << c.lpszName;
        EXPECT_EQ(result.second, c.strGbk) << c.lpszName;
    }
    // Null arguments are refused before the output pointer is written, so it is still null at the
    // end.
    char* lpszOut = nullptr;
    EXPECT_EQ(G_CharUtf8ToGbk(&lpszOut, nullptr), 0);
    EXPECT_EQ(G_CharUtf8ToGbk(nullptr, "a"), 0);
    EXPECT_EQ(lpszOut, nullptr);
}

// Shows how the walk recovers from a lead byte without a valid trail: the lead is dropped and the
// next byte is taken by itself, so 81 30 gives U+0030. Pairs are formed strictly from the left: 81
// 81 40 is the code 8181 followed by "@", not 81 followed by the code 8140.
TEST(TextGbkConvert, GbkWalkCases) {
    struct {
        const char* lpszName;
        std::string strGbk;
        Units vecUnits;
    } const kCases[] = {
        {"Chinese", "\xD6\xD0\xCE\xC4", {0x4E2D, 0x6587}},
        {"byte 80", "\x80", {0x0080}},
        {"lead before ASCII", "\x81\x30", {0x0030}},
        {"lead before 7F", "\x81\x7F", {0x007F}},
        {"lead at the end", "a\x81", {0x0061}},
        {"FF dropped",
         "\xFF"
         "a\xFF",
         {0x0061}},
        {"lead before FF",
         "\x81\xFF"
         "b",
         {0x0062}},
        {"two codes", "\x81\x81\x40", {UnitOfCode(0x8181), 0x0040}},
        {"PUA", "\xA2\xE3\xFE\xFE", {0xE76C, 0xE4C5}},
        {"empty", "", {}},
    };
    for (const auto& c : kCases) EXPECT_EQ(GbkToUnits(c.strGbk), c.vecUnits) << c.lpszName;

    uint16_t aun16Out[2] = {};
    EXPECT_EQ(G_CharGbkToUni16(nullptr, aun16Out), 0);
    EXPECT_EQ(G_CharGbkToUni16("a", nullptr), 0);
}

TEST(TextGbkConvert, GbkToUtf8Cases) {
    EXPECT_EQ(GbkToUtf8("\xD6\xD0\xCE\xC4"), std::make_pair(1, std::string("中文")));
    // Byte 80 decodes to U+0080, although the euro sign encodes to 80, so a euro sign does not
    // survive the way to GBK and back.
    EXPECT_EQ(GbkToUtf8("\x80"
                        "x"),
              std::make_pair(1, std::string("\xC2\x80"
                                            "x")));
    // Input that yields no unit at all counts as failure here, and the caller's pointer keeps its
    // value. The same bytes return 1 from G_CharGbkToUni16.
    EXPECT_EQ(GbkToUtf8("\xFF"), std::make_pair(0, std::string("<untouched>")));
    EXPECT_EQ(GbkToUtf8("\x81"), std::make_pair(0, std::string("<untouched>")));
    EXPECT_EQ(GbkToUtf8(""), std::make_pair(0, std::string("<untouched>")));
    EXPECT_EQ(G_CharGbkToUtf8("a", nullptr), 0);
}

TEST(TextGbkConvert, RoomRules) {
    const uint16_t kHanzi[] = {0x4E2D, 0x6587, 0};
    char szOut[8];
    memset(szOut, '#', sizeof(szOut));
    // The room includes the NUL: 3 bytes hold one two-byte character and its end, and the second
    // character is left out whole rather than split. The result counts bytes without the NUL.
    EXPECT_EQ(G_wcstombs(szOut, 3, kHanzi), 2u);
    EXPECT_EQ(std::string(szOut, 4), std::string("\xD6\xD0\0#", 4));
    memset(szOut, '#', sizeof(szOut));
    EXPECT_EQ(G_wcstombs(szOut, 1, kHanzi), 0u);
    EXPECT_EQ(std::string(szOut, 2), std::string("\0#", 2));
    EXPECT_EQ(G_wcstombs(szOut, 0, kHanzi), 0u);
    EXPECT_EQ(szOut[0], '\0');

    // A one-byte look-alike still needs G_wctomb's two bytes of room.
    const uint16_t kAsciiThenTwo[] = {0x41, 0x00B2, 0};
    memset(szOut, '#', sizeof(szOut));
    // After "A" two bytes are left, but the next unit needs two and the NUL one more. With room 4
    // the sum 1 + 2 + 1 just fits, even though "2" then fills a single byte.
    EXPECT_EQ(G_wcstombs(szOut, 3, kAsciiThenTwo), 1u);
    EXPECT_STREQ(szOut, "A");
    EXPECT_EQ(G_wcstombs(szOut, 4, kAsciiThenTwo), 2u);
    EXPECT_STREQ(szOut, "A2");

    memset(szOut, '#', sizeof(szOut));
    // On failure the buffer keeps its old content, which the filler shows.
    EXPECT_EQ(G_wctomb(szOut, 0x4E2D, 1), 0);
    EXPECT_EQ(szOut[0], '#');
    EXPECT_EQ(G_wctomb(szOut, 0x0627, 2), 0) << "outside the six blocks";
    EXPECT_EQ(szOut[0], '#');
    EXPECT_EQ(G_wctomb(szOut, 0x00B2, 2), 1);
    // The second byte is set to 0 for a one-byte result, and that is how a reader of the pair
    // tells the two lengths apart.
    EXPECT_EQ(std::string(szOut, 2), std::string("2\0", 2));
    EXPECT_EQ(G_wctomb(nullptr, 0x4E2D, 2), 0);
    EXPECT_EQ(G_wcstombs(nullptr, 3, kHanzi), 0u);
    EXPECT_EQ(G_wcstombs(szOut, 3, nullptr), 0u);

    const uint16_t kEmpty[] = {0};
    const uint16_t kOutside[] = {0x0E01, 0x41, 0};
    EXPECT_EQ(G_CharUni16ToGbk(szOut, kEmpty), 0);
    // The first unit is outside the six blocks and ends the text at once, so the "A" behind it is
    // not reached and the result is the same as for an empty text.
    EXPECT_EQ(G_CharUni16ToGbk(szOut, kOutside), 0);
    EXPECT_EQ(G_CharUni16ToGbk(szOut, kHanzi), 1);
    EXPECT_EQ(G_CharUni16ToGbk(nullptr, kHanzi), 0);
}

// The one-pass converters must agree with the step-by-step route through UCS-2.
TEST(TextGbkConvert, OnePassMatchesTheRouteThroughUcs2) {
    // A fixed seed makes a failing round repeatable. The raw generator output is reduced with %
    // because the standard fixes that sequence, while the results of its distributions may differ
    // between libraries.
    std::mt19937 rng(20240611);
    // Holds whole characters next to fragments, so that joining them makes new sequences: C3
    // followed by 80 is a valid U+00C0 in UTF-8, and also a single code when the text is read as
    // GBK.
    const std::vector<std::string> vecPieces = {"a",
                                                "Z",
                                                "中",
                                                "文",
                                                "\xC2\xB7",
                                                "\xC3\x84",
                                                "\xE2\x82\xAC",
                                                "\xD8\xA7",
                                                "\xEE\x9D\xAC",
                                                "\xF0\x9F\x98\x80",
                                                "\xC0\x80",
                                                "\xC3",
                                                "\xE4\xB8",
                                                "\x80",
                                                "\xFF",
                                                "\x81",
                                                "\xD6",
                                                "\xA2\xE3",
                                                "\x7F",
                                                "\xEF\xBF\xBF",
                                                "\xED\xA0\x80",
                                                "\xFE\xFE",
                                                "0"};
    for (int nRound = 0; nRound < 20000; ++nRound) {
        std::string strText;
        const int nPieces = static_cast<int>(rng() % 8);
        for (int i = 0; i < nPieces; ++i) strText += vecPieces[rng() % vecPieces.size()];

        // UTF-8 to GBK by the two steps.
        uint16_t* pun16Str = nullptr;
        // The result is the size of the units in bytes, two per unit, which is also the most GBK
        // can need; hence nBytes + 1 below. Zero and -1 both mean that no GBK text is expected.
        const int nBytes = G_CharUtf8ToUni(strText.c_str(), &pun16Str);
        std::pair<int, std::string> expected(0, "<untouched>");
        if (nBytes > 0) {
            std::string strGbk(nBytes + 1, '\0');
            // The result is ignored on purpose of the comparison: a text cut at its first unit
            // gives 0 here, but the one-pass converter still reports 1 with an empty string.
            G_CharUni16ToGbk(&strGbk[0], pun16Str);
            expected = {1, strGbk.c_str()};
        }
        // Needed after a malformed text too, since the decoder hands out its block then as well.
        // For an empty text the pointer is still null, which free accepts.
        free(pun16Str);
        ASSERT_EQ(Utf8ToGbk(strText), expected) << testing::PrintToString(strText);

        // GBK to UTF-8 by the two steps.
        Units vecUnits = GbkToUnits(strText);
        std::pair<int, std::string> expectedUtf8(0, "<untouched>");
        // GbkToUnits strips the terminator, so it is put back before encoding. Without units the
        // one-pass converter must leave the marker in place.
        if (!vecUnits.empty()) {
            vecUnits.push_back(0);
            char* lpszUtf8 = nullptr;
            ASSERT_EQ(G_CharUniToUtf8(vecUnits.data(), &lpszUtf8), 1);
            expectedUtf8 = {1, lpszUtf8};
            free(lpszUtf8);
        }
        ASSERT_EQ(GbkToUtf8(strText), expectedUtf8) << testing::PrintToString(strText);
    }
}

TEST(TextGbkConvert, AllMappedCharactersThroughUtf8) {
    // Every GBK code as one text, converted to UTF-8 and back.
    std::string strGbk;
    for (uint32_t un32Lead = 0x81; un32Lead <= 0xFE; ++un32Lead) {
        for (uint32_t un32Trail = 0x40; un32Trail <= 0xFE; ++un32Trail) {
            if (!IsTrailByte(un32Trail)) continue;
            strGbk += static_cast<char>(un32Lead);
            strGbk += static_cast<char>(un32Trail);
        }
    }
    const auto utf8 = GbkToUtf8(strGbk);
    ASSERT_EQ(utf8.first, 1);
    // The 23940 codes form a text of 47880 bytes. It can come back unchanged because no two codes
    // share a unit and no unit falls outside the six blocks, which would cut the text.
    EXPECT_EQ(Utf8ToGbk(utf8.second), std::make_pair(1, strGbk));
}

// The log writer converts on every logging thread at once.
TEST(TextGbkConvert, ThreadsConvertAtTheSameTime) {
    const std::string strUtf8 = "线程 thread \xC2\xB7 中文";
    const std::string strGbk = "\xCF\xDF\xB3\xCC thread \xA1\xA4 \xD6\xD0\xCE\xC4";
    std::vector<int> vecBad(4, 0);
    std::vector<std::thread> vecThreads;
    for (size_t i = 0; i < vecBad.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. A thread writes
        // just its own element of vecBad, whose size stays fixed, so no lock is needed.
        vecThreads.emplace_back([&, i] {
            for (int n = 0; n < 500; ++n) {
                if (Utf8ToGbk(strUtf8) != std::make_pair(1, strGbk)) ++vecBad[i];
                if (GbkToUtf8(strGbk) != std::make_pair(1, strUtf8)) ++vecBad[i];
            }
        });
    }
    // The counters may be read only after the joins, which also keep the captured locals alive
    // while the threads use them.
    for (std::thread& thread : vecThreads) thread.join();
    EXPECT_EQ(vecBad, std::vector<int>(4, 0));
}

}  // namespace
