// The configuration object and the interpretation of its texts. Each test runs in
// a process of its own; the module's configuration object is reset where a test
// loads several files into it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "coopkit/log.h"
#include "log/log_state.h"
#include "log/log_test_util.h"
#include "testing/temp_dir.h"

using coopkit_log_test::ConfigText;
using coopkit_log_test::Element;
using coopkit_log_test::WriteFile;
using coopkit_testing::TempDir;

namespace {

// Spaces belong to the piece: "FILE | DLT" gives "FILE " and " DLT", which GetOutputModeCfg would
// not match as output words. Empty pieces from leading, trailing or doubled bars are dropped, and
// the set folds repeated words.
TEST(LogConfigSplit, PiecesBetweenBars) {
    struct Case {
        const char* lpszText;
        std::set<std::string> setWant;
    } cases[] = {
        {"FILE", {"FILE"}},
        {"FILE|DLT", {"FILE", "DLT"}},
        {"|FILE", {"FILE"}},
        {"FILE|", {"FILE"}},
        {"FILE||DLT", {"FILE", "DLT"}},
        {"FILE | DLT", {"FILE ", " DLT"}},
        {"STDOUT|FILE|FILE", {"STDOUT", "FILE"}},
        {"", {}},
        {"|||", {}},
    };
    for (const Case& c : cases) {
        std::set<std::string> setPieces;
        SplitString(setPieces, c.lpszText);
        EXPECT_EQ(setPieces, c.setWant) << "text \"" << c.lpszText << "\"";
    }
}

TEST(LogConfigSplit, AddsToTheSetAndStopsAfterHundredPieces) {
    std::set<std::string> setPieces = {"kept"};
    std::string strText;
    // Only the first piece goes without a bar, so the text holds exactly 101 pieces, p0 to p100,
    // one more than ForEachPiece takes.
    for (int i = 0; i < 101; ++i) strText += (i ? "|p" : "p") + std::to_string(i);
    SplitString(setPieces, strText);
    EXPECT_EQ(setPieces.size(), 101u);  // "kept" and p0 .. p99
    EXPECT_EQ(setPieces.count("kept"), 1u);
    EXPECT_EQ(setPieces.count("p99"), 1u);
    EXPECT_EQ(setPieces.count("p100"), 0u);

    // Empty pieces count towards the hundred.
    std::set<std::string> setEmpties;
    // The 99 bars enclose 99 empty pieces, which makes "last" the hundredth and "over" the first
    // one past the limit.
    SplitString(setEmpties, std::string(99, '|') + "last|over");
    EXPECT_EQ(setEmpties, std::set<std::string>({"last"}));
}

class LogConfigFile : public ::testing::Test {
  protected:
    // Files written under the default name share one path, so a test that needs two files at once
    // has to name them.
    std::string Write(const std::string& strContent, const char* lpszName = "log.xml") {
        std::string strPath = m_dir.Path() + "/" + lpszName;
        WriteFile(strPath, strContent);
        return strPath;
    }

    // Loads a fresh module configuration from strContent; the loaded flag is returned.
    bool LoadModuleConfig(const std::string& strContent) {
        // Without a fresh object LoadConfig would refuse the second file with 0, and a text
        // missing from the new file would keep its value from the case before.
        g_objLogCfg = CLogCfg();
        std::string strPath = Write(strContent);
        testing::internal::CaptureStdout();
        int nResult = g_objLogCfg.LoadConfig(strPath.c_str());
        testing::internal::GetCapturedStdout();
        // Once the file is open LoadConfig returns 1 even if its size or XML is rejected. Only the
        // loaded flag tells success, which is why it is returned apart from this check.
        EXPECT_EQ(nResult, 1);
        return g_objLogCfg.LoadSuccess();
    }

