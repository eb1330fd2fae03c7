// hub, listen and send: a server endpoint, a client endpoint that prints what it
// receives, and a client that sends messages and optionally waits for replies.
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

namespace coopkit_cli {

const char kHubUsage[] =
    "usage: coopkit hub [--addr A] [--port P] [--id N] [--json] [--trace] [--stats S]\n"
    "  Runs a hub on A:P (default 127.0.0.1:8706) with identifier N (default 1).\n"
    "  Prints a line per client identification and per message addressed to the hub;\n"
    "  routes every other message. Stops on SIGINT or SIGTERM.\n"
    "  --trace prints instead one line per hub event: ident, end (of a connection),\n"
    "  host (delivered to the hub), route (queued for a client), sent, drop (no such\n"
    "  client), unrouted, cut (send broken off), with source, destination, message\n"
    "  identifier, length and a payload preview.\n"
    "  --stats S prints every S seconds (1-3600) a table of the connected clients:\n"
    "  frames and payload bytes in and out, frames queued for each.\n";

const char kListenUsage[] =
    "usage: coopkit listen --id N [--addr A] [--port P] [--json]\n"
    "  Runs a client with identifier N (0-9999) and prints every message it receives.\n"
    "  Reconnects when the hub goes away. Stops on SIGINT or SIGTERM.\n";

const char kSendUsage[] =
    "usage: coopkit send --id N --to D --msg M [--text S | --hex H | --file F]\n"
    "                    [--force] [--wait MS] [--count K] [--addr A] [--port P] [--json]\n"
    "  Connects as client N, sends K (default 1) messages with identifier M to D and\n"
    "  waits MS milliseconds (default 0) for replies, printing each. The payload is the\n"
    "  text S, the bytes of hex H, or the contents of file F (empty when none is given).\n"
    "  --force queues the messages before the connection stands. Exits 1 when no\n"
    "  connection came within max(MS, 3000) ms.\n";

namespace {

std::atomic<bool> g_bJson{false};

// The endpoints take a plain callback without context: the tool runs one endpoint
// per process, so the output mode lives in a global.
void PrintMessage(unsigned int unSrc, unsigned int unMsgId, void* pData, unsigned int unLen) {
    PrintLine(FormatMessage(unSrc, unMsgId, pData, unLen, g_bJson.load()));
}

// The hub hears of an identification as (identifier, 0, null, 0).
void PrintHubEvent(unsigned int unSrc, unsigned int unMsgId, void* pData, unsigned int unLen) {
    if (unMsgId == 0 && pData == nullptr && unLen == 0) {
        PrintLine(g_bJson.load() ? "{\"ident\":" + std::to_string(unSrc) + "}"
                                 : "ident id=" + std::to_string(unSrc));
        return;
    }
    PrintMessage(unSrc, unMsgId, pData, unLen);
}

void WaitForStop() {
    while (!StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    vecSpecs.insert(vecSpecs.end(),
                    {{"addr", true}, {"port", true}, {"id", true}, {"json", false}});
    if (!pArgs->Parse(argc, argv, vecSpecs)) return UsageError(stCmd, pArgs->m_strError);
    if (!pArgs->m_vecPositional.empty()) return UsageError(stCmd, "unexpected argument");
    if (bIdRequired && !pArgs->Has("id")) return UsageError(stCmd, "--id is required");
    std::string strError;
    if (!ParseEndpointOptions(pArgs, &pEndpoint->strAddr, &pEndpoint->nPort, &strError)) {
        return UsageError(stCmd, strError);
    }
    if (!pArgs->GetInt("id", 0, nMaxId, 1, &pEndpoint->nId))
        return UsageError(stCmd, pArgs->m_strError);
    g_bJson = pArgs->Has("json");
    return -1;
}

// Applies the settings and moves the library's status lines off standard output.
void Configure(CGBaseSocket* pEndpoint, const CEndpointArgs& stArgs, PFN_IpcReceiveDataCb pfnCb) {
    SeparateLibraryOutput();
    InstallStopSignals();
    pEndpoint->SetIpcId(static_cast<int>(stArgs.nId));
    pEndpoint->SetPortId(stArgs.nPort);
    pEndpoint->SetIpAddr(stArgs.strAddr.c_str());
    pEndpoint->SetReceiveDataCb(pfnCb);
}

// Identifiers a client can announce: the hub takes at most four characters.
constexpr long long kMaxClientId = 9999;

}  // namespace

int RunHub(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("hub");
    CArgs args;
    CEndpointArgs stEndpoint;
    int nExit = ParseEndpointCommand(stCmd, argc, argv, {{"trace", false}, {"stats", true}},
                                     2147483647, false, &args, &stEndpoint);
    if (nExit >= 0) return nExit;
    long long nStatsSeconds = 0;
    if (!args.GetInt("stats", 1, 3600, 0, &nStatsSeconds)) {
        return UsageError(stCmd, args.m_strError);
    }
    const bool bTrace = args.Has("trace");
    CHubTrace trace(bTrace, g_bJson.load());  // outlives the hub that calls it
    CCommSocketS hub;
    Configure(&hub, stEndpoint, bTrace ? IgnoreMessage : PrintHubEvent);
    if ((bTrace || nStatsSeconds > 0) && !trace.Install(&hub)) {
        return Failure("hub", "cannot install the hub observer");
    }
    if (!hub.Start()) return Failure("hub", "cannot start the hub");
    fprintf(stderr, "coopkit hub: id %lld on %s:%d\n", stEndpoint.nId, stEndpoint.strAddr.c_str(),
            stEndpoint.nPort);
    using Clock = std::chrono::steady_clock;
    const auto tPeriod = std::chrono::seconds(nStatsSeconds);
    auto tNextStats = Clock::now() + tPeriod;
    while (!StopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (nStatsSeconds > 0 && Clock::now() >= tNextStats) {
            trace.PrintStats(&hub);
            tNextStats += tPeriod;
        }
    }
    hub.Stop();
    return kExitOk;
}

int RunListen(int argc, char** argv) {
    CArgs args;
    CEndpointArgs stEndpoint;
    int nExit = ParseEndpointCommand(FindCommand("listen"), argc, argv, {}, kMaxClientId, true,
                                     &args, &stEndpoint);
    if (nExit >= 0) return nExit;
    CCommSocketC client;
    Configure(&client, stEndpoint, PrintMessage);
    if (!client.Start()) return Failure("listen", "cannot start the client");
    WaitForStop();
    client.Stop();
    return kExitOk;
}

int RunSend(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("send");
    CArgs args;
    CEndpointArgs stEndpoint;
    int nExit = ParseEndpointCommand(stCmd, argc, argv,
                                     {{"to", true},
                                      {"msg", true},
                                      {"text", true},
                                      {"hex", true},
                                      {"file", true},
                                      {"force", false},
                                      {"wait", true},
                                      {"count", true}},
                                     kMaxClientId, true, &args, &stEndpoint);
    if (nExit >= 0) return nExit;
    for (const char* lpszRequired : {"to", "msg"}) {
        if (!args.Has(lpszRequired))
            return UsageError(stCmd, std::string("--") + lpszRequired + " is required");
    }
    int nPayloadKinds = args.Has("text") + args.Has("hex") + args.Has("file");
    if (nPayloadKinds > 1) return UsageError(stCmd, "give at most one of --text, --hex, --file");
    long long nTo = 0, nMsg = 0, nWait = 0, nCount = 0;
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
        if (!ReadInput(args.Get("file"), &strPayload, &strError)) return Failure("send", strError);
    }
    bool bForce = args.Has("force");

