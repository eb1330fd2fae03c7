// Fuzzes THRD_TvkParseXML on arbitrary text, then writes every tree it accepts with
// THRD_TvkCreateXMLString (compact and indented) and parses the output again.
//
// What must hold for every input:
// - a failed parse returns null with a nonzero code and a line and column inside the
//   text; a successful one returns a well-formed tree (CheckTreeShape);
// - the serializer's counting pass and the length it reports match the string.
//
// The round trip. The serializer writes names, values, texts and clear sections as
// stored, so reading its output gives back the same tree (SameTree: the declaration
// flag is not written, and a value emptied by the declaration trim comes back as a
// bare name) wherever the text it writes tokenizes as the parser first read it. Texts
// always do (they were cut at markup, trimmed, and the parser never stores white
// space alone), and so do clear sections (their content cannot hold the closing
// delimiter). These shapes of tree do not, and are left out of the comparison:
// - an element whose start tag, written as "<" and its name, reads as other markup:
//   a name that begins with "/" (an end tag) or "?" (a declaration), or with
//   "![CDATA[", "!--" or "!DOCTYPE" (a clear section), or an element named "PRE" or
//   "Script" written "<PRE>" or "<Script>" (no attributes, some content);
// - a child element with content, without attributes, named exactly as its parent:
//   it is written "<name>", which the parser reads as a repetition of the parent's
//   own start tag that closes the parent;
// - an element with content whose name, or whose last attribute written before its
//   ">", ends in "/": the "/" and the ">" then read as "/>" (and "</name/>" is not an
//   end tag). A name or value can end in "/" because "/" is an ordinary byte unless
//   ">" follows it;
// - a document whose first node is a text beginning with a UTF-8 byte-order mark (a
//   second mark in the input, the first being skipped): written compact, it begins
//   the output, and the parser skips it there.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "coopkit/xml.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/xml_tree_util.h"

using namespace GNS_COMMSOCKET;

