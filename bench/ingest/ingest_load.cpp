// A load generator for the backend benchmark: many simulated devices publishing
// numbered frames on the bridge's wire (topic, user properties, checksum) straight to
// a broker, as fast as the broker takes them within a bound of unacknowledged
// publishes. It does not resend: a real bridge is bound by its hub's pacing, this is
// not. Each payload starts with its publish time (microseconds since the epoch, 16
// digits) so that readers can measure the latency to the committed row.
//
// ingest_load PORT DEVICES FRAMES PARTITIONS [SIZE] [INFLIGHT]
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bridge/checksum.h"

namespace {

// Simulates many devices over one MQTT connection: main builds and publishes the frames, while the
// library's network thread runs OnPublish for finished publishes. The atomic counter is all that
// the program's own code shares between the two threads. Main subtracts it from its own sent count
// to bound the publishes still open, then waits on it at the end and turns it into the exit code.
// The protocol version and callback are set before connecting, and the network loop must be
// running before the first publish, or the count would not move.
std::atomic<uint64_t> g_un64Acked{0};

void OnPublish(mosquitto*, void*, int, int, const mosquitto_property*) {
    ++g_un64Acked;
}

int64_t WallUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: ingest_load PORT DEVICES FRAMES PARTITIONS [SIZE] [INFLIGHT]\n");
        return 2;
    }
    const int nPort = atoi(argv[1]), nDevices = atoi(argv[2]), nFrames = atoi(argv[3]);
    const int nPartitions = atoi(argv[4]);
    const size_t unSize = argc > 5 ? static_cast<size_t>(atoi(argv[5])) : 100;
    const uint64_t un64Inflight = argc > 6 ? static_cast<uint64_t>(atoi(argv[6])) : 1000;
    // atoi gives 0 for text that is no number, so such arguments are rejected here too. The
    // payload needs at least 16 bytes, or the resize below would cut the time stamp.
    if (nPort <= 0 || nDevices <= 0 || nFrames <= 0 || nPartitions <= 0 || unSize < 16) {
        fprintf(stderr, "ingest_load: bad arguments\n");
        return 2;
    }
    mosquitto_lib_init();
    // The time in the client id keeps runs apart, since a broker drops a connected client when
    // another arrives with the same id. The clean session leaves nothing to resume.
    mosquitto* pMosq =
        mosquitto_new(("ingest-load-" + std::to_string(WallUs())).c_str(), true, nullptr);
    // User properties exist only from MQTT 5 on, so the version has to be chosen before the
    // connection is made.
    mosquitto_int_option(pMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_publish_v5_callback_set(pMosq, OnPublish);
    if (pMosq == nullptr || mosquitto_connect(pMosq, "127.0.0.1", nPort, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(pMosq) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "ingest_load: cannot connect to 127.0.0.1:%d\n", nPort);
        return 1;
    }
    // One incarnation for the whole run, taken from the clock, because the sequence numbers start
    // at 1 again in each run.
    const uint64_t un64Inc = static_cast<uint64_t>(WallUs());
    const int64_t n64StartUs = WallUs();
    uint64_t un64Sent = 0;
    // Devices take turns within each sequence number: two devices send load-0/1, load-1/1,
    // load-0/2, and so on. The total is FRAMES times DEVICES.
    for (int nSeq = 1; nSeq <= nFrames; ++nSeq) {
        for (int nDev = 0; nDev < nDevices; ++nDev) {
            // Bounded: wait (at most a minute) while too many are unacknowledged.
            for (int nWait = 0; un64Sent - g_un64Acked >= un64Inflight && nWait < 60000; ++nWait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            coopkit_bridge::STFrameHead_ stHead;
            stHead.strSrcDevice = "load-" + std::to_string(nDev);
            // A device keeps one destination for the whole run. With 5 devices and 2 partitions,
            // devices 0, 2 and 4 go to backend-0, and 1 and 3 to backend-1.
            stHead.strDstDevice = "backend-" + std::to_string(nDev % nPartitions);
            stHead.un32Target = 7;
            stHead.un64Incarnation = un64Inc;
            stHead.un64Seq = static_cast<uint64_t>(nSeq);
            stHead.un32MsgId = 1;
            stHead.un32SrcId = 1;
            char szTime[32];
            // Stamped after the wait above, so time spent held back by the bound does not count as
            // latency.
            snprintf(szTime, sizeof(szTime), "%016lld", static_cast<long long>(WallUs()));
            std::string strPayload = szTime;
            strPayload.resize(unSize, 'x');
            mosquitto_property* pProps = nullptr;
            const std::string strInc = coopkit_bridge::BridgeHex64(un64Inc);
            const std::string strSeq = std::to_string(nSeq);
            // Computed from the head, whose target, message id and source id are repeated as
            // literals in the topic and properties; change both places together.
            const std::string strCrc = coopkit_bridge::BridgeHex32(
                coopkit_bridge::BridgeFrameChecksum(stHead, strPayload));
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "v", "1");
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "inc",
                                               strInc.c_str());
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "seq",
                                               strSeq.c_str());
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "msgid", "1");
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "src-id", "1");
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "crc",
                                               strCrc.c_str());
            const std::string strTopic =
                "coopkit/" + stHead.strSrcDevice + "/" + stHead.strDstDevice + "/7";
            const int nRc = mosquitto_publish_v5(pMosq, nullptr, strTopic.c_str(),
                                                 static_cast<int>(strPayload.size()),
                                                 strPayload.data(), 1, false, pProps);
            // The list still belongs to the caller after the publish, so it is freed before the
            // result is checked, on success and failure alike.
            mosquitto_property_free_all(&pProps);
            if (nRc != MOSQ_ERR_SUCCESS) {
                fprintf(stderr, "ingest_load: publish failed: %s\n", mosquitto_strerror(nRc));
                return 1;
            }
            // Counted before the next check of the bound, so the unsigned difference cannot wrap
            // even if the acknowledgement came first.
            ++un64Sent;
        }
    }
    for (int nWait = 0; g_un64Acked < un64Sent && nWait < 60000; ++nWait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double dSec = static_cast<double>(WallUs() - n64StartUs) / 1e6;
    printf("published %llu acknowledged %llu in %.3f s (%.0f/s)\n",
           static_cast<unsigned long long>(un64Sent),
           static_cast<unsigned long long>(g_un64Acked.load()), dSec,
           static_cast<double>(un64Sent) / dSec);
    mosquitto_disconnect(pMosq);
    // Without force this joins the network thread, which ends only because of the disconnect
    // before it.
    mosquitto_loop_stop(pMosq, false);
    mosquitto_destroy(pMosq);
    mosquitto_lib_cleanup();
    return g_un64Acked == un64Sent ? 0 : 1;
}
