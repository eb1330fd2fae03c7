#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "coopkit/xml.h"
#include "gtest/gtest.h"
#include "testing/xml_dump.h"
#include "xml/tree_internal.h"

using namespace GNS_COMMSOCKET;
using coopkit_testing::XmlDump;

namespace {

// Checks what every parsed tree must hold: parent links, counts within capacities that are
// multiples of the grow step 5, zero entries past the count, attributes before anything else.
void ExpectSoundShape(const THRD_TvkXMLElement* pElement) {
    EXPECT_LE(pElement->nNodeCount, pElement->nNodeCapacity);
    EXPECT_EQ(pElement->nNodeCapacity % 5, 0);
    // Goes from false to true once and never back, so a single attribute after a text, element or
    // clear section fails the check.
    bool bPastAttributes = false;
    // Runs to the capacity and not to the count, so that the unused entries at the end are looked
    // at too.
    for (int i = 0; i < pElement->nNodeCapacity; i++) {
        const THRD_TvkXMLNode& stNode = pElement->pNodes[i];
        if (i >= pElement->nNodeCount) {
            EXPECT_EQ(stNode.eType, XML_NODE_EMPTY);
            EXPECT_EQ(stNode.pRecord, nullptr);
            continue;
        }
        EXPECT_NE(stNode.pRecord, nullptr);
        if (stNode.eType == XML_NODE_ATTRIBUTE) {
            EXPECT_FALSE(bPastAttributes) << "attribute after content";
        } else {
            bPastAttributes = true;
        }
        if (stNode.eType == XML_NODE_ELEMENT) {
            auto* pChild = static_cast<const THRD_TvkXMLElement*>(stNode.pRecord);
            EXPECT_EQ(pChild->pParentElement, pElement);
            // Goes one stack frame deeper per tree level, which suits the small tables; the
            // million-level test walks its tree in a loop instead.
            ExpectSoundShape(pChild);
        }
    }
}

// Parses from a private copy that is wiped before the tree is read, so the tree must hold
// copies of everything. Returns the dump, or "error N at L:C".
std::string ParseToDump(const std::string& strXML) {
    std::vector<char> input(strXML.begin(), strXML.end());
    input.push_back('\0');
    // Line and column start at -1, a value no position has, so the checks below can tell "left
    // alone" from "written".
    THRD_TvkXMLResults stResults = {XML_ERROR_NONE, -1, -1};
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(input.data(), &stResults);
    // The final NUL is spared: a pointer that still led into the input would read a run of X up to
    // that NUL and show up in the dump.
    memset(input.data(), 'X', input.size() - 1);
    // There is nothing to free here, because the parser deletes the partial tree itself before it
    // returns null.
    if (pRoot == nullptr) {
        return "error " + std::to_string(stResults.eError) + " at " +
               std::to_string(stResults.nLine) + ":" + std::to_string(stResults.nColumn);
    }
    EXPECT_EQ(stResults.eError, XML_ERROR_NONE);
    EXPECT_EQ(stResults.nLine, -1) << "line and column are set on errors only";
    EXPECT_EQ(stResults.nColumn, -1);
    EXPECT_EQ(pRoot->lpszName, nullptr);
    EXPECT_EQ(pRoot->pParentElement, nullptr);
    ExpectSoundShape(pRoot);
    std::string strDump = XmlDump(pRoot);
    THRD_TvkDeleteRoot(pRoot);
    return strDump;
}

// In a dump, "@" marks an attribute, a quoted string a text, "name[...]" an element with its
// nodes, a leading "?" a declaration, and "{open|content|close}" a section kept as it stands. The
// outer brackets are the nameless root.
struct ParseCase {
    const char* lpszXML;
    const char* lpszExpected;  // dump of the tree, or "error N at L:C"
};

void RunCases(const std::vector<ParseCase>& cases) {
    // A mismatch does not stop the loop, so one run reports all wrong cases, with the input text
    // as the message.
    for (const ParseCase& c : cases) EXPECT_EQ(ParseToDump(c.lpszXML), c.lpszExpected) << c.lpszXML;
}

TEST(XmlParserTest, ContentTextAndAttributes) {
    // White space is cut at both ends of a text but kept inside it, so "  x  y  " becomes "x  y".
    // The quoted 'y >' reaches the parser as one token, which is why its ">" is no error in
    // content, and "&lt;" stays undecoded.
    RunCases({
        {"", "[]"},
        {"hello", "[]"},  // text still pending at the end is dropped
        {"hello<a/>", R"(["hello" a[]])"},
        {"<a><b>", "[a[b[]]]"},
        {"<a>text", "[a[]]"},
        {"<a>  x  y  </a>", R"([a["x  y"]])"},
        {"<a>\r\n line1\n\tline2 \r\n</a>", "[a[\"line1\n\tline2\"]]"},
        {"<a>it's</a>", R"([a["it's"]])"},
        {"<a>x = 'y >' 1 &lt; 2</a>", R"([a["x = 'y >' 1 &lt; 2"]])"},
        {"<a>t/u v/</a>", R"([a["t/u v/"]])"},
        {"<a>x</a>tail<b/>", R"([a["x"] "tail" b[]])"},
        {"<a b c=2 d=x/>", "[a[@b @c=2 @d=x]]"},
        {"<a b='1'>", "[a[@b='1']]"},
        {"<a  b = \"x > y\"  c='' >z</a>", R"([a[@b="x > y" @c='' "z"]])"},
        {"<a\n b=1\n/>", "[a[@b=1]]"},
        {"< a>", "[a[]]"},
    });
}

TEST(XmlParserTest, EndTagsCloseByPrefix) {
    // The stored name has to be a prefix of the name in the end tag, not the other way round.
    // "</ab>" closes "a", but "</a>" does not close "ab": it climbs to the nameless root and fails
    // with code 6 after all 8 bytes are read, hence column 9.
    RunCases({
        {"<a><b></a>", "[a[b[]]]"},
        {"<a><b><c></a><d/>", "[a[b[c[]]] d[]]"},
        {"<a></ab>", "[a[]]"},
        {"<a><b></bc>x</a>", R"([a[b[] "x"]])"},
        {"<ab></a>", "error 6 at 1:9"},
        {"<a></a></b>", "error 6 at 1:12"},
        {"</x>", "error 6 at 1:5"},
        {"<a><b></c>", "error 6 at 1:11"},
    });
}

TEST(XmlParserTest, SameNamedStartTagOpensSibling) {
    // Only the name directly followed by ">" counts as a repetition. In "<r><a>x<a>y</a></r>" the
    // second "<a>" completes the first and becomes its sibling under "r"; with an attribute or a
    // space after the name, as in "<a k=1>" or "<a >", it nests as a child.
    RunCases({
        {"<r><a>x<a>y</a></r>", R"([r[a["x"] a["y"]]])"},
        {"<a>x<a>y</a>", R"([a["x"] a["y"]])"},
        {"<a>x<a k=1>y</a></a>", R"([a["x" a[@k=1 "y"]]])"},
        {"<a>x<a >y</a></a>", R"([a["x" a["y"]]])"},
        {"<a>x<ab>y</ab></a>", R"([a["x" ab["y"]]])"},
        {"<a>1<a>2<a>3", R"([a["1"] a["2"] a[]])"},
        // The repeated "ab" also ends its parent "a" (a prefix) and lands at the top.
        {"<a><ab>x<ab>y", R"([a[ab["x"]] ab[]])"},
        {"<r><a>x<a/></r>", R"([r[a["x" a[]]]])"},  // "/" after the name: not a bare repeat
    });
}

TEST(XmlParserTest, ClearSectionsAreKeptVerbatim) {
    // An opener without its closer leaves the read position just behind the opener: in "<a><!--
    // c</a>" that is 3 + 4 = 7 bytes, so column 8. Openers match by case, so "<pre/>" is an
    // ordinary element. Inside a start tag such a section is an unexpected token.
    RunCases({
        {"<a><!-- c --><![CDATA[<raw>]]></a>", "[a[{<!--| c |-->} {<![CDATA[|<raw>|]]>}]]"},
        {"<a><!----></a>", "[a[{<!--|-->}]]"},
        {"<!DOCTYPE html><a/>", "[{<!DOCTYPE| html|>} a[]]"},
        {"<a>x <!--c--> y</a>", R"([a["x" {<!--|c|-->} "y"]])"},
        {"<PRE> <b>\n </PRE><pre/>", "[{<PRE>| <b>\n |</PRE>} pre[]]"},
        {"<Script>if (a<b) f('</x>');</Script>", "[{<Script>|if (a<b) f('</x>');|</Script>}]"},
        {"<a><!-- c</a>", "error 6 at 1:8"},
        {"<a <!--c-->>", "error 7 at 1:8"},
    });
}

TEST(XmlParserTest, DeclarationsStayOpen) {
    // The ">" of a declaration counts as the end of a start tag, so what follows becomes its
    // content, and the end of the input closes it without an error. The "?" is trimmed from
    // attribute names and values but not from the declaration's own name, hence "?xml?[]". A "?"
    // standing alone as a name shrinks to nothing and adds no attribute.
    RunCases({
        {"<?xml version='1.0'?><cfg/>", "[?xml[@version='1.0' cfg[]]]"},
        {"<?xml version='1.0' encoding='UTF-8'?>\n<opt><Level>8</Level></opt>\n",
         "[?xml[@version='1.0' @encoding='UTF-8' opt[Level[\"8\"]]]]"},
        {"<?xml?>", "[?xml?[]]"},
        {"<?xml a?>", "[?xml[@a]]"},
        {"<?xml v=1?>x", "[?xml[@v=1]]"},
        {"<?xml v=\"1\" ?><a/>", "[?xml[@v=\"1\" a[]]]"},
        {"<?xml v=?>", "[?xml[@v=]]"},  // "?" alone as a value leaves the empty string
        {"<a><?pi x?>t</a>", R"([a[?pi[@x "t"]]])"},
        {"<b>?</b>", R"([b["?"]])"},  // the trim is for declarations only
    });
}

TEST(XmlParserTest, ErrorsWithPosition) {
    // The position is the one after the last byte read, not the start of the faulty token: in
    // "<a>1 > 2</a>" the stray ">" is byte 6, so the column is 7. An unmatched quote is read to
    // the end of the input, which puts "<a>'x</a>" at column 10.
    RunCases({
        {"<a>1 > 2</a>", "error 7 at 1:7"},
        {"<a>/></a>", "error 7 at 1:6"},
        {">", "error 7 at 1:2"},
        {"<a>'x</a>", "error 5 at 1:10"},
        {"<a b='x", "error 5 at 1:8"},
        {"<a =1>", "error 7 at 1:5"},
        {"<a b=>", "error 7 at 1:7"},
        {"<a b=c=d>", "error 7 at 1:8"},
        {"<>", "error 3 at 1:3"},
        {"<a><", "error 3 at 1:5"},
        {"<'x", "error 3 at 1:4"},
        {"<a></a b>", "error 4 at 1:9"},
        {"<a></a", "error 4 at 1:7"},
        {"<a></'a'>", "error 4 at 1:9"},
        {"<a>\nxy>", "error 7 at 2:4"},
        {"<a>\r\n\r\n  >", "error 7 at 3:4"},  // CR is a column, LF a line
    });
}

TEST(XmlParserTest, NullTextAndResultRecord) {
    THRD_TvkXMLResults stResults = {XML_ERROR_NONE, 0, 0};
    EXPECT_EQ(THRD_TvkParseXML(nullptr, &stResults), nullptr);
    EXPECT_EQ(stResults.eError, XML_ERROR_NO_DATA);
    EXPECT_EQ(stResults.nLine, 1);
    EXPECT_EQ(stResults.nColumn, 1);
    EXPECT_EQ(THRD_TvkParseXML(nullptr, nullptr), nullptr);
    // Runs the error path without a result record, so the parser must not write a code or a
    // position through the null pointer.
    EXPECT_EQ(THRD_TvkParseXML("</x>", nullptr), nullptr);
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML("<a/>", nullptr);
    ASSERT_NE(pRoot, nullptr);
    THRD_TvkDeleteRoot(pRoot);
}

TEST(XmlParserTest, DeclarationValueOfQuestionMarkIsEmpty) {
    // The second tag is there to be seen if things go wrong: a copy of length 0 taken straight
    // from the input would hold the rest of it, not the empty string.
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML("<?xml v=?><rest of='the input'/>", nullptr);
    ASSERT_NE(pRoot, nullptr);
    THRD_TvkXMLElement* pDecl = THRD_TvkFindElement(pRoot, "xml");
    ASSERT_NE(pDecl, nullptr);
    THRD_TvkXMLAttribute* pAttr = THRD_TvkFindAttribute(pDecl, "v");
    ASSERT_NE(pAttr, nullptr);
    // An attribute without "=" has a null value, so an empty value must be told apart from a
    // missing one before its text is compared.
    ASSERT_NE(pAttr->lpszValue, nullptr);
    EXPECT_STREQ(pAttr->lpszValue, "");
    THRD_TvkDeleteRoot(pRoot);
}

TEST(XmlParserTest, ErrorTexts) {
    const char* const kTexts[] = {"No error",
                                  "No XML data",
                                  "First token not start tag",
                                  "Missing start tag name",
                                  "Missing end tag name",
                                  "Unmatched quote",
                                  "Unmatched end tag",
                                  "Unexpected token found",
                                  "Invalid tag found",
                                  "No elements found"};
    // The index serves as the error code, so the order of the texts above has to follow the code
    // numbers.
    for (int i = 0; i < 10; i++) EXPECT_STREQ(THRD_TvkGetError(i), kTexts[i]) << i;
    // Code 11, a text that is too long, has no entry in the parser's table. The -1 matches the
    // code of the table's end mark, but the search stops at that entry's null text before it
    // compares codes.
    for (int nCode : {10, 11, -1, 1 << 30}) {
        EXPECT_STREQ(THRD_TvkGetError(nCode), "Unknown") << nCode;
    }
}

// Fails each allocation of a parse in turn: every one ends the parse with null and the
// out-of-memory code, and the leak checker sees the partial trees go.
TEST(XmlParserTest, FailedAllocationEndsParseWithoutLeaks) {
    // Covers the kinds of node the parser stores. "r" gets 12 nodes and "b" 7 attributes, more
    // than the grow step of 5, so the enlarging of node arrays is on the path as well.
    const char* lpszXML =
        "<?xml version='1.0'?><r k=v flag><a>x<a>y</a><!-- c --><b m='1' n=2 o p q r s/>"
        "t1<c/>t2<c/>t3<c/></r>";
    int nFailures = 0;
    for (int nFail = 1;; nFail++) {
        xml_internal::SetAllocFailAfter(nFail);
        THRD_TvkXMLResults stResults = {XML_ERROR_NONE, 0, 0};
        THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(lpszXML, &stResults);
        // Switched off before the result is looked at, so that neither the checks nor a later test
        // meets a failing allocation.
        xml_internal::SetAllocFailAfter(0);
        if (pRoot != nullptr) {
            EXPECT_EQ(stResults.eError, XML_ERROR_NONE);
            THRD_TvkDeleteRoot(pRoot);
            // The first parse that succeeds means nFail has passed the last allocation, so all of
            // them have had their turn.
            break;
        }
        EXPECT_EQ(stResults.eError, XML_ERROR_NO_MEMORY) << nFail;
        nFailures++;
        // Keeps the loop from running forever if a parse never succeeds.
        ASSERT_LT(nFail, 1000);
    }
    // Without this the test would also pass if the hook had no effect, since the very first parse
    // would succeed.
    EXPECT_GT(nFailures, 40);
}

TEST(XmlParserTest, TokenizerSteps) {
    struct TokenCase {
        const char* lpszXML;
        // A clear section is written as its opener, "#" and its index in the tag table; an end
        // caused by an error adds "!" and the code.
        const char* lpszTokens;  // type:text per token up to the end
    } kCases[] = {
        {"<a b='x y'  c=d/>", "2:< 0:a 0:b 5:= 1:'x y' 0:c 5:= 0:d 7:/> 9:"},
        {" t/u a/ </e>", "0:t/u 0:a/ 3:</ 0:e 4:> 9:"},
        {"<?p<!--", "6:<? 0:p 8:<!--#3 9:"},
        {"x<![CDATA[<!DOCTYPE<PRE><Script>",
         "0:x 8:<![CDATA[#0 8:<!DOCTYPE#4 8:<PRE>#1 8:<Script>#2 9:"},
        {"a=\"b\"=c", "0:a 5:= 1:\"b\" 5:= 0:c 9:"},
        {"\"open", "9:!5"},
    };
    for (const TokenCase& c : kCases) {
        THRD_TvkXML stXML = {c.lpszXML, 0, XML_ERROR_NONE,        nullptr, 0, nullptr,
                             0,         0, THRD_TvkGetClearTags()};
        std::string strTokens;
        for (;;) {
            // A length no token has, so the check for 0 at the end proves that the tokenizer wrote
            // it.
            int nLen = -7;
            THRD_TvkTokenType eType;
            THRD_TvkNextToken stToken = THRD_TvkGetNextToken(&stXML, &nLen, &eType);
            if (!strTokens.empty()) strTokens += " ";
            strTokens += std::to_string(eType) + ":";
            if (eType == XML_TOKEN_END) {
                EXPECT_EQ(nLen, 0);
                EXPECT_EQ(stToken.lpszToken, nullptr);
                if (stXML.eError != XML_ERROR_NONE) strTokens += "!" + std::to_string(stXML.eError);
                break;
            }
            if (eType == XML_TOKEN_CLEAR) {
                strTokens += std::string(stToken.pClearTag->lpszOpen) + "#" +
                             std::to_string(stToken.pClearTag - THRD_TvkGetClearTags());
                // The read position must rest right behind the opener, because that is where
                // THRD_TvkParseClearTag starts to look for the closer.
                EXPECT_EQ(stToken.lpszToken + strlen(stToken.pClearTag->lpszOpen),
                          c.lpszXML + stXML.nIndex);
            } else {
                strTokens += std::string(stToken.lpszToken, nLen);
                EXPECT_EQ(stToken.pClearTag, nullptr);
            }
        }
        EXPECT_EQ(strTokens, c.lpszTokens) << c.lpszXML;
    }

    // After a quoted token the read position rests on the next non-white byte.
    THRD_TvkXML stXML = {"'a' \t b", 0, XML_ERROR_NONE, nullptr, 0, nullptr, 0, 0, nullptr};
    int nLen = 0;
    THRD_TvkTokenType eType;
    THRD_TvkGetNextToken(&stXML, &nLen, &eType);
    EXPECT_EQ(eType, XML_TOKEN_QUOTED);
    EXPECT_EQ(nLen, 3);
    // The token takes bytes 0 to 2, both quotes included, and the white space bytes 3 to 5.
    EXPECT_EQ(stXML.nIndex, 6);

    stXML = {" \r\n\tx", 0, XML_ERROR_NONE, nullptr, 0, nullptr, 0, 0, nullptr};
    EXPECT_EQ(THRD_TvkFindNonWhiteSpace(&stXML), 'x');
    EXPECT_EQ(stXML.nIndex, 5);
    // Reading at the NUL does not move the position, so repeated reads cannot run past the end of
    // the text.
    EXPECT_EQ(THRD_TvkGetNextChar(&stXML), '\0');
    EXPECT_EQ(THRD_TvkFindNonWhiteSpace(&stXML), '\0');
    EXPECT_EQ(stXML.nIndex, 5);

    int nTextLen = 8;
    THRD_TvkFindEndOfText("ab \t\r\n x", &nTextLen);
    EXPECT_EQ(nTextLen, 8);
    // With 6 bytes the text ends in four white ones, leaving "ab"; with all 8 it ends in "x" and
    // nothing is cut.
    nTextLen = 6;
    THRD_TvkFindEndOfText("ab \t\r\n x", &nTextLen);
    EXPECT_EQ(nTextLen, 2);
    nTextLen = 3;
    THRD_TvkFindEndOfText("   ", &nTextLen);
    EXPECT_EQ(nTextLen, 0);

    THRD_TvkXMLResults stResults = {XML_ERROR_NONE, 0, 0};
    THRD_TvkCountLinesAndColumns("a\nbc\r\nd", 7, &stResults);
    EXPECT_EQ(stResults.nLine, 3);
    EXPECT_EQ(stResults.nColumn, 2);
    THRD_TvkCountLinesAndColumns("a\nbc\r\nd", 0, &stResults);
    EXPECT_EQ(stResults.nLine, 1);
    EXPECT_EQ(stResults.nColumn, 1);
}

TEST(XmlParserTest, ParsesRunConcurrently) {
    const std::string strXML = "<?xml version='1.0'?><r><a k='1'>x<!--c--></a><a>y</a></r>";
    const std::string strExpected = ParseToDump(strXML);
    // Sized before the threads start and never resized after, since the threads hold references to
    // its elements.
    std::vector<std::string> dumps(4);
    std::vector<std::thread> threads;
    for (auto& strDump : dumps) {
        threads.emplace_back([&strXML, &strDump] {
            for (int i = 0; i < 200; i++) {
                THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(strXML.c_str(), nullptr);
                strDump = XmlDump(pRoot);
                THRD_TvkDeleteRoot(pRoot);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& strDump : dumps) EXPECT_EQ(strDump, strExpected);
}

// A million nested elements parse and free without recursion on the machine stack.
// Names alternate so that no start tag repeats its parent's name.
class XmlParserDeepTest : public ::testing::Test {
  protected:
    static constexpr int kDepth = 1000000;
    static std::string Nested(const std::string& strInner, bool bClose) {
        std::string strXML;
        // Seven bytes per level: three for the start tag and four for the end tag.
        strXML.reserve(kDepth * 7 + strInner.size());
        for (int i = 0; i < kDepth; i++) strXML += i % 2 == 0 ? "<a>" : "<b>";
        strXML += strInner;
        if (bClose) {
            // Counts down so that the same even-odd rule names the innermost element first.
            for (int i = kDepth - 1; i >= 0; i--) strXML += i % 2 == 0 ? "</a>" : "</b>";
        }
        return strXML;
    }
};

TEST_F(XmlParserDeepTest, MillionNestedElements) {
    for (bool bClose : {true, false}) {
        const std::string strXML = Nested("deep", bClose) + "<after/>";
        THRD_TvkXMLResults stResults = {XML_ERROR_NONE, 0, 0};
        THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(strXML.c_str(), &stResults);
        ASSERT_NE(pRoot, nullptr) << stResults.eError;
        int nDepth = 0;
        THRD_TvkXMLElement* pElement = pRoot;
        while (pElement->nNodeCount > 0 && pElement->pNodes[0].eType == XML_NODE_ELEMENT) {
            pElement = static_cast<THRD_TvkXMLElement*>(pElement->pNodes[0].pRecord);
            // Stops at the first wrong name instead of reporting up to a million of them.
            ASSERT_STREQ(pElement->lpszName, nDepth % 2 == 0 ? "a" : "b");
            nDepth++;
        }
        EXPECT_EQ(nDepth, kDepth);
        ASSERT_EQ(pElement->nNodeCount, bClose ? 1 : 2);
        EXPECT_STREQ(static_cast<THRD_TvkXMLText*>(pElement->pNodes[0].pRecord)->lpszText, "deep");
        // Closed, "after" is a top-level sibling; unclosed, it lands in the innermost.
        EXPECT_EQ(pRoot->nNodeCount, bClose ? 2 : 1);
        THRD_TvkDeleteRoot(pRoot);
    }
}

TEST_F(XmlParserDeepTest, UnmatchedEndTagTravelsUpMillionLevels) {
    const std::string strXML = Nested("x\n</zz>", false);
    THRD_TvkXMLResults stResults = {XML_ERROR_NONE, 0, 0};
    EXPECT_EQ(THRD_TvkParseXML(strXML.c_str(), &stResults), nullptr);
    EXPECT_EQ(stResults.eError, XML_ERROR_UNMATCHED_END_TAG);
    EXPECT_EQ(stResults.nLine, 2);
    EXPECT_EQ(stResults.nColumn, 6);
}

// One leading UTF-8 byte-order mark is passed over, and positions count from the byte
// after it; a second one, or one that is not first, is text like any other bytes.
TEST(XmlParserTest, LeadingByteOrderMarkIsSkipped) {
    // The tags follow the hex escapes directly, which works because "<" and ">" are not hex
    // digits; a letter from a to f there would be taken into the escape.
    RunCases({
        {"\xEF\xBB\xBF<a/>", "[a[]]"},
        {"\xEF\xBB\xBF", "[]"},
        {"\xEF\xBB\xBF<?xml version='1.0'?><cfg/>", "[?xml[@version='1.0' cfg[]]]"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF<a/>", "[\"\xEF\xBB\xBF\" a[]]"},
        {" \xEF\xBB\xBF<a/>", "[\"\xEF\xBB\xBF\" a[]]"},
        {"\xEF\xBB<a/>", "[\"\xEF\xBB\" a[]]"},
        {"\xEF\xBB\xBF>", "error 7 at 1:2"},
        {"\xEF\xBB\xBF<a>\n>", "error 7 at 2:2"},
    });
}

// A text of about 2 GiB in address space only: one memory file of three 1 MiB blocks,
// "head" (">" and then "x"), "body" (all "x") and "tail" ("x" ending in a NUL), mapped
// block after block. Unmapped and closed again in the destructor.
class CMappedText {
  public:
    // Also the unit of the file offsets below, which mmap requires to be multiples of the page
    // size.
    static const size_t m_nBlock = 1 << 20;
    static const size_t m_nBlocks = 2048;  // 2 GiB

    // bNulAtEnd: the last block is "tail", giving a text of 2^31 - 1 bytes; else "body",
    // so the first 2^31 bytes hold no NUL.
    explicit CMappedText(bool bNulAtEnd) {
        m_nFd = memfd_create("coopkit_xml_long_text", 0);
        // This and the later early returns leave m_bReady false, so Text() gives null and the
        // tests skip; the destructor still releases what was obtained.
        if (m_nFd < 0 || ftruncate(m_nFd, 3 * m_nBlock) != 0) return;
        void* pFile = mmap(nullptr, 3 * m_nBlock, PROT_READ | PROT_WRITE, MAP_SHARED, m_nFd, 0);
        if (pFile == MAP_FAILED) return;
        char* pBytes = static_cast<char*>(pFile);
        memset(pBytes, 'x', 3 * m_nBlock);
        pBytes[0] = '>';
        pBytes[3 * m_nBlock - 1] = '\0';
        // The bytes stay in the memory file, so this writable view is no longer needed.
        munmap(pFile, 3 * m_nBlock);

        // Reserves one unbroken address range first, so that MAP_FIXED below replaces only pages
        // that belong to this object.
        void* pArea = mmap(nullptr, m_nBlocks * m_nBlock, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (pArea == MAP_FAILED) return;
        // Stored before the loop, so that the destructor also unmaps an area that was filled only
        // in part.
        m_pArea = static_cast<char*>(pArea);
        for (size_t i = 0; i < m_nBlocks; ++i) {
            // Block 0 is "head" and blocks 1 to 2046 are "body"; block 2047 is "tail" when a NUL
            // is wanted and "body" otherwise.
            const size_t nSource = i == 0 ? 0 : (i + 1 < m_nBlocks || !bNulAtEnd ? 1 : 2);
            if (mmap(m_pArea + i * m_nBlock, m_nBlock, PROT_READ, MAP_SHARED | MAP_FIXED, m_nFd,
                     static_cast<off_t>(nSource * m_nBlock)) == MAP_FAILED) {
                return;
            }
        }
        m_bReady = true;
    }
    ~CMappedText() {
        if (m_pArea != nullptr) munmap(m_pArea, m_nBlocks * m_nBlock);
        if (m_nFd >= 0) close(m_nFd);
    }
    // A copy would unmap the same area and close the same descriptor a second time.
    CMappedText(const CMappedText&) = delete;
    CMappedText& operator=(const CMappedText&) = delete;

    const char* Text() const { return m_bReady ? m_pArea : nullptr; }

  private:
    int m_nFd = -1;
    char* m_pArea = nullptr;
    bool m_bReady = false;
};

#if defined(__SANITIZE_THREAD__)
#define COOPKIT_THREAD_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COOPKIT_THREAD_CHECKED 1
#endif
#endif
#ifdef COOPKIT_THREAD_CHECKED
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// While one lives, the thread checker keeps no record of this thread's reads. It keeps
// some 4 bytes for each byte read: a scan of 2 GiB would take 8 GB of memory (and is a
// single thread's, with nothing for it to check).
class CUncheckedReads {
  public:
    CUncheckedReads() {
#ifdef COOPKIT_THREAD_CHECKED
        __tsan_ignore_thread_begin();
#endif
    }
    ~CUncheckedReads() {
#ifdef COOPKIT_THREAD_CHECKED
        __tsan_ignore_thread_end();
#endif
    }
};

// A text of 2 GiB or more is refused before a byte of it is parsed (its ">" would be
// error 7 at 1:2); one byte less is parsed.
TEST(XmlParserTest, TextOfTwoGibibytesIsRefusedUnread) {
    const struct {
        bool bNulAtEnd;
        const char* lpszExpected;
    } aCases[] = {{false, "error 11 at 1:1"}, {true, "error 7 at 1:2"}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.lpszExpected);
        CMappedText text(c.bNulAtEnd);
        if (text.Text() == nullptr) GTEST_SKIP() << "cannot map 2 GiB: " << strerror(errno);
        THRD_TvkXMLResults stResults = {XML_ERROR_NONE, -1, -1};
        CUncheckedReads unchecked;  // its length is measured
        EXPECT_EQ(THRD_TvkParseXML(text.Text(), &stResults), nullptr);
        EXPECT_EQ("error " + std::to_string(stResults.eError) + " at " +
                      std::to_string(stResults.nLine) + ":" + std::to_string(stResults.nColumn),
                  c.lpszExpected);
    }
}

// Positions of a line longer than a column can count stay at the last column.
TEST(XmlParserTest, ColumnStopsAtIntMax) {
    CMappedText text(true);
    if (text.Text() == nullptr) GTEST_SKIP() << "cannot map 2 GiB: " << strerror(errno);
    THRD_TvkXMLResults stResults = {XML_ERROR_NONE, -1, -1};
    {
        CUncheckedReads unchecked;
        THRD_TvkCountLinesAndColumns(text.Text(), INT32_MAX, &stResults);
    }
    EXPECT_EQ(stResults.nLine, 1);
    EXPECT_EQ(stResults.nColumn, INT32_MAX);
}

}  // namespace
