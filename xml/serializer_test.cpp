#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "coopkit/xml.h"
#include "gtest/gtest.h"
#include "testing/xml_dump.h"
#include "xml/serializer_internal.h"
#include "xml/tree_internal.h"

using namespace GNS_COMMSOCKET;
using coopkit_testing::XmlDump;

namespace {

// Serializes with THRD_TvkCreateXMLString and checks the reported length.
std::string Serialize(THRD_TvkXMLElement* pElement, bool bFormatted) {
    int nLength = -1;
    char* lpszXml = THRD_TvkCreateXMLString(pElement, bFormatted ? 1 : 0, &nLength);
    if (lpszXml == nullptr) return "(null)";
    std::string strXml = lpszXml;
    free(lpszXml);
    EXPECT_EQ(nLength, static_cast<int>(strXml.size()));
    EXPECT_EQ(THRD_TvkCreateXMLStringR(pElement, nullptr, bFormatted ? 0 : -1), nLength);
    return strXml;
}

// Parses, serializes and frees; "(parse error)" when the text does not parse.
std::string Reformat(const char* lpszXml, bool bFormatted) {
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(lpszXml, nullptr);
    if (pRoot == nullptr) return "(parse error)";
    std::string strOut = Serialize(pRoot, bFormatted);
    THRD_TvkDeleteRoot(pRoot);
    return strOut;
}

char* Dup(const char* lpsz) {
    return lpsz != nullptr ? THRD_TvkStrdup(lpsz, 0) : nullptr;
}

struct STFormatCase_ {
    const char* lpszIn;
    const char* lpszCompact;
    const char* lpszIndented;
};

const STFormatCase_ m_aFormatCases[] = {
    {"<a x='1'><b/>hi</a>", "<a x='1'><b/>hi</a>", "<a x='1'>\n\t<b/>\n\thi\n</a>\n"},
    {"<!DOCTYPE html><a/>", "<!DOCTYPE html><a/>", "\t<!DOCTYPE html>\n<a/>\n"},
    {"<e/>", "<e/>", "<e/>\n"},
    {"<e k=v/>", "<e k=v/>", "<e k=v/>\n"},
    {"<e k b='' c=\"x y\"/>", "<e k b='' c=\"x y\"/>", "<e k b='' c=\"x y\"/>\n"},
    {"", "", ""},
    {"top<a/>", "top<a/>", "\ttop\n<a/>\n"},
    {"<r><a><b>deep</b></a><!--c--></r>", "<r><a><b>deep</b></a><!--c--></r>",
     "<r>\n\t<a>\n\t\t<b>\n\t\t\tdeep\n\t\t</b>\n\t</a>\n\t<!--c-->\n</r>\n"},
    {"<a><!----></a>", "<a><!----></a>", "<a>\n\t<!---->\n</a>\n"},
    {"<?xml version='1.0'?><cfg/>", "<xml version='1.0'><cfg/></xml>",
     "<xml version='1.0'>\n\t<cfg/>\n</xml>\n"},
};

TEST(XmlSerializer, ParsedDocumentsInBothModes) {
    for (const STFormatCase_& c : m_aFormatCases) {
        SCOPED_TRACE(c.lpszIn);
        EXPECT_EQ(Reformat(c.lpszIn, false), c.lpszCompact);
        EXPECT_EQ(Reformat(c.lpszIn, true), c.lpszIndented);
    }
}

TEST(XmlSerializer, BuiltTreesWithNullAndEmptyStrings) {
    THRD_TvkXMLElement* pRoot = THRD_TvkCreateRoot();
    ASSERT_NE(pRoot, nullptr);
    THRD_TvkXMLElement* pE = THRD_TvkAddElement(pRoot, Dup("e"), 0, 5);
    THRD_TvkAddAttribute(pE, Dup("k"), nullptr, 5);
    THRD_TvkAddAttribute(pE, Dup("v"), Dup(""), 5);
    THRD_TvkAddAttribute(pE, Dup(""), Dup("lost"), 5);
    THRD_TvkAddAttribute(pE, nullptr, Dup("lost"), 5);
    EXPECT_EQ(Serialize(pRoot, false), "<e k v/>");

    // An empty text is content, though nothing of it is written.
    THRD_TvkAddText(pE, Dup(""), 5);
    EXPECT_EQ(Serialize(pRoot, false), "<e k v></e>");
    EXPECT_EQ(Serialize(pRoot, true), "<e k v>\n</e>\n");

    // An element named with the empty string is written like a root.
    THRD_TvkXMLElement* pBare = THRD_TvkAddElement(pE, Dup(""), 0, 5);
    THRD_TvkAddAttribute(pBare, Dup("gone"), nullptr, 5);
    THRD_TvkAddText(pBare, Dup("t"), 5);
    THRD_TvkAddElement(pBare, Dup("f"), 0, 5);
    EXPECT_EQ(Serialize(pRoot, false), "<e k v>t<f/></e>");
    EXPECT_EQ(Serialize(pRoot, true), "<e k v>\n\t\tt\n\t<f/>\n</e>\n");

    // Deleted entries are passed over; a clear section with no content or
    // delimiters still ends its line.
    static const THRD_TvkClearTag stNoDelims = {nullptr, ""};
    THRD_TvkAddClear(pE, nullptr, &stNoDelims, 5);
    THRD_TvkAddText(pE, Dup("x"), 5);
    THRD_TvkDeleteNode(&pE->pNodes[pE->nNodeCount - 1]);
    EXPECT_EQ(Serialize(pRoot, false), "<e k v>t<f/></e>");
    EXPECT_EQ(Serialize(pRoot, true), "<e k v>\n\t\tt\n\t<f/>\n\n</e>\n");

    // Writing one element directly at a given level.
    EXPECT_EQ(Serialize(pE, true), "<e k v>\n\t\tt\n\t<f/>\n\n</e>\n");
    const int nCount = THRD_TvkCreateXMLStringR(pE, nullptr, 2);
    std::string strBuffer(static_cast<size_t>(nCount) + 1, '\0');
    EXPECT_EQ(THRD_TvkCreateXMLStringR(pE, &strBuffer[0], 2), nCount);
    EXPECT_STREQ(strBuffer.c_str(), "\t\t<e k v>\n\t\t\t\tt\n\t\t\t<f/>\n\n\t\t</e>\n");
    THRD_TvkDeleteRoot(pRoot);
}

TEST(XmlSerializer, EmptyRootAndNullElement) {
    THRD_TvkXMLElement* pRoot = THRD_TvkCreateRoot();
    int nLength = -1;
    char* lpszXml = THRD_TvkCreateXMLString(pRoot, 1, &nLength);
    ASSERT_NE(lpszXml, nullptr);
    EXPECT_STREQ(lpszXml, "");
    EXPECT_EQ(nLength, 0);
    free(lpszXml);
    nLength = -1;
    EXPECT_EQ(THRD_TvkCreateXMLString(nullptr, 0, &nLength), nullptr);
    EXPECT_EQ(nLength, -1);
    THRD_TvkDeleteRoot(pRoot);
}

TEST(XmlSerializer, MakesExactlyOneAllocation) {
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML("<a x='1'><b/>hi<c><d/></c></a>", nullptr);
    ASSERT_NE(pRoot, nullptr);
    int nLength = -1;
    xml_internal::SetAllocFailAfter(1);
    EXPECT_EQ(THRD_TvkCreateXMLString(pRoot, 0, &nLength), nullptr);
    EXPECT_EQ(nLength, -1);
    // With the second allocation set to fail, one call goes through untouched.
    xml_internal::SetAllocFailAfter(2);
    char* lpszXml = THRD_TvkCreateXMLString(pRoot, 1, &nLength);
    EXPECT_EQ(xml_internal::g_nAllocFailCountdown.load(), 1);
    xml_internal::SetAllocFailAfter(0);
    ASSERT_NE(lpszXml, nullptr);
    EXPECT_EQ(nLength, static_cast<int>(strlen(lpszXml)));
    free(lpszXml);
    THRD_TvkDeleteRoot(pRoot);
}

const char* const m_apszRoundTrip[] = {
    "<a x='1'><b/>hi</a>",
    "<r><a>x<a>y</a></r>",
    "<a>x<a k=1>y</a></a>",
    "<cfg k v=\"a b\" w='<>'>  some   text \r\n more  <e/>tail</cfg>",
    "<a><!-- c --><![CDATA[<raw> \n ]]><PRE> pre </PRE><Script>if(a<b)</Script></a>",
    "<!DOCTYPE html><html><body><p>one</p><p>two</p></body></html>",
    "lead<a/>mid<b>t</b><!---->",
    "<ab><a>t</a><abc/></ab>",
    "<a><b><c><d><e><f>deep</f></e></d></c></b></a>",
    "<list><i>1</i><i>2</i><i>3</i><i>4</i><i>5</i><i>6</i><i>7</i></list>",
};

TEST(XmlSerializer, RoundTripGivesTheSameTree) {
    for (const char* lpszXml : m_apszRoundTrip) {
        for (bool bFormatted : {false, true}) {
            SCOPED_TRACE(std::string(lpszXml) + (bFormatted ? " (indented)" : " (compact)"));
            THRD_TvkXMLElement* pFirst = THRD_TvkParseXML(lpszXml, nullptr);
            ASSERT_NE(pFirst, nullptr);
            const std::string strXml = Serialize(pFirst, bFormatted);
            THRD_TvkXMLElement* pSecond = THRD_TvkParseXML(strXml.c_str(), nullptr);
            ASSERT_NE(pSecond, nullptr) << strXml;
            EXPECT_EQ(XmlDump(pSecond), XmlDump(pFirst)) << strXml;
            THRD_TvkDeleteRoot(pFirst);
            THRD_TvkDeleteRoot(pSecond);
        }
    }
}

TEST(XmlSerializer, DeclarationComesBackAsOrdinaryElement) {
    THRD_TvkXMLElement* pFirst = THRD_TvkParseXML("<?xml version='1.0'?><cfg>x</cfg>", nullptr);
    ASSERT_NE(pFirst, nullptr);
    const std::string strXml = Serialize(pFirst, false);
    THRD_TvkXMLElement* pSecond = THRD_TvkParseXML(strXml.c_str(), nullptr);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(XmlDump(pSecond), "[xml[@version='1.0' cfg[\"x\"]]]");
    THRD_TvkDeleteRoot(pFirst);
    THRD_TvkDeleteRoot(pSecond);
}

TEST(XmlSerializer, ThreadsSerializeOneTreeAtOnce) {
    THRD_TvkXMLElement* pRoot =
        THRD_TvkParseXML("<a x='1'><b>t</b><!--c--><c><d/></c></a>", nullptr);
    ASSERT_NE(pRoot, nullptr);
    const std::string strExpected = Serialize(pRoot, true);
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::string& strOut : results) {
        threads.emplace_back([pRoot, &strOut] {
            for (int i = 0; i < 200; ++i) {
                char* lpszXml = THRD_TvkCreateXMLString(pRoot, 1, nullptr);
                strOut = lpszXml != nullptr ? lpszXml : "(null)";
                free(lpszXml);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& strOut : results) EXPECT_EQ(strOut, strExpected);
    THRD_TvkDeleteRoot(pRoot);
}

// A chain of nDepth elements "d"; every level holds <x/> before and <y/>
// after the next one, so levels deeper than the walk keeps at hand must find
// their place again among several nodes.
THRD_TvkXMLElement* BuildChain(int nDepth, bool bSiblings, int nGrowBy) {
    THRD_TvkXMLElement* pRoot = THRD_TvkCreateRoot();
    THRD_TvkXMLElement* pAt = pRoot;
    for (int i = 0; i < nDepth; ++i) {
        if (bSiblings && i > 0) THRD_TvkAddElement(pAt, Dup("x"), 0, 5);
        THRD_TvkXMLElement* pNext = THRD_TvkAddElement(pAt, Dup("d"), 0, nGrowBy);
        if (bSiblings && i > 0) THRD_TvkAddElement(pAt, Dup("y"), 0, 5);
        pAt = pNext;
    }
    return pRoot;
}

TEST(XmlSerializer, DeepChainWithSiblingsInBothModes) {
    const int nDepth = 700;
    THRD_TvkXMLElement* pRoot = BuildChain(nDepth, true, 5);
    std::string strCompact = "<d>";
    std::string strIndented = "<d>\n";
    for (int i = 1; i < nDepth - 1; ++i) {
        strCompact += "<x/><d>";
        strIndented += std::string(i, '\t') + "<x/>\n" + std::string(i, '\t') + "<d>\n";
    }
    strCompact += "<x/><d/><y/>";
    strIndented += std::string(nDepth - 1, '\t') + "<x/>\n" + std::string(nDepth - 1, '\t') +
                   "<d/>\n" + std::string(nDepth - 1, '\t') + "<y/>\n";
    for (int i = nDepth - 2; i >= 1; --i) {
        strCompact += "</d><y/>";
        strIndented += std::string(i, '\t') + "</d>\n" + std::string(i, '\t') + "<y/>\n";
    }
    strCompact += "</d>";
    strIndented += "</d>\n";
    EXPECT_EQ(Serialize(pRoot, false), strCompact);
    EXPECT_EQ(Serialize(pRoot, true), strIndented);
    THRD_TvkDeleteRoot(pRoot);
}

TEST(XmlSerializer, MillionDeepTreeDoesNotExhaustTheStack) {
    const int nDepth = 1000000;
    THRD_TvkXMLElement* pRoot = BuildChain(nDepth, false, 1);
    std::string strExpected;
    strExpected.reserve(static_cast<size_t>(nDepth) * 7);
    for (int i = 1; i < nDepth; ++i) strExpected += "<d>";
    strExpected += "<d/>";
    for (int i = 1; i < nDepth; ++i) strExpected += "</d>";
    EXPECT_TRUE(Serialize(pRoot, false) == strExpected);
    THRD_TvkDeleteRoot(pRoot);
}

// Indented output gives each line its level in TABs, so its size grows with depth
// squared: "<a><b>" 32,768 times is 196,608 bytes of input and 4,295,426,045 bytes of
// indented output, past what an int (and a 32-bit count) holds. Only counted here.
TEST(XmlSerializer, IndentedCountPastIntMaxIsRefused) {
    const int nPairs = 32768;
    std::string strXml;
    for (int i = 0; i < nPairs; ++i) strXml += "<a><b>";
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(strXml.c_str(), nullptr);
    ASSERT_NE(pRoot, nullptr);

    EXPECT_EQ(xml_internal::CountXMLString(pRoot, 0), INT64_C(4295426045));
    EXPECT_EQ(THRD_TvkCreateXMLStringR(pRoot, nullptr, 0), -1);
    int nLength = -7;
    EXPECT_EQ(THRD_TvkCreateXMLString(pRoot, 1, &nLength), nullptr);
    EXPECT_EQ(nLength, -7);

    // The compact form of the same tree is small and still written.
    std::string strCompact;
    for (int i = 1; i < nPairs; ++i) strCompact += "<a><b>";
    strCompact += "<a><b/></a>";
    for (int i = 1; i < nPairs; ++i) strCompact += "</b></a>";
    EXPECT_TRUE(Serialize(pRoot, false) == strCompact);
    THRD_TvkDeleteRoot(pRoot);
}

// The count at the edge of an int, reached through the starting level: an element
// without content at level L takes L TABs, "<e/>" and an LF.
TEST(XmlSerializer, CountAtTheEdgeOfAnInt) {
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML("<e/>", nullptr);
    ASSERT_NE(pRoot, nullptr);
    THRD_TvkXMLElement* pE = THRD_TvkFindElement(pRoot, "e");
    ASSERT_NE(pE, nullptr);
    // A nameless element writes its text one level deeper: L + 1 TABs, "t" and an LF.
    THRD_TvkXMLElement* pBare = THRD_TvkCreateRoot();
    ASSERT_NE(pBare, nullptr);
    THRD_TvkAddText(pBare, Dup("t"), 5);
    const struct {
        THRD_TvkXMLElement* pElement;
        int nLevel;
        int nExpected;
    } aCases[] = {
        {pE, INT_MAX - 5, INT_MAX},    {pE, INT_MAX - 4, -1},    {pE, INT_MAX, -1},
        {pBare, INT_MAX - 3, INT_MAX}, {pBare, INT_MAX - 2, -1}, {pBare, INT_MAX, -1},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.nLevel);
        EXPECT_EQ(THRD_TvkCreateXMLStringR(c.pElement, nullptr, c.nLevel), c.nExpected);
    }
    THRD_TvkDeleteRoot(pBare);
    THRD_TvkDeleteRoot(pRoot);
}

// Moves every entry of pFrom to pTo the way a host does with THRD_TvkAttachNodes: the
// moved children's parent links still name pFrom.
void MoveEntries(THRD_TvkXMLElement* pFrom, THRD_TvkXMLElement* pTo) {
    const int nCount = pFrom->nNodeCount;
    ASSERT_EQ(THRD_TvkAllocNodes(pTo, nCount), 1);
    THRD_TvkAttachNodes(&pTo->pNodes[pTo->nNodeCount], pFrom->pNodes, nCount);
    pTo->nNodeCount += nCount;
}

// A chain deeper than any fixed window of levels, moved from A to B: writing B must
// come back up through B, also once A is freed.
TEST(XmlSerializer, ChainMovedToAnotherElementIsWrittenWhole) {
    const int nDepth = 300;
    THRD_TvkXMLElement* pRootA = THRD_TvkCreateRoot();
    THRD_TvkXMLElement* pA = THRD_TvkAddElement(pRootA, Dup("A"), 0, 5);
    THRD_TvkXMLElement* pAt = pA;
    for (int i = 0; i < nDepth; ++i) pAt = THRD_TvkAddElement(pAt, Dup("d"), 0, 5);
    THRD_TvkAddText(pA, Dup("tail"), 5);
    THRD_TvkXMLElement* pRootB = THRD_TvkCreateRoot();
    THRD_TvkXMLElement* pB = THRD_TvkAddElement(pRootB, Dup("B"), 0, 5);
    THRD_TvkAddElement(pB, Dup("first"), 0, 5);
    MoveEntries(pA, pB);
    THRD_TvkAddElement(pB, Dup("last"), 0, 5);

    std::string strCompact = "<B><first/>";
    std::string strIndented = "<B>\n\t<first/>\n";
    for (int i = 1; i < nDepth; ++i) {
        strCompact += "<d>";
        strIndented += std::string(i, '\t') + "<d>\n";
    }
    strCompact += "<d/>";
    strIndented += std::string(nDepth, '\t') + "<d/>\n";
    for (int i = nDepth - 1; i >= 1; --i) {
        strCompact += "</d>";
        strIndented += std::string(i, '\t') + "</d>\n";
    }
    strCompact += "tail<last/></B>";
    strIndented += "\ttail\n\t<last/>\n</B>\n";

    EXPECT_EQ(Serialize(pRootB, false), strCompact);
    EXPECT_EQ(Serialize(pB, true), strIndented);
    THRD_TvkDeleteRoot(pRootA);
    EXPECT_EQ(Serialize(pRootB, false), strCompact);
    EXPECT_EQ(Serialize(pRootB, true), strIndented);
    THRD_TvkDeleteRoot(pRootB);
}

// A deep tree needs memory for the walk's path besides the buffer. Failing each
// allocation in turn gives null (or -1 from the counting pass), never a cut text,
// and leaks nothing.
TEST(XmlSerializer, DeepWalkOutOfMemoryGivesNull) {
    THRD_TvkXMLElement* pRoot = BuildChain(300, true, 5);
    const std::string strExpected = Serialize(pRoot, true);
    int nFailures = 0;
    for (int nFail = 1;; ++nFail) {
        ASSERT_LT(nFail, 100);
        int nLength = -7;
        xml_internal::SetAllocFailAfter(nFail);
        char* lpszXml = THRD_TvkCreateXMLString(pRoot, 1, &nLength);
        xml_internal::SetAllocFailAfter(0);
        if (lpszXml != nullptr) {
            EXPECT_EQ(lpszXml, strExpected);
            free(lpszXml);
            break;
        }
        EXPECT_EQ(nLength, -7);
        ++nFailures;
    }
    EXPECT_GT(nFailures, 1);
    xml_internal::SetAllocFailAfter(1);
    EXPECT_EQ(THRD_TvkCreateXMLStringR(pRoot, nullptr, 0), -1);
    xml_internal::SetAllocFailAfter(0);
    THRD_TvkDeleteRoot(pRoot);
}

}  // namespace
