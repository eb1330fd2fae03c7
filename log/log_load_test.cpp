// The log writer under load and faults: many threads across roll-overs, and the
// log directory or file removed while threads are logging. The logger is
// process-wide, so every test runs in a process of its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coopkit/log.h"
#include "log/log_state.h"
#include "log/log_test_util.h"
#include "testing/temp_dir.h"

using coopkit_log_test::ConfigText;
using coopkit_log_test::Element;
using coopkit_log_test::ReadFile;
using coopkit_log_test::WriteFile;
using coopkit_testing::TempDir;

namespace {

constexpr uintmax_t kRollOverLimit = 10 * 1024 * 1024;
const char* const kLevelNames[] = {"NORMAL", "HIGH", "HEAVY", "ERROR", "FATAL"};

class LogLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        m_strLogDir = m_dir.Path() + "/logs";
        std::filesystem::create_directory(m_strLogDir);
        m_nInit = Init();
    }
    void TearDown() override { TULOLogUninit(); }

    int Init() {
        std::string strConfig = m_dir.Path() + "/log.xml";
        WriteFile(strConfig, ConfigText(Element("OutputMode", "FILE") + Element("Level", "ALL") +
                                        Element("Path", m_strLogDir.c_str())));
        testing::internal::CaptureStdout();
        int nResult = TULOLogInit(strConfig.c_str());
        testing::internal::GetCapturedStdout();
        return nResult;
    }

    std::vector<std::string> LogFiles() const {
        std::vector<std::string> vecFiles;
        for (const auto& entry : std::filesystem::directory_iterator(m_strLogDir)) {
            vecFiles.push_back(entry.path().string());
        }
        return vecFiles;
    }

    TempDir m_dir;
    std::string m_strLogDir;
    int m_nInit = 0;
};

// The message a load thread logs as its line nSeq: thread and sequence numbers,
// then a pattern that depends on both, so that a torn, mixed or shifted line
// never matches what its numbers promise.
std::string LoadMessage(int nThread, int nSeq) {
    char szHead[32];
    snprintf(szHead, sizeof(szHead), "t=%02d s=%05d ", nThread, nSeq);
    std::string strMessage = szHead;
    for (int i = 0; i < 48; ++i) strMessage += char('a' + (nThread * 7 + nSeq + i) % 26);
    return strMessage;
}

