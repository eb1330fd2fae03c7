// The process-wide log writer: filters, prefixes and appends lines in GBK to a
// dated file in the configured directory, one flushed write per line.
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "coopkit/log.h"
#include "coopkit/portability.h"
#include "coopkit/text.h"
#include "log/line_prefix.h"
#include "log/log_state.h"

using coopkit_log::kContextSize;
using coopkit_log::kLineSize;
using coopkit_log::kLogPathSize;
using coopkit_log::kRollOverSize;

// Both static objects live in this file so that the configuration is constructed
// before the log directory and destroyed after it.
CLogCfg g_objLogCfg;
std::string g_szLogPath;

unsigned int g_unOutputMode = 1;
unsigned int m_eType = 0;
std::atomic<bool> g_bLogCtrl{false};
void* m_mutexLog = nullptr;
FILE* fp = nullptr;
char* szContext = nullptr;
char* tmpContext = nullptr;

const char* m_szLogName[5] = {"NORMAL", "HIGH", "HEAVY", "ERROR", "FATAL"};

namespace {

const char m_szLBoarder[2] = "[";
const char m_szColon[2] = ":";
const char m_szRBoarder[2] = "]";

constexpr int kNameSize = 64;
constexpr int kScratchSize = 256;
constexpr int kLevelNameSize = 32;
// The random generator is never seeded, so after a restart the same roll-over
// names come up again; this many names are tried before file output stops.
constexpr int kRollOverTries = 100;
const char kDayName[] = "/%d-%d-%d.log";
const char kRollOverName[] = "/%d-%d-%d-%d.log";

// Threads between their first look at g_bLogCtrl and the end of their line.
// Any of them may be waiting on m_mutexLog, so TULOLogUninit deletes the mutex
// only once none is left.
std::atomic<int> s_nLineWriters{0};

// Puts the log directory and lpszName into szPath. A path that does not fit is
// refused rather than cut, since a cut path names some other file.
bool BuildLogPath(char (&szPath)[kLogPathSize], const char* lpszName) {
    szPath[0] = '\0';
    if (G_Strlcat(szPath, g_szLogPath.c_str(), kLogPathSize) >= unsigned(kLogPathSize)) {
        return false;
    }
    return G_Strlcat(szPath, lpszName, kLogPathSize) < unsigned(kLogPathSize);
}

// Replaces the full log file by a new, empty one. The new file is created
// exclusively so that a file left under the same name by an earlier run is
// never truncated; another number is drawn while the name is taken. Like the
// day's file it is written in append mode. Leaves fp null when no new file
// could be created.
void RollOver() {
    fclose(fp);
    fp = nullptr;
    STTimeInfo_ stNow = {};
    G_TimeGet(&stNow);
    for (int nTry = 0; nTry < kRollOverTries; ++nTry) {
        char szName[kNameSize];
        YxSSprintf(szName, kRollOverName, stNow.un16Year, stNow.un8Month, stNow.un8Day,
                   G_GetRandomNumber());
        char szPath[kLogPathSize];
        if (!BuildLogPath(szPath, szName)) return;
        fp = fopen(szPath, "abx");
        if (fp != nullptr || errno != EEXIST) return;
    }
}

// Whether every roll-over name fits the path buffer in this directory: the
// widest month, day and random number with this year. A directory that only
// the day's name fits would lose every line after the first roll-over.
bool RollOverPathFits(const STTimeInfo_& stNow) {
    char szName[kNameSize];
    YxSSprintf(szName, kRollOverName, stNow.un16Year, 12, 31, INT_MAX);
    char szPath[kLogPathSize];
    return BuildLogPath(szPath, szName);
}

// Size of the open log file, which other processes may append to as well. The
// kernel is asked for the end offset rather than the file status: where change
// times are fine-grained, a status query before every write forces a precise
// time stamp update on the write that follows, which doubles the cost of a
// line. The stream is flushed after every line, so nothing is buffered when
// the offset moves, and writes go to the end in append mode anyway.
off_t OpenFileSize(FILE* pFile) {
    off_t lEnd = lseek(fileno(pFile), 0, SEEK_END);
    return lEnd < 0 ? 0 : lEnd;
}

// Index into m_szLogName for a type of exactly one level bit, else -1.
int LevelIndex(unsigned int unType) {
    switch (unType) {
        case 0x1:
            return 0;
        case 0x2:
            return 1;
        case 0x4:
            return 2;
        case 0x8:
            return 3;
        case 0x10:
            return 4;
        default:
            return -1;
    }
}

// The log lock for one line, held only while logging is on. The writer counts
// itself in before the look at g_bLogCtrl that decides, and TULOLogUninit clears
// g_bLogCtrl before it waits for the count to drop to zero, so either the writer
// sees logging off and never touches the mutex, or TULOLogUninit waits for it
// before deleting the mutex. Under the lock the writer looks again:
// TULOLogUninit may have closed the file and freed the buffers while it waited.
class CLineLock {
  public:
    explicit CLineLock(unsigned int unType) {
        // Cheap way out while logging is off; the counted look below decides.
        if (!g_bLogCtrl.load(std::memory_order_relaxed)) return;
        s_nLineWriters.fetch_add(1);
        m_bCounted = true;
        if (!g_bLogCtrl.load() || (unType & m_eType) == 0) return;
        m_hMutex = m_mutexLog;
        YxMutexLock(m_hMutex, 1);
        m_bOn = g_bLogCtrl.load();
    }
    ~CLineLock() {
        if (m_hMutex != nullptr) YxMutexUnlock(m_hMutex);
        if (m_bCounted) s_nLineWriters.fetch_sub(1);
    }
    CLineLock(const CLineLock&) = delete;
    CLineLock& operator=(const CLineLock&) = delete;