    TempDir m_dir;
};

// The result depends on the final mask, not on whether a word matched: "normal" matches nothing,
// yet a mask of 4 on entry still gives 1. Without a Level text the function returns 0 before that
// test, so 6 stays 6. "HIGHERROR" gives 0x2 | 0x8 = 10, while "ALL" overwrites the mask with
// 0xffff.
TEST_F(LogConfigFile, LevelWordsAreSubstrings) {
    struct Case {
        const char* lpszLevel;  // null: no Level element
        unsigned int unBefore;
        int nWantResult;
        unsigned int unWant;
    } cases[] = {
        {"NORMAL|ERROR", 0, 1, 9},   {"HIGHERROR", 0, 1, 10},
        {"HEAVY FATAL", 0, 1, 0x14}, {"ALL", 0, 1, 0xffff},
        {"xxALLyy", 3, 1, 0xffff},   {"NORMAL", 8, 1, 9},  // bits are ORed into the caller's mask
        {"normal", 0, 0, 0},         {"normal", 4, 1, 4},
        {nullptr, 6, 0, 6},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(LoadModuleConfig(ConfigText(Element("Level", c.lpszLevel))));
        unsigned int unMask = c.unBefore;
        EXPECT_EQ(GetPrintLevelCfg(unMask), c.nWantResult) << (c.lpszLevel ? c.lpszLevel : "-");
        EXPECT_EQ(unMask, c.unWant) << (c.lpszLevel ? c.lpszLevel : "-");
    }
}

// With no text, or an empty one, the default 0x1 | 0x4 = 5 is assigned rather than ORed, so 8 on
// entry becomes 5. "||" is a text without pieces: it gets no default and leaves 0. "FILE DLT" is a
// single piece equal to no word, whereas "file" with 2 on entry returns 1 because the mode is not
// zero.
TEST_F(LogConfigFile, OutputWordsAreWholePieces) {
    struct Case {
        const char* lpszMode;  // null: no OutputMode element
        unsigned int unBefore;
        int nWantResult;
        unsigned int unWant;
    } cases[] = {
        {"FILE", 0, 1, 1},
        {"FILE|STDOUT", 0, 1, 3},
        {"STDOUT|FILE|FILE", 0, 1, 3},
        {"DLT|ONLINE", 0, 1, 12},
        {"file", 0, 0, 0},
        {"file", 2, 1, 2},
        {"FILE DLT", 0, 0, 0},
        {"|FILE", 0, 1, 1},
        {"FILE|", 0, 1, 1},
        {"FILE||DLT", 0, 1, 5},
        {"||", 0, 0, 0},
        {nullptr, 0, 1, 5},
        {nullptr, 8, 1, 5},
        {"", 0, 1, 5},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(LoadModuleConfig(ConfigText(Element("OutputMode", c.lpszMode))));
        unsigned int unMode = c.unBefore;
        EXPECT_EQ(GetOutputModeCfg(unMode), c.nWantResult) << (c.lpszMode ? c.lpszMode : "-");
        EXPECT_EQ(unMode, c.unWant) << (c.lpszMode ? c.lpszMode : "-");
    }
}

TEST_F(LogConfigFile, LoadCfgKeepsValuesWithoutKnownWords) {
    EXPECT_EQ(LoadCfg(), 0);  // nothing loaded yet
    EXPECT_EQ(g_unOutputMode, 1u);
    EXPECT_EQ(m_eType, 0u);

    // LoadCfg returns 1 for any loaded file. Lower-case words match nothing, both interpreters
    // return 0, and the two globals keep the values they had before.
    ASSERT_TRUE(
        LoadModuleConfig(ConfigText(Element("OutputMode", "file") + Element("Level", "warning"))));
    EXPECT_EQ(LoadCfg(), 1);
    EXPECT_EQ(g_unOutputMode, 1u);
    EXPECT_EQ(m_eType, 0u);

    ASSERT_TRUE(LoadModuleConfig(
        ConfigText(Element("OutputMode", "FILE|DLT") + Element("Level", "NORMAL|FATAL"))));
    EXPECT_EQ(LoadCfg(), 1);
    EXPECT_EQ(g_unOutputMode, 5u);
    // NORMAL is 0x1 and FATAL 0x10.
    EXPECT_EQ(m_eType, 0x11u);
}

TEST_F(LogConfigFile, ReadsTheThreeTexts) {
    CLogCfg cfg;
    std::string strOut = "untouched";
    EXPECT_EQ(cfg.GetOutputDst(strOut), 0);
    EXPECT_EQ(cfg.GetPrintLevel(strOut), 0);
    EXPECT_EQ(cfg.GetLogPath(strOut), 0);
    // A getter whose text is empty returns 0 and leaves the caller's string alone.
    EXPECT_EQ(strOut, "untouched");

    std::string strPath =
        Write(ConfigText("<OutputMode>FILE</OutputMode>"
                         "<Level><Child/>NORMAL</Level>"
                         "<Path>/var/log/app</Path>"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg.LoadConfig(strPath.c_str()), 1);
    // A successful load prints the path and nothing else, so any extra line would mean a refusal
    // or a read error.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), strPath + "\n");
    ASSERT_TRUE(cfg.LoadSuccess());
    EXPECT_EQ(cfg.GetOutputDst(strOut), 1);
    EXPECT_EQ(strOut, "FILE");
    // Content that begins with an element yields that element's name.
    EXPECT_EQ(cfg.GetPrintLevel(strOut), 1);
    EXPECT_EQ(strOut, "Child");
    EXPECT_EQ(cfg.GetLogPath(strOut), 1);
    EXPECT_EQ(strOut, "/var/log/app");
}

TEST_F(LogConfigFile, RefusalsBeforeOpening) {
    CLogCfg cfg;
    std::string strMissing = m_dir.Path() + "/missing.xml";
    // The slash takes one character, hence the further minus one; the name fills the path up to
    // exactly 260.
    std::string strTooLong = m_dir.Path() + "/" + std::string(260 - m_dir.Path().size() - 1, 'x');
    ASSERT_EQ(strTooLong.size(), 260u);
    struct Case {
        const char* lpszPath;
        std::string strWantOut;
    } cases[] = {
        {nullptr, "LoadConfig 1\n"},
        {strMissing.c_str(), strMissing + "\nLoadConfig 4\n"},
        {strTooLong.c_str(), strTooLong + "\nLoadConfig 3\n"},
    };
    // One object serves all the cases because a refused load leaves the flag false. The null test
    // comes before the path is printed, so that case shows no path line. The overlong path ends
    // with message 3 rather than 4, which shows that the length is tested before fopen.
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(cfg.LoadConfig(c.lpszPath), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.strWantOut);
        EXPECT_FALSE(cfg.LoadSuccess());
    }
}

// Longest path accepted: the limit refuses lengths of 260 and above.
TEST_F(LogConfigFile, PathOf259CharactersIsRead) {
    std::string strName(259 - m_dir.Path().size() - 1, 'c');
    std::string strPath = Write(ConfigText(Element("Path", "/d")), strName.c_str());
    ASSERT_EQ(strPath.size(), 259u);
    CLogCfg cfg;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg.LoadConfig(strPath.c_str()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cfg.LoadSuccess());
}

// The buffer reserves its last byte for the NUL, so 102399 bytes are the most it takes and 102400
// are refused. The refused sizes still return 1, leaving the flag false and the path text unset.
TEST_F(LogConfigFile, SizeLimits) {
    std::string strBase = ConfigText(Element("Path", "/d"));
    struct Case {
        size_t unSize;
        const char* lpszWantOut;  // after the path line
        bool bWantLoaded;
    } cases[] = {
        {0, "LoadConfig 5, 0\n", false},
        {102399, "", true},
        {102400, "LoadConfig 5, 102400\n", false},
    };
    for (const Case& c : cases) {
        std::string strContent = c.unSize == 0 ? "" : strBase;
        // Pads with spaces after the document, so the largest file still parses; size 0 stays
        // empty.
        strContent.resize(c.unSize, ' ');
        std::string strPath = Write(strContent);
        CLogCfg cfg;
        testing::internal::CaptureStdout();
        EXPECT_EQ(cfg.LoadConfig(strPath.c_str()), 1) << c.unSize;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), strPath + "\n" + c.lpszWantOut);
        EXPECT_EQ(cfg.LoadSuccess(), c.bWantLoaded) << c.unSize;
        std::string strOut;
        EXPECT_EQ(cfg.GetLogPath(strOut), c.bWantLoaded ? 1 : 0) << c.unSize;
    }
}