TEST_F(LogLoad, EveryLineOnceAndWholeAcrossRollOvers) {
    ASSERT_EQ(m_nInit, 1);
    constexpr int kThreads = 16;
    constexpr int kLines = 20000;  // about 120 bytes a line: 38 MB, three roll-overs

    std::atomic<bool> bGo{false};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t) {
        vecThreads.emplace_back([t, &bGo] {
            while (!bGo.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                TULOLogDetail(1u << (i % 5), "load", t, "%s", LoadMessage(t, i).c_str());
            }
        });
    }
    bGo = true;
    for (std::thread& thread : vecThreads) thread.join();

    std::vector<std::string> vecFiles = LogFiles();
    ASSERT_GE(vecFiles.size(), 2u) << "no roll-over happened";
    std::vector<std::vector<unsigned char>> vecSeen(kThreads, std::vector<unsigned char>(kLines));
    std::vector<std::string> vecThreadIds(kThreads);
    size_t unRolled = 0;
    for (const std::string& strFile : vecFiles) {
        std::string strText = ReadFile(strFile);
        // Only the file in use may still be within the limit; a file is
        // replaced once it is past the limit, so it ends at most a line above.
        if (strText.size() > kRollOverLimit) ++unRolled;
        ASSERT_LE(strText.size(), kRollOverLimit + 200) << strFile;
        ASSERT_TRUE(strText.size() >= 2 && strText.compare(strText.size() - 2, 2, "\r\n") == 0)
            << strFile << " ends inside a line";
        std::vector<int> vecLastSeq(kThreads, -1);
        size_t unStart = 0;
        while (unStart < strText.size()) {
            size_t unEnd = strText.find("\r\n", unStart);
            std::string strLine = strText.substr(unStart, unEnd - unStart);
            unStart = unEnd + 2;

            // "[LEVEL][date time.ms][0xTID][load:T]" then the message.
            int nThread = -1, nSeq = -1;
            size_t unTid = strLine.find("][0x");
            size_t unLoc = strLine.find("][load:");
            size_t unMessage = strLine.find("]t=");
            ASSERT_TRUE(unTid != std::string::npos && unLoc != std::string::npos &&
                        unMessage != std::string::npos)
                << strLine;
            ASSERT_EQ(sscanf(strLine.c_str() + unMessage + 1, "t=%d s=%d", &nThread, &nSeq), 2)
                << strLine;
            ASSERT_TRUE(nThread >= 0 && nThread < kThreads && nSeq >= 0 && nSeq < kLines)
                << strLine;
            ASSERT_EQ(strLine.substr(unMessage + 1), LoadMessage(nThread, nSeq)) << strLine;
            ASSERT_EQ(strLine.substr(unLoc + 2, unMessage - unLoc - 2),
                      "load:" + std::to_string(nThread))
                << strLine;
            ASSERT_EQ(strLine.compare(0, strlen(kLevelNames[nSeq % 5]) + 2,
                                      std::string("[") + kLevelNames[nSeq % 5] + "]"),
                      0)
                << strLine;
            // Each thread keeps its identifier, and its lines keep their order.
            std::string strTid =
                strLine.substr(unTid + 4, strLine.find(']', unTid + 1) - unTid - 4);
            if (vecThreadIds[nThread].empty()) vecThreadIds[nThread] = strTid;
            ASSERT_EQ(strTid, vecThreadIds[nThread]) << strLine;
            ASSERT_GT(nSeq, vecLastSeq[nThread]) << strLine;
            vecLastSeq[nThread] = nSeq;
            ++vecSeen[nThread][nSeq];
        }
    }
    EXPECT_GE(unRolled + 1, vecFiles.size());
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            ASSERT_EQ(vecSeen[t][i], 1) << "thread " << t << " line " << i;
        }
    }
}

// Threads that hang on the logger cannot be joined: past its time the watchdog
// ends the process with a failure, rather than leaving it to the test's limit.
class CWatchdog {
  public:
    explicit CWatchdog(int nSeconds)
        : m_thread([this, nSeconds] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cvDone.wait_for(lock, std::chrono::seconds(nSeconds),
                                     [this] { return m_bDone; })) {
                  fprintf(stderr, "the test hangs: ended after %d s\n", nSeconds);
                  _exit(1);
              }
          }) {}
    ~CWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_cvDone.notify_one();
        m_thread.join();
    }
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

  private:
    std::mutex m_mutex;
    std::condition_variable m_cvDone;
    bool m_bDone = false;
    std::thread m_thread;  // last: it uses the members above
};

