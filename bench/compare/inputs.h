// Inputs of the comparison, generated from fixed seeds so that every run and every
// contender works on the same bytes.
#ifndef COOPKIT_BENCH_COMPARE_INPUTS_H_
#define COOPKIT_BENCH_COMPARE_INPUTS_H_

#include <string>

namespace compare {

struct STTextInputs_ {
    std::string strUtf8;     // 8 MiB: ~70 % Chinese characters, ASCII words, newlines
    std::string strGbk;      // the same text in GBK
    std::string strLogLine;  // one 89-byte UTF-8 log line
    std::string strBytes;    // 16 MiB of random bytes
};

// Built once; the UTF-8 form comes from glibc iconv, not from the code under test.
const STTextInputs_& TextInputs();

// A ~1 KB configuration document with a declaration.
std::string ConfigDocument();
// A ~10 MiB document of ~200k nested elements with quoted attributes, texts and a few
// comments.
std::string LargeDocument();
// One element holding nChildren empty child elements.
std::string WideDocument(int nChildren);

}  // namespace compare

#endif  // COOPKIT_BENCH_COMPARE_INPUTS_H_
