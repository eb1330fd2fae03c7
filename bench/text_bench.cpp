// Throughput of the text conversions beside glibc iconv and OpenSSL's Base64,
// measured in one run and printed as ratios (coopkit MB/s / anchor MB/s).
// Every contender allocates its output at the worst-case size on each call, as
// the library's functions do.
#include <iconv.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "coopkit/text.h"

namespace {

// Times each text conversion twice over the same input, once through coopkit and once through
// iconv or OpenSSL, and compares the two speeds. The inputs are built once and shared read-only by
// the benchmarks, which report their speed in bytes of input so that both sides of a pair are
// measured alike. main registers the benchmarks by name, and the reporter picks up their medians
// under those same names while they run. The ratio table can be printed only after the run, and
// its names must match the registered ones exactly.
struct STInputs_ {
    std::string strGbk;     // ~8 MB of GBK text
    std::string strUtf8;    // the same text as UTF-8
    std::string strBytes;   // 16 MB of random bytes
    std::string strBase64;  // their Base64 text
};

// Mixed text: words of ASCII letters and runs of common Chinese characters
// (GB2312 level 1, B0A1..D7F9), about half of the bytes each. Fixed seed.
STInputs_ MakeInputs() {
    STInputs_ stIn;
    // The output of mt19937 is fixed by the C++ standard and is reduced here with %, so the text
    // does not depend on the standard library's distributions.
    std::mt19937 rng(936);
    // Checked only between runs, so the text ends slightly above 8388608 bytes and never in the
    // middle of a character.
    while (stIn.strGbk.size() < 8u << 20) {
        if (rng() % 2 == 0) {
            for (int n = 2 + rng() % 9; n > 0; --n)
                stIn.strGbk += static_cast<char>('a' + rng() % 26);
            stIn.strGbk += rng() % 8 == 0 ? ". " : " ";
        } else {
            for (int n = 1 + rng() % 12; n > 0; --n) {
                // Gives lead bytes B0 to D6. D7 is not drawn, as its row is only partly assigned
                // in GB2312, so each lead can take any trail byte from A1 to FE.
                const uint32_t unLead = 0xB0 + rng() % (0xD7 - 0xB0);
                stIn.strGbk += static_cast<char>(unLead);
                stIn.strGbk += static_cast<char>(0xA1 + rng() % 94);
            }
        }
    }
    char* lpszUtf8 = nullptr;
    // This converter reports success as 1 and hands over a block that the caller frees. On failure
    // strUtf8 stays empty.
    if (G_CharGbkToUtf8(stIn.strGbk.c_str(), &lpszUtf8) == 1) {
        stIn.strUtf8 = lpszUtf8;
        free(lpszUtf8);
    }
    // 16777216 bytes, zero bytes among them, so this input has to travel with its length. It
    // leaves one byte over after groups of three, so its Base64 text is 4 * 5592406 = 22369624
    // characters and ends in "==".
    stIn.strBytes.resize(16u << 20);
    for (char& ch : stIn.strBytes) ch = static_cast<char>(rng());
    char* lpszText = nullptr;
    int nLen = 0;
    // Success is 0 here, unlike the 1 of the GBK converters.
    if (G_base64Encode(reinterpret_cast<const unsigned char*>(stIn.strBytes.data()),
                       static_cast<uint32_t>(stIn.strBytes.size()), &lpszText, &nLen) == 0) {
        stIn.strBase64.assign(lpszText, nLen);
        free(lpszText);
    }
    return stIn;
}

// The static is built on the first call and reused afterwards.
const STInputs_& Inputs() {
    static const STInputs_ stIn = MakeInputs();
    return stIn;
}

// One iconv conversion of the whole input into a new block of unOutSize bytes.
void RunIconv(benchmark::State& state, const char* lpszTo, const char* lpszFrom,
              const std::string& strIn, size_t unOutSize) {
    // Opened once outside the timed loop, so the cost of looking up the conversion is not
    // measured.
    iconv_t hConv = iconv_open(lpszTo, lpszFrom);
    if (hConv == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv lacks the conversion");
        return;
    }
    for (auto _ : state) {
        char* pBlock = static_cast<char*>(malloc(unOutSize));
        // iconv advances these pointers and lowers the counts, so all four are set again on each
        // pass. pBlock keeps the start of the block for free.
        char* pIn = const_cast<char*>(strIn.data());
        size_t unInLeft = strIn.size();
        char* pOut = pBlock;
        size_t unOutLeft = unOutSize;
        // Null arguments return the descriptor to its initial state, so that nothing carries over
        // from the previous pass.
        iconv(hConv, nullptr, nullptr, nullptr, nullptr);
        // A full output buffer also gives -1, so unOutSize must cover the worst case for the
        // input.
        if (iconv(hConv, &pIn, &unInLeft, &pOut, &unOutLeft) == static_cast<size_t>(-1)) {
            state.SkipWithError("iconv failed");
        }
        // Makes the result count as used, so the compiler cannot drop the work that produced it.
        benchmark::DoNotOptimize(pBlock);
        free(pBlock);
    }
    iconv_close(hConv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strIn.size()));
}