// Hosts stop the logger at shutdown while threads are still logging.
// TULOLogUninit lets the line being written finish, every later line is
// dropped, no thread hangs or writes to the closed file, and the logger starts
// again (its configuration forgotten, as a fresh process would have it).
TEST_F(LogLoad, UninitWhileThreadsLog) {
    ASSERT_EQ(m_nInit, 1);
    constexpr int kThreads = 16;
    constexpr int kRounds = 8;
    constexpr int kCallsBetween = 50;
    const std::string strDayFile = LogFiles().at(0);
    CWatchdog watchdog(200);
    // Each thread counts its calls in a counter of its own: one shared counter
    // would be the most contended thing in the test and slow it down badly
    // under ThreadSanitizer.
    struct alignas(64) STCalls_ {
        std::atomic<int> nCalls{0};
    };
    // Waits (bounded) until every thread has made kCallsBetween calls more than
    // it had made when this was called.
    auto AwaitCalls = [](const std::vector<STCalls_>& vecCalls) {
        std::vector<int> vecWant;
        for (const STCalls_& stCalls : vecCalls) vecWant.push_back(stCalls.nCalls + kCallsBetween);
        auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (size_t t = 0; t < vecCalls.size(); ++t) {
            while (vecCalls[t].nCalls.load() < vecWant[t] &&
                   std::chrono::steady_clock::now() < tDeadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_GE(vecCalls[t].nCalls.load(), vecWant[t]) << "thread " << t << " stopped";
        }
    };
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        SCOPED_TRACE(nRound);
        if (nRound > 0) {
            g_objLogCfg = CLogCfg();
            ASSERT_EQ(Init(), 1);
        }
        std::vector<STCalls_> vecCalls(kThreads);
        std::atomic<bool> bStop{false};
        std::vector<std::thread> vecThreads;
        for (int t = 0; t < kThreads; ++t) {
            vecThreads.emplace_back([t, &vecCalls, &bStop] {
                for (int i = 0; !bStop.load() && i < 1000000; ++i) {
                    if (i % 2 == 0) {
                        TULOLogType(1u << (i % 5), "%s", LoadMessage(t, i).c_str());
                    } else {
                        TULOLogDetail(1u << (i % 5), "load", t, "%s", LoadMessage(t, i).c_str());
                    }
                    ++vecCalls[t].nCalls;
                }
            });
        }
        AwaitCalls(vecCalls);
        TULOLogUninit();
        EXPECT_FALSE(g_bLogCtrl);
        EXPECT_EQ(fp, nullptr);
        EXPECT_EQ(szContext, nullptr);
        EXPECT_EQ(tmpContext, nullptr);
        EXPECT_EQ(m_mutexLog, nullptr);
        const uintmax_t unSize = std::filesystem::file_size(strDayFile);
        AwaitCalls(vecCalls);
        bStop = true;
        for (std::thread& thread : vecThreads) thread.join();
        EXPECT_EQ(std::filesystem::file_size(strDayFile), unSize) << "lines after TULOLogUninit";

        // Every line in the file is whole: a plain message or a detail line
        // ending in one.
        std::string strText = ReadFile(strDayFile);
        size_t unStart = 0;
        while (unStart < strText.size()) {
            size_t unEnd = strText.find("\r\n", unStart);
            ASSERT_NE(unEnd, std::string::npos) << "the file ends inside a line";
            std::string strLine = strText.substr(unStart, unEnd - unStart);
            unStart = unEnd + 2;
            size_t unMessage = 0;
            if (!strLine.empty() && strLine[0] == '[') {
                unMessage = strLine.find("]t=");
                ASSERT_NE(unMessage, std::string::npos) << strLine;
                ++unMessage;
            }
            int nThread = -1, nSeq = -1;
            ASSERT_EQ(sscanf(strLine.c_str() + unMessage, "t=%d s=%d", &nThread, &nSeq), 2)
                << strLine;
            ASSERT_EQ(strLine.substr(unMessage), LoadMessage(nThread, nSeq)) << strLine;
        }
    }
}

// Threads that log long lines while the log directory or the day's file is
// removed under them: each logs a few lines, goes on logging until the removal
// is done, then logs more than 10 MiB in all, so a roll-over falls after it.
class LogFault : public LogLoad {
  protected:
    static constexpr int kThreads = 4;
    static constexpr int kLinesAfter = 800;  // 4 x 800 lines of 4 KiB: 13 MB

    static std::string FaultMessage(int nThread, int nSeq) {
        return "t=" + std::to_string(nThread) + " n=" + std::to_string(nSeq) + " " +
               std::string(4000, char('a' + (nThread + nSeq) % 26));
    }

    static constexpr int kMostBeforeRemoval = 300;