    // True when the line may use the file and the buffers.
    bool On() const { return m_bOn; }

  private:
    void* m_hMutex = nullptr;
    bool m_bCounted = false;
    bool m_bOn = false;
};

// Length of the first unLen bytes of lpszText less an incomplete UTF-8 sequence
// at their end, looking no further back than unFloor. A text cut inside a
// character would fail the GBK conversion as a whole and lose the line.
size_t WholeCharsEnd(const char* lpszText, size_t unFloor, size_t unLen) {
    // A sequence has at most four bytes, so its lead byte is among the last four.
    for (size_t unLead = unLen; unLead > unFloor && unLen - unLead < 4;) {
        const unsigned char ucByte = static_cast<unsigned char>(lpszText[--unLead]);
        if ((ucByte & 0xc0) == 0x80) continue;
        size_t unWant = 1;
        if (ucByte >= 0xc0 && ucByte < 0xe0) unWant = 2;
        if (ucByte >= 0xe0 && ucByte < 0xf0) unWant = 3;
        if (ucByte >= 0xf0 && ucByte < 0xf8) unWant = 4;
        return unLead + unWant > unLen ? unLead : unLen;
    }
    return unLen;
}

// Formats into szContext; a failed format leaves an empty message, never the
// previous one. A message cut at the buffer's size ends at its last whole
// character.
void FormatMessage(const char* lpszFormat, va_list args) {
    szContext[0] = '\0';
    const int nLen = G_Vsnprintf(szContext, kContextSize, lpszFormat, args);
    if (nLen < 0) {
        szContext[0] = '\0';
    } else if (static_cast<unsigned int>(nLen) >= kContextSize) {
        szContext[WholeCharsEnd(szContext, 0, kContextSize - 1)] = '\0';
    }
}

// Appends lpszText to the line in tmpContext, whose length is *punLen, as
// G_Strlcat with the line buffer's size would: cut so that the line stays within
// kLineSize bytes with its NUL, here at the last whole character. Returns false
// once the line is full: nothing more is appended to a cut line.
bool AppendBounded(size_t* punLen, const char* lpszText) {
    if (*punLen >= kLineSize - 1) return lpszText[0] == '\0';
    const size_t unStart = *punLen;
    const size_t unCopy = strnlen(lpszText, kLineSize - 1 - unStart);
    memcpy(tmpContext + unStart, lpszText, unCopy);
    *punLen += unCopy;
    const bool bWhole = lpszText[unCopy] == '\0';
    if (!bWhole) *punLen = WholeCharsEnd(tmpContext, unStart, *punLen);
    tmpContext[*punLen] = '\0';
    return bWhole;
}

}  // namespace

int GetMillSec() {
    struct timespec tsNow;
    if (clock_gettime(CLOCK_REALTIME, &tsNow) != 0) return 0;
    return static_cast<int>(tsNow.tv_nsec / 1000000);
}

void TULOLogName(const char* lpszText) {
    if (g_unOutputMode != 1) return;
    if (fp != nullptr && OpenFileSize(fp) > off_t(kRollOverSize)) RollOver();
    if (fp == nullptr) return;
    char* lpszGbk = nullptr;
    if (G_CharUtf8ToGbk(&lpszGbk, lpszText) == 0) puts("Data Format Error");
    if (lpszGbk == nullptr) return;
    // Every log file is open in append mode, so each write lands at the end of
    // the file even when another process appends to it too; an explicit seek
    // would only cost system calls (on a read-write stream a seek to the end
    // also refills the read buffer).
    fwrite(lpszGbk, 1, strlen(lpszGbk), fp);
    fwrite("\r\n", 1, 2, fp);
    fflush(fp);
    free(lpszGbk);
}

