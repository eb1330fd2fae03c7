// What the logger will do with a configuration file, worked out the way
// TULOLogInit and the log calls work it out, without starting the logger or
// touching any log file. Shared by "log check" and "log".
#ifndef COOPKIT_TOOLS_LOG_CHECK_H_
#define COOPKIT_TOOLS_LOG_CHECK_H_

#include <string>
#include <vector>

namespace coopkit_cli {

struct CLogCheck {
    std::vector<std::string> m_vecReport;    // the explanation, one entry per printed line
    std::vector<std::string> m_vecProblems;  // why no line reaches a file, in the logger's order
    bool m_bStarts = false;                  // TULOLogInit will return 1
    unsigned int m_unMode = 1;               // output mode once started
    unsigned int m_unMask = 0;               // level mask once started
    std::string m_strDayFile;                // the file the logger opens today, when known
};

// Reads strConfig as the logger reads it and explains the outcome. Prints
// nothing: the library's own status lines are silenced while it reads.
CLogCheck CheckLogConfig(const std::string& strConfig);

// The level names of the mask's bits, joined by ", " ("every level" for ALL).
std::string LevelNames(unsigned int unMask);

// Runs "log check CONFIG" and "log tail ..."; argv[0] is "check" or "tail".
int RunLogCheck(int argc, char** argv);
int RunLogTail(int argc, char** argv);

}  // namespace coopkit_cli

#endif  // COOPKIT_TOOLS_LOG_CHECK_H_
