// The bridge configuration's closing tags and the files it names.
#include "tools/coopkit/bridge_check.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace coopkit_cli {

namespace {

size_t LineAt(const std::string& strText, size_t unPos) {
    size_t unLine = 1;
    for (size_t i = 0; i < unPos && i < strText.size(); ++i) unLine += strText[i] == '\n';
    return unLine;
}

// Everything outside this set counts as part of a name, quotes and '<' included; names are not
// checked against XML's own rules.
bool IsNameChar(char ch) {
    return ch != '\0' && strchr(" \t\r\n/>=", ch) == nullptr;
}

// A file the bridge reads: it must be a readable file.
void CheckReadable(const char* lpszWhat, const std::string& strPath,
                   std::vector<std::string>* pvecFaults) {
    // An empty path means the setting was not given, which is no fault here.
    if (strPath.empty()) return;
    struct stat stInfo;
    if (stat(strPath.c_str(), &stInfo) != 0) {
        pvecFaults->push_back(std::string(lpszWhat) + " " + strPath + ": " + strerror(errno));
    } else if (S_ISDIR(stInfo.st_mode)) {
        // Tested before access(), which would grant read permission on a directory as well.
        pvecFaults->push_back(std::string(lpszWhat) + " " + strPath + ": is a directory");
    } else if (access(strPath.c_str(), R_OK) != 0) {
        pvecFaults->push_back(std::string(lpszWhat) + " " + strPath + ": " + strerror(errno));
    }
}

// The password is the file's first line: an empty one would log in without a password.
void CheckPasswordFile(const std::string& strPath, std::vector<std::string>* pvecFaults) {
    // CheckReadable reports only by appending, so a grown list is the sign that it failed; the
    // file is then not opened and gets no second fault.
    const size_t unBefore = pvecFaults->size();
    CheckReadable("Auth passwordFile", strPath, pvecFaults);
    if (strPath.empty() || pvecFaults->size() != unBefore) return;
    FILE* pFile = fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) return;
    int ch = fgetc(pFile);
    fclose(pFile);
    // One byte is enough to tell: EOF means there was nothing to read, and a line break of either
    // kind means the first line is blank, even if text follows it.
    if (ch == EOF || ch == '\n' || ch == '\r') {
        pvecFaults->push_back("Auth passwordFile " + strPath +
                              ": empty (the password is its first line)");
    }
}

// The nearest folder of strPath that exists is a directory (a folder that can still be
// made below it), not a file.
bool NearestIsDirectory(std::string strPath) {
    struct stat stInfo;
    // Each round cuts the last component before looking, so strPath itself is not tested: "/a/b/c"
    // tries "/a/b", "/a", then "/"; a bare "x" tries ".".
    while (!strPath.empty()) {
        size_t unSlash = strPath.rfind('/');
        strPath = unSlash == std::string::npos ? "."
                  : unSlash == 0               ? "/"
                                               : strPath.substr(0, unSlash);
        if (stat(strPath.c_str(), &stInfo) == 0) return S_ISDIR(stInfo.st_mode);
        // Only a missing folder sends the search further up; a file in the middle of the path
        // (ENOTDIR) or a denied search ends it. "/" and "." must end it too, since cutting them
        // gives the same path again and the loop would not finish.
        if (errno != ENOENT || strPath == "/" || strPath == ".") return false;
    }
    // Reached only when strPath came in empty, as a cut never leaves an empty path.
    return false;
}

}  // namespace

