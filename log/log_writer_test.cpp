// The log writer. The logger is process-wide and initialises once, so every test
// runs in a process of its own with its own directory and configuration file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "coopkit/log.h"
#include "coopkit/portability.h"
#include "coopkit/text.h"
#include "log/log_state.h"
#include "log/log_test_util.h"
#include "testing/temp_dir.h"

using coopkit_log_test::ConfigText;
using coopkit_log_test::Element;
using coopkit_log_test::ReadFile;
using coopkit_log_test::WriteFile;
using coopkit_testing::TempDir;

namespace {

std::string Today(const char* lpszFormat = "%d-%d-%d") {
    STTimeInfo_ stNow = {};
    G_TimeGet(&stNow);
    char szDate[32];
    snprintf(szDate, sizeof(szDate), lpszFormat, stNow.un16Year, stNow.un8Month, stNow.un8Day);
    return szDate;
}

std::vector<std::string> SplitLines(const std::string& strText) {
    std::vector<std::string> vecLines;
    std::string::size_type unStart = 0;
    while (unStart < strText.size()) {
        std::string::size_type unEnd = strText.find("\r\n", unStart);
        if (unEnd == std::string::npos) {
            vecLines.push_back(strText.substr(unStart) + "<no line end>");
            break;
        }
        vecLines.push_back(strText.substr(unStart, unEnd - unStart));
        unStart = unEnd + 2;
    }
    return vecLines;
}

std::vector<std::string> DirEntries(const std::string& strDir) {
    std::vector<std::string> vecNames;
    for (const auto& entry : std::filesystem::directory_iterator(strDir)) {
        vecNames.push_back(entry.path().filename().string());
    }
    std::sort(vecNames.begin(), vecNames.end());
    return vecNames;
}

// The parts of a TULOLogDetail line; Parse() is false when the line does not
// have the layout "[LEVEL][YYYY-MM-DD hh:mm:ss.ms][0xTID][NAME:LINE]MESSAGE".
struct DetailLine {
    std::string strLevel, strDate, strTime, strMs, strThread, strName, strLine, strMessage;

    bool Parse(const std::string& strText) {
        size_t unPos = 0;
        auto Bracketed = [&](char cEnd, std::string* pstrOut) {
            size_t unEnd = strText.find(cEnd, unPos);
            if (unEnd == std::string::npos) return false;
            *pstrOut = strText.substr(unPos, unEnd - unPos);
            unPos = unEnd + 1;
            return true;
        };
        auto Literal = [&](const char* lpszText) {
            if (strText.compare(unPos, strlen(lpszText), lpszText) != 0) return false;
            unPos += strlen(lpszText);
            return true;
        };
        if (!Literal("[") || !Bracketed(']', &strLevel) || !Literal("[") ||
            !Bracketed(' ', &strDate) || !Bracketed('.', &strTime) || !Bracketed(']', &strMs) ||
            !Literal("[0x") || !Bracketed(']', &strThread) || !Literal("[") ||
            !Bracketed(':', &strName) || !Bracketed(']', &strLine)) {
            return false;
        }
        strMessage = strText.substr(unPos);
        return Shaped(strDate, "dddd-dd-dd") && Shaped(strTime, "dd:dd:dd") &&
               Digits(strMs, 1, 3) && (strMs == "0" || strMs[0] != '0') &&
               strThread.find_first_not_of("0123456789abcdef") == std::string::npos &&
               !strThread.empty() && strThread[0] != '0' && Digits(strLine, 1, 10);
    }

