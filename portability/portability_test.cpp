/*
 * Checks the portability helpers with GoogleTest, from string copies and formatting to sleeps,
 * mutexes, threads, time, files and random numbers. Tables of cases drive the null, copy and date
 * tests, with the failing row named in the message where one value alone would not tell. Functions
 * that come in a G_ and a Yx form are run through the same loop or mixed on one handle, which
 * holds the two to the same behaviour. Worker threads report through atomics or statics, and the
 * main thread makes the assertions after a join or a bounded wait.
 */
#include "coopkit/portability.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "portability/time_internal.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so 29.9 ms reads as 29. The steady clock keeps a change of
// the system time out of the result.
long ElapsedMs(Clock::time_point tStart) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count());
}

// Builds the va_list that G_Vsnprintf takes, so tests can pass plain arguments. The result is held
// in a local because va_end has to run before the return.
int CallVsnprintf(char* lpszBuf, unsigned int unSize, const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    int nResult = G_Vsnprintf(lpszBuf, unSize, lpszFormat, args);
    va_end(args);
    return nResult;
}

// Every function that takes a pointer gives its documented result for null and
// never crashes.
TEST(PortabilityNull, EveryPointerArgumentIsChecked) {
    // The lambdas below capture this buffer by reference, so a write by a call that should refuse
    // its arguments shows up in the last check.
    char szBuf[8] = "abc";
    // Storing each call as a function returning long lets results of different types share one
    // table. Thread handles are first reduced to 0 or 1 by comparing them with null.
    struct Case {
        const char* lpszName;
        std::function<long()> fnCall;
        long nExpected;
    };
    // G_FileEof is the one row that expects 1: a null stream counts as ended, which stops a read
    // loop. The null buffer row for G_Vsnprintf passes size 4 because null with size 0 is a valid
    // length query.
    const Case cases[] = {
        {"G_Strlcpy null dst", [] { return (long)G_Strlcpy(nullptr, "x", 4); }, 0},
        {"G_Strlcpy null src", [&] { return (long)G_Strlcpy(szBuf, nullptr, 4); }, 0},
        {"YxStrlcpy null dst", [] { return (long)YxStrlcpy(nullptr, "x", 4); }, 0},
        {"YxStrlcpy null src", [&] { return (long)YxStrlcpy(szBuf, nullptr, 4); }, 0},
        {"G_Strlcat null dst", [] { return (long)G_Strlcat(nullptr, "x", 4); }, 0},
        {"G_Strlcat null src", [&] { return (long)G_Strlcat(szBuf, nullptr, 4); }, 0},
        {"G_MutexDelete", [] { return (long)G_MutexDelete(nullptr); }, 0},
        {"YxMutexDelete", [] { return (long)YxMutexDelete(nullptr); }, 0},
        {"G_MutexLock", [] { return (long)G_MutexLock(nullptr, 1); }, 0},
        {"YxMutexLock", [] { return (long)YxMutexLock(nullptr, 0); }, 0},
        {"G_MutexUnlock", [] { return (long)G_MutexUnlock(nullptr); }, 0},
        {"YxMutexUnlock", [] { return (long)YxMutexUnlock(nullptr); }, 0},
        {"G_ThreadCreate", [] { return (long)(G_ThreadCreate(nullptr, nullptr, 0) != nullptr); },
         0},
        {"YxThreadCreate", [] { return (long)(YxThreadCreate(nullptr, nullptr, 1) != nullptr); },
         0},
        {"G_ThreadDelete", [] { return (long)G_ThreadDelete(nullptr); }, 0},
        {"YxThreadDelete", [] { return (long)YxThreadDelete(nullptr); }, 0},
        {"G_SSprintf null dst", [] { return (long)G_SSprintf(nullptr, "%d", 1); }, 0},
        {"YxSSprintf null dst", [] { return (long)YxSSprintf(nullptr, "%d", 1); }, 0},
        {"G_SSprintf null format",
         [&] { return (long)G_SSprintf(szBuf, static_cast<const char*>(nullptr)); }, 0},
        {"G_Vsnprintf null buffer", [] { return (long)CallVsnprintf(nullptr, 4, "%d", 1); }, 0},
        {"G_Vsnprintf null format",
         [&] { return (long)CallVsnprintf(szBuf, 4, static_cast<const char*>(nullptr)); }, 0},
        {"G_FileHandlerVerify", [] { return (long)G_FileHandlerVerify(nullptr); }, 0},
        {"G_FileGetSize", [] { return (long)G_FileGetSize(nullptr); }, 0},
        {"G_FileEof", [] { return (long)G_FileEof(nullptr); }, 1},
        {"G_TimeGet", [] { return (long)G_TimeGet(nullptr); }, 0},
        {"G_DirCreate", [] { return (long)G_DirCreate(nullptr); }, 0},
    };
    // The calls run here, not while the table is built.
    for (const Case& c : cases) {
        EXPECT_EQ(c.fnCall(), c.nExpected) << c.lpszName;
    }
    EXPECT_STREQ(szBuf, "abc");  // nothing above wrote into it
}

