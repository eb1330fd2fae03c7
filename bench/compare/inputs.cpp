/*
 * Builds the texts and XML documents that the contenders convert or parse. The text set is made on
 * first use and shared from then on: the GBK form is generated first and the UTF-8 form is
 * converted from it, so both hold the same characters. The XML builders return a new string on
 * each call, the large one by appending recursive sections until a size is reached. Random choices
 * come from generators with constant seeds, so the order of the draws is part of the input: adding
 * or moving one changes what follows it.
 */
#include "bench/compare/inputs.h"

#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>

namespace compare {

namespace {

// Ends the process with status 2 on failure, so the caller can use the result unchecked.
std::string IconvOrDie(const char* lpszTo, const char* lpszFrom, const std::string& strIn) {
    iconv_t hConv = iconv_open(lpszTo, lpszFrom);
    if (hConv == reinterpret_cast<iconv_t>(-1)) {
        fprintf(stderr, "iconv lacks %s -> %s\n", lpszFrom, lpszTo);
        exit(2);
    }
    // Twice the input is enough for the call made here: a two-byte GBK character becomes three
    // bytes of UTF-8, and ASCII stays at one.
    std::string strOut(strIn.size() * 2 + 16, '\0');
    char* pIn = const_cast<char*>(strIn.data());
    size_t unInLeft = strIn.size();
    char* pOut = &strOut[0];
    size_t unOutLeft = strOut.size();
    if (iconv(hConv, &pIn, &unInLeft, &pOut, &unOutLeft) == static_cast<size_t>(-1)) {
        fprintf(stderr, "iconv failed on the generated text\n");
        exit(2);
    }
    iconv_close(hConv);
    // iconv lowers unOutLeft by what it writes, so the difference is the length of the text and
    // the unused zero bytes are cut off.
    strOut.resize(strOut.size() - unOutLeft);
    return strOut;
}

STTextInputs_ MakeTextInputs() {
    STTextInputs_ stIn;
    std::mt19937 rng(936);
    // GB2312 characters (rows B0..F7, trails A1..FE; D7FA..D7FE are undefined), which
    // every contender maps alike. Seven of ten characters are Chinese.
    size_t unUtf8Size = 0;
    // Counts the size the text will have in UTF-8, which does not exist yet. The last run can add
    // up to 8 * 3 = 24 bytes, so the result may pass 8 MiB slightly.
    while (unUtf8Size < (8u << 20)) {
        if (rng() % 10 < 7) {
            for (int n = 1 + rng() % 8; n > 0; --n) {
                unsigned int unLead = 0xB0 + rng() % (0xF7 - 0xB0 + 1);
                unsigned int unTrail = 0xA1 + rng() % 94;
                // Folds the undefined trails FA..FE onto EA..EE of the same row, without drawing
                // again.
                if (unLead == 0xD7 && unTrail >= 0xFA) unTrail -= 0x10;
                stIn.strGbk += static_cast<char>(unLead);
                stIn.strGbk += static_cast<char>(unTrail);
                unUtf8Size += 3;
            }
        } else {
            int nLetters = 2 + rng() % 7;
            for (int n = nLetters; n > 0; --n) stIn.strGbk += static_cast<char>('a' + rng() % 26);
            stIn.strGbk += rng() % 6 == 0 ? '\n' : ' ';
            unUtf8Size += static_cast<size_t>(nLetters) + 1;
        }
    }
    stIn.strUtf8 = IconvOrDie("UTF-8", "GBK", stIn.strGbk);
    // A line as the log writer hands it over: prefix, location and a Chinese message.
    stIn.strLogLine =
        "[ERROR][2024-03-05 07:08:09.045][0x7f3a1b2c][worker.cpp:42]"
        "\xe9\x85\x8d\xe7\xbd\xae\xe5\xb7\xb2\xe5\x8a\xa0\xe8\xbd\xbd x=5 ok";
    while (stIn.strLogLine.size() < 89) stIn.strLogLine += '.';
    stIn.strBytes.resize(16u << 20);
    for (char& ch : stIn.strBytes) ch = static_cast<char>(rng());
    return stIn;
}

// A section of nested elements down to depth 4, three children per level, leaves of
// two attributes each.
void AppendSection(std::string* pXML, int nDepth, int* pnCounter, std::mt19937* pRng) {
    // The counter is shared through the whole recursion and across sections, so ids are unique and
    // rise in document order.
    const int n = (*pnCounter)++;
    const std::string strN = std::to_string(n);
    *pXML += "<node" + std::to_string(nDepth) + " id=\"" + strN + "\" name='item " + strN + "'>";
    *pXML += "text of item " + strN + ", a few more words";
    if ((*pRng)() % 50 == 0) *pXML += "<!-- note " + strN + " -->";
    // One section started at depth 1 has 1 + 3 + 9 + 27 = 40 nodes, and the 27 deepest hold two
    // leaves each, which makes 94 elements.
    if (nDepth < 4) {
        for (int i = 0; i < 3; i++) AppendSection(pXML, nDepth + 1, pnCounter, pRng);
    } else {
        for (int i = 0; i < 2; i++) {
            *pXML += "<leaf k=\"" + std::to_string(i) + "\" v=\"" +
                     std::to_string((*pRng)() % 1000) + "\"/>";
        }
    }
    *pXML += "</node" + std::to_string(nDepth) + ">\n";
}

}  // namespace

const STTextInputs_& TextInputs() {
    // Initialised by the first call, even if threads race for it; the reference stays valid until
    // the program exits.
    static const STTextInputs_ stIn = MakeTextInputs();
    return stIn;
}

std::string ConfigDocument() {
    std::string strXML =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- logging and endpoint settings of one process -->\n"
        "<opt>\n"
        "  <OutputMode>FILE</OutputMode>\n"
        "  <Level>ALL</Level>\n"
        "  <Path>/var/log/app</Path>\n";
    // The size is tested before each append, so the document may pass 980 bytes by part of an
    // endpoint and the closing tag.
    for (int i = 0; strXML.size() < 980; i++) {
        strXML += "  <endpoint id='" + std::to_string(i) + "' port=\"" + std::to_string(8706 + i) +
                  "\" host=\"127.0.0.1\">peer " + std::to_string(i) + "</endpoint>\n";
    }
    return strXML + "</opt>\n";
}

std::string LargeDocument() {
    std::string strXML = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n";
    std::mt19937 rng(4711);
    int nCounter = 0;
    while (strXML.size() < (10u << 20)) AppendSection(&strXML, 1, &nCounter, &rng);
    return strXML + "</root>\n";
}

std::string WideDocument(int nChildren) {
    std::string strXML = "<wide>";
    // Each child takes the four bytes of "<c/>", and the 16 cover the 13 bytes of the outer tags,
    // so the appends need no reallocation.
    strXML.reserve(static_cast<size_t>(nChildren) * 4 + 16);
    for (int i = 0; i < nChildren; i++) strXML += "<c/>";
    return strXML + "</wide>";
}

}  // namespace compare
