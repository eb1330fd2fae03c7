// log: one line through the logger, configured by the given file; "log check"
// and "log tail" live in log_check.cpp and log_tail.cpp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "coopkit/coopkit.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"
#include "tools/coopkit/log_check.h"

namespace coopkit_cli {

// Sends a message through the logger and decides from the growth of the day file whether it
// arrived. RunLog first passes "check" and "tail" to their own handlers; otherwise it parses the
// options, asks CheckLogConfig for a forecast, starts the logger, writes the line and stops the
// logger. The forecast supplies both the path to measure and the reasons reported on failure. The
// helpers turn a level into type bits, format a mask and read a file's size.
const char kLogUsage[] =
    "Usage: coopkit log --config=FILE [OPTION]... MESSAGE...\n"
    "  or:  coopkit log check CONFIG\n"
    "  or:  coopkit log tail [OPTION]... DIR|FILE\n"
    "Write a line through the logger, check its configuration, read its files.\n"
    "\n"
    "log starts the logger from FILE and writes MESSAGE (the words joined by spaces)\n"
    "as one line with its prefix; it exits 1, saying why, when the line does not\n"
    "reach the file.\n"
    "  -c, --config=FILE  the logger's configuration (required)\n"
    "  -t, --type=LEVEL   NORMAL, HIGH, HEAVY, ERROR (default), FATAL or a number\n"
    "  -N, --name=N       the source name shown (default coopkit)\n"
    "  -l, --line=L       the source line shown (default 0)\n"
    "\n"
    "log check explains what the logger makes of CONFIG: output mode, level mask,\n"
    "directory and file paths. It exits 0 when lines reach a file, else 1 with the\n"
    "reason.\n"
    "\n"
    "log tail prints the last lines of the log files in DIR, or of FILE, as UTF-8,\n"
    "oldest first.\n"
    "  -n, --lines=N              print the last N lines (default 10)\n"
    "  -t, --type=LEVEL[,LEVEL]   keep only lines of those levels\n"
    "  -f, --follow               go on printing lines as they are written, through\n"
    "                             roll-over and day files, until SIGINT or SIGTERM or\n"
    "                             until the output's reader has gone\n"
    "      --poll                 with -f, look every 100 ms instead of waiting for\n"
    "                             inotify's news (for network mounts)\n"
    "\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n"
    "\n"
    "Exit status: 0 on success, 1 on failure (a file it cannot open included), 2 on\n"
    "a usage error.\n";

namespace {

// Names match in any letter case and give the bit at their index: ERROR is index 3, so 1u << 3 =
// 8. Other text is tried as a number. *punType is set only on success, so a caller's default
// survives a failed parse.
bool ParseLevel(const std::string& strLevel, unsigned int* punType) {
    static const char* const kNames[] = {"NORMAL", "HIGH", "HEAVY", "ERROR", "FATAL"};
    for (unsigned int i = 0; i < 5; ++i) {
        if (strcasecmp(strLevel.c_str(), kNames[i]) == 0) {
            *punType = 1u << i;
            return true;
        }
    }
    char* lpszEnd = nullptr;
    // Base 0 takes decimal, hex and octal: "16", "0x10" and "020" all give 16. Such a number may
    // set several level bits at once.
    unsigned long ulValue = strtoul(strLevel.c_str(), &lpszEnd, 0);
    // Trailing text such as "8x" leaves *lpszEnd on the 'x' and is refused. A number too large for
    // unsigned long comes back as ULONG_MAX, which the upper limit rejects.
    if (strLevel.empty() || *lpszEnd != '\0' || ulValue == 0 || ulValue > 0xffff) return false;
    *punType = static_cast<unsigned int>(ulValue);
    return true;
}

std::string Hex(unsigned int unValue) {
    char szHex[16];
    snprintf(szHex, sizeof(szHex), "%x", unValue);
    return szHex;
}

// Returns -1 when stat fails, which keeps a missing file distinct from an empty one.
long long FileSize(const std::string& strPath) {
    struct stat stInfo;
    return stat(strPath.c_str(), &stInfo) == 0 ? static_cast<long long>(stInfo.st_size) : -1;
}

}  // namespace

int RunLog(int argc, char** argv) {
    // Only the first argument selects a subcommand. The shift by one makes the subcommand's name
    // the handler's argv[0].
    if (argc > 1 && strcmp(argv[1], "check") == 0) return RunLogCheck(argc - 1, argv + 1);
    if (argc > 1 && strcmp(argv[1], "tail") == 0) return RunLogTail(argc - 1, argv + 1);
    const CCommand* pCmd = &FindCommand("log");
    CArgs args;
    if (!args.Parse(argc, argv,
                    {{"config", true, 'c'},
                     {"type", true, 't'},
                     {"name", true, 'N'},
                     {"line", true, 'l'}})) {
        return UsageError(*pCmd, args.m_strError);
    }
    if (!args.Has("config")) return UsageError(*pCmd, "--config is required");
    if (args.m_vecPositional.empty()) return UsageError(*pCmd, "no MESSAGE given");
    // 8 is the ERROR bit, the default that the usage text promises.
    unsigned int unType = 8;
    if (args.Has("type") && !ParseLevel(args.Get("type"), &unType)) {
        return UsageError(*pCmd, "--type must be a level name or a number from 1 to 65535");
    }
    long long nLine = 0;
    // The limits are those of a 32-bit int, so the later cast to int keeps the value.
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
    // Checked before the start, which makes the day file.
    CLogCheck stCheck = CheckLogConfig(strConfig);
    const std::string& strFile = stCheck.m_strDayFile;
    if (!TULOLogInit(strConfig.c_str())) {
        return Failure("log", "cannot start the logger from " + strConfig + ": " +
                                  (stCheck.m_vecProblems.empty() ? "see the lines above"
                                                                 : stCheck.m_vecProblems[0]));
    }
    // Measured after the start, so bytes added while starting are not counted as the message.
    long long nBefore = FileSize(strFile);
    // The message goes in as an argument to "%s", so a percent sign typed by the user is not read
    // as a format.
    TULOLogDetail(unType, strName.c_str(), static_cast<int>(nLine), "%s", strMessage.c_str());
    long long nAfter = FileSize(strFile);
    TULOLogUninit();
    // Equal sizes mean nothing was added; two failed stats, -1 and -1, also land here.
    if (nAfter <= nBefore) {
        std::string strWhy;
        // A configuration problem outranks the mask, and the first entry is the one the logger
        // meets first.
        if (!stCheck.m_vecProblems.empty()) {
            strWhy = stCheck.m_vecProblems[0];
        } else if ((unType & stCheck.m_unMask) == 0) {
            // One shared bit is enough to pass: type 0x8 against mask 0x10 gives 0 and is
            // explained here, while type 0x18 would pass.
            strWhy = "the Level takes " + LevelNames(stCheck.m_unMask) + " (mask 0x" +
                     Hex(stCheck.m_unMask) + "), which shares no bit with type 0x" + Hex(unType);
        } else {
            strWhy = "the file " + strFile + " did not grow";
        }
        return Failure("log", "the line was not written: " + strWhy);
    }
    PrintLine("wrote " + std::to_string(nAfter - nBefore) + " bytes to " + strFile);
    return kExitOk;
}

}  // namespace coopkit_cli
