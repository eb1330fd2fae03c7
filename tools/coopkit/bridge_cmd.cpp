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

const char kBridgeUsage[] =
    "Usage: coopkit bridge --config=FILE [OPTION]...\n"
    "  or:  coopkit bridge --check=FILE\n"
    "Run the hub and bridge it to other devices through an MQTT broker.\n"
    "\n"
    "  -c, --config=FILE  run the hub described by FILE and bridge it to the broker:\n"
    "                     frames for Route identifiers go to other devices, messages\n"
    "                     for Open identifiers come in\n"
    "  -k, --check=FILE   only check FILE: its text is well closed, its settings are\n"
    "                     valid, the TLS and password files it names can be read and\n"
    "                     the store's folder exists and can be written; prints\n"
    "                     'config ok' or each fault\n"
    "  -s, --stats        print the counts line every 5 seconds and at the end\n"
    "  -h, --help         display this help and exit\n"
    "      --version      output version information and exit\n"
    "\n"
    "Prints 'bridge DEVICE: hub ADDR:PORT' once the hub listens and 'bridge DEVICE:\n"
    "broker connected' on each broker connection. SIGUSR1 prints the counts line.\n"
    "Under a service manager it reports readiness, the counts line as its status\n"
    "(every 5 seconds) and watchdog pings on $NOTIFY_SOCKET. SIGHUP is noted (a new\n"
    "configuration needs a restart); SIGINT and SIGTERM stop it.\n"
    "\n"
    "Exit status: 0 when stopped or the check passed, 1 when it cannot start (a\n"
    "configuration file it cannot open, a port that is taken), 2 on a configuration\n"
    "fault or a usage error.\n";

namespace {

constexpr int kStatsEverySec = 5;
constexpr int kFlushOnStopMs = 2000;

std::atomic<bool> g_bStatsWanted{false};

void OnStatsSignal(int) {
    g_bStatsWanted = true;
    WakeMain();
}

// The broker connection line is part of the command's output; the rest are status
// lines, which go to standard error like the library's.
void PrintStatus(const char* lpszLine, void*) {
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

// Reads the configuration and checks it whole; prints each fault. Returns -1 when it
// may be used, else the exit code: 1 when it cannot be read, 2 for a fault in it.
int LoadAndCheck(const std::string& strPath, coopkit_bridge::STBridgeConfig_* pConfig) {
    std::string strText, strError;
    if (!ReadInput(strPath, &strText, &strError)) return Failure("bridge", strError);
    std::string strUnclosed = CheckWellClosed(strText);
    if (!strUnclosed.empty()) {
        fprintf(stderr, "coopkit bridge: %s: %s\n", strPath.c_str(), strUnclosed.c_str());
        return kExitUsage;
    }
    if (!coopkit_bridge::BridgeLoadConfig(strPath, pConfig, &strError)) {
        fprintf(stderr, "coopkit bridge: %s\n", strError.c_str());
        return kExitUsage;
    }
    std::vector<std::string> vecFaults = CheckBridgeFiles(*pConfig);
    for (const std::string& strFault : vecFaults) {
        fprintf(stderr, "coopkit bridge: %s: %s\n", strPath.c_str(), strFault.c_str());
    }
    return vecFaults.empty() ? -1 : kExitUsage;
}

}  // namespace

int RunBridge(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("bridge");
    CArgs args;
    if (!args.Parse(argc, argv,
                    {{"config", true, 'c'}, {"check", true, 'k'}, {"stats", false, 's'}})) {
        return UsageError(stCmd, args.m_strError);
    }
    if (!args.m_vecPositional.empty()) return UsageError(stCmd, "unexpected argument");
    if (args.Has("check") == args.Has("config")) {
        return UsageError(stCmd, "give one of --config FILE or --check FILE");
    }
    coopkit_bridge::STBridgeConfig_ stConfig;
    std::string strError;
    if (args.Has("check")) {
        int nExit = LoadAndCheck(args.Get("check"), &stConfig);
        if (nExit >= 0) return nExit;
        printf("config ok\n");
        return kExitOk;
    }
    int nExit = LoadAndCheck(args.Get("config"), &stConfig);
    if (nExit >= 0) return nExit;
    const bool bStats = args.Has("stats");
    const std::string strHub = stConfig.strHubAddr + ":" + std::to_string(stConfig.nHubPort);

    SeparateLibraryOutput();
    InstallStopSignals();
    InstallHangupNotice();
    struct sigaction stAction = {};
    stAction.sa_handler = OnStatsSignal;
    sigemptyset(&stAction.sa_mask);
    sigaction(SIGUSR1, &stAction, nullptr);

    CCommSocketS hub;
    hub.SetIpcId(static_cast<int>(stConfig.un32HubId));
    hub.SetPortId(stConfig.nHubPort);
    hub.SetIpAddr(stConfig.strHubAddr.c_str());
    coopkit_bridge::CBridge bridge;
    bridge.SetStatusSink(PrintStatus, nullptr);
    if (!bridge.Attach(&hub, stConfig, &strError)) return Failure("bridge", strError);
    {
        CSignalsToMainThread signalsToMain;
        errno = 0;
        if (!hub.Start()) {
            const int nStartErr = errno;
            bridge.Detach();
            return Failure("bridge", "cannot listen on " + strHub +
                                         (nStartErr != 0 ? std::string(": ") + strerror(nStartErr)
                                                         : std::string()));
        }
        if (!bridge.Start()) {
            hub.Stop();
            bridge.Detach();
            return Failure("bridge", "cannot start the bridge");
        }
    }
    PrintLine("bridge " + stConfig.strDevice + ": hub " + strHub);
    CNotifier notifier;
    // The store is open (Attach) and the hub listens (Start): the service is ready.
    notifier.Send("READY=1\nSTATUS=" + coopkit_bridge::BridgeStatsLine(bridge.Stats()));

    using Clock = std::chrono::steady_clock;
    const bool bPeriodic = bStats || notifier.Enabled();
    auto tNextStats = Clock::now() + std::chrono::seconds(kStatsEverySec);
    while (!StopRequested()) {
        int nWaitMs = notifier.PingWatchdog();
        if (bPeriodic) nWaitMs = SoonerWaitMs(nWaitMs, tNextStats);
        WaitForEvents(nWaitMs);
        if (TakeHangup()) {
            fprintf(stderr, "coopkit bridge: SIGHUP: configuration reload needs a restart\n");
        }
        bool bDue = bPeriodic && Clock::now() >= tNextStats;
        if (bDue) tNextStats = Clock::now() + std::chrono::seconds(kStatsEverySec);
        const bool bWanted = g_bStatsWanted.exchange(false);
        if (!bWanted && !bDue) continue;
        const std::string strLine = coopkit_bridge::BridgeStatsLine(bridge.Stats());
        if (bWanted || (bDue && bStats)) PrintLine(strLine);
        if (bDue) notifier.Send("STATUS=" + strLine);
    }
    notifier.Send("STOPPING=1");
    // The hub goes first, so that nothing new arrives while the outbox is flushed.
    hub.Stop();
    bridge.Stop(kFlushOnStopMs);
    if (bStats) PrintLine(coopkit_bridge::BridgeStatsLine(bridge.Stats()));
    bridge.Detach();
    return ExitCode(kExitOk);
}

}  // namespace coopkit_cli
