// log check: explains what the logger will make of a configuration file. The
// texts come from the library's own CLogCfg; the file is parsed once more
// through the same import call to tell where each text came from.
#include "tools/coopkit/log_check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "coopkit/coopkit.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"

namespace coopkit_cli {

namespace {

using namespace GNS_COMMSOCKET;

// The logger's limits (see log.h and the log writer).
constexpr size_t kConfigPathLimit = 260;       // configuration paths are shorter
constexpr long long kConfigMaxBytes = 102399;  // a configuration file holds at most this
constexpr size_t kLogPathMax = 255;            // a log file path fits 256 bytes with its NUL
constexpr int kMaxPieces = 100;                // OutputMode pieces read, empty ones counted
constexpr unsigned int kModeFile = 1;
// The value is the FILE bit 0x1 plus the DLT bit 0x4 of kOutputWords.
constexpr unsigned int kModeDefault = 5;  // FILE and DLT, when OutputMode gives no text
constexpr unsigned int kMaskAll = 0xffff;
// The longest roll-over number the random generator gives, 2^31-1.
constexpr size_t kRollOverNumberDigits = 10;

// Pairs a word of the configuration with the bit it sets. Output words are compared with a whole
// piece of the text, level words are searched for inside it.
struct CWordBit {
    const char* lpszWord;
    unsigned int unBit;
};

// ALL has no entry, because it replaces the whole mask instead of adding a bit; CheckLevel looks
// for it separately. The order of the entries is the order in which LevelNames lists them.
const CWordBit kLevelWords[] = {
    {"NORMAL", 0x1}, {"HIGH", 0x2}, {"HEAVY", 0x4}, {"ERROR", 0x8}, {"FATAL", 0x10}};
const CWordBit kOutputWords[] = {{"FILE", 0x1}, {"STDOUT", 0x2}, {"DLT", 0x4}, {"ONLINE", 0x8}};

const char kLevelWordList[] = "NORMAL, HIGH, HEAVY, ERROR, FATAL, ALL";
const char kOutputWordList[] = "FILE, STDOUT, DLT, ONLINE";

// Sends the library's status lines ("LoadConfig 5, 0", the path) to /dev/null
// while it lives, so that the report alone reaches the user.
class CQuietStdout {
  public:
    CQuietStdout() {
        // Text already buffered belongs to the user and has to leave before the descriptor
        // changes.
        fflush(stdout);
        m_nSaved = dup(STDOUT_FILENO);
        int nNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (nNull >= 0) {
            // Replaces the descriptor beneath stdio, so the library's output is caught whichever
            // way it writes to standard output. If /dev/null cannot be opened, standard output
            // stays as it was.
            dup2(nNull, STDOUT_FILENO);
            close(nNull);
        }
    }
    ~CQuietStdout() {
        // Flushed while /dev/null is still in place. After the switch back, text the library left
        // in the buffer would show up in the report.
        fflush(stdout);
        if (m_nSaved >= 0) {
            dup2(m_nSaved, STDOUT_FILENO);
            close(m_nSaved);
        }
    }
    // A copy would restore and close the same saved descriptor a second time.
    CQuietStdout(const CQuietStdout&) = delete;
    CQuietStdout& operator=(const CQuietStdout&) = delete;

