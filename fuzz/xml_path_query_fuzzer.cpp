// Fuzzes the accessor's queries over parsed input. The first line of the input holds
// the path format and the names, separated by TABs ("%r%n%t\topt\tLog\tLevel"); the
// rest is the document, loaded through the handle's Load slot.
//
// Properties: a query returns null or a node entry of the handle's tree; a format
// without r finds no root and gives null; a search over the root's children returns
// exactly its element children of that name, in order. The second name also serves as
// a "/" path for THRD_TvkFindElement and THRD_TvkCreateElements on the loaded tree.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "coopkit/xml.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/xml_tree_util.h"

using namespace GNS_COMMSOCKET;

namespace {

const int kMaxNames = 8;

bool IsPathLetter(char c) {
    return c == 'r' || c == 'n' || c == 'a' || c == 't';
}

// Every node entry of the tree, for the membership test.
std::set<const THRD_TvkXMLNode*> NodesOf(THRD_TvkXMLElement* pRoot) {
    std::set<const THRD_TvkXMLNode*> setNodes;
    coopkit_fuzz::ForEachElement(pRoot, [&setNodes](THRD_TvkXMLElement* pElement) {
        for (int i = 0; i < pElement->nNodeCount; i++) setNodes.insert(&pElement->pNodes[i]);
    });
    return setNodes;
}

void CheckSearch(tagXMLElementOper* pOper, tagXMLElement* pDoc, THRD_TvkXMLElement* pParent,
                 const std::string& strName) {
    std::vector<const THRD_TvkXMLNode*> vecExpected;
    for (int i = 0; i < pParent->nNodeCount; i++) {
        const THRD_TvkXMLNode& stNode = pParent->pNodes[i];
        if (stNode.eType == XML_NODE_ELEMENT &&
            strcmp(static_cast<THRD_TvkXMLElement*>(stNode.pRecord)->lpszName, strName.c_str()) ==
                0) {
            vecExpected.push_back(&stNode);
        }
    }
    std::vector<const THRD_TvkXMLNode*> vecFound;
    int nSearch = 0;
    std::string strNameCopy = strName;
    for (THRD_TvkXMLNode* pNode = pOper->FindFirstNode(&strNameCopy[0], pParent, &nSearch, pDoc);
         pNode != nullptr; pNode = pOper->FindNextNode(nSearch, pDoc)) {
        vecFound.push_back(pNode);
        FUZZ_CHECK(vecFound.size() <= vecExpected.size());
    }
    FUZZ_CHECK(vecFound == vecExpected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string strInput(reinterpret_cast<const char*>(pData), nSize);
    const size_t nLineEnd = strInput.find('\n');
    if (nLineEnd == std::string::npos) return 0;
    std::string strDocument = strInput.substr(nLineEnd + 1);
    const std::string strQuery = strInput.substr(0, nLineEnd);

    // Format, then up to kMaxNames names; the format is cut after its kMaxNames-th letter
    // so that every letter has its argument.
    std::vector<std::string> vecFields;
    size_t nStart = 0;
    for (;;) {
        const size_t nTab = strQuery.find('\t', nStart);
        vecFields.push_back(strQuery.substr(nStart, nTab - nStart));
        if (nTab == std::string::npos) break;
        nStart = nTab + 1;
    }
    std::string strFormat = vecFields[0];
    int nLetters = 0;
    for (size_t i = 0; i < strFormat.size(); i++) {
        if (IsPathLetter(strFormat[i]) && ++nLetters == kMaxNames) {
            strFormat.resize(i + 1);
            break;
        }
    }
    std::string aNames[kMaxNames];
    for (int i = 0; i < kMaxNames && i + 1 < static_cast<int>(vecFields.size()); i++) {
        aNames[i] = vecFields[i + 1];
    }

    tagXMLElementOper stOper;
    tagXMLElement stDoc;
    THRD_InitXmlFileAccessor(&stOper, &stDoc);
    const int nLoaded =
        stOper.Load(&strDocument[0], static_cast<unsigned long>(strDocument.size()), &stDoc);
    FUZZ_CHECK(nLoaded == (stDoc.pDocRoot != nullptr ? 1 : 0));

    THRD_TvkXMLNode* pResult =
        stOper.FindTreeNode(&stDoc, strFormat.c_str(), aNames[0].c_str(), aNames[1].c_str(),
                            aNames[2].c_str(), aNames[3].c_str(), aNames[4].c_str(),
                            aNames[5].c_str(), aNames[6].c_str(), aNames[7].c_str());
    if (strFormat.find('r') == std::string::npos) FUZZ_CHECK(pResult == nullptr);
    if (stDoc.pDocRoot == nullptr) {
        FUZZ_CHECK(pResult == nullptr);
    } else {
        const std::set<const THRD_TvkXMLNode*> setNodes = NodesOf(stDoc.pDocRoot);
        FUZZ_CHECK(pResult == nullptr || setNodes.count(pResult) == 1);

        // The buffers hold any value: none is longer than the document.
        std::vector<char> vecVersion(strDocument.size() + 1);
        std::vector<char> vecEncoding(strDocument.size() + 1);
        THRD_TvkXMLElement* pHead =
            stOper.GetFileHead(vecVersion.data(), vecEncoding.data(), &stDoc);
        if (pHead != nullptr) FUZZ_CHECK(pHead->bDeclaration == 1);
        THRD_TvkXMLElement* pRoot = stOper.GetRootElem(&aNames[0][0], &stDoc);
        if (pRoot != nullptr) {
            FUZZ_CHECK(pHead != nullptr && pRoot->pParentElement == pHead);
            FUZZ_CHECK(strcmp(pRoot->lpszName, aNames[0].c_str()) == 0);
            CheckSearch(&stOper, &stDoc, pRoot, aNames[1]);
        }
        CheckSearch(&stOper, &stDoc, stDoc.pDocRoot, aNames[0]);

        // The tree's own "/" paths, with the second name as the path: a lookup finds an
        // element of the tree, and an element that path creation returns is the one the
        // same lookup finds afterwards.
        THRD_TvkXMLElement* pFound = THRD_TvkFindElement(stDoc.pDocRoot, aNames[1].c_str());
        if (pFound != nullptr) {
            FUZZ_CHECK(pFound->lpszName != nullptr && pFound->pParentElement != nullptr);
        }
        THRD_TvkXMLElement* pMade = THRD_TvkCreateElements(stDoc.pDocRoot, aNames[1].c_str());
        if (pMade != nullptr) {
            FUZZ_CHECK(THRD_TvkFindElement(stDoc.pDocRoot, aNames[1].c_str()) == pMade);
        }
        coopkit_fuzz::CheckTreeShape(stDoc.pDocRoot);
    }
    THRD_ReleaseXmlFileAccessor(&stDoc);
    return 0;
}
