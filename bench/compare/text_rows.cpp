// Text conversions beside ICU, glibc iconv and OpenSSL. Every contender allocates its
// output at the worst-case size on each call and frees it, as the library's callers do.
#include <iconv.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/compare/inputs.h"
#include "bench/compare/rows.h"
#include "coopkit/text.h"

namespace compare {

namespace {

// A contender converts the input and, when pOut is not null, hands back its output.
using Contender = std::function<void(const std::string& strIn, std::string* pOut)>;

// A contender with the name its row shows. The name is a borrowed pointer, so it has to outlive
// the comparison; TextRows passes literals.
struct STContender_ {
    const char* lpszName;
    Contender fnRun;
};

// Measures coopkit and each anchor on strIn, checks that every output equals
// coopkit's, and adds one row per anchor (the first anchor carries the goal).
void CompareRow(CReport* pReport, const std::string& strRow, const std::string& strIn,
                const Contender& fnOurs, const std::vector<STContender_>& vecAnchors, double dGoal,
                double dBudget = 0.4) {
    std::string strOurs;
    // One untimed call produces the reference output. The timed runs pass null instead, which
    // leaves the copy made by Keep out of the measurement.
    fnOurs(strIn, &strOurs);
    std::vector<std::function<void()>> vecRuns{[&] { fnOurs(strIn, nullptr); }};
    for (const STContender_& stAnchor : vecAnchors) {
        std::string strTheirs;
        stAnchor.fnRun(strIn, &strTheirs);
        // A difference is recorded but does not stop the row: the anchor is still timed and
        // listed, and the run fails at the end.
        if (strTheirs != strOurs) {
            pReport->Mismatch(strRow + ": coopkit output differs from " + stAnchor.lpszName);
        }
        // stAnchor refers to the element inside vecAnchors, not to a copy local to the loop, so
        // the capture is still valid when MedianRates calls it.
        vecRuns.push_back([&] { stAnchor.fnRun(strIn, nullptr); });
    }
    // Work is counted in input bytes and decimal megabytes, so 8 MiB enters as about 8.39. Rates
    // of one row are comparable because every contender gets the same input.
    const std::vector<double> vecRates =
        MedianRates(vecRuns, static_cast<double>(strIn.size()) / 1e6, dBudget);
    for (size_t i = 0; i < vecAnchors.size(); i++) {
        // coopkit was put first into vecRuns, which shifts the rate of anchor i to index i + 1.
        pReport->Add({strRow, "MB/s", vecRates[0], vecAnchors[i].lpszName, vecRates[i + 1],
                      i == 0 ? dGoal : 0.0, false});
    }
}

// Copies the output before the caller frees its block; a null pOut marks a timed run and costs
// only this test.
void Keep(std::string* pOut, const void* pData, size_t unBytes) {
    if (pOut != nullptr) pOut->assign(static_cast<const char*>(pData), unBytes);
}

// glibc iconv into a new block of unOutSize bytes.
Contender Iconv(const char* lpszTo, const char* lpszFrom, size_t (*pfnOutSize)(size_t)) {
    // Copies of the returned function share one conversion descriptor, closed once when the last
    // copy goes. iconv_open reports failure as (iconv_t)-1, which must not be passed to
    // iconv_close.
    std::shared_ptr<void> pConv(iconv_open(lpszTo, lpszFrom), [](iconv_t hConv) {
        if (hConv != reinterpret_cast<iconv_t>(-1)) iconv_close(hConv);
    });
    return [pConv, pfnOutSize](const std::string& strIn, std::string* pOut) {
        const size_t unOutSize = pfnOutSize(strIn.size());
        char* pBlock = static_cast<char*>(malloc(unOutSize));
        char* pIn = const_cast<char*>(strIn.data());
        size_t unInLeft = strIn.size();
        char* pTarget = pBlock;
        size_t unOutLeft = unOutSize;
        // Puts the descriptor back into its initial state, so that nothing left from the previous
        // call affects this one.
        iconv(pConv.get(), nullptr, nullptr, nullptr, nullptr);
        iconv(pConv.get(), &pIn, &unInLeft, &pTarget, &unOutLeft);
        *pTarget = '\0';
        // iconv has moved pTarget past the last byte written, so the distance is the output
        // length. A conversion that stopped early gives a shorter output, which CompareRow
        // reports.
        Keep(pOut, pBlock, static_cast<size_t>(pTarget - pBlock));
        free(pBlock);
    };
}

// ICU's converter pair, UTF-8 <-> a code page, without a UTF-16 string in between
// (ucnv_convertEx takes its fast direct path where ICU has one).
Contender IcuConvert(const char* lpszTo, const char* lpszFrom, size_t (*pfnOutSize)(size_t)) {
    UErrorCode eErr = U_ZERO_ERROR;
    std::shared_ptr<UConverter> pTo(ucnv_open(lpszTo, &eErr), ucnv_close);
    std::shared_ptr<UConverter> pFrom(ucnv_open(lpszFrom, &eErr), ucnv_close);
    // ICU functions return at once when the error code already holds a failure, so one test covers
    // both opens.
    if (U_FAILURE(eErr)) {
        fprintf(stderr, "ICU lacks %s or %s: %s\n", lpszTo, lpszFrom, u_errorName(eErr));
        exit(2);
    }
    return [pTo, pFrom, pfnOutSize](const std::string& strIn, std::string* pOut) {
        const size_t unOutSize = pfnOutSize(strIn.size());
        char* pBlock = static_cast<char*>(malloc(unOutSize));
        char* pTarget = pBlock;
        const char* pSource = strIn.data();
        UErrorCode eErr = U_ZERO_ERROR;
        // The limit holds back one byte for the terminator. The null pivot arguments make ICU use
        // its own intermediate buffer, and the two 1s stand for reset and flush: each call is a
        // complete text of its own.
        ucnv_convertEx(pTo.get(), pFrom.get(), &pTarget, pBlock + unOutSize - 1, &pSource,
                       pSource + strIn.size(), nullptr, nullptr, nullptr, nullptr, 1, 1, &eErr);
        *pTarget = '\0';
        // A failed conversion hands back an empty output, which then differs from coopkit's.
        Keep(pOut, pBlock, U_SUCCESS(eErr) ? static_cast<size_t>(pTarget - pBlock) : 0);
        free(pBlock);
    };
}

// For UTF-8 to GBK: a Chinese character shrinks from three bytes to two and ASCII keeps its one,
// so only the terminator is extra.
size_t SameSize(size_t unIn) {
    return unIn + 1;
}
// For ASCII to UTF-16 each byte becomes two, the worst case here; GBK to UTF-8 grows only from two
// to three. The extra 2 leave room for a terminator.
size_t DoubleSize(size_t unIn) {
    return 2 * unIn + 2;
}

void Utf8ToGbkCoopkit(const std::string& strIn, std::string* pOut) {
    // Starting from null keeps the free below valid even when the conversion sets no block.
    char* lpszOut = nullptr;
    if (G_CharUtf8ToGbk(&lpszOut, strIn.c_str()) == 1) Keep(pOut, lpszOut, strlen(lpszOut));
    free(lpszOut);
}

void GbkToUtf8Coopkit(const std::string& strIn, std::string* pOut) {
    char* lpszOut = nullptr;
    if (G_CharGbkToUtf8(strIn.c_str(), &lpszOut) == 1) Keep(pOut, lpszOut, strlen(lpszOut));
    free(lpszOut);
}

void Utf8ToUcs2Coopkit(const std::string& strIn, std::string* pOut) {
    uint16_t* pun16Out = nullptr;
    // The result is used as a length in bytes, not in 16-bit units, and goes to Keep unscaled;
    // zero or less leaves the output empty.
    const int nBytes = G_CharUtf8ToUni(strIn.c_str(), &pun16Out);
    if (nBytes > 0) Keep(pOut, pun16Out, static_cast<size_t>(nBytes));
    free(pun16Out);
}

void Utf8ToUcs2Icu(const std::string& strIn, std::string* pOut) {
    // UTF-8 never decodes to more UTF-16 units than it has bytes, so this holds any input plus a
    // terminator.
    const int32_t nCapacity = static_cast<int32_t>(strIn.size()) + 1;
    UChar* pBlock = static_cast<UChar*>(malloc(sizeof(UChar) * static_cast<size_t>(nCapacity)));
    int32_t nUnits = 0;
    UErrorCode eErr = U_ZERO_ERROR;
    u_strFromUTF8(pBlock, nCapacity, &nUnits, strIn.data(), static_cast<int32_t>(strIn.size()),
                  &eErr);
    // nUnits counts 16-bit units, hence the scaling to bytes. The units are in the machine's byte
    // order, so they match the UTF-16LE output of iconv on a little-endian machine.
    Keep(pOut, pBlock, U_SUCCESS(eErr) ? sizeof(UChar) * static_cast<size_t>(nUnits) : 0);
    free(pBlock);
}

void Base64EncodeCoopkit(const std::string& strIn, std::string* pOut) {
    char* lpszOut = nullptr;
    int nLen = 0;
    // The Base64 functions signal success with 0, where the GBK conversions above use 1.
    if (G_base64Encode(reinterpret_cast<const unsigned char*>(strIn.data()),
                       static_cast<uint32_t>(strIn.size()), &lpszOut, &nLen) == 0) {
        Keep(pOut, lpszOut, static_cast<size_t>(nLen));
        free(lpszOut);
    }
}

void Base64EncodeOpenssl(const std::string& strIn, std::string* pOut) {
    // Four characters for each started group of three bytes, plus the terminator that
    // EVP_EncodeBlock writes: 16777216 bytes need 4 * 5592406 + 1 = 22369625.
    auto* pBlock = static_cast<unsigned char*>(malloc(4 * ((strIn.size() + 2) / 3) + 1));
    const int nLen = EVP_EncodeBlock(pBlock, reinterpret_cast<const unsigned char*>(strIn.data()),
                                     static_cast<int>(strIn.size()));
    Keep(pOut, pBlock, static_cast<size_t>(nLen));
    free(pBlock);
}

void Base64DecodeCoopkit(const std::string& strIn, std::string* pOut) {
    unsigned char* pBytes = nullptr;
    int nLen = 0;
    if (G_base64Decode(strIn.data(), static_cast<uint32_t>(strIn.size()), &pBytes, &nLen) == 0) {
        Keep(pOut, pBytes, static_cast<size_t>(nLen));
        free(pBytes);
    }
}

// EVP_DecodeBlock counts the zero bytes that padding stands for; they are cut here.
void Base64DecodeOpenssl(const std::string& strIn, std::string* pOut) {
    auto* pBlock = static_cast<unsigned char*>(malloc(3 * (strIn.size() / 4) + 1));
    int nLen = EVP_DecodeBlock(pBlock, reinterpret_cast<const unsigned char*>(strIn.data()),
                               static_cast<int>(strIn.size()));
    // Takes off one byte per trailing '='. The text of 16 MiB ends in "==", so 16777218 decoded
    // bytes become 16777216. The tests on nLen keep a failure, which is negative, as it is.
    for (size_t i = strIn.size(); nLen > 0 && i > 0 && strIn[i - 1] == '='; i--) nLen--;
    Keep(pOut, pBlock, nLen > 0 ? static_cast<size_t>(nLen) : 0);
    free(pBlock);
}

}  // namespace

void TextRows(CReport* pReport) {
    const STTextInputs_& stIn = TextInputs();
    // The row name below promises 89 bytes. MakeTextInputs only pads a shorter line, so an edit
    // that makes the text longer is caught here.
    if (stIn.strLogLine.size() != 89) {
        pReport->Mismatch("the log line input is not 89 bytes");
        return;
    }
    // Both converters are opened once and serve two rows, so opening them is not part of the
    // measured time.
    const Contender fnIcuToGbk = IcuConvert("GBK", "UTF-8", SameSize);
    const Contender fnIconvToGbk = Iconv("GBK", "UTF-8", SameSize);
    CompareRow(pReport, "G_CharUtf8ToGbk 8 MiB", stIn.strUtf8, Utf8ToGbkCoopkit,
               {{"ICU ucnv_convertEx", fnIcuToGbk}, {"iconv", fnIconvToGbk}}, 1.0);
    CompareRow(pReport, "G_CharUtf8ToGbk 89-byte line", stIn.strLogLine, Utf8ToGbkCoopkit,
               {{"ICU ucnv_convertEx", fnIcuToGbk}, {"iconv", fnIconvToGbk}}, 1.0, 0.25);
    // iconv stands first because CompareRow gives the goal, here 2x, to the first anchor only.
    CompareRow(pReport, "G_CharGbkToUtf8 8 MiB", stIn.strGbk, GbkToUtf8Coopkit,
               {{"iconv", Iconv("UTF-8", "GBK", DoubleSize)},
                {"ICU ucnv_convertEx", IcuConvert("UTF-8", "GBK", DoubleSize)}},
               2.0);
    // Naming the byte order in "UTF-16LE" makes iconv write no byte order mark, which would
    // otherwise make the outputs differ.
    CompareRow(
        pReport, "G_CharUtf8ToUni 8 MiB", stIn.strUtf8, Utf8ToUcs2Coopkit,
        {{"ICU u_strFromUTF8", Utf8ToUcs2Icu}, {"iconv", Iconv("UTF-16LE", "UTF-8", DoubleSize)}},
        1.0);
    CompareRow(pReport, "G_base64Encode 16 MiB", stIn.strBytes, Base64EncodeCoopkit,
               {{"OpenSSL EVP_EncodeBlock", Base64EncodeOpenssl}}, 1.0);
    std::string strBase64;
    // OpenSSL encodes the input of the decode row, so an error in coopkit's encoder cannot be
    // hidden by a matching one in its decoder.
    Base64EncodeOpenssl(stIn.strBytes, &strBase64);
    std::string strDecoded;
    Base64DecodeCoopkit(strBase64, &strDecoded);
    if (strDecoded != stIn.strBytes)
        pReport->Mismatch("G_base64Decode does not give the bytes back");
    CompareRow(pReport, "G_base64Decode 16 MiB", strBase64, Base64DecodeCoopkit,
               {{"OpenSSL EVP_DecodeBlock", Base64DecodeOpenssl}}, 1.0);
}

}  // namespace compare
