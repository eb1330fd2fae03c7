// Flushed log lines per second: TULOLogDetail beside spdlog (file sink, flush on every
// line) and the floor of one fprintf + fflush per line, with 1 and 8 threads.
#include <dirent.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/compare/harness.h"
#include "bench/compare/rows.h"
#include "coopkit/log.h"

namespace compare {

namespace {

// Lines ending in "\r\n" in every regular file of strDir.
long CountLines(const std::string& strDir) {
    long lLines = 0;
    DIR* pDir = opendir(strDir.c_str());
    // No expected count is negative, so a directory that cannot be opened ends up as a mismatch in
    // LogRows.
    if (pDir == nullptr) return -1;
    while (dirent* pEntry = readdir(pDir)) {
        const std::string strPath = strDir + "/" + pEntry->d_name;
        struct stat stStat;
        if (stat(strPath.c_str(), &stStat) != 0 || !S_ISREG(stStat.st_mode)) continue;
        // LogRows puts its configuration file into coopkit's log directory; it is no log output
        // and must stay out of the count.
        if (strPath.size() > 4 && strPath.compare(strPath.size() - 4, 4, ".xml") == 0) continue;
        FILE* pFile = fopen(strPath.c_str(), "rb");
        if (pFile == nullptr) continue;
        int c;
        int nLast = 0;
        while ((c = getc(pFile)) != EOF) {
            // Only the pair counts: "a\r\nb\n" adds one line. nLast starts at 0 for each file, so
            // a pair cannot span two files.
            if (c == '\n' && nLast == '\r') lLines++;
            nLast = c;
        }
        fclose(pFile);
    }
    closedir(pDir);
    return lLines;
}

void RemoveDir(const std::string& strDir) {
    DIR* pDir = opendir(strDir.c_str());
    if (pDir == nullptr) return;
    while (dirent* pEntry = readdir(pDir)) {
        // The test for a leading dot passes over "." and "..". Only direct entries are unlinked,
        // and rmdir needs an empty directory, so a subdirectory or dot file would keep strDir in
        // place.
        if (pEntry->d_name[0] != '.') unlink((strDir + "/" + pEntry->d_name).c_str());
    }
    closedir(pDir);
    rmdir(strDir.c_str());
}

// Lines per second of nThreads threads that each write lLines lines: the median
// of seven trials of each contender, taken in turns.
std::vector<double> LinesPerSecond(int nThreads, long lLines,
                                   const std::vector<std::function<void(long)>>& vecLoggers) {
    std::vector<std::vector<double>> vecRates(vecLoggers.size());
    for (int nTrial = 0; nTrial < 7; nTrial++) {
        for (size_t i = 0; i < vecLoggers.size(); i++) {
            // The threads capture this reference; it stays valid because they are joined before
            // the iteration ends.
            const std::function<void(long)>& fnLine = vecLoggers[i];
            // The span includes starting and joining the threads, and it ends when the slowest one
            // is done.
            const double dStart = NowSeconds();
            std::vector<std::thread> vecThreads;
            for (int t = 0; t < nThreads; t++) {
                vecThreads.emplace_back([&fnLine, lLines] {
                    for (long n = 0; n < lLines; n++) fnLine(n);
                });
            }
            for (std::thread& oThread : vecThreads) oThread.join();
            // This is the combined rate of all threads: 8 threads with 15000 lines each count as
            // 120000 lines over the elapsed time.
            vecRates[i].push_back(static_cast<double>(nThreads * lLines) / (NowSeconds() - dStart));
        }
    }
    std::vector<double> vecMedians;
    for (std::vector<double>& vecOne : vecRates) {
        std::sort(vecOne.begin(), vecOne.end());
        vecMedians.push_back(vecOne[vecOne.size() / 2]);
    }
    return vecMedians;
}

}  // namespace

// Gives each logger a directory of its own, times all three at both thread counts, then shuts them
// down and compares the lines found on disk with the lines sent. The floor logger is timed but not
// counted.
void LogRows(CReport* pReport) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char szTemplate[] = "/tmp/coopkit-compare-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) {
        pReport->Mismatch("no temporary directory for the log rows");
        return;
    }
    // Separate directories let CountLines tell the loggers apart, since it adds up the files of a
    // whole directory.
    const std::string strOurDir = std::string(szTemplate) + "/coopkit";
    const std::string strSpdDir = std::string(szTemplate) + "/spdlog";
    const std::string strFloorDir = std::string(szTemplate) + "/floor";
    mkdir(strOurDir.c_str(), 0700);
    mkdir(strSpdDir.c_str(), 0700);
    mkdir(strFloorDir.c_str(), 0700);
    const std::string strConfig = strOurDir + "/log.xml";
    FILE* pConfig = fopen(strConfig.c_str(), "wb");
    if (pConfig == nullptr) return;
    fprintf(pConfig,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opt><OutputMode>FILE</OutputMode>"
            "<Level>ALL</Level><Path>%s</Path></opt>\n",
            strOurDir.c_str());
    // Closing writes out the buffered text, so the file is complete before TULOLogInit gets its
    // path.
    fclose(pConfig);
    if (TULOLogInit(strConfig.c_str()) != 1) {
        pReport->Mismatch("TULOLogInit failed");
        return;
    }

    // The same line from each: level, local time with milliseconds, thread, location.
    auto pSpd = spdlog::basic_logger_mt("compare", strSpdDir + "/spd.log");
    // The last argument replaces spdlog's default line ending; CountLines would find no lines
    // without the "\r\n".
    pSpd->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%l][%Y-%m-%d %H:%M:%S.%e][0x%t]%v", spdlog::pattern_time_type::local, "\r\n"));
    // Trace is the lowest level, so the error lines logged below are each flushed as well.
    pSpd->flush_on(spdlog::level::trace);
    FILE* pFloor = fopen((strFloorDir + "/floor.log").c_str(), "ab");

    const auto fnOurs = [](long n) { TULOLogDetail(8, "worker", 42, "x=%ld", n); };
    const auto fnSpd = [&pSpd](long n) { pSpd->error("[{}:{}]x={}", "worker", 42, n); };
    // Time, thread and level are constants here, so this contender pays for formatting and
    // flushing but not for reading the clock.
    const auto fnFloor = [pFloor](long n) {
        fprintf(pFloor, "[%s][%04d-%02d-%02d %02d:%02d:%02d.%d][0x%x][%s:%d]x=%ld\r\n", "ERROR",
                2024, 3, 5, 7, 8, 9, 45, 0x1a2bu, "worker", 42, n);
        fflush(pFloor);
    };
    long lOurLines = 0;
    long lSpdLines = 0;
    for (int nThreads : {1, 8}) {
        // The total per trial stays at 120000 lines: all from one thread, or 15000 from each of
        // eight.
        const long lLines = 120000 / nThreads;
        const std::string strRow =
            "TULOLogDetail " + std::to_string(nThreads) + " thread" + (nThreads > 1 ? "s" : "");
        const std::vector<double> vecRates =
            LinesPerSecond(nThreads, lLines, {fnOurs, fnSpd, fnFloor});
        // The 7 is the number of trials in LinesPerSecond and must change with it, or the check
        // below fails. Both passes together expect 2 * 7 * 120000 = 1680000 lines per logger.
        lOurLines += 7 * nThreads * lLines;
        lSpdLines += 7 * nThreads * lLines;
        pReport->Add(
            {strRow, "lines/s", vecRates[0], "spdlog flush every line", vecRates[1], 1.0, false});
        pReport->Add({strRow, "lines/s", vecRates[0], "fprintf+fflush", vecRates[2], 0.0, false});
    }
    TULOLogUninit();
    // The flush has to come before the count. drop_all only gives up the registry's reference;
    // pSpd keeps the logger alive until the function returns.
    pSpd->flush();
    spdlog::drop_all();
    fclose(pFloor);
    // Every line must have reached its file, however fast it was written.
    const long lOurFound = CountLines(strOurDir);
    const long lSpdFound = CountLines(strSpdDir);
    if (lOurFound != lOurLines) {
        pReport->Mismatch("TULOLogDetail wrote " + std::to_string(lOurFound) + " of " +
                          std::to_string(lOurLines) + " lines");
    }
    if (lSpdFound != lSpdLines) {
        pReport->Mismatch("spdlog wrote " + std::to_string(lSpdFound) + " of " +
                          std::to_string(lSpdLines) + " lines");
    }
    // The three subdirectories go first, because the final rmdir removes their parent only when it
    // is empty.
    RemoveDir(strOurDir);
    RemoveDir(strSpdDir);
    RemoveDir(strFloorDir);
    rmdir(szTemplate);
}

}  // namespace compare