    template <typename Remove>
    void LogAcrossRemoval(Remove remove) {
        std::atomic<int> nStarted{0};
        std::atomic<bool> bRemoved{false};
        std::vector<std::thread> vecThreads;
        for (int t = 0; t < kThreads; ++t) {
            vecThreads.emplace_back([t, &nStarted, &bRemoved] {
                int nSeq = 0;
                for (; nSeq < 20; ++nSeq) TULOLogType(1, "%s", FaultMessage(t, nSeq).c_str());
                ++nStarted;
                auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                // Bounded however slowly the other threads start: 4 threads x 300 lines
                // of 4 KB (5 MB) keep the roll-over after the removal, and the file it
                // makes below 10 MiB, so exactly one file is left at the end.
                while (!bRemoved.load() && nSeq < kMostBeforeRemoval &&
                       std::chrono::steady_clock::now() < tDeadline) {
                    TULOLogType(1, "%s", FaultMessage(t, nSeq++).c_str());
                }
                // A thread at the bound waits for the removal: on a busy machine the
                // remover may come late, and lines logged meanwhile would bring the
                // roll-over before it.
                while (!bRemoved.load() && std::chrono::steady_clock::now() < tDeadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                for (int i = 0; i < kLinesAfter; ++i) {
                    TULOLogType(1, "%s", FaultMessage(t, nSeq++).c_str());
                }
            });
        }
        auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (nStarted.load() < kThreads && std::chrono::steady_clock::now() < tDeadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        remove();
        bRemoved = true;
        for (std::thread& thread : vecThreads) thread.join();
    }
};

// The directory is gone, so the roll-over cannot make a file: file output stops
// for good, and the logger does not make the directory again.
TEST_F(LogFault, DirectoryRemovedStopsFileOutput) {
    ASSERT_EQ(m_nInit, 1);
    LogAcrossRemoval([this] { std::filesystem::remove_all(m_strLogDir); });
    EXPECT_EQ(fp, nullptr);
    EXPECT_FALSE(std::filesystem::exists(m_strLogDir));

    ASSERT_TRUE(std::filesystem::create_directory(m_strLogDir));
    TULOLogType(1, "after the directory is back");
    TULOLogDetail(1, "w", 1, "after the directory is back");
    EXPECT_EQ(fp, nullptr);
    EXPECT_TRUE(LogFiles().empty());
}

// Only the file is gone: the lines up to the roll-over are lost with it, and
// logging resumes, in whole lines, in the file the roll-over makes.
TEST_F(LogFault, DayFileRemovedResumesAtTheRollOver) {
    ASSERT_EQ(m_nInit, 1);
    std::vector<std::string> vecBefore = LogFiles();
    ASSERT_EQ(vecBefore.size(), 1u);
    LogAcrossRemoval([&vecBefore] { std::filesystem::remove(vecBefore[0]); });
    TULOLogType(1, "last line");

    std::vector<std::string> vecAfter = LogFiles();
    ASSERT_EQ(vecAfter.size(), 1u);
    EXPECT_NE(vecAfter[0], vecBefore[0]);
    std::string strText = ReadFile(vecAfter[0]);
    ASSERT_GE(strText.size(), 2u);
    EXPECT_EQ(strText.compare(strText.size() - 11, 11, "last line\r\n"), 0);
    size_t unStart = 0, unLines = 0;
    while (unStart < strText.size() - 11) {
        size_t unEnd = strText.find("\r\n", unStart);
        ASSERT_NE(unEnd, std::string::npos);
        std::string strLine = strText.substr(unStart, unEnd - unStart);
        unStart = unEnd + 2;
        int nThread = -1, nSeq = -1;
        ASSERT_EQ(sscanf(strLine.c_str(), "t=%d n=%d", &nThread, &nSeq), 2)
            << strLine.substr(0, 40);
        ASSERT_EQ(strLine, FaultMessage(nThread, nSeq)) << strLine.substr(0, 40);
        ++unLines;
    }
    EXPECT_GT(unLines, 0u);
}

}  // namespace