void Utf8ToGbkCoopkit(benchmark::State& state) {
    const std::string& strIn = Inputs().strUtf8;
    for (auto _ : state) {
        char* lpszOut = nullptr;
        // The output pointer comes first here, the reverse of G_CharGbkToUtf8.
        if (G_CharUtf8ToGbk(&lpszOut, strIn.c_str()) != 1) state.SkipWithError("failed");
        benchmark::DoNotOptimize(lpszOut);
        free(lpszOut);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strIn.size()));
}

void Utf8ToGbkIconv(benchmark::State& state) {
    // GBK text is never longer than its UTF-8 form: ASCII stays at one byte and a Chinese
    // character shrinks from three to two.
    RunIconv(state, "CP936", "UTF-8", Inputs().strUtf8, Inputs().strUtf8.size() + 1);
}

void GbkToUtf8Coopkit(benchmark::State& state) {
    const std::string& strIn = Inputs().strGbk;
    for (auto _ : state) {
        char* lpszOut = nullptr;
        if (G_CharGbkToUtf8(strIn.c_str(), &lpszOut) != 1) state.SkipWithError("failed");
        benchmark::DoNotOptimize(lpszOut);
        free(lpszOut);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strIn.size()));
}

void GbkToUtf8Iconv(benchmark::State& state) {
    // A two-byte character grows to three bytes in UTF-8 and ASCII stays at one, so twice the
    // input is enough for this text.
    RunIconv(state, "UTF-8", "CP936", Inputs().strGbk, 2 * Inputs().strGbk.size() + 1);
}

void Utf8ToUcs2Coopkit(benchmark::State& state) {
    const std::string& strIn = Inputs().strUtf8;
    for (auto _ : state) {
        uint16_t* pun16Out = nullptr;
        // Success is a positive result here, not exactly 1.
        if (G_CharUtf8ToUni(strIn.c_str(), &pun16Out) <= 0) state.SkipWithError("failed");
        benchmark::DoNotOptimize(pun16Out);
        free(pun16Out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strIn.size()));
}

void Utf8ToUcs2Iconv(benchmark::State& state) {
    // ASCII is the worst case, with two output bytes for each input byte. Naming the byte order
    // keeps iconv from writing a byte order mark. The input has no characters beyond 16 bits, so
    // UTF-16 and UCS-2 agree on it.
    RunIconv(state, "UTF-16LE", "UTF-8", Inputs().strUtf8, 2 * (Inputs().strUtf8.size() + 1));
}

void Base64EncodeCoopkit(benchmark::State& state) {
    const std::string& strIn = Inputs().strBytes;
    for (auto _ : state) {
        char* lpszOut = nullptr;
        int nLen = 0;
        if (G_base64Encode(reinterpret_cast<const unsigned char*>(strIn.data()),
                           static_cast<uint32_t>(strIn.size()), &lpszOut, &nLen) != 0) {
            state.SkipWithError("failed");
        }
        benchmark::DoNotOptimize(lpszOut);
        free(lpszOut);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strIn.size()));
}

void Base64EncodeOpenssl(benchmark::State& state) {
    const std::string& strIn = Inputs().strBytes;
    for (auto _ : state) {
        // Rounds up to whole groups of three and adds the terminating NUL that EVP_EncodeBlock
        // writes: 4 bytes make 2 groups, so 8 characters plus 1.
        unsigned char* pOut = static_cast<unsigned char*>(malloc(4 * ((strIn.size() + 2) / 3) + 1));
        EVP_EncodeBlock(pOut, reinterpret_cast<const unsigned char*>(strIn.data()),
                        static_cast<int>(strIn.size()));
        benchmark::DoNotOptimize(pOut);
        free(pOut);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strIn.size()));
}

void Base64DecodeCoopkit(benchmark::State& state) {
    const std::string& strIn = Inputs().strBase64;
    for (auto _ : state) {
        unsigned char* pOut = nullptr;
        int nLen = 0;
        if (G_base64Decode(strIn.data(), static_cast<uint32_t>(strIn.size()), &pOut, &nLen) != 0) {
            state.SkipWithError("failed");
        }
        benchmark::DoNotOptimize(pOut);
        free(pOut);
    }
    // The rate counts Base64 characters read, about 22.4 MB a pass, not the 16.8 MB they decode
    // to.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strIn.size()));
}

