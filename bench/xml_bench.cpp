// Parser throughput (MB/s of input): a 1 KB configuration document, a generated ~10 MB
// document of nested and wide elements with attributes, texts and comments, and one very
// wide element (100,000 children) to show that growing node arrays stays linear. Figures
// include freeing each tree, except for the "ParseOnly" run.
#include <stdio.h>

#include <string>

#include "benchmark/benchmark.h"
#include "coopkit/xml.h"

using namespace GNS_COMMSOCKET;

namespace {

std::string ConfigDocument() {
    std::string strXML =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- logging and endpoint settings of one process -->\n"
        "<opt>\n"
        "  <OutputMode>1</OutputMode>\n"
        "  <Level>31</Level>\n"
        "  <Path>/var/log/app</Path>\n";
    // Stopping at 940 leaves room for the 40-byte tail. The header is 176 bytes, ten lines of 70
    // bytes make 876, and the eleventh (i = 10, 72 bytes) makes 948, so the document ends at 988
    // bytes.
    for (int i = 0; strXML.size() < 940; i++) {
        // One element mixes the attribute forms: single quotes, double quotes, no quotes, and a
        // name without a value.
        strXML += "  <endpoint id='" + std::to_string(i) + "' port=\"" + std::to_string(8706 + i) +
                  "\" host=127.0.0.1 retry>peer " + std::to_string(i) + "</endpoint>\n";
    }
    strXML += "  <note><![CDATA[a < b]]></note>\n</opt>\n";
    return strXML;
}

// Sections of depth 6, each level holding several children with attributes and texts.
void AppendSection(std::string* pXML, int nDepth, int* pnCounter) {
    // The counter is shared by the whole recursion, so ids are unique and rise in document order,
    // a parent before its children.
    const int n = (*pnCounter)++;
    *pXML += "<level" + std::to_string(nDepth) + " id=\"" + std::to_string(n) + "\" name='item " +
             std::to_string(n) + "' enabled>";
    *pXML += "text of item " + std::to_string(n) + " with a few words";
    if (n % 7 == 0) *pXML += "<!-- comment " + std::to_string(n) + " -->";
    if (nDepth < 6) {
        // Three children per level give 1 + 3 + 9 + 27 + 81 + 243 = 364 sections for one call at
        // depth 1, and the 243 deepest hold four leaves each.
        for (int i = 0; i < 3; i++) AppendSection(pXML, nDepth + 1, pnCounter);
    } else {
        for (int i = 0; i < 4; i++) {
            *pXML += "<leaf k" + std::to_string(i) + "=" + std::to_string(i * n) + "/>";
        }
    }
    *pXML += "</level" + std::to_string(nDepth) + ">\n";
}

std::string LargeDocument() {
    std::string strXML = "<?xml version='1.0'?>\n<root>\n";
    // Kept across the calls, so the second top section starts at id 364 instead of repeating 0.
    // Only whole sections are added, so the text ends somewhat above 10 MB.
    int nCounter = 0;
    while (strXML.size() < 10 * 1024 * 1024) AppendSection(&strXML, 1, &nCounter);
    return strXML + "</root>\n";
}

std::string WideDocument() {
    std::string strXML = "<wide>";
    // The values have 488,890 digits in all, which makes the document 1,188,903 bytes long.
    for (int i = 0; i < 100000; i++) strXML += "<c v=" + std::to_string(i) + "/>";
    return strXML + "</wide>";
}

void ParseBench(benchmark::State& state, const std::string& strXML) {
    for (auto _ : state) {
        THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(strXML.c_str(), nullptr);
        // A failed parse ends the run with an error, so that no figure is reported for it.
        if (pRoot == nullptr) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(pRoot);
        THRD_TvkDeleteRoot(pRoot);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(strXML.size()));
    state.counters["input_bytes"] = static_cast<double>(strXML.size());
}

// The same without the freeing of each tree in the timed part.
void ParseOnlyBench(benchmark::State& state, const std::string& strXML) {
    for (auto _ : state) {
        THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(strXML.c_str(), nullptr);
        // The clock stops right after the parse, which keeps the null check and the freeing out of
        // the figure.
        state.PauseTiming();
        if (pRoot == nullptr) {
            state.SkipWithError("parse failed");
            break;
        }
        THRD_TvkDeleteRoot(pRoot);
        // Must come before the next iteration, or its parse would go untimed.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(strXML.size()));
}

void BM_XmlParseConfig1K(benchmark::State& state) {
    // Static because the library may call this function several times while it settles on an
    // iteration count; the text is built once, before the timed loop.
    static const std::string strXML = ConfigDocument();
    ParseBench(state, strXML);
}

void BM_XmlParseLarge10M(benchmark::State& state) {
    static const std::string strXML = LargeDocument();
    ParseBench(state, strXML);
}

void BM_XmlParseOnlyLarge10M(benchmark::State& state) {
    // A copy of its own, with the same content as in BM_XmlParseLarge10M, since the generator has
    // no random part; the two results can be compared directly.
    static const std::string strXML = LargeDocument();
    ParseOnlyBench(state, strXML);
}

void BM_XmlParseWide100K(benchmark::State& state) {
    static const std::string strXML = WideDocument();
    ParseBench(state, strXML);
}

}  // namespace

BENCHMARK(BM_XmlParseConfig1K);
BENCHMARK(BM_XmlParseLarge10M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlParseOnlyLarge10M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlParseWide100K)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
