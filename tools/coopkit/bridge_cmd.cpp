// bridge: runs the device's hub and joins it to an MQTT broker through the fleet
// bridge library, or only checks a bridge configuration file.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "coopkit/bridge.h"
#include "coopkit/coopkit.h"
#include "tools/coopkit/bridge_check.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"
#include "tools/coopkit/notify.h"

namespace coopkit_cli {

// Runs a message hub inside this process and links it to an MQTT broker, or stops after judging
// the configuration it was given. Both paths load the file through the same check, so a run
// refuses whatever a check reports as a fault. A run attaches the bridge to the hub, starts the
// hub and then the bridge, and the main thread stays in one loop that serves signals, the service
// manager and the periodic counts. Shutdown stops the hub before the bridge and detaches last.
const char kBridgeUsage[] =
    "Usage: coopkit bridge --config=FILE [OPTION]...\n"
    "  or:  coopkit bridge --check=FILE [--probe]\n"
    "Run the hub and bridge it to other devices through an MQTT broker.\n"
    "\n"
    "  -c, --config=FILE  run the hub described by FILE and bridge it to the broker:\n"
    "                     frames for Route identifiers go to other devices, messages\n"
    "                     for Open identifiers come in\n"
    "  -k, --check=FILE   only check FILE: its text is well closed, its settings are\n"
    "                     valid, the TLS and password files it names can be read and\n"
    "                     the store's folder can be written (one not made yet is\n"
    "                     noted: the service makes it at its first start); prints\n"
    "                     'config ok' or each fault\n"
    "  -p, --probe        with --check: also log in to the first broker as the bridge\n"
    "                     and warn when it lets this login publish as another device\n"
    "                     or does not name its session by the user name; this ends\n"
    "                     the broker session of a running bridge of this device, so\n"
    "                     use it before the first start or with the bridge stopped\n"
    "  -s, --stats        print the counts line every 5 seconds and at the end\n"
    "  -h, --help         display this help and exit\n"
    "      --version      output version information and exit\n"
    "\n"
    "Prints 'bridge DEVICE: hub ADDR:PORT' once the hub listens and 'bridge DEVICE:\n"
    "broker connected' on each broker connection; at each connection it also warns\n"
    "(on standard error) when the broker lets it publish as another device.\n"
    "SIGUSR1 prints the counts line. Under a service manager it reports readiness,\n"
    "the counts line as its status (every 5 seconds) and watchdog pings on\n"
    "$NOTIFY_SOCKET. SIGHUP is noted and changes nothing (a new configuration needs a\n"
    "restart); SIGINT and SIGTERM stop it.\n"
    "\n"
    "Exit status: 0 when stopped or the check passed, 1 when it cannot start (a port\n"
    "that is taken, a store that cannot be opened) or --probe cannot reach the\n"
    "broker, 2 on a configuration fault (a configuration file that cannot be read\n"
    "included) or a usage error, 3 when --probe found that the broker lets this login\n"
    "act as another device.\n";

// Kept apart from the shared codes 0 to 2, so a script can tell a broker that answered but drew
// warnings (3) from one that could not be probed (1).
constexpr int kExitProbeWarned = 3;
constexpr int kProbeTimeoutMs = 10000;

namespace {

constexpr int kStatsEverySec = 5;
constexpr int kFlushOnStopMs = 2000;

// The broker connection line is part of the command's output; the rest are status
// lines, which go to standard error like the library's.
void PrintStatus(const char* lpszLine, void*) {
    // Matched as a suffix because the device name comes first. In "bridge d1: broker connected"
    // the 18 characters of the suffix start at offset 9, and the comparison begins there. The
    // length test comes first, since the subtraction is unsigned and would wrap on a shorter line.
    static const char kConnected[] = ": broker connected";
    size_t unLen = strlen(lpszLine);
    if (unLen >= sizeof(kConnected) - 1 &&
        strcmp(lpszLine + unLen - (sizeof(kConnected) - 1), kConnected) == 0) {
        PrintLine(lpszLine);
        return;
    }
    fprintf(stderr, "%s\n", lpszLine);
    fflush(stderr);
}

// Reads the configuration and checks it whole; prints each fault. A store folder not
// made yet is a fault for a run and a note for a check. Returns -1 when it may be used,
// else the exit code 2: every fault of the configuration, one that cannot be read
// included, is one a restart cannot mend.
int LoadAndCheck(const std::string& strPath, bool bCheckOnly,
                 coopkit_bridge::STBridgeConfig_* pConfig) {
    std::string strText, strError;
    // This copy of the text serves CheckWellClosed alone; the loader further down is handed the
    // path, not the text.
    if (!ReadInput(strPath, &strText, &strError)) {
        // The 1 that Failure returns is dropped on purpose: the caller must get 2, as for the
        // other configuration faults.
        Failure("bridge", strError);
        return kExitUsage;
    }
    std::string strUnclosed = CheckWellClosed(strText);
    if (!strUnclosed.empty()) {
        fprintf(stderr, "coopkit bridge: %s: %s\n", strPath.c_str(), strUnclosed.c_str());
        return kExitUsage;
    }
    if (!coopkit_bridge::BridgeLoadConfig(strPath, pConfig, &strError)) {
        fprintf(stderr, "coopkit bridge: %s\n", strError.c_str());
        return kExitUsage;
    }
    std::vector<std::string> vecNotYet;
    std::vector<std::string> vecFaults = CheckBridgeFiles(*pConfig, &vecNotYet);
    for (const std::string& strNote : vecNotYet) {
        // With one store folder still to be made and no other fault, a check prints the note and
        // returns -1, while a run moves it into the fault list, prints it there and returns 2.
        if (bCheckOnly) {
            fprintf(stderr,
                    "coopkit bridge: %s: note: %s (not made yet: the service makes it at its "
                    "first start, a bridge run by hand needs it made first)\n",
                    strPath.c_str(), strNote.c_str());
        } else {
            vecFaults.push_back(strNote);
        }
    }
    for (const std::string& strFault : vecFaults) {
        fprintf(stderr, "coopkit bridge: %s: %s\n", strPath.c_str(), strFault.c_str());
    }
    // -1 cannot be mistaken for an exit code, as those start at 0; RunBridge relies on this when
    // it tests nExit >= 0.
    return vecFaults.empty() ? -1 : kExitUsage;
}

// --check --probe: what the broker lets this login do.
int Probe(const std::string& strPath, const coopkit_bridge::STBridgeConfig_& stConfig) {
    std::vector<std::string> vecWarnings;
    std::string strError;
    if (!coopkit_bridge::BridgeProbeBroker(stConfig, kProbeTimeoutMs, &vecWarnings, &strError)) {
        return Failure("bridge", strPath + ": probe: " + strError);
    }
    for (const std::string& strWarning : vecWarnings) {
        fprintf(stderr, "coopkit bridge: %s: %s\n", strPath.c_str(), strWarning.c_str());
    }
    return vecWarnings.empty() ? kExitOk : kExitProbeWarned;
}

}  // namespace

// Settles the usage first, then the configuration, and only after both takes over the signals and
// opens the hub's port, so a rejected call ends before anything has to be undone.
int RunBridge(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("bridge");
    CArgs args;
    if (!args.Parse(argc, argv,
                    {{"config", true, 'c'},
                     {"check", true, 'k'},
                     {"probe", false, 'p'},
                     {"stats", false, 's'}})) {
        return UsageError(stCmd, args.m_strError);
    }
    if (!args.m_vecPositional.empty()) return UsageError(stCmd, "unexpected argument");
    // Equal means both were given or neither, and each of these is a usage error. From here on
    // exactly one of the two is set.
    if (args.Has("check") == args.Has("config")) {
        return UsageError(stCmd, "give one of --config FILE or --check FILE");
    }
    coopkit_bridge::STBridgeConfig_ stConfig;
    std::string strError;
    if (args.Has("probe") && !args.Has("check")) {
        return UsageError(stCmd, "--probe goes with --check FILE");
    }
    if (args.Has("check")) {
        int nExit = LoadAndCheck(args.Get("check"), true, &stConfig);
        if (nExit >= 0) return nExit;
        // Flushed before the probe, which may take a while, so the verdict on the file shows at
        // once. It stays valid when the probe then ends with 1 or 3.
        printf("config ok\n");
        fflush(stdout);
        return args.Has("probe") ? Probe(args.Get("check"), stConfig) : kExitOk;
    }
    int nExit = LoadAndCheck(args.Get("config"), false, &stConfig);
    if (nExit >= 0) return nExit;
    const bool bStats = args.Has("stats");
    const std::string strHub = stConfig.strHubAddr + ":" + std::to_string(stConfig.nHubPort);

    // These four calls come before the hub and the bridge start: library status lines must already
    // be diverted from standard output, and threads started later must inherit the blocked
    // signals.
    SeparateLibraryOutput();
    InstallStopSignals();
    InstallHangupNotice();
    InstallStatsNotice();

    CCommSocketS hub;
    hub.SetIpcId(static_cast<int>(stConfig.un32HubId));
    hub.SetPortId(stConfig.nHubPort);
    hub.SetIpAddr(stConfig.strHubAddr.c_str());
    // Declared after the hub it is attached to, so on every return it is destroyed first, while
    // the hub still exists.
    coopkit_bridge::CBridge bridge;
    bridge.SetStatusSink(PrintStatus, nullptr);
    if (!bridge.Attach(&hub, stConfig, &strError)) return Failure("bridge", strError);
    // Cleared so that a nonzero value after a failed Start stems from that call and not from
    // earlier work. It is saved before Detach, which could overwrite it.
    errno = 0;
    if (!hub.Start()) {
        const int nStartErr = errno;
        bridge.Detach();
        return Failure("bridge", "cannot listen on " + strHub +
                                     (nStartErr != 0 ? std::string(": ") + strerror(nStartErr)
                                                     : std::string()));
    }
    // The hub is already listening at this point, so the failure path has to stop it before
    // detaching.
    if (!bridge.Start()) {
        hub.Stop();
        bridge.Detach();
        return Failure("bridge", "cannot start the bridge");
    }
    PrintLine("bridge " + stConfig.strDevice + ": hub " + strHub);
    CNotifier notifier;
    // The store is open (Attach) and the hub listens (Start): the service is ready.
    notifier.Send("READY=1\nSTATUS=" + bridge.StatsLine());

    using Clock = std::chrono::steady_clock;
    // The five-second tick is needed for --stats or for the service manager's status. Without
    // either, the loop sleeps until a signal or the watchdog needs it.
    const bool bPeriodic = bStats || notifier.Enabled();
    auto tNextStats = Clock::now() + std::chrono::seconds(kStatsEverySec);
    while (!StopRequested()) {
        // The watchdog gives the first bound on the sleep and the counts tick can only shorten it:
        // with 2000 ms to the next ping and 1200 ms to the tick, the wait is 1200 ms.
        int nWaitMs = notifier.PingWatchdog();
        if (bPeriodic) nWaitMs = SoonerWaitMs(nWaitMs, tNextStats);
        WaitForEvents(nWaitMs);
        if (TakeHangup()) {
            fprintf(stderr, "coopkit bridge: SIGHUP: configuration reload needs a restart\n");
        }
        bool bDue = bPeriodic && Clock::now() >= tNextStats;
        // Counted from now rather than from the missed time, so a late wake-up gives one line and
        // not a burst of overdue ones.
        if (bDue) tNextStats = Clock::now() + std::chrono::seconds(kStatsEverySec);
        const bool bWanted = TakeStatsRequest();
        if (!bWanted && !bDue) continue;
        const std::string strLine = bridge.StatsLine();
        // A SIGUSR1 request prints even without --stats. A tick without --stats prints nothing and
        // only updates the service manager's status.
        if (bWanted || (bDue && bStats)) PrintLine(strLine);
        if (bDue) notifier.Send("STATUS=" + strLine);
    }
    notifier.Send("STOPPING=1");
    // The hub goes first, so that nothing new arrives while the outbox is flushed.
    hub.Stop();
    bridge.Stop(kFlushOnStopMs);
    // Read after Stop, so the last line includes what the flush changed, and before Detach ends
    // the link to the hub.
    if (bStats) PrintLine(bridge.StatsLine());
    bridge.Detach();
    // Stopping normally still yields an error exit if the output failed earlier, for example
    // because its reader went away.
    return ExitCode(kExitOk);
}

}  // namespace coopkit_cli