TEST(PortabilityStrings, StrlcpyTable) {
    struct Case {
        int nSize;
        const char* lpszExpected;
    };
    // The size includes the NUL: 3 keeps two letters, 5 loses the last one, 6 fits the whole word
    // and 1 leaves only the NUL. Size 0 writes nothing, so the filler survives.
    const Case cases[] = {{3, "he"}, {0, "########"}, {6, "hello"}, {5, "hell"}, {1, ""}};
    for (const Case& c : cases) {
        for (auto pfn : {G_Strlcpy, YxStrlcpy}) {
            // A fresh buffer for each call keeps one result from hiding the next. Its own NUL
            // after eight fillers makes the size 0 case readable as a string.
            char szBuf[9] = "########";
            // The result is the source length, 5, whatever the size.
            EXPECT_EQ(pfn(szBuf, "hello", c.nSize), 5u) << c.nSize;
            EXPECT_STREQ(szBuf, c.lpszExpected) << c.nSize;
        }
    }
}

TEST(PortabilityStrings, StrlcatCutsAndCountsWithinSize) {
    char szBuf[16] = "abc";
    // Three characters are present, so 8 - 3 - 1 = 4 more fit and the "h" is cut. The result is
    // the length wanted, 3 + 5 = 8; a result not below the size tells the caller of the cut.
    EXPECT_EQ(G_Strlcat(szBuf, "defgh", 8), 8u);
    EXPECT_STREQ(szBuf, "abcdefg");

    // No NUL among the first size bytes: nothing is appended.
    char szFull[12];
    memset(szFull, 'x', sizeof(szFull));
    // The existing length counts as the full size, giving 8 + 5 = 13. The loop then checks all 12
    // bytes, including those past the given size.
    EXPECT_EQ(G_Strlcat(szFull, "defgh", 8), 13u);
    for (char ch : szFull) EXPECT_EQ(ch, 'x');

    char szRoom[16] = "ab";
    EXPECT_EQ(G_Strlcat(szRoom, "cd", 16), 4u);
    EXPECT_STREQ(szRoom, "abcd");
    EXPECT_EQ(G_Strlcat(szRoom, "zz", 0), 2u);  // size 0: d is 0, nothing written
    EXPECT_STREQ(szRoom, "abcd");
    EXPECT_EQ(G_Strlcat(szRoom, "zz", 5), 6u);  // exactly full: only the NUL fits
    EXPECT_STREQ(szRoom, "abcd");
}