    CCommSocketC client;
    Configure(&client, stEndpoint, PrintMessage);
    const auto unDst = static_cast<unsigned int>(nTo);
    const auto unMsg = static_cast<unsigned int>(nMsg);
    const auto unLen = static_cast<unsigned int>(strPayload.size());
    const void* pPayload = strPayload.empty() ? nullptr : strPayload.data();

    int nQueued = 0;
    if (bForce) {
        for (long long i = 0; i < nCount; ++i)
            nQueued += client.PostMsg(unDst, unMsg, pPayload, unLen, true);
    }
    if (!client.Start()) return Failure("send", "cannot start the client");

    using Clock = std::chrono::steady_clock;
    const auto tDeadline = Clock::now() + std::chrono::milliseconds(nWait > 3000 ? nWait : 3000);
    while (!client.IsConnect(unDst) && Clock::now() < tDeadline && !StopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    client.Data_Fill(unDst, static_cast<unsigned int>(nId), unMsg, pPayload, unLen, &stProbe);
    const auto tSendDeadline = Clock::now() + std::chrono::milliseconds(200 * nCount + 2000);
    while (client.IsExistMsg(&stProbe) > 0 && Clock::now() < tSendDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool bSent = client.IsExistMsg(&stProbe) == 0;
    free(stProbe.pData);
    if (!bSent) {
        client.Stop();
        return Failure("send", "the messages did not leave before the connection was lost");
    }
    const auto tReplyDeadline = Clock::now() + std::chrono::milliseconds(nWait);
    while (Clock::now() < tReplyDeadline && !StopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client.Stop();
    return kExitOk;
}

}  // namespace coopkit_cli
