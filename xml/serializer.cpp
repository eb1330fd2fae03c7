// Tree to XML text: one walk that counts (no buffer) or writes (buffer), so a
// caller sizes its buffer exactly with a first walk and fills it with a second.
//
// The walk does not recurse and keeps its whole path in its own stack (see
// walk_internal.h): parent links are never followed, since hosts may leave them
// stale. Bytes are counted in 64 bits: indented output grows with depth times
// lines and passes 4 GiB for documents of a few hundred kilobytes, which a 32-bit
// count would wrap.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "coopkit/xml.h"
#include "xml/serializer_internal.h"
#include "xml/tree_internal.h"
#include "xml/walk_internal.h"

namespace GNS_COMMSOCKET {

namespace {

using xml_internal::CXmlWalkStack;
using xml_internal::XmlCalloc;

// Counts bytes, and copies them too when it has a buffer. Levels are 64-bit as well:
// a walk may start at any int level and go down any number of levels.
struct STXmlWriter_ {
    char* pBuffer;
    uint64_t nPos;

    void Put(const char* lpszText, size_t nLen) {
        if (pBuffer != nullptr) memcpy(pBuffer + nPos, lpszText, nLen);
        nPos += nLen;
    }
    void Put(const char* lpszText) { Put(lpszText, strlen(lpszText)); }
    void Put(char c) {
        if (pBuffer != nullptr) pBuffer[nPos] = c;
        ++nPos;
    }
    void Tabs(int64_t nLevel) {
        if (nLevel <= 0) return;
        if (pBuffer != nullptr) memset(pBuffer + nPos, '\t', static_cast<size_t>(nLevel));
        nPos += static_cast<uint64_t>(nLevel);
    }
};

bool Filled(const char* lpszText) {
    return lpszText != nullptr && lpszText[0] != '\0';
}

bool Named(const THRD_TvkXMLElement* pElement) {
    return Filled(pElement->lpszName);
}

// Level of the child elements of an element written at nLevel.
int64_t ChildLevel(const THRD_TvkXMLElement* pElement, int64_t nLevel) {
    if (!Named(pElement)) return nLevel;
    return nLevel < 0 ? -1 : nLevel + 1;
}

// Level of pParent, given the level of one of its child elements.
int64_t ParentLevel(const THRD_TvkXMLElement* pParent, int64_t nChildLevel) {
    if (!Named(pParent)) return nChildLevel;
    return nChildLevel < 0 ? -1 : nChildLevel - 1;
}

// Start tag with its attributes. Returns whether the element has content, that
// is any node other than attributes and empty entries.
bool WriteStartTag(STXmlWriter_* pOut, const THRD_TvkXMLElement* pElement, int64_t nLevel) {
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

void WriteEndTag(STXmlWriter_* pOut, const THRD_TvkXMLElement* pElement, int64_t nLevel,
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
void WriteLeaf(STXmlWriter_* pOut, const THRD_TvkXMLNode& node, int64_t nLevel) {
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

// Writes pTop and all below it. False when the path outgrew the memory for it; the
// output then stops part-way.
bool WriteTree(STXmlWriter_* pOut, THRD_TvkXMLElement* pTop, int64_t nTopLevel,
               CXmlWalkStack* pStack) {
    pStack->Clear();
    if (!pStack->Push(pTop)) return false;
    int64_t nLevel = nTopLevel;
    bool bContent = Named(pTop) ? WriteStartTag(pOut, pTop, nLevel) : false;

    for (;;) {
        xml_internal::STXmlWalkLevel_& cur = pStack->Top();
        THRD_TvkXMLElement* pElement = cur.pElement;
        if (cur.nCursor < pElement->nNodeCount) {
            const THRD_TvkXMLNode& node = pElement->pNodes[cur.nCursor++];
            if (node.eType != XML_NODE_ELEMENT) {
                WriteLeaf(pOut, node, nLevel);
                continue;
            }
            THRD_TvkXMLElement* pChild = static_cast<THRD_TvkXMLElement*>(node.pRecord);
            if (!pStack->Push(pChild)) return false;
            nLevel = ChildLevel(pElement, nLevel);
            bContent = Named(pChild) ? WriteStartTag(pOut, pChild, nLevel) : false;
            continue;
        }
        if (Named(pElement)) WriteEndTag(pOut, pElement, nLevel, bContent);
        pStack->Pop();
        if (pStack->Depth() == 0) return true;
        // An element holding a child element has content.
        bContent = true;
        nLevel = pStack->Depth() == 1 ? nTopLevel : ParentLevel(pStack->Top().pElement, nLevel);
    }
}

}  // namespace

namespace xml_internal {

int64_t CountXMLString(THRD_TvkXMLElement* pElement, int nLevel) {
    if (pElement == nullptr) return 0;
    CXmlWalkStack stack;
    STXmlWriter_ count = {nullptr, 0};
    if (!WriteTree(&count, pElement, nLevel, &stack)) return -1;
    return static_cast<int64_t>(count.nPos);
}

}  // namespace xml_internal

int THRD_TvkCreateXMLStringR(THRD_TvkXMLElement* pElement, char* lpszBuffer, int nLevel) {
    if (pElement == nullptr) return 0;
    CXmlWalkStack stack;
    STXmlWriter_ out = {lpszBuffer, 0};
    if (!WriteTree(&out, pElement, nLevel, &stack)) return -1;
    return out.nPos > static_cast<uint64_t>(INT_MAX) ? -1 : static_cast<int>(out.nPos);
}

char* THRD_TvkCreateXMLString(THRD_TvkXMLElement* pElement, int bFormatted, int* pnLength) {
    if (pElement == nullptr) return nullptr;
    const int nLevel = bFormatted ? 0 : -1;
    // One stack for both passes: the writing pass finds it grown to the tree's depth
    // already, so the buffer is its only allocation.
    CXmlWalkStack stack;
    STXmlWriter_ count = {nullptr, 0};
    if (!WriteTree(&count, pElement, nLevel, &stack)) return nullptr;
    if (count.nPos > static_cast<uint64_t>(INT_MAX)) return nullptr;
    char* lpszXML = static_cast<char*>(XmlCalloc(static_cast<size_t>(count.nPos) + 1, 1));
    if (lpszXML == nullptr) return nullptr;
    STXmlWriter_ out = {lpszXML, 0};
    if (!WriteTree(&out, pElement, nLevel, &stack)) {
        free(lpszXML);
        return nullptr;
    }
    if (pnLength != nullptr) *pnLength = static_cast<int>(count.nPos);
    return lpszXML;
}

}  // namespace GNS_COMMSOCKET
