// XML parser: builds a tree of the document model from tokens, one element at a time.
#include <stdlib.h>
#include <string.h>

#include "coopkit/xml.h"
#include "xml/tokenizer_internal.h"

namespace GNS_COMMSOCKET {

namespace {

struct STXMLErrorText_ {
    int nCode;
    const char* lpszText;
};

// Code 0 is answered before the table is searched; the search starts at the second pair.
const STXMLErrorText_ errs[] = {
    {XML_ERROR_NONE, "No error"},
    {XML_ERROR_NO_DATA, "No XML data"},
    {XML_ERROR_FIRST_NOT_START_TAG, "First token not start tag"},
    {XML_ERROR_MISSING_START_NAME, "Missing start tag name"},
    {XML_ERROR_MISSING_END_NAME, "Missing end tag name"},
    {XML_ERROR_UNMATCHED_QUOTE, "Unmatched quote"},
    {XML_ERROR_UNMATCHED_END_TAG, "Unmatched end tag"},
    {XML_ERROR_UNEXPECTED_TOKEN, "Unexpected token found"},
    {XML_ERROR_INVALID_TAG, "Invalid tag found"},
    {XML_ERROR_NO_ELEMENTS, "No elements found"},
    {-1, nullptr},
};

const int kGrowBy = 5;

const char m_szUtf8Bom[] = "\xEF\xBB\xBF";

enum EPosition { IN_TAG, IN_CONTENT };
enum EAttributeState { EXPECT_NAME, HAVE_NAME, HAVE_EQUALS };

// A stored element name matches a name in the input when the input begins with it.
inline bool OwnNameMatches(const char* lpszInput, const char* lpszElementName) {
    return strncmp(lpszInput, lpszElementName, strlen(lpszElementName)) == 0;
}

// In a declaration a "?" that ends a name or value is the declaration's own closing mark.
inline void DeclarationTrim(const THRD_TvkXMLElement* pElement, const char* lpszText, int* pnLen) {
    if (pElement->bDeclaration == 1 && *pnLen > 0 && lpszText[*pnLen - 1] == '?') (*pnLen)--;
}

// Copy of nLen input bytes. A length of 0 (a declaration value that was "?" alone) gives
// the empty string; THRD_TvkStrdup would read 0 as "the rest of the input".
inline char* CopyInput(const char* lpszInput, int nLen) {
    return THRD_TvkStrdup(nLen > 0 ? lpszInput : "", nLen);
}

// One element being parsed: where in it we are and what is pending. Only the element's
// own start tag and content need this; an ancestor resumes in content with nothing
// pending, so the way back up is the elements' parent pointers and no stack is kept.
class CElementParse {
  public:
    CElementParse(THRD_TvkXML* pXML, THRD_TvkXMLElement* pTop) : m_pXML(pXML), m_pTop(pTop) {}

    int Run();

  private:
    // Sets the error and returns 0, the "parsing stops" outcome.
    int Fail(THRD_TvkXMLError eError) {
        m_pXML->eError = eError;
        return 0;
    }
    void EnterChild(THRD_TvkXMLElement* pChild) {
        m_pElement = pChild;
        m_ePosition = IN_TAG;
        m_eAttribute = EXPECT_NAME;
    }
    void Log(const char* lpszFormat) {
        g_GLogger_PlatFormLog(lpszFormat, static_cast<void*>(m_pElement->lpszName),
                              m_pElement->lpszName);
    }
    bool AddAttribute(const char* lpszName, int nNameLen, const char* lpszValue, int nValueLen);
    bool FlushText(const char* lpszMarkup);
    int OnTag(THRD_TvkTokenType eType, const THRD_TvkNextToken& stToken, int nLen);
    int OnContent(THRD_TvkTokenType eType, const THRD_TvkNextToken& stToken);
    int OnStartTag(THRD_TvkTokenType eType);
    int OnEndTag();
    int Unwind();

    // Outcomes of a step besides 0 (stop): go on, or the current element is complete.
    static const int kContinue = 2;
    static const int kComplete = 1;

