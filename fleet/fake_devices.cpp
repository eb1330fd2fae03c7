// fleet_fake_devices: publishes heartbeats for many devices over one MQTT connection,
// in the bridge's format, so the viewer can be tested and measured without a fleet.
// Counts follow the heartbeat number k (sent as "uptime"): published = 10k + i,
// delivered = 5k, outbox = i % 7, inbox = i % 3, awaiting = i % 5 (oldest 2 s when
// any), for device number i; a test can check every device's counts from its uptime.
//   fleet_fake_devices --broker HOST:PORT [--prefix P] [--devices N] [--first I]
//                      [--name dev-] [--interval S] [--rounds K] [--hostile]
//                      [--offline NAME]...
// --rounds 0 runs until SIGTERM/SIGINT (then it stops without a word, like a device
// losing power). --hostile adds device "hostile" whose broker and version strings
// carry markup and quotes. --offline publishes NAME's offline will once.
#include <getopt.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Publishes made-up heartbeats as retained MQTT messages, one topic per device, at a fixed pace.
// main parses the options, connects, sends the offline notices, then runs rounds in which
// Heartbeat builds each payload and the Publish lambda sends it. libmosquitto's network thread
// counts acknowledgements in g_nAcked while main counts accepted sends in nSent; comparing the two
// decides when a finished run may end and what it returns. A signal only sets g_bStop, which the
// loops poll.
std::atomic<bool> g_bStop{false};
std::atomic<long> g_nAcked{0};

void OnStop(int) {
    g_bStop = true;
}

// Runs on the library's network thread, hence the atomic counter. For QoS 1 it is called once the
// broker has acknowledged a message, not when the message is handed over.
void OnPublish(mosquitto*, void*, int, int, const mosquitto_property*) {
    ++g_nAcked;
}

std::string LocalIsoTime() {
    struct timespec stNow;
    clock_gettime(CLOCK_REALTIME, &stNow);
    struct tm stTm;
    localtime_r(&stNow.tv_sec, &stTm);
    char szBuf[128];
    // tm_gmtoff is seconds east of UTC; the sign is split off first so that division and remainder
    // work on a positive number. An offset of -12600 gives 210 minutes and prints as -03:30.
    long nOff = stTm.tm_gmtoff / 60;
    char cSign = nOff < 0 ? '-' : '+';
    if (nOff < 0) nOff = -nOff;
    snprintf(szBuf, sizeof(szBuf), "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld",
             stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min,
             stTm.tm_sec, stNow.tv_nsec / 1000000, cSign, nOff / 60, nOff % 60);
    return szBuf;
}

std::string Heartbeat(const std::string& strName, long i, long k, long nInterval,
                      const std::string& strBroker, const std::string& strVersion) {
    char szCounts[512];
    // The counts agree with one another: receipts is published less awaiting, stored is published
    // plus delivered. Device 8 in round 2 has published 28, awaiting 3, receipts 25, delivered 10,
    // stored 38, outbox 1 and inbox 2.
    snprintf(szCounts, sizeof(szCounts),
             "{\"published\":%ld,\"receipts\":%ld,\"awaiting\":%ld,\"awaitingOldestSec\":%d,"
             "\"stored\":%ld,\"delivered\":%ld,\"refused\":0,\"rejected\":0,\"duplicates\":0,"
             "\"expired\":0,\"gaps\":0,\"corrupt\":0,\"outbox\":%ld,\"inbox\":%ld}",
             10 * k + i, 10 * k + i - i % 5, i % 5, i % 5 ? 2 : 0, 15 * k + i, 5 * k, i % 7, i % 3);
    // The strings are pasted in without escaping, so callers must pass text that is already valid
    // inside JSON quotes.
    return "{\"v\":1,\"device\":\"" + strName + "\",\"state\":\"online\",\"time\":\"" +
           LocalIsoTime() + "\",\"interval\":" + std::to_string(nInterval) +
           ",\"uptime\":" + std::to_string(k) + ",\"version\":\"" + strVersion +
           "\",\"broker\":\"" + strBroker + "\",\"moves\":0,\"counts\":" + szCounts + "}";
}

}  // namespace

