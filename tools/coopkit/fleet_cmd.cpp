// fleet: the fleet's live view. Reads every device's heartbeat from the broker and
// serves the page, Prometheus metrics and JSON over HTTP.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fleet/fleet_history.h"
#include "fleet/fleet_site.h"
#include "fleet/fleet_state.h"
#include "fleet/heartbeat_reader.h"
#include "fleet/http_server.h"
#include "tools/coopkit/cli.h"
#include "tools/coopkit/commands.h"
#include "tools/coopkit/notify.h"

#ifndef COOPKIT_VERSION
// Serves a live view of devices over HTTP, fed by the heartbeats read from a broker. RunFleet
// checks the options, then builds everything around one CFleetState: the reader and the site are
// both handed it, while the main loop sweeps it and samples it into the history. The HTTP server
// starts before the reader, so pages can be served while the broker is out of reach. The main loop
// also keeps the service manager informed. At the end the state is closed first, since open
// streams hold the server's threads until then.
#define COOPKIT_VERSION "unknown"
#endif

namespace coopkit_cli {

// The ranges given here are enforced by the ParseCount calls in RunFleet and repeated in their
// error texts, so a change to one belongs in all three places.
const char kFleetUsage[] =
    "Usage: coopkit fleet --broker=HOST:PORT [OPTION]...\n"
    "Serve the fleet's live page, Prometheus metrics and JSON from the heartbeats every\n"
    "bridge publishes (PREFIX/+/$state, retained, QoS 1):\n"
    "  /             live page: devices, states, rates, backlogs (updates itself)\n"
    "  /metrics      Prometheus text format, labels device and prefix\n"
    "  /api/devices  the same as JSON\n"
    "  /api/history  the last hour, one sample a minute (up, stale, down, rates)\n"
    "  /events       Server-Sent Events the page reads\n"
    "\n"
    "      --broker=HOST:PORT    the MQTT broker the bridges publish to\n"
    "      --prefix=P            topic prefix of the bridges (default coopkit)\n"
    "      --listen=ADDR:PORT    HTTP address (default 127.0.0.1:9310; port 0 picks a\n"
    "                            free one). The page has no authentication: on an\n"
    "                            address other than loopback a warning is printed; put\n"
    "                            it behind a proxy that authenticates there\n"
    "      --stale-after=N       heartbeat intervals of silence before a device shows\n"
    "                            stale (1..100, default 3)\n"
    "      --max-devices=N       devices held in memory (1..1000000, default 100000,\n"
    "                            under 2 KiB each); heartbeats of further devices are\n"
    "                            refused and counted (coopkit_fleet_devices_refused_total)\n"
    "      --history=FILE        keep the fleet's last hour (one sample a minute) in\n"
    "                            FILE, so the page's history survives a restart\n"
    "      --max-pages=N         live pages (event streams) open at once (1..1000,\n"
    "                            default 32); one more is answered 503, and /metrics and\n"
    "                            /api/devices are served whatever the pages do\n"
    "      --cafile=FILE         TLS to the broker with this CA, as the bridge's <Tls>\n"
    "      --cert=FILE, --key=FILE  client certificate and key for TLS\n"
    "      --user=NAME           broker user name\n"
    "      --password-file=FILE  broker password (the file's first line)\n"
    "  -h, --help                display this help and exit\n"
    "      --version             output version information and exit\n"
    "\n"
    "States: up (said online, heard within N intervals), stale (said online, then\n"
    "silent for N intervals: power, link or broker node lost), down (said offline: its\n"
    "will or a clean stop). While the viewer itself is not connected to the broker (or\n"
    "its subscription is refused), the page says so, coopkit_fleet_broker_connected is\n"
    "0, and devices keep the state they had: their silence is not counted then. It\n"
    "retries every 2 s at most.\n"
    "\n"
    "Prints 'fleet: listening on http://ADDR:PORT/' once it serves; connection and\n"
    "refusal lines go to standard error, a repeated failure once a minute. As a service\n"
    "it sends READY=1 once it serves, STATUS= lines and watchdog pings (while its broker\n"
    "thread turns) on $NOTIFY_SOCKET. SIGHUP is noted (nothing to reload: the options\n"
    "are read at the start) and it goes on; SIGINT and SIGTERM stop it.\n"
    "\n"
    "Exit status: 0 when stopped, 1 when it cannot start (the address is taken), 2 on\n"
    "a usage error or a file it cannot use (TLS, password or history file): starting\n"
    "again would only fail again, and its unit does not restart on 2.\n";

namespace {

// Also limits how long the main loop sleeps. The history is offered a sample at the same pace, and
// MaybeSample decides whether one is due.
constexpr int kSweepEveryMs = 250;
// Connections at once: the pages' streams (--max-pages) plus room for scrapes, the
// page itself, /api/devices, and pages refused while they are told so. Each is a
// thread with a small stack while it lasts.
constexpr unsigned kMaxHttpRequests = 256;
constexpr const char* kDefaultListen = "127.0.0.1:9310";
constexpr int kStatusEverySec = 5;
// The watchdog is pinged only while the broker thread turned this recently (it turns
// at least every 2.5 s).
constexpr int64_t kReaderStuckMs = 10000;

// Returns the usage exit code, so a caller can report and leave in a single return statement.
int FleetUsage(const std::string& strReason) {
    fprintf(stderr, "coopkit fleet: %s\nsee 'coopkit fleet --help'\n", strReason.c_str());
    return kExitUsage;
}

// The main loop subtracts reader.AliveMs() from this. A steady clock is needed there: setting the
// system time must not make the reader look stuck.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "reading coopkit/+/$state from HOST:PORT: 50 devices (48 up, 1 stale, 1 down)" or
// "not connected to the broker HOST:PORT: REASON; ...".
std::string FleetStatus(const coopkit_fleet::CFleetState& fleet, const std::string& strBroker) {
    // No visitor is passed, as only the returned totals are used.
    coopkit_fleet::CFleetState::STTotals_ stTotals =
        fleet.Visit(coopkit_fleet::WallClockMs(), UINT64_MAX, nullptr);
    // The last error is added only if there is one, which avoids a bare colon. The device counts
    // follow in both cases, because devices keep their states while the link is down.
    std::string strLine =
        stTotals.stLink.bReading
            ? "reading " + strBroker
            : "not connected to the broker " + strBroker +
                  (stTotals.stLink.strLastError.empty() ? "" : ": " + stTotals.stLink.strLastError);
    return strLine + "; " + std::to_string(stTotals.unDevices) + " devices (" +
           std::to_string(stTotals.aunStates[coopkit_fleet::DEVICE_UP]) + " up, " +
           std::to_string(stTotals.aunStates[coopkit_fleet::DEVICE_STALE]) + " stale, " +
           std::to_string(stTotals.aunStates[coopkit_fleet::DEVICE_DOWN]) + " down)";
}

void PrintFlushed(FILE* pOut, const std::string& strLine) {
    fprintf(pOut, "%s\n", strLine.c_str());
    fflush(pOut);
}

// Writes the outputs only once the whole text has passed, so a failed call leaves them as they
// were. "[::1]:1883" gives host "::1" and port 1883: the closing bracket is found at index 4 and
// substr(1, 3) cuts out the address.
bool ParseBroker(const std::string& strBroker, std::string* pstrHost, int* pnPort) {
    std::string strHost, strPort;
    if (!strBroker.empty() && strBroker[0] == '[') {
        size_t unClose = strBroker.find("]:");
        if (unClose == std::string::npos) return false;
        strHost = strBroker.substr(1, unClose - 1);
        strPort = strBroker.substr(unClose + 2);
    } else {
        // Splits at the last colon, so an IPv6 address without brackets works too: "::1:1883"
        // gives host "::1" and port 1883.
        size_t unColon = strBroker.rfind(':');
        if (unColon == std::string::npos) return false;
        strHost = strBroker.substr(0, unColon);
        strPort = strBroker.substr(unColon + 1);
    }
    // At most five digits means at most 99999, which fits an int, so the loop below cannot
    // overflow. A value such as 70000 is then caught by the range check.
    if (strHost.empty() || strHost.size() > 253 || strPort.empty() || strPort.size() > 5) {
        return false;
    }
    int nPort = 0;
    // Accepts digits alone. Signs and blanks, which strtol would let through, are refused.
    for (char c : strPort) {
        if (c < '0' || c > '9') return false;
        nPort = nPort * 10 + (c - '0');
    }
    if (nPort < 1 || nPort > 65535) return false;
    *pstrHost = strHost;
    *pnPort = nPort;
    return true;
}

bool ParseCount(const char* lpszValue, long nMin, long nMax, long* pnOut) {
    char* pEnd = nullptr;
    // strtol stops at the first character it cannot use: "12x" leaves pEnd at the x, and an empty
    // value leaves it at the start; both are refused. A number too large for long comes back as
    // LONG_MAX, which lies above every nMax passed here.
    long n = strtol(lpszValue, &pEnd, 10);
    if (pEnd == lpszValue || *pEnd != 0 || n < nMin || n > nMax) return false;
    *pnOut = n;
    return true;
}

// A topic prefix with no wildcard, no empty level and no trailing slash.
bool ValidPrefix(const std::string& strPrefix) {
    if (strPrefix.empty() || strPrefix.size() > 128) return false;
    // A slash at either end makes an empty topic level, just as a double slash does in the middle.
    if (strPrefix.front() == '/' || strPrefix.back() == '/') return false;
    if (strPrefix.find("//") != std::string::npos) return false;
    for (char c : strPrefix) {
        // Apart from the wildcards, a dollar sign is refused at any place, so "a/$b" fails as
        // well.
        if (c == '+' || c == '#' || c == 0 || c == '$') return false;
    }
    return true;
}

}  // namespace

// All option checks come before anything is opened, so a usage error leaves no thread or socket to
// clean up. Afterwards an unusable file returns kExitUsage and a server that cannot start returns
// kExitFail, a difference the usage text promises to whoever restarts the service.
int RunFleet(int argc, char** argv) {
    // The letters are just labels for the switch below. The short option string names none of
    // them, so -b is not accepted in place of --broker.
    static const struct option kOptions[] = {
        {"broker", required_argument, nullptr, 'b'},
        {"prefix", required_argument, nullptr, 'p'},
        {"listen", required_argument, nullptr, 'l'},
        {"stale-after", required_argument, nullptr, 's'},
        {"max-devices", required_argument, nullptr, 'm'},
        {"cafile", required_argument, nullptr, 'C'},
        {"cert", required_argument, nullptr, 'c'},
        {"key", required_argument, nullptr, 'k'},
        {"user", required_argument, nullptr, 'u'},
        {"password-file", required_argument, nullptr, 'P'},
        {"max-pages", required_argument, nullptr, 'g'},
        {"history", required_argument, nullptr, 'H'},
        {nullptr, 0, nullptr, 0},
    };
    coopkit_fleet::STReaderConfig_ stReader;
    std::string strBroker, strListen = kDefaultListen, strHistory;
    long nStaleAfter = coopkit_fleet::kDefaultStaleIntervals;
    long nMaxDevices = coopkit_fleet::kDefaultMaxDevices;
    long nMaxPages = coopkit_fleet::kDefaultMaxStreams;
    // Turns off getopt's own messages, because FleetUsage prints one. optind is global state and
    // goes back to 1, so the scan begins right after the command name even if it was moved before.
    opterr = 0;
    optind = 1;
    int nOpt;
    // The leading colon makes getopt_long return ':' for a missing value and '?' for an unknown
    // option, which is how the last two cases can give different messages.
    while ((nOpt = getopt_long(argc, argv, ":", kOptions, nullptr)) != -1) {
        switch (nOpt) {
            case 'b':
                strBroker = optarg;
                break;
            case 'p':
                stReader.strPrefix = optarg;
                break;
            case 'l':
                strListen = optarg;
                break;
            case 's':
                if (!ParseCount(optarg, 1, 100, &nStaleAfter)) {
                    return FleetUsage("--stale-after: expected 1..100");
                }
                break;
            case 'm':
                if (!ParseCount(optarg, 1, 1000000, &nMaxDevices)) {
                    return FleetUsage("--max-devices: expected 1..1000000");
                }
                break;
            case 'g':
                if (!ParseCount(optarg, 1, 1000, &nMaxPages)) {
                    return FleetUsage("--max-pages: expected 1..1000");
                }
                break;
            case 'H':
                strHistory = optarg;
                // An empty name could not be told apart from the option being absent, as
                // strHistory starts out empty.
                if (strHistory.empty()) return FleetUsage("--history: expected a file name");
                break;
            case 'C':
                stReader.strCaFile = optarg;
                break;
            case 'c':
                stReader.strCert = optarg;
                break;
            case 'k':
                stReader.strKey = optarg;
                break;
            case 'u':
                stReader.strUser = optarg;
                break;
            case 'P':
                stReader.strPasswordFile = optarg;
                break;
            case ':':
                return FleetUsage(std::string("option ") + argv[optind - 1] + " needs a value");
            default:
                return FleetUsage(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // getopt_long moves plain arguments behind the options, so a stray one is found here wherever
    // it stood.
    if (optind < argc) return FleetUsage(std::string("unexpected argument ") + argv[optind]);
    if (strBroker.empty()) return FleetUsage("--broker HOST:PORT is required");
    if (!ParseBroker(strBroker, &stReader.strHost, &stReader.nPort)) {
        return FleetUsage("--broker: expected HOST:PORT, got " + strBroker);
    }
    if (!ValidPrefix(stReader.strPrefix)) {
        return FleetUsage("--prefix: expected topic levels without wildcards, got " +
                          stReader.strPrefix);
    }
    std::string strAddr;
    int nPort = 0;
    if (!coopkit_fleet::ParseListen(strListen, &strAddr, &nPort)) {
        return FleetUsage("--listen: expected ADDR:PORT with a numeric address, got " + strListen);
    }
    // Comes before the pair check, so a lone --cert without --cafile is told about the missing CA
    // first.
    if (stReader.strCaFile.empty() && (!stReader.strCert.empty() || !stReader.strKey.empty())) {
        return FleetUsage("--cert and --key need --cafile");
    }
    // The two sides differ when exactly one of the options was given. The check for user and
    // password file works the same way.
    if (stReader.strCert.empty() != stReader.strKey.empty()) {
        return FleetUsage("--cert and --key go together");
    }
    if (stReader.strUser.empty() != stReader.strPasswordFile.empty()) {
        return FleetUsage("--user and --password-file go together");
    }

    // Set up before the server and the reader exist. By default these signals, SIGHUP included,
    // would end the process without the orderly shutdown below.
    InstallStopSignals();
    InstallHangupNotice();

    // Declared before the site, the server and the reader, which use it directly or through the
    // site, so it is destroyed after them. The casts lose nothing, as ParseCount has limited both
    // values given by the user.
    coopkit_fleet::CFleetState fleet(static_cast<uint32_t>(nMaxDevices),
                                     static_cast<uint32_t>(nStaleAfter));
    coopkit_fleet::CFleetSite site(&fleet, stReader.strPrefix, coopkit_fleet::WallClockMs,
                                   static_cast<unsigned>(nMaxPages), COOPKIT_VERSION);
    std::string strError;
    coopkit_fleet::CFleetHistory history(strHistory);
    // Loaded before the server starts, so the first page can already show the kept samples. A file
    // that cannot be used counts as a wrong setting, hence the usage exit code.
    if (!history.Load(coopkit_fleet::WallClockMs(), &strError)) {
        fprintf(stderr, "coopkit fleet: %s\n", strError.c_str());
        return kExitUsage;
    }
    // Has to precede http.Start: requests can arrive from then on and would otherwise meet a site
    // without its history.
    site.SetHistory(&history);
    coopkit_fleet::CHttpServer http;
    // The connection limit grows with the page limit, so a full set of pages still leaves 256
    // connections for other requests: 32 pages give 288, 1000 pages give 1256.
    if (!http.Start(strAddr, nPort, static_cast<unsigned>(nMaxPages) + kMaxHttpRequests, &site,
                    &strError)) {
        fprintf(stderr, "coopkit fleet: %s\n", strError.c_str());
        return kExitFail;
    }
    // The reader gets its own log function, which flushes after each line so that messages appear
    // at once even when standard error is redirected.
    coopkit_fleet::CHeartbeatReader reader(
        stReader, &fleet, [](const std::string& strLine) { PrintFlushed(stderr, strLine); });
    // Short of memory, the reader refuses only files it cannot use (TLS, password): a
    // setting to mend.
    if (!reader.Start(&strError)) {
        // The server is already running at this point, so the same order applies as at the end:
        // close the state, then stop the server.
        fleet.Close();
        http.Stop();
        fprintf(stderr, "coopkit fleet: %s\n", strError.c_str());
        return kExitUsage;
    }
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" is
    // shown as "[::1]".
    const std::string strShown =
        strAddr.find(':') != std::string::npos ? "[" + strAddr + "]" : strAddr;
    if (!coopkit_fleet::IsLoopbackAddress(strAddr)) {
        PrintFlushed(stderr, "coopkit fleet: warning: listening on " + strShown +
                                 ", which is not loopback: the page, /metrics and /api/devices "
                                 "have no authentication");
    }
    // Asks the server for the port, because with port 0 in --listen the variable nPort would still
    // say 0.
    const std::string strUrl = "http://" + strShown + ":" + std::to_string(http.Port()) + "/";
    PrintFlushed(stdout, "fleet: listening on " + strUrl);

    // Ready once it serves: the broker may come later, and the page says so meanwhile.
    CNotifier notifier;
    notifier.Send("READY=1\nSTATUS=serving " + strUrl + "; " + FleetStatus(fleet, strBroker));
    using Clock = std::chrono::steady_clock;
    // Already due, so the first round sweeps without waiting.
    auto tNextSweep = Clock::now();
    std::string strHistoryError;
    auto tNextStatus = Clock::now() + std::chrono::seconds(kStatusEverySec);
    while (!StopRequested()) {
        int nWaitMs = -1;
        // With a reader last alive 4000 ms ago the ping is sent and the wait until the next one
        // comes back. At 12000 ms no ping is sent and nWaitMs stays -1, so a stuck reader lets the
        // service manager's watchdog run out although this loop still turns.
        if (SteadyMs() - reader.AliveMs() < kReaderStuckMs) nWaitMs = notifier.PingWatchdog();
        // Takes the nearer of the wait so far and the given time, with -1 standing for no limit. A
        // sweep is always scheduled, so the loop wakes about every 250 ms even without a notifier.
        nWaitMs = SoonerWaitMs(nWaitMs, tNextSweep);
        if (notifier.Enabled()) nWaitMs = SoonerWaitMs(nWaitMs, tNextStatus);
        // A signal can end the wait early, so the steps below compare the clock with their own due
        // times instead of assuming that something is due.
        WaitForEvents(nWaitMs);
        if (TakeHangup()) {
            fprintf(stderr,
                    "coopkit fleet: SIGHUP: nothing to reload (options are read at the start)\n");
        }
        if (Clock::now() >= tNextSweep) {
            // The schedule runs on the steady clock, while the state and the history get
            // wall-clock time, the same clock the site was given.
            fleet.Sweep(coopkit_fleet::WallClockMs());
            // Counted from now rather than from the missed time, so a late round is not followed
            // by a burst of sweeps.
            tNextSweep = Clock::now() + std::chrono::milliseconds(kSweepEveryMs);
            // A history that cannot be written is said once per new reason.
            if (!history.MaybeSample(fleet, coopkit_fleet::WallClockMs(), &strError) &&
                strError != strHistoryError) {
                // Only the last printed reason is remembered: failures A, A, B, A print A, B, A.
                PrintFlushed(stderr, "coopkit fleet: " + strError);
                strHistoryError = strError;
            }
        }
        // Without a notification socket the status line, which has to visit the state, is not
        // built at all.
        if (notifier.Enabled() && Clock::now() >= tNextStatus) {
            notifier.Send("STATUS=" + FleetStatus(fleet, strBroker));
            tNextStatus = Clock::now() + std::chrono::seconds(kStatusEverySec);
        }
    }
    // Sent before the teardown, because joining threads can take a while and the service manager
    // should know why.
    notifier.Send("STOPPING=1");
    // Streams end once the state is closed; then the server can join its threads.
    fleet.Close();
    http.Stop();
    // The reader may still be running while the server stops. It can go last because fleet,
    // declared earlier in this function, is still alive.
    reader.Stop();
    return kExitOk;
}

}  // namespace coopkit_cli
