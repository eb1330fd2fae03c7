// The log tools end to end: "log check" judged against what the logger itself
// does with the same configuration, "log" saying why a line was not written,
// and "log tail" reading and following files the logger writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coopkit/coopkit.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

using coopkit_testing::CProcess;
using coopkit_testing::RunSubprocess;
using coopkit_testing::SubprocessResult;

const std::string kTool = COOPKIT_TOOL_PATH;
// The position of a name is its bit in the level mask: NORMAL is 1 << 0 and ERROR is 1 << 3, so
// NORMAL|ERROR is 0x9. The probe loop and Joined both rely on this order.
const char* const kLevels[] = {"NORMAL", "HIGH", "HEAVY", "ERROR", "FATAL"};

// The list is taken by value so that the tool's path can be put in front without changing the
// caller's arguments.
SubprocessResult Tool(std::vector<std::string> vecArgs) {
    vecArgs.insert(vecArgs.begin(), kTool);
    return RunSubprocess(vecArgs, "", 60000);
}

void WriteFile(const std::string& strPath, const std::string& strContent) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and a
    // tool started next finds the whole content.
    std::ofstream(strPath, std::ios::binary | std::ios::trunc) << strContent;
}

void AppendFile(const std::string& strPath, const std::string& strContent) {
    std::ofstream(strPath, std::ios::binary | std::ios::app) << strContent;
}

std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    // A file that cannot be opened reads as an empty string, since the iterator of a failed stream
    // equals the end iterator at once.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every log file of the directory, joined.
std::string ReadAllLogs(const std::string& strDir) {
    std::string strAll;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty result instead of an
    // exception. The files come in no fixed order, so callers may search the joined text but not
    // rely on its sequence.
    for (const auto& entry : std::filesystem::directory_iterator(strDir, ec)) {
        if (entry.path().extension() == ".log") strAll += ReadFile(entry.path().string());
    }
    return strAll;
}

std::string Today() {
    STTimeInfo_ stNow = {};
    G_TimeGet(&stNow);
    // Month and day are not padded: the ninth of January gives "2026-1-9". The result has to equal
    // the logger's day file name, because tests create that file beforehand and compare the
    // reported path with it.
    return std::to_string(stNow.un16Year) + "-" + std::to_string(stNow.un8Month) + "-" +
           std::to_string(stNow.un8Day);
}

// Splits at "\n" and keeps empty lines, so "a\n\nb" gives three entries. A final newline adds no
// empty entry, a last line without one still counts, and empty text gives an empty vector. A "\r"
// stays part of its line.
std::vector<std::string> Lines(const std::string& strText) {
    std::vector<std::string> vecLines;
    size_t unStart = 0, unEnd;
    while ((unEnd = strText.find('\n', unStart)) != std::string::npos) {
        vecLines.push_back(strText.substr(unStart, unEnd - unStart));
        unStart = unEnd + 1;
    }
    if (unStart < strText.size()) vecLines.push_back(strText.substr(unStart));
    return vecLines;
}

