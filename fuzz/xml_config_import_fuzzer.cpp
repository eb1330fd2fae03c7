// Fuzzes the configuration import: Config_XmlLabelEntityRecover on arbitrary text,
// then Config_ImportXMLData on a fresh handle and again on the loaded one, followed by
// the three queries the log configuration makes.
//
// Properties: the recovery matches a plain model of its two passes (RecoverModel),
// never grows the text and reports the length as documented; an import succeeds
// exactly when the repaired text parses, and then the handle holds the tree that the
// parser builds from it; a failed import leaves the parser's message.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "coopkit/xml.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/xml_tree_util.h"

using namespace GNS_COMMSOCKET;

namespace {

// One pass: replaces qualifying occurrences of lpszEntity (a '<' right after it or a
// '>' right before it) up to the first one that does not qualify.
std::string RecoverPass(const std::string& strIn, const char* lpszEntity, char cReplacement,
                        bool* pbChanged) {
    std::string strOut;
    size_t nCopied = 0;
    size_t nAt = strIn.find(lpszEntity);
    *pbChanged = false;
    while (nAt != std::string::npos) {
        const bool bQualifies =
            (nAt + 4 < strIn.size() && strIn[nAt + 4] == '<') || (nAt > 0 && strIn[nAt - 1] == '>');
        if (!bQualifies) break;
        strOut.append(strIn, nCopied, nAt - nCopied);
        strOut.push_back(cReplacement);
        nCopied = nAt + 4;
        *pbChanged = true;
        nAt = strIn.find(lpszEntity, nCopied);
    }
    if (!*pbChanged) return strIn;
    strOut.append(strIn, nCopied, std::string::npos);
    return strOut;
}

std::string RecoverModel(const std::string& strText, bool* pbChanged) {
    bool bFirst = false;
    bool bSecond = false;
    std::string strOut =
        RecoverPass(RecoverPass(strText, "&lt;", '<', &bFirst), "&gt;", '>', &bSecond);
    *pbChanged = bFirst || bSecond;
    return strOut;
}

// Recovery of lpszBuffer (unLength bytes, a NUL among them or right behind) against the model.
void CheckRecovery(char* lpszBuffer, unsigned unLength) {
    const std::string strBefore(lpszBuffer);
    bool bChanged = false;
    const std::string strExpected = RecoverModel(strBefore, &bChanged);
    unsigned unNewLength = 0xdeadbeef;
    FUZZ_CHECK(Config_XmlLabelEntityRecover(lpszBuffer, unLength, &unNewLength) == 1);
    FUZZ_CHECK(strExpected == lpszBuffer);
    FUZZ_CHECK(unNewLength == (bChanged ? strExpected.size() : unLength));
}

const char kRecoveryFailure[] = "Special Characters Transformation fail";

// Imports lpszBuffer into the handle and checks the outcome against a parse of the
// model's repair of the same text.
void CheckImport(tagXMLElementOper* pOper, tagXMLElement* pDoc, char* lpszBuffer,
                 unsigned unLength) {
    bool bChanged = false;
    const std::string strRepaired = RecoverModel(lpszBuffer, &bChanged);
    THRD_TvkXMLElement* pExpected = THRD_TvkParseXML(strRepaired.c_str(), nullptr);

    char szError[39];
    memset(szError, 0x55, sizeof(szError));
    const int nResult = Config_ImportXMLData(pOper, pDoc, lpszBuffer, unLength, szError);
    FUZZ_CHECK(nResult == (pDoc->pDocRoot != nullptr ? 1 : 0));
    FUZZ_CHECK(nResult == (pExpected != nullptr ? 1 : 0));
    FUZZ_CHECK(strRepaired == lpszBuffer);
    if (nResult == 1) {
        FUZZ_CHECK(coopkit_fuzz::SameTree(pDoc->pDocRoot, pExpected));
        // The queries of the log configuration; each result is a node of the tree or null.
        for (const char* lpszName : {"OutputMode", "Level", "Path"}) {
            THRD_TvkXMLNode* pNode = pOper->FindTreeNode(pDoc, "%r%t", "opt", lpszName);
            if (pNode != nullptr) FUZZ_CHECK(pNode->pRecord != nullptr);
        }
    } else {
        FUZZ_CHECK(memchr(szError, '\0', sizeof(szError)) != nullptr);
        FUZZ_CHECK(strcmp(szError, THRD_TvkGetError(g_GLogger_Results.eError)) == 0 ||
                   strcmp(szError, kRecoveryFailure) == 0);
    }
    if (pExpected != nullptr) THRD_TvkDeleteRoot(pExpected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // The text in a buffer that ends with its NUL, and again in one whose length stops
    // right at the NUL (no room counted for it).
    std::vector<char> vecBuffer(pData, pData + nSize);
    vecBuffer.push_back('\0');
    CheckRecovery(vecBuffer.data(), static_cast<unsigned>(vecBuffer.size()));
    std::vector<char> vecTight(pData, pData + nSize);
    vecTight.push_back('\0');
    CheckRecovery(vecTight.data(), static_cast<unsigned>(strlen(vecTight.data())));

    std::vector<char> vecImport(pData, pData + nSize);
    vecImport.push_back('\0');
    tagXMLElementOper stOper;
    tagXMLElement stDoc = {};
    const unsigned unLength = static_cast<unsigned>(vecImport.size());
    CheckImport(&stOper, &stDoc, vecImport.data(), unLength);
    // Once more over the handle as the first import left it, on the repaired text.
    CheckImport(&stOper, &stDoc, vecImport.data(), unLength);
    THRD_ReleaseXmlFileAccessor(&stDoc);
    return 0;
}
