// Configuration import: repairs "&lt;" and "&gt;" that stand right next to a
// tag (configuration tools tend to escape them), then loads the text through
// an accessor handle.
#include <stdlib.h>
#include <string.h>

#include "coopkit/xml.h"
#include "xml/tokenizer_internal.h"
#include "xml/tree_internal.h"

namespace {

using GNS_COMMSOCKET::xml_internal::XmlCalloc;

const char* const m_lpszRecoverFail = "Special Characters Transformation fail";

// Both entities are four bytes long; each replacement shortens the text by three.
const size_t m_nEntityLen = 4;

// First occurrence of the four-byte entity in [pFrom, pEnd), or null.
const char* FindEntity(const char* pFrom, const char* pEnd, const char* lpszEntity) {
    while (static_cast<size_t>(pEnd - pFrom) >= m_nEntityLen) {
        const void* pAmp = memchr(pFrom, '&', static_cast<size_t>(pEnd - pFrom) - m_nEntityLen + 1);
        if (pAmp == nullptr) return nullptr;
        const char* pHit = static_cast<const char*>(pAmp);
        if (memcmp(pHit, lpszEntity, m_nEntityLen) == 0) return pHit;
        pFrom = pHit + 1;
    }
    return nullptr;
}

// One pass over the nInLen bytes at lpszIn. Occurrences are replaced while
// each one stands right before a '<' or right after a '>' of lpszIn; the first
// one that does not stops the replacing, and it and all after it are copied
// unchanged. Returns true and the output length when something was replaced;
// false leaves lpszOut untouched, so it never needs room for an unchanged copy.
bool EntityRecoverPass(const char* lpszIn, size_t nInLen, const char* lpszEntity, char cReplace,
                       char* lpszOut, size_t* pnOutLen) {
    const char* pEnd = lpszIn + nInLen;
    const char* pCopied = lpszIn;
    char* pOut = lpszOut;
    bool bChanged = false;
    for (const char* pHit = FindEntity(pCopied, pEnd, lpszEntity); pHit != nullptr;
         pHit = FindEntity(pCopied, pEnd, lpszEntity)) {
        const bool bBeforeTag = pHit + m_nEntityLen < pEnd && pHit[m_nEntityLen] == '<';
        const bool bAfterTag = pHit > lpszIn && pHit[-1] == '>';
        if (!bBeforeTag && !bAfterTag) break;
        memcpy(pOut, pCopied, static_cast<size_t>(pHit - pCopied));
        pOut += pHit - pCopied;
        *pOut++ = cReplace;
        pCopied = pHit + m_nEntityLen;
        bChanged = true;
    }
    if (!bChanged) return false;
    memcpy(pOut, pCopied, static_cast<size_t>(pEnd - pCopied));
    pOut += pEnd - pCopied;
    *pOut = '\0';
    *pnOutLen = static_cast<size_t>(pOut - lpszOut);
    return true;
}

}  // namespace

int Config_XmlLabelEntityRecover(char* lpszText, unsigned unLength, unsigned* punNewLength) {
    // Nothing to rewrite: the text is left alone and keeps the length given.
    if (lpszText == nullptr || unLength == 0) {
        if (punNewLength != nullptr) *punNewLength = unLength;
        return 1;
    }
    char* lpszFirst = static_cast<char*>(XmlCalloc(unLength, 1));
    char* lpszSecond = static_cast<char*>(XmlCalloc(unLength, 1));
    if (lpszFirst == nullptr || lpszSecond == nullptr) {
        free(lpszFirst);
        free(lpszSecond);
        return 0;
    }
    // A text that is not NUL-terminated inside its buffer is read up to the
    // buffer's end only.
    const size_t nLen = strnlen(lpszText, unLength);
    size_t nFirst = 0;
    size_t nSecond = 0;
    const bool bFirst = EntityRecoverPass(lpszText, nLen, "&lt;", '<', lpszFirst, &nFirst);
    const bool bSecond = EntityRecoverPass(bFirst ? lpszFirst : lpszText, bFirst ? nFirst : nLen,
                                           "&gt;", '>', lpszSecond, &nSecond);

    unsigned unNewLength = unLength;
    if (bFirst || bSecond) {
        const char* lpszResult = bSecond ? lpszSecond : lpszFirst;
        const size_t nResult = bSecond ? nSecond : nFirst;
        memset(lpszText, 0, unLength);
        memcpy(lpszText, lpszResult, nResult + 1);
        unNewLength = static_cast<unsigned>(nResult);
    }
    if (punNewLength != nullptr) *punNewLength = unNewLength;
    free(lpszFirst);
    free(lpszSecond);
    return 1;
}

int Config_ImportXMLData(GNS_COMMSOCKET::tagXMLElementOper* pOper,
                         GNS_COMMSOCKET::tagXMLElement* pDoc, char* lpszText, unsigned unLength,
                         char* lpszErrorText) {
    if (pOper == nullptr || pDoc == nullptr) return 0;
    unsigned unNewLength = 0;
    if (pDoc->pDocRoot == nullptr) {
        // The handle may still hold the text copy of an earlier failed parse;
        // keep it across the reset so that the release below frees it.
        char* lpszHeld = pDoc->lpszXMLData;
        GNS_COMMSOCKET::THRD_InitXmlFileAccessor(pOper, pDoc);
        pDoc->lpszXMLData = lpszHeld;
    }
    GNS_COMMSOCKET::THRD_ReleaseXmlFileAccessor(pDoc);

    // A text too long to parse is not repaired (that would take two buffers of its
    // size); Load refuses it with its own code.
    if (unLength > GNS_COMMSOCKET::xml_internal::m_nMaxXMLText) {
        unNewLength = unLength;
    } else if (!Config_XmlLabelEntityRecover(lpszText, unLength, &unNewLength)) {
        if (lpszErrorText != nullptr) strcpy(lpszErrorText, m_lpszRecoverFail);
        return 0;
    }
    if (pOper->Load(lpszText, unNewLength, pDoc)) return 1;
    if (lpszErrorText != nullptr) pOper->GetLastError(lpszErrorText);
    return 0;
}
