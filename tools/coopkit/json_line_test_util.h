// Test helper: the common head of the tool's JSON lines,
//   {"time":"YYYY-MM-DDTHH:MM:SS.mmm+HH:MM","type":"TYPE",MEMBERS}
#ifndef COOPKIT_TOOLS_JSON_LINE_TEST_UTIL_H_
#define COOPKIT_TOOLS_JSON_LINE_TEST_UTIL_H_

#include <string>

namespace coopkit_tool_test {

// True when strText holds an ISO 8601 time with milliseconds and offset at unAt.
inline bool IsIsoTime(const std::string& strText, size_t unAt = 0) {
    const char kShape[] = "0000-00-00T00:00:00.000+00:00";
    if (strText.size() < unAt + sizeof(kShape) - 1) return false;
    for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
        char ch = strText[unAt + i];
        bool bOk = kShape[i] == '0'   ? (ch >= '0' && ch <= '9')
                   : kShape[i] == '+' ? (ch == '+' || ch == '-')
                                      : ch == kShape[i];
        if (!bOk) return false;
    }
    return true;
}

// Splits a JSON line into its time, its type and the members after them (without
// the closing brace); false when the line is not of that shape.
inline bool SplitJsonLine(const std::string& strLine, std::string* pstrTime, std::string* pstrType,
                          std::string* pstrMembers) {
    const std::string strHead = "{\"time\":\"";
    const size_t unTimeLen = 29;
    const std::string strTypeKey = "\",\"type\":\"";
    if (strLine.rfind(strHead, 0) != 0 || !IsIsoTime(strLine, strHead.size())) return false;
    size_t unAt = strHead.size() + unTimeLen;
    if (strLine.compare(unAt, strTypeKey.size(), strTypeKey) != 0) return false;
    size_t unType = unAt + strTypeKey.size();
    size_t unTypeEnd = strLine.find('"', unType);
    if (unTypeEnd == std::string::npos || strLine.back() != '}') return false;
    *pstrTime = strLine.substr(strHead.size(), unTimeLen);
    *pstrType = strLine.substr(unType, unTypeEnd - unType);
    size_t unMembers = unTypeEnd + 1;
    if (unMembers + 1 == strLine.size()) {
        pstrMembers->clear();
        return true;
    }
    if (strLine[unMembers] != ',') return false;
    *pstrMembers = strLine.substr(unMembers + 1, strLine.size() - unMembers - 2);
    return true;
}

}  // namespace coopkit_tool_test

#endif  // COOPKIT_TOOLS_JSON_LINE_TEST_UTIL_H_