  private:
    // Each 'd' of the shape stands for one decimal digit; other characters stand for themselves.
    static bool Shaped(const std::string& strText, const std::string& strShape) {
        if (strText.size() != strShape.size()) return false;
        for (size_t i = 0; i < strText.size(); ++i) {
            bool bDigit = strText[i] >= '0' && strText[i] <= '9';
            if (strShape[i] == 'd' ? !bDigit : strText[i] != strShape[i]) return false;
        }
        return true;
    }
    static bool Digits(const std::string& strText, size_t unMin, size_t unMax) {
        return strText.size() >= unMin && strText.size() <= unMax &&
               strText.find_first_not_of("0123456789") == std::string::npos;
    }
};

class LogWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        m_strLogDir = m_dir.Path() + "/logs";
        std::filesystem::create_directory(m_strLogDir);
        m_strDay = Today();
    }
    void TearDown() override {
        TULOLogUninit();
        // A test that ran across midnight compared names of the wrong day.
        if (Today() != m_strDay) GTEST_SKIP() << "the date changed during the test";
    }

    std::string DayFile() const { return m_strLogDir + "/" + m_strDay + ".log"; }

    // Writes a configuration file and initialises the logger with it; the
    // status lines it printed go to *pstrOut when given.
    int Init(const char* lpszMode, const char* lpszLevel, const std::string& strLogDir,
             std::string* pstrOut = nullptr) {
        std::string strConfig = m_dir.Path() + "/log.xml";
        WriteFile(strConfig,
                  ConfigText(Element("OutputMode", lpszMode) + Element("Level", lpszLevel) +
                             Element("Path", strLogDir.c_str())));
        testing::internal::CaptureStdout();
        int nResult = TULOLogInit(strConfig.c_str());
        std::string strOut = testing::internal::GetCapturedStdout();
        if (pstrOut != nullptr) *pstrOut = strOut;
        return nResult;
    }
    int Init(const char* lpszMode, const char* lpszLevel) {
        return Init(lpszMode, lpszLevel, m_strLogDir);
    }

    // Stops the logger and forgets its configuration, so that the next Init
    // in this process starts it afresh.
    void Restart() {
        TULOLogUninit();
        g_objLogCfg = CLogCfg();
    }

    // A new directory below the log directory whose path has unLength characters.
    std::string MakeDirOfLength(size_t unLength) const {
        std::string strDir =
            m_strLogDir + "/" + std::string(unLength - m_strLogDir.size() - 1, 'd');
        EXPECT_TRUE(std::filesystem::create_directory(strDir)) << strDir;
        return strDir;
    }

    TempDir m_dir;
    std::string m_strLogDir;
    std::string m_strDay;
};

TEST_F(LogWriter, LineLayout) {
    std::string strOut;
    ASSERT_EQ(Init("FILE", "NORMAL|ERROR", m_strLogDir, &strOut), 1);
    EXPECT_EQ(strOut, m_dir.Path() + "/log.xml\nLog Path = " + m_strLogDir + "\n");

    TULOLogDetail(8, "worker", 42, "x=%d", 5);
    TULOLogDetail(2, "worker", 42, "filtered out");
    TULOLogDetail(3, "both", 7, "two bits");
    TULOLogDetail(1, nullptr, 42, "no name");
    TULOLogDetail(0x28, "mixed", 1, "%s", "no single level");
    TULOLogType(9, "plain %s", "message");

    std::vector<std::string> vecLines = SplitLines(ReadFile(DayFile()));
    ASSERT_EQ(vecLines.size(), 5u) << ReadFile(DayFile());
    char szThread[32];
    snprintf(szThread, sizeof(szThread), "%x", G_ThreadGetCurID());
    struct Want {
        const char* lpszLevel;
        const char* lpszName;
        const char* lpszLine;
        const char* lpszMessage;
    } wants[] = {
        {"ERROR", "worker", "42", "x=5"},
        {"", "both", "7", "two bits"},
        {"NORMAL", "", "42", "no name"},
        {"", "mixed", "1", "no single level"},
    };
    for (size_t i = 0; i < 4; ++i) {
        DetailLine line;
        ASSERT_TRUE(line.Parse(vecLines[i])) << vecLines[i];
        EXPECT_EQ(line.strLevel, wants[i].lpszLevel) << vecLines[i];
        EXPECT_EQ(line.strDate, Today("%04d-%02d-%02d")) << vecLines[i];
        EXPECT_EQ(line.strThread, szThread) << vecLines[i];
        EXPECT_EQ(line.strName, wants[i].lpszName) << vecLines[i];
        EXPECT_EQ(line.strLine, wants[i].lpszLine) << vecLines[i];
        EXPECT_EQ(line.strMessage, wants[i].lpszMessage) << vecLines[i];
    }
    EXPECT_EQ(vecLines[4], "plain message");
}

TEST_F(LogWriter, MillisecondsWithinTheSecond) {
    for (int i = 0; i < 1000; ++i) {
        int nMs = GetMillSec();
        ASSERT_GE(nMs, 0);
        ASSERT_LE(nMs, 999);
    }
}