void Base64DecodeOpenssl(benchmark::State& state) {
    const std::string& strIn = Inputs().strBase64;
    for (auto _ : state) {
        // EVP_DecodeBlock writes three bytes for each four characters and turns padding into zero
        // bytes, so "QQ==" still needs room for 3.
        unsigned char* pOut = static_cast<unsigned char*>(malloc(3 * (strIn.size() / 4) + 1));
        if (EVP_DecodeBlock(pOut, reinterpret_cast<const unsigned char*>(strIn.data()),
                            static_cast<int>(strIn.size())) < 0) {
            state.SkipWithError("failed");
        }
        benchmark::DoNotOptimize(pOut);
        free(pOut);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strIn.size()));
}

// Keeps the median MB/s of each benchmark for the ratio table.
class CRatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& vecRuns) override {
        for (const Run& run : vecRuns) {
            // Five repetitions also yield aggregates such as the mean and the standard deviation.
            // Only the median is kept, which one disturbed repetition hardly moves.
            if (run.aggregate_name != "median") continue;
            const auto it = run.counters.find("bytes_per_second");
            // function_name is the bare registered name, without suffixes for repetitions or
            // aggregates, so it can serve as the key that PrintRatios looks up. Dividing by 1e6
            // gives decimal megabytes.
            if (it != run.counters.end()) m_mapMBps[run.run_name.function_name] = it->second / 1e6;
        }
        ConsoleReporter::ReportRuns(vecRuns);
    }

    void PrintRatios() const {
        // Label, coopkit benchmark, anchor benchmark. A name that differs from the one registered
        // in main silently drops its row.
        static const char* const kPairs[][3] = {
            {"UTF-8 -> GBK", "Utf8ToGbk/coopkit", "Utf8ToGbk/iconv"},
            {"GBK -> UTF-8", "GbkToUtf8/coopkit", "GbkToUtf8/iconv"},
            {"UTF-8 -> UCS-2", "Utf8ToUcs2/coopkit", "Utf8ToUcs2/iconv"},
            {"Base64 encode", "Base64Encode/coopkit", "Base64Encode/openssl"},
            {"Base64 decode", "Base64Decode/coopkit", "Base64Decode/openssl"},
        };
        printf("\n%-16s %12s %12s %8s   (median MB/s of input)\n", "conversion", "coopkit",
               "anchor", "ratio");
        for (const auto& pair : kPairs) {
            const auto itOurs = m_mapMBps.find(pair[1]);
            const auto itAnchor = m_mapMBps.find(pair[2]);
            if (itOurs == m_mapMBps.end() || itAnchor == m_mapMBps.end()) continue;
            // Above 1 coopkit is faster: 3000 MB/s against 1500 prints 2.00.
            printf("%-16s %12.0f %12.0f %8.2f\n", pair[0], itOurs->second, itAnchor->second,
                   itOurs->second / itAnchor->second);
        }
    }

  private:
    std::map<std::string, double> m_mapMBps;
};

}  // namespace

int main(int argc, char** argv) {
    const struct {
        const char* lpszName;
        void (*pfnRun)(benchmark::State&);
    } kBenches[] = {
        {"Utf8ToGbk/coopkit", Utf8ToGbkCoopkit},
        {"Utf8ToGbk/iconv", Utf8ToGbkIconv},
        {"GbkToUtf8/coopkit", GbkToUtf8Coopkit},
        {"GbkToUtf8/iconv", GbkToUtf8Iconv},
        {"Utf8ToUcs2/coopkit", Utf8ToUcs2Coopkit},
        {"Utf8ToUcs2/iconv", Utf8ToUcs2Iconv},
        {"Base64Encode/coopkit", Base64EncodeCoopkit},
        {"Base64Encode/openssl", Base64EncodeOpenssl},
        {"Base64Decode/coopkit", Base64DecodeCoopkit},
        {"Base64Decode/openssl", Base64DecodeOpenssl},
    };
    // Builds the inputs now, so that the first benchmark does not pay for it.
    Inputs();
    for (const auto& bench : kBenches) {
        // Registering at run time allows names with a slash, which the BENCHMARK macro could not
        // take from a function name. It has to happen before RunSpecifiedBenchmarks.
        benchmark::RegisterBenchmark(bench.lpszName, bench.pfnRun)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
