// Lines per second of TULOLogDetail against the floor of one fprintf + fflush
// per line into a file of the same directory, one thread and eight threads,
// measured in the same run and printed as ratios. Also counts the heap
// allocations one logged line makes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "coopkit/log.h"

// Heap allocations are counted while g_bCounting is set.
static std::atomic<bool> g_bCounting{false};
// Counts calls, not bytes, and frees are not subtracted. It is atomic because threads may allocate
// at the same time.
static std::atomic<long> g_lAllocations{0};

// Runs inside malloc itself, so it must not allocate or it would call itself without end.
static void CountAllocation() {
    if (g_bCounting.load(std::memory_order_relaxed)) g_lAllocations.fetch_add(1);
}

// glibc's own entry points. The replacements below forward here, since calling malloc from malloc
// would recurse.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Defined in the executable, this takes the place of glibc's malloc for the whole process, so
// operator new is counted through it too. The blocks still come from glibc's heap, which is why
// free needs no replacement.
extern "C" void* malloc(size_t unSize) {
    CountAllocation();
    return __libc_malloc(unSize);
}
extern "C" void* calloc(size_t unCount, size_t unSize) {
    CountAllocation();
    return __libc_calloc(unCount, unSize);
}
// Adds one per call, even when the block grows in place.
extern "C" void* realloc(void* pOld, size_t unSize) {
    CountAllocation();
    return __libc_realloc(pOld, unSize);
}

namespace {

std::string g_strDir;
// Shared by the threads of FprintfFlush. main opens it before the benchmarks run and closes it
// after them.
FILE* g_pFloor = nullptr;

void LogDetail(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) TULOLogDetail(8, "worker", 42, "x=%d", ++n);
    state.SetItemsProcessed(state.iterations());
}

// The same line, formatted and written by stdio with a flush per line.
void FprintfFlush(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        // The time and thread fields are constants, so the floor pays for formatting and writing
        // but not for reading a clock. The first line comes out as "[ERROR][2024-03-05
        // 07:08:09.45][0x1a2b][worker:42]x=1".
        fprintf(g_pFloor, "[%s][%04d-%02d-%02d %02d:%02d:%02d.%d][0x%x][%s:%d]x=%d\r\n", "ERROR",
                2024, 3, 5, 7, 8, 9, 45, 0x1a2bu, "worker", 42, ++n);
        // Without this, stdio would gather many lines into one write and the floor would look far
        // faster.
        fflush(g_pFloor);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(LogDetail)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(FprintfFlush)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& vecRuns) override {
        for (const Run& run : vecRuns) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) m_mapRates[run.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(vecRuns);
    }
    void PrintRatios() const {
        for (const char* lpszThreads : {"threads:1", "threads:8"}) {
            double dLog = Rate("LogDetail", lpszThreads);
            double dFloor = Rate("FprintfFlush", lpszThreads);
            // A rate of 0 means no result was kept, for instance when a filter left the benchmark
            // out. Skipping it also avoids dividing by zero.
            if (dLog <= 0 || dFloor <= 0) continue;
            printf("%s: TULOLogDetail %.0f lines/s, fprintf+fflush %.0f lines/s, floor/log %.2fx\n",
                   lpszThreads, dLog, dFloor, dFloor / dLog);
        }
    }

  private:
    double Rate(const std::string& strName, const std::string& strThreads) const {
        for (const auto& entry : m_mapRates) {
            // rfind at position 0 is a starts-with test. The thread part is a plain substring
            // match, which works because neither "threads:1" nor "threads:8" is contained in the
            // other.
            if (entry.first.rfind(strName + "/", 0) == 0 &&
                entry.first.find(strThreads) != std::string::npos) {
                return entry.second;
            }
        }
        return 0;
    }
    std::map<std::string, double> m_mapRates;
};

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char szTemplate[] = "/tmp/coopkit-log-bench-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) return 1;
    g_strDir = szTemplate;
    std::string strConfig = g_strDir + "/log.xml";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // TULOLogInit gets its path.
    std::ofstream(strConfig) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opt>"
                                "<OutputMode>FILE</OutputMode><Level>ALL</Level><Path>"
                             << g_strDir << "</Path></opt>\n";
    if (TULOLogInit(strConfig.c_str()) != 1) return 1;
    g_pFloor = fopen((g_strDir + "/floor.log").c_str(), "ab");
    if (g_pFloor == nullptr) return 1;

    long lLines = 10000;
    // Counted before the benchmark library starts, which keeps its allocations out. The result is
    // an average: 20000 allocations over 10000 lines print 2.00.
    g_lAllocations = 0;
    g_bCounting = true;
    for (long i = 0; i < lLines; ++i) TULOLogDetail(8, "worker", 42, "x=%d", 5);
    g_bCounting = false;
    printf("heap allocations per logged line: %.2f\n", double(g_lAllocations) / lLines);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();

    fclose(g_pFloor);
    TULOLogUninit();
    std::error_code ec;
    // With an error code passed in, a failed removal is ignored instead of throwing.
    std::filesystem::remove_all(g_strDir, ec);
    return 0;
}
