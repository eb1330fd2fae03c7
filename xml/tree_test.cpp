/*
 * Checks the XML tree calls: building, growing, looking up, enumerating, moving and deleting
 * nodes, and what is left behind when an allocation fails. Trees mostly hang from a TreeRoot,
 * which deletes them at the end of the scope, and XmlDump turns a tree into a short string so that
 * its whole shape can be compared at once. Strings handed to the add calls come from Dup, because
 * the tree takes them over and frees them. The allocation countdown is shared by the whole
 * process, so a test that sets it must put it back to 0 before other code allocates.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "coopkit/xml.h"
#include "gtest/gtest.h"
#include "testing/xml_dump.h"
#include "xml/tree_internal.h"

using namespace GNS_COMMSOCKET;
using coopkit_testing::XmlDump;

namespace {

// Makes the heap copy that an add call expects to own; a literal passed directly would end up
// being freed. Each call uses one allocation of the seam, which the failure test has to count.
char* Dup(const char* lpsz) {
    // Length 0 means "up to the terminator", not an empty copy.
    return THRD_TvkStrdup(lpsz, 0);
}

// Owns a root for the length of a test.
struct TreeRoot {
    THRD_TvkXMLElement* p = THRD_TvkCreateRoot();
    ~TreeRoot() { THRD_TvkDeleteRoot(p); }
};

// Entries past nNodeCount must read as XML_NODE_EMPTY with a null record.
void ExpectZeroTail(const THRD_TvkXMLElement* pElement) {
    // With 6 nodes and capacity 10 this looks at entries 6 to 9; a full array has no tail and
    // passes without a check.
    for (int i = pElement->nNodeCount; i < pElement->nNodeCapacity; i++) {
        EXPECT_EQ(pElement->pNodes[i].eType, XML_NODE_EMPTY) << i;
        EXPECT_EQ(pElement->pNodes[i].pRecord, nullptr) << i;
    }
}

TEST(XmlTreeTest, RootAndClearTagTable) {
    TreeRoot root;
    ASSERT_NE(root.p, nullptr);
    EXPECT_EQ(root.p->lpszName, nullptr);
    EXPECT_EQ(root.p->pParentElement, nullptr);
    EXPECT_EQ(root.p->bDeclaration, 0);
    EXPECT_EQ(root.p->nNodeCount, 0);
    EXPECT_EQ(root.p->nNodeCapacity, 0);
    EXPECT_EQ(root.p->pNodes, nullptr);

    // The order matters as well as the text: other tests pick the comment tag as entry 3 and
    // compare CDATA records with entry 0.
    const char* const kExpected[][2] = {{"<![CDATA[", "]]>"},
                                        {"<PRE>", "</PRE>"},
                                        {"<Script>", "</Script>"},
                                        {"<!--", "-->"},
                                        {"<!DOCTYPE", ">"}};
    const THRD_TvkClearTag* pTags = THRD_TvkGetClearTags();
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(pTags[i].lpszOpen, kExpected[i][0]);
        EXPECT_STREQ(pTags[i].lpszClose, kExpected[i][1]);
    }
    // The entry after the last tag has both pointers null, so a scan of the table can stop there
    // without knowing its length.
    EXPECT_EQ(pTags[5].lpszOpen, nullptr);
    EXPECT_EQ(pTags[5].lpszClose, nullptr);

    // EXPECT_EQ on char pointers compares addresses, so the record has to borrow the table's own
    // strings. A record holding equal copies would fail here.
    THRD_TvkXMLClear* pCData = THRD_TvkAddCData(root.p, Dup("raw"), 5);
    EXPECT_EQ(pCData->lpszOpen, pTags[0].lpszOpen);
    EXPECT_EQ(pCData->lpszClose, pTags[0].lpszClose);
    EXPECT_EQ(XmlDump(root.p), "[{<![CDATA[|raw|]]>}]");
}

// Five texts with step 5 fill the array exactly, so the attribute is the sixth entry and forces a
// growth to 10. The array holds pointers to records, so growing may move the array but must leave
// the records where they are: callers keep the pointers the add calls returned.
TEST(XmlTreeTest, GrowsLinearlyAndRecordsStayPut) {
    TreeRoot root;
    THRD_TvkXMLElement* pElement = THRD_TvkAddElement(root.p, Dup("e"), 0, 5);
    EXPECT_EQ(pElement->pParentElement, root.p);
    std::vector<THRD_TvkXMLText*> texts;
    for (int i = 0; i < 5; i++) texts.push_back(THRD_TvkAddText(pElement, Dup("t"), 5));
    EXPECT_EQ(pElement->nNodeCount, 5);
    EXPECT_EQ(pElement->nNodeCapacity, 5);

    THRD_TvkXMLAttribute* pAttr = THRD_TvkAddAttribute(pElement, Dup("k"), nullptr, 5);
    EXPECT_EQ(pElement->nNodeCount, 6);
    EXPECT_EQ(pElement->nNodeCapacity, 10);
    ExpectZeroTail(pElement);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(pElement->pNodes[i].pRecord, texts[i]);
        EXPECT_STREQ(texts[i]->lpszText, "t");
    }
    EXPECT_EQ(pElement->pNodes[5].pRecord, pAttr);

    // 6 + 10 = 16 entries do not fit in 15, so the capacity ends at the next multiple of 5, which
    // is 20.
    for (int i = 0; i < 10; i++) THRD_TvkAddText(pElement, Dup("u"), 5);
    EXPECT_EQ(pElement->nNodeCapacity, 20);
    ExpectZeroTail(pElement);
}

// Large arrays are reserved ahead of their capacity; what a host reads stays linear.
TEST(XmlTreeTest, LargeArraysGrowLinearlyWithZeroTail) {
    TreeRoot root;
    std::vector<THRD_TvkXMLText*> texts;
    for (int i = 1; i <= 3000; i++) {
        texts.push_back(THRD_TvkAddText(root.p, Dup("t"), 7));
        ASSERT_NE(texts.back(), nullptr);
        // Rounds i up to a multiple of 7: 1 and 7 give 7, 8 gives 14. The capacity a host reads
        // must not show any larger reservation behind it.
        ASSERT_EQ(root.p->nNodeCapacity, (i + 6) / 7 * 7) << i;
        // i % 7 == 1 is the first add after a growth, for example i = 8 with capacity 14, when the
        // fresh tail is at its longest with six entries.
        if (i % 7 == 1) ExpectZeroTail(root.p);
    }
    for (int i = 0; i < 3000; i++) ASSERT_EQ(root.p->pNodes[i].pRecord, texts[i]) << i;
}

// A step of 0 or -3 taken literally would leave no room for the new entry. Counted as 1, it makes
// the capacity equal the node count after each add.
TEST(XmlTreeTest, GrowStepBelowOneCountsAsOne) {
    for (int nStep : {0, -3}) {
        TreeRoot root;
        for (int i = 1; i <= 3; i++) {
            ASSERT_NE(THRD_TvkAddText(root.p, Dup("t"), nStep), nullptr);
            EXPECT_EQ(root.p->nNodeCapacity, i) << "step " << nStep;
        }
        EXPECT_EQ(XmlDump(root.p), R"(["t" "t" "t"])");
    }
}

// root[a[x[]] abc[] a[b[]] [] c[@version=1 @v2]]: "a" twice, a nameless child, attributes.
struct LookupTree : TreeRoot {
    THRD_TvkXMLElement *pA1, *pX, *pAbc, *pA2, *pB, *pC;
    LookupTree() {
        pA1 = THRD_TvkAddElement(p, Dup("a"), 0, 5);
        pX = THRD_TvkAddElement(pA1, Dup("x"), 0, 5);
        pAbc = THRD_TvkAddElement(p, Dup("abc"), 0, 5);
        pA2 = THRD_TvkAddElement(p, Dup("a"), 0, 5);
        pB = THRD_TvkAddElement(pA2, Dup("b"), 0, 5);
        // The nameless child sits before "c", so a lookup of "c" or "q" has to get past a null
        // name.
        THRD_TvkAddElement(p, nullptr, 0, 5);
        pC = THRD_TvkAddElement(p, Dup("c"), 0, 5);
        THRD_TvkAddAttribute(pC, Dup("version"), Dup("1"), 5);
        THRD_TvkAddAttribute(pC, Dup("v2"), nullptr, 5);
    }
};

// A path part matches the first child whose name begins with it: "ab" finds "abc", while "abcd" is
// longer than that name and finds nothing. "a" yields the first "a", not the later one. One
// trailing slash is accepted, but an empty part at the start or in the middle gives null.
TEST(XmlTreeTest, FindElementByPath) {
    LookupTree tree;
    const struct {
        const char* lpszPath;
        THRD_TvkXMLElement* pExpected;
    } kCases[] =
        {
            {"", nullptr},     {"/", nullptr},    {"/a", nullptr},
            {"a", tree.pA1},   {"a/", tree.pA1},  {"a/x", tree.pX},
            {"A", nullptr},  // case matters
            {"a//x", nullptr}, {"ab", tree.pAbc}, {"abcd", nullptr},
            {"a/b", nullptr},  // only the first "a" is tried, and it has no "b"
            {"c", tree.pC},    {"q", nullptr},
        };
    for (const auto& c : kCases) {
        EXPECT_EQ(THRD_TvkFindElement(tree.p, c.lpszPath), c.pExpected) << c.lpszPath;
    }
}

TEST(XmlTreeTest, FindAttributeByPrefix) {
    LookupTree tree;
    THRD_TvkXMLAttribute* pVersion = THRD_TvkFindAttribute(tree.pC, "ver");
    ASSERT_NE(pVersion, nullptr);
    EXPECT_STREQ(pVersion->lpszName, "version");
    // "version" comes first and also starts with "v", but it does not start with "v2", so the
    // search goes on to the second attribute.
    EXPECT_STREQ(THRD_TvkFindAttribute(tree.pC, "v2")->lpszName, "v2");
    // An empty prefix matches any name, so the first attribute is returned.
    EXPECT_EQ(THRD_TvkFindAttribute(tree.pC, ""), pVersion);
    EXPECT_EQ(THRD_TvkFindAttribute(tree.pC, "w"), nullptr);
    // This element has a child but no attributes, so even the empty prefix finds nothing.
    EXPECT_EQ(THRD_TvkFindAttribute(tree.pA1, ""), nullptr);
}

TEST(XmlTreeTest, CreateElementsMakesOnlyWhatIsMissing) {
    TreeRoot root;
    THRD_TvkXMLElement* pB = THRD_TvkCreateElements(root.p, "a/b");
    ASSERT_NE(pB, nullptr);
    EXPECT_STREQ(pB->lpszName, "b");
    EXPECT_EQ(XmlDump(root.p), "[a[b[]]]");
    // Getting the same pointer back shows that the existing elements were reused; the dump after
    // it shows that no twin was added.
    EXPECT_EQ(THRD_TvkCreateElements(root.p, "a/b"), pB);
    EXPECT_EQ(THRD_TvkCreateElements(root.p, "a/b/"), pB);
    EXPECT_EQ(XmlDump(root.p), "[a[b[]]]");

    EXPECT_EQ(THRD_TvkCreateElements(root.p, ""), nullptr);
    // Parts are created from left to right, so "x" already exists when the empty part ends the
    // call. A null result therefore does not mean that the tree is unchanged.
    EXPECT_EQ(THRD_TvkCreateElements(root.p, "x//y"), nullptr);
    EXPECT_EQ(XmlDump(root.p), "[a[b[]] x[]]");
    EXPECT_EQ(THRD_TvkCreateElements(root.p, "a/c")->pParentElement, pB->pParentElement);
    EXPECT_EQ(XmlDump(root.p), "[a[b[] c[]] x[]]");
}

TEST(XmlTreeTest, EnumerationSharesOneCursorAndSkipsDeletedNodes) {
    TreeRoot root;
    THRD_TvkAddAttribute(root.p, Dup("k"), Dup("1"), 5);
    THRD_TvkXMLElement* pA = THRD_TvkAddElement(root.p, Dup("a"), 0, 5);
    THRD_TvkAddText(root.p, Dup("t"), 5);
    THRD_TvkXMLElement* pB = THRD_TvkAddElement(root.p, Dup("b"), 0, 5);
    THRD_TvkAddAttribute(root.p, Dup("m"), nullptr, 5);

    // The cursor is an index into pNodes and is left just past the entry returned. The entries are
    // @k, a, "t", b, @m at 0 to 4: finding "a" at 1 leaves 2, and the attribute search from there
    // skips "t" and b, finds @m at 4 and leaves 5.
    int nCursor = 0;
    EXPECT_EQ(THRD_TvkEnumElements(root.p, &nCursor), pA);
    EXPECT_EQ(nCursor, 2);
    EXPECT_STREQ(THRD_TvkEnumAttributes(root.p, &nCursor)->lpszName, "m");
    EXPECT_EQ(nCursor, 5);
    EXPECT_EQ(THRD_TvkEnumElements(root.p, &nCursor), nullptr);
    EXPECT_EQ(nCursor, 5);

    THRD_TvkAddElement(pA, Dup("inner"), 0, 5);
    // Deleting frees the element with its child but keeps its slot as an empty entry. The count
    // stays 5 and the later entries keep their indices, so cursors already held remain meaningful.
    THRD_TvkDeleteNode(&root.p->pNodes[1]);
    EXPECT_EQ(root.p->nNodeCount, 5);
    nCursor = 0;
    std::vector<int> types;
    // EnumNodes also returns the emptied entry, seen as the 0 in second place, whereas the typed
    // enumerations pass over it.
    while (THRD_TvkXMLNode* pNode = THRD_TvkEnumNodes(root.p, &nCursor))
        types.push_back(pNode->eType);
    EXPECT_EQ(types, (std::vector<int>{1, 0, 3, 2, 1}));
    nCursor = 0;
    EXPECT_EQ(THRD_TvkEnumElements(root.p, &nCursor), pB);
    EXPECT_EQ(XmlDump(root.p), R"([@k=1 _ "t" b[] @m])");

    // Cursors out of range yield null and stay as they are.
    for (int nStart : {5, 9, -1}) {
        // 5 is the node count, the place where a finished enumeration stops, so calling again
        // after the end is harmless.
        nCursor = nStart;
        EXPECT_EQ(THRD_TvkEnumNodes(root.p, &nCursor), nullptr);
        EXPECT_EQ(THRD_TvkEnumElements(root.p, &nCursor), nullptr);
        EXPECT_EQ(THRD_TvkEnumAttributes(root.p, &nCursor), nullptr);
        EXPECT_EQ(nCursor, nStart);
    }
    THRD_TvkDeleteNode(nullptr);
    THRD_TvkDeleteNode(&root.p->pNodes[1]);  // already empty: left alone
    EXPECT_EQ(root.p->pNodes[1].eType, XML_NODE_EMPTY);
}

TEST(XmlTreeTest, DeleteElementLeavesReusableRecord) {
    TreeRoot root;
    THRD_TvkXMLElement* pDecl = THRD_TvkAddElement(root.p, Dup("xml"), 1, 5);
    THRD_TvkAddAttribute(pDecl, Dup("version"), Dup("'1'"), 5);
    // Null content is allowed; the dump then shows a single bar between the opening and closing
    // tags.
    THRD_TvkAddClear(pDecl, nullptr, &THRD_TvkGetClearTags()[3], 5);
    THRD_TvkAddElement(THRD_TvkAddElement(pDecl, Dup("a"), 0, 5), Dup("b"), 0, 5);
    EXPECT_EQ(XmlDump(root.p), "[?xml[@version='1' {<!--|-->} a[b[]]]]");

    // Frees what the element holds but not its record, which the root's entry still points to.
    // That is why pDecl may be read and filled again below, and why its parent and declaration
    // flag survive.
    THRD_TvkDeleteElement(pDecl);
    EXPECT_EQ(pDecl->lpszName, nullptr);
    EXPECT_EQ(pDecl->nNodeCount, 0);
    EXPECT_EQ(pDecl->nNodeCapacity, 0);
    EXPECT_EQ(pDecl->pNodes, nullptr);
    EXPECT_EQ(pDecl->pParentElement, root.p);
    EXPECT_EQ(pDecl->bDeclaration, 1);
    THRD_TvkAddText(pDecl, Dup("again"), 5);
    EXPECT_EQ(XmlDump(root.p), R"([?["again"]])");
}

// The records here are on the stack, so each delete call may free only the strings and must leave
// the record itself alone. The open and close tags of a clear record belong to the shared table,
// so they are neither freed nor reset.
TEST(XmlTreeTest, DeleteLeafRecordsClearTheirFields) {
    THRD_TvkXMLAttribute stAttr = {Dup("n"), Dup("v")};
    THRD_TvkDeleteAttribute(&stAttr);
    EXPECT_EQ(stAttr.lpszName, nullptr);
    EXPECT_EQ(stAttr.lpszValue, nullptr);
    THRD_TvkXMLText stText = {Dup("t")};
    THRD_TvkDeleteText(&stText);
    EXPECT_EQ(stText.lpszText, nullptr);
    const THRD_TvkClearTag* pTag = &THRD_TvkGetClearTags()[3];
    THRD_TvkXMLClear stClear = {pTag->lpszOpen, Dup("c"), pTag->lpszClose};
    THRD_TvkDeleteClear(&stClear);
    EXPECT_EQ(stClear.lpszContent, nullptr);
    EXPECT_EQ(stClear.lpszOpen, pTag->lpszOpen);
    EXPECT_EQ(stClear.lpszClose, pTag->lpszClose);
}

// A delete that called itself once per level would need a million stack frames and overflow. Both
// ways in are tried: deleting the root with the chain attached, and deleting the chain through its
// node entry first.
TEST(XmlTreeTest, MillionDeepTreeIsFreedWithoutDeepRecursion) {
    const int kDepth = 1000000;
    for (bool bByNode : {false, true}) {
        THRD_TvkXMLElement* pRoot = THRD_TvkCreateRoot();
        THRD_TvkXMLElement* pElement = pRoot;
        for (int i = 0; i < kDepth; i++) {
            pElement = THRD_TvkAddElement(pElement, Dup("d"), 0, 1);
            ASSERT_NE(pElement, nullptr);
            // The text is added before the next child, so at these levels the chain continues at
            // entry 1 instead of entry 0.
            if (i % 1000 == 0) THRD_TvkAddText(pElement, Dup("t"), 1);
        }
        if (bByNode) {
            // The entry is emptied but still counted, so the DeleteRoot below also has to cope
            // with an empty entry.
            THRD_TvkDeleteNode(&pRoot->pNodes[0]);
            EXPECT_EQ(pRoot->pNodes[0].eType, XML_NODE_EMPTY);
            EXPECT_EQ(pRoot->nNodeCount, 1);
        }
        THRD_TvkDeleteRoot(pRoot);  // the leak checker proves the whole chain went
    }
}

TEST(XmlTreeTest, AttachMovesEntriesAndClearsSources) {
    THRD_TvkXMLText stText = {nullptr};
    // The second entry is tagged as an element but points to a text record. This works only
    // because attaching moves the type and pointer without looking into the record.
    THRD_TvkXMLNode src[2] = {{XML_NODE_TEXT, &stText}, {XML_NODE_ELEMENT, &stText}};
    THRD_TvkXMLNode dst[2] = {};
    // A count of 0, like the -1 used for attributes below, moves nothing and leaves the source
    // filled.
    THRD_TvkAttachNodes(dst, src, 0);
    EXPECT_EQ(src[0].eType, XML_NODE_TEXT);
    // Clearing the source leaves one owner for each record; with two entries pointing to it,
    // deleting both trees would free it twice.
    THRD_TvkAttachNodes(dst, src, 2);
    EXPECT_EQ(dst[0].eType, XML_NODE_TEXT);
    EXPECT_EQ(dst[1].eType, XML_NODE_ELEMENT);
    EXPECT_EQ(dst[1].pRecord, &stText);
    EXPECT_EQ(src[0].eType, XML_NODE_EMPTY);
    EXPECT_EQ(src[1].eType, XML_NODE_EMPTY);

    char szName[] = "n";
    char szValue[] = "v";
    THRD_TvkXMLAttribute attrSrc[1] = {{szName, szValue}};
    THRD_TvkXMLAttribute attrDst[1] = {{nullptr, nullptr}};
    THRD_TvkAttributeAttach(attrDst, attrSrc, -1);
    EXPECT_EQ(attrSrc[0].lpszName, szName);
    THRD_TvkAttributeAttach(attrDst, attrSrc, 1);
    EXPECT_EQ(attrDst[0].lpszName, szName);
    EXPECT_EQ(attrDst[0].lpszValue, szValue);
    EXPECT_EQ(attrSrc[0].lpszName, nullptr);
    EXPECT_EQ(attrSrc[0].lpszValue, nullptr);
}

TEST(XmlTreeTest, StrdupCopiesGivenBytes) {
    char* lpszAll = THRD_TvkStrdup("hello", 0);
    EXPECT_STREQ(lpszAll, "hello");
    char* lpszThree = THRD_TvkStrdup("hello", 3);
    EXPECT_STREQ(lpszThree, "hel");
    const char szInner[] = "a\0bc";
    char* lpszInner = THRD_TvkStrdup(szInner, 4);
    // Five bytes are compared for a length of 4: the null inside the string must be copied like
    // any other byte, and a terminator must follow the last one.
    EXPECT_EQ(memcmp(lpszInner, szInner, 5), 0);
    EXPECT_EQ(THRD_TvkStrdup("x", -1), nullptr);
    free(lpszAll);
    free(lpszThree);
    free(lpszInner);
}

// Each add operation, failing at each of its allocations (growing a full array, then the
// record), returns null, leaves the element as it was and frees the strings it was given
// (the leak checker watches that).
TEST(XmlTreeTest, FailedAllocationLeavesElementUnchanged) {
    using xml_internal::SetAllocFailAfter;
    // Each makes its strings first: one allocation apiece before the operation's own.
    const std::vector<std::pair<int, void* (*)(THRD_TvkXMLElement*)>> kAdds = {
        {1, [](THRD_TvkXMLElement* p) -> void* { return THRD_TvkAddElement(p, Dup("a"), 0, 5); }},
        {2,
         [](THRD_TvkXMLElement* p) -> void* {
             char* lpszName = Dup("b");
             return THRD_TvkAddAttribute(p, lpszName, Dup("c"), 5);
         }},
        {1, [](THRD_TvkXMLElement* p) -> void* { return THRD_TvkAddText(p, Dup("d"), 5); }},
        {1,
         [](THRD_TvkXMLElement* p) -> void* {
             return THRD_TvkAddClear(p, Dup("e"), THRD_TvkGetClearTags(), 5);
         }},
    };
    for (size_t nAdd = 0; nAdd < kAdds.size(); nAdd++) {
        // 1 fails the growth of the array, 2 lets it grow and fails the record.
        for (int nFail = 1; nFail <= 2; nFail++) {
            TreeRoot root;
            // Fills the array to its capacity of 5, so that the add under test has to grow it
            // first.
            for (int i = 0; i < 5; i++) THRD_TvkAddText(root.p, Dup("t"), 5);
            const std::string strBefore = XmlDump(root.p);
            // For the attribute, two strings come first, so 2 + 1 = 3 hits the growth and 2 + 2 =
            // 4 hits the record.
            SetAllocFailAfter(kAdds[nAdd].first + nFail);
            EXPECT_EQ(kAdds[nAdd].second(root.p), nullptr) << nAdd << "/" << nFail;
            // The countdown reaches 0 by itself once it has fired. The reset matters if the add
            // made fewer allocations than planned, as the remainder would then hit later code.
            SetAllocFailAfter(0);
            EXPECT_EQ(XmlDump(root.p), strBefore);
            EXPECT_EQ(root.p->nNodeCount, 5);
            // A failed growth keeps the array; a failed record may leave it grown.
            EXPECT_EQ(root.p->nNodeCapacity, nFail == 1 ? 5 : 10);
            ExpectZeroTail(root.p);
        }
    }

    TreeRoot root;
    SetAllocFailAfter(1);
    // With no array yet, a failed first allocation returns 0 and leaves the element empty, with no
    // capacity claimed for a null array.
    EXPECT_EQ(THRD_TvkAllocNodes(root.p, 5), 0);
    EXPECT_EQ(root.p->nNodeCapacity, 0);
    EXPECT_EQ(root.p->pNodes, nullptr);
    SetAllocFailAfter(4);  // "a": name, array, record; "b": its name fails
    EXPECT_EQ(THRD_TvkCreateElements(root.p, "a/b"), nullptr);
    SetAllocFailAfter(0);
    // The failed path keeps the part already built, so "a" stays without a child.
    EXPECT_EQ(XmlDump(root.p), "[a[]]");
    SetAllocFailAfter(1);
    EXPECT_EQ(THRD_TvkStrdup("x", 0), nullptr);
    SetAllocFailAfter(1);
    EXPECT_EQ(THRD_TvkCreateRoot(), nullptr);
    SetAllocFailAfter(0);
}

}  // namespace
