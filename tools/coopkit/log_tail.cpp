// log tail: the logger's GBK files printed as UTF-8; with -f the files are
// followed as the logger writes them, through roll-over files and day files.
//
// Files are put in the order they were written by their modification times.
// While following, the file being written is read to its end at every poll;
// once another log file has grown, the logger has moved on (it writes one file
// at a time), so the old file is read to its end one last time before the
// newer one is taken up. A last line without its end is held until the end
// arrives or the logger has moved on.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "coopkit/coopkit.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"
#include "tools/coopkit/log_check.h"

namespace coopkit_cli {

namespace {

constexpr off_t kRollOverSize = 0xa00000;  // the logger replaces a file larger than this
constexpr int kPollMs = 100;
// With inotify the files are looked at on its news, and also after this long without
// any: a change inotify did not report is found late, never missed.
constexpr int kRescanMs = 5000;
constexpr size_t kChunkSize = 65536;
constexpr long long kMaxLines = 1000000000;
const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD for bytes that are not GBK

const char* const kLevelNames[] = {"NORMAL", "HIGH", "HEAVY", "ERROR", "FATAL"};

// Date and kind taken from a log file name: "Y-M-D.log" (the day file) or
// "Y-M-D-N.log" (a roll-over file).
struct CLogName {
    long lYear = 0, lMonth = 0, lDay = 0;
    bool bRollOver = false;
};

bool ParseLogName(const std::string& strName, CLogName* pName) {
    const std::string strSuffix = ".log";
    if (strName.size() <= strSuffix.size() ||
        strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0) {
        return false;
    }
    long alField[4] = {0, 0, 0, 0};
    int nFields = 0;
    size_t unPos = 0, unEnd = strName.size() - strSuffix.size();
    while (unPos < unEnd && nFields < 4) {
        size_t unDigits = 0;
        long lValue = 0;
        while (unPos < unEnd && isdigit(static_cast<unsigned char>(strName[unPos])) &&
               unDigits < 10) {
            lValue = lValue * 10 + (strName[unPos++] - '0');
            ++unDigits;
        }
        if (unDigits == 0) return false;
        alField[nFields++] = lValue;
        if (unPos == unEnd) break;
        if (strName[unPos++] != '-') return false;
        if (unPos == unEnd) return false;
    }
    if (unPos != unEnd || nFields < 3) return false;
    pName->lYear = alField[0];
    pName->lMonth = alField[1];
    pName->lDay = alField[2];
    pName->bRollOver = nFields == 4;
    return true;
}

// One log file and how far it has been printed.
struct CTailFile {
    std::string m_strPath;
    CLogName m_stName;
    ino_t m_ulInode = 0;
    off_t m_lSize = 0;
    struct timespec m_tsModified = {0, 0};
    off_t m_lDone = 0;  // bytes printed: always just after a line end, or the size
};

// True when a was written before b. Modification times can tie (file times tick
// coarsely); then a full file came first, then the earlier date, then the day
// file, which the logger opens before any roll-over of that day.
bool WrittenBefore(const CTailFile& a, const CTailFile& b) {
    if (a.m_tsModified.tv_sec != b.m_tsModified.tv_sec) {
        return a.m_tsModified.tv_sec < b.m_tsModified.tv_sec;
    }
    if (a.m_tsModified.tv_nsec != b.m_tsModified.tv_nsec) {
        return a.m_tsModified.tv_nsec < b.m_tsModified.tv_nsec;
    }
    bool bFullA = a.m_lSize > kRollOverSize, bFullB = b.m_lSize > kRollOverSize;
    if (bFullA != bFullB) return bFullA;
    const CLogName &stA = a.m_stName, &stB = b.m_stName;
    if (stA.lYear != stB.lYear) return stA.lYear < stB.lYear;
    if (stA.lMonth != stB.lMonth) return stA.lMonth < stB.lMonth;
    if (stA.lDay != stB.lDay) return stA.lDay < stB.lDay;
    if (stA.bRollOver != stB.bRollOver) return !stA.bRollOver;
    return a.m_strPath < b.m_strPath;
}

// GBK bytes of one line as UTF-8. Bytes that cannot be GBK (a lone lead
// byte, a bad second byte, FF, NUL) show as U+FFFD rather than vanish.
std::string GbkToUtf8(const char* pData, size_t unLen) {
    std::string strOut;
    std::string strRun;
    auto fnFlushRun = [&strOut, &strRun]() {
        char* lpszUtf8 = nullptr;
        if (!strRun.empty() && G_CharGbkToUtf8(strRun.c_str(), &lpszUtf8) && lpszUtf8) {
            strOut += lpszUtf8;
        }
        free(lpszUtf8);
        strRun.clear();
    };
    for (size_t i = 0; i < unLen; ++i) {
        auto ch = static_cast<unsigned char>(pData[i]);
        if (ch >= 0x81 && ch != 0xff && i + 1 < unLen) {
            auto chTrail = static_cast<unsigned char>(pData[i + 1]);
            if (chTrail >= 0x40 && chTrail != 0x7f && chTrail != 0xff) {
                strRun.append(pData + i, 2);
                ++i;
                continue;
            }
        }
        if (ch != 0 && ch < 0x81) {
            strRun.push_back(static_cast<char>(ch));
            continue;
        }
        fnFlushRun();
        strOut += kReplacement;
    }
    fnFlushRun();
    return strOut;
}

// Offset just after the last line end within the file's first m_lSize bytes
// (0 when there is none): where following takes up a file being written.
off_t LastLineEnd(const CTailFile& stFile) {
    int nFd = open(stFile.m_strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFd < 0) return 0;
    char szChunk[4096];
    off_t lLineEnd = 0;
    for (off_t lTo = stFile.m_lSize; lTo > 0 && lLineEnd == 0;) {
        size_t unRead = static_cast<size_t>(std::min<off_t>(lTo, sizeof(szChunk)));
        if (pread(nFd, szChunk, unRead, lTo - static_cast<off_t>(unRead)) !=
            static_cast<ssize_t>(unRead)) {
            break;
        }
        lTo -= static_cast<off_t>(unRead);
        for (size_t k = unRead; k-- > 0;) {
            if (szChunk[k] == '\n') {
                lLineEnd = lTo + static_cast<off_t>(k) + 1;
                break;
            }
        }
    }
    close(nFd);
    return lLineEnd;
}

class CTail {
  public:
    // bPoll: follow by looking every 100 ms instead of waiting for inotify's news.
    CTail(std::vector<std::string> vecTypes, bool bFollow, bool bPoll)
        : m_vecTypes(std::move(vecTypes)), m_bFollow(bFollow), m_bPoll(bPoll) {}

