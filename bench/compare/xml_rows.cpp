// XML parsing beside tinyxml2, pugixml and expat: the same documents, each parse
// building (or, for expat, walking) the whole document and freeing it again.
#include <expat.h>
#include <tinyxml2.h>

#include <functional>
#include <iterator>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench/compare/inputs.h"
#include "bench/compare/rows.h"
#include "coopkit/xml.h"

using namespace GNS_COMMSOCKET;

namespace compare {

namespace {

// Elements of the tree other than declarations, counted without recursion.
long CountElements(THRD_TvkXMLElement* pRoot) {
    long lCount = 0;
    // The explicit stack keeps the depth of a document from using up the call stack. pRoot itself
    // is not counted, only what hangs below it.
    std::vector<THRD_TvkXMLElement*> vecPending{pRoot};
    while (!vecPending.empty()) {
        THRD_TvkXMLElement* pElement = vecPending.back();
        vecPending.pop_back();
        for (int i = 0; i < pElement->nNodeCount; i++) {
            // pNodes mixes several kinds of node, and pRecord may be cast to an element only after
            // this test.
            if (pElement->pNodes[i].eType != XML_NODE_ELEMENT) continue;
            auto* pChild = static_cast<THRD_TvkXMLElement*>(pElement->pNodes[i].pRecord);
            if (pChild->bDeclaration == 0) lCount++;
            vecPending.push_back(pChild);
        }
    }
    return lCount;
}

// Returns -1 when parsing fails, and 0 when it succeeds without bCount. Deleting the tree here
// makes the release part of the timed work.
long ParseCoopkit(const std::string& strXML, bool bCount) {
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(strXML.c_str(), nullptr);
    if (pRoot == nullptr) return -1;
    const long lCount = bCount ? CountElements(pRoot) : 0;
    THRD_TvkDeleteRoot(pRoot);
    return lCount;
}

// Siblings are walked in the loop and only children recurse, so the recursion is as deep as the
// document, however wide it is.
long CountTiny(const tinyxml2::XMLElement* pElement) {
    long lCount = 0;
    for (; pElement != nullptr; pElement = pElement->NextSiblingElement()) {
        lCount += 1 + CountTiny(pElement->FirstChildElement());
    }
    return lCount;
}

long ParseTinyxml2(const std::string& strXML, bool bCount) {
    tinyxml2::XMLDocument oDoc;
    if (oDoc.Parse(strXML.data(), strXML.size()) != tinyxml2::XML_SUCCESS) return -1;
    return bCount ? CountTiny(oDoc.FirstChildElement()) : 0;
}

// Counts elements during a pugixml traversal. Text, comments and declarations are visited too but
// not counted, and returning true keeps the walk going.
struct CPugiCounter : pugi::xml_tree_walker {
    long m_lCount = 0;
    bool for_each(pugi::xml_node& oNode) override {
        if (oNode.type() == pugi::node_element) m_lCount++;
        return true;
    }
};

long ParsePugixml(const std::string& strXML, bool bCount) {
    pugi::xml_document oDoc;
    if (!oDoc.load_buffer(strXML.data(), strXML.size())) return -1;
    if (!bCount) return 0;
    CPugiCounter oCounter;
    oDoc.traverse(oCounter);
    return oCounter.m_lCount;
}

// expat calls this for each start tag; the user data is the address of the counter in ParseExpat.
void XMLCALL CountStart(void* pUserData, const XML_Char*, const XML_Char**) {
    ++*static_cast<long*>(pUserData);
}

// The flag has no name because expat builds no tree to count afterwards: the handler counts during
// every parse, timed ones included.
long ParseExpat(const std::string& strXML, bool) {
    XML_Parser hParser = XML_ParserCreate(nullptr);
    long lCount = 0;
    XML_SetUserData(hParser, &lCount);
    XML_SetStartElementHandler(hParser, CountStart);
    // The final 1 marks the buffer as the end of the document, so an element left open is an error
    // instead of a wait for more input.
    const bool bOk =
        XML_Parse(hParser, strXML.data(), static_cast<int>(strXML.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(hParser);
    return bOk ? lCount : -1;
}

using Parser = long (*)(const std::string&, bool);

struct STParser_ {
    const char* lpszName;
    Parser pfnParse;
};

// The order matters: CompareParse fills its runs from this array and reads the rates back by the
// same index.
const STParser_ kAnchors[] = {
    {"tinyxml2", ParseTinyxml2},
    {"pugixml", ParsePugixml},
    {"expat (SAX)", ParseExpat},
};

void CompareParse(CReport* pReport, const std::string& strRow, const std::string& strXML,
                  double dBudget) {
    const long lOurs = ParseCoopkit(strXML, true);
    // Both documents contain elements, so a count of 0 is treated as a failure just like -1.
    if (lOurs <= 0) pReport->Mismatch(strRow + ": THRD_TvkParseXML failed");
    std::vector<std::function<void()>> vecRuns{[&] { ParseCoopkit(strXML, false); }};
    for (const STParser_& stAnchor : kAnchors) {
        const long lTheirs = stAnchor.pfnParse(strXML, true);
        if (lTheirs != lOurs) {
            pReport->Mismatch(strRow + ": " + std::to_string(lOurs) + " elements, " +
                              stAnchor.lpszName + " " + std::to_string(lTheirs));
        }
        vecRuns.push_back([&] { stAnchor.pfnParse(strXML, false); });
    }
    // Each turn takes six samples and keeps the last three, so the minimum of three rounds leaves
    // nine per contender.
    const std::vector<double> vecRates =
        MedianRates(vecRuns, static_cast<double>(strXML.size()) / 1e6, dBudget, 3, 6, 3);
    for (size_t i = 0; i < std::size(kAnchors); i++) {
        // tinyxml2 carries the goal (2x); the others are shown for reference.
        pReport->Add({strRow, "MB/s", vecRates[0], kAnchors[i].lpszName, vecRates[i + 1],
                      kAnchors[i].pfnParse == ParseTinyxml2 ? 2.0 : 0.0, false});
    }
}

// Nanoseconds per child element of a parse of one element with nChildren children.
double CostPerChild(Parser pfnParse, int nChildren, CReport* pReport) {
    const std::string strXML = WideDocument(nChildren);
    const long lCount = pfnParse(strXML, true);
    // The + 1 is the enclosing element, which the parsers count along with its children.
    if (lCount != nChildren + 1) {
        pReport->Mismatch("wide document of " + std::to_string(nChildren) +
                          " children: " + std::to_string(lCount) + " elements");
    }
    // With children as the unit of work the rate is children per second, and 1e9 turns it around:
    // 2e7 per second is 50 ns per child.
    return 1e9 / MedianRates({[&] { pfnParse(strXML, false); }}, nChildren, 0.5, 5)[0];
}

}  // namespace

// Compares parsing speed on a large and a small document, then checks how the cost per child grows
// with the width of a single element. A cost that stays flat gives growth ratios near 1.
void XmlRows(CReport* pReport) {
    const std::string strLarge = LargeDocument();
    printf("XML input: %zu bytes, %ld elements\n", strLarge.size(), ParseCoopkit(strLarge, true));
    CompareParse(pReport, "THRD_TvkParseXML 10 MiB", strLarge, 0.8);
    CompareParse(pReport, "THRD_TvkParseXML 1 KB config", ConfigDocument(), 0.3);

    // Growth: the cost per child at 100k and 1M children against that at 10k, which
    // must stay within 1.5x (a ratio of at least 0.67).
    const double dSmall = CostPerChild(ParseCoopkit, 10000, pReport);
    const double dMid = CostPerChild(ParseCoopkit, 100000, pReport);
    const double dLarge = CostPerChild(ParseCoopkit, 1000000, pReport);
    // The cost at 10k children takes the anchor's place, and the last argument inverts the ratio:
    // 125 ns against 100 ns at 10k gives 0.80, above the goal of 0.667.
    pReport->Add(
        {"XML growth 100k children", "ns/child", dMid, "coopkit at 10k", dSmall, 1.0 / 1.5, true});
    pReport->Add({"XML growth 1000k children", "ns/child", dLarge, "coopkit at 10k", dSmall,
                  1.0 / 1.5, true});
    // Reuses the cost already measured at 1M children; only tinyxml2 is timed anew. The goal of 0
    // lists the row for reference, without a verdict.
    pReport->Add({"XML growth 1000k children", "ns/child", dLarge, "tinyxml2 at 1000k",
                  CostPerChild(ParseTinyxml2, 1000000, pReport), 0.0, true});
}

}  // namespace compare
