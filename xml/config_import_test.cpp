#include <string.h>

#include <string>
#include <vector>

#include "coopkit/xml.h"
#include "gtest/gtest.h"
#include "xml/tree_internal.h"

using namespace GNS_COMMSOCKET;

namespace {

struct STRecoverCase_ {
    const char* lpszIn;
    const char* lpszOut;  // null: unchanged
};

const STRecoverCase_ m_aRecoverCases[] = {
    {"<v>&gt;</v>", "<v>></v>"},
    {"<v>x&lt;</v>", "<v>x<</v>"},
    {"<v>&lt;&gt;</v>", "<v><></v>"},
    {"&lt;v>", nullptr},             // nothing before it, and no '<' after it
    {"&lt;<v>", "<<v>"},             // at the very start, before a tag
    {"a&lt;b<v>&lt;</v>", nullptr},  // the first occurrence does not qualify
    // After the first non-qualifying occurrence the rest is copied as it is.
    {"<v>&lt;<x&lt;y&lt;<", "<v><<x&lt;y&lt;<"},
    // The second pass reads what the first one made: the '<' now after "&gt;".
    {"&gt;&lt;<", "><<"},
    // Neighbours are those of the text the pass reads, not of its output.
    {">&gt;&gt;x", ">>&gt;x"},
    {"<v>&amp;&lt</v>", nullptr},
    {"", nullptr},
};

TEST(XmlEntityRecover, Table) {
    for (const STRecoverCase_& c : m_aRecoverCases) {
        SCOPED_TRACE(c.lpszIn);
        // A buffer larger than the string, with bytes after its NUL.
        std::vector<char> buffer(64, 'Z');
        memcpy(buffer.data(), c.lpszIn, strlen(c.lpszIn) + 1);
        unsigned unNewLength = 12345;
        ASSERT_EQ(Config_XmlLabelEntityRecover(buffer.data(), 64, &unNewLength), 1);
        if (c.lpszOut == nullptr) {
            EXPECT_STREQ(buffer.data(), c.lpszIn);
            EXPECT_EQ(unNewLength, 64u);  // the buffer length, not the string length
            EXPECT_EQ(buffer[strlen(c.lpszIn) + 1], 'Z');
            continue;
        }
        EXPECT_STREQ(buffer.data(), c.lpszOut);
        EXPECT_EQ(unNewLength, strlen(c.lpszOut));
        // The whole buffer was cleared before the result went in.
        for (size_t i = strlen(c.lpszOut); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\0') << i;
    }
}

TEST(XmlEntityRecover, FitsABufferOfExactlyTheStringLength) {
    char szText[] = "<a>&lt;&lt;<b/>";
    const unsigned unLen = static_cast<unsigned>(strlen(szText));
    unsigned unNewLength = 0;
    ASSERT_EQ(Config_XmlLabelEntityRecover(szText, unLen, &unNewLength), 1);
    EXPECT_STREQ(szText, "<a><<<b/>");
    EXPECT_EQ(unNewLength, 9u);

    // A text that fills its buffer with no NUL inside is read up to the buffer end.
    char aNoNul[8] = {'<', 'a', '>', '&', 'g', 't', ';', 'b'};
    ASSERT_EQ(Config_XmlLabelEntityRecover(aNoNul, sizeof aNoNul, &unNewLength), 1);
    EXPECT_EQ(unNewLength, 5u);
    EXPECT_STREQ(aNoNul, "<a>>b");
}

TEST(XmlEntityRecover, OutOfMemoryLeavesTheTextAlone) {
    char szText[] = "<v>&gt;</v>";
    unsigned unNewLength = 77;
    for (int nFail = 1; nFail <= 2; ++nFail) {
        xml_internal::SetAllocFailAfter(nFail);
        EXPECT_EQ(Config_XmlLabelEntityRecover(szText, sizeof szText, &unNewLength), 0);
        xml_internal::SetAllocFailAfter(0);
        EXPECT_STREQ(szText, "<v>&gt;</v>");
        EXPECT_EQ(unNewLength, 77u);
    }
}

class XmlConfigImportTest : public ::testing::Test {
  protected:
    void TearDown() override { THRD_ReleaseXmlFileAccessor(&m_doc); }

    // Imports strText from a buffer of its length plus one NUL byte.
    int Import(const std::string& strText, char* lpszError) {
        m_buffer.assign(strText.begin(), strText.end());
        m_buffer.push_back('\0');
        return Config_ImportXMLData(&m_oper, &m_doc, m_buffer.data(),
                                    static_cast<unsigned>(strText.size()), lpszError);
    }
    std::string Query(const char* lpszName) {
        THRD_TvkXMLNode* pNode = m_oper.FindTreeNode(&m_doc, "%r%t", "opt", lpszName);
        if (pNode == nullptr || pNode->eType != XML_NODE_TEXT) return "(none)";
        return static_cast<THRD_TvkXMLText*>(pNode->pRecord)->lpszText;
    }

    tagXMLElementOper m_oper = {};
    tagXMLElement m_doc = {};
    std::vector<char> m_buffer;
};

const char* const m_lpszConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<opt>\r\n"
    "\t<OutputMode>1</OutputMode>\r\n"
    "\t<Level>NORMAL|ERROR</Level>\r\n"
    "\t<Path>/var/log/app</Path>\r\n"
    "</opt>\r\n";

TEST_F(XmlConfigImportTest, LoadsAConfigurationForPathQueries) {
    char szError[39] = "untouched";
    ASSERT_EQ(Import(m_lpszConfig, szError), 1);
    EXPECT_STREQ(szError, "untouched");
    EXPECT_NE(m_oper.Load, nullptr);
    EXPECT_EQ(Query("OutputMode"), "1");
    EXPECT_EQ(Query("Level"), "NORMAL|ERROR");
    EXPECT_EQ(Query("Path"), "/var/log/app");
}

TEST_F(XmlConfigImportTest, RepairsEscapedBracketsNextToTags) {
    ASSERT_EQ(Import("<?xml version='1.0'?>&lt;opt>&lt;Level>HIGH</Level>&lt;/opt>", nullptr), 1);
    EXPECT_EQ(Query("Level"), "HIGH");
    // The repaired text is what the handle copied.
    EXPECT_STREQ(m_doc.lpszXMLData, "<?xml version='1.0'?><opt><Level>HIGH</Level></opt>");
}

TEST_F(XmlConfigImportTest, ImportReplacesWhatTheHandleHeld) {
    ASSERT_EQ(Import(m_lpszConfig, nullptr), 1);
    THRD_TvkXMLElement* pOpt = m_oper.GetRootElem(const_cast<char*>("opt"), &m_doc);
    int nSearch = 0;
    ASSERT_NE(m_oper.FindFirstNode(const_cast<char*>("Level"), pOpt, &nSearch, &m_doc), nullptr);

    ASSERT_EQ(Import("<?xml version='1.0'?><opt><Level>FATAL</Level></opt>", nullptr), 1);
    EXPECT_EQ(Query("Level"), "FATAL");
    EXPECT_EQ(Query("Path"), "(none)");
    EXPECT_EQ(m_oper.FindNextNode(nSearch, &m_doc), nullptr);
}

TEST_F(XmlConfigImportTest, ParseFailureGivesTheParserMessage) {
    char szError[39] = "";
    EXPECT_EQ(Import("<?xml version='1.0'?><opt></x>", szError), 0);
    EXPECT_STREQ(szError, "Unmatched end tag");
    EXPECT_EQ(m_doc.pDocRoot, nullptr);

    // Importing again into the handle that holds a failed parse's text copy.
    EXPECT_EQ(Import("<opt>'x</opt>", nullptr), 0);
    EXPECT_EQ(m_doc.pDocRoot, nullptr);
    EXPECT_EQ(Import(m_lpszConfig, szError), 1);
    EXPECT_EQ(Query("Level"), "NORMAL|ERROR");
}

TEST_F(XmlConfigImportTest, RecoveryOutOfMemoryGivesItsOwnMessage) {
    ASSERT_EQ(Import(m_lpszConfig, nullptr), 1);
    char szError[39] = "";
    xml_internal::SetAllocFailAfter(1);
    EXPECT_EQ(Import(m_lpszConfig, szError), 0);
    xml_internal::SetAllocFailAfter(0);
    EXPECT_STREQ(szError, "Special Characters Transformation fail");
    EXPECT_EQ(strlen(szError) + 1, sizeof szError);
    // The handle was released before the recovery was tried.
    EXPECT_EQ(m_doc.pDocRoot, nullptr);
    EXPECT_EQ(m_doc.lpszXMLData, nullptr);

    xml_internal::SetAllocFailAfter(1);
    EXPECT_EQ(Import(m_lpszConfig, nullptr), 0);
    xml_internal::SetAllocFailAfter(0);
}

// Editors on other systems save configurations with a UTF-8 byte-order mark.
TEST_F(XmlConfigImportTest, ConfigurationSavedWithAByteOrderMark) {
    char szError[39] = "untouched";
    ASSERT_EQ(Import(std::string("\xEF\xBB\xBF") + m_lpszConfig, szError), 1);
    EXPECT_STREQ(szError, "untouched");
    EXPECT_EQ(Query("OutputMode"), "1");
    EXPECT_EQ(Query("Level"), "NORMAL|ERROR");
    EXPECT_EQ(Query("Path"), "/var/log/app");
}

// A text too long to parse is refused with Load's code, before the repair reads it or
// asks for working memory of its size.
TEST_F(XmlConfigImportTest, TextOfTwoGibibytesIsRefusedUnread) {
    ASSERT_EQ(Import(m_lpszConfig, nullptr), 1);
    char szError[39] = "";
    EXPECT_EQ(Config_ImportXMLData(&m_oper, &m_doc, m_buffer.data(), 0x80000000u, szError), 0);
    EXPECT_STREQ(szError, "Unknown");
    EXPECT_EQ(g_GLogger_Results.eError, XML_ERROR_TEXT_TOO_LONG);
    EXPECT_EQ(m_doc.pDocRoot, nullptr);
    EXPECT_EQ(m_doc.lpszXMLData, nullptr);
}

}  // namespace
