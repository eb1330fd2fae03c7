// log: one line through the logger, configured by the given file.
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "coopkit/coopkit.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"

namespace coopkit_cli {

const char kLogUsage[] =
    "usage: coopkit log --config FILE [--type LEVEL] [--name N] [--line L] MESSAGE...\n"
    "  Starts the logger from FILE and writes MESSAGE (the words joined by spaces) as one\n"
    "  line with its prefix. LEVEL is NORMAL, HIGH, HEAVY, ERROR (default), FATAL or a\n"
    "  number; N and L are the source location shown (default coopkit:0). Exits 1 when\n"
    "  the logger cannot start or the configuration filters the line out.\n";

namespace {

using namespace GNS_COMMSOCKET;

bool ParseLevel(const std::string& strLevel, unsigned int* punType) {
    static const char* const kNames[] = {"NORMAL", "HIGH", "HEAVY", "ERROR", "FATAL"};
    for (unsigned int i = 0; i < 5; ++i) {
        if (strcasecmp(strLevel.c_str(), kNames[i]) == 0) {
            *punType = 1u << i;
            return true;
        }
    }
    char* lpszEnd = nullptr;
    unsigned long ulValue = strtoul(strLevel.c_str(), &lpszEnd, 0);
    if (strLevel.empty() || *lpszEnd != '\0' || ulValue == 0 || ulValue > 0xffff) return false;
    *punType = static_cast<unsigned int>(ulValue);
    return true;
}

// The directory the configuration names, read the way the logger reads it.
std::string ConfiguredDirectory(const std::string& strConfig) {
    std::string strText, strError;
    if (!ReadInput(strConfig, &strText, &strError)) return "";
    tagXMLElement stDoc;
    tagXMLElementOper stOper;
    THRD_InitXmlFileAccessor(&stOper, &stDoc);
    std::string strDir;
    strText.push_back('\0');
    if (Config_ImportXMLData(&stOper, &stDoc, strText.data(),
                             static_cast<unsigned>(strText.size() - 1), nullptr)) {
        THRD_TvkXMLNode* pNode = stOper.FindTreeNode(&stDoc, "%r%t", "opt", "Path");
        if (pNode != nullptr && pNode->eType == XML_NODE_TEXT) {
            strDir = static_cast<THRD_TvkXMLText*>(pNode->pRecord)->lpszText;
        }
    }
    THRD_ReleaseXmlFileAccessor(&stDoc);
    return strDir;
}

long long FileSize(const std::string& strPath) {
    struct stat stInfo;
    return stat(strPath.c_str(), &stInfo) == 0 ? static_cast<long long>(stInfo.st_size) : -1;
}

}  // namespace

int RunLog(int argc, char** argv) {
    const CCommand* pCmd = &FindCommand("log");
    CArgs args;
    if (!args.Parse(argc, argv,
                    {{"config", true}, {"type", true}, {"name", true}, {"line", true}})) {
        return UsageError(*pCmd, args.m_strError);
    }
    if (!args.Has("config")) return UsageError(*pCmd, "--config is required");
    if (args.m_vecPositional.empty()) return UsageError(*pCmd, "no MESSAGE given");
    unsigned int unType = 8;
    if (args.Has("type") && !ParseLevel(args.Get("type"), &unType)) {
        return UsageError(*pCmd, "--type must be a level name or a number from 1 to 65535");
    }
    long long nLine = 0;
    if (!args.GetInt("line", -2147483647LL - 1, 2147483647LL, 0, &nLine)) {
        return UsageError(*pCmd, args.m_strError);
    }
    std::string strMessage;
    for (const std::string& strWord : args.m_vecPositional) {
        if (!strMessage.empty()) strMessage += ' ';
        strMessage += strWord;
    }
    std::string strConfig = args.Get("config");
    std::string strName = args.Get("name", "coopkit");

    SeparateLibraryOutput();
    std::string strDir = ConfiguredDirectory(strConfig);
    std::string strFile = DayLogFile(strDir);
    if (!TULOLogInit(strConfig.c_str())) {
        return Failure("log", "cannot start the logger from " + strConfig +
                                  " (is it a log configuration, and does its Path exist?)");
    }
    long long nBefore = FileSize(strFile);
    TULOLogDetail(unType, strName.c_str(), static_cast<int>(nLine), "%s", strMessage.c_str());
    long long nAfter = FileSize(strFile);
    TULOLogUninit();
    if (nAfter <= nBefore) {
        return Failure("log",
                       "the line was not written: the configuration's Level does not take "
                       "this type, or its OutputMode is not FILE alone");
    }
    PrintLine("wrote " + std::to_string(nAfter - nBefore) + " bytes to " + strFile);
    return kExitOk;
}

}  // namespace coopkit_cli