std::string CheckWellClosed(const std::string& strText) {
    std::vector<std::pair<std::string, size_t>> vecOpen;  // name, where it opened
    size_t unPos = 0;
    while ((unPos = strText.find('<', unPos)) != std::string::npos) {
        // Declarations, comments, sections and processing instructions hold no element.
        static const std::pair<const char*, const char*> kSkipped[] = {
            {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
        bool bSkipped = false;
        // The first match wins, so "<!" has to stay last: it is a prefix of the comment and CDATA
        // openers, and would end a comment at the first '>' inside it.
        for (const auto& stSkip : kSkipped) {
            if (strText.compare(unPos, strlen(stSkip.first), stSkip.first) != 0) continue;
            // The search starts behind the opener, so the dashes of "<!-->" cannot serve as its
            // end too.
            size_t unEnd = strText.find(stSkip.second, unPos + strlen(stSkip.first));
            if (unEnd == std::string::npos) {
                return "line " + std::to_string(LineAt(strText, unPos)) + ": " + stSkip.first +
                       " is not closed";
            }
            unPos = unEnd + strlen(stSkip.second);
            bSkipped = true;
            break;
        }
        // The break above leaves only the inner loop; this goes on to the next '<' behind the
        // skipped part.
        if (bSkipped) continue;
        const size_t unStart = unPos;
        const bool bClosing = unPos + 1 < strText.size() && strText[unPos + 1] == '/';
        size_t unName = unPos + (bClosing ? 2 : 1);
        size_t unNameEnd = unName;
        while (unNameEnd < strText.size() && IsNameChar(strText[unNameEnd])) ++unNameEnd;
        const std::string strName = strText.substr(unName, unNameEnd - unName);
        // The tag's end, passing over '>' inside quoted attribute values.
        size_t unEnd = unNameEnd;
        // Holds the quote that opened the value, or 0 outside one; the other kind of quote is
        // plain text inside it, as in "it's > 1".
        char chQuote = 0;
        for (; unEnd < strText.size(); ++unEnd) {
            char ch = strText[unEnd];
            if (chQuote != 0) {
                if (ch == chQuote) chQuote = 0;
            } else if (ch == '"' || ch == '\'') {
                chQuote = ch;
            } else if (ch == '>') {
                break;
            }
        }
        const std::string strLine = "line " + std::to_string(LineAt(strText, unStart)) + ": ";
        // An unclosed quote ends up here as well, because it hides each later '>' up to the end of
        // the text.
        if (unEnd >= strText.size()) return strLine + "the tag <" + strName + " is not closed";
        if (strName.empty()) return strLine + "a tag without a name";
        if (bClosing) {
            if (vecOpen.empty()) return strLine + "</" + strName + "> closes no element";
            if (vecOpen.back().first != strName) {
                return strLine + "</" + strName + "> closes <" + vecOpen.back().first +
                       "> of line " + std::to_string(LineAt(strText, vecOpen.back().second));
            }
            vecOpen.pop_back();
        } else if (strText[unEnd - 1] != '/') {
            // A self-closing tag such as <a/> is not pushed, so it needs no closing tag. The
            // offset is stored and turned into a line only if a fault has to name it.
            vecOpen.emplace_back(strName, unStart);
        }
        unPos = unEnd + 1;
    }
    // The top of the stack is the innermost open element: "<a><b>" reports b, not a.
    if (!vecOpen.empty()) {
        return "line " + std::to_string(LineAt(strText, vecOpen.back().second)) + ": <" +
               vecOpen.back().first + "> is not closed";
    }
    return "";
}

// Faults are returned, while a store folder that is merely missing goes to pvecNotYet, which must
// not be null. Checks go on after a fault, so one call can report several, and nothing is created
// on disk.
std::vector<std::string> CheckBridgeFiles(const coopkit_bridge::STBridgeConfig_& stConfig,
                                          std::vector<std::string>* pvecNotYet) {
    std::vector<std::string> vecFaults;
    // With TLS off, its paths are not looked at, even if they are wrong.
    if (stConfig.bTls) {
        CheckReadable("Tls ca", stConfig.strTlsCa, &vecFaults);
        CheckReadable("Tls cert", stConfig.strTlsCert, &vecFaults);
        CheckReadable("Tls key", stConfig.strTlsKey, &vecFaults);
    }
    CheckPasswordFile(stConfig.strPasswordFile, &vecFaults);

    // The store is a file and its journal beside it: the folder must take new files.
    const std::string& strStore = stConfig.strStorePath;
    size_t unSlash = strStore.rfind('/');
    // "/var/x/s.db" gives "/var/x" and "s.db" gives "."; "/s.db" gives an empty string, which the
    // next line turns into "/".
    std::string strDir = unSlash == std::string::npos ? "." : strStore.substr(0, unSlash);
    if (strDir.empty()) strDir = "/";
    struct stat stInfo;
    if (stat(strDir.c_str(), &stInfo) != 0) {
        // Saved at once, because the stat() calls in NearestIsDirectory overwrite errno before the
        // cause is tested and reported.
        const int nErr = errno;
        std::string strFault = "Store folder " + strDir + ": " + strerror(nErr);
        if (nErr == ENOENT && NearestIsDirectory(strDir)) {
            pvecNotYet->push_back(strFault);
        } else {
            vecFaults.push_back(strFault);
        }
    } else if (!S_ISDIR(stInfo.st_mode)) {
        vecFaults.push_back("Store folder " + strDir + ": is not a directory");
    } else if (access(strDir.c_str(), W_OK | X_OK) != 0) {
        // Making a file in a folder takes search permission as well as write permission.
        vecFaults.push_back("Store folder " + strDir + ": cannot be written: " + strerror(errno));
    } else if (stat(strStore.c_str(), &stInfo) == 0 &&
               (S_ISDIR(stInfo.st_mode) || access(strStore.c_str(), R_OK | W_OK) != 0)) {
        // A store that does not exist yet adds no fault, since its folder has passed. For a
        // directory access() is not called, so errno is used only where access() has just set it.
        vecFaults.push_back("Store " + strStore + ": " +
                            (S_ISDIR(stInfo.st_mode)
                                 ? std::string("is a directory")
                                 : "cannot be written: " + std::string(strerror(errno))));
    }
    return vecFaults;
}

}  // namespace coopkit_cli