void TULOLogType(unsigned int unType, const char* lpszFormat, ...) {
    CLineLock lock(unType);
    if (!lock.On()) return;
    va_list args;
    va_start(args, lpszFormat);
    FormatMessage(lpszFormat, args);
    va_end(args);
    TULOLogName(szContext);
}

void TULOLogDetail(unsigned int unType, const char* lpszName, int nLine, const char* lpszFormat,
                   ...) {
    CLineLock lock(unType);
    if (!lock.On()) return;
    va_list args;
    va_start(args, lpszFormat);
    FormatMessage(lpszFormat, args);
    va_end(args);

    char szLevel[kLevelNameSize] = "";
    int nLevel = LevelIndex(unType);
    if (nLevel >= 0) YxStrlcpy(szLevel, m_szLogName[nLevel], kLevelNameSize);

    // The level, time and thread parts are short and bounded, so they are
    // formatted together; the name, of any length, is appended on its own. The
    // line's length is carried along, so no part is measured twice.
    STTimeInfo_ stNow = {};
    G_TimeGet(&stNow);
    char szPart[kScratchSize];
    char* pEnd =
        coopkit_log::PutDetailPrefix(szPart, szLevel, stNow, GetMillSec(), G_ThreadGetCurID());
    *coopkit_log::PutText(pEnd, m_szLBoarder) = '\0';
    size_t unLen = YxStrlcpy(tmpContext, szPart, kLineSize);
    if (lpszName == nullptr || AppendBounded(&unLen, lpszName)) {
        pEnd = coopkit_log::PutText(szPart, m_szColon);
        pEnd = coopkit_log::PutSigned(pEnd, nLine);
        *coopkit_log::PutText(pEnd, m_szRBoarder) = '\0';
        if (AppendBounded(&unLen, szPart)) AppendBounded(&unLen, szContext);
    }
    TULOLogName(tmpContext);
}

int TULOLogInit(const char* lpszPath) {
    if (lpszPath == nullptr || access(lpszPath, F_OK) != 0) return 0;
    if (g_objLogCfg.LoadConfig(lpszPath) == 0) {
        puts("LoadConfig failed");
        return 0;
    }
    if (LoadCfg() == 0) {
        puts("LoadCfg failed");
        return 0;
    }
    m_mutexLog = YxMutexCreate("log");
    if (m_mutexLog == nullptr) {
        puts("YxMutexCreate failed");
        return 0;
    }
    if (g_objLogCfg.GetLogPath(g_szLogPath) == 0) {
        puts("GetLogPath failed");
        return 0;
    }
    printf("Log Path = %s\n", g_szLogPath.c_str());

    // Logging is switched on only once the file and both buffers exist, so a
    // log call can never reach a half-made logger.
    g_bLogCtrl = false;
    STTimeInfo_ stNow = {};
    G_TimeGet(&stNow);
    char szName[kNameSize];
    YxSSprintf(szName, kDayName, stNow.un16Year, stNow.un8Month, stNow.un8Day);
    char szPath[kLogPathSize];
    if (!BuildLogPath(szPath, szName) || !RollOverPathFits(stNow)) return 0;
    fp = fopen(szPath, "ab+");
    if (fp == nullptr) return 0;
    szContext = static_cast<char*>(malloc(kContextSize));
    if (szContext != nullptr) tmpContext = static_cast<char*>(malloc(kLineSize));
    if (szContext == nullptr || tmpContext == nullptr) {
        // Without its buffers the file is of no use; it is not kept open.
        free(szContext);
        szContext = nullptr;
        fclose(fp);
        fp = nullptr;
        return 0;
    }
    g_bLogCtrl = true;
    return 1;
}

// Hosts stop logging at shutdown while threads may still be logging: the file
// and the buffers go under the lock, after the line being written, and the
// mutex once no thread can be waiting on it any more.
void TULOLogUninit(void) {
    g_bLogCtrl = false;
    void* hMutex = m_mutexLog;
    if (hMutex != nullptr) YxMutexLock(hMutex, 1);
    if (fp != nullptr) fclose(fp);
    fp = nullptr;
    free(szContext);
    szContext = nullptr;
    free(tmpContext);
    tmpContext = nullptr;
    if (hMutex == nullptr) return;
    YxMutexUnlock(hMutex);
    // The writers still counted have seen logging on; each takes the lock once,
    // finds logging off and leaves.
    while (s_nLineWriters.load() != 0) sched_yield();
    YxMutexDelete(hMutex);
    m_mutexLog = nullptr;
}
