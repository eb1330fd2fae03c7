// Shared pieces of the coopkit command-line tool: option parsing, usage errors,
// input reading and the printed form of received messages.
#ifndef COOPKIT_TOOLS_CLI_H_
#define COOPKIT_TOOLS_CLI_H_

#include <signal.h>
#include <spawn.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace coopkit_cli {

// Exit codes: 0 success, 1 failure, 2 usage error.
constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

struct CCommand {
    const char* lpszName;
    const char* lpszSummary;
    const char* lpszUsage;  // full usage text, ends with a newline
    int (*pfnRun)(int argc, char** argv);
};

// One option a subcommand accepts: "--name" (and "-c" when it has a short letter),
// with a value or as a flag.
struct COptionSpec {
    const char* lpszName;  // the long name without the dashes, e.g. "port"; the key of Get
    bool bTakesValue;
    char cShort = 0;  // the short letter, 0 for none
};

// Parsed command line of one subcommand.
class CArgs {
  public:
    // Parses argv[1..] (argv[0] is the subcommand) with getopt_long: "--name value",
    // "--name=value", an unambiguous prefix of a long name, clustered short options
    // ("-fn 2", "-n2"), options among the arguments, and "--" to end options. On
    // failure returns false and sets m_strError to the reason.
    bool Parse(int argc, char** argv, const std::vector<COptionSpec>& vecSpecs);

    bool Has(const std::string& strName) const { return m_mapValues.count(strName) != 0; }
    std::string Get(const std::string& strName, const std::string& strDefault = "") const;
    // Reads an integer option within [nMin, nMax]; false with m_strError on a bad value.
    bool GetInt(const std::string& strName, long long nMin, long long nMax, long long nDefault,
                long long* pnValue);

    std::vector<std::string> m_vecPositional;
    std::string m_strError;

  private:
    std::map<std::string, std::string> m_mapValues;
};

// Prints "coopkit CMD: REASON" and "see 'coopkit CMD --help'" to stderr; returns
// kExitUsage.
int UsageError(const CCommand& stCmd, const std::string& strReason);
// Prints "coopkit CMD: MESSAGE" to stderr; returns kExitFail.
int Failure(const char* lpszCmd, const std::string& strMessage);
// True when argv holds -h or --help (before a "--").
bool WantsHelp(int argc, char** argv);

// Reads a whole file, or standard input for "" or "-". False with a message on failure.
bool ReadInput(const std::string& strPath, std::string* pstrData, std::string* pstrError);
// Parses hexadecimal text (pairs of digits, spaces allowed between pairs).
bool ParseHex(const std::string& strHex, std::string* pstrBytes);

// True when the bytes are valid UTF-8 without control characters other than TAB.
bool IsPrintableUtf8(const unsigned char* pData, unsigned int unLen);
// The wall-clock time as ISO 8601 with date, milliseconds and the zone's offset,
// e.g. "2026-12-25T23:31:00.123+00:00".
std::string IsoTimeNow();
// The start of a JSON line of that type: {"time":"<IsoTimeNow>","type":"<type>"
// (the caller adds the other members and the closing brace).
std::string JsonHead(const char* lpszType);
// The printed line of a received message, without line end:
//   from=2 msg=7 len=5 text="hello"   (or hex=68656c6c6f when not printable)
// or, with bJson, {"time":"...","type":"message","from":2,"msg":7,"len":5,"text":"hello"}.
std::string FormatMessage(unsigned int unSrc, unsigned int unMsgId, const void* pData,
                          unsigned int unLen, bool bJson);
// A short preview of a payload: at most unMaxBytes bytes, as text="..." when they are
// printable UTF-8 (cut before a partial character), else hex=...; "..." follows a cut
// preview. With bJson: "text":"..." or "hex":"...", and "cut":true after a cut one.
std::string FormatPreview(const void* pData, unsigned int unLen, unsigned int unMaxBytes,
                          bool bJson);

const std::vector<CCommand>& Commands();
// The command of that name (the names are fixed, so it is always there).
const CCommand& FindCommand(const char* lpszName);

// The file the logger opens today in that directory: "DIR/YEAR-MONTH-DAY.log".
std::string DayLogFile(const std::string& strDir);

// The library prints its status lines ("connect sucess1", "Log Path = ...") on
// standard output. Commands whose output scripts read call this first: it moves
// those lines to standard error and keeps standard output for PrintLine alone.
void SeparateLibraryOutput();
// Prints one line on the command's output and flushes it; safe from any thread. False
// (and nothing more is printed) once a write has failed: the reader has gone.
bool PrintLine(const std::string& strLine);

// Writes the bytes to standard output and flushes it; false when that failed.
bool WriteOutput(const std::string& strData);

// Takes SIGINT and SIGTERM for StopRequested, and makes the stop pipe WaitForEvents
// waits on; SIGPIPE is ignored. Call it in the main thread before it starts any other:
// the signals it takes are blocked there, so every thread started after inherits them
// blocked, and the main thread's WaitForEvents reads them (a signalfd).
void InstallStopSignals();
// Takes SIGHUP, which only sets the flag read by TakeHangup: a service given SIGHUP
// says that a reload needs a restart and goes on. Before any other thread starts, too.
void InstallHangupNotice();
bool TakeHangup();
// Takes SIGUSR1, which only sets the flag read by TakeStatsRequest (print the counts
// now). Before any other thread starts, too.
void InstallStatsNotice();
bool TakeStatsRequest();
// Sets pAttr so that a program started with it has no signal blocked and the signals
// taken here at their defaults; false when that cannot be set.
bool SetChildSignals(posix_spawnattr_t* pAttr);
// True after a stop signal, and once the output's reader has gone.
bool StopRequested();
bool OutputGone();
// Ends the main thread's current WaitForEvents; safe in a signal handler.
void WakeMain();
// Waits up to nTimeoutMs (-1: without end) for a stop or hang-up signal, a WakeMain,
// the output's reader to go (a pipe), or nExtraFd (when >= 0) to become
// readable; 1 when nExtraFd is readable, else 0. The main thread's alone.
int WaitForEvents(int nTimeoutMs, int nExtraFd = -1);
// The sooner of a wait of nWaitMs (-1: without end) and the time left until tDue (0 when
// it has passed), for a main loop with a periodic task beside its other waits.
int SoonerWaitMs(int nWaitMs, std::chrono::steady_clock::time_point tDue);
// nExit, unless the output failed: 1 after a write error, and when the output's
// reader went away the process ends killed by SIGPIPE, as the commands beside it in
// a pipeline do.
int ExitCode(int nExit);

// Checks --addr (dotted IPv4), --port (1-65535) and the identifier options shared by
// the IPC commands; returns false with pstrError set on a bad value.
bool ParseEndpointOptions(CArgs* pArgs, std::string* pstrAddr, int* pnPort, std::string* pstrError);

}  // namespace coopkit_cli

#endif  // COOPKIT_TOOLS_CLI_H_
