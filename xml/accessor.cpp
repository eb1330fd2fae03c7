// Document handle and query operations over a parsed tree. The last parse result
// and the search slots are process-wide and unlocked (see the public header).
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "coopkit/xml.h"
#include "xml/tokenizer_internal.h"
#include "xml/tree_internal.h"
#include "xml/walk_internal.h"

namespace GNS_COMMSOCKET {

THRD_TvkXMLResults g_GLogger_Results = {XML_ERROR_NONE, 0, 0};

namespace {

using xml_internal::XmlCalloc;

// One numbered search over the child elements of pParent bearing one name.
struct STXmlFindData_ {
    int nHandle;  // 0 when free, else m_nFirstSearch plus the slot's index
    int nCursor;  // index of the next node of pParent to examine
    char* lpszFindName;
    THRD_TvkXMLElement* pParent;
};

const int m_nSearchSlots = 15;
const int m_nFirstSearch = 1000;
// GetRootElem reads the declaration's values into scratch buffers of this size
// and never looks at them; longer values are cut to fit.
const size_t m_nHeadScratch = 32;

STXmlFindData_ g_GLogger_pfinddata_t[m_nSearchSlots];

void ClearSearchSlot(STXmlFindData_* pSlot) {
    free(pSlot->lpszFindName);
    pSlot->nHandle = 0;
    pSlot->nCursor = 0;
    pSlot->lpszFindName = nullptr;
    pSlot->pParent = nullptr;
}

bool NameIs(const char* lpszStored, const char* lpszName) {
    return lpszStored != nullptr && lpszName != nullptr && strcmp(lpszStored, lpszName) == 0;
}

// The name that begins an attribute or element record; null for other kinds.
const char* NodeName(const THRD_TvkXMLNode* pNode) {
    if (pNode->eType == XML_NODE_ELEMENT)
        return static_cast<THRD_TvkXMLElement*>(pNode->pRecord)->lpszName;
    if (pNode->eType == XML_NODE_ATTRIBUTE)
        return static_cast<THRD_TvkXMLAttribute*>(pNode->pRecord)->lpszName;
    return nullptr;
}

THRD_TvkXMLElement* NodeElement(THRD_TvkXMLNode* pNode) {
    return static_cast<THRD_TvkXMLElement*>(pNode->pRecord);
}

// Copies a declaration value into a caller buffer. nSize 0 means the caller
// vouches for the room; otherwise the copy is cut to nSize - 1 bytes.
void CopyHeadValue(char* lpszDst, const char* lpszValue, size_t nSize) {
    if (nSize == 0) {
        strcpy(lpszDst, lpszValue);
        return;
    }
    size_t nLen = strlen(lpszValue);
    if (nLen >= nSize) nLen = nSize - 1;
    memcpy(lpszDst, lpszValue, nLen);
    lpszDst[nLen] = '\0';
}

THRD_TvkXMLElement* FindFileHead(char* lpszVersion, char* lpszEncoding, size_t nSize,
                                 tagXMLElement* pDoc) {
    if (pDoc == nullptr || pDoc->pDocRoot == nullptr) return nullptr;
    int nCursor = 0;
    THRD_TvkXMLNode* pFirst = THRD_TvkEnumNodes(pDoc->pDocRoot, &nCursor);
    if (pFirst == nullptr || pFirst->eType != XML_NODE_ELEMENT ||
        NodeElement(pFirst)->bDeclaration != 1)
        return nullptr;
    THRD_TvkXMLElement* pHead = NodeElement(pFirst);
    const THRD_TvkXMLAttribute* pLast = nullptr;
    nCursor = 0;
    for (THRD_TvkXMLNode* pNode = THRD_TvkEnumNodes(pHead, &nCursor); pNode != nullptr;
         pNode = THRD_TvkEnumNodes(pHead, &nCursor)) {
        if (pNode->eType != XML_NODE_ATTRIBUTE) continue;
        pLast = static_cast<const THRD_TvkXMLAttribute*>(pNode->pRecord);
        if (pLast->lpszValue == nullptr) continue;
        if (lpszVersion != nullptr && NameIs(pLast->lpszName, "version"))
            CopyHeadValue(lpszVersion, pLast->lpszValue, nSize);
        if (lpszEncoding != nullptr && NameIs(pLast->lpszName, "encoding"))
            CopyHeadValue(lpszEncoding, pLast->lpszValue, nSize);
    }
    if (pLast == nullptr || pLast->lpszName == nullptr || pLast->lpszValue == nullptr)
        return nullptr;
    return pHead;
}

bool AnySearchOpen() {
    for (const STXmlFindData_& slot : g_GLogger_pfinddata_t) {
        if (slot.nHandle != 0) return true;
    }
    return false;
}

// Closes the open searches over pParent; false when none is left open at all.
bool CloseSearchesOver(const THRD_TvkXMLElement* pParent) {
    bool bOpenLeft = false;
    for (STXmlFindData_& slot : g_GLogger_pfinddata_t) {
        if (slot.nHandle == 0) continue;
        if (slot.pParent == pParent) {
            ClearSearchSlot(&slot);
        } else {
            bOpenLeft = true;
        }
    }
    return bOpenLeft;
}

// Closes every open search whose parent is an element of the tree under pRoot, the
// tree as its node arrays hold it (what THRD_TvkDeleteRoot frees). Parent links are
// not followed: after a host moved entries between elements they may point anywhere,
// freed records included. Without memory for the walk's path every open search is
// closed: ending another handle's search early is better than leaving one over
// freed memory.
void CloseSearchesIn(THRD_TvkXMLElement* pRoot) {
    if (!AnySearchOpen() || !CloseSearchesOver(pRoot)) return;
    xml_internal::CXmlWalkStack stack;
    if (!stack.Push(pRoot)) return;
    while (stack.Depth() > 0) {
        xml_internal::STXmlWalkLevel_& cur = stack.Top();
        if (cur.nCursor >= cur.pElement->nNodeCount) {
            stack.Pop();
            continue;
        }
        const THRD_TvkXMLNode& node = cur.pElement->pNodes[cur.nCursor++];
        if (node.eType != XML_NODE_ELEMENT || node.pRecord == nullptr) continue;
        THRD_TvkXMLElement* pChild = static_cast<THRD_TvkXMLElement*>(node.pRecord);
        if (!CloseSearchesOver(pChild)) return;
        if (!stack.Push(pChild)) {
            for (STXmlFindData_& slot : g_GLogger_pfinddata_t) ClearSearchSlot(&slot);
            return;
        }
    }
}

int g_GLogger_Load(char* lpszXML, unsigned long ulLength, tagXMLElement* pDoc) {
    if (lpszXML == nullptr || ulLength == 0 || pDoc == nullptr) return 0;
    // The parser reads with a 32-bit position; a longer text is refused before it is
    // copied, like a parse error that stops at its first byte, and the handle is kept.
    if (ulLength > xml_internal::m_nMaxXMLText) {
        g_GLogger_Results.eError = XML_ERROR_TEXT_TOO_LONG;
        g_GLogger_Results.nLine = 1;
        g_GLogger_Results.nColumn = 1;
        return 0;
    }
    char* lpszCopy = static_cast<char*>(XmlCalloc(static_cast<size_t>(ulLength) + 1, 1));
    if (lpszCopy == nullptr) return 0;
    memcpy(lpszCopy, lpszXML, static_cast<size_t>(ulLength));
    free(pDoc->lpszXMLData);
    pDoc->lpszXMLData = lpszCopy;
    // A handle that is loaded again drops its earlier tree, the root cached in
    // it and the searches that walk it, instead of leaking or dangling.
    if (pDoc->pDocRoot != nullptr) {
        CloseSearchesIn(pDoc->pDocRoot);
        THRD_TvkDeleteRoot(pDoc->pDocRoot);
    }
    pDoc->pRootNode = nullptr;
    pDoc->pDocRoot = THRD_TvkParseXML(lpszCopy, &g_GLogger_Results);
    return pDoc->pDocRoot != nullptr ? 1 : 0;
}

THRD_TvkXMLElement* _GetFileHead(char* lpszVersion, char* lpszEncoding, tagXMLElement* pDoc) {
    return FindFileHead(lpszVersion, lpszEncoding, 0, pDoc);
}

THRD_TvkXMLElement* _GetRootElem(char* lpszName, tagXMLElement* pDoc) {
    if (pDoc == nullptr || lpszName == nullptr) return nullptr;
    if (pDoc->pRootNode != nullptr && NameIs(NodeElement(pDoc->pRootNode)->lpszName, lpszName))
        return NodeElement(pDoc->pRootNode);
    char szVersion[m_nHeadScratch];
    char szEncoding[m_nHeadScratch];
    THRD_TvkXMLElement* pHead = FindFileHead(szVersion, szEncoding, m_nHeadScratch, pDoc);
    if (pHead == nullptr) return nullptr;
    int nCursor = 0;
    for (THRD_TvkXMLNode* pNode = THRD_TvkEnumNodes(pHead, &nCursor); pNode != nullptr;
         pNode = THRD_TvkEnumNodes(pHead, &nCursor)) {
        if (pNode->eType == XML_NODE_ELEMENT && NameIs(NodeElement(pNode)->lpszName, lpszName)) {
            pDoc->pRootNode = pNode;
            return NodeElement(pNode);
        }
    }
    return nullptr;
}

// Scans on from the slot's cursor; a scan that runs out closes the slot.
THRD_TvkXMLNode* ScanSearch(STXmlFindData_* pSlot) {
    THRD_TvkXMLElement* pParent = pSlot->pParent;
    while (pParent != nullptr && pSlot->nCursor >= 0 && pSlot->nCursor < pParent->nNodeCount) {
        THRD_TvkXMLNode* pNode = &pParent->pNodes[pSlot->nCursor++];
        if (pNode->eType == XML_NODE_ELEMENT &&
            NameIs(NodeElement(pNode)->lpszName, pSlot->lpszFindName))
            return pNode;
    }
    ClearSearchSlot(pSlot);
    return nullptr;
}

THRD_TvkXMLNode* _FindFirstNode(char* lpszName, THRD_TvkXMLElement* pParent, int* pnSearch,
                                tagXMLElement*) {
    if (lpszName == nullptr) return nullptr;
    for (int i = 0; i < m_nSearchSlots; ++i) {
        STXmlFindData_* pSlot = &g_GLogger_pfinddata_t[i];
        if (pSlot->nHandle != 0) continue;
        char* lpszCopy = THRD_TvkStrdup(lpszName, 0);
        if (lpszCopy == nullptr) return nullptr;
        pSlot->nHandle = m_nFirstSearch + i;
        if (pnSearch != nullptr) *pnSearch = pSlot->nHandle;
        pSlot->lpszFindName = lpszCopy;
        pSlot->pParent = pParent;
        pSlot->nCursor = 0;
        return ScanSearch(pSlot);
    }
    return nullptr;
}

THRD_TvkXMLNode* _FindNextNode(int nSearch, tagXMLElement*) {
    const int nIndex = nSearch - m_nFirstSearch;
    if (nSearch == 0 || nIndex < 0 || nIndex >= m_nSearchSlots) return nullptr;
    STXmlFindData_* pSlot = &g_GLogger_pfinddata_t[nIndex];
    if (pSlot->nHandle != nSearch) return nullptr;
    return ScanSearch(pSlot);
}

THRD_TvkXMLNode* _FindChildNode(char* lpszName, THRD_TvkXMLElement* pParent, tagXMLElement*) {
    if (pParent == nullptr) return nullptr;
    int nCursor = 0;
    for (THRD_TvkXMLNode* pNode = THRD_TvkEnumNodes(pParent, &nCursor); pNode != nullptr;
         pNode = THRD_TvkEnumNodes(pParent, &nCursor)) {
        if (lpszName == nullptr || NameIs(NodeName(pNode), lpszName)) return pNode;
    }
    return nullptr;
}

THRD_TvkXMLNode* _FindChildNodeEx(char* lpszName, THRD_TvkXMLNodeType eType,
                                  THRD_TvkXMLElement* pParent, tagXMLElement* pDoc) {
    THRD_TvkXMLNode* pNode = _FindChildNode(lpszName, pParent, pDoc);
    return pNode != nullptr && pNode->eType == eType ? pNode : nullptr;
}

THRD_TvkXMLNode* _FindChildAttribute(char* lpszName, THRD_TvkXMLElement* pParent, tagXMLElement*) {
    if (pParent == nullptr) return nullptr;
    int nCursor = 0;
    for (THRD_TvkXMLNode* pNode = THRD_TvkEnumNodes(pParent, &nCursor); pNode != nullptr;
         pNode = THRD_TvkEnumNodes(pParent, &nCursor)) {
        if (lpszName == nullptr) return pNode;
        if (pNode->eType == XML_NODE_ATTRIBUTE && NameIs(NodeName(pNode), lpszName)) return pNode;
    }
    return nullptr;
}

THRD_TvkXMLNode* _GetChildNodeAt(THRD_TvkXMLElement* pParent, int nIndex, tagXMLElement*) {
    if (pParent == nullptr || nIndex < 0 || nIndex >= pParent->nNodeCount) return nullptr;
    return &pParent->pNodes[nIndex];
}

}  // namespace

void THRD_InitXmlFileAccessor(tagXMLElementOper* pOper, tagXMLElement* pDoc) {
    if (pDoc != nullptr) {
        pDoc->pDocRoot = nullptr;
        pDoc->pRootNode = nullptr;
        pDoc->lpszXMLData = nullptr;
    }
    if (pOper != nullptr) {
        pOper->Load = g_GLogger_Load;
        pOper->GetFileHead = _GetFileHead;
        pOper->GetRootElem = _GetRootElem;
        pOper->FindFirstNode = _FindFirstNode;
        pOper->FindNextNode = _FindNextNode;
        pOper->FindTreeNode = g_GLogger_FindTreeNode;
        pOper->FindChildNode = _FindChildNode;
        pOper->FindChildNodeEx = _FindChildNodeEx;
        pOper->FindChildAttribute = _FindChildAttribute;
        pOper->GetChildNodeAt = _GetChildNodeAt;
        pOper->GetLastError = g_GLogger_GetLastError;
        pOper->ClearLastError = g_GLogger_ClearLastError;
    }
    g_GLogger_Results.eError = XML_ERROR_NONE;
    g_GLogger_Results.nLine = 0;
    g_GLogger_Results.nColumn = 0;
}

void THRD_ReleaseXmlFileAccessor(tagXMLElement* pDoc) {
    if (pDoc != nullptr) {
        if (pDoc->pDocRoot != nullptr) THRD_TvkDeleteRoot(pDoc->pDocRoot);
        free(pDoc->lpszXMLData);
        pDoc->pDocRoot = nullptr;
        pDoc->pRootNode = nullptr;
        pDoc->lpszXMLData = nullptr;
    }
    for (STXmlFindData_& slot : g_GLogger_pfinddata_t) ClearSearchSlot(&slot);
}

THRD_TvkXMLNode* g_GLogger_FindTreeNode(tagXMLElement* pDoc, const char* lpszFormat, ...) {
    if (pDoc == nullptr || lpszFormat == nullptr) return nullptr;
    THRD_TvkXMLElement* pRoot = nullptr;
    THRD_TvkXMLElement* pCurrent = nullptr;
    THRD_TvkXMLNode* pResult = nullptr;
    va_list ap;
    va_start(ap, lpszFormat);
    for (const char* p = lpszFormat; *p != '\0'; ++p) {
        const char cLetter = *p;
        if (cLetter != 'r' && cLetter != 'n' && cLetter != 'a' && cLetter != 't') continue;
        // The operations take non-const names but never write through them.
        char* lpszName = const_cast<char*>(va_arg(ap, const char*));
        if (cLetter == 'r') {
            if (pRoot == nullptr) pCurrent = pRoot = _GetRootElem(lpszName, pDoc);
            continue;
        }
        if (cLetter == 'n' || cLetter == 'a') {
            if (pRoot == nullptr) continue;
            const THRD_TvkXMLNodeType eType =
                cLetter == 'n' ? XML_NODE_ELEMENT : XML_NODE_ATTRIBUTE;
            THRD_TvkXMLNode* pNode = _FindChildNodeEx(lpszName, eType, pCurrent, pDoc);
            if (pNode == nullptr) {
                pResult = nullptr;
                break;
            }
            pResult = pNode;
            // An attribute has no children: after it no element is current, so a
            // later n, a or t finds nothing and the query gives null.
            pCurrent = cLetter == 'n' ? NodeElement(pNode) : nullptr;
            continue;
        }
        if (pRoot != nullptr) {
            THRD_TvkXMLNode* pNode = _FindChildNodeEx(lpszName, XML_NODE_ELEMENT, pCurrent, pDoc);
            if (pNode == nullptr) {
                pResult = nullptr;
                break;
            }
            pCurrent = NodeElement(pNode);
        }
        pResult = _GetChildNodeAt(pCurrent, 0, pDoc);
        if (pResult != nullptr && pResult->eType == XML_NODE_TEXT) break;
    }
    va_end(ap);
    return pResult;
}

int g_GLogger_GetLastError(char* lpszError) {
    const int nError = static_cast<int>(g_GLogger_Results.eError);
    if (lpszError != nullptr) strcpy(lpszError, THRD_TvkGetError(nError));
    return nError;
}

void g_GLogger_ClearLastError(void) {
    g_GLogger_Results.eError = XML_ERROR_NONE;
}

}  // namespace GNS_COMMSOCKET
