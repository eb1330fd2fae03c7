// Tree walks shared by the XML fuzz targets. Parsed trees may nest as deep as the
// input allows, so every walk keeps its own stack instead of recursing.
#ifndef COOPKIT_FUZZ_XML_TREE_UTIL_H_
#define COOPKIT_FUZZ_XML_TREE_UTIL_H_

#include <string.h>

#include <utility>
#include <vector>

#include "coopkit/xml.h"
#include "fuzz/fuzz_check.h"

namespace coopkit_fuzz {

using GNS_COMMSOCKET::THRD_TvkXMLAttribute;
using GNS_COMMSOCKET::THRD_TvkXMLClear;
using GNS_COMMSOCKET::THRD_TvkXMLElement;
using GNS_COMMSOCKET::THRD_TvkXMLNode;
using GNS_COMMSOCKET::THRD_TvkXMLText;

// Calls fn on every element of the tree, pRoot first, parents before children.
template <class F>
void ForEachElement(THRD_TvkXMLElement* pRoot, F fn) {
    std::vector<THRD_TvkXMLElement*> vecStack{pRoot};
    while (!vecStack.empty()) {
        THRD_TvkXMLElement* pElement = vecStack.back();
        vecStack.pop_back();
        fn(pElement);
        for (int i = pElement->nNodeCount - 1; i >= 0; i--) {
            if (pElement->pNodes[i].eType == GNS_COMMSOCKET::XML_NODE_ELEMENT) {
                vecStack.push_back(static_cast<THRD_TvkXMLElement*>(pElement->pNodes[i].pRecord));
            }
        }
    }
}

// The document model's own invariants: counts within capacity, unused entries zero,
// every record present, children pointing back at their parent.
inline void CheckTreeShape(THRD_TvkXMLElement* pRoot) {
    FUZZ_CHECK(pRoot->pParentElement == nullptr);
    ForEachElement(pRoot, [](THRD_TvkXMLElement* pElement) {
        FUZZ_CHECK(pElement->nNodeCount >= 0 && pElement->nNodeCount <= pElement->nNodeCapacity);
        FUZZ_CHECK((pElement->nNodeCapacity == 0) == (pElement->pNodes == nullptr));
        for (int i = 0; i < pElement->nNodeCapacity; i++) {
            const THRD_TvkXMLNode& stNode = pElement->pNodes[i];
            if (i >= pElement->nNodeCount) {
                FUZZ_CHECK(stNode.eType == GNS_COMMSOCKET::XML_NODE_EMPTY);
                FUZZ_CHECK(stNode.pRecord == nullptr);
                continue;
            }
            FUZZ_CHECK(stNode.pRecord != nullptr);
            if (stNode.eType == GNS_COMMSOCKET::XML_NODE_ELEMENT) {
                auto* pChild = static_cast<THRD_TvkXMLElement*>(stNode.pRecord);
                FUZZ_CHECK(pChild->pParentElement == pElement);
                FUZZ_CHECK(pChild->lpszName != nullptr);
            }
        }
    });
}

inline bool SameString(const char* lpszA, const char* lpszB) {
    if (lpszA == nullptr || lpszB == nullptr) return lpszA == lpszB;
    return strcmp(lpszA, lpszB) == 0;
}

inline bool IsEmpty(const char* lpsz) {
    return lpsz == nullptr || lpsz[0] == '\0';
}

// Same names, same node kinds in the same order, same texts, attribute names and
// values, clear delimiters and contents. The declaration flag is not compared, and an
// attribute value that is empty equals one that is absent (the text cannot tell them
// apart once written).
inline bool SameTree(const THRD_TvkXMLElement* pA, const THRD_TvkXMLElement* pB) {
    std::vector<std::pair<const THRD_TvkXMLElement*, const THRD_TvkXMLElement*>> vecStack{{pA, pB}};
    while (!vecStack.empty()) {
        auto [pX, pY] = vecStack.back();
        vecStack.pop_back();
        if (!SameString(pX->lpszName, pY->lpszName)) return false;
        if (pX->nNodeCount != pY->nNodeCount) return false;
        for (int i = 0; i < pX->nNodeCount; i++) {
            const THRD_TvkXMLNode& stX = pX->pNodes[i];
            const THRD_TvkXMLNode& stY = pY->pNodes[i];
            if (stX.eType != stY.eType) return false;
            switch (stX.eType) {
                case GNS_COMMSOCKET::XML_NODE_ATTRIBUTE: {
                    auto* pAx = static_cast<const THRD_TvkXMLAttribute*>(stX.pRecord);
                    auto* pAy = static_cast<const THRD_TvkXMLAttribute*>(stY.pRecord);
                    if (!SameString(pAx->lpszName, pAy->lpszName)) return false;
                    if (IsEmpty(pAx->lpszValue) != IsEmpty(pAy->lpszValue)) return false;
                    if (!IsEmpty(pAx->lpszValue) && strcmp(pAx->lpszValue, pAy->lpszValue) != 0) {
                        return false;
                    }
                    break;
                }
                case GNS_COMMSOCKET::XML_NODE_TEXT:
                    if (!SameString(static_cast<const THRD_TvkXMLText*>(stX.pRecord)->lpszText,
                                    static_cast<const THRD_TvkXMLText*>(stY.pRecord)->lpszText)) {
                        return false;
                    }
                    break;
                case GNS_COMMSOCKET::XML_NODE_CLEAR: {
                    auto* pCx = static_cast<const THRD_TvkXMLClear*>(stX.pRecord);
                    auto* pCy = static_cast<const THRD_TvkXMLClear*>(stY.pRecord);
                    if (!SameString(pCx->lpszOpen, pCy->lpszOpen) ||
                        !SameString(pCx->lpszContent, pCy->lpszContent) ||
                        !SameString(pCx->lpszClose, pCy->lpszClose)) {
                        return false;
                    }
                    break;
                }
                case GNS_COMMSOCKET::XML_NODE_ELEMENT:
                    vecStack.push_back({static_cast<const THRD_TvkXMLElement*>(stX.pRecord),
                                        static_cast<const THRD_TvkXMLElement*>(stY.pRecord)});
                    break;
                default:
                    break;
            }
        }
    }
    return true;
}

}  // namespace coopkit_fuzz

#endif  // COOPKIT_FUZZ_XML_TREE_UTIL_H_