namespace {

bool EndsWithSlash(const char* lpsz) {
    const size_t nLen = lpsz == nullptr ? 0 : strlen(lpsz);
    return nLen > 0 && lpsz[nLen - 1] == '/';
}

bool HasContent(const THRD_TvkXMLElement* pElement) {
    for (int i = 0; i < pElement->nNodeCount; i++) {
        const THRD_TvkXMLNodeType eType = pElement->pNodes[i].eType;
        if (eType != XML_NODE_EMPTY && eType != XML_NODE_ATTRIBUTE) return true;
    }
    return false;
}

// The string the serializer writes last before an element's ">": the value (or name)
// of its last attribute, or its own name when it has none.
const char* LastBeforeClose(const THRD_TvkXMLElement* pElement) {
    const char* lpszLast = pElement->lpszName;
    for (int i = 0; i < pElement->nNodeCount; i++) {
        if (pElement->pNodes[i].eType != XML_NODE_ATTRIBUTE) continue;
        auto* pAttr = static_cast<const THRD_TvkXMLAttribute*>(pElement->pNodes[i].pRecord);
        if (coopkit_fuzz::IsEmpty(pAttr->lpszName)) continue;
        lpszLast = coopkit_fuzz::IsEmpty(pAttr->lpszValue) ? pAttr->lpszName : pAttr->lpszValue;
    }
    return lpszLast;
}

bool HasAttributes(const THRD_TvkXMLElement* pElement) {
    return LastBeforeClose(pElement) != pElement->lpszName;
}

bool StartsWith(const char* lpsz, const char* lpszPrefix) {
    return strncmp(lpsz, lpszPrefix, strlen(lpszPrefix)) == 0;
}

// Whether "<" and the element's name, as the serializer writes them, read as other markup.
bool StartTagReadsAsOtherMarkup(const THRD_TvkXMLElement* pElement) {
    const char* lpszName = pElement->lpszName;
    if (lpszName[0] == '/' || lpszName[0] == '?') return true;
    for (const char* lpszPrefix : {"![CDATA[", "!--", "!DOCTYPE"}) {
        if (StartsWith(lpszName, lpszPrefix)) return true;
    }
    const bool bBare = !HasAttributes(pElement) && HasContent(pElement);
    return bBare && (strcmp(lpszName, "PRE") == 0 || strcmp(lpszName, "Script") == 0);
}

// Whether the serializer's output of this tree reads back as the same tree (see above).
bool WritesBackFaithfully(THRD_TvkXMLElement* pRoot) {
    bool bFaithful = true;
    if (pRoot->nNodeCount > 0 && pRoot->pNodes[0].eType == XML_NODE_TEXT &&
        StartsWith(static_cast<THRD_TvkXMLText*>(pRoot->pNodes[0].pRecord)->lpszText,
                   "\xEF\xBB\xBF")) {
        bFaithful = false;
    }
    coopkit_fuzz::ForEachElement(pRoot, [&bFaithful](THRD_TvkXMLElement* pElement) {
        if (pElement->lpszName == nullptr) return;
        if (StartTagReadsAsOtherMarkup(pElement)) bFaithful = false;
        if (HasContent(pElement) &&
            (EndsWithSlash(pElement->lpszName) || EndsWithSlash(LastBeforeClose(pElement)))) {
            bFaithful = false;
        }
        for (int i = 0; i < pElement->nNodeCount; i++) {
            if (pElement->pNodes[i].eType != XML_NODE_ELEMENT) continue;
            auto* pChild = static_cast<const THRD_TvkXMLElement*>(pElement->pNodes[i].pRecord);
            if (strcmp(pChild->lpszName, pElement->lpszName) == 0 && !HasAttributes(pChild) &&
                HasContent(pChild)) {
                bFaithful = false;
            }
        }
    });
    return bFaithful;
}

const int kMaxIndentedDepth = 64;

int MaxDepth(THRD_TvkXMLElement* pRoot) {
    int nMax = 0;
    std::vector<std::pair<THRD_TvkXMLElement*, int>> vecStack{{pRoot, 0}};
    while (!vecStack.empty()) {
        auto [pElement, nDepth] = vecStack.back();
        vecStack.pop_back();
        if (nDepth > nMax) nMax = nDepth;
        for (int i = 0; i < pElement->nNodeCount; i++) {
            if (pElement->pNodes[i].eType == XML_NODE_ELEMENT) {
                vecStack.push_back(
                    {static_cast<THRD_TvkXMLElement*>(pElement->pNodes[i].pRecord), nDepth + 1});
            }
        }
    }
    return nMax;
}

void CheckWriteAndReread(THRD_TvkXMLElement* pRoot, int bFormatted, bool bFaithful) {
    int nLen = -1;
    char* lpszOut = THRD_TvkCreateXMLString(pRoot, bFormatted, &nLen);
    FUZZ_CHECK(lpszOut != nullptr);
    FUZZ_CHECK(nLen >= 0 && strlen(lpszOut) == static_cast<size_t>(nLen));
    FUZZ_CHECK(THRD_TvkCreateXMLStringR(pRoot, nullptr, bFormatted ? 0 : -1) == nLen);

    THRD_TvkXMLResults stResults = {};
    THRD_TvkXMLElement* pAgain = THRD_TvkParseXML(lpszOut, &stResults);
    if (bFaithful) {
        FUZZ_CHECK(pAgain != nullptr);
        FUZZ_CHECK(coopkit_fuzz::SameTree(pRoot, pAgain));
    }
    if (pAgain != nullptr) THRD_TvkDeleteRoot(pAgain);
    free(lpszOut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string strText(reinterpret_cast<const char*>(pData), nSize);
    THRD_TvkXMLResults stResults = {XML_ERROR_NONE, -7, -7};
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(strText.c_str(), &stResults);
    if (pRoot == nullptr) {
        FUZZ_CHECK(stResults.eError != XML_ERROR_NONE);
        // The stopping point lies within the text the parser read (up to its NUL).
        const size_t nTextLen = strlen(strText.c_str());
        size_t nLines = 1;
        for (size_t i = 0; i < nTextLen; i++) nLines += strText[i] == '\n';
        FUZZ_CHECK(stResults.nLine >= 1 && static_cast<size_t>(stResults.nLine) <= nLines);
        FUZZ_CHECK(stResults.nColumn >= 1 &&
                   static_cast<size_t>(stResults.nColumn) <= nTextLen + 1);
        FUZZ_CHECK(strcmp(THRD_TvkGetError(stResults.eError), "No error") != 0);
        return 0;
    }
    FUZZ_CHECK(stResults.eError == XML_ERROR_NONE);
    FUZZ_CHECK(stResults.nLine == -7 && stResults.nColumn == -7);
    coopkit_fuzz::CheckTreeShape(pRoot);

    const bool bFaithful = WritesBackFaithfully(pRoot);
    CheckWriteAndReread(pRoot, 0, bFaithful);
    // Indented output puts one TAB per level before every line, so its size grows with
    // depth times nodes; deep trees are checked in compact form only, to keep the
    // fuzzer fast.
    if (MaxDepth(pRoot) <= kMaxIndentedDepth) CheckWriteAndReread(pRoot, 1, bFaithful);
    THRD_TvkDeleteRoot(pRoot);
    return 0;
}
