// ingest: the fleet's backend, every frame devices send to one partition written once
// as a row of a SQLite file or a PostgreSQL database.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_internal.h"
#include "fleet/http_server.h"
#include "ingest/ingest.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"
#include "tools/coopkit/notify.h"

namespace coopkit_cli {

// Runs the ingest subcommand: options become one configuration, which feeds either a single
// database check or a long-running worker. ReadOptions fills the configuration with the help of
// the two list parsers, and RunIngest hands it to a CIngest that does its work behind Start and
// Stop. From then on RunIngest only watches: it polls the worker's state and counts, and passes
// them to the output, to the service manager through CNotifier and, when asked, to HTTP clients
// through CMetricsSite. The status sink has to be set before Start, and the HTTP server has to
// stop before the worker whose counts it reads.
const char kIngestUsage[] =
    "Usage: coopkit ingest [OPTION]...\n"
    "Write every frame devices send to a partition of the fleet's backend as one row of\n"
    "a database, exactly once, and confirm it to its sender after the commit.\n"
    "\n"
    "  -d, --db=DB            a SQLite file (default ingest.db), or a PostgreSQL address\n"
    "                         (postgresql://USER@HOST:PORT/NAME or key=value words)\n"
    "  -p, --partition=NAME   the device name the partition's devices send to\n"
    "                         (default backend-0; a number K stands for backend-K)\n"
    "  -b, --broker=HOST:PORT[,HOST:PORT]...\n"
    "                         the brokers, in order of preference (default\n"
    "                         127.0.0.1:1883)\n"
    "      --prefix=PREFIX    the fleet's topic prefix (default coopkit)\n"
    "      --user=NAME        the broker user name ...\n"
    "      --password-file=FILE  ... and the file holding its password\n"
    "      --targets=ID[,ID]...  take only these targets (default: every target)\n"
    "      --max-payload=BYTES   the largest payload taken (default 1048576)\n"
    "      --batch=ROWS       rows per transaction at most (default 5000)\n"
    "      --batch-ms=MS      how long the first frame of a batch waits (default 20)\n"
    "      --queue=FRAMES     frames waiting for the database at most (default\n"
    "                         100000); beyond, refused without a receipt (busy)\n"
    "      --heartbeat=SEC    seconds between two heartbeats (default 10)\n"
    "      --state-dir=DIR    keep the commands on their way to devices in DIR, so that\n"
    "                         a restarted process sends none twice (PostgreSQL)\n"
    "      --metrics=ADDR:PORT  serve Prometheus metrics on http://ADDR:PORT/metrics\n"
    "                         (a numeric address; no authentication: keep it on\n"
    "                         loopback or behind a proxy)\n"
    "  -k, --check            check the options and the database (its layout is made\n"
    "                         in an empty one), print 'ingest ok' or the fault\n"
    "  -s, --stats            print the counts line every 5 seconds and at the end\n"
    "  -h, --help             display this help and exit\n"
    "      --version          output version information and exit\n"
    "\n"
    "Several processes may run for one partition: the one holding its lease (a\n"
    "PostgreSQL advisory lock, the SQLite file's lock) serves, the others stand by and\n"
    "take over when it stops. Prints 'ingest NAME: serving the partition' and 'ingest\n"
    "NAME: broker connected'. SIGUSR1 prints the counts line. Under a service manager\n"
    "it reports readiness (the database open, serving or standing by), the counts line\n"
    "as its status and watchdog pings on $NOTIFY_SOCKET. SIGINT and SIGTERM stop it.\n"
    "\n"
    "On PostgreSQL, rows applications insert into coopkit.commands (device, target,\n"
    "payload) are sent to their devices with receipts and resends, and marked\n"
    "delivered or given-up (with the reason). Each committed batch of coopkit.frames\n"
    "is announced by NOTIFY coopkit_frames ('PARTITION ROWS').\n"
    "\n"
    "Exit status: 0 when stopped or the check passed, 1 when it cannot start or the\n"
    "database cannot be used (another program's layout), 2 on a usage error.\n";

namespace {

// Paces both the printed counts and the STATUS text for the service manager; the latter is sent
// even without --stats.
constexpr int kStatsEverySec = 5;
// Milliseconds since the worker's last pass, as SincePassMs reports them; from this value on, the
// main loop sends no more watchdog pings.
constexpr int64_t kStuckMs = 20000;

// The lines a script waits for go to the output; the rest to standard error.
void PrintStatus(const char* lpszLine, void*) {
    // Only the ends of lines are compared, because the partition's name stands in front of them
    // and differs from process to process. Changing one of these texts here or in the worker moves
    // that line to standard error, where a waiting script does not see it.
    for (const char* lpszEnd : {": broker connected", ": serving the partition",
                                ": standing by: another process serves the partition"}) {
        const size_t unLen = strlen(lpszLine), unEnd = strlen(lpszEnd);
        // The length test has to come first: for a line shorter than the ending, the unsigned
        // subtraction would wrap and the pointer would lie outside the line.
        if (unLen >= unEnd && strcmp(lpszLine + unLen - unEnd, lpszEnd) == 0) {
            PrintLine(lpszLine);
            return;
        }
    }
    fprintf(stderr, "%s\n", lpszLine);
    fflush(stderr);
}

// Appends the brokers in the order written, which is their order of preference. Items before a
// faulty one are already in the vector when this returns false, so the caller must not use the
// list then.
bool ParseBrokers(const std::string& strList, std::vector<coopkit_bridge::STBridgeBroker_>* pvec) {
    size_t unPos = 0;
    // With <= a trailing comma still yields a last, empty item, which is refused for want of a
    // colon: in "a:1," the second round starts at 4, the length of the text. For "a:1" the next
    // start is 4 with a length of 3, and the loop ends. An empty list fails in the first round in
    // the same way.
    while (unPos <= strList.size()) {
        size_t unEnd = strList.find(',', unPos);
        if (unEnd == std::string::npos) unEnd = strList.size();
        const std::string strItem = strList.substr(unPos, unEnd - unPos);
        // The last colon separates the port, so a host may contain colons itself: "::1:1883" gives
        // host "::1" and port 1883.
        const size_t unColon = strItem.rfind(':');
        uint64_t un64Port = 0;
        // The limit passed to the parser bounds the port from above only, hence the separate test
        // for 0. A colon in first place means that the host is missing.
        if (unColon == std::string::npos || unColon == 0 ||
            !coopkit_bridge::BridgeParseDecimal(strItem.substr(unColon + 1), 65535, &un64Port) ||
            un64Port == 0) {
            return false;
        }
        pvec->push_back(coopkit_bridge::STBridgeBroker_{strItem.substr(0, unColon),
                                                        static_cast<int>(un64Port)});
        unPos = unEnd + 1;
    }
    return !pvec->empty();
}

bool ParseTargets(const std::string& strList, std::vector<uint32_t>* pvec) {
    size_t unPos = 0;
    while (unPos <= strList.size()) {
        size_t unEnd = strList.find(',', unPos);
        if (unEnd == std::string::npos) unEnd = strList.size();
        uint64_t un64Id = 0;
        // The limit is the largest 32-bit value, so the cast below loses nothing.
        if (!coopkit_bridge::BridgeParseDecimal(strList.substr(unPos, unEnd - unPos), 4294967295ULL,
                                                &un64Id)) {
            return false;
        }
        pvec->push_back(static_cast<uint32_t>(un64Id));
        unPos = unEnd + 1;
    }
    return true;
}

// The options into a configuration; "" when they are sound, else the reason.
std::string ReadOptions(CArgs* pArgs, coopkit_ingest::STIngestConfig_* pConfig) {
    pConfig->strDb = pArgs->Get("db", "ingest.db");
    pConfig->strStateDir = pArgs->Get("state-dir");
    if (pConfig->strDb.empty()) return "--db needs a file name or an address";
    std::string strPartition = pArgs->Get("partition", "backend-0");
    uint64_t un64K = 0;
    // A bare number is shorthand: "7" becomes "backend-7". A number above 1000000 is not rewritten
    // and goes to the name check as it stands.
    if (coopkit_bridge::BridgeParseDecimal(strPartition, 1000000, &un64K)) {
        strPartition = "backend-" + std::to_string(un64K);
    }
    if (!coopkit_bridge::BridgeValidDevice(strPartition)) {
        return "--partition must be 1 to 64 of [A-Za-z0-9_-]";
    }
    coopkit_bridge::STBridgeConfig_& stLink = pConfig->stLink;
    stLink.strDevice = strPartition;
    stLink.strPrefix = pArgs->Get("prefix", "coopkit");
    if (!coopkit_bridge::BridgeValidPrefix(stLink.strPrefix))
        return "--prefix is not a topic prefix";
    if (!ParseBrokers(pArgs->Get("broker", "127.0.0.1:1883"), &stLink.vecBrokers)) {
        return "--broker must be HOST:PORT[,HOST:PORT]...";
    }
    stLink.strUser = pArgs->Get("user");
    stLink.strPasswordFile = pArgs->Get("password-file");
    // The two differ only when exactly one of them is empty, so both or neither pass.
    if (stLink.strUser.empty() != stLink.strPasswordFile.empty()) {
        return "--user and --password-file go together";
    }
    if (pArgs->Has("targets")) {
        // Cleared only when the option is present; without it the configuration keeps its own
        // default and vecOpen gets nothing from here.
        pConfig->bAllTargets = false;
        if (!ParseTargets(pArgs->Get("targets"), &stLink.vecOpen)) {
            return "--targets must be identifiers separated by commas";
        }
    }
    long long nValue = 0;
    // The upper bound is 256 << 20 = 268435456 bytes. Every limit checked here and below fits the
    // type it is cast to.
    if (!pArgs->GetInt("max-payload", 1, 256 << 20, 1048576, &nValue)) return pArgs->m_strError;
    stLink.un32MaxPayload = static_cast<uint32_t>(nValue);
    if (!pArgs->GetInt("batch", 1, 100000, 5000, &nValue)) return pArgs->m_strError;
    pConfig->unBatchRows = static_cast<size_t>(nValue);
    // Unlike the other numbers, this one may be 0, which leaves the first frame of a batch no
    // waiting time.
    if (!pArgs->GetInt("batch-ms", 0, 10000, 20, &nValue)) return pArgs->m_strError;
    pConfig->nBatchMs = static_cast<int>(nValue);
    if (!pArgs->GetInt("queue", 1, 10000000, 100000, &nValue)) return pArgs->m_strError;
    pConfig->unQueueMax = static_cast<size_t>(nValue);
    if (!pArgs->GetInt("heartbeat", 1, 3600, 10, &nValue)) return pArgs->m_strError;
    stLink.nHeartbeatSec = static_cast<int>(nValue);
    return "";
}

// /metrics: the counts now, in Prometheus' text format.
class CMetricsSite : public coopkit_fleet::CHttpSite {
  public:
    CMetricsSite(coopkit_ingest::CIngest* pIngest, const std::string& strPartition)
        : m_pIngest(pIngest), m_strPartition(strPartition) {}
    // Takes the counts anew for each request, so a reply shows the worker as it is at that moment.
    // False means that this site has no such path.
    bool Get(const std::string& strPath, coopkit_fleet::STHttpReply_* pReply) override {
        if (strPath != "/metrics") return false;
        pReply->strType = "text/plain; version=0.0.4; charset=utf-8";
        pReply->strBody = coopkit_ingest::IngestMetricsText(m_strPartition, m_pIngest->Stats());
        return true;
    }
    bool OpenEvents(const std::string&, std::unique_ptr<coopkit_fleet::CEventSource>*,
                    coopkit_fleet::STHttpReply_*) override {
        return false;  // no streams here
    }