    THRD_TvkXML* m_pXML;
    THRD_TvkXMLElement* m_pTop;
    THRD_TvkXMLElement* m_pElement = nullptr;
    EPosition m_ePosition = IN_TAG;
    EAttributeState m_eAttribute = EXPECT_NAME;
    const char* m_lpszAttrName = nullptr;
    int m_nAttrNameLen = 0;
    const char* m_lpszText = nullptr;  // start of the pending text, null when none
};

bool CElementParse::AddAttribute(const char* lpszName, int nNameLen, const char* lpszValue,
                                 int nValueLen) {
    char* lpszNameCopy = CopyInput(lpszName, nNameLen);
    if (lpszNameCopy == nullptr) return false;
    char* lpszValueCopy = nullptr;
    if (lpszValue != nullptr) {
        lpszValueCopy = CopyInput(lpszValue, nValueLen);
        if (lpszValueCopy == nullptr) {
            free(lpszNameCopy);
            return false;
        }
    }
    return THRD_TvkAddAttribute(m_pElement, lpszNameCopy, lpszValueCopy, kGrowBy) != nullptr;
}

// Stores the pending text up to the markup token that ends it, without trailing white space.
bool CElementParse::FlushText(const char* lpszMarkup) {
    if (m_lpszText == nullptr) return true;
    int nLen = static_cast<int>(lpszMarkup - m_lpszText);
    THRD_TvkFindEndOfText(m_lpszText, &nLen);
    const char* lpszText = m_lpszText;
    m_lpszText = nullptr;
    if (nLen <= 0) return true;
    char* lpszCopy = THRD_TvkStrdup(lpszText, nLen);
    return lpszCopy != nullptr && THRD_TvkAddText(m_pElement, lpszCopy, kGrowBy) != nullptr;
}

int CElementParse::OnTag(THRD_TvkTokenType eType, const THRD_TvkNextToken& stToken, int nLen) {
    switch (m_eAttribute) {
        case EXPECT_NAME:
            if (eType == XML_TOKEN_TEXT) {
                m_lpszAttrName = stToken.lpszToken;
                m_nAttrNameLen = nLen;
                m_eAttribute = HAVE_NAME;
                return kContinue;
            }
            if (eType == XML_TOKEN_TAG_CLOSE) {
                m_ePosition = IN_CONTENT;
                m_lpszText = nullptr;
                return kContinue;
            }
            if (eType == XML_TOKEN_EMPTY_CLOSE) return kComplete;
            return Fail(XML_ERROR_UNEXPECTED_TOKEN);
        case HAVE_NAME:
            if (eType == XML_TOKEN_TEXT) {
                if (!AddAttribute(m_lpszAttrName, m_nAttrNameLen, nullptr, 0)) {
                    return Fail(XML_ERROR_NO_MEMORY);
                }
                m_lpszAttrName = stToken.lpszToken;
                m_nAttrNameLen = nLen;
                return kContinue;
            }
            if (eType == XML_TOKEN_EQUALS) {
                m_eAttribute = HAVE_EQUALS;
                return kContinue;
            }
            if (eType == XML_TOKEN_TAG_CLOSE || eType == XML_TOKEN_EMPTY_CLOSE) {
                DeclarationTrim(m_pElement, m_lpszAttrName, &m_nAttrNameLen);
                if (m_nAttrNameLen > 0 &&
                    !AddAttribute(m_lpszAttrName, m_nAttrNameLen, nullptr, 0)) {
                    return Fail(XML_ERROR_NO_MEMORY);
                }
                if (eType == XML_TOKEN_EMPTY_CLOSE) return kComplete;
                m_ePosition = IN_CONTENT;
                m_lpszText = nullptr;
                return kContinue;
            }
            return Fail(XML_ERROR_UNEXPECTED_TOKEN);
        case HAVE_EQUALS:
            if (eType == XML_TOKEN_TEXT || eType == XML_TOKEN_QUOTED) {
                DeclarationTrim(m_pElement, stToken.lpszToken, &nLen);
                if (!AddAttribute(m_lpszAttrName, m_nAttrNameLen, stToken.lpszToken, nLen)) {
                    return Fail(XML_ERROR_NO_MEMORY);
                }
                m_eAttribute = EXPECT_NAME;
                return kContinue;
            }
            return Fail(XML_ERROR_UNEXPECTED_TOKEN);
    }
    return Fail(XML_ERROR_UNEXPECTED_TOKEN);
}

int CElementParse::OnStartTag(THRD_TvkTokenType eType) {
    int nLen = 0;
    THRD_TvkTokenType eNameType;
    const THRD_TvkNextToken stName = xml_internal::ReadToken(m_pXML, &nLen, &eNameType);
    if (eNameType != XML_TOKEN_TEXT) return Fail(XML_ERROR_MISSING_START_NAME);
    Log("pElement->lpszName 1=%p,%s\n");
    Log("1 End\n");
    // A bare repetition of the current element's own start tag ends the current element
    // and opens a sibling of the same name; the ">" is left for the sibling to read.
    const char* lpszOwn = m_pElement->lpszName;
    if (lpszOwn != nullptr) {
        const size_t nOwnLen = strlen(lpszOwn);
        if (strncmp(stName.lpszToken, lpszOwn, nOwnLen) == 0 && stName.lpszToken[nOwnLen] == '>') {
            m_pXML->lpszNewElement = stName.lpszToken;
            m_pXML->nNewElementLen = nLen;
            return kComplete;
        }
    }
    char* lpszName = THRD_TvkStrdup(stName.lpszToken, nLen);
    THRD_TvkXMLElement* pChild =
        lpszName == nullptr ? nullptr
                            : THRD_TvkAddElement(m_pElement, lpszName,
                                                 eType == XML_TOKEN_DECLARATION ? 1 : 0, kGrowBy);
    if (pChild == nullptr) return Fail(XML_ERROR_NO_MEMORY);
    EnterChild(pChild);
    return kContinue;
}

int CElementParse::OnEndTag() {
    int nLen = 0;
    THRD_TvkTokenType eType;
    const THRD_TvkNextToken stName = xml_internal::ReadToken(m_pXML, &nLen, &eType);
    if (eType != XML_TOKEN_TEXT) return Fail(XML_ERROR_MISSING_END_NAME);
    int nCloseLen = 0;
    xml_internal::ReadToken(m_pXML, &nCloseLen, &eType);
    if (eType != XML_TOKEN_TAG_CLOSE) return Fail(XML_ERROR_MISSING_END_NAME);
    Log("pElement->lpszName 4=%p,%s\n");
    Log("4 End\n");
    if (m_pElement->lpszName == nullptr) return Fail(XML_ERROR_UNMATCHED_END_TAG);
    if (!OwnNameMatches(stName.lpszToken, m_pElement->lpszName)) {
        // Not ours: it closes this element too and goes up to the ancestors.
        m_pXML->lpszEndTag = stName.lpszToken;
        m_pXML->nEndTagLen = nLen;
    }
    return kComplete;
}

int CElementParse::OnContent(THRD_TvkTokenType eType, const THRD_TvkNextToken& stToken) {
    switch (eType) {
        case XML_TOKEN_TEXT:
        case XML_TOKEN_QUOTED:
        case XML_TOKEN_EQUALS:
            if (m_lpszText == nullptr) m_lpszText = stToken.lpszToken;
            return kContinue;
        case XML_TOKEN_TAG_START:
        case XML_TOKEN_DECLARATION:
            if (!FlushText(stToken.lpszToken)) return Fail(XML_ERROR_NO_MEMORY);
            return OnStartTag(eType);
        case XML_TOKEN_END_TAG_START:
            if (!FlushText(stToken.lpszToken)) return Fail(XML_ERROR_NO_MEMORY);
            return OnEndTag();
        case XML_TOKEN_CLEAR:
            if (!FlushText(stToken.lpszToken)) return Fail(XML_ERROR_NO_MEMORY);
            return THRD_TvkParseClearTag(m_pXML, m_pElement, stToken.pClearTag) ? kContinue : 0;
        default:
            return Fail(XML_ERROR_UNEXPECTED_TOKEN);
    }
}

// The current element is complete: hand what is pending up to the ancestors, as far as
// it goes. Returns 1 when the top element is complete, 0 on error, kContinue when an
// ancestor (or a new sibling made for a same-named start tag) goes on parsing.
int CElementParse::Unwind() {
    for (;;) {
        if (m_pElement == m_pTop) return 1;
        m_pElement = m_pElement->pParentElement;
        if (m_pXML->nEndTagLen != 0) {
            Log("pElement->lpszName 2=%p,%s\n");
            Log("2 End\n");
            if (m_pElement->lpszName == nullptr) return Fail(XML_ERROR_UNMATCHED_END_TAG);
            if (OwnNameMatches(m_pXML->lpszEndTag, m_pElement->lpszName)) {
                m_pXML->nEndTagLen = 0;
            }
            continue;
        }
        if (m_pXML->nNewElementLen != 0) {
            Log("pElement->lpszName 3=%p,%s\n");
            if (m_pElement->lpszName != nullptr &&
                OwnNameMatches(m_pXML->lpszNewElement, m_pElement->lpszName)) {
                continue;
            }
            char* lpszName = THRD_TvkStrdup(m_pXML->lpszNewElement, m_pXML->nNewElementLen);
            m_pXML->nNewElementLen = 0;
            THRD_TvkXMLElement* pSibling =
                lpszName == nullptr ? nullptr
                                    : THRD_TvkAddElement(m_pElement, lpszName, 0, kGrowBy);
            if (pSibling == nullptr) return Fail(XML_ERROR_NO_MEMORY);
            EnterChild(pSibling);
            return kContinue;
        }
        m_ePosition = IN_CONTENT;
        m_lpszText = nullptr;
        return kContinue;
    }
}

int CElementParse::Run() {
    m_pElement = m_pTop;
    if (m_pXML->bFirst) {
        // The root has no start tag of its own.
        m_pXML->bFirst = 0;
        m_ePosition = IN_CONTENT;
    }
    for (;;) {
        int nLen = 0;
        THRD_TvkTokenType eType;
        const THRD_TvkNextToken stToken = xml_internal::ReadToken(m_pXML, &nLen, &eType);
        // The end of the input ends every open element; a pending text is dropped.
        if (eType == XML_TOKEN_END) return 0;
        int nStep = m_ePosition == IN_TAG ? OnTag(eType, stToken, nLen) : OnContent(eType, stToken);
        if (nStep == kComplete) nStep = Unwind();
        if (nStep != kContinue) return nStep;
    }
}

}  // namespace

int THRD_TvkParseClearTag(THRD_TvkXML* pXML, THRD_TvkXMLElement* pElement,
                          const THRD_TvkClearTag* pClear) {
    const char* lpszStart = pXML->lpszXML + pXML->nIndex;
    const char* lpszClose = strstr(lpszStart, pClear->lpszClose);
    if (lpszClose == nullptr) {
        pXML->eError = XML_ERROR_UNMATCHED_END_TAG;
        return 0;
    }
    const int nLen = static_cast<int>(lpszClose - lpszStart);
    char* lpszContent = nullptr;
    if (nLen > 0) {
        lpszContent = THRD_TvkStrdup(lpszStart, nLen);
        if (lpszContent == nullptr) {
            pXML->eError = XML_ERROR_NO_MEMORY;
            return 0;
        }
    }
    if (THRD_TvkAddClear(pElement, lpszContent, pClear, kGrowBy) == nullptr) {
        pXML->eError = XML_ERROR_NO_MEMORY;
        return 0;
    }
    pXML->nIndex += nLen + static_cast<int>(strlen(pClear->lpszClose));
    return 1;
}

int THRD_TvkParseXMLElement(THRD_TvkXML* pXML, THRD_TvkXMLElement* pElement) {
    CElementParse oParse(pXML, pElement);
    return oParse.Run();
}

THRD_TvkXMLElement* THRD_TvkParseXML(const char* lpszXML, THRD_TvkXMLResults* pResults) {
    if (lpszXML == nullptr) {
        if (pResults != nullptr) {
            pResults->eError = XML_ERROR_NO_DATA;
            pResults->nLine = 1;
            pResults->nColumn = 1;
        }
        return nullptr;
    }
    // Looking for the NUL no further than the limit keeps this bounded for any input.
    if (strnlen(lpszXML, xml_internal::m_nMaxXMLText + 1) > xml_internal::m_nMaxXMLText) {
        if (pResults != nullptr) {
            pResults->eError = XML_ERROR_TEXT_TOO_LONG;
            pResults->nLine = 1;
            pResults->nColumn = 1;
        }
        return nullptr;
    }
    // Editors on other systems save a UTF-8 byte-order mark ahead of the text; it is no
    // part of the document, and positions count from the byte after it.
    if (strncmp(lpszXML, m_szUtf8Bom, 3) == 0) lpszXML += 3;
    THRD_TvkXML stXML = {lpszXML, 0, XML_ERROR_NONE,        nullptr, 0, nullptr,
                         0,       1, THRD_TvkGetClearTags()};
    THRD_TvkXMLElement* pRoot = THRD_TvkCreateRoot();
    if (pRoot == nullptr) {
        stXML.eError = XML_ERROR_NO_MEMORY;
    } else {
        THRD_TvkParseXMLElement(&stXML, pRoot);
        if (stXML.eError != XML_ERROR_NONE) {
            THRD_TvkDeleteRoot(pRoot);
            pRoot = nullptr;
        }
    }
    if (pResults != nullptr) {
        pResults->eError = stXML.eError;
        if (stXML.eError != XML_ERROR_NONE) {
            THRD_TvkCountLinesAndColumns(lpszXML, stXML.nIndex, pResults);
        }
    }
    return pRoot;
}

const char* THRD_TvkGetError(int nError) {
    if (nError == XML_ERROR_NONE) return errs[0].lpszText;
    for (const STXMLErrorText_* pEntry = &errs[1]; pEntry->lpszText != nullptr; pEntry++) {
        if (pEntry->nCode == nError) return pEntry->lpszText;
    }
    return "Unknown";
}

}  // namespace GNS_COMMSOCKET
