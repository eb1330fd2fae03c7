// Helpers shared by the log tests: files in a temporary directory and the
// configuration text the logger reads.
#ifndef COOPKIT_LOG_LOG_TEST_UTIL_H_
#define COOPKIT_LOG_LOG_TEST_UTIL_H_

#include <fstream>
#include <iterator>
#include <string>

namespace coopkit_log_test {

inline void WriteFile(const std::string& strPath, const std::string& strContent) {
    std::ofstream stream(strPath, std::ios::binary | std::ios::trunc);
    stream << strContent;
}

inline std::string ReadFile(const std::string& strPath) {
    std::ifstream stream(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// A configuration file: the declaration, then "opt" holding the given markup.
inline std::string ConfigText(const std::string& strBody) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opt>" + strBody + "</opt>\n";
}

// Markup of one element, or nothing when the element is to be missing.
inline std::string Element(const char* lpszName, const char* lpszText) {
    if (lpszText == nullptr) return "";
    return std::string("<") + lpszName + ">" + lpszText + "</" + lpszName + ">";
}

}  // namespace coopkit_log_test

#endif  // COOPKIT_LOG_LOG_TEST_UTIL_H_