  private:
    // Not owned. The worker has to outlive the server that calls this site.
    coopkit_ingest::CIngest* m_pIngest;
    std::string m_strPartition;
};

// Waits until the worker serves, stands by or failed; the state then.
int WaitSettled(coopkit_ingest::CIngest* pIngest, int nTimeoutMs) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // This is the result when a stop was requested before the first look at the worker.
    int nState = coopkit_ingest::INGEST_STARTING;
    while (!StopRequested()) {
        nState = pIngest->Stats().nState;
        // The state is read before the deadline is tested, so even a time-out of 0 reports a real
        // state. Running out of time is no error: the caller gets the state last seen and may
        // simply ask again.
        if (nState == coopkit_ingest::INGEST_SERVING || nState == coopkit_ingest::INGEST_STANDBY ||
            nState == coopkit_ingest::INGEST_FAILED || std::chrono::steady_clock::now() > tEnd) {
            break;
        }
        WaitForEvents(20);
    }
    return nState;
}

}  // namespace

int RunIngest(int argc, char** argv) {
    const CCommand& stCmd = FindCommand("ingest");
    CArgs args;
    if (!args.Parse(argc, argv,
                    {{"db", true, 'd'},
                     {"partition", true, 'p'},
                     {"broker", true, 'b'},
                     {"prefix", true},
                     {"user", true},
                     {"password-file", true},
                     {"targets", true},
                     {"max-payload", true},
                     {"batch", true},
                     {"batch-ms", true},
                     {"queue", true},
                     {"heartbeat", true},
                     {"metrics", true},
                     {"state-dir", true},
                     {"check", false, 'k'},
                     {"stats", false, 's'}})) {
        return UsageError(stCmd, args.m_strError);
    }
    if (!args.m_vecPositional.empty()) return UsageError(stCmd, "unexpected argument");
    coopkit_ingest::STIngestConfig_ stConfig;
    const std::string strFault = ReadOptions(&args, &stConfig);
    if (!strFault.empty()) return UsageError(stCmd, strFault);
    std::string strMetricsAddr;
    // Stays -1 without --metrics, and that is how the code below knows not to start a server.
    int nMetricsPort = -1;
    if (args.Has("metrics") &&
        !coopkit_fleet::ParseListen(args.Get("metrics"), &strMetricsAddr, &nMetricsPort)) {
        return UsageError(stCmd, "--metrics must be ADDR:PORT with a numeric address");
    }

    SeparateLibraryOutput();
    InstallStopSignals();
    InstallStatsNotice();

    if (args.Has("check")) {
        // The database only: opened, its layout checked (made when empty), closed.
        std::unique_ptr<coopkit_ingest::CIngestSink> pSink =
            coopkit_ingest::IngestMakeSink(stConfig.strDb);
        std::string strError;
        if (pSink->Open(&strError) != coopkit_ingest::SINK_OK) {
            return Failure("ingest", strError);
        }
        std::string strLease = "free";
        // A lease held elsewhere is only reported: the check still exits with 0, as a standby
        // process is a normal arrangement. No CIngest exists on this path, so no frames are taken.
        if (pSink->TakeLease(stConfig.stLink.strDevice, &strError) == coopkit_ingest::LEASE_HELD) {
            strLease = "served by another process";
        }
        PrintLine("ingest ok: " + pSink->Describe() + ", layout " +
                  coopkit_ingest::kIngestLayoutName + " " +
                  std::to_string(coopkit_ingest::kIngestLayoutVersion) + ", partition " +
                  stConfig.stLink.strDevice + " " + strLease);
        pSink->Close();
        return kExitOk;
    }

    coopkit_ingest::CIngest ingest;
    // Set before Start, so that the worker's first lines already reach PrintStatus.
    ingest.SetStatusSink(PrintStatus, nullptr);
    std::string strError;
    if (!ingest.Start(stConfig, &strError)) return Failure("ingest", strError);
    // The order of declaration matters: locals are destroyed in reverse, so the server goes first,
    // then the site it calls, then the worker the site reads.
    CMetricsSite site(&ingest, stConfig.stLink.strDevice);
    coopkit_fleet::CHttpServer http;
    if (nMetricsPort >= 0) {
        if (!http.Start(strMetricsAddr, nMetricsPort, 8, &site, &strError)) {
            // The worker is already running here and has to be stopped before the command gives
            // up.
            ingest.Stop();
            return Failure("ingest", "--metrics: " + strError);
        }
        PrintLine("ingest " + stConfig.stLink.strDevice + ": metrics on http://" +
                  (strMetricsAddr.find(':') != std::string::npos ? "[" + strMetricsAddr + "]"
                                                                 : strMetricsAddr) +
                  ":" + std::to_string(http.Port()) + "/metrics");
    }
    CNotifier notifier;
    // Ready once the database is open and the partition served or stood by for; a
    // database that stays away leaves the service starting (its time-out tells).
    bool bReady = false;
    const bool bStats = args.Has("stats");
    using Clock = std::chrono::steady_clock;
    auto tNextStats = Clock::now() + std::chrono::seconds(kStatsEverySec);
    int nExit = kExitOk;
    while (!StopRequested()) {
        // Until ready, this waits up to 200 ms for a settled state; afterwards it only reads the
        // state, and the waiting is done at the end of the pass.
        const int nState = bReady ? ingest.Stats().nState : WaitSettled(&ingest, 200);
        // Tested on every pass, because a worker can also fail after it was ready. The break still
        // goes through the orderly shutdown below.
        if (nState == coopkit_ingest::INGEST_FAILED) {
            fprintf(stderr, "coopkit ingest: %s\n", ingest.Fault().c_str());
            nExit = kExitFail;
            break;
        }
        if (!bReady && (nState == coopkit_ingest::INGEST_SERVING ||
                        nState == coopkit_ingest::INGEST_STANDBY)) {
            // READY is sent once; a later change from standing by to serving does not send it
            // again.
            bReady = true;
            notifier.Send("READY=1\nSTATUS=" + coopkit_ingest::IngestStatsLine(ingest.Stats()));
        }
        // A worker stuck in a database call gets no watchdog pings: the service
        // manager restarts it, and the devices keep what was not confirmed.
        int nWaitMs = ingest.SincePassMs() < kStuckMs ? notifier.PingWatchdog() : 1000;
        nWaitMs = SoonerWaitMs(nWaitMs, tNextStats);
        // A negative wait means no limit. Before readiness it is capped so that the state is
        // looked at again soon: -1 and 1000 become 200, while 50 stays 50.
        if (!bReady && (nWaitMs < 0 || nWaitMs > 200)) nWaitMs = 200;
        WaitForEvents(nWaitMs);
        const bool bDue = Clock::now() >= tNextStats;
        // Counted from now and not from the missed time, so a late pass gives one line and no
        // burst: due at 5 s but woken at 17 s, the next is due at 22 s.
        if (bDue) tNextStats = Clock::now() + std::chrono::seconds(kStatsEverySec);
        const bool bWanted = TakeStatsRequest();
        if (!bWanted && !bDue) continue;
        const std::string strLine = coopkit_ingest::IngestStatsLine(ingest.Stats());
        // A request and a due period in the same pass share one line.
        if (bWanted || (bDue && bStats)) PrintLine(strLine);
        if (bDue) notifier.Send("STATUS=" + strLine);
    }
    // Sent before the stops below, so that the service manager knows of the shutdown while they
    // are still running.
    notifier.Send("STOPPING=1");
    http.Stop();
    ingest.Stop();
    // Read after Stop, so the last line includes what the worker still counted while stopping.
    if (bStats) PrintLine(coopkit_ingest::IngestStatsLine(ingest.Stats()));
    return ExitCode(nExit);
}

}  // namespace coopkit_cli
