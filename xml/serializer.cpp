// Tree to XML text: one walk that counts (no buffer) or writes (buffer), so a
// caller sizes its buffer exactly with a first walk and fills it with a second.
//
// The walk keeps no stack on the heap and does not recurse: it remembers the
// innermost levels (element and node cursor) in a small ring on the machine
// stack. A level that fell out of the ring (trees deeper than the ring) is
// reached again through pParentElement, and its cursor found again by looking
// for the child just left among its nodes. Any depth is thus written in constant
// machine stack and with no allocation besides the caller's buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "coopkit/xml.h"
#include "xml/tree_internal.h"

namespace GNS_COMMSOCKET {

namespace {

using xml_internal::XmlCalloc;

const int m_nCursorRing = 256;

// Counts bytes, and copies them too when it has a buffer.
struct STXmlWriter_ {
    char* pBuffer;
    size_t nPos;

    void Put(const char* lpszText, size_t nLen) {
        if (pBuffer != nullptr) memcpy(pBuffer + nPos, lpszText, nLen);
        nPos += nLen;
    }
    void Put(const char* lpszText) { Put(lpszText, strlen(lpszText)); }
    void Put(char c) {
        if (pBuffer != nullptr) pBuffer[nPos] = c;
        ++nPos;
    }
    void Tabs(int nLevel) {
        for (int i = 0; i < nLevel; ++i) Put('\t');
    }
};

bool Filled(const char* lpszText) {
    return lpszText != nullptr && lpszText[0] != '\0';
}

bool Named(const THRD_TvkXMLElement* pElement) {
    return Filled(pElement->lpszName);
}

// Level of the child elements of an element written at nLevel.
int ChildLevel(const THRD_TvkXMLElement* pElement, int nLevel) {
    if (!Named(pElement)) return nLevel;
    return nLevel < 0 ? -1 : nLevel + 1;
}

// Level of pParent, given the level of one of its child elements.
int ParentLevel(const THRD_TvkXMLElement* pParent, int nChildLevel) {
    if (!Named(pParent)) return nChildLevel;
    return nChildLevel < 0 ? -1 : nChildLevel - 1;
}

// Start tag with its attributes. Returns whether the element has content, that
// is any node other than attributes and empty entries.
bool WriteStartTag(STXmlWriter_* pOut, const THRD_TvkXMLElement* pElement, int nLevel) {
    if (nLevel >= 0) pOut->Tabs(nLevel);
    pOut->Put('<');
    pOut->Put(pElement->lpszName);
    pOut->Put(' ');
    bool bContent = false;
    for (int i = 0; i < pElement->nNodeCount; ++i) {
        const THRD_TvkXMLNode& node = pElement->pNodes[i];
        if (node.eType == XML_NODE_EMPTY) continue;
        if (node.eType != XML_NODE_ATTRIBUTE) {
            bContent = true;
            continue;
        }
        const THRD_TvkXMLAttribute* pAttr = static_cast<const THRD_TvkXMLAttribute*>(node.pRecord);
        if (!Filled(pAttr->lpszName)) continue;
        pOut->Put(pAttr->lpszName);
        if (Filled(pAttr->lpszValue)) {
            pOut->Put('=');
            pOut->Put(pAttr->lpszValue);
        }
        pOut->Put(' ');
    }
    // The space after the name or the last attribute becomes ">" or is taken back.
    --pOut->nPos;
    if (bContent) {
        pOut->Put('>');
        if (nLevel >= 0) pOut->Put('\n');
    }
    return bContent;
}

void WriteEndTag(STXmlWriter_* pOut, const THRD_TvkXMLElement* pElement, int nLevel,
                 bool bContent) {
    if (bContent) {
        if (nLevel >= 0) pOut->Tabs(nLevel);
        pOut->Put("</", 2);
        pOut->Put(pElement->lpszName);
        pOut->Put('>');
    } else {
        pOut->Put("/>", 2);
    }
    if (nLevel >= 0) pOut->Put('\n');
}

// Text and clear nodes; nLevel is the level of the element that holds them.
void WriteLeaf(STXmlWriter_* pOut, const THRD_TvkXMLNode& node, int nLevel) {
    const bool bIndent = nLevel >= 0;
    if (node.eType == XML_NODE_TEXT) {
        const char* lpszText = static_cast<const THRD_TvkXMLText*>(node.pRecord)->lpszText;
        if (!Filled(lpszText)) return;
        if (bIndent) pOut->Tabs(nLevel + 1);
        pOut->Put(lpszText);
        if (bIndent) pOut->Put('\n');
    } else if (node.eType == XML_NODE_CLEAR) {
        const THRD_TvkXMLClear* pClear = static_cast<const THRD_TvkXMLClear*>(node.pRecord);
        if (Filled(pClear->lpszOpen)) {
            if (bIndent) pOut->Tabs(nLevel + 1);
            pOut->Put(pClear->lpszOpen);
        }
        if (Filled(pClear->lpszContent)) pOut->Put(pClear->lpszContent);
        if (Filled(pClear->lpszClose)) pOut->Put(pClear->lpszClose);
        if (bIndent) pOut->Put('\n');
    }
}

// Index one past the entry of pParent that holds pChild; -1 when none does.
int CursorAfter(const THRD_TvkXMLElement* pParent, const THRD_TvkXMLElement* pChild) {
    for (int i = 0; i < pParent->nNodeCount; ++i) {
        const THRD_TvkXMLNode& node = pParent->pNodes[i];
        if (node.eType == XML_NODE_ELEMENT && node.pRecord == pChild) return i + 1;
    }
    return -1;
}

// One level of the walk: the element and the index of its next node.
struct STXmlWalkLevel_ {
    THRD_TvkXMLElement* pElement;
    int nCursor;
};

void WriteTree(STXmlWriter_* pOut, THRD_TvkXMLElement* pTop, int nTopLevel) {
    STXmlWalkLevel_ aRing[m_nCursorRing];
    // Depths from nLowValid up to nDepth have their level in the ring.
    int nDepth = 0;
    int nLowValid = 0;
    int nLevel = nTopLevel;
    aRing[0] = {pTop, 0};
    bool bContent = Named(pTop) ? WriteStartTag(pOut, pTop, nLevel) : false;

    for (;;) {
        STXmlWalkLevel_& cur = aRing[nDepth % m_nCursorRing];
        THRD_TvkXMLElement* pElement = cur.pElement;
        if (cur.nCursor < pElement->nNodeCount) {
            const THRD_TvkXMLNode& node = pElement->pNodes[cur.nCursor++];
            if (node.eType != XML_NODE_ELEMENT) {
                WriteLeaf(pOut, node, nLevel);
                continue;
            }
            THRD_TvkXMLElement* pChild = static_cast<THRD_TvkXMLElement*>(node.pRecord);
            nLevel = ChildLevel(pElement, nLevel);
            ++nDepth;
            if (nDepth - nLowValid >= m_nCursorRing) nLowValid = nDepth - m_nCursorRing + 1;
            aRing[nDepth % m_nCursorRing] = {pChild, 0};
            bContent = Named(pChild) ? WriteStartTag(pOut, pChild, nLevel) : false;
            continue;
        }
        if (Named(pElement)) WriteEndTag(pOut, pElement, nLevel, bContent);
        if (nDepth == 0) return;

        --nDepth;
        // An element holding a child element has content.
        bContent = true;
        if (nDepth >= nLowValid) {
            nLevel = nDepth == 0 ? nTopLevel
                                 : ParentLevel(aRing[nDepth % m_nCursorRing].pElement, nLevel);
            continue;
        }
        // This level fell out of the ring: climb the parent link and find the
        // child again. Links that do not match the node arrays end the walk; the
        // counting and the writing walk then end at the same place.
        THRD_TvkXMLElement* pParent = pElement->pParentElement;
        const int nFound = pParent != nullptr ? CursorAfter(pParent, pElement) : -1;
        if (nFound < 0 || (nDepth == 0 && pParent != pTop)) return;
        aRing[nDepth % m_nCursorRing] = {pParent, nFound};
        nLowValid = nDepth;
        nLevel = nDepth == 0 ? nTopLevel : ParentLevel(pParent, nLevel);
    }
}

}  // namespace

int THRD_TvkCreateXMLStringR(THRD_TvkXMLElement* pElement, char* lpszBuffer, int nLevel) {
    if (pElement == nullptr) return 0;
    STXmlWriter_ out = {lpszBuffer, 0};
    WriteTree(&out, pElement, nLevel);
    return static_cast<int>(out.nPos);
}

char* THRD_TvkCreateXMLString(THRD_TvkXMLElement* pElement, int bFormatted, int* pnLength) {
    if (pElement == nullptr) return nullptr;
    const int nLevel = bFormatted ? 0 : -1;
    STXmlWriter_ count = {nullptr, 0};
    WriteTree(&count, pElement, nLevel);
    if (count.nPos >= static_cast<size_t>(INT32_MAX)) return nullptr;
    char* lpszXML = static_cast<char*>(XmlCalloc(count.nPos + 1, 1));
    if (lpszXML == nullptr) return nullptr;
    STXmlWriter_ out = {lpszXML, 0};
    WriteTree(&out, pElement, nLevel);
    if (pnLength != nullptr) *pnLength = static_cast<int>(count.nPos);
    return lpszXML;
}

}  // namespace GNS_COMMSOCKET
