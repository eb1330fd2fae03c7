// bridge: runs the device's hub and joins it to an MQTT broker through the fleet
// bridge library, or only checks a bridge configuration file.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "coopkit/bridge.h"
#include "coopkit/coopkit.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"

namespace coopkit_cli {

const char kBridgeUsage[] =
    "usage: coopkit bridge --config FILE [--stats]\n"
    "       coopkit bridge --check FILE\n"
    "  Runs the hub described by FILE and bridges it to the MQTT broker: frames for\n"
    "  Route identifiers go to other devices, messages for Open identifiers come in.\n"
    "  Prints \"bridge DEVICE: hub ADDR:PORT\" once the hub listens and \"bridge DEVICE:\n"
    "  broker connected\" on each broker connection. SIGUSR1 prints the counts line;\n"
    "  --stats prints it every 5 seconds and at the end as well. Stops on SIGINT or\n"
    "  SIGTERM. --check only validates FILE (\"config ok\", or the fault and exit 2).\n";

namespace {

constexpr int kStatsEverySec = 5;
constexpr int kFlushOnStopMs = 2000;

std::atomic<bool> g_bStatsWanted{false};

void OnStatsSignal(int) {
    g_bStatsWanted = true;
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

// The hub reports a failed bind only on its own thread; trying the address first
// turns a taken port into a clear failure of the command.
bool CanListen(const std::string& strAddr, int nPort, std::string* pstrError) {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (nSocket < 0) {
        *pstrError = strerror(errno);
        return false;
    }
    int nOn = 1;
    setsockopt(nSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(nPort));
    stAddr.sin_addr.s_addr = inet_addr(strAddr.c_str());
    bool bOk = bind(nSocket, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) == 0;
    if (!bOk) *pstrError = strerror(errno);
    close(nSocket);
    return bOk;
}

}  // namespace

int RunBridge(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("bridge");
    CArgs args;
    if (!args.Parse(argc, argv, {{"config", true}, {"check", true}, {"stats", false}})) {
        return UsageError(stCmd, args.m_strError);
    }
    if (!args.m_vecPositional.empty()) return UsageError(stCmd, "unexpected argument");
    if (args.Has("check") == args.Has("config")) {
        return UsageError(stCmd, "give one of --config FILE or --check FILE");
    }
    coopkit_bridge::STBridgeConfig_ stConfig;
    std::string strError;
    if (args.Has("check")) {
        if (!coopkit_bridge::BridgeLoadConfig(args.Get("check"), &stConfig, &strError)) {
            fprintf(stderr, "coopkit bridge: %s\n", strError.c_str());
            return kExitUsage;
        }
        printf("config ok\n");
        return kExitOk;
    }
    if (!coopkit_bridge::BridgeLoadConfig(args.Get("config"), &stConfig, &strError)) {
        fprintf(stderr, "coopkit bridge: %s\n", strError.c_str());
        return kExitUsage;
    }
    const bool bStats = args.Has("stats");
    const std::string strHub = stConfig.strHubAddr + ":" + std::to_string(stConfig.nHubPort);
    if (!CanListen(stConfig.strHubAddr, stConfig.nHubPort, &strError)) {
        return Failure("bridge", "cannot listen on " + strHub + ": " + strError);
    }

    SeparateLibraryOutput();
    InstallStopSignals();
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
    if (!hub.Start()) return Failure("bridge", "cannot start the hub on " + strHub);
    if (!bridge.Start()) {
        hub.Stop();
        return Failure("bridge", "cannot start the bridge");
    }
    PrintLine("bridge " + stConfig.strDevice + ": hub " + strHub);

    using Clock = std::chrono::steady_clock;
    auto tNextStats = Clock::now() + std::chrono::seconds(kStatsEverySec);
    while (!StopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool bDue = bStats && Clock::now() >= tNextStats;
        if (g_bStatsWanted.exchange(false) || bDue) {
            PrintLine(coopkit_bridge::BridgeStatsLine(bridge.Stats()));
            if (bDue) tNextStats = Clock::now() + std::chrono::seconds(kStatsEverySec);
        }
    }
    // The hub goes first, so that nothing new arrives while the outbox is flushed.
    hub.Stop();
    bridge.Stop(kFlushOnStopMs);
    if (bStats) PrintLine(coopkit_bridge::BridgeStatsLine(bridge.Stats()));
    bridge.Detach();
    return kExitOk;
}

}  // namespace coopkit_cli
