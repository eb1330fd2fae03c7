// Cross-check of the built-in tables against the system's own CP936 converter.
#include <iconv.h>

#include <string>
#include <vector>

#include "coopkit/text.h"
#include "gtest/gtest.h"
#include "text/gbk_tables.h"

namespace {

class SystemConverter {
  public:
    SystemConverter(const char* lpszTo, const char* lpszFrom)
        : m_hConv(iconv_open(lpszTo, lpszFrom)) {}
    ~SystemConverter() {
        if (IsOpen()) iconv_close(m_hConv);
    }
    SystemConverter(const SystemConverter&) = delete;
    SystemConverter& operator=(const SystemConverter&) = delete;

    bool IsOpen() const { return m_hConv != reinterpret_cast<iconv_t>(-1); }

    // The whole input converted, or false if the converter refuses any of it.
    bool Convert(const std::string& strIn, std::string* pstrOut) {
        iconv(m_hConv, nullptr, nullptr, nullptr, nullptr);
        std::string strCopy = strIn;
        char szOut[16];
        char* pIn = &strCopy[0];
        size_t unInLeft = strCopy.size();
        char* pOut = szOut;
        size_t unOutLeft = sizeof(szOut);
        if (iconv(m_hConv, &pIn, &unInLeft, &pOut, &unOutLeft) == static_cast<size_t>(-1)) {
            return false;
        }
        pstrOut->assign(szOut, pOut - szOut);
        return unInLeft == 0;
    }

  private:
    iconv_t m_hConv;
};

std::string Utf16Le(uint32_t un32Unit) {
    return {static_cast<char>(un32Unit & 0xFF), static_cast<char>(un32Unit >> 8)};
}

std::string Hex(const std::string& strBytes) {
    std::string strOut;
    char szByte[4];
    for (unsigned char ch : strBytes) {
        snprintf(szByte, sizeof(szByte), "%02X ", ch);
        strOut += szByte;
    }
    return strOut.empty() ? "(refused)" : strOut.substr(0, strOut.size() - 1);
}

// Every code GBK defines decodes as the system converter decodes it. The one byte
// on which the two differ: 80 stands alone here as U+0080, while the system
// reads it as the euro sign (which the tables send the other way, U+20AC -> 80).
TEST(TextGbkIconv, DefinedCodesDecodeAsTheSystemDoes) {
    SystemConverter conv("UTF-16LE", "CP936");
    if (!conv.IsOpen()) GTEST_SKIP() << "the system converter lacks CP936";

    std::vector<std::string> vecDifferences;
    int nDefined = 0;
    for (uint32_t un32Lead = 0x81; un32Lead <= 0xFE; ++un32Lead) {
        for (uint32_t un32Trail = 0x40; un32Trail <= 0xFE; ++un32Trail) {
            if (un32Trail == 0x7F) continue;
            const uint16_t un16Ours =
                g_un16UniTable[kun32GbkRowSize * (un32Lead - 0x81) + (un32Trail - 0x40)];
            if (un16Ours >= 0xE000 && un16Ours <= 0xE864) continue;  // not defined by GBK
            ++nDefined;
            const std::string strCode = {static_cast<char>(un32Lead), static_cast<char>(un32Trail)};
            std::string strSystem;
            if (!conv.Convert(strCode, &strSystem) || strSystem != Utf16Le(un16Ours)) {
                vecDifferences.push_back(Hex(strCode) + ": " + Hex(Utf16Le(un16Ours)) + " vs " +
                                         Hex(strSystem));
            }
        }
    }
    EXPECT_EQ(nDefined, 21791);
    EXPECT_EQ(vecDifferences, std::vector<std::string>{});

    std::string strSystem;
    ASSERT_TRUE(conv.Convert("\x80", &strSystem));
    EXPECT_EQ(strSystem, Utf16Le(0x20AC));
    uint16_t aun16Ours[2] = {};
    G_CharGbkToUni16("\x80", aun16Ours);
    EXPECT_EQ(aun16Ours[0], 0x0080);
}

// Where the system converter encodes a code point of the six blocks, the tables
// give the same bytes. The system refuses the private use values and the
// look-alikes, which the tables add on purpose; those are not compared.
TEST(TextGbkIconv, EncodableCodePointsEncodeAsTheSystemDoes) {
    SystemConverter conv("CP936", "UTF-16LE");
    if (!conv.IsOpen()) GTEST_SKIP() << "the system converter lacks CP936";

    std::vector<std::string> vecDifferences;
    int nCompared = 0;
    for (uint32_t un32Unit = 0x80; un32Unit <= 0xFFFF; ++un32Unit) {
        if (un32Unit >= 0xD800 && un32Unit <= 0xDFFF) continue;
        std::string strSystem;
        if (!conv.Convert(Utf16Le(un32Unit), &strSystem)) continue;
        char szOurs[2] = {};
        if (G_wctomb(szOurs, static_cast<uint16_t>(un32Unit), 2) == 0) {
            vecDifferences.push_back("U+" + Hex(Utf16Le(un32Unit)) + ": outside vs " +
                                     Hex(strSystem));
            continue;
        }
        ++nCompared;
        const std::string strOurs(szOurs, szOurs[1] == 0 ? 1 : 2);
        if (strOurs != strSystem) {
            vecDifferences.push_back("U+" + Hex(Utf16Le(un32Unit)) + ": " + Hex(strOurs) + " vs " +
                                     Hex(strSystem));
        }
    }
    EXPECT_GE(nCompared, 21791);
    EXPECT_EQ(vecDifferences, std::vector<std::string>{});
}

}  // namespace