    // Sets up DIR or FILE; false with pstrError when neither can be read.
    bool Open(const std::string& strTarget, std::string* pstrError);
    // Prints the last nLines lines; false when there is nothing to print from.
    bool PrintLast(long long nLines, std::string* pstrError);
    // Follows the files until a stop signal or an output error.
    void Follow();
    bool OutputFailed() const { return m_bOutputFailed; }
    // The output failed because its reader had gone (EPIPE).
    bool ReaderGone() const { return m_bReaderGone; }

  private:
    bool Passes(const char* pLine, size_t unLen) const;
    void Emit(const char* pLine, size_t unLen);
    void FlushOutput();
    // Lists the directory's log files, keeping the state of those known;
    // files new since the start are to be read from their beginning.
    void Scan(bool bAtStart);
    // Prints pFile's complete lines from m_lDone on; with bWhole also a last
    // line without its end.
    void Drain(CTailFile* pFile, bool bWhole);
    void CollectLast(const CTailFile& stFile, off_t lEnd, size_t unWant,
                     std::vector<std::string>* pvecNewestFirst);
    std::vector<CTailFile*> InOrder();

    std::vector<std::string> m_vecTypes;
    bool m_bFollow;
    bool m_bPoll;
    std::string m_strDir;     // empty when a single file is followed
    bool m_bOneFile = false;  // FILE was named: the last lines come from it alone
    std::map<std::string, CTailFile> m_mapFiles;
    std::string m_strCurrent;  // key of the file being followed
    std::string m_strOut;
    bool m_bOutputFailed = false;
    bool m_bReaderGone = false;
};

bool CTail::Open(const std::string& strTarget, std::string* pstrError) {
    struct stat stInfo;
    if (stat(strTarget.c_str(), &stInfo) != 0) {
        *pstrError = "cannot open " + strTarget + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(stInfo.st_mode)) {
        m_strDir = strTarget;
        Scan(true);
        std::vector<CTailFile*> vecOrder = InOrder();
        if (!vecOrder.empty()) m_strCurrent = vecOrder.back()->m_strPath;
        return true;
    }
    CTailFile stFile;
    stFile.m_strPath = strTarget;
    stFile.m_ulInode = stInfo.st_ino;
    stFile.m_lSize = stInfo.st_size;
    stFile.m_tsModified = stInfo.st_mtim;
    m_strCurrent = strTarget;
    m_bOneFile = true;
    // A log file is followed on into the files the logger writes after it.
    size_t unSlash = strTarget.rfind('/');
    std::string strBase = unSlash == std::string::npos ? strTarget : strTarget.substr(unSlash + 1);
    if (m_bFollow && ParseLogName(strBase, &stFile.m_stName)) {
        m_strDir = unSlash == std::string::npos ? "." : strTarget.substr(0, unSlash + 1);
        Scan(true);  // names the file as strTarget: the directory part is kept as given
    }
    m_mapFiles[strTarget] = stFile;
    return true;
}

std::vector<CTailFile*> CTail::InOrder() {
    std::vector<CTailFile*> vecOrder;
    for (auto& stEntry : m_mapFiles) vecOrder.push_back(&stEntry.second);
    std::sort(vecOrder.begin(), vecOrder.end(),
              [](const CTailFile* a, const CTailFile* b) { return WrittenBefore(*a, *b); });
    return vecOrder;
}

void CTail::Scan(bool bAtStart) {
    DIR* pDir = opendir(m_strDir.c_str());
    if (pDir == nullptr) return;
    std::map<std::string, bool> mapPresent;
    struct dirent* pEntry;
    while ((pEntry = readdir(pDir)) != nullptr) {
        CLogName stName;
        if (!ParseLogName(pEntry->d_name, &stName)) continue;
        std::string strPath = m_strDir;
        if (strPath.back() != '/') strPath += '/';
        strPath += pEntry->d_name;
        struct stat stInfo;
        if (stat(strPath.c_str(), &stInfo) != 0 || !S_ISREG(stInfo.st_mode)) continue;
        mapPresent[strPath] = true;
        auto it = m_mapFiles.find(strPath);
        if (it == m_mapFiles.end()) {
            CTailFile& stFile = m_mapFiles[strPath];
            stFile.m_strPath = strPath;
            stFile.m_stName = stName;
            stFile.m_ulInode = stInfo.st_ino;
            stFile.m_lDone = bAtStart ? stInfo.st_size : 0;
            it = m_mapFiles.find(strPath);
        } else if (it->second.m_ulInode != stInfo.st_ino || stInfo.st_size < it->second.m_lDone) {
            it->second.m_ulInode = stInfo.st_ino;  // replaced or cut: read it afresh
            it->second.m_lDone = 0;
        }
        it->second.m_lSize = stInfo.st_size;
        it->second.m_tsModified = stInfo.st_mtim;
    }
    closedir(pDir);
    for (auto it = m_mapFiles.begin(); it != m_mapFiles.end();) {
        bool bGone = mapPresent.count(it->first) == 0 && it->first != m_strCurrent;
        it = bGone ? m_mapFiles.erase(it) : std::next(it);
    }
}

bool CTail::Passes(const char* pLine, size_t unLen) const {
    if (m_vecTypes.empty()) return true;
    for (const std::string& strType : m_vecTypes) {
        size_t unNeed = strType.size() + 2;
        if (unLen >= unNeed && pLine[0] == '[' && pLine[unNeed - 1] == ']' &&
            memcmp(pLine + 1, strType.data(), strType.size()) == 0) {
            return true;
        }
    }
    return false;
}

void CTail::Emit(const char* pLine, size_t unLen) {
    if (unLen > 0 && pLine[unLen - 1] == '\r') --unLen;
    if (!Passes(pLine, unLen)) return;
    m_strOut += GbkToUtf8(pLine, unLen);
    m_strOut += '\n';
    if (m_strOut.size() >= kChunkSize) FlushOutput();
}

void CTail::FlushOutput() {
    if (m_strOut.empty() || m_bOutputFailed) return;
    if (fwrite(m_strOut.data(), 1, m_strOut.size(), stdout) != m_strOut.size() ||
        fflush(stdout) != 0) {
        m_bOutputFailed = true;
        m_bReaderGone = errno == EPIPE;
    }
    m_strOut.clear();
}

void CTail::Drain(CTailFile* pFile, bool bWhole) {
    int nFd = open(pFile->m_strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFd < 0) return;
    struct stat stInfo;
    if (fstat(nFd, &stInfo) != 0) {
        close(nFd);
        return;
    }
    if (stInfo.st_ino != pFile->m_ulInode || stInfo.st_size < pFile->m_lDone) {
        pFile->m_ulInode = stInfo.st_ino;  // replaced or cut: read it afresh
        pFile->m_lDone = 0;
    }
    pFile->m_lSize = stInfo.st_size;
    pFile->m_tsModified = stInfo.st_mtim;
    // Up to the size seen now; what is written meanwhile waits for the next poll.
    std::string strPending;  // bytes from m_lDone that do not yet end a line
    char szChunk[kChunkSize];
    off_t lPos = pFile->m_lDone;
    while (lPos < stInfo.st_size) {
        size_t unWant = static_cast<size_t>(std::min<off_t>(stInfo.st_size - lPos, kChunkSize));
        ssize_t nRead = pread(nFd, szChunk, unWant, lPos);
        if (nRead < 0 && errno == EINTR) continue;
        if (nRead <= 0) break;
        lPos += nRead;
        strPending.append(szChunk, static_cast<size_t>(nRead));
        size_t unStart = 0, unEnd;
        while ((unEnd = strPending.find('\n', unStart)) != std::string::npos) {
            Emit(strPending.data() + unStart, unEnd - unStart);
            unStart = unEnd + 1;
        }
        pFile->m_lDone += static_cast<off_t>(unStart);
        strPending.erase(0, unStart);
    }
    close(nFd);
    if (bWhole && !strPending.empty()) {
        Emit(strPending.data(), strPending.size());
        pFile->m_lDone += static_cast<off_t>(strPending.size());
    }
    FlushOutput();
}

void CTail::CollectLast(const CTailFile& stFile, off_t lEnd, size_t unWant,
                        std::vector<std::string>* pvecNewestFirst) {
    int nFd = open(stFile.m_strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFd < 0) return;
    // Read backwards: strRest holds the bytes from lPos up to the start of the
    // lines already taken, so it ends with a line end or is the last line.
    std::string strRest;
    off_t lPos = lEnd;
    size_t unTaken = 0;
    char szChunk[kChunkSize];
    for (;;) {
        size_t unEnd = strRest.size();
        while (unTaken < unWant && unEnd > 0) {
            size_t unBody = strRest[unEnd - 1] == '\n' ? unEnd - 1 : unEnd;
            size_t unNl = unBody == 0 ? std::string::npos : strRest.rfind('\n', unBody - 1);
            if (unNl == std::string::npos && lPos > 0) break;  // its start is not read yet
            size_t unStart = unNl == std::string::npos ? 0 : unNl + 1;
            size_t unLen = unBody - unStart;
            if (unLen > 0 && strRest[unStart + unLen - 1] == '\r') --unLen;
            if (Passes(strRest.data() + unStart, unLen)) {
                pvecNewestFirst->push_back(GbkToUtf8(strRest.data() + unStart, unLen));
                ++unTaken;
            }
            unEnd = unStart;
        }
        strRest.resize(unEnd);
        if (unTaken >= unWant || lPos == 0) break;
        size_t unRead = static_cast<size_t>(std::min<off_t>(lPos, kChunkSize));
        if (pread(nFd, szChunk, unRead, lPos - static_cast<off_t>(unRead)) !=
            static_cast<ssize_t>(unRead)) {
            break;
        }
        lPos -= static_cast<off_t>(unRead);
        strRest.insert(0, szChunk, unRead);
    }
    close(nFd);
}

bool CTail::PrintLast(long long nLines, std::string* pstrError) {
    std::vector<CTailFile*> vecOrder = InOrder();
    if (vecOrder.empty() && !m_bFollow) {
        *pstrError = "no log files (YEAR-MONTH-DAY.log) in " + m_strDir;
        return false;
    }
    // Start from the newest file; when following, its unfinished last line is
    // held back, and it is the only file whose end may still change.
    std::vector<std::string> vecNewestFirst;
    for (size_t i = vecOrder.size(); i-- > 0;) {
        CTailFile* pFile = vecOrder[i];
        if (m_bOneFile && pFile->m_strPath != m_strCurrent) continue;  // done at its size
        off_t lEnd = pFile->m_lSize;
        if (m_bFollow && pFile->m_strPath == m_strCurrent) lEnd = LastLineEnd(*pFile);
        pFile->m_lDone = lEnd;
        if (static_cast<long long>(vecNewestFirst.size()) < nLines) {
            CollectLast(*pFile, lEnd, static_cast<size_t>(nLines) - vecNewestFirst.size(),
                        &vecNewestFirst);
        }
    }
    for (size_t i = vecNewestFirst.size(); i-- > 0;) {
        m_strOut += vecNewestFirst[i];
        m_strOut += '\n';
        if (m_strOut.size() >= kChunkSize) FlushOutput();
    }
    FlushOutput();
    return true;
}

// An inotify descriptor watching the folder the followed files are in (for a file
// not in a log folder, the file's own folder: a replaced file keeps its name there),
// or -1 when inotify cannot be had: the caller then polls.
int WatchFolder(const std::string& strDir, const std::string& strFile) {
    std::string strWatched = strDir;
    if (strWatched.empty()) {
        size_t unSlash = strFile.rfind('/');
        strWatched = unSlash == std::string::npos ? "." : strFile.substr(0, unSlash + 1);
    }
    int nNotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (nNotify < 0) return -1;
    const uint32_t un32Mask = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                              IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    if (inotify_add_watch(nNotify, strWatched.c_str(), un32Mask) < 0) {
        close(nNotify);
        return -1;
    }
    return nNotify;
}

// Reads the queued events: only that something changed matters, each pass rescans.
void DrainNotifications(int nNotify) {
    alignas(struct inotify_event) char szEvents[4096];
    for (int i = 0; i < 64 && read(nNotify, szEvents, sizeof(szEvents)) > 0; ++i) {
    }
}

void CTail::Follow() {
    const int nNotify = m_bPoll ? -1 : WatchFolder(m_strDir, m_strCurrent);
    while (!StopRequested() && !m_bOutputFailed) {
        auto itCurrent = m_mapFiles.find(m_strCurrent);
        if (itCurrent != m_mapFiles.end()) Drain(&itCurrent->second, false);
        if (!m_strDir.empty()) {
            Scan(false);
            // Each pass moves on by one file; there are no more passes than files.
            for (size_t unPass = m_mapFiles.size(); unPass > 0 && !m_bOutputFailed; --unPass) {
                std::vector<CTailFile*> vecGrown;
                for (CTailFile* pFile : InOrder()) {
                    if (pFile->m_strPath != m_strCurrent && pFile->m_lSize > pFile->m_lDone) {
                        vecGrown.push_back(pFile);
                    }
                }
                if (vecGrown.empty()) break;
                itCurrent = m_mapFiles.find(m_strCurrent);
                if (itCurrent != m_mapFiles.end()) Drain(&itCurrent->second, true);
                m_strCurrent = vecGrown.front()->m_strPath;
                Drain(vecGrown.front(), false);
            }
        }
        // Waits for inotify's news of the folder (with a rescan now and then, in case
        // a change went unreported), or polls; a stop signal or the output's reader
        // going ends the wait early.
        if (WaitForEvents(nNotify >= 0 ? kRescanMs : kPollMs, nNotify) == 1) {
            DrainNotifications(nNotify);
        }
    }
    if (nNotify >= 0) close(nNotify);
    // The user stopped reading: what the current file holds is shown, a last
    // line without its end included.
    auto itCurrent = m_mapFiles.find(m_strCurrent);
    if (itCurrent != m_mapFiles.end() && !m_bOutputFailed) Drain(&itCurrent->second, true);
}

bool ParseTypes(const std::string& strList, std::vector<std::string>* pvecTypes) {
    size_t unStart = 0;
    for (;;) {
        size_t unEnd = strList.find_first_of(",|", unStart);
        std::string strName = strList.substr(
            unStart, unEnd == std::string::npos ? std::string::npos : unEnd - unStart);
        bool bKnown = false;
        for (const char* lpszLevel : kLevelNames) {
            if (strcasecmp(strName.c_str(), lpszLevel) == 0) {
                pvecTypes->push_back(lpszLevel);
                bKnown = true;
            }
        }
        if (!bKnown) return false;
        if (unEnd == std::string::npos) return true;
        unStart = unEnd + 1;
    }
}

}  // namespace

int RunLogTail(int argc, char** argv) {
    static const CCommand s_stCmd = {"log tail", "", kLogUsage, nullptr};
    CArgs args;
    if (!args.Parse(
            argc, argv,
            {{"follow", false, 'f'}, {"lines", true, 'n'}, {"type", true, 't'}, {"poll", false}})) {
        return UsageError(s_stCmd, args.m_strError);
    }
    if (args.m_vecPositional.size() != 1) {
        return UsageError(s_stCmd, args.m_vecPositional.empty() ? "no DIR or FILE given"
                                                                : "takes one DIR or FILE");
    }
    long long nLines = 0;
    if (!args.GetInt("lines", 0, kMaxLines, 10, &nLines))
        return UsageError(s_stCmd, args.m_strError);
    std::vector<std::string> vecTypes;
    if (args.Has("type") && !ParseTypes(args.Get("type"), &vecTypes)) {
        return UsageError(s_stCmd,
                          "--type must be level names (NORMAL, HIGH, HEAVY, ERROR, FATAL) joined "
                          "by commas, not '" +
                              args.Get("type") + "'");
    }
    bool bFollow = args.Has("follow");
    if (bFollow) InstallStopSignals();

    CTail tail(vecTypes, bFollow, args.Has("poll"));
    std::string strError;
    if (!tail.Open(args.m_vecPositional[0], &strError) || !tail.PrintLast(nLines, &strError)) {
        return Failure("log tail", strError);
    }
    if (bFollow) tail.Follow();
    // A reader that went away ends the command as it ends its neighbours in a pipeline.
    if (tail.ReaderGone() || OutputGone()) {
        fflush(stderr);
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    return tail.OutputFailed() || OutputGone() ? kExitFail : kExitOk;
}

}  // namespace coopkit_cli