TEST_F(LogWriter, LinesAreStoredInGbk) {
    ASSERT_EQ(Init("FILE", "ALL"), 1);
    TULOLogType(1, "%s", "\xe4\xb8\xad\xe6\x96\x87");  // the two characters U+4E2D U+6587
    TULOLogDetail(16, "\xe4\xb8\xad", 1, "ok");
    EXPECT_EQ(ReadFile(DayFile()).substr(0, 6), "\xd6\xd0\xce\xc4\r\n");
    std::vector<std::string> vecLines = SplitLines(ReadFile(DayFile()));
    ASSERT_EQ(vecLines.size(), 2u);
    EXPECT_NE(vecLines[1].find("[\xd6\xd0:1]ok"), std::string::npos) << vecLines[1];
}

TEST_F(LogWriter, UnconvertibleLinesAreReportedAndDropped) {
    ASSERT_EQ(Init("FILE", "ALL"), 1);
    const char* lpszEmpty = "";
    struct Case {
        const char* lpszMessage;
    } cases[] = {{lpszEmpty}, {"bad \xc3( sequence"}, {"cut \xe4\xb8"}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        TULOLogType(1, "%s", c.lpszMessage);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Data Format Error\n");
    }
    // An empty format itself: called through a pointer without the format
    // attribute, since both compilers warn about an empty or variable format.
    void (*pfnLogType)(unsigned int, const char*, ...) = TULOLogType;
    testing::internal::CaptureStdout();
    pfnLogType(1, lpszEmpty);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Data Format Error\n");
    EXPECT_EQ(ReadFile(DayFile()), "");
}

TEST_F(LogWriter, LongMessagesAreCut) {
    ASSERT_EQ(Init("FILE", "ALL"), 1);
    std::string strLong(3 * 1024 * 1024, 'a');
    TULOLogType(1, "%s", strLong.c_str());
    TULOLogDetail(1, std::string(1000, 'n').c_str(), 1, "%s", strLong.c_str());
    std::vector<std::string> vecLines = SplitLines(ReadFile(DayFile()));
    ASSERT_EQ(vecLines.size(), 2u);
    EXPECT_EQ(vecLines[0].size(), 2097151u);
    EXPECT_EQ(vecLines[1].size(), 2097407u);
    EXPECT_EQ(vecLines[1].substr(vecLines[1].size() - 8), "aaaaaaaa");
}

// Lines reach the file only when the output mode is exactly FILE.
class LogWriterMode : public LogWriter, public ::testing::WithParamInterface<const char*> {};

TEST_P(LogWriterMode, OtherModesWriteNothing) {
    ASSERT_EQ(Init(GetParam(), "ALL"), 1);
    TULOLogDetail(1, "w", 1, "line");
    TULOLogType(1, "line");
    EXPECT_TRUE(std::filesystem::exists(DayFile()));
    EXPECT_EQ(ReadFile(DayFile()), "");
}

INSTANTIATE_TEST_SUITE_P(LogWriter, LogWriterMode,
                         ::testing::Values(nullptr /* missing: FILE|DLT */, "FILE|STDOUT", "DLT"));

TEST_F(LogWriter, NothingBeforeInitOrAfterUninit) {
    TULOLogType(0xffff, "early");
    TULOLogDetail(0xffff, "w", 1, "early");
    TULOLogName("early");
    ASSERT_EQ(Init("FILE", "ALL"), 1);
    TULOLogType(1, "kept");
    TULOLogUninit();
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(szContext, nullptr);
    EXPECT_EQ(tmpContext, nullptr);
    EXPECT_EQ(m_mutexLog, nullptr);
    TULOLogType(0xffff, "late");
    TULOLogDetail(0xffff, "w", 1, "late");
    TULOLogName("late");
    EXPECT_EQ(ReadFile(DayFile()), "kept\r\n");

    // The configuration stays loaded, so the logger cannot start again.
    std::string strOut;
    EXPECT_EQ(Init("FILE", "ALL", m_strLogDir, &strOut), 0);
    EXPECT_EQ(strOut, m_dir.Path() + "/log.xml\nLoadConfig 2\nLoadConfig failed\n");
}

TEST_F(LogWriter, SecondInitLeavesTheActiveLogger) {
    ASSERT_EQ(Init("FILE", "ALL"), 1);
    std::string strOut;
    EXPECT_EQ(Init("DLT", "ALL", m_dir.Path(), &strOut), 0);
    EXPECT_EQ(strOut, m_dir.Path() + "/log.xml\nLoadConfig 2\nLoadConfig failed\n");
    TULOLogType(1, "still here");
    EXPECT_EQ(ReadFile(DayFile()), "still here\r\n");
}