// The attribute's quote is never closed, so the import fails after a complete read: message 9,
// result 1, flag false.
TEST_F(LogConfigFile, UnparsableTextIsNotLoaded) {
    std::string strPath = Write(ConfigText("<Path a=\"/d>"));
    CLogCfg cfg;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg.LoadConfig(strPath.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), strPath + "\nLoadConfig 9\n");
    EXPECT_FALSE(cfg.LoadSuccess());
}

TEST_F(LogConfigFile, SecondLoadIsRefusedAndReloadKeepsMissingTexts) {
    std::string strFirst =
        Write(ConfigText(Element("Level", "HIGH") + Element("Path", "/one")), "first.xml");
    std::string strSecond = Write(ConfigText(Element("Path", "/two")), "second.xml");
    CLogCfg cfg;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg.LoadConfig(strFirst.c_str()), 1);
    EXPECT_EQ(cfg.LoadConfig(strSecond.c_str()), 0);
    std::string strOut = testing::internal::GetCapturedStdout();
    // LoadConfig prints the path before it tests the loaded flag, so the refused second path
    // appears as well.
    EXPECT_EQ(strOut, strFirst + "\n" + strSecond + "\nLoadConfig 2\n");
    std::string strPathText;
    cfg.GetLogPath(strPathText);
    EXPECT_EQ(strPathText, "/one");

    testing::internal::CaptureStdout();
    // ReLoadConfig clears only the flag, not the texts. The second file has no Level, so HIGH
    // survives from the first while Path is replaced.
    EXPECT_EQ(cfg.ReLoadConfig(strSecond.c_str()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cfg.LoadSuccess());
    cfg.GetLogPath(strPathText);
    EXPECT_EQ(strPathText, "/two");
    std::string strLevel;
    EXPECT_EQ(cfg.GetPrintLevel(strLevel), 1);
    EXPECT_EQ(strLevel, "HIGH");
}

}  // namespace
