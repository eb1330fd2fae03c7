// Serializer throughput, path query and configuration import costs, through the
// public library as a host uses them.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "coopkit/xml.h"

using namespace GNS_COMMSOCKET;

namespace {

// About nBytes of XML: records with attributes, texts, nesting and comments.
std::string MakeDocument(size_t nBytes) {
    std::string strXml = "<?xml version='1.0' encoding='UTF-8'?><opt>";
    // The size is tested before each record is added, so the result overshoots nBytes by up to one
    // record plus the closing tail. A limit of 43 or less, the length of the opening text, gives
    // no records at all.
    for (int i = 0; strXml.size() < nBytes; ++i) {
        strXml += "<record id='" + std::to_string(i) + "' kind=\"sample\"><name>item " +
                  std::to_string(i) + "</name><value unit=ms>" + std::to_string(i * 7) +
                  "</value><!-- note --><empty/></record>";
    }
    // Level comes after all the records, as the last child of opt; BM_FindTreeNode looks it up
    // there.
    return strXml + "<Level>HIGH</Level></opt>";
}

void BM_Serialize(benchmark::State& state) {
    const std::string strXml = MakeDocument(1 << 20);
    // Parsed once, outside the timed loop, so only the serializing counts.
    THRD_TvkXMLElement* pRoot = THRD_TvkParseXML(strXml.c_str(), nullptr);
    int nLength = 0;
    for (auto _ : state) {
        char* lpszOut = THRD_TvkCreateXMLString(pRoot, static_cast<int>(state.range(0)), &nLength);
        benchmark::DoNotOptimize(lpszOut);
        // Each call hands over a new string; freeing it here is part of the measured time.
        free(lpszOut);
    }
    // Throughput is in bytes of output. The last nLength stands for each iteration, since the tree
    // and the indent argument do not change.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nLength);
    THRD_TvkDeleteRoot(pRoot);
}
BENCHMARK(BM_Serialize)->Arg(0)->Arg(1)->ArgName("indented");

void BM_FindTreeNode(benchmark::State& state) {
    std::string strXml = MakeDocument(static_cast<size_t>(state.range(0)));
    tagXMLElementOper oper;
    tagXMLElement doc;
    THRD_InitXmlFileAccessor(&oper, &doc);
    // Load takes a writable pointer, which is why strXml is not const here.
    oper.Load(&strXml[0], strXml.size(), &doc);
    for (auto _ : state) benchmark::DoNotOptimize(oper.FindTreeNode(&doc, "%r%t", "opt", "Level"));
    THRD_ReleaseXmlFileAccessor(&doc);
}
BENCHMARK(BM_FindTreeNode)->Arg(1 << 10)->Arg(1 << 16);

void BM_ImportConfig(benchmark::State& state) {
    const std::string strXml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<opt>\r\n\t<OutputMode>1</OutputMode>\r\n"
        "\t<Level>NORMAL|HIGH|ERROR|FATAL</Level>\r\n\t<Path>/var/log/app</Path>\r\n</opt>\r\n";
    // One byte more than the text, so that the memcpy below brings the terminator along; the
    // length passed to the import leaves it out.
    std::vector<char> buffer(strXml.size() + 1);
    tagXMLElementOper oper = {};
    tagXMLElement doc = {};
    for (auto _ : state) {
        // The import gets a writable buffer, so each iteration starts from a fresh copy, whose
        // cost is timed too.
        memcpy(buffer.data(), strXml.c_str(), buffer.size());
        benchmark::DoNotOptimize(Config_ImportXMLData(
            &oper, &doc, buffer.data(), static_cast<unsigned>(strXml.size()), nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strXml.size()));
    THRD_ReleaseXmlFileAccessor(&doc);
}
BENCHMARK(BM_ImportConfig);

}  // namespace

BENCHMARK_MAIN();