TEST(PortabilityStrings, Formatting) {
    char szBuf[32];
    // The count leaves out the NUL, though the buffer must have room for it.
    EXPECT_EQ(G_SSprintf(szBuf, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(szBuf, "42-x");
    EXPECT_EQ(YxSSprintf(szBuf, "[0x%x]", 255u), 6);
    EXPECT_STREQ(szBuf, "[0xff]");
    EXPECT_EQ(CallVsnprintf(szBuf, 4, "%s", "abcdef"), 6);  // full length, cut text
    EXPECT_STREQ(szBuf, "abc");
    EXPECT_EQ(CallVsnprintf(nullptr, 0, "%d", 12345), 5);  // length query
}

TEST(PortabilitySleep, CountsBelowOneReturnAtOnce) {
    for (auto pfn : {G_Sleep, YxSleep}) {
        auto tStart = Clock::now();
        EXPECT_EQ(pfn(0), 0);
        EXPECT_EQ(pfn(-5), 0);
        // One limit covers both calls above; the clock is then restarted so that only the real
        // sleep is measured next.
        EXPECT_LT(ElapsedMs(tStart), 50);
        tStart = Clock::now();
        EXPECT_EQ(pfn(30), 1);
        // Only a lower bound is checked, since a busy machine may wake the thread late. The limit
        // of 29 leaves a millisecond for rounding.
        EXPECT_GE(ElapsedMs(tStart), 29);
    }
}

TEST(PortabilityMutex, TryLockFailsWhileHeldAndWaitingLockSucceedsAfterRelease) {
    void* hMutex = G_MutexCreate("test");
    ASSERT_NE(hMutex, nullptr);
    // The main thread has to own the mutex before the worker starts, or the worker's try lock
    // could succeed.
    ASSERT_EQ(G_MutexLock(hMutex, 1), 1);

    // Starting at -1, which no lock call returns, tells a result never stored from a failed lock.
    std::atomic<int> nTry{-1}, nWait{-1};
    std::atomic<bool> bWaitDone{false};
    // A lambda converts to a thread entry only if it captures nothing, so the shared state travels
    // through this struct. It lives on the test's stack and must outlast the worker.
    struct Arg {
        void* hMutex;
        std::atomic<int>* pTry;
        std::atomic<int>* pWait;
        std::atomic<bool>* pDone;
    } arg{hMutex, &nTry, &nWait, &bWaitDone};
    void* hThread = YxThreadCreate(
        [](void* p) -> void* {
            auto* a = static_cast<Arg*>(p);
            a->pTry->store(YxMutexLock(a->hMutex, 0));  // other family, same handle
            a->pWait->store(YxMutexLock(a->hMutex, 1));
            // Set while the worker owns the mutex, so true means the waiting lock has returned.
            a->pDone->store(true);
            YxMutexUnlock(a->hMutex);
            return nullptr;
        },
        &arg, 0);
    ASSERT_NE(hThread, nullptr);
    // Gives the worker time to fail its try lock and block in the waiting one. Releasing the mutex
    // too early could turn the expected 0 in nTry into 1.
    G_Sleep(100);
    EXPECT_FALSE(bWaitDone.load());  // still waiting for us
    EXPECT_EQ(G_MutexUnlock(hMutex), 1);
    // The join comes before the results are read and before the mutex is deleted, because the
    // worker still unlocks it after its last store.
    EXPECT_EQ(G_ThreadDelete(hThread), 1);
    EXPECT_EQ(nTry.load(), 0);
    EXPECT_EQ(nWait.load(), 1);
    EXPECT_EQ(YxMutexDelete(hMutex), 1);

    void* hSecond = YxMutexCreate(nullptr);  // the name is ignored, null included
    ASSERT_NE(hSecond, nullptr);
    EXPECT_EQ(G_MutexDelete(hSecond), 1);
}

TEST(PortabilityThread, JoinableAndDetached) {
    // Static storage lets the entry use the counter without a capture, and keeps it valid if the
    // detached thread outlives the test.
    static std::atomic<int> s_nRuns{0};
    auto pfnEntry = [](void*) -> void* {
        s_nRuns.fetch_add(1);
        return nullptr;
    };
    void* hThread = G_ThreadCreate(pfnEntry, nullptr, 0);
    ASSERT_NE(hThread, nullptr);
    G_Sleep(20);
    auto tStart = Clock::now();
    EXPECT_EQ(G_ThreadDelete(hThread), 1);  // already finished: returns at once
    EXPECT_LT(ElapsedMs(tStart), 1000);

    // The handle is only compared with null: a detached thread must not be joined, so it never
    // goes to G_ThreadDelete.
    ASSERT_NE(G_ThreadCreate(pfnEntry, nullptr, 1), nullptr);
    // Polls in place of a join, for about a second at most (200 rounds of 5 ms), and stops once
    // both threads have counted.
    for (int i = 0; i < 200 && s_nRuns.load() < 2; ++i) G_Sleep(5);
    EXPECT_EQ(s_nRuns.load(), 2);
}

TEST(PortabilityThread, CurrentIdIsThePosixId) {
    EXPECT_EQ(G_ThreadGetCurID(), static_cast<unsigned int>(pthread_self()));
    static unsigned int s_unOther = 0;
    void* hThread = G_ThreadCreate(
        [](void*) -> void* {
            s_unOther = G_ThreadGetCurID();
            return nullptr;
        },
        nullptr, 0);
    // The join orders the worker's write before the read below, so a plain static is enough here.
    G_ThreadDelete(hThread);
    EXPECT_NE(s_unOther, G_ThreadGetCurID());
}

TEST(PortabilityTime, ConversionOnFixedDates) {
    struct Case {
        int nYear, nMon, nMday, nWday, nHour, nMin, nSec;
        int nExpYear, nExpMonth, nExpWeekday;
    };
    // Inputs use the ranges of struct tm: year 124 is 2024, month 0 is January and weekday 0 is
    // Sunday, expected as 7. Second 60 must pass through unchanged.
    const Case cases[] = {
        {124, 0, 1, 1, 0, 0, 0, 2024, 1, 1},       // Monday 1 January 2024
        {124, 2, 3, 0, 23, 59, 60, 2024, 3, 7},    // Sunday, leap second
        {99, 11, 31, 5, 12, 30, 15, 1999, 12, 5},  // Friday
        {124, 1, 3, 6, 1, 2, 3, 2024, 2, 6},       // Saturday
    };
    for (const Case& c : cases) {
        struct tm tmIn = {};
        tmIn.tm_year = c.nYear;
        tmIn.tm_mon = c.nMon;
        tmIn.tm_mday = c.nMday;
        tmIn.tm_wday = c.nWday;
        tmIn.tm_hour = c.nHour;
        tmIn.tm_min = c.nMin;
        tmIn.tm_sec = c.nSec;
        STTimeInfo_ stTime;
        // The filler exposes a field the conversion fails to set: an untouched byte reads 238,
        // which no row expects.
        memset(&stTime, 0xee, sizeof(stTime));
        coopkit_internal::TimeInfoFromTm(tmIn, &stTime);
        EXPECT_EQ(stTime.un16Year, c.nExpYear);
        EXPECT_EQ(stTime.un8Month, c.nExpMonth);
        EXPECT_EQ(stTime.un8Day, c.nMday);
        EXPECT_EQ(stTime.un8Weekday, c.nExpWeekday);
        EXPECT_EQ(stTime.un8Hour, c.nHour);
        EXPECT_EQ(stTime.un8Minute, c.nMin);
        EXPECT_EQ(stTime.un8Second, c.nSec);
    }
}

TEST(PortabilityTime, TimeGetMatchesLocalTime) {
    STTimeInfo_ stTime;
    time_t tBefore = time(nullptr);
    // The time is read twice, here and just before, so only the year and month are compared
    // exactly; the weekday is checked for its range.
    ASSERT_EQ(G_TimeGet(&stTime), 1);
    struct tm tmNow;
    localtime_r(&tBefore, &tmNow);
    EXPECT_EQ(stTime.un16Year, tmNow.tm_year + 1900);
    EXPECT_EQ(stTime.un8Month, tmNow.tm_mon + 1);
    EXPECT_GE(stTime.un8Weekday, 1);
    EXPECT_LE(stTime.un8Weekday, 7);
}

// GoogleTest builds a new fixture object for each test, so the tests do not share a directory
// object.
class PortabilityFiles : public ::testing::Test {
  protected:
    coopkit_testing::TempDir m_dir;
};

TEST_F(PortabilityFiles, DirCreate) {
    std::string strPath = m_dir.Path() + "/logs/";
    // G_DirCreate may overwrite a trailing slash in place, so it needs a writable, NUL-terminated
    // copy of the path.
    std::vector<char> vecBuf(strPath.begin(), strPath.end());
    vecBuf.push_back('\0');
    EXPECT_EQ(G_DirCreate(vecBuf.data()), 1);
    EXPECT_EQ(std::string(vecBuf.data()), m_dir.Path() + "/logs");  // slash removed
    struct stat stInfo;
    EXPECT_EQ(stat(vecBuf.data(), &stInfo), 0);
    EXPECT_TRUE(S_ISDIR(stInfo.st_mode));
    EXPECT_EQ(G_DirCreate(vecBuf.data()), 0);  // exists already

    char szEmpty[1] = "";
    EXPECT_EQ(G_DirCreate(szEmpty), 0);

    // 259 characters is the longest accepted; 260 leaves the buffer unchanged.
    std::string strBase = m_dir.Path() + "/";
    std::string strOk = strBase + std::string(259 - strBase.size(), 'a');
    // The slash brings this path to 260 characters. It counts towards the limit because the length
    // is checked before the slash is removed.
    std::string strLong = strBase + std::string(259 - strBase.size(), 'b') + "/";
    ASSERT_EQ(strLong.size(), 260u);
    std::vector<char> vecOk(strOk.c_str(), strOk.c_str() + strOk.size() + 1);
    std::vector<char> vecLong(strLong.c_str(), strLong.c_str() + strLong.size() + 1);
    EXPECT_EQ(G_DirCreate(vecLong.data()), 0);
    EXPECT_EQ(std::string(vecLong.data()), strLong);
    ASSERT_LE(strOk.size() - strBase.size(), 255u);  // one component the file system takes
    EXPECT_EQ(G_DirCreate(vecOk.data()), 1);
}

TEST_F(PortabilityFiles, SizeVerifyAndEof) {
    std::string strPath = m_dir.Path() + "/ten.bin";
    FILE* pFile = fopen(strPath.c_str(), "wb+");
    ASSERT_NE(pFile, nullptr);
    fwrite("0123456789", 1, 10, pFile);
    // The size comes from the descriptor, which does not see bytes still held in the stream's
    // buffer. The seek to 3 then leaves seven bytes to read.
    fflush(pFile);
    fseek(pFile, 3, SEEK_SET);
    EXPECT_EQ(G_FileGetSize(pFile), 10u);  // size on disk, not the position
    EXPECT_EQ(G_FileHandlerVerify(pFile), 1);

    char szRead[16];
    // The end flag is set by a read that runs short, not by the position, so it is clear until 16
    // bytes are asked for and 7 arrive.
    EXPECT_EQ(G_FileEof(pFile), 0);
    EXPECT_EQ(fread(szRead, 1, sizeof(szRead), pFile), 7u);
    EXPECT_NE(G_FileEof(pFile), 0);

    ASSERT_EQ(unlink(strPath.c_str()), 0);
    EXPECT_EQ(G_FileHandlerVerify(pFile), 0);  // deleted after opening
    fclose(pFile);

    int aPipe[2];
    ASSERT_EQ(pipe(aPipe), 0);
    FILE* pPipe = fdopen(aPipe[0], "r");
    ASSERT_NE(pPipe, nullptr);
    EXPECT_EQ(G_FileHandlerVerify(pPipe), 0);  // not on a file
    // Closing the stream also closes aPipe[0], which leaves only the write end to close by hand.
    fclose(pPipe);
    close(aPipe[1]);
}

TEST(PortabilityRandom, FollowsTheProcessGenerator) {
    // Seeding twice with the same value restarts the sequence, so the helper must return the
    // number random() gave first.
    srandom(7);
    long nFirst = random();
    srandom(7);
    EXPECT_EQ(G_GetRandomNumber(), nFirst);
    for (int i = 0; i < 100; ++i) EXPECT_GE(G_GetRandomNumber(), 0);
}

}  // namespace