// A child process running fnBody, killed and reaped when the owner goes. The
// logger starts once per process, so each configuration gets a process of its
// own; the library's status lines go to /dev/null.
class CChild {
  public:
    explicit CChild(const std::function<int()>& fnBody) {
        // Text still buffered at the fork would be copied into the child and appear a second time
        // if the child flushed it.
        fflush(stdout);
        fflush(stderr);
        m_nPid = fork();
        if (m_nPid == 0) {
            int nNull = open("/dev/null", O_WRONLY);
            if (nNull >= 0) dup2(nNull, STDOUT_FILENO);
            // The body's result becomes the exit code. _exit leaves without running the exit
            // handlers and static destructors copied from the test process, and the child never
            // returns into the test code.
            _exit(fnBody());
        }
    }
    ~CChild() {
        // The check matters beyond tidiness: m_nPid is -1 after a failed fork or a successful
        // Wait, and kill(-1, ...) would signal every process the user may signal.
        if (m_nPid > 0) {
            kill(m_nPid, SIGKILL);
            waitpid(m_nPid, nullptr, 0);
        }
    }
    // A copy would be a second owner that kills and reaps the same process id.
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // The exit code, or -1 when the child has not ended within nTimeoutMs.
    int Wait(int nTimeoutMs) {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        // After a failed fork, or once the child has been reaped, the loop is skipped and the
        // result is -1 without waiting.
        while (m_nPid > 0) {
            int nStatus = 0;
            if (waitpid(m_nPid, &nStatus, WNOHANG) == m_nPid) {
                // Once reaped, the id may be given to another process, so it is forgotten here and
                // the destructor leaves it alone.
                m_nPid = -1;
                // A child ended by a signal gives 128 plus the signal's number, 137 for SIGKILL,
                // which cannot be mistaken for the -1 of a timeout.
                return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
            }
            // The child keeps running after a timeout. m_nPid still holds it, so Wait may be
            // called again, and otherwise the destructor ends it.
            if (std::chrono::steady_clock::now() > tEnd) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

  private:
    pid_t m_nPid = -1;
};

// What the library does with a configuration: start the logger, log one line
// of each level, and see which of them reach a file.
std::set<std::string> LevelsTheLoggerWrites(const std::string& strConfig,
                                            const std::string& strDir) {
    CChild child([&strConfig]() {
        if (!TULOLogInit(strConfig.c_str())) return 3;
        // Bits 1, 2, 4, 8 and 16 follow the order of kLevels, one line for each name.
        for (unsigned int i = 0; i < 5; ++i) TULOLogDetail(1u << i, "probe", 0, "probe-line");
        TULOLogUninit();
        return 0;
    });
    // The exit code is not looked at: a logger that fails to start leaves no line in a file, and
    // that shows up below as an empty set.
    child.Wait(30000);
    std::set<std::string> setWritten;
    // Callers pass an empty directory name when the configured path cannot hold a day file.
    // Nothing is read then and the result is the empty set.
    std::string strLogs = strDir.empty() ? "" : ReadAllLogs(strDir);
    for (const char* lpszLevel : kLevels) {
        // The brackets around the name match the level tag at the head of a line, not the same
        // word somewhere in a message.
        if (strLogs.find(std::string("[") + lpszLevel + "][") != std::string::npos) {
            setWritten.insert(lpszLevel);
        }
    }
    return setWritten;
}

// Builds the wording the check's report uses, such as "NORMAL, ERROR". The set itself iterates
// alphabetically and would put ERROR first, hence the walk over kLevels. All five levels together
// are reported as "every level".
std::string Joined(const std::set<std::string>& setLevels) {
    std::string strOut;
    for (const char* lpszLevel : kLevels) {  // in the order of their bits
        if (setLevels.count(lpszLevel) == 0) continue;
        if (!strOut.empty()) strOut += ", ";
        strOut += lpszLevel;
    }
    return setLevels.size() == 5 ? "every level" : strOut;
}

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

class LogToolsTest : public ::testing::Test {
  protected:
    // A fresh directory for one case.
    std::string CaseDir(int nCase) {
        std::string strDir = m_dir.Path() + "/c" + std::to_string(nCase);
        // The result is ignored on purpose of reuse: a second call with the same number returns
        // the directory that is already there.
        mkdir(strDir.c_str(), 0777);
        return strDir;
    }
    // strBase and further folder names of up to 200 characters, unLen characters in all,
    // whatever the length of the temporary folder (each name stays below NAME_MAX).
    static std::string PathOfLength(std::string strBase, size_t unLen) {
        char cFill = 'a';
        // Each round adds a "/" and one name. From 30 characters to 245, the first name takes 200
        // (231 in all) and the second 13. A base that is already too long, or only one character
        // short, comes back unextended, so callers assert the size.
        while (strBase.size() + 1 < unLen) {
            // From 30 to 232 characters, 201 are left after the "/". A name of 200 would end at
            // 231 with no room for another, so it is cut to 199, and "/" plus one character then
            // completes 232.
            size_t unName = std::min<size_t>(200, unLen - strBase.size() - 1);
            // A single character left over would not fit a "/" and a name.
            if (unLen - strBase.size() - 1 - unName == 1) --unName;
            strBase += "/" + std::string(unName, cFill++);
        }
        return strBase;
    }
    // The framework builds a new fixture for each test, so case numbers can start at 1 in every
    // test without meeting another test's folders.
    coopkit_testing::TempDir m_dir;
};

// Where a case's Path points.
enum class EDir { kLogs, kMissing, kAFile, kTooLongForDayFile };

struct CCheckCase {
    const char* lpszName;
    std::string strConfig;  // "@DIR@" stands for the directory; kDecl is not added
    EDir eDir;
    // 0 when at least one level's line reaches a file, 1 when none does.
    int nExit;
    const char* lpszExplains;  // in the report or the one-line reason
};

TEST_F(LogToolsTest, CheckAgreesWithWhatTheLoggerDoes) {
    auto fnOpt = [](const std::string& strBody) {
        return std::string(kDecl) + "<opt>" + strBody + "</opt>\n";
    };
    const std::string strPath = "<Path>@DIR@</Path>";
    // The rows show how differently ignored words act. Unknown output words still leave the file
    // output working, while unknown level words leave the mask at 0 and nothing is written.
    // Combined modes such as 3 (FILE|STDOUT) and 5 (FILE|DLT) write no file either.
    const CCheckCase cases[] = {
        {"file alone", fnOpt("<OutputMode>FILE</OutputMode><Level>NORMAL|ERROR</Level>" + strPath),
         EDir::kLogs, 0, "level mask 0x9: NORMAL, ERROR"},
        {"spaced words",
         fnOpt("<OutputMode>FILE | STDOUT</OutputMode><Level>ERROR</Level>" + strPath), EDir::kLogs,
         0, "\"FILE \" ignored: the spaces are part of the word"},
        {"two channels",
         fnOpt("<OutputMode>FILE|STDOUT</OutputMode><Level>ERROR</Level>" + strPath), EDir::kLogs,
         1, "output mode 3 (FILE|STDOUT)"},
        {"no output mode", fnOpt("<Level>ERROR</Level>" + strPath), EDir::kLogs, 1,
         "OutputMode is missing, which gives mode 5"},
        {"lower-case output word",
         fnOpt("<OutputMode>file</OutputMode><Level>ALL</Level>" + strPath), EDir::kLogs, 0,
         "\"file\" ignored: output words are upper case"},
        {"empty pieces", fnOpt("<OutputMode>FILE||DLT</OutputMode><Level>ALL</Level>" + strPath),
         EDir::kLogs, 1, "output mode 5 (FILE|DLT)"},
        {"bars around", fnOpt("<OutputMode>|FILE|</OutputMode><Level>FATAL</Level>" + strPath),
         EDir::kLogs, 0, "lines of FATAL reach"},
        {"output mode from a child element",
         fnOpt("<OutputMode><x/>DLT</OutputMode><Level>HIGH</Level>" + strPath), EDir::kLogs, 0,
         "begins with the element <x>"},
        {"unknown level words",
         fnOpt("<OutputMode>FILE</OutputMode><Level>INFO|DEBUG</Level>" + strPath), EDir::kLogs, 1,
         "\"INFO\" ignored: not a level word"},
        {"lower-case level", fnOpt("<OutputMode>FILE</OutputMode><Level>error</Level>" + strPath),
         EDir::kLogs, 1, "\"error\" ignored: level words are upper case"},
        {"levels without separator",
         fnOpt("<OutputMode>FILE</OutputMode><Level>HIGHERROR</Level>" + strPath), EDir::kLogs, 0,
         "\"HIGHERROR\": holds HIGH, ERROR"},
        {"ALL inside a word", fnOpt("<OutputMode>FILE</OutputMode><Level>SMALL</Level>" + strPath),
         EDir::kLogs, 0, "holds ALL, which takes every level"},
        {"level as an attribute",
         fnOpt("<OutputMode>FILE</OutputMode><Level value=\"ERROR\"/>" + strPath), EDir::kLogs, 1,
         "the name of the attribute value=\"ERROR\""},
        {"no level", fnOpt("<OutputMode>FILE</OutputMode>" + strPath), EDir::kLogs, 1,
         "Level is missing"},
        {"no path", fnOpt("<OutputMode>FILE</OutputMode><Level>ERROR</Level>"), EDir::kLogs, 1,
         "Path is missing, so TULOLogInit fails (\"GetLogPath failed\")"},
        {"path as an attribute",
         fnOpt("<OutputMode>FILE</OutputMode><Level>ERROR</Level><Path dir=\"@DIR@\"/>"),
         EDir::kLogs, 1, "Path \"dir\" is the name of the attribute dir="},
        {"missing directory", fnOpt("<OutputMode>FILE</OutputMode><Level>ERROR</Level>" + strPath),
         EDir::kMissing, 1, "does not exist (the logger does not make it)"},
        {"path names a file", fnOpt("<OutputMode>FILE</OutputMode><Level>ERROR</Level>" + strPath),
         EDir::kAFile, 1, "is not a directory"},
        {"day file path too long",
         fnOpt("<OutputMode>FILE</OutputMode><Level>ERROR</Level>" + strPath),
         EDir::kTooLongForDayFile, 1, "more than the logger's 255"},
        {"no declaration",
         "<opt><OutputMode>FILE</OutputMode><Level>ERROR</Level>" + strPath + "</opt>", EDir::kLogs,
         1, "no XML declaration"},
        {"other root", std::string(kDecl) + "<cfg><Level>ERROR</Level>" + strPath + "</cfg>",
         EDir::kLogs, 1, "no root element opt"},
        {"not XML", std::string(kDecl) + "<opt><Level>1 > 2</Level></opt>", EDir::kLogs, 1,
         "not XML the logger can read: Unexpected token found at line 2"},
        {"empty file", "", EDir::kLogs, 1, "the configuration file is empty"},
    };
    int nCase = 0;
    for (const CCheckCase& c : cases) {
        SCOPED_TRACE(c.lpszName);
        std::string strCase = CaseDir(++nCase);
        std::string strDir = strCase + "/logs";
        switch (c.eDir) {
            case EDir::kLogs:
                ASSERT_EQ(mkdir(strDir.c_str(), 0777), 0);
                break;
            case EDir::kMissing:
                break;
            case EDir::kAFile:
                WriteFile(strDir, "not a directory");
                break;
            case EDir::kTooLongForDayFile:
                // The day file's name needs 15 characters or fewer; 245 + 15 > 255.
                strDir = PathOfLength(strCase, 245);
                // Guards against a temporary folder so long that PathOfLength had nothing to add.
                // Even the shortest day file name, as in "/2026-1-9.log", needs 13 characters and
                // gives 258, which is over 255.
                ASSERT_EQ(strDir.size(), 245u);
                ASSERT_TRUE(std::filesystem::create_directories(strDir));
                break;
        }
        std::string strText = c.strConfig;
        // Replaces the marker until none is left, searching from the start each time. This ends
        // because the directory's name does not contain the marker itself; 5 is the marker's
        // length.
        for (size_t unAt; (unAt = strText.find("@DIR@")) != std::string::npos;) {
            strText.replace(unAt, 5, strDir);
        }
        std::string strConfig = strCase + "/log.xml";
        WriteFile(strConfig, strText);

        // The check runs before the logger, so it has to judge the directory while no day file
        // exists in it.
        SubprocessResult stCheck = Tool({"log", "check", strConfig});
        std::set<std::string> setWritten =
            LevelsTheLoggerWrites(strConfig, c.eDir == EDir::kLogs ? strDir : "");

        // The main comparison: the tool may report success exactly when the real logger got at
        // least one line into a file.
        EXPECT_EQ(stCheck.nExit, setWritten.empty() ? 1 : 0) << stCheck.strOut << stCheck.strErr;
        // The fixed value also catches a change that moves the tool and the logger together, which
        // the comparison above would let pass.
        EXPECT_EQ(stCheck.nExit, c.nExit) << stCheck.strOut << stCheck.strErr;
        EXPECT_NE((stCheck.strOut + stCheck.strErr).find(c.lpszExplains), std::string::npos)
            << stCheck.strOut << stCheck.strErr;
        if (stCheck.nExit == 0) {
            // The last line of the report must name the very levels found in the files, not just
            // some of them, and the day file they went to.
            EXPECT_EQ(Lines(stCheck.strOut).back(), "lines of " + Joined(setWritten) + " reach " +
                                                        strDir + "/" + Today() + ".log");
            EXPECT_EQ(stCheck.strErr, "");
        } else {
            // rfind with position 0 tries only the start of the text, so this is a test for a
            // prefix.
            EXPECT_EQ(stCheck.strErr.rfind("coopkit log check: no line reaches a file: ", 0), 0u)
                << stCheck.strErr;
            EXPECT_EQ(Lines(stCheck.strErr).size(), 1u) << stCheck.strErr;
        }
    }
}

TEST_F(LogToolsTest, CheckReportsAMissingConfigurationAndUsageErrors) {
    SubprocessResult stMissing = Tool({"log", "check", m_dir.Path() + "/none.xml"});
    // A configuration that cannot work gives exit code 1; wrong arguments, tried below, give 2.
    EXPECT_EQ(stMissing.nExit, 1);
    EXPECT_NE(stMissing.strErr.find("cannot be found, so TULOLogInit returns 0"), std::string::npos)
        << stMissing.strErr;
    // The first element spells out its type because the element type of the list is deduced from
    // it; the bare braces after it could not supply one.
    for (const std::vector<std::string>& vecArgs : {std::vector<std::string>{"log", "check"},
                                                    {"log", "check", "a.xml", "b.xml"},
                                                    {"log", "tail"},
                                                    {"log", "tail", "-n", "-1", "."},
                                                    {"log", "tail", "--type", "LOUD", "."},
                                                    {"log", "tail", "--bogus", "."}}) {
        SubprocessResult stUsage = Tool(vecArgs);
        EXPECT_EQ(stUsage.nExit, 2) << vecArgs.back();
        EXPECT_NE(stUsage.strErr.find("see 'coopkit log"), std::string::npos) << stUsage.strErr;
    }
}

// Directory permissions mean nothing to root, which CI runs as.
TEST_F(LogToolsTest, CheckTellsAnUnwritableDirectory) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write into any directory";
    struct Case {
        bool bDayFileExists;
        int nExit;
        const char* lpszExplains;
    };
    int nCase = 0;
    for (const Case& c :
         {Case{false, 1, "is not writable, so the day file cannot be made"},
          Case{true, 0, "characters): cannot be made, so at 10 MiB file output stops"}}) {
        std::string strDir = CaseDir(++nCase) + "/logs";
        ASSERT_EQ(mkdir(strDir.c_str(), 0777), 0);
        // Appending to an existing file needs no write permission on its directory. With the day
        // file in place the logger can therefore still write, and only making the roll-over file
        // fails, so this case expects 0. The file has to be made before the chmod below.
        if (c.bDayFileExists) WriteFile(strDir + "/" + Today() + ".log", "");
        // The same case directory again, one level above logs, so the configuration is not
        // affected by the change of permissions.
        std::string strConfig = CaseDir(nCase) + "/log.xml";
        WriteFile(strConfig, std::string(kDecl) +
                                 "<opt><OutputMode>FILE</OutputMode><Level>ERROR</Level><Path>" +
                                 strDir + "</Path></opt>");
        ASSERT_EQ(chmod(strDir.c_str(), 0555), 0);
        SubprocessResult stCheck = Tool({"log", "check", strConfig});
        std::set<std::string> setWritten = LevelsTheLoggerWrites(strConfig, strDir);
        // A file cannot be removed from a directory without write permission, so it is given back
        // as soon as the tool and the logger have both run.
        chmod(strDir.c_str(), 0777);
        EXPECT_EQ(stCheck.nExit, c.nExit) << stCheck.strOut << stCheck.strErr;
        EXPECT_EQ(stCheck.nExit, setWritten.empty() ? 1 : 0);
        EXPECT_NE((stCheck.strOut + stCheck.strErr).find(c.lpszExplains), std::string::npos)
            << stCheck.strOut << stCheck.strErr;
    }
}

// A directory whose day file fits but whose longest roll-over name would not:
// the logger refuses it at start, and the check says so before.
TEST_F(LogToolsTest, CheckRefusesADirectoryTooLongForRollOverFiles) {
    // With 235 characters a day file still fits: "/2026-12-31.log" adds 15 and gives 250. A
    // roll-over name adds a dash and up to ten digits, as in "/2026-12-31-1804289383.log", so 26
    // characters and 261 in all, the number expected in the message.
    const std::string strDir = PathOfLength(CaseDir(1), 235);
    ASSERT_EQ(strDir.size(), 235u);
    ASSERT_TRUE(std::filesystem::create_directories(strDir));
    std::string strConfig = m_dir.Path() + "/log.xml";
    WriteFile(strConfig, std::string(kDecl) +
                             "<opt><OutputMode>FILE</OutputMode><Level>ERROR</Level><Path>" +
                             strDir + "</Path></opt>");
    SubprocessResult stCheck = Tool({"log", "check", strConfig});
    EXPECT_EQ(stCheck.nExit, 1);
    EXPECT_NE(stCheck.strErr.find("a roll-over file's path in " + strDir +
                                  " may have 261 characters, more than the logger's 255"),
              std::string::npos)
        << stCheck.strErr;
}

TEST_F(LogToolsTest, LogSaysWhyALineWasNotWritten) {
    std::string strDir = m_dir.Path() + "/logs";
    ASSERT_EQ(mkdir(strDir.c_str(), 0777), 0);
    struct Case {
        const char* lpszMode;
        const char* lpszLevel;
        // A folder below the test's directory. Only "logs" is created; "gone" stays missing for
        // the last case.
        const char* lpszDir;
        const char* lpszType;
        const char* lpszWhy;
    };
    // One row for each reason: an empty mask, a mode without file output, a type outside the mask,
    // and a missing directory. In the third row the mask 0x9 is binary 1001 and HIGH is 0010, so
    // they have no bit in common.
    const Case cases[] = {
        {"FILE", "INFO|DEBUG", "logs", "ERROR",
         "the line was not written: the level mask stays 0: Level \"INFO|DEBUG\""},
        {"FILE|STDOUT", "ERROR", "logs", "ERROR", "the line was not written: output mode 3"},
        {"FILE", "NORMAL|ERROR", "logs", "HIGH",
         "the line was not written: the Level takes NORMAL, ERROR (mask 0x9), which shares no bit "
         "with type 0x2"},
        {"FILE", "ERROR", "gone", "ERROR", "/gone does not exist (the logger does not make it)"},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lpszWhy);
        std::string strConfig = CaseDir(++nCase) + "/log.xml";
        WriteFile(strConfig, std::string(kDecl) + "<opt><OutputMode>" + c.lpszMode +
                                 "</OutputMode><Level>" + c.lpszLevel + "</Level><Path>" +
                                 m_dir.Path() + "/" + c.lpszDir + "</Path></opt>");
        SubprocessResult stLog = Tool({"log", "--config", strConfig, "--type", c.lpszType, "hi"});
        EXPECT_EQ(stLog.nExit, 1);
        EXPECT_NE(stLog.strErr.find(c.lpszWhy), std::string::npos) << stLog.strErr;
    }
    // The cases that name "logs" share this directory, so one look at the end shows that none of
    // them left a line behind.
    EXPECT_EQ(ReadAllLogs(strDir), "");
}