int main(int argc, char** argv) {
    static const struct option kOptions[] = {
        {"broker", required_argument, nullptr, 'b'},  {"prefix", required_argument, nullptr, 'p'},
        {"devices", required_argument, nullptr, 'n'}, {"first", required_argument, nullptr, 'f'},
        {"name", required_argument, nullptr, 'N'},    {"interval", required_argument, nullptr, 'i'},
        {"rounds", required_argument, nullptr, 'r'},  {"hostile", no_argument, nullptr, 'h'},
        {"offline", required_argument, nullptr, 'o'}, {nullptr, 0, nullptr, 0},
    };
    std::string strBroker = "127.0.0.1:1883", strPrefix = "coopkit", strName = "dev-";
    long nDevices = 50, nFirst = 0, nInterval = 1, nRounds = 0;
    bool bHostile = false;
    std::vector<std::string> vecOffline;
    int nOpt;
    while ((nOpt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        switch (nOpt) {
            case 'b':
                strBroker = optarg;
                break;
            case 'p':
                strPrefix = optarg;
                break;
            case 'n':
                nDevices = atol(optarg);
                break;
            case 'f':
                nFirst = atol(optarg);
                break;
            case 'N':
                strName = optarg;
                break;
            case 'i':
                nInterval = atol(optarg);
                break;
            case 'r':
                nRounds = atol(optarg);
                break;
            case 'h':
                bHostile = true;
                break;
            case 'o':
                vecOffline.push_back(optarg);
                break;
            default:
                fprintf(stderr, "fleet_fake_devices: bad option\n");
                return 2;
        }
    }
    // The last colon splits host from port, so a host that contains colons itself stays whole:
    // ::1:1883 gives ::1 and 1883. An interval below 1 would leave the rounds without a pause.
    size_t unColon = strBroker.rfind(':');
    if (unColon == std::string::npos || nInterval < 1) {
        fprintf(stderr, "fleet_fake_devices: --broker HOST:PORT, --interval >= 1\n");
        return 2;
    }
    const std::string strHost = strBroker.substr(0, unColon);
    const int nPort = atoi(strBroker.c_str() + unColon + 1);
    signal(SIGTERM, OnStop);
    signal(SIGINT, OnStop);

    mosquitto_lib_init();
    // A null id makes the library generate one, which it allows only with a clean session.
    mosquitto* pMosq = mosquitto_new(nullptr, true, nullptr);
    if (pMosq == nullptr) return 1;
    mosquitto_int_option(pMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_publish_v5_callback_set(pMosq, OnPublish);
    if (mosquitto_connect(pMosq, strHost.c_str(), nPort, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(pMosq) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "fleet_fake_devices: cannot reach %s\n", strBroker.c_str());
        mosquitto_destroy(pMosq);
        mosquitto_lib_cleanup();
        return 1;
    }
    long nSent = 0;
    auto Publish = [&](const std::string& strDevice, const std::string& strPayload) {
        const std::string strTopic = strPrefix + "/" + strDevice + "/$state";
        // QoS 1 asks for the acknowledgement that OnPublish counts; retain makes the broker hand
        // the latest state to later subscribers. Only accepted messages raise nSent, or the final
        // wait would expect acknowledgements that cannot come.
        if (mosquitto_publish_v5(pMosq, nullptr, strTopic.c_str(),
                                 static_cast<int>(strPayload.size()), strPayload.data(), 1, true,
                                 nullptr) == MOSQ_ERR_SUCCESS) {
            ++nSent;
        }
    };
    for (const std::string& strDevice : vecOffline) {
        Publish(strDevice, "{\"v\":1,\"device\":\"" + strDevice +
                               "\",\"state\":\"offline\",\"reason\":\"lost\"}");
    }
    const std::string strDefaultBroker = strBroker;
    auto tNext = std::chrono::steady_clock::now();
    for (long k = 1; !g_bStop && (nRounds == 0 || k <= nRounds); ++k) {
        for (long i = 0; i < nDevices; ++i) {
            const std::string strDevice = strName + std::to_string(nFirst + i);
            Publish(strDevice,
                    Heartbeat(strDevice, nFirst + i, k, nInterval, strDefaultBroker, "0.1.0"));
        }
        if (bHostile) {
            // The version is JSON-escaped by hand: the payload holds a backslash and a quote,
            // which a parser reads back as a plain quote followed by markup, so the message stays
            // valid JSON.
            Publish("hostile",
                    Heartbeat("hostile", 0, k, nInterval, "<img src=x onerror=alert(1)>:1883",
                              "\\\"}</script><b>x</b>"));
        }
        printf("round %ld sent\n", k);
        fflush(stdout);
        // The deadline advances from the previous deadline, not from now, so sending time does not
        // add up to drift.
        tNext += std::chrono::seconds(nInterval);
        if (nRounds != 0 && k == nRounds) break;
        // Short sleeps let a stop signal end the wait within about 20 ms.
        while (!g_bStop && std::chrono::steady_clock::now() < tNext) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // A bounded wait for the broker's acknowledgements, so a finite run is complete.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!g_bStop && g_nAcked < nSent && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Disconnect comes first because loop_stop without force waits for the network thread, which
    // ends only after a disconnect.
    mosquitto_disconnect(pMosq);
    mosquitto_loop_stop(pMosq, false);
    mosquitto_destroy(pMosq);
    mosquitto_lib_cleanup();
    return g_nAcked >= nSent ? 0 : 1;
}
