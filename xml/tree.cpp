// XML document model: building, walking, searching and freeing trees of plain records.
#include <limits.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "coopkit/xml.h"
#include "xml/tree_internal.h"

namespace GNS_COMMSOCKET {

namespace xml_internal {

std::atomic<int> g_nAllocFailCountdown{0};

void* XmlMalloc(size_t unSize) {
    return AllocShouldFail() ? nullptr : malloc(unSize);
}

void* XmlCalloc(size_t unCount, size_t unSize) {
    return AllocShouldFail() ? nullptr : calloc(unCount, unSize);
}

void* XmlRealloc(void* pOld, size_t unSize) {
    return AllocShouldFail() ? nullptr : realloc(pOld, unSize);
}

}  // namespace xml_internal

using xml_internal::XmlCalloc;
using xml_internal::XmlMalloc;
using xml_internal::XmlRealloc;

namespace {

// Tried in this order by the tokenizer; entry 0 is what THRD_TvkAddCData uses.
const THRD_TvkClearTag tags[] = {
    {"<![CDATA[", "]]>"}, {"<PRE>", "</PRE>"}, {"<Script>", "</Script>"},
    {"<!--", "-->"},      {"<!DOCTYPE", ">"},  {nullptr, nullptr},
};

// Every grow step in the library; also what path creation uses.
const int kDefaultGrowBy = 5;

// Node arrays of at least this many bytes are reserved ahead (see THRD_TvkAllocNodes).
const size_t kReserveFrom = 1024;

// Next free entry of the element's array, growing it when full; null if out of memory.
THRD_TvkXMLNode* NextFreeEntry(THRD_TvkXMLElement* pElement, int nGrowBy) {
    if (pElement->nNodeCount == pElement->nNodeCapacity && !THRD_TvkAllocNodes(pElement, nGrowBy)) {
        return nullptr;
    }
    return &pElement->pNodes[pElement->nNodeCount];
}

// Fills the free entry with a record and counts it.
void CommitEntry(THRD_TvkXMLElement* pElement, THRD_TvkXMLNodeType eType, void* pRecord) {
    THRD_TvkXMLNode* pNode = &pElement->pNodes[pElement->nNodeCount];
    pNode->eType = eType;
    pNode->pRecord = pRecord;
    pElement->nNodeCount++;
}

// A stored name matches when it begins with the nLen bytes given.
bool NameMatches(const char* lpszStored, const char* lpszGiven, size_t nLen) {
    return lpszStored != nullptr && strncmp(lpszStored, lpszGiven, nLen) == 0;
}

// Frees a leaf record (anything but an element) and what it owns, the record first and
// its strings after it: the reverse of the order a parse makes them (see
// THRD_TvkDeleteElement).
void FreeLeafRecord(THRD_TvkXMLNode* pNode) {
    char* lpszFirst = nullptr;
    char* lpszSecond = nullptr;
    switch (pNode->eType) {
        case XML_NODE_ATTRIBUTE: {
            auto* pAttribute = static_cast<THRD_TvkXMLAttribute*>(pNode->pRecord);
            lpszFirst = pAttribute->lpszName;
            lpszSecond = pAttribute->lpszValue;
            break;
        }
        case XML_NODE_TEXT:
            lpszFirst = static_cast<THRD_TvkXMLText*>(pNode->pRecord)->lpszText;
            break;
        case XML_NODE_CLEAR:
            lpszFirst = static_cast<THRD_TvkXMLClear*>(pNode->pRecord)->lpszContent;
            break;
        default:
            return;
    }
    free(pNode->pRecord);
    pNode->pRecord = nullptr;
    free(lpszSecond);
    free(lpszFirst);
}

// Splits off the first "/"-separated segment of lpszPath. Returns its length and sets
// *plpszRest to what follows the "/", or null when nothing follows.
size_t SplitPath(const char* lpszPath, const char** plpszRest) {
    const char* lpszSlash = strchr(lpszPath, '/');
    if (lpszSlash == nullptr) {
        *plpszRest = nullptr;
        return strlen(lpszPath);
    }
    *plpszRest = lpszSlash[1] != '\0' ? lpszSlash + 1 : nullptr;
    return static_cast<size_t>(lpszSlash - lpszPath);
}

// First child element whose name begins with the nLen bytes of lpszName, or null.
THRD_TvkXMLElement* FindChild(THRD_TvkXMLElement* pElement, const char* lpszName, size_t nLen) {
    int nIndex = 0;
    while (THRD_TvkXMLElement* pChild = THRD_TvkEnumElements(pElement, &nIndex)) {
        if (NameMatches(pChild->lpszName, lpszName, nLen)) return pChild;
    }
    return nullptr;
}

}  // namespace

void g_GLogger_PlatFormLog(const char* /*lpszFormat*/, ...) {}

const THRD_TvkClearTag* THRD_TvkGetClearTags(void) {
    return tags;
}

THRD_TvkXMLElement* THRD_TvkCreateRoot(void) {
    auto* pRoot = static_cast<THRD_TvkXMLElement*>(XmlCalloc(1, sizeof(THRD_TvkXMLElement)));
    if (pRoot != nullptr) THRD_TvkInitElement(pRoot, nullptr, nullptr, 0);
    return pRoot;
}

void THRD_TvkInitElement(THRD_TvkXMLElement* pElement, THRD_TvkXMLElement* pParent, char* lpszName,
                         int bDeclaration) {
    pElement->pParentElement = pParent;
    pElement->nNodeCount = 0;
    pElement->nNodeCapacity = 0;
    pElement->pNodes = nullptr;
    pElement->bDeclaration = bDeclaration;
    g_GLogger_PlatFormLog("THRD_TvkInitElement(): pElement->lpszName=%p,%s\n",
                          static_cast<void*>(lpszName), lpszName);
    pElement->lpszName = lpszName;
}

int THRD_TvkAllocNodes(THRD_TvkXMLElement* pElement, int nGrowBy) {
    // A step below 1 would leave a full array full, and the caller would write past it.
    if (nGrowBy < 1) nGrowBy = 1;
    if (pElement->nNodeCapacity > INT_MAX - nGrowBy) return 0;
    const int nNewCapacity = pElement->nNodeCapacity + nGrowBy;
    if (static_cast<size_t>(nNewCapacity) > SIZE_MAX / sizeof(THRD_TvkXMLNode)) return 0;
    // Linear growth keeps the capacity a host reads at exact multiples of the step.
    // Small arrays get blocks of exactly that size. From kReserveFrom bytes on, the
    // block is reserved at twice the size it must reach, and later steps that still
    // fit it need no new block: an element with a million children would otherwise
    // copy its whole array every few children, and each large reallocation makes the
    // allocator merge its free lists, which slows down every small allocation after it.
    const size_t unNewBytes = static_cast<size_t>(nNewCapacity) * sizeof(THRD_TvkXMLNode);
    THRD_TvkXMLNode* pNodes = pElement->pNodes;
    if (unNewBytes < kReserveFrom || pNodes == nullptr || malloc_usable_size(pNodes) < unNewBytes) {
        THRD_TvkXMLNode* pGrown = nullptr;
        if (unNewBytes >= kReserveFrom && unNewBytes <= SIZE_MAX / 2) {
            pGrown = static_cast<THRD_TvkXMLNode*>(XmlRealloc(pNodes, 2 * unNewBytes));
        }
        if (pGrown == nullptr)
            pGrown = static_cast<THRD_TvkXMLNode*>(XmlRealloc(pNodes, unNewBytes));
        if (pGrown == nullptr) return 0;
        pNodes = pGrown;
    }
    memset(pNodes + pElement->nNodeCapacity, 0,
           static_cast<size_t>(nGrowBy) * sizeof(THRD_TvkXMLNode));
    pElement->pNodes = pNodes;
    pElement->nNodeCapacity = nNewCapacity;
    return 1;
}

void THRD_TvkAttachNodes(THRD_TvkXMLNode* pDst, THRD_TvkXMLNode* pSrc, int nNum) {
    for (int i = 0; i < nNum; i++) {
        pDst[i] = pSrc[i];
        pSrc[i].eType = XML_NODE_EMPTY;
    }
}

void THRD_TvkAttributeAttach(THRD_TvkXMLAttribute* pDst, THRD_TvkXMLAttribute* pSrc, int nNum) {
    for (int i = 0; i < nNum; i++) {
        pDst[i] = pSrc[i];
        pSrc[i].lpszName = nullptr;
        pSrc[i].lpszValue = nullptr;
    }
}

// On failure the add operations free the strings handed to them, so a caller that gave
// them up never leaks, and leave the element as it was.

THRD_TvkXMLElement* THRD_TvkAddElement(THRD_TvkXMLElement* pParent, char* lpszName,
                                       int bDeclaration, int nGrowBy) {
    THRD_TvkXMLElement* pChild = nullptr;
    if (NextFreeEntry(pParent, nGrowBy) != nullptr) {
        pChild = static_cast<THRD_TvkXMLElement*>(XmlCalloc(1, sizeof(THRD_TvkXMLElement)));
    }
    if (pChild == nullptr) {
        free(lpszName);
        return nullptr;
    }
    THRD_TvkInitElement(pChild, pParent, lpszName, bDeclaration);
    CommitEntry(pParent, XML_NODE_ELEMENT, pChild);
    return pChild;
}

THRD_TvkXMLAttribute* THRD_TvkAddAttribute(THRD_TvkXMLElement* pElement, char* lpszName,
                                           char* lpszValue, int nGrowBy) {
    THRD_TvkXMLAttribute* pAttribute = nullptr;
    if (NextFreeEntry(pElement, nGrowBy) != nullptr) {
        pAttribute = static_cast<THRD_TvkXMLAttribute*>(XmlMalloc(sizeof(THRD_TvkXMLAttribute)));
    }
    if (pAttribute == nullptr) {
        free(lpszName);
        free(lpszValue);
        return nullptr;
    }
    pAttribute->lpszName = lpszName;
    pAttribute->lpszValue = lpszValue;
    CommitEntry(pElement, XML_NODE_ATTRIBUTE, pAttribute);
    return pAttribute;
}

THRD_TvkXMLText* THRD_TvkAddText(THRD_TvkXMLElement* pElement, char* lpszText, int nGrowBy) {
    THRD_TvkXMLText* pText = nullptr;
    if (NextFreeEntry(pElement, nGrowBy) != nullptr) {
        pText = static_cast<THRD_TvkXMLText*>(XmlMalloc(sizeof(THRD_TvkXMLText)));
    }
    if (pText == nullptr) {
        free(lpszText);
        return nullptr;
    }
    pText->lpszText = lpszText;
    CommitEntry(pElement, XML_NODE_TEXT, pText);
    return pText;
}

THRD_TvkXMLClear* THRD_TvkAddClear(THRD_TvkXMLElement* pElement, char* lpszContent,
                                   const THRD_TvkClearTag* pClear, int nGrowBy) {
    THRD_TvkXMLClear* pRecord = nullptr;
    if (NextFreeEntry(pElement, nGrowBy) != nullptr) {
        pRecord = static_cast<THRD_TvkXMLClear*>(XmlMalloc(sizeof(THRD_TvkXMLClear)));
    }
    if (pRecord == nullptr) {
        free(lpszContent);
        return nullptr;
    }
    pRecord->lpszOpen = pClear->lpszOpen;
    pRecord->lpszContent = lpszContent;
    pRecord->lpszClose = pClear->lpszClose;
    CommitEntry(pElement, XML_NODE_CLEAR, pRecord);
    return pRecord;
}

THRD_TvkXMLClear* THRD_TvkAddCData(THRD_TvkXMLElement* pElement, char* lpszContent, int nGrowBy) {
    return THRD_TvkAddClear(pElement, lpszContent, &tags[0], nGrowBy);
}

THRD_TvkXMLNode* THRD_TvkEnumNodes(THRD_TvkXMLElement* pElement, int* pnIndex) {
    const int nIndex = *pnIndex;
    if (nIndex < 0 || nIndex >= pElement->nNodeCount) return nullptr;
    *pnIndex = nIndex + 1;
    return &pElement->pNodes[nIndex];
}

namespace {

// Next record of the wanted type from the cursor on; see THRD_TvkEnumElements.
void* EnumRecords(THRD_TvkXMLElement* pElement, int* pnIndex, THRD_TvkXMLNodeType eWanted) {
    int nIndex = *pnIndex;
    if (nIndex < 0 || nIndex >= pElement->nNodeCount) return nullptr;
    for (; nIndex < pElement->nNodeCount; nIndex++) {
        if (pElement->pNodes[nIndex].eType == eWanted) {
            *pnIndex = nIndex + 1;
            return pElement->pNodes[nIndex].pRecord;
        }
    }
    *pnIndex = nIndex;
    return nullptr;
}

}  // namespace

THRD_TvkXMLElement* THRD_TvkEnumElements(THRD_TvkXMLElement* pElement, int* pnIndex) {
    return static_cast<THRD_TvkXMLElement*>(EnumRecords(pElement, pnIndex, XML_NODE_ELEMENT));
}

THRD_TvkXMLAttribute* THRD_TvkEnumAttributes(THRD_TvkXMLElement* pElement, int* pnIndex) {
    return static_cast<THRD_TvkXMLAttribute*>(EnumRecords(pElement, pnIndex, XML_NODE_ATTRIBUTE));
}

THRD_TvkXMLElement* THRD_TvkFindElement(THRD_TvkXMLElement* pElement, const char* lpszPath) {
    for (;;) {
        const char* lpszRest = nullptr;
        const size_t nLen = SplitPath(lpszPath, &lpszRest);
        if (nLen == 0) return nullptr;
        THRD_TvkXMLElement* pChild = FindChild(pElement, lpszPath, nLen);
        // Only the first matching child is followed, even if the rest fails below it.
        if (pChild == nullptr || lpszRest == nullptr) return pChild;
        pElement = pChild;
        lpszPath = lpszRest;
    }
}

THRD_TvkXMLAttribute* THRD_TvkFindAttribute(THRD_TvkXMLElement* pElement, const char* lpszName) {
    const size_t nLen = strlen(lpszName);
    int nIndex = 0;
    while (THRD_TvkXMLAttribute* pAttribute = THRD_TvkEnumAttributes(pElement, &nIndex)) {
        if (NameMatches(pAttribute->lpszName, lpszName, nLen)) return pAttribute;
    }
    return nullptr;
}

THRD_TvkXMLElement* THRD_TvkCreateElements(THRD_TvkXMLElement* pElement, const char* lpszPath) {
    for (;;) {
        const char* lpszRest = nullptr;
        const size_t nLen = SplitPath(lpszPath, &lpszRest);
        if (nLen == 0 || nLen > INT_MAX) return nullptr;
        THRD_TvkXMLElement* pChild = FindChild(pElement, lpszPath, nLen);
        if (pChild == nullptr) {
            char* lpszName = THRD_TvkStrdup(lpszPath, static_cast<int>(nLen));
            if (lpszName == nullptr) return nullptr;
            pChild = THRD_TvkAddElement(pElement, lpszName, 0, kDefaultGrowBy);
        }
        if (pChild == nullptr || lpszRest == nullptr) return pChild;
        pElement = pChild;
        lpszPath = lpszRest;
    }
}

void THRD_TvkDeleteAttribute(THRD_TvkXMLAttribute* pAttribute) {
    free(pAttribute->lpszValue);
    free(pAttribute->lpszName);
    pAttribute->lpszName = nullptr;
    pAttribute->lpszValue = nullptr;
}

void THRD_TvkDeleteText(THRD_TvkXMLText* pText) {
    free(pText->lpszText);
    pText->lpszText = nullptr;
}

void THRD_TvkDeleteClear(THRD_TvkXMLClear* pClear) {
    free(pClear->lpszContent);
    pClear->lpszContent = nullptr;
}

void THRD_TvkDeleteNode(THRD_TvkXMLNode* pNode) {
    if (pNode == nullptr || pNode->eType == XML_NODE_EMPTY) return;
    if (pNode->eType == XML_NODE_ELEMENT) {
        auto* pChild = static_cast<THRD_TvkXMLElement*>(pNode->pRecord);
        if (pChild != nullptr) {
            THRD_TvkDeleteElement(pChild);
            free(pChild);
        }
        pNode->pRecord = nullptr;
    } else {
        // An unknown type owns nothing we know how to free; its record is left alone.
        FreeLeafRecord(pNode);
    }
    pNode->eType = XML_NODE_EMPTY;
}

// Depth-first, but without recursion: a document may nest a million levels deep. Each
// descendant being freed keeps its way back in pParentElement and the number of its
// entries still to free in bDeclaration; both fields die with the record, so nothing
// else is needed. Entries go last to first and each element's blocks in the reverse of
// the order a parse makes them: the allocator's free lists then hand the blocks of the
// next parse out in ascending address order, which keeps that parse's memory accesses
// sequential instead of chasing pointers through a cold heap.
void THRD_TvkDeleteElement(THRD_TvkXMLElement* pElement) {
    THRD_TvkXMLElement* pCurrent = pElement;
    int nTopLeft = pElement->nNodeCount;
    for (;;) {
        int* pnLeft = pCurrent == pElement ? &nTopLeft : &pCurrent->bDeclaration;
        if (*pnLeft > 0) {
            THRD_TvkXMLNode* pNode = &pCurrent->pNodes[--*pnLeft];
            // The records of a large tree are far apart and cold; asking for the next
            // one now overlaps its cache miss with the frees of this one.
            if (*pnLeft > 0) __builtin_prefetch(pNode[-1].pRecord);
            if (pNode->eType != XML_NODE_ELEMENT) {
                THRD_TvkDeleteNode(pNode);
                continue;
            }
            auto* pChild = static_cast<THRD_TvkXMLElement*>(pNode->pRecord);
            pNode->eType = XML_NODE_EMPTY;
            pNode->pRecord = nullptr;
            if (pChild == nullptr) continue;
            pChild->pParentElement = pCurrent;
            pChild->bDeclaration = pChild->nNodeCount;
            pCurrent = pChild;
            continue;
        }
        char* lpszName = pCurrent->lpszName;
        free(pCurrent->pNodes);
        if (pCurrent == pElement) {
            free(lpszName);
            break;
        }
        THRD_TvkXMLElement* pParent = pCurrent->pParentElement;
        free(pCurrent);
        free(lpszName);
        pCurrent = pParent;
    }
    pElement->nNodeCount = 0;
    pElement->nNodeCapacity = 0;
    pElement->pNodes = nullptr;
    pElement->lpszName = nullptr;
}

void THRD_TvkDeleteRoot(THRD_TvkXMLElement* pElement) {
    THRD_TvkDeleteElement(pElement);
    free(pElement);
}

char* THRD_TvkStrdup(const char* lpszString, int nChars) {
    // A negative length names no sensible copy; it would overflow the allocation.
    if (nChars < 0) return nullptr;
    size_t nLen = nChars == 0 ? strlen(lpszString) : static_cast<size_t>(nChars);
    auto* lpszCopy = static_cast<char*>(XmlMalloc(nLen + 1));
    if (lpszCopy == nullptr) return nullptr;
    memcpy(lpszCopy, lpszString, nLen);
    lpszCopy[nLen] = '\0';
    return lpszCopy;
}

}  // namespace GNS_COMMSOCKET
