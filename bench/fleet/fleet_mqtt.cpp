// Traffic for the usual arrangement that the fleet benchmark compares with: MQTT clients
// on a device publishing and subscribing through the device's own broker at QoS 1. It
// writes the same counts files and arrival log as fleet_traffic, so one report serves
// both arrangements.
//
//   fleet_mqtt send --port P --device NAME --to DEVICE[,DEVICE...] --status FILE
//                   [--gap-ms MS] [--pause-file FILE]
//       Publishes numbered messages on "fleet/DEVICE/NAME" round the destinations, each
//       once the previous one is acknowledged (and at least MS apart). SIGUSR1 writes
//       the counts; SIGTERM stops, waits for the acknowledgements and exits.
//   fleet_mqtt check --port P --device NAME --log FILE --status FILE
//       Subscribes to "fleet/NAME/#" in a persistent session and records each arrival.
//
// Both connect to 127.0.0.1:P with a fixed client id and a persistent session, so a
// restarted local broker resumes them.
#include <mosquitto.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "bridge/fleet/fleet_streams.h"

namespace {

std::atomic<bool> g_bConnected{false};
std::atomic<int> g_nUnacked{0};
fleet::CArrivalBook g_book;
std::string g_strSubscribe;

void OnConnect(struct mosquitto* pMosq, void*, int nRc) {
    if (nRc != 0) return;
    if (!g_strSubscribe.empty()) mosquitto_subscribe(pMosq, nullptr, g_strSubscribe.c_str(), 1);
    g_bConnected = true;
}
void OnDisconnect(struct mosquitto*, void*, int) {
    g_bConnected = false;
}
void OnPublish(struct mosquitto*, void*, int) {
    --g_nUnacked;
}
void OnMessage(struct mosquitto*, void*, const struct mosquitto_message* pMsg) {
    g_book.Record(pMsg->payload, static_cast<size_t>(pMsg->payloadlen));
}

std::string Arg(int argc, char** argv, const char* lpszName, const char* lpszDefault = "") {
    for (int i = 2; i + 1 < argc; ++i) {
        if (strcmp(argv[i], lpszName) == 0) return argv[i + 1];
    }
    return lpszDefault;
}

std::vector<std::string> Split(const std::string& str) {
    std::vector<std::string> vec;
    size_t unStart = 0;
    while (unStart < str.size()) {
        size_t unEnd = str.find(',', unStart);
        if (unEnd == std::string::npos) unEnd = str.size();
        if (unEnd > unStart) vec.push_back(str.substr(unStart, unEnd - unStart));
        unStart = unEnd + 1;
    }
    return vec;
}

bool Exists(const std::string& strPath) {
    struct stat st;
    return !strPath.empty() && stat(strPath.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: fleet_mqtt send|check --OPTION VALUE...\n");
        return 2;
    }
    std::string strMode = argv[1];
    std::string strDevice = Arg(argc, argv, "--device");
    std::string strStatus = Arg(argc, argv, "--status");
    int nPort = atoi(Arg(argc, argv, "--port", "1883").c_str());
    if ((strMode != "send" && strMode != "check") || strDevice.empty() || strStatus.empty()) {
        fprintf(stderr, "fleet_mqtt: bad or missing options\n");
        return 2;
    }
    fleet::InstallSignals();

    mosquitto_lib_init();
    std::string strClientId = "fleet-" + strMode + "-" + strDevice;
    struct mosquitto* pMosq = mosquitto_new(strClientId.c_str(), false, nullptr);
    if (pMosq == nullptr) return 1;
    mosquitto_connect_callback_set(pMosq, OnConnect);
    mosquitto_disconnect_callback_set(pMosq, OnDisconnect);
    mosquitto_publish_callback_set(pMosq, OnPublish);
    mosquitto_message_callback_set(pMosq, OnMessage);
    mosquitto_reconnect_delay_set(pMosq, 1, 2, false);
    if (strMode == "check") {
        if (!g_book.Open(Arg(argc, argv, "--log"), strDevice)) return 2;
        g_strSubscribe = "fleet/" + strDevice + "/#";
    }
    mosquitto_connect_async(pMosq, "127.0.0.1", nPort, 5);
    mosquitto_loop_start(pMosq);

    int nRc = 0;
    if (strMode == "check") {
        while (!fleet::g_bStop) {
            g_book.Save(strStatus);
            fleet::g_bDump = 0;
            for (int i = 0; i < 20 && !fleet::g_bStop && !fleet::g_bDump; ++i) usleep(5000);
        }
        g_book.Save(strStatus);
    } else {
        std::vector<std::string> vecTo = Split(Arg(argc, argv, "--to"));
        std::string strPause = Arg(argc, argv, "--pause-file");
        int64_t n64GapUs = atoi(Arg(argc, argv, "--gap-ms", "20").c_str()) * 1000;
        std::map<std::string, uint64_t> mapSent;
        for (const std::string& strTo : vecTo) mapSent[strDevice + ">" + strTo] = 0;
        size_t unNext = 0;
        int64_t n64NextUs = 0, n64StatusUs = 0;
        while (!fleet::g_bStop && !vecTo.empty()) {
            int64_t n64Now = fleet::NowUs();
            if (fleet::g_bDump || n64Now >= n64StatusUs) {
                fleet::g_bDump = 0;
                fleet::WriteCounts(strStatus, mapSent);
                n64StatusUs = n64Now + 200000;
            }
            if (n64Now >= n64NextUs && g_bConnected && g_nUnacked == 0 && !Exists(strPause)) {
                const std::string& strTo = vecTo[unNext];
                std::string strKey = strDevice + ">" + strTo;
                std::string strPayload =
                    fleet::MakePayload(strDevice, strTo, mapSent[strKey] + 1, n64Now);
                std::string strTopic = "fleet/" + strTo + "/" + strDevice;
                ++g_nUnacked;
                if (mosquitto_publish(pMosq, nullptr, strTopic.c_str(),
                                      static_cast<int>(strPayload.size()), strPayload.data(), 1,
                                      false) == MOSQ_ERR_SUCCESS) {
                    ++mapSent[strKey];
                    unNext = (unNext + 1) % vecTo.size();
                    n64NextUs = n64Now + n64GapUs;
                } else {
                    --g_nUnacked;
                }
            }
            usleep(2000);
        }
        for (int i = 0; i < 3000 && g_nUnacked > 0; ++i) usleep(10000);
        if (g_nUnacked > 0) nRc = 1;
        fleet::WriteCounts(strStatus, mapSent);
    }
    mosquitto_disconnect(pMosq);
    mosquitto_loop_stop(pMosq, false);
    mosquitto_destroy(pMosq);
    mosquitto_lib_cleanup();
    return nRc;
}
