/*
 * Drives the document handle through its operation table with small inline documents and checks
 * the returned nodes, the recorded error and the search handles. A fixture prepares the table and
 * handle, Load feeds in text, and the tests then look up a root element and query below it. Path
 * queries run from a table of cases; the other tests call the operations directly. Search slots
 * and the last parse result are shared by the whole process, so exact handles such as 1000 hold
 * only because the release after each test empties the slots. Two helpers read a node's record by
 * casting it, and a third moves entries between trees.
 */
#include <limits.h>
#include <string.h>

#include <string>

#include "coopkit/xml.h"
#include "gtest/gtest.h"
#include "xml/tree_internal.h"

using namespace GNS_COMMSOCKET;

namespace {

// Root lookup needs a declaration as the first node, and its last attribute must have a value.
// This one meets both conditions, so a test can put it in front of a body and reach the body's
// elements by name.
const char* const m_lpszDecl = "<?xml version='1.0' encoding='UTF-8'?>";

// A handle and table set up fresh for each test and released after it.
class XmlAccessorTest : public ::testing::Test {
  protected:
    // Init overwrites the handle's pointers without freeing them, so it has to run while the
    // handle owns nothing. It also resets the process-wide parse result, so an error left by an
    // earlier test is not seen here.
    void SetUp() override { THRD_InitXmlFileAccessor(&m_oper, &m_doc); }
    // Besides freeing the tree and the text, this empties the search slots of the whole process.
    // The next test can therefore expect its first search to get 1000.
    void TearDown() override { THRD_ReleaseXmlFileAccessor(&m_doc); }

    // True when the text parsed. An empty string gives false, because Load refuses length 0 before
    // it touches the handle.
    bool Load(const std::string& strXml) {
        m_strText = strXml;
        // Load takes a writable pointer, which a const string does not offer, hence the copy in
        // m_strText.
        return m_oper.Load(&m_strText[0], m_strText.size(), &m_doc) == 1;
    }
    // The cast is harmless because the lookup just compares the name. A hit is also cached in
    // m_doc.pRootNode, which later calls consult first.
    THRD_TvkXMLElement* Root(const char* lpszName) {
        return m_oper.GetRootElem(const_cast<char*>(lpszName), &m_doc);
    }