TEST_F(LogWriter, InitFailuresAndRetry) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(TULOLogInit(nullptr), 0);
    EXPECT_EQ(TULOLogInit((m_dir.Path() + "/missing.xml").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // A configuration that does not load can be corrected and tried again.
    std::string strConfig = m_dir.Path() + "/log.xml";
    WriteFile(strConfig, "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(TULOLogInit(strConfig.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              strConfig + "\nLoadConfig 5, 0\nLoadCfg failed\n");
    ASSERT_EQ(Init("FILE", "ALL"), 1);
}

TEST_F(LogWriter, MissingPathElement) {
    std::string strConfig = m_dir.Path() + "/log.xml";
    WriteFile(strConfig, ConfigText(Element("Level", "ALL")));
    testing::internal::CaptureStdout();
    EXPECT_EQ(TULOLogInit(strConfig.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), strConfig + "\nGetLogPath failed\n");
    TULOLogType(1, "nothing");
    EXPECT_FALSE(g_bLogCtrl);
}

TEST_F(LogWriter, MissingDirectory) {
    std::string strOut;
    EXPECT_EQ(Init("FILE", "ALL", m_strLogDir + "/absent", &strOut), 0);
    EXPECT_EQ(strOut, m_dir.Path() + "/log.xml\nLog Path = " + m_strLogDir + "/absent\n");
    EXPECT_FALSE(g_bLogCtrl);
    TULOLogType(1, "nothing");
    EXPECT_TRUE(DirEntries(m_strLogDir).empty());
}

// A directory whose full file path would not fit is refused, not cut to some
// other file name.
TEST_F(LogWriter, DirectoryTooLongForTheFileName) {
    std::string strDeep = m_strLogDir + "/" + std::string(250 - m_strLogDir.size(), 'd');
    ASSERT_EQ(strDeep.size(), 251u);
    ASSERT_TRUE(std::filesystem::create_directory(strDeep));
    EXPECT_EQ(Init("FILE", "ALL", strDeep), 0);
    EXPECT_FALSE(g_bLogCtrl);
    TULOLogType(1, "nothing");
    EXPECT_TRUE(DirEntries(strDeep).empty());
    EXPECT_EQ(DirEntries(m_strLogDir),
              std::vector<std::string>{strDeep.substr(m_strLogDir.size() + 1)});
}

// Draws the next two numbers the library's generator will give and rewinds it.
void PeekRandom(long* plFirst, long* plSecond) {
    srandom(12345);
    *plFirst = random();
    *plSecond = random();
    srandom(12345);
}

TEST_F(LogWriter, RollsOverPastTenMebibytes) {
    const off_t kLimit = 10 * 1024 * 1024;
    WriteFile(DayFile(), "");
    ASSERT_EQ(truncate(DayFile().c_str(), kLimit), 0);
    ASSERT_EQ(Init("FILE", "ALL"), 1);
    long lFirst, lSecond;
    PeekRandom(&lFirst, &lSecond);

    TULOLogType(1, "still fits");  // the file is not larger than the limit yet
    TULOLogType(1, "new file");
    TULOLogType(1, "same new file");

    std::string strDay = ReadFile(DayFile());
    EXPECT_EQ(strDay.size(), size_t(kLimit) + 12);
    EXPECT_EQ(strDay.substr(kLimit), "still fits\r\n");
    std::string strNext = m_strDay + "-" + std::to_string(lFirst) + ".log";
    EXPECT_EQ(DirEntries(m_strLogDir), (std::vector<std::string>{strNext, m_strDay + ".log"}));
    EXPECT_EQ(ReadFile(m_strLogDir + "/" + strNext), "new file\r\nsame new file\r\n");
}

TEST_F(LogWriter, RollOverNeverTruncatesAnExistingFile) {
    WriteFile(DayFile(), "");
    ASSERT_EQ(truncate(DayFile().c_str(), 10 * 1024 * 1024 + 1), 0);
    ASSERT_EQ(Init("FILE", "ALL"), 1);
    long lFirst, lSecond;
    PeekRandom(&lFirst, &lSecond);
    std::string strTaken = m_strLogDir + "/" + m_strDay + "-" + std::to_string(lFirst) + ".log";
    WriteFile(strTaken, "from an earlier run\r\n");

    TULOLogType(1, "after roll-over");
    EXPECT_EQ(ReadFile(strTaken), "from an earlier run\r\n");
    EXPECT_EQ(ReadFile(m_strLogDir + "/" + m_strDay + "-" + std::to_string(lSecond) + ".log"),
              "after roll-over\r\n");
}

// A directory is taken only when every file the logger may make in it fits the
// 256-byte path, the roll-over files included: else every line after the first
// roll-over would be lost. The longest roll-over name this year has the widest
// month, day and random number.
TEST_F(LogWriter, DirectoryMustFitTheLongestRollOverName) {
    const size_t unLongest = Today("/%d-12-31-2147483647.log").size();
    const size_t unDayName = m_strDay.size() + 5;  // "/" and ".log"
    struct Case {
        size_t unDirLength;
        int nWant;
    } cases[] = {
        {255 - unLongest, 1},  // the longest roll-over path has 255 characters
        {256 - unLongest, 0},  // one too many
        {255 - unDayName, 0},  // room for the day's file alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unDirLength);
        std::string strDir = MakeDirOfLength(c.unDirLength);
        std::string strDayFile = strDir + "/" + m_strDay + ".log";
        WriteFile(strDayFile, "");
        ASSERT_EQ(truncate(strDayFile.c_str(), 10 * 1024 * 1024 + 1), 0);
        Restart();
        EXPECT_EQ(Init("FILE", "ALL", strDir), c.nWant);
        EXPECT_EQ(g_bLogCtrl, c.nWant == 1);
        TULOLogType(1, "after the roll-over");
        std::vector<std::string> vecFiles = DirEntries(strDir);
        if (c.nWant == 0) {
            EXPECT_EQ(vecFiles, std::vector<std::string>{m_strDay + ".log"});
            EXPECT_EQ(std::filesystem::file_size(strDayFile), 10u * 1024 * 1024 + 1);
            continue;
        }
        ASSERT_EQ(vecFiles.size(), 2u);
        std::string strRolled = vecFiles[0] == m_strDay + ".log" ? vecFiles[1] : vecFiles[0];
        EXPECT_EQ(ReadFile(strDir + "/" + strRolled), "after the roll-over\r\n");
    }
}

// The GBK form of a UTF-8 text, as the logger writes it.
std::string Gbk(const char* lpszUtf8) {
    char* lpszGbk = nullptr;
    G_CharUtf8ToGbk(&lpszGbk, lpszUtf8);
    std::string strGbk = lpszGbk != nullptr ? lpszGbk : "";
    free(lpszGbk);
    return strGbk;
}

// The length a GBK line had in UTF-8 before conversion, when every character
// above ASCII took unCharBytes bytes.
size_t Utf8Length(const std::string& strGbk, size_t unCharBytes) {
    size_t unLength = 0;
    for (size_t i = 0; i < strGbk.size(); ++i) {
        if (static_cast<unsigned char>(strGbk[i]) < 0x80) {
            ++unLength;
        } else {
            unLength += unCharBytes;
            ++i;
        }
    }
    return unLength;
}

// Waits (at most a second) until the milliseconds of the clock have three
// digits for a good while, so that the next line's prefix has a known length.
void AwaitThreeDigitMilliseconds() {
    for (int i = 0; i < 1100; ++i) {
        int nMs = GetMillSec();
        if (nMs >= 100 && nMs < 500) return;
        usleep(1000);
    }
}

// A message or line cut at its limit inside a multi-byte character ends at the
// last whole character before the limit and is written, not lost to a failed
// conversion. Each case puts the limit at a chosen byte of a character.
TEST_F(LogWriter, LinesCutInsideACharacterEndAtTheLastWholeOne) {
    const size_t kMessageLimit = 2097151, kLineLimit = 2097407;
    char szThread[32];
    snprintf(szThread, sizeof(szThread), "%x", G_ThreadGetCurID());
    // "[NORMAL][YYYY-MM-DD hh:mm:ss.mmm][0xTID][" before the name.
    const size_t unPrefix = strlen("[NORMAL][") + 23 + strlen("][0x") + strlen(szThread) + 2;
    enum Where { kMessage, kLineInName, kLineInMessage };
    struct Case {
        Where eWhere;
        const char* lpszChar;  // 2 or 3 bytes in UTF-8, 2 in GBK
        size_t unInto;         // bytes of the cut character before the limit
    } cases[] = {
        {kMessage, "\xe4\xb8\xad", 0},       {kMessage, "\xe4\xb8\xad", 1},
        {kMessage, "\xe4\xb8\xad", 2},       {kMessage, "\xce\xb1", 1},
        {kLineInName, "\xe4\xb8\xad", 0},    {kLineInName, "\xe4\xb8\xad", 1},
        {kLineInName, "\xe4\xb8\xad", 2},    {kLineInName, "\xce\xb1", 1},
        {kLineInMessage, "\xe4\xb8\xad", 1}, {kLineInMessage, "\xe4\xb8\xad", 2},
        {kLineInMessage, "\xce\xb1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << c.eWhere << ", " << strlen(c.lpszChar)
                                        << "-byte character, cut after " << c.unInto);
        const size_t unChar = strlen(c.lpszChar);
        // The text in front of the characters (ASCII) puts the limit unInto bytes
        // into one of them.
        const size_t unLimit = c.eWhere == kMessage ? kMessageLimit : kLineLimit;
        size_t unBefore = c.eWhere == kMessage ? 0 : unPrefix;
        if (c.eWhere == kLineInMessage) unBefore += 300 + strlen(":1]");
        const size_t unPad = (unLimit - unBefore - c.unInto) % unChar;
        // One character more than the limit holds: a name that passes the line's
        // limit, or a message that passes its own (one character less stays within).
        const size_t unChars = (c.eWhere == kLineInName ? kLineLimit : kMessageLimit) / unChar + 1;
        std::string strChars;
        for (size_t i = 0; i < unChars; ++i) strChars += c.lpszChar;
        const std::string strPadded = std::string(unPad, 'a') + strChars;

        Restart();
        std::filesystem::remove(DayFile());
        ASSERT_EQ(Init("FILE", "ALL"), 1);
        testing::internal::CaptureStdout();
        AwaitThreeDigitMilliseconds();
        switch (c.eWhere) {
            case kMessage:
                TULOLogType(1, "%s", strPadded.c_str());
                break;
            case kLineInName:
                TULOLogDetail(1, strPadded.c_str(), 1, "message");
                break;
            case kLineInMessage:
                TULOLogDetail(1, std::string(300 + unPad, 'n').c_str(), 1, "%s",
                              strChars.substr(0, strChars.size() - unChar).c_str());
                break;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::vector<std::string> vecLines = SplitLines(ReadFile(DayFile()));
        ASSERT_EQ(vecLines.size(), 1u);
        const std::string& strLine = vecLines[0];
        if (c.eWhere != kMessage) {
            // The cut limit depends on the prefix; a clock that moved on to a
            // millisecond count of other width would shift it.
            ASSERT_EQ(strLine.find(']', strLine.find('.')) - strLine.find('.'), 4u) << "ms";
        }
        // The cut is at the limit less the bytes of the broken character.
        EXPECT_EQ(Utf8Length(strLine, unChar), unLimit - c.unInto);
        const std::string strGbkChar = Gbk(c.lpszChar);
        ASSERT_EQ(strGbkChar.size(), 2u);
        EXPECT_EQ(strLine.substr(strLine.size() - 2), strGbkChar);
    }
}

TEST_F(LogWriter, ConcurrentLinesStayWhole) {
    ASSERT_EQ(Init("FILE", "ALL"), 1);
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    const std::string strPad(100, 'p');
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t) {
        vecThreads.emplace_back([t, &strPad] {
            for (int i = 0; i < kLines; ++i) {
                TULOLogDetail(1u << (i % 5), "thread", t, "seq=%d %s end", i, strPad.c_str());
            }
        });
    }
    for (std::thread& thread : vecThreads) thread.join();

    std::vector<std::string> vecLines = SplitLines(ReadFile(DayFile()));
    ASSERT_EQ(vecLines.size(), size_t(kThreads * kLines));
    std::vector<std::vector<int>> vecSeen(kThreads, std::vector<int>(kLines, 0));
    const char* const kNames[] = {"NORMAL", "HIGH", "HEAVY", "ERROR", "FATAL"};
    for (const std::string& strLine : vecLines) {
        DetailLine line;
        ASSERT_TRUE(line.Parse(strLine)) << strLine;
        ASSERT_EQ(line.strName, "thread") << strLine;
        int nThread = std::stoi(line.strLine);
        int nSeq = -1;
        ASSERT_EQ(sscanf(line.strMessage.c_str(), "seq=%d", &nSeq), 1) << strLine;
        ASSERT_TRUE(nThread >= 0 && nThread < kThreads && nSeq >= 0 && nSeq < kLines) << strLine;
        ASSERT_EQ(line.strMessage, "seq=" + std::to_string(nSeq) + " " + strPad + " end");
        EXPECT_EQ(line.strLevel, kNames[nSeq % 5]) << strLine;
        ++vecSeen[nThread][nSeq];
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) EXPECT_EQ(vecSeen[t][i], 1) << t << " " << i;
    }
}

}  // namespace
