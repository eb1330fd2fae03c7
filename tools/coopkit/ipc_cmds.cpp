// hub, listen and send: a server endpoint, a client endpoint that prints what it
// receives, and a client that sends messages and optionally waits for replies.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "coopkit/coopkit.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"
#include "tools/coopkit/hub_trace.h"
#include "tools/coopkit/notify.h"

namespace coopkit_cli {

// Runs one IPC endpoint per process, as a hub, a listening client or a sending client. Each
// command checks its options first, then configures an endpoint, starts it and keeps the main
// thread in a wait loop until a stop signal, a deadline or a finished job ends it. Messages reach
// the user through plain callbacks that print them, while the main thread only watches conditions.
// The callbacks share file-level state with the main thread: the output mode and the message bound
// are set before the endpoint starts, and the message count and last arrival time change while it
// runs.
const char kHubUsage[] =
    "Usage: coopkit hub [OPTION]...\n"
    "Run a hub (the server endpoint) and print what reaches it.\n"
    "\n"
    "  -a, --addr=ADDR    listen on ADDR, a dotted IPv4 address (default 127.0.0.1)\n"
    "  -p, --port=PORT    listen on PORT, 1-65535 (default 8706)\n"
    "  -i, --id=N         the hub's own identifier (default 1)\n"
    "  -j, --json         print JSON lines instead of text\n"
    "  -t, --trace        print one line per hub event instead: ident, end (of a\n"
    "                     connection), host (delivered to the hub), route (queued for\n"
    "                     a client), sent, drop (no such client), unrouted, cut (send\n"
    "                     broken off), with source, destination, message identifier,\n"
    "                     length and a payload preview\n"
    "  -s, --stats=S      every S seconds (1-3600) print a table of the connected\n"
    "                     clients: frames and payload bytes in and out, frames queued\n"
    "  -h, --help         display this help and exit\n"
    "      --version      output version information and exit\n"
    "\n"
    "Prints a line per client identification and per message addressed to the hub,\n"
    "and routes every other message. Under a service manager it reports readiness and\n"
    "status on $NOTIFY_SOCKET. SIGHUP is noted (a new setting needs a restart);\n"
    "SIGINT and SIGTERM stop it.\n"
    "\n"
    "Exit status: 0 when stopped, 1 when it cannot listen, 2 on a usage error.\n";

const char kListenUsage[] =
    "Usage: coopkit listen --id=N [OPTION]...\n"
    "Run a client endpoint and print every message it receives.\n"
    "\n"
    "  -i, --id=N          the client's identifier, 0-9999 (required)\n"
    "  -a, --addr=ADDR     the hub's dotted IPv4 address (default 127.0.0.1)\n"
    "  -p, --port=PORT     the hub's port, 1-65535 (default 8706)\n"
    "  -j, --json          print JSON lines instead of text\n"
    "  -C, --count=N       stop after N messages (1-1000000000)\n"
    "  -W, --timeout=SEC   stop after SEC seconds (1-86400) without a message\n"
    "  -h, --help          display this help and exit\n"
    "      --version       output version information and exit\n"
    "\n"
    "Exits when no hub answers within 3 seconds of the start; reconnects when the\n"
    "hub goes away later. Stops on SIGINT or SIGTERM, and when the reader of its\n"
    "output has gone (as in 'coopkit listen -i 3 | head -1').\n"
    "\n"
    "Exit status: 0 when stopped or after N messages, 1 when no hub answered at the\n"
    "start or -W ran out, 2 on a usage error; killed by SIGPIPE when its output's\n"
    "reader went away.\n";

const char kSendUsage[] =
    "Usage: coopkit send --id=N --to=D --msg=M [OPTION]...\n"
    "Connect as a client, send messages, optionally wait for replies.\n"
    "\n"
    "  -i, --id=N          the client's identifier, 0-9999 (required)\n"
    "  -t, --to=D          the destination's identifier (required)\n"
    "  -m, --msg=M         the message identifier (required)\n"
    "  -T, --text=S        the payload is the text S\n"
    "  -x, --hex=H         the payload is the bytes of hexadecimal H\n"
    "  -f, --file=F        the payload is the contents of file F ('-': standard input)\n"
    "  -F, --force         queue the messages before the connection stands\n"
    "  -w, --wait=MS       wait MS milliseconds (0-3600000, default 0) for replies and\n"
    "                      print each\n"
    "  -c, --count=K       send K messages (1-100000, default 1)\n"
    "  -a, --addr=ADDR     the hub's dotted IPv4 address (default 127.0.0.1)\n"
    "  -p, --port=PORT     the hub's port, 1-65535 (default 8706)\n"
    "  -j, --json          print replies as JSON lines\n"
    "  -h, --help          display this help and exit\n"
    "      --version       output version information and exit\n"
    "\n"
    "The payload is empty when no --text, --hex or --file is given.\n"
    "\n"
    "SIGINT or SIGTERM stop it at once: with messages still queued it exits 1.\n"
    "\n"
    "Exit status: 0 when every message left, 1 when no connection came within\n"
    "max(MS, 3000) ms, the messages did not leave (a stop signal came first\n"
    "included) or a file cannot be read, 2 on a usage error.\n";

namespace {

// Written once by ParseEndpointCommand before any endpoint exists, then read by the callbacks for
// each line they print.
std::atomic<bool> g_bJson{false};

// The endpoints take a plain callback without context: the tool runs one endpoint
// per process, so the output mode lives in a global.
void PrintMessage(unsigned int unSrc, unsigned int unMsgId, void* pData, unsigned int unLen) {
    PrintLine(FormatMessage(unSrc, unMsgId, pData, unLen, g_bJson.load()));
}

// The hub hears of an identification as (identifier, 0, null, 0).
void PrintHubEvent(unsigned int unSrc, unsigned int unMsgId, void* pData, unsigned int unLen) {
    // All three conditions must hold: a real message with identifier 0 that carries a payload
    // still goes on to PrintMessage.
    if (unMsgId == 0 && pData == nullptr && unLen == 0) {
        // JsonHead leaves its object open, so the closing brace is added here after the last
        // member.
        PrintLine(g_bJson.load() ? JsonHead("ident") + ",\"id\":" + std::to_string(unSrc) + "}"
                                 : "ident id=" + std::to_string(unSrc));
        return;
    }
    PrintMessage(unSrc, unMsgId, pData, unLen);
}

// listen -C and -W: messages printed so far, the bound, and when the last came.
std::atomic<long long> g_nListenSeen{0};
long long g_nListenMax = 0;  // 0: no bound; set before the client starts
// In SteadyMs time. RunListen sets it once the connection stands and PrintListened moves it on
// with each message, so -W measures silence and not total running time.
std::atomic<int64_t> g_nLastMessageMs{0};

// Uses the steady clock so that a change of the system's wall-clock time neither cuts a timeout
// short nor stretches it.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Prints what listen receives; past the -C bound nothing more is printed, and the
// main thread is woken to stop.
void PrintListened(unsigned int unSrc, unsigned int unMsgId, void* pData, unsigned int unLen) {
    g_nLastMessageMs = SteadyMs();
    // fetch_add returns the count before this message, so each message gets its own index from 0.
    // With -C 3, indexes 0, 1 and 2 are printed, index 2 also wakes the main thread, and index 3
    // onwards returns without output.
    const long long nIndex = g_nListenSeen.fetch_add(1);
    if (g_nListenMax > 0 && nIndex >= g_nListenMax) return;
    PrintMessage(unSrc, unMsgId, pData, unLen);
    // Without -W the main thread sleeps with no time limit, so without this wake-up it would not
    // notice that the bound has been reached. The equality lets just one message trigger it.
    if (g_nListenMax > 0 && nIndex + 1 == g_nListenMax) WakeMain();
}

// With --trace the hub's own deliveries are trace lines already.
void IgnoreMessage(unsigned int, unsigned int, void*, unsigned int) {}

// Settings every IPC command takes, checked.
struct CEndpointArgs {
    std::string strAddr;
    int nPort = 0;
    long long nId = 0;
};

// Parses the command line of an IPC command (its own options beside the shared
// --addr, --port, --id, --json); returns -1 when it may go on, else the exit code.
int ParseEndpointCommand(const CCommand& stCmd, int argc, char** argv,
                         std::vector<COptionSpec> vecSpecs, long long nMaxId, bool bIdRequired,
                         CArgs* pArgs, CEndpointArgs* pEndpoint) {
    // The shared options are added to the caller's list, which was passed by value. A command's
    // own short letters therefore have to stay clear of a, p, i and j.
    vecSpecs.insert(
        vecSpecs.end(),
        {{"addr", true, 'a'}, {"port", true, 'p'}, {"id", true, 'i'}, {"json", false, 'j'}});
    if (!pArgs->Parse(argc, argv, vecSpecs)) return UsageError(stCmd, pArgs->m_strError);
    if (!pArgs->m_vecPositional.empty()) return UsageError(stCmd, "unexpected argument");
    if (bIdRequired && !pArgs->Has("id")) return UsageError(stCmd, "--id is required");
    std::string strError;
    if (!ParseEndpointOptions(pArgs, &pEndpoint->strAddr, &pEndpoint->nPort, &strError)) {
        return UsageError(stCmd, strError);
    }
    // The default of 1 only matters to hub, since listen and send require --id. The callers' upper
    // bounds, 2147483647 and 9999, both fit an int, so the cast in Configure loses nothing.
    if (!pArgs->GetInt("id", 0, nMaxId, 1, &pEndpoint->nId))
        return UsageError(stCmd, pArgs->m_strError);
    // Set only after every check here has passed, and before the caller creates its endpoint, so
    // the first line a callback prints already has the right format.
    g_bJson = pArgs->Has("json");
    return -1;
}

// Applies the settings and moves the library's status lines off standard output.
void Configure(CGBaseSocket* pEndpoint, const CEndpointArgs& stArgs, PFN_IpcReceiveDataCb pfnCb) {
    SeparateLibraryOutput();
    // Installed before the caller starts the endpoint, so a signal during the wait for a
    // connection is already seen by StopRequested.
    InstallStopSignals();
    pEndpoint->SetIpcId(static_cast<int>(stArgs.nId));
    pEndpoint->SetPortId(stArgs.nPort);
    pEndpoint->SetIpAddr(stArgs.strAddr.c_str());
    pEndpoint->SetReceiveDataCb(pfnCb);
}

// How long listen waits for its first connection to the hub (send waits as long).
constexpr int64_t kFirstConnectMs = 3000;

// Identifiers a client can announce: the hub takes at most four characters.
constexpr long long kMaxClientId = 9999;

}  // namespace

// Sets up everything that can observe the hub before starting it, then leaves routing to the
// library while this thread handles signals, the watchdog and the statistics tables.
int RunHub(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("hub");
    CArgs args;
    CEndpointArgs stEndpoint;
    int nExit =
        ParseEndpointCommand(stCmd, argc, argv, {{"trace", false, 't'}, {"stats", true, 's'}},
                             2147483647, false, &args, &stEndpoint);
    if (nExit >= 0) return nExit;
    long long nStatsSeconds = 0;
    if (!args.GetInt("stats", 1, 3600, 0, &nStatsSeconds)) {
        return UsageError(stCmd, args.m_strError);
    }
    const bool bTrace = args.Has("trace");
    // Has to follow ParseEndpointCommand, which sets the output mode read here. Locals are
    // destroyed in reverse order, so declaring it ahead of the hub is what makes it live longer.
    CHubTrace trace(bTrace, g_bJson.load());  // outlives the hub that calls it
    CCommSocketS hub;
    Configure(&hub, stEndpoint, bTrace ? IgnoreMessage : PrintHubEvent);
    // The observer serves both --trace and --stats, so either one installs it; a plain hub runs
    // without it. It goes in before Start so that the first connections are seen too.
    if ((bTrace || nStatsSeconds > 0) && !trace.Install(&hub)) {
        return Failure("hub", "cannot install the hub observer");
    }
    InstallHangupNotice();
    // Cleared so that a nonzero value after Start stems from that call and not from earlier work.
    // It is copied right afterwards because building the message could change it; if it is still
    // 0, the message gives no reason.
    errno = 0;
    const bool bStarted = hub.Start();
    const int nStartErr = errno;
    if (!bStarted) {
        return Failure("hub", "cannot listen on " + stEndpoint.strAddr + ":" +
                                  std::to_string(stEndpoint.nPort) +
                                  (nStartErr != 0 ? std::string(": ") + strerror(nStartErr) : ""));
    }
    const std::string strWhere = "id " + std::to_string(stEndpoint.nId) + " on " +
                                 stEndpoint.strAddr + ":" + std::to_string(stEndpoint.nPort);
    // Goes to standard error, which keeps standard output to event lines and tables that another
    // program can parse.
    fprintf(stderr, "coopkit hub: %s\n", strWhere.c_str());
    CNotifier notifier;
    // Sent only once Start has succeeded, because a service manager takes READY=1 to mean that the
    // service is up.
    notifier.Send("READY=1\nSTATUS=hub " + strWhere);
    using Clock = std::chrono::steady_clock;
    // Without --stats the period is zero, and the due time derived from it is never consulted:
    // both uses in the loop first test nStatsSeconds.
    const auto tPeriod = std::chrono::seconds(nStatsSeconds);
    auto tNextStats = Clock::now() + tPeriod;
    // The main thread sleeps until a signal, the output's reader going, the next
    // table or the next watchdog note: it costs no wake-ups of its own when idle.
    while (!StopRequested()) {
        int nWaitMs = notifier.PingWatchdog();
        // The wait is cut to whichever comes first, the next watchdog note or the next table.
        if (nStatsSeconds > 0) nWaitMs = SoonerWaitMs(nWaitMs, tNextStats);
        WaitForEvents(nWaitMs);
        if (TakeHangup()) {
            fprintf(stderr, "coopkit hub: SIGHUP: configuration reload needs a restart\n");
        }
        if (nStatsSeconds > 0 && Clock::now() >= tNextStats) {
            trace.PrintStats(&hub);
            // Advances from the due time, not from now, so delays do not add up: with -s 10, a
            // table printed at 10.2 s is still followed by one due at 20 s.
            tNextStats += tPeriod;
        }
    }
    // Told before the shutdown begins, so the service manager sees a deliberate stop while the hub
    // is still closing down.
    notifier.Send("STOPPING=1");
    hub.Stop();
    return ExitCode(kExitOk);
}

int RunListen(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("listen");
    CArgs args;
    CEndpointArgs stEndpoint;
    int nExit =
        ParseEndpointCommand(stCmd, argc, argv, {{"count", true, 'C'}, {"timeout", true, 'W'}},
                             kMaxClientId, true, &args, &stEndpoint);
    if (nExit >= 0) return nExit;
    long long nTimeoutSec = 0;
    // Parsed straight into the global the callback reads, which is why this must stay ahead of
    // client.Start. The default 0 lies outside the accepted range, so it can only mean that no
    // bound was given.
    if (!args.GetInt("count", 1, 1000000000, 0, &g_nListenMax) ||
        !args.GetInt("timeout", 1, 86400, 0, &nTimeoutSec)) {
        return UsageError(stCmd, args.m_strError);
    }
    CCommSocketC client;
    Configure(&client, stEndpoint, PrintListened);
    if (!client.Start()) return Failure("listen", "cannot start the client");
    // A hub that is not there at the start is a mistake to say (a wrong port, say);
    // one that goes away later is waited for.
    const int64_t n64ConnectEndMs = SteadyMs() + kFirstConnectMs;
    // The connection state is polled every 10 ms, and a stop signal ends the wait early.
    while (!client.IsConnect(0) && !StopRequested() && SteadyMs() < n64ConnectEndMs) {
        WaitForEvents(10);
    }
    // Tests the state again, since the loop can end for three reasons. A stop signal is no
    // failure: it skips this branch and the loop below, and the command exits as stopped.
    if (!client.IsConnect(0) && !StopRequested()) {
        client.Stop();
        return Failure("listen", "cannot connect to " + stEndpoint.strAddr + ":" +
                                     std::to_string(stEndpoint.nPort) + ": no hub answers");
    }
    // Starts the silence period at the connection. Left at 0, the first check with -W would
    // measure from the steady clock's own starting point and could time out at once.
    g_nLastMessageMs = SteadyMs();
    bool bTimedOut = false;
    while (!StopRequested()) {
        // Checked before the timeout, so reaching the bound counts as success even if -W runs out
        // at the same moment. The count can exceed the bound, hence >=.
        if (g_nListenMax > 0 && g_nListenSeen >= g_nListenMax) break;
        int nWaitMs = -1;
        if (nTimeoutSec > 0) {
            // With -W 5, a last message at 100000 and the time now 102000, 3000 ms are left. A
            // message arriving at 104000 need not wake this thread: it wakes at 105000, finds 4000
            // ms left and sleeps again.
            int64_t nLeftMs = g_nLastMessageMs + nTimeoutSec * 1000 - SteadyMs();
            if (nLeftMs <= 0) {
                bTimedOut = true;
                break;
            }
            nWaitMs = static_cast<int>(nLeftMs);
        }
        WaitForEvents(nWaitMs);
    }
    client.Stop();
    if (bTimedOut) {
        fprintf(stderr, "coopkit listen: no message for %lld seconds\n", nTimeoutSec);
        return ExitCode(kExitFail);
    }
    return ExitCode(kExitOk);
}

// Works in stages that must keep their order: read the payload, connect, queue the messages, wait
// until the queue has emptied, then wait for replies. A failure in an earlier stage ends the
// command before the next one.
int RunSend(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("send");
    CArgs args;
    CEndpointArgs stEndpoint;
    int nExit = ParseEndpointCommand(stCmd, argc, argv,
                                     {{"to", true, 't'},
                                      {"msg", true, 'm'},
                                      {"text", true, 'T'},
                                      {"hex", true, 'x'},
                                      {"file", true, 'f'},
                                      {"force", false, 'F'},
                                      {"wait", true, 'w'},
                                      {"count", true, 'c'}},
                                     kMaxClientId, true, &args, &stEndpoint);
    if (nExit >= 0) return nExit;
    // Checked before GetInt below, which would otherwise quietly fill in its defaults of 1 and 0
    // for a missing option.
    for (const char* lpszRequired : {"to", "msg"}) {
        if (!args.Has(lpszRequired))
            return UsageError(stCmd, std::string("--") + lpszRequired + " is required");
    }
    // Adds the presence of each option as 0 or 1, so --text together with --hex gives 2 and is
    // refused.
    int nPayloadKinds = args.Has("text") + args.Has("hex") + args.Has("file");
    if (nPayloadKinds > 1) return UsageError(stCmd, "give at most one of --text, --hex, --file");
    long long nTo = 0, nMsg = 0, nWait = 0, nCount = 0;
    // Both identifiers are limited to 4294967295, the largest 32-bit unsigned value, so the later
    // casts to unsigned int keep them intact.
    if (!args.GetInt("to", 0, 4294967295LL, 1, &nTo) ||
        !args.GetInt("msg", 0, 4294967295LL, 0, &nMsg) ||
        !args.GetInt("wait", 0, 3600000, 0, &nWait) ||
        !args.GetInt("count", 1, 100000, 1, &nCount)) {
        return UsageError(stCmd, args.m_strError);
    }
    const std::string& strAddr = stEndpoint.strAddr;
    const int nPort = stEndpoint.nPort;
    const long long nId = stEndpoint.nId;
    std::string strError;
    std::string strPayload;
    if (args.Has("text")) {
        strPayload = args.Get("text");
    } else if (args.Has("hex")) {
        if (!ParseHex(args.Get("hex"), &strPayload)) {
            return UsageError(stCmd, "--hex must be pairs of hexadecimal digits");
        }
    } else if (args.Has("file")) {
        // An unreadable file is a runtime failure, unlike malformed --hex, which is a usage error;
        // the two give different exit codes.
        if (!ReadInput(args.Get("file"), &strPayload, &strError)) return Failure("send", strError);
    }
    bool bForce = args.Has("force");

    CCommSocketC client;
    Configure(&client, stEndpoint, PrintMessage);
    const auto unDst = static_cast<unsigned int>(nTo);
    const auto unMsg = static_cast<unsigned int>(nMsg);
    const auto unLen = static_cast<unsigned int>(strPayload.size());
    // An empty payload is passed as a null pointer with length 0. Queueing and the probe below use
    // this same pair, so their frames describe the same message.
    const void* pPayload = strPayload.empty() ? nullptr : strPayload.data();

    int nQueued = 0;
    if (bForce) {
        // Queued ahead of Start. The number accepted is compared with the number wanted only after
        // the connection wait, in the check shared with the unforced path.
        for (long long i = 0; i < nCount; ++i)
            nQueued += client.PostMsg(unDst, unMsg, pPayload, unLen, true);
    }
    if (!client.Start()) return Failure("send", "cannot start the client");

    using Clock = std::chrono::steady_clock;
    // The reply wait also extends the connection wait, but never below 3 s: -w 10000 allows 10 s
    // to connect, -w 500 still allows 3 s.
    const auto tDeadline = Clock::now() + std::chrono::milliseconds(nWait > 3000 ? nWait : 3000);
    while (!client.IsConnect(unDst) && Clock::now() < tDeadline && !StopRequested()) {
        WaitForEvents(10);
    }
    // A stop signal during the wait also ends here as a failure, because nothing has been
    // confirmed as sent.
    if (!client.IsConnect(unDst)) {
        client.Stop();
        return Failure("send", "no connection to " + strAddr + ":" + std::to_string(nPort));
    }
    if (!bForce) {
        for (long long i = 0; i < nCount; ++i)
            nQueued += client.PostMsg(unDst, unMsg, pPayload, unLen, false);
    }
    if (nQueued != nCount) {
        client.Stop();
        return Failure("send", "could not queue every message");
    }

    // The connection thread sends one frame per turn; the queue is empty once every
    // frame has been handed to the socket. A frame equal to ours finds the rest.
    STIpcGMsg_ stProbe;
    memset(&stProbe, 0, sizeof(stProbe));
    // Built from the same source, destination, message identifier and payload as the queued
    // messages. Since all K messages are identical, one probe stands for all of them. Its payload
    // buffer is released by this function below.
    client.Data_Fill(unDst, static_cast<unsigned int>(nId), unMsg, pPayload, unLen, &stProbe);
    // The allowance grows with the number of messages, 200 ms each plus 2 s: 10 messages get 4 s.
    const auto tSendDeadline = Clock::now() + std::chrono::milliseconds(200 * nCount + 2000);
    while (client.IsExistMsg(&stProbe) > 0 && Clock::now() < tSendDeadline && !StopRequested()) {
        WaitForEvents(5);
    }
    // Asks the queue again instead of inferring the result from why the loop ended, so a signal
    // that arrives just as the last frame leaves still counts as sent. Only exactly 0 is success;
    // a negative result ends the loop but is reported as unsent.
    bool bSent = client.IsExistMsg(&stProbe) == 0;
    free(stProbe.pData);
    if (!bSent && StopRequested()) {
        client.Stop();
        return Failure("send", "stopped before every message left");
    }
    if (!bSent) {
        client.Stop();
        return Failure("send", "the messages did not leave before the connection was lost");
    }
    // The reply time starts once the messages have left, so a slow send does not use it up.
    // Replies that come earlier are printed as well, since the callback is set before Start.
    const auto tReplyDeadline = Clock::now() + std::chrono::milliseconds(nWait);
    while (!StopRequested()) {
        const int nWaitMs = SoonerWaitMs(-1, tReplyDeadline);
        // With the default -w 0 the deadline has already passed and the loop ends on its first
        // turn. A stop signal in this phase still exits with success, as every message has left.
        if (nWaitMs == 0) break;
        WaitForEvents(nWaitMs);
    }
    client.Stop();
    return ExitCode(kExitOk);
}

}  // namespace coopkit_cli