    tagXMLElementOper m_oper;
    tagXMLElement m_doc;
    std::string m_strText;
};

// The string that begins the record of a node, as callers read it.
std::string Lead(const THRD_TvkXMLNode* pNode) {
    // Works for a record whose first member is a char pointer, as with element, attribute, text
    // and clear records. The node itself must not be null, so callers assert that first.
    const char* const* ppText = static_cast<const char* const*>(pNode->pRecord);
    return *ppText != nullptr ? *ppText : "(null)";
}

// Valid for attribute nodes alone, since the record is cast without looking at eType. The value
// keeps its quotes, as in '1' with both marks, and is null for an attribute written without a
// value.
const char* AttrValue(const THRD_TvkXMLNode* pNode) {
    return static_cast<const THRD_TvkXMLAttribute*>(pNode->pRecord)->lpszValue;
}

TEST_F(XmlAccessorTest, InitFillsAllTwelveSlotsAndClearsTheHandle) {
    // The size check comes first because the loop below reads the struct as a plain array of
    // pointers. That holds only if the table has twelve pointers and no padding.
    EXPECT_EQ(sizeof(tagXMLElementOper), 12 * sizeof(void (*)()));
    const void* const* ppSlots = reinterpret_cast<const void* const*>(&m_oper);
    for (int i = 0; i < 12; ++i) EXPECT_NE(ppSlots[i], nullptr) << "slot " << i;
    // These three operations have external linkage and can be compared by name. The others live in
    // an unnamed namespace, so the loop can check no more than that they are set.
    EXPECT_EQ(m_oper.FindTreeNode, &g_GLogger_FindTreeNode);
    EXPECT_EQ(m_oper.GetLastError, &g_GLogger_GetLastError);
    EXPECT_EQ(m_oper.ClearLastError, &g_GLogger_ClearLastError);
    EXPECT_EQ(m_doc.pDocRoot, nullptr);
    EXPECT_EQ(m_doc.pRootNode, nullptr);
    EXPECT_EQ(m_doc.lpszXMLData, nullptr);
}

// One path query: a document (after the declaration), a format, up to three
// names, and what comes back: "" for null, else the node kind and its lead.
struct STPathCase_ {
    const char* lpszName;
    // When false, lpszBody is the entire document, so a case can leave the declaration out or
    // bring its own.
    bool bDecl;
    const char* lpszBody;
    const char* lpszFormat;
    // One name for each r, n, a or t in the format, in order. Entries a case leaves out are null.
    const char* apszArgs[3];
    // Not looked at when lpszLead is null; such cases hold XML_NODE_EMPTY as a filler.
    THRD_TvkXMLNodeType eType;
    const char* lpszLead;  // null: the query gives null
};

// In "attribute shadows element", opt holds the attribute Level at index 0 and the element Level
// at index 1. The lookup stops at the first node of that name, finds an attribute where t wants an
// element, and gives null. In "t goes on past a non-text node", the first t enters a and finds the
// element b at index 0; as that is not text the scan goes on, and the second t enters b and ends
// at the text x.
const STPathCase_ m_aPathCases[] = {
    {"text first",
     true,
     "<opt><Level>HIGH</Level></opt>",
     "%r%t",
     {"opt", "Level"},
     XML_NODE_TEXT,
     "HIGH"},
    {"empty element",
     true,
     "<opt><Level/></opt>",
     "%r%t",
     {"opt", "Level"},
     XML_NODE_EMPTY,
     nullptr},
    {"attribute first",
     true,
     "<opt><Level a=\"1\">HIGH</Level></opt>",
     "%r%t",
     {"opt", "Level"},
     XML_NODE_ATTRIBUTE,
     "a"},
    {"attribute shadows element",
     true,
     "<opt Level=\"x\"><Level>HIGH</Level></opt>",
     "%r%t",
     {"opt", "Level"},
     XML_NODE_EMPTY,
     nullptr},
    {"child element first",
     true,
     "<opt><Path><sub/>x</Path></opt>",
     "%r%t",
     {"opt", "Path"},
     XML_NODE_ELEMENT,
     "sub"},
    {"clear section first",
     true,
     "<opt><Path><!--c-->x</Path></opt>",
     "%r%t",
     {"opt", "Path"},
     XML_NODE_CLEAR,
     "<!--"},
    {"root name is case-sensitive",
     true,
     "<opt><Level>HIGH</Level></opt>",
     "%r%t",
     {"Opt", "Level"},
     XML_NODE_EMPTY,
     nullptr},
    {"missing element",
     true,
     "<opt><Level>HIGH</Level></opt>",
     "%r%t",
     {"opt", "Path"},
     XML_NODE_EMPTY,
     nullptr},
    {"bare letters",
     true,
     "<opt><Level>HIGH</Level></opt>",
     "rt",
     {"opt", "Level"},
     XML_NODE_TEXT,
     "HIGH"},
    {"other characters take no argument",
     true,
     "<opt><Level>HIGH</Level></opt>",
     "R%/r-T%t!",
     {"opt", "Level"},
     XML_NODE_TEXT,
     "HIGH"},
    {"n then t",
     true,
     "<opt><a><b>x</b></a></opt>",
     "%r%n%t",
     {"opt", "a", "b"},
     XML_NODE_TEXT,
     "x"},
    {"n alone", true, "<opt><a><b>x</b></a></opt>", "%r%n", {"opt", "a"}, XML_NODE_ELEMENT, "a"},
    {"attribute", true, "<opt k='v'><a/></opt>", "%r%a", {"opt", "k"}, XML_NODE_ATTRIBUTE, "k"},
    {"nothing after an attribute",
     true,
     "<opt k='v'><k>x</k></opt>",
     "%r%a%t",
     {"opt", "k", "k"},
     XML_NODE_EMPTY,
     nullptr},
    {"failed r is tried again",
     true,
     "<opt><Level>HIGH</Level></opt>",
     "%r%r%t",
     {"nope", "opt", "Level"},
     XML_NODE_TEXT,
     "HIGH"},
    {"second r does nothing",
     true,
     "<opt><Level>HIGH</Level></opt>",
     "%r%r%t",
     {"opt", "nope", "Level"},
     XML_NODE_TEXT,
     "HIGH"},
    {"t goes on past a non-text node",
     true,
     "<opt><a><b>x</b></a></opt>",
     "%r%t%t",
     {"opt", "a", "b"},
     XML_NODE_TEXT,
     "x"},
    {"no root: t takes nothing",
     true,
     "<opt><Level>HIGH</Level></opt>",
     "%t",
     {"Level"},
     XML_NODE_EMPTY,
     nullptr},
    {"no declaration, no root",
     false,
     "<opt><Level>HIGH</Level></opt>",
     "%r%t",
     {"opt", "Level"},
     XML_NODE_EMPTY,
     nullptr},
    {"last declaration attribute without value",
     false,
     "<?xml version='1.0' standalone?><opt><Level>HIGH</Level></opt>",
     "%r%t",
     {"opt", "Level"},
     XML_NODE_EMPTY,
     nullptr},
};

TEST_F(XmlAccessorTest, PathQueries) {
    for (const STPathCase_& c : m_aPathCases) {
        SCOPED_TRACE(c.lpszName);
        // Releasing leaves the handle's pointers null, so it can be loaded again without another
        // Init, and no case sees the tree or cached root of the one before.
        THRD_ReleaseXmlFileAccessor(&m_doc);
        ASSERT_TRUE(Load(std::string(c.bDecl ? m_lpszDecl : "") + c.lpszBody));
        // Three names are passed whatever the format needs. The query fetches one argument per
        // recognised letter, so surplus ones are not read.
        THRD_TvkXMLNode* pNode =
            m_oper.FindTreeNode(&m_doc, c.lpszFormat, c.apszArgs[0], c.apszArgs[1], c.apszArgs[2]);
        if (c.lpszLead == nullptr) {
            EXPECT_EQ(pNode, nullptr);
            continue;
        }
        ASSERT_NE(pNode, nullptr);
        EXPECT_EQ(pNode->eType, c.eType);
        EXPECT_EQ(Lead(pNode), c.lpszLead);
    }
}

TEST_F(XmlAccessorTest, NothingLoadedGivesNull) {
    // With no tree the r step finds no root. The t step still takes its name but has no element to
    // look in, so the result stays null.
    EXPECT_EQ(m_oper.FindTreeNode(&m_doc, "%r%t", "opt", "Level"), nullptr);
    EXPECT_EQ(m_oper.GetFileHead(nullptr, nullptr, &m_doc), nullptr);
    EXPECT_EQ(Root("opt"), nullptr);
}

// Each matching attribute is copied as it is met, so the second version overwrites the first.
// GetFileHead copies without a size limit, so the caller's buffers must have room for the value,
// its quotes and the terminator.
TEST_F(XmlAccessorTest, FileHeadCopiesVersionAndEncodingWithQuotes) {
    ASSERT_TRUE(Load("<?xml version='1.0' encoding=\"GBK\" version=\"2\"?><opt/>"));
    char szVersion[16] = "";
    char szEncoding[16] = "";
    THRD_TvkXMLElement* pHead = m_oper.GetFileHead(szVersion, szEncoding, &m_doc);
    ASSERT_NE(pHead, nullptr);
    EXPECT_STREQ(pHead->lpszName, "xml");
    EXPECT_STREQ(szVersion, "\"2\"");  // a later attribute of the same name wins
    EXPECT_STREQ(szEncoding, "\"GBK\"");
    // A null buffer skips that copy, which makes this call a plain test for a usable declaration.
    EXPECT_EQ(m_oper.GetFileHead(nullptr, nullptr, &m_doc), pHead);
}

TEST_F(XmlAccessorTest, FileHeadNeedsDeclarationFirstWithValuedLastAttribute) {
    // The four documents fail for different reasons: the first node is a comment, the first
    // element is not a declaration, the declaration has no attributes, and its last attribute has
    // no value.
    const char* const apszDocs[] = {"<!-- c --><?xml version='1'?><opt/>", "<opt/>",
                                    "<?xml?><opt/>", "<?xml version='1' alone ?><opt/>"};
    for (const char* lpszDoc : apszDocs) {
        SCOPED_TRACE(lpszDoc);
        THRD_ReleaseXmlFileAccessor(&m_doc);
        ASSERT_TRUE(Load(lpszDoc));
        EXPECT_EQ(m_oper.GetFileHead(nullptr, nullptr, &m_doc), nullptr);
        // The root lookup goes through the same declaration check, so opt is out of reach although
        // it was parsed.
        EXPECT_EQ(Root("opt"), nullptr);
    }
}

TEST_F(XmlAccessorTest, RootLookupSurvivesLongDeclarationValues) {
    // With its quotes each value is 202 characters long. The root lookup reads it into a 32-byte
    // scratch buffer, where 31 characters and the terminator are kept.
    const std::string strLong(200, 'v');
    ASSERT_TRUE(Load("<?xml version='" + strLong + "' encoding='" + strLong + "'?><opt/>"));
    THRD_TvkXMLElement* pRoot = Root("opt");
    ASSERT_NE(pRoot, nullptr);
    EXPECT_STREQ(pRoot->lpszName, "opt");
}

TEST_F(XmlAccessorTest, RootLookupIsCachedAndReplaced) {
    // Elements that follow the declaration become its child nodes, so a and b are both candidates
    // for the root.
    ASSERT_TRUE(Load(std::string(m_lpszDecl) + "<a/><b/>"));
    THRD_TvkXMLElement* pA = Root("a");
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(m_doc.pRootNode, nullptr);
    // The cache holds the node, not the element, so the comparison goes through pRecord.
    EXPECT_EQ(m_doc.pRootNode->pRecord, pA);

    // With the declaration hidden, only the cache can still answer.
    THRD_TvkXMLElement* pHead = m_oper.GetFileHead(nullptr, nullptr, &m_doc);
    pHead->bDeclaration = 0;
    EXPECT_EQ(Root("a"), pA);
    // b is not the cached name, so this lookup needs the declaration and fails. A failed lookup
    // leaves the cache as it was, which the next line checks.
    EXPECT_EQ(Root("b"), nullptr);
    EXPECT_EQ(m_doc.pRootNode->pRecord, pA);
    pHead->bDeclaration = 1;

    THRD_TvkXMLElement* pB = Root("b");
    ASSERT_NE(pB, nullptr);
    EXPECT_EQ(m_doc.pRootNode->pRecord, pB);
    EXPECT_EQ(Root("ab"), nullptr);
    EXPECT_EQ(Root(""), nullptr);
}

TEST_F(XmlAccessorTest, ChildLookups) {
    // The nodes of opt are, by index: 0 attribute k, 1 attribute name without a value, 2 element
    // k, 3 text, 4 element name. The checks below rely on this order.
    ASSERT_TRUE(Load(std::string(m_lpszDecl) + "<opt k='1' name><k>t</k>text<name/></opt>"));
    THRD_TvkXMLElement* pOpt = Root("opt");
    ASSERT_NE(pOpt, nullptr);
    char szK[] = "k";
    char szName[] = "name";
    char szKx[] = "kx";

    THRD_TvkXMLNode* pNode = m_oper.FindChildNode(szK, pOpt, &m_doc);
    ASSERT_NE(pNode, nullptr);
    EXPECT_EQ(pNode->eType, XML_NODE_ATTRIBUTE);
    EXPECT_STREQ(AttrValue(pNode), "'1'");
    // A null name matches the first node of whatever kind.
    EXPECT_EQ(m_oper.FindChildNode(nullptr, pOpt, &m_doc), &pOpt->pNodes[0]);
    EXPECT_EQ(m_oper.FindChildNode(szKx, pOpt, &m_doc), nullptr);  // names compare exactly
    EXPECT_EQ(m_oper.FindChildNode(szK, nullptr, &m_doc), nullptr);

    // Only the first attribute-or-element of a name counts.
    EXPECT_EQ(m_oper.FindChildNodeEx(szK, XML_NODE_ATTRIBUTE, pOpt, &m_doc), pNode);
    // The kind is tested after the name search has stopped at the attribute at index 0, so the
    // element k at index 2 is not reached.
    EXPECT_EQ(m_oper.FindChildNodeEx(szK, XML_NODE_ELEMENT, pOpt, &m_doc), nullptr);
    EXPECT_EQ(m_oper.FindChildNodeEx(szK, XML_NODE_ELEMENT, nullptr, &m_doc), nullptr);

    // Unlike FindChildNodeEx, this lookup tests the kind during the scan, so an element of the
    // same name standing earlier would be passed over.
    pNode = m_oper.FindChildAttribute(szName, pOpt, &m_doc);
    ASSERT_NE(pNode, nullptr);
    EXPECT_EQ(pNode->eType, XML_NODE_ATTRIBUTE);
    EXPECT_EQ(AttrValue(pNode), nullptr);
    EXPECT_EQ(m_oper.FindChildAttribute(nullptr, pOpt, &m_doc), &pOpt->pNodes[0]);
    EXPECT_EQ(m_oper.FindChildAttribute(szKx, pOpt, &m_doc), nullptr);
    EXPECT_EQ(m_oper.FindChildAttribute(szName, nullptr, &m_doc), nullptr);

    ASSERT_EQ(pOpt->nNodeCount, 5);
    EXPECT_EQ(m_oper.GetChildNodeAt(pOpt, 3, &m_doc)->eType, XML_NODE_TEXT);
    // Index 4 is the last valid one; 5 and -1 lie just outside the range on either side.
    EXPECT_EQ(m_oper.GetChildNodeAt(pOpt, 4, &m_doc), &pOpt->pNodes[4]);
    EXPECT_EQ(m_oper.GetChildNodeAt(pOpt, 5, &m_doc), nullptr);
    EXPECT_EQ(m_oper.GetChildNodeAt(pOpt, -1, &m_doc), nullptr);
    EXPECT_EQ(m_oper.GetChildNodeAt(nullptr, 0, &m_doc), nullptr);
}

TEST_F(XmlAccessorTest, SearchEnumeratesSameNamedChildElements) {
    ASSERT_TRUE(
        Load(std::string(m_lpszDecl) + "<opt item='a'><item>1</item><items/><x/><item/></opt>"));
    THRD_TvkXMLElement* pOpt = Root("opt");
    char szItem[] = "item";
    int nSearch = -1;
    THRD_TvkXMLNode* pFirst = m_oper.FindFirstNode(szItem, pOpt, &nSearch, &m_doc);
    ASSERT_NE(pFirst, nullptr);
    // The handle is 1000 plus the slot index, and the lowest free slot is taken.
    EXPECT_EQ(nSearch, 1000);
    // Index 0 is the attribute item, which a search skips because it looks at elements alone. The
    // cursor then stands at 2, passes items and x, and the next hit is index 4.
    EXPECT_EQ(pFirst, &pOpt->pNodes[1]);
    EXPECT_EQ(m_oper.FindNextNode(nSearch, &m_doc), &pOpt->pNodes[4]);
    EXPECT_EQ(m_oper.FindNextNode(nSearch, &m_doc), nullptr);
    // The exhausted search freed its slot, so it answers nothing more.
    EXPECT_EQ(m_oper.FindNextNode(nSearch, &m_doc), nullptr);
    // Subtracting 1000 gives slot indexes -1000, -1 and 15 for these three handles, all outside 0
    // to 14, so they are refused before a slot is read.
    EXPECT_EQ(m_oper.FindNextNode(0, &m_doc), nullptr);
    EXPECT_EQ(m_oper.FindNextNode(999, &m_doc), nullptr);
    EXPECT_EQ(m_oper.FindNextNode(1015, &m_doc), nullptr);
}

TEST_F(XmlAccessorTest, SearchThatFindsNothingLeavesItsSlotFree) {
    ASSERT_TRUE(Load(std::string(m_lpszDecl) + "<opt><item/></opt>"));
    THRD_TvkXMLElement* pOpt = Root("opt");
    char szNone[] = "none";
    char szItem[] = "item";
    int nSearch = -1;
    EXPECT_EQ(m_oper.FindFirstNode(szNone, pOpt, &nSearch, &m_doc), nullptr);
    // The handle is written before the scan starts, so the caller gets 1000 even though the slot
    // is closed again by the time the call returns. A non-null node, not the handle, tells that a
    // search is open.
    EXPECT_EQ(nSearch, 1000);
    EXPECT_EQ(m_oper.FindNextNode(nSearch, &m_doc), nullptr);
    nSearch = -1;
    // A null parent takes the same course: a slot is claimed, the scan has nothing to examine, and
    // the slot is freed.
    EXPECT_EQ(m_oper.FindFirstNode(szNone, nullptr, &nSearch, &m_doc), nullptr);
    EXPECT_EQ(nSearch, 1000);
    nSearch = -1;
    // A null name is turned away before a slot is claimed, so the handle variable keeps its -1.
    EXPECT_EQ(m_oper.FindFirstNode(nullptr, pOpt, &nSearch, &m_doc), nullptr);
    EXPECT_EQ(nSearch, -1);
    EXPECT_NE(m_oper.FindFirstNode(szItem, pOpt, &nSearch, &m_doc), nullptr);
    EXPECT_EQ(nSearch, 1000);
}

TEST_F(XmlAccessorTest, FifteenSearchSlotsAreSharedAndFreedByRelease) {
    ASSERT_TRUE(Load(std::string(m_lpszDecl) + "<opt><item/><item/></opt>"));
    THRD_TvkXMLElement* pOpt = Root("opt");
    char szItem[] = "item";
    int nSearch = 0;
    for (int i = 0; i < 15; ++i) {
        // Each search stops at the first item with the second still ahead, so its slot stays
        // taken.
        ASSERT_NE(m_oper.FindFirstNode(szItem, pOpt, &nSearch, &m_doc), nullptr);
        EXPECT_EQ(nSearch, 1000 + i);
    }
    nSearch = -1;
    // With the slots used up the call gives null and leaves the handle variable alone.
    EXPECT_EQ(m_oper.FindFirstNode(szItem, pOpt, &nSearch, &m_doc), nullptr);
    EXPECT_EQ(nSearch, -1);

    // Running one search out frees its slot, which the next search takes again.
    EXPECT_NE(m_oper.FindNextNode(1007, &m_doc), nullptr);
    EXPECT_EQ(m_oper.FindNextNode(1007, &m_doc), nullptr);
    EXPECT_NE(m_oper.FindFirstNode(szItem, pOpt, &nSearch, &m_doc), nullptr);
    EXPECT_EQ(nSearch, 1007);

    // Releasing another, empty handle closes every search of the process.
    tagXMLElement other;
    tagXMLElementOper otherOper;
    THRD_InitXmlFileAccessor(&otherOper, &other);
    THRD_ReleaseXmlFileAccessor(&other);
    EXPECT_EQ(m_oper.FindNextNode(1003, &m_doc), nullptr);
    // The other handle's release closed the searches but did not touch this handle's tree, so pOpt
    // is still valid and a new search starts again at slot 0.
    EXPECT_NE(m_oper.FindFirstNode(szItem, pOpt, &nSearch, &m_doc), nullptr);
    EXPECT_EQ(nSearch, 1000);
}

TEST_F(XmlAccessorTest, LoadRejectsNullAndEmptyAndCopiesOnlyLength) {
    char szText[] = "<?xml v='1'?><opt/>trailing";
    EXPECT_EQ(m_oper.Load(nullptr, 5, &m_doc), 0);
    // Both refusals come before the text is copied, so the handle stays empty.
    EXPECT_EQ(m_oper.Load(szText, 0, &m_doc), 0);
    EXPECT_EQ(m_doc.lpszXMLData, nullptr);

    // The declaration takes 13 characters and the element 6, so 19 ends right before "trailing".
    // The copy is one byte longer, for its terminator.
    ASSERT_EQ(m_oper.Load(szText, 19, &m_doc), 1);
    EXPECT_STREQ(m_doc.lpszXMLData, "<?xml v='1'?><opt/>");
    EXPECT_NE(m_doc.lpszXMLData, szText);
    EXPECT_NE(Root("opt"), nullptr);
}

TEST_F(XmlAccessorTest, ParseErrorIsRecordedUntilCleared) {
    EXPECT_FALSE(Load("<a>\n  </b>"));
    // The text copy is stored before parsing, so after a parse error the handle holds text but no
    // tree.
    EXPECT_EQ(m_doc.pDocRoot, nullptr);
    EXPECT_NE(m_doc.lpszXMLData, nullptr);
    EXPECT_EQ(g_GLogger_Results.eError, XML_ERROR_UNMATCHED_END_TAG);
    EXPECT_EQ(g_GLogger_Results.nLine, 2);
    EXPECT_EQ(g_GLogger_Results.nColumn, 7);
    // GetLastError copies the message without knowing the buffer's size, so the array must have
    // room for it and the terminator.
    char szError[26];
    EXPECT_EQ(m_oper.GetLastError(szError), 6);
    EXPECT_STREQ(szError, "Unmatched end tag");

    m_oper.ClearLastError();
    EXPECT_EQ(m_oper.GetLastError(szError), 0);
    EXPECT_STREQ(szError, "No error");
    // Clearing resets the code alone; the position of the old error remains.
    EXPECT_EQ(g_GLogger_Results.nLine, 2);

    EXPECT_FALSE(Load("<a>'x</a>"));
    EXPECT_EQ(g_GLogger_Results.eError, XML_ERROR_UNMATCHED_QUOTE);
    tagXMLElement fresh;
    tagXMLElementOper freshOper;
    // Init on a second handle resets the result that the first handle's failed load recorded,
    // since both share it.
    THRD_InitXmlFileAccessor(&freshOper, &fresh);
    EXPECT_EQ(g_GLogger_Results.eError, XML_ERROR_NONE);
    EXPECT_EQ(g_GLogger_Results.nLine, 0);
    EXPECT_EQ(g_GLogger_Results.nColumn, 0);
}

TEST_F(XmlAccessorTest, LoadingALoadedHandleReplacesItsTree) {
    ASSERT_TRUE(Load(std::string(m_lpszDecl) + "<opt><item/><item/></opt>"));
    THRD_TvkXMLElement* pOld = Root("opt");
    char szItem[] = "item";
    int nSearch = 0;
    // The search is left open with the second item still ahead. If the reload did not close it,
    // the next step would read the freed parent.
    ASSERT_NE(m_oper.FindFirstNode(szItem, pOld, &nSearch, &m_doc), nullptr);

    ASSERT_TRUE(Load(std::string(m_lpszDecl) + "<cfg><Level>LOW</Level></cfg>"));
    // The cached root points into the old tree, so it must be dropped together with it. pOld is
    // dangling from here on.
    EXPECT_EQ(m_doc.pRootNode, nullptr);
    // The search over the old tree went with it.
    EXPECT_EQ(m_oper.FindNextNode(nSearch, &m_doc), nullptr);
    EXPECT_EQ(Root("opt"), nullptr);
    THRD_TvkXMLNode* pNode = m_oper.FindTreeNode(&m_doc, "%r%t", "cfg", "Level");
    ASSERT_NE(pNode, nullptr);
    EXPECT_EQ(Lead(pNode), "LOW");
}

TEST_F(XmlAccessorTest, LoadOutOfMemoryKeepsTheHandle) {
    ASSERT_TRUE(Load(std::string(m_lpszDecl) + "<opt/>"));
    THRD_TvkXMLElement* pTree = m_doc.pDocRoot;
    char* lpszData = m_doc.lpszXMLData;
    char szText[] = "<x/>";
    // Makes the allocation of the text copy fail. Load makes that copy before it frees anything,
    // which is why the old tree and text survive.
    xml_internal::SetAllocFailAfter(1);
    EXPECT_EQ(m_oper.Load(szText, 4, &m_doc), 0);
    // Switched off before the checks, so that later allocations are not affected.
    xml_internal::SetAllocFailAfter(0);
    EXPECT_EQ(m_doc.pDocRoot, pTree);
    EXPECT_EQ(m_doc.lpszXMLData, lpszData);
}

// Moves the first entry of pFrom to the end of pTo the way a host does with
// THRD_TvkAttachNodes: a moved element's parent link still names pFrom.
void MoveFirstEntry(THRD_TvkXMLElement* pFrom, THRD_TvkXMLElement* pTo) {
    // A failed ASSERT in a helper returns from the helper alone; the calling test runs on.
    ASSERT_EQ(THRD_TvkAllocNodes(pTo, 1), 1);
    // The address in pTo is taken after the room has been made, because growing the array may move
    // it. The new entry lies one past the current count, which is raised afterwards.
    THRD_TvkAttachNodes(&pTo->pNodes[pTo->nNodeCount], &pFrom->pNodes[0], 1);
    pTo->nNodeCount++;
}

// Loading the handle again closes the searches over the elements its tree holds,
// whatever their parent links say: "in" was moved into the tree from one that is
// freed since, "out" was moved from the tree into one that stays.
TEST_F(XmlAccessorTest, ReloadClosesSearchesByWhatTheTreeHolds) {
    ASSERT_TRUE(Load(std::string(m_lpszDecl) + "<opt><out><i/><i/></out></opt>"));
    THRD_TvkXMLElement* pOpt = Root("opt");
    ASSERT_NE(pOpt, nullptr);
    THRD_TvkXMLElement* pGone = THRD_TvkParseXML("<in><i/><i/></in>", nullptr);
    THRD_TvkXMLElement* pKept = THRD_TvkCreateRoot();
    ASSERT_NE(pGone, nullptr);
    ASSERT_NE(pKept, nullptr);
    THRD_TvkXMLElement* pIn = THRD_TvkFindElement(pGone, "in");
    // Both elements are looked up while they still hang in their first trees; the moves change
    // where the entries are stored, not the element records, so the pointers stay good.
    THRD_TvkXMLElement* pOut = THRD_TvkFindElement(pOpt, "out");
    MoveFirstEntry(pOpt, pKept);
    MoveFirstEntry(pGone, pOpt);
    // Must come after the move: "in" now belongs to opt and outlives the tree it was parsed in,
    // while its parent link names freed memory.
    THRD_TvkDeleteRoot(pGone);

    char szItem[] = "i";
    int nIn = 0;
    int nOut = 0;
    ASSERT_NE(m_oper.FindFirstNode(szItem, pIn, &nIn, &m_doc), nullptr);
    ASSERT_NE(m_oper.FindFirstNode(szItem, pOut, &nOut, &m_doc), nullptr);
    EXPECT_EQ(nIn, 1000);
    EXPECT_EQ(nOut, 1001);

    ASSERT_TRUE(Load(std::string(m_lpszDecl) + "<cfg/>"));
    // The search over "out" had seen one of two items, so a node here shows that the reload left
    // it open.
    EXPECT_NE(m_oper.FindNextNode(nOut, &m_doc), nullptr);
    // The search over "in" went with the old tree: its slot is the lowest free one.
    int nNew = 0;
    EXPECT_NE(m_oper.FindFirstNode(szItem, pOut, &nNew, &m_doc), nullptr);
    // Had the search over "in" stayed open, slots 0 and 1 would both be taken and this would be
    // 1002.
    EXPECT_EQ(nNew, 1000);
    // This tree is not owned by the handle, so the test frees it. Searches over "out" may still be
    // open, but the release in TearDown frees their names without reading the parent.
    THRD_TvkDeleteRoot(pKept);
}

// A length the parser's 32-bit position cannot cover is refused before anything is
// read or copied; the handle keeps what it held.
TEST_F(XmlAccessorTest, LoadRefusesTwoGibibytesUnread) {
    ASSERT_TRUE(Load(std::string(m_lpszDecl) + "<opt/>"));
    THRD_TvkXMLElement* pTree = m_doc.pDocRoot;
    char* lpszData = m_doc.lpszXMLData;
    // Far shorter than the lengths claimed: a read past it is caught by the sanitizers.
    char szText[] = "<x/>";
    // 0x80000000 is one more than a signed 32-bit integer can hold. With ULONG_MAX, adding a byte
    // for the terminator would wrap to 0 where size_t is no wider, so the limit has to be tested
    // before the size is computed.
    for (unsigned long ulLength : {0x80000000UL, ULONG_MAX}) {
        SCOPED_TRACE(ulLength);
        // Reset in each round, so the second length cannot pass on the result recorded for the
        // first.
        g_GLogger_Results = {XML_ERROR_NONE, 0, 0};
        EXPECT_EQ(m_oper.Load(szText, ulLength, &m_doc), 0);
        EXPECT_EQ(g_GLogger_Results.eError, XML_ERROR_TEXT_TOO_LONG);
        EXPECT_EQ(g_GLogger_Results.nLine, 1);
        EXPECT_EQ(g_GLogger_Results.nColumn, 1);
        EXPECT_EQ(m_doc.pDocRoot, pTree);
        EXPECT_EQ(m_doc.lpszXMLData, lpszData);
    }
    char szError[26];
    EXPECT_EQ(m_oper.GetLastError(szError), XML_ERROR_TEXT_TOO_LONG);
    // This code has no message text of its own, so callers must tell it by its number.
    EXPECT_STREQ(szError, "Unknown");
    EXPECT_NE(Root("opt"), nullptr);
}

}  // namespace