// GBK bytes of the text: ASCII stays, the few Chinese words used here are mapped.
std::string Gbk(const std::string& strUtf8) {
    char* lpszGbk = nullptr;
    EXPECT_EQ(G_CharUtf8ToGbk(&lpszGbk, strUtf8.c_str()), 1);
    // A failed conversion may leave the pointer null, and a string must not be built from that.
    // The EXPECT above has reported the failure by then.
    std::string strOut = lpszGbk != nullptr ? lpszGbk : "";
    free(lpszGbk);
    return strOut;
}

// Moves both the access time and the modification time into the past, so a test can fix the order
// in which files seem to have been written without sleeping between them.
void SetAge(const std::string& strPath, int nSecondsAgo) {
    struct timespec aTimes[2];
    clock_gettime(CLOCK_REALTIME, &aTimes[0]);
    aTimes[0].tv_sec -= nSecondsAgo;
    aTimes[1] = aTimes[0];
    ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), aTimes, 0), 0);
}

TEST_F(LogToolsTest, TailPrintsTheLastLinesOfTheFilesInTheOrderWritten) {
    std::string strDir = m_dir.Path() + "/logs";
    ASSERT_EQ(mkdir(strDir.c_str(), 0777), 0);
    // The day file came first although its name sorts after the roll-over's.
    std::string strDay = strDir + "/2026-1-9.log", strRoll = strDir + "/2026-1-10-1804289383.log";
    // The files hold GBK text and "\r\n" endings, while the expected output below is UTF-8 with
    // the "\r" gone.
    WriteFile(strDay, Gbk("[NORMAL][t][0x1][a:1]n1\r\n[ERROR][t][0x1][a:2]e1 中文\r\nplain\r\n"));
    // The bytes 0xff 0x81 are added outside Gbk because they are not valid UTF-8 input. Each must
    // come out as one replacement character, EF BF BD. The last line has no line ending and must
    // be printed all the same.
    WriteFile(strRoll, Gbk("[HIGH][t][0x1][a:3]h1\r\n\r\n[ERROR][t][0x1][a:4]e2\r\n") +
                           "[HEAVY]bad\xff\x81\r\n" + Gbk("[FATAL][t][0x1][a:5]f1 日志"));
    WriteFile(strDir + "/notes.txt", "not a log file\n");
    // The ages make the day file the older one, against the order of the names, in which
    // "2026-1-10" comes before "2026-1-9".
    SetAge(strDay, 100);
    SetAge(strRoll, 50);

    // Entries 0 to 2 come from the day file and 3 to 7 from the roll-over file. The cases below
    // refer to lines by these positions.
    const std::vector<std::string> vecAll = {"[NORMAL][t][0x1][a:1]n1",
                                             "[ERROR][t][0x1][a:2]e1 中文",
                                             "plain",
                                             "[HIGH][t][0x1][a:3]h1",
                                             "",
                                             "[ERROR][t][0x1][a:4]e2",
                                             "[HEAVY]bad\xEF\xBF\xBD\xEF\xBF\xBD",
                                             "[FATAL][t][0x1][a:5]f1 日志"};
    struct Case {
        std::vector<std::string> vecArgs;
        std::vector<std::string> vecExpected;
    };
    const Case cases[] = {
        {{strDir}, vecAll},
        {{"-n", "3", strDir}, {vecAll.begin() + 5, vecAll.end()}},
        {{"-n", "6", strDir}, {vecAll.begin() + 2, vecAll.end()}},
        {{"-n", "0", strDir}, {}},
        {{"--type", "ERROR", strDir}, {vecAll[1], vecAll[5]}},
        {{"--type", "error,fatal", "-n", "2", strDir}, {vecAll[5], vecAll[7]}},
        {{"--type", "NORMAL", "-n", "1", strDir}, {vecAll[0]}},
        {{"-n", "2", strDay}, {vecAll[1], vecAll[2]}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> vecArgs = {"log", "tail"};
        vecArgs.insert(vecArgs.end(), c.vecArgs.begin(), c.vecArgs.end());
        SubprocessResult stTail = Tool(vecArgs);
        std::string strCall;
        for (const std::string& strArg : c.vecArgs) strCall += strArg + " ";
        EXPECT_EQ(stTail.nExit, 0) << strCall << stTail.strErr;
        std::string strExpected;
        // Every printed line ends in a plain "\n", including the one that had no ending in its
        // file.
        for (const std::string& strLine : c.vecExpected) strExpected += strLine + "\n";
        EXPECT_EQ(stTail.strOut, strExpected) << strCall;
    }

    SubprocessResult stMissing = Tool({"log", "tail", strDir + "/none"});
    EXPECT_EQ(stMissing.nExit, 1);
    EXPECT_NE(stMissing.strErr.find("cannot open"), std::string::npos);
    SubprocessResult stEmpty = Tool({"log", "tail", CaseDir(1)});
    EXPECT_EQ(stEmpty.nExit, 1);
    EXPECT_NE(stEmpty.strErr.find("no log files"), std::string::npos);
}

TEST_F(LogToolsTest, TailFollowHoldsAPartialLineAndMovesOnToTheNextDaysFile) {
    std::string strDir = m_dir.Path() + "/logs";
    ASSERT_EQ(mkdir(strDir.c_str(), 0777), 0);
    std::string strDay = strDir + "/2026-12-31.log";
    WriteFile(strDay, "[ERROR]old\r\n[ERROR]first\r\n");
    CProcess tail;
    ASSERT_TRUE(tail.Start({kTool, "log", "tail", "-f", "-n", "1", strDir}));
    // Seeing this line proves that the tail is running and has read what was there, so whatever is
    // appended from here on is tested as followed output.
    ASSERT_TRUE(tail.WaitForLine("[ERROR]first", 10000)) << tail.Err();

    AppendFile(strDay, "[ERROR]hal");
    // The piece has no line ending yet, so it must not be printed while the tail waits for the
    // rest.
    EXPECT_FALSE(tail.WaitForLine("[ERROR]hal", 600));  // several polls
    AppendFile(strDay, "f done\r\n");
    EXPECT_TRUE(tail.WaitForLine("[ERROR]half done", 10000)) << tail.Out();

    // A line cut off (the writer stopped) is shown once the logger has moved on.
    AppendFile(strDay, Gbk("[ERROR]cut 中"));
    // Gives the tail time to read the cut line from the old file before a newer file appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteFile(strDir + "/2027-1-1.log", Gbk("[FATAL]next day 日志\r\n"));
    EXPECT_TRUE(tail.WaitForLine("[FATAL]next day 日志", 10000)) << tail.Out();

    tail.Signal(SIGINT);
    EXPECT_EQ(tail.Wait(10000), 0);
    // Comparing the whole output shows that "old" was left out by -n 1, that "hal" was never
    // printed alone, and that the cut line came once and before the next day's.
    EXPECT_EQ(tail.Out(), "[ERROR]first\n[ERROR]half done\n[ERROR]cut 中\n[FATAL]next day 日志\n");
}

TEST_F(LogToolsTest, TailFollowOfALogFileGoesOnIntoTheFilesWrittenAfterIt) {
    std::string strDir = m_dir.Path() + "/logs";
    ASSERT_EQ(mkdir(strDir.c_str(), 0777), 0);
    std::string strDay = strDir + "/2026-12-31.log", strNotes = strDir + "/notes.txt";
    WriteFile(strDir + "/2026-12-30-5.log", "[ERROR]older\r\n");
    // Made older than the day file, so a tail started on the day file must not print it.
    SetAge(strDir + "/2026-12-30-5.log", 100);
    WriteFile(strDay, "[ERROR]a\r\n");
    WriteFile(strNotes, "n1\n");
    // The two tails differ only in the file they are given: a log file leads on to later log files
    // of its directory, any other file is followed alone.
    CProcess logTail, plainTail;
    ASSERT_TRUE(logTail.Start({kTool, "log", "tail", "-f", strDay}));
    ASSERT_TRUE(plainTail.Start({kTool, "log", "tail", "-f", strNotes}));
    ASSERT_TRUE(logTail.WaitForLine("[ERROR]a", 10000)) << logTail.Err();
    ASSERT_TRUE(plainTail.WaitForLine("n1", 10000)) << plainTail.Err();

    AppendFile(strDay, "[ERROR]b\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteFile(strDir + "/2026-12-31-9.log", "[HIGH]c\r\n");
    AppendFile(strNotes, "n2\n");
    EXPECT_TRUE(logTail.WaitForLine("[HIGH]c", 10000)) << logTail.Out();
    EXPECT_TRUE(plainTail.WaitForLine("n2", 10000)) << plainTail.Out();

    logTail.Signal(SIGINT);
    // The other tail was stopped with SIGINT; both signals must end it with exit code 0.
    plainTail.Signal(SIGTERM);
    EXPECT_EQ(logTail.Wait(10000), 0);
    EXPECT_EQ(plainTail.Wait(10000), 0);
    EXPECT_EQ(logTail.Out(), "[ERROR]a\n[ERROR]b\n[HIGH]c\n");
    EXPECT_EQ(plainTail.Out(), "n1\nn2\n");
}

// The sequence number of a line the writer below made, or -1.
long SequenceOf(const std::string& strLine) {
    size_t unAt = strLine.find("]seq=");
    if (unAt == std::string::npos) return -1;
    // The 5 skips "]seq=", and strtol stops at the space after the digits.
    return strtol(strLine.c_str() + unAt + 5, nullptr, 10);
}

TEST_F(LogToolsTest, TailFollowPrintsEveryLineOnceInOrderAcrossARollOver) {
    std::string strDir = m_dir.Path() + "/logs";
    ASSERT_EQ(mkdir(strDir.c_str(), 0777), 0);
    std::string strConfig = m_dir.Path() + "/log.xml";
    WriteFile(strConfig, std::string(kDecl) +
                             "<opt><OutputMode>FILE</OutputMode><Level>ALL</Level><Path>" + strDir +
                             "</Path></opt>");
    // About 1 KiB a line: the roll-over comes after some 10,300 lines.
    const long kLines = 11500;
    const std::string strFill(960, 'x');

    // The output goes to a file: the test reads only its end while waiting.
    std::string strOut = m_dir.Path() + "/tail.out";
    CProcess tail;
    // The shell is there only for the redirection. The tool's path arrives as $0, and exec
    // replaces the shell with the tool, so the signal sent later reaches the tail itself and the
    // exit code is its own.
    ASSERT_TRUE(tail.Start({"/bin/sh", "-c", "exec \"$0\" log tail -f -n 1000000 \"$1\" > \"$2\"",
                            kTool, strDir, strOut}));
    auto fnOutputEndsWith = [&strOut](const std::string& strNeedle, int nTimeoutMs) {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (std::chrono::steady_clock::now() < tEnd) {
            // Opened anew in each round because the file grows. With ate the position is the end,
            // so tellg gives the size; a file that does not exist yet counts as size 0 and is
            // tried again.
            std::ifstream in(strOut, std::ios::binary | std::ios::ate);
            std::streamoff lSize = in ? static_cast<std::streamoff>(in.tellg()) : 0;
            if (lSize >= static_cast<std::streamoff>(strNeedle.size())) {
                std::string strEnd(strNeedle.size(), '\0');
                in.seekg(lSize - static_cast<std::streamoff>(strNeedle.size()));
                in.read(&strEnd[0], static_cast<std::streamsize>(strEnd.size()));
                if (strEnd == strNeedle) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };

    // The pipe holds the writer back after its first line until the test has seen that line in the
    // tail's output.
    int aGo[2];
    ASSERT_EQ(pipe(aGo), 0);
    CChild writer([&]() {
        // The child gives up its copy of the write end, so that if the test closes its own end
        // without writing, the poll below still wakes up.
        close(aGo[1]);
        if (!TULOLogInit(strConfig.c_str())) return 3;
        TULOLogDetail(8, "writer", 0, "seq=0 中文日志 %s", strFill.c_str());
        // Goes on once the tail has shown the first line (or after 30 s).
        pollfd stGo = {aGo[0], POLLIN, 0};
        poll(&stGo, 1, 30000);
        for (long i = 1; i < kLines; ++i) {
            TULOLogDetail(8, "writer", 0, "seq=%ld 中文日志 %s", i, strFill.c_str());
            // Pauses let the tail catch up now and then, and once just before the
            // roll-over, so that it follows the full file into the new one.
            if (i % 250 == 0) usleep(i == 10000 ? 300000 : 5000);
        }
        TULOLogDetail(8, "writer", 0, "all written");
        TULOLogUninit();
        return 0;
    });
    close(aGo[0]);
    // An EXPECT, not an ASSERT, so the writer is still released and the later checks run if the
    // first line does not show up.
    EXPECT_TRUE(fnOutputEndsWith(strFill + "\n", 20000)) << "the tail did not show line 0";
    ASSERT_EQ(write(aGo[1], "g", 1), 1);
    close(aGo[1]);
    EXPECT_EQ(writer.Wait(120000), 0);
    EXPECT_TRUE(fnOutputEndsWith("]all written\n", 60000));
    tail.Signal(SIGINT);
    EXPECT_EQ(tail.Wait(10000), 0) << tail.Err();

    size_t unFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(strDir)) {
        unFiles += entry.path().extension() == ".log";
    }
    EXPECT_EQ(unFiles, 2u) << "the writer should have rolled over once";

    std::vector<std::string> vecLines = Lines(ReadFile(strOut));
    // The sequence lines and the closing "all written" line, 11501 in all; a lost or repeated line
    // already changes this number.
    ASSERT_EQ(vecLines.size(), static_cast<size_t>(kLines) + 1);
    for (long i = 0; i < kLines; ++i) {
        const std::string& strLine = vecLines[static_cast<size_t>(i)];
        // Line i must carry number i, which rules out a gap, a repeat or a swap at the change of
        // files.
        ASSERT_EQ(SequenceOf(strLine), i) << strLine.substr(0, 80);
        ASSERT_EQ(strLine.rfind("[ERROR][", 0), 0u) << strLine.substr(0, 80);
        // The complete filler must follow the Chinese text, so a line cut or damaged while it was
        // being written and read at the same time is noticed.
        ASSERT_NE(strLine.find(" 中文日志 " + strFill), std::string::npos) << strLine.substr(0, 80);
    }
    EXPECT_NE(vecLines.back().find("[writer:0]all written"), std::string::npos);
}

}  // namespace