  private:
    int m_nSaved = -1;
};

std::string Quoted(const std::string& strText) {
    return "\"" + strText + "\"";
}

std::string Hex(unsigned int unValue) {
    // The longest result, 0xffffffff, takes 11 bytes with its NUL.
    char szHex[16];
    snprintf(szHex, sizeof(szHex), "0x%x", unValue);
    return szHex;
}

std::string Upper(std::string strText) {
    // toupper is undefined for negative values other than EOF, so a char above 127 must pass
    // through unsigned char first.
    for (char& ch : strText) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return strText;
}

std::string Trimmed(const std::string& strText) {
    size_t unStart = strText.find_first_not_of(" \t\r\n");
    // Text of nothing but white space has no first character to keep and gives an empty string.
    if (unStart == std::string::npos) return "";
    size_t unEnd = strText.find_last_not_of(" \t\r\n");
    return strText.substr(unStart, unEnd - unStart + 1);
}

std::string ModeNames(unsigned int unMode) {
    std::string strNames;
    for (const CWordBit& stWord : kOutputWords) {
        // Mode 5 gives "FILE|DLT". Bits without a word are passed over, so mode 0 gives an empty
        // string.
        if ((unMode & stWord.unBit) == 0) continue;
        if (!strNames.empty()) strNames += '|';
        strNames += stWord.lpszWord;
    }
    return strNames;
}

// Retraces the logger's reading of the file up to the parse and says where it
// stops; empty when the text parses. pstrText gets the bytes read.
std::string ExplainRead(const std::string& strConfig, std::string* pstrText) {
    // 259 characters is the longest path that passes.
    if (strConfig.size() >= kConfigPathLimit) {
        return "the configuration path has " + std::to_string(strConfig.size()) +
               " characters; the logger takes at most " + std::to_string(kConfigPathLimit - 1);
    }
    FILE* pFile = fopen(strConfig.c_str(), "rb");
    if (pFile == nullptr) return "cannot open " + strConfig + ": " + strerror(errno);
    struct stat stInfo;
    long long nSize = fstat(fileno(pFile), &stInfo) == 0 ? stInfo.st_size : -1;
    // From here on a reason is stored, not returned, so that each path reaches the fclose below.
    std::string strWhy;
    if (nSize < 1) {
        strWhy = "the configuration file is empty";
    } else if (nSize > kConfigMaxBytes) {
        strWhy = "the configuration file has " + std::to_string(nSize) +
                 " bytes; the logger reads at most " + std::to_string(kConfigMaxBytes);
    } else {
        pstrText->assign(static_cast<size_t>(nSize), '\0');
        // The string was sized from fstat, so a file that shrank since then gives a short read and
        // is reported instead of being parsed with zero bytes at its end.
        if (fread(&(*pstrText)[0], 1, pstrText->size(), pFile) != pstrText->size()) {
            strWhy = "cannot read " + strConfig + " to its end";
        }
    }
    fclose(pFile);
    return strWhy;
}

// Where the text of one element comes from: the logger takes the string that
// begins the element's first node, which is the text only when the content
// begins with text. Returns what the text is when it is not the element's
// text (for the one-line reason), else "".
std::string ExplainSource(tagXMLElementOper& stOper, tagXMLElement& stDoc,
                          THRD_TvkXMLElement* pRoot, const char* lpszElement,
                          std::vector<std::string>* pvecReport) {
    // The lookup takes a writable char pointer, so it gets a copy of the name and not the literal.
    std::string strName = lpszElement;
    THRD_TvkXMLNode* pChild = stOper.FindChildNode(&strName[0], pRoot, &stDoc);
    if (pChild == nullptr) return "";
    // Here the name was found on opt itself, as in <opt Level="ALL">. The logger gets no text from
    // that, so there is a hint for the report but no origin to return.
    if (pChild->eType == XML_NODE_ATTRIBUTE) {
        pvecReport->push_back("  " + strName +
                              " is an attribute of opt; the logger reads only an "
                              "element: write <" +
                              strName + ">...</" + strName + ">");
        return "";
    }
    const char* lpszFormat = "%r%t";
    THRD_TvkXMLNode* pNode = stOper.FindTreeNode(&stDoc, lpszFormat, "opt", lpszElement);
    if (pNode == nullptr) return "";
    std::string strHow, strOrigin;
    switch (pNode->eType) {
        case XML_NODE_ATTRIBUTE: {
            const auto* pAttr = static_cast<const THRD_TvkXMLAttribute*>(pNode->pRecord);
            std::string strValue = pAttr->lpszValue != nullptr ? pAttr->lpszValue : "";
            // The parser leaves the quotes on the value, and they must not end up in the suggested
            // element: "FILE" with its quotes has 6 characters, and substr(1, 4) leaves FILE. The
            // size test keeps a lone quote from counting as both ends.
            if (strValue.size() >= 2 && (strValue[0] == '"' || strValue[0] == '\'') &&
                strValue.back() == strValue[0]) {
                strValue = strValue.substr(1, strValue.size() - 2);
            }
            strHow = "  the value is an attribute (" + std::string(pAttr->lpszName) + "=" +
                     (pAttr->lpszValue != nullptr ? pAttr->lpszValue : "") +
                     "); the logger reads the attribute's name instead: write <" + strName + ">" +
                     strValue + "</" + strName + ">";
            strOrigin = "the name of the attribute " + std::string(pAttr->lpszName) + "=" +
                        (pAttr->lpszValue != nullptr ? pAttr->lpszValue : "");
            break;
        }
        case XML_NODE_ELEMENT: {
            const auto* pElem = static_cast<const THRD_TvkXMLElement*>(pNode->pRecord);
            strHow = "  <" + strName + "> begins with the element <" +
                     std::string(pElem->lpszName != nullptr ? pElem->lpszName : "") +
                     ">; the logger reads that element's name instead: put the text first";
            strOrigin = "the name of the element that begins <" + strName + ">";
            break;
        }
        case XML_NODE_CLEAR: {
            const auto* pClear = static_cast<const THRD_TvkXMLClear*>(pNode->pRecord);
            strHow = "  <" + strName + "> begins with a section opened by " +
                     Quoted(pClear->lpszOpen != nullptr ? pClear->lpszOpen : "") +
                     "; the logger reads that marker instead: put plain text first";
            strOrigin = "the marker of the section that begins <" + strName + ">";
            break;
        }
        // Plain text is what the logger expects, so there is nothing to explain.
        default:
            return "";
    }
    // The advice goes into the report, while the shorter origin goes back to the caller, which may
    // add it to a problem line.
    pvecReport->push_back(strHow);
    return strOrigin;
}

// The header line of one element: its text, or why there is none.
std::string ElementLine(tagXMLElementOper& stOper, tagXMLElement& stDoc, THRD_TvkXMLElement* pRoot,
                        const char* lpszElement, const std::string& strText) {
    std::string strLine = std::string(lpszElement) + ": ";
    if (!strText.empty()) return strLine + Quoted(strText);
    std::string strName = lpszElement;
    // pRoot is null when the declaration or the root was not found, or when the tool could not
    // parse the file again; the element then counts as missing.
    THRD_TvkXMLNode* pChild =
        pRoot != nullptr ? stOper.FindChildNode(&strName[0], pRoot, &stDoc) : nullptr;
    // An element that exists without text is told apart from one that is absent. An attribute of
    // the same name counts as missing, since the logger does not read it.
    if (pChild != nullptr && pChild->eType == XML_NODE_ELEMENT) return strLine + "none (empty)";
    return strLine + "none (missing)";
}

// The output mode LoadCfg sets, with one report line per piece of the text.
unsigned int CheckOutputMode(const std::string& strText, std::vector<std::string>* pvecReport,
                             std::vector<std::string>* pvecProblems) {
    std::vector<std::string>& vecReport = *pvecReport;
    if (strText.empty()) {
        vecReport.push_back("  output mode 5 (FILE|DLT): the logger's choice without a text");
        pvecProblems->push_back(
            "OutputMode is missing, which gives mode 5 (FILE|DLT); the logger writes its file "
            "only when OutputMode is FILE alone");
        return kModeDefault;
    }
    // The library splits the text; its pieces decide the mode.
    std::set<std::string> setPieces;
    // The set drops repeated pieces, which changes nothing in the mode because the bits are
    // combined with OR.
    SplitString(setPieces, strText);
    unsigned int unMode = 0;
    for (const std::string& strPiece : setPieces) {
        for (const CWordBit& stWord : kOutputWords) {
            // The comparison is exact, so " FILE" or "file" sets no bit. FILE|STDOUT gives 0x1 |
            // 0x2 = 3.
            if (strPiece == stWord.lpszWord) unMode |= stWord.unBit;
        }
    }

    // The pieces once more, in the order written, to say what became of each.
    std::set<std::string> setSeen;
    std::string strSuggested;
    size_t unStart = 0;
    for (int nPiece = 0;; ++nPiece) {
        // The counter advances for empty pieces too, so a run of bars uses up the limit as fast as
        // words do.
        if (nPiece == kMaxPieces) {
            vecReport.push_back("  the text after the 100th piece is not read");
            break;
        }
        // For "FILE||DLT" the first piece ends at the bar at 4, the second is empty and gets no
        // line, and the third starts at 6 and runs to the end, where no further bar stops the
        // loop.
        size_t unBar = strText.find('|', unStart);
        std::string strPiece = strText.substr(
            unStart, unBar == std::string::npos ? std::string::npos : unBar - unStart);
        if (!strPiece.empty()) {
            std::string strClean = Upper(Trimmed(strPiece));
            if (!strClean.empty()) {
                // Collects the text as it was probably meant, trimmed and in upper case: "
                // file|dlt" becomes "FILE|DLT". It is used below when no piece was recognised.
                if (!strSuggested.empty()) strSuggested += '|';
                strSuggested += strClean;
            }
            bool bWord = false, bNearWord = false;
            for (const CWordBit& stWord : kOutputWords) {
                if (strPiece == stWord.lpszWord) bWord = true;
                if (strClean == stWord.lpszWord) bNearWord = true;
            }
            std::string strLine = "  " + Quoted(strPiece);
            // insert reports false in second when the piece was seen before. Pieces are compared
            // as written, so "FILE" and " FILE" are two different ones.
            if (!setSeen.insert(strPiece).second) {
                strLine += bWord ? ": repeated, counted once" : " ignored: repeated";
            } else if (bWord) {
                // The order of the tests picks the reason shown: a piece with both faults, such as
                // " file", is explained by its spaces, and wrong case is named when there are no
                // spaces to blame.
                strLine += ": recognised";
            } else if (bNearWord && Trimmed(strPiece) != strPiece) {
                strLine += " ignored: the spaces are part of the word";
            } else if (bNearWord) {
                strLine += " ignored: output words are upper case";
            } else {
                strLine += " ignored: not an output word (" + std::string(kOutputWordList) + ")";
            }
            vecReport.push_back(strLine);
        }
        if (unBar == std::string::npos) break;
        unStart = unBar + 1;
    }

    // No problem is recorded here, because the start-up mode is FILE and lines still reach the
    // file; the report merely explains why.
    if (unMode == 0) {
        vecReport.push_back(
            "  output mode 1 (FILE): no word recognised, so the mode keeps its start-up value");
        // Shown when cleaning up changes the text. "file|dlt" would become FILE|DLT with mode 5,
        // and correcting the spelling would then stop the file output, which the hint says. "foo"
        // would become FOO, still no word, and stay at mode 1.
        if (!strSuggested.empty() && strSuggested != strText) {
            std::set<std::string> setMeant;
            SplitString(setMeant, strSuggested);
            unsigned int unMeant = 0;
            for (const std::string& strPiece : setMeant) {
                for (const CWordBit& stWord : kOutputWords) {
                    if (strPiece == stWord.lpszWord) unMeant |= stWord.unBit;
                }
            }
            std::string strLine = "  (written as " + strSuggested + " it would give mode " +
                                  std::to_string(unMeant == 0 ? kModeFile : unMeant);
            if (unMeant != 0 && unMeant != kModeFile) strLine += ", and then nothing is written";
            vecReport.push_back(strLine + ")");
        }
        return kModeFile;
    }
    // Among the recognised modes this is the one that adds no problem, as any further word next to
    // FILE stops the file from being written.
    if (unMode == kModeFile) {
        vecReport.push_back("  output mode 1 (FILE): lines go to the file");
        return unMode;
    }
    vecReport.push_back("  output mode " + std::to_string(unMode) + " (" + ModeNames(unMode) +
                        "): the file is written only in mode 1 (FILE alone), and the logger "
                        "has no other channel");
    pvecProblems->push_back("output mode " + std::to_string(unMode) + " (" + ModeNames(unMode) +
                            "): the logger writes its file only when OutputMode is FILE "
                            "alone, and writes nothing elsewhere");
    return unMode;
}

// The level mask LoadCfg sets. Level words count anywhere in the text, so the
// report goes through the text's runs of letters and digits one by one.
unsigned int CheckLevel(const std::string& strText, const std::string& strOrigin,
                        std::vector<std::string>* pvecReport,
                        std::vector<std::string>* pvecProblems) {
    std::vector<std::string>& vecReport = *pvecReport;
    if (strText.empty()) {
        vecReport.push_back("  level mask 0: nothing is logged");
        pvecProblems->push_back(
            "Level is missing, so the level mask stays 0 and no "
            "line is logged");
        return 0;
    }
    unsigned int unMask = 0;
    for (const CWordBit& stWord : kLevelWords) {
        // Searches for the word anywhere, so "HIGHER" sets the HIGH bit and "NORMAL|ERROR" gives
        // 0x1 | 0x8 = 0x9.
        if (strText.find(stWord.lpszWord) != std::string::npos) unMask |= stWord.unBit;
    }
    // Replaces what the loop gathered. A longer word counts as well: "SMALL" contains ALL and
    // gives 0xffff.
    if (strText.find("ALL") != std::string::npos) unMask = kMaskAll;

    size_t unPos = 0;
    while (unPos < strText.size()) {
        // Level words consist of letters alone, so a match cannot cross a separator. Reporting
        // token by token thus accounts for each bit found in the whole text.
        auto fnInWord = [](char ch) {
            return isalnum(static_cast<unsigned char>(ch)) || ch == '_';
        };
        if (!fnInWord(strText[unPos])) {
            ++unPos;
            continue;
        }
        // In "HIGH,FATAL" the first token spans 0 to 4, the comma at 4 is skipped, and the second
        // spans 5 to 10. unPos moves to the end of the token before the checks, so the loop always
        // advances.
        size_t unEnd = unPos;
        while (unEnd < strText.size() && fnInWord(strText[unEnd])) ++unEnd;
        std::string strToken = strText.substr(unPos, unEnd - unPos);
        unPos = unEnd;
        // Lists the level words inside this token. It equals the token just when the token is one
        // exact word; "HIGHERROR" yields "HIGH, ERROR" and is reported as holding them.
        std::string strFound;
        for (const CWordBit& stWord : kLevelWords) {
            if (strToken.find(stWord.lpszWord) == std::string::npos) continue;
            if (!strFound.empty()) strFound += ", ";
            strFound += stWord.lpszWord;
        }
        bool bAll = strToken.find("ALL") != std::string::npos;
        std::string strLine = "  " + Quoted(strToken);
        if (bAll && strToken != "ALL") {
            strLine += ": holds ALL, which takes every level";
        } else if (bAll) {
            strLine += ": every level";
        } else if (!strFound.empty()) {
            strLine += strToken == strFound ? ": recognised" : ": holds " + strFound;
        } else {
            std::string strUpper = Upper(strToken);
            // Repeats the search in upper case to tell a wrongly cased word such as "high" from
            // one that is no level at all.
            bool bNear = strUpper.find("ALL") != std::string::npos;
            for (const CWordBit& stWord : kLevelWords) {
                bNear = bNear || strUpper.find(stWord.lpszWord) != std::string::npos;
            }
            strLine += bNear ? " ignored: level words are upper case"
                             : " ignored: not a level word (" + std::string(kLevelWordList) + ")";
        }
        vecReport.push_back(strLine);
    }

    if (unMask != 0) {
        vecReport.push_back("  level mask " + Hex(unMask) + ": " + LevelNames(unMask));
        return unMask;
    }
    vecReport.push_back(
        "  level mask 0: no level word, so the mask keeps its start-up value and nothing is "
        "logged");
    // The origin tells the reader that the quoted text is, for example, an attribute's name, which
    // would be puzzling without it.
    pvecProblems->push_back("the level mask stays 0: Level " + Quoted(strText) +
                            (strOrigin.empty() ? "" : " (" + strOrigin + ")") +
                            " names no level (" + kLevelWordList + ", in upper case)");
    return 0;
}

// The directory and the two kinds of file the logger makes in it; problems that
// stop TULOLogInit go to pvecInit.
void CheckDirectory(const std::string& strDir, CLogCheck* pCheck,
                    std::vector<std::string>* pvecInit) {
    std::vector<std::string>& vecReport = pCheck->m_vecReport;
    if (strDir.empty()) {
        pvecInit->push_back("Path is missing, so TULOLogInit fails (\"GetLogPath failed\")");
        return;
    }
    if (strDir[0] != '/') {
        char szCwd[4096];
        std::string strCwd = getcwd(szCwd, sizeof(szCwd)) != nullptr ? szCwd : "?";
        vecReport.push_back(
            "  relative: taken from the working directory of the process that logs (here " +
            strCwd + ")");
    }
    // The root directory "/" is one character long and is left out, since its slash is the whole
    // path.
    if (strDir.size() > 1 && strDir.back() == '/') {
        vecReport.push_back(
            "  ends with \"/\": the file names follow another \"/\", which the system reads as "
            "one");
    }

    STTimeInfo_ stNow = {};
    G_TimeGet(&stNow);
    // Kept in the result because RunLogCheck names this file when it finds no problem.
    pCheck->m_strDayFile = DayLogFile(strDir);
    const std::string& strDay = pCheck->m_strDayFile;
    // The longest roll-over name has a two-digit month and day and the
    // largest number the generator gives.
    size_t unRollLen = strDir.size() + std::to_string(stNow.un16Year).size() +
                       strlen("/-12-31-.log") + kRollOverNumberDigits;
    std::string strDayLine =
        "  day file " + strDay + " (" + std::to_string(strDay.size()) + " characters)";
    std::string strRollLine = "  roll-over files " + strDir + "/" + std::to_string(stNow.un16Year) +
                              "-" + std::to_string(stNow.un8Month) + "-" +
                              std::to_string(stNow.un8Day) + "-N.log (up to " +
                              std::to_string(unRollLen) + " characters)";
    // The lengths are checked before the file system is asked, so a path that is too long is
    // reported as such, whether or not the directory exists.
    if (strDay.size() > kLogPathMax) {
        vecReport.push_back(strDayLine + ": longer than the logger's 255");
        pvecInit->push_back("the day file's path " + strDay + " has " +
                            std::to_string(strDay.size()) +
                            " characters, more than the logger's 255, so TULOLogInit returns 0");
        return;
    }
    if (unRollLen > kLogPathMax) {
        vecReport.push_back(strRollLine + ": longer than the logger's 255");
        pvecInit->push_back("a roll-over file's path in " + strDir + " may have " +
                            std::to_string(unRollLen) +
                            " characters, more than the logger's 255, so it refuses the "
                            "directory at start");
        return;
    }

    struct stat stInfo;
    if (stat(strDir.c_str(), &stInfo) != 0) {
        // Saved first, because the string building that follows may change errno.
        int nErr = errno;
        std::string strWhy = nErr == ENOENT ? "the directory " + strDir +
                                                  " does not exist (the logger does not make it)"
                                            : "cannot reach " + strDir + ": " + strerror(nErr);
        // Spaces inside the Path element are kept, so " /var/log" is a different, relative path.
        // The hint appears when the directory is not found and has such spaces.
        if (nErr == ENOENT && Trimmed(strDir) != strDir) {
            strWhy += "; the spaces around it are part of the path";
        }
        vecReport.push_back("  directory: " + std::string(strerror(nErr)));
        pvecInit->push_back(strWhy + ", so TULOLogInit returns 0");
        return;
    }
    if (!S_ISDIR(stInfo.st_mode)) {
        vecReport.push_back("  directory: not a directory");
        pvecInit->push_back(strDir + " is not a directory, so TULOLogInit returns 0");
        return;
    }
    // Making a file in a directory takes both write and search permission.
    bool bDirWritable = access(strDir.c_str(), W_OK | X_OK) == 0;
    vecReport.push_back(bDirWritable ? "  directory exists and is writable"
                                     : "  directory exists but is not writable");
    struct stat stDay;
    bool bDayExists = stat(strDay.c_str(), &stDay) == 0;
    // A directory or device under the day file's name cannot serve as the log, so it is turned
    // away before its permissions are looked at.
    if (bDayExists && !S_ISREG(stDay.st_mode)) {
        pvecInit->push_back("the day file " + strDay +
                            " exists but is not a file, so TULOLogInit returns 0");
        return;
    }
    if (bDayExists && access(strDay.c_str(), W_OK) != 0) {
        pvecInit->push_back("the day file " + strDay + " is not writable (" + strerror(errno) +
                            "), so TULOLogInit returns 0");
        return;
    }
    // An unwritable directory stops the start just when the day file has yet to be made. If the
    // file exists and is writable, logging begins, and the last report line warns about the
    // roll-over instead.
    if (!bDayExists && !bDirWritable) {
        pvecInit->push_back("the directory " + strDir +
                            " is not writable, so the day file cannot be made and TULOLogInit "
                            "returns 0");
        return;
    }
    vecReport.push_back(strDayLine + (bDayExists ? ": exists (" + std::to_string(stDay.st_size) +
                                                       " bytes), lines are appended"
                                                 : ": made at start"));
    vecReport.push_back(strRollLine + (bDirWritable ? ""
                                                    : ": cannot be made, so at 10 MiB file "
                                                      "output stops"));
}

}  // namespace

std::string LevelNames(unsigned int unMask) {
    // All sixteen bits are needed for this answer: 0xffff gives "every level", while 0x1f lists
    // the five names. Mask 0 gives an empty string.
    if ((unMask & kMaskAll) == kMaskAll) return "every level";
    std::string strNames;
    for (const CWordBit& stWord : kLevelWords) {
        if ((unMask & stWord.unBit) == 0) continue;
        if (!strNames.empty()) strNames += ", ";
        strNames += stWord.lpszWord;
    }
    return strNames;
}

CLogCheck CheckLogConfig(const std::string& strConfig) {
    CLogCheck stCheck;
    // Checked first, so a missing file gets a plain answer and the library is not asked to load
    // it.
    if (access(strConfig.c_str(), F_OK) != 0) {
        stCheck.m_vecReport.push_back("config " + strConfig + ": " + strerror(errno));
        stCheck.m_vecProblems.push_back("the configuration " + strConfig +
                                        " cannot be found, so TULOLogInit returns 0");
        return stCheck;
    }
    // The library's own reading decides; the tool's reading only explains it.
    CLogCfg objCfg;
    int nLoad;
    {
        // The enclosing block ends the redirection right after the load, so what is printed later
        // is visible again.
        CQuietStdout quiet;
        nLoad = objCfg.LoadConfig(strConfig.c_str());
    }
    std::string strText;
    std::string strWhy = ExplainRead(strConfig, &strText);

    tagXMLElementOper stOper;
    tagXMLElement stDoc;
    // Cleared so that the release call further down meets empty structures even when no import was
    // run.
    memset(&stOper, 0, sizeof(stOper));
    memset(&stDoc, 0, sizeof(stDoc));
    bool bParsed = false;
    if (strWhy.empty()) {
        char szError[64] = "";
        std::string strCopy = strText;
        // The import works on a writable copy that ends in a NUL, while the length passed to it
        // leaves that byte out.
        strCopy.push_back('\0');
        bParsed = Config_ImportXMLData(&stOper, &stDoc, &strCopy[0],
                                       static_cast<unsigned>(strText.size()), szError) != 0;
        if (!bParsed) {
            // The position comes from a global of the library, so it has to be read before another
            // parse takes place.
            strWhy = std::string("the configuration is not XML the logger can read: ") + szError +
                     " at line " + std::to_string(g_GLogger_Results.nLine) + ", column " +
                     std::to_string(g_GLogger_Results.nColumn);
        }
    }
    // The library must both return nonzero from LoadConfig and report success; the two cases name
    // different steps of TULOLogInit. If the tool's own reading found no fault, a general reason
    // is used.
    if (nLoad == 0 || !objCfg.LoadSuccess()) {
        if (strWhy.empty()) strWhy = "the logger cannot load the configuration";
        stCheck.m_vecReport.push_back("config " + strConfig + ": not loaded");
        stCheck.m_vecProblems.push_back(
            strWhy + (nLoad == 0 ? ", so TULOLogInit fails (\"LoadConfig failed\")"
                                 : ", so TULOLogInit fails (\"LoadCfg failed\")"));
        // The document is released on this early way out as well as on the normal one.
        THRD_ReleaseXmlFileAccessor(&stDoc);
        return stCheck;
    }
    stCheck.m_vecReport.push_back("config " + strConfig + ": " + std::to_string(strText.size()) +
                                  " bytes, loaded");

    // Without the declaration and the root element every query finds nothing.
    // The texts are the library's; the tool's own parse only says where they
    // came from, and cannot when the file changed between the two readings.
    THRD_TvkXMLElement* pRoot = nullptr;
    std::string strNoRoot;
    if (!bParsed) {
        stCheck.m_vecReport.push_back(
            "  (the file changed while it was checked: where each "
            "text came from is not known)");
    } else if (stOper.GetFileHead(nullptr, nullptr, &stDoc) == nullptr) {
        strNoRoot =
            "no XML declaration with a value last (<?xml version=\"1.0\" "
            "encoding=\"UTF-8\"?>) begins the file: the logger finds nothing in it";
    } else {
        std::string strRoot = "opt";
        pRoot = stOper.GetRootElem(&strRoot[0], &stDoc);
        if (pRoot == nullptr) {
            strNoRoot =
                "no root element opt follows the declaration: the logger finds nothing "
                "in the file";
        }
    }
    if (!strNoRoot.empty()) stCheck.m_vecReport.push_back("  " + strNoRoot);

    std::string strMode, strLevel, strDir;
    objCfg.GetOutputDst(strMode);
    objCfg.GetPrintLevel(strLevel);
    objCfg.GetLogPath(strDir);
    // Kept apart because the elements are checked in another order than the one in which their
    // problems have to be listed at the end.
    std::vector<std::string> vecInit, vecLevel, vecMode;
    std::vector<std::string>& vecReport = stCheck.m_vecReport;
    if (!strNoRoot.empty()) {
        // Recorded as a start problem at once: without a root no Path can be found, whatever the
        // rest of the file holds.
        vecInit.push_back(strNoRoot +
                          ", so it has no Path and TULOLogInit fails "
                          "(\"GetLogPath failed\")");
    }

    vecReport.push_back(ElementLine(stOper, stDoc, pRoot, "OutputMode", strMode));
    // The returned origin is not needed here, since no problem line about the mode quotes the
    // text; the call adds its hint to the report.
    if (pRoot != nullptr) ExplainSource(stOper, stDoc, pRoot, "OutputMode", &vecReport);
    stCheck.m_unMode = CheckOutputMode(strMode, &vecReport, &vecMode);

    vecReport.push_back(ElementLine(stOper, stDoc, pRoot, "Level", strLevel));
    std::string strLevelOrigin;
    if (pRoot != nullptr) strLevelOrigin = ExplainSource(stOper, stDoc, pRoot, "Level", &vecReport);
    stCheck.m_unMask = CheckLevel(strLevel, strLevelOrigin, &vecReport, &vecLevel);

    vecReport.push_back(ElementLine(stOper, stDoc, pRoot, "Path", strDir));
    // Without a root the reason is already in vecInit, and checking the empty directory would add
    // a second one saying that Path is missing.
    if (strNoRoot.empty()) {
        std::string strOrigin;
        if (pRoot != nullptr) strOrigin = ExplainSource(stOper, stDoc, pRoot, "Path", &vecReport);
        CheckDirectory(strDir, &stCheck, &vecInit);
        if (!vecInit.empty() && !strOrigin.empty()) {
            // Goes on the first entry, because RunLogCheck repeats that one in its closing failure
            // message.
            vecInit.front() += "; Path " + Quoted(strDir) + " is " + strOrigin;
        }
    }
    THRD_ReleaseXmlFileAccessor(&stDoc);

    // In the logger's order: the start, the level filter of each call, then
    // the output mode when the line is written.
    stCheck.m_bStarts = vecInit.empty();
    stCheck.m_vecProblems = vecInit;
    stCheck.m_vecProblems.insert(stCheck.m_vecProblems.end(), vecLevel.begin(), vecLevel.end());
    stCheck.m_vecProblems.insert(stCheck.m_vecProblems.end(), vecMode.begin(), vecMode.end());
    return stCheck;
}

int RunLogCheck(int argc, char** argv) {
    static const CCommand s_stCmd = {"log check", "", kLogUsage, nullptr};
    CArgs args;
    if (!args.Parse(argc, argv, {})) return UsageError(s_stCmd, args.m_strError);
    if (args.m_vecPositional.size() != 1) {
        return UsageError(s_stCmd,
                          args.m_vecPositional.empty() ? "no CONFIG given" : "takes one CONFIG");
    }
    CLogCheck stCheck = CheckLogConfig(args.m_vecPositional[0]);
    // The report is printed before the verdict in either case, so the reasons stand above the
    // conclusion.
    for (const std::string& strLine : stCheck.m_vecReport) PrintLine(strLine);
    if (stCheck.m_vecProblems.empty()) {
        // Without problems the mask is not 0, the mode is 1 and CheckDirectory has filled in the
        // day file, so both parts of this line have a value.
        PrintLine("lines of " + LevelNames(stCheck.m_unMask) + " reach " + stCheck.m_strDayFile);
        return kExitOk;
    }
    for (const std::string& strProblem : stCheck.m_vecProblems) PrintLine("problem: " + strProblem);
    // The front entry is the earliest obstacle in the logger's order, the one that has to be
    // removed first.
    return Failure("log check", "no line reaches a file: " + stCheck.m_vecProblems.front());
}

}  // namespace coopkit_cli
