// `coopkit bridge --check --probe`: a short client of its own that logs in as the bridge
// and asks the broker what that login may do. The bridge's session lives in
// mqtt_link.cpp; this client only connects, publishes once and leaves.
#include <errno.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "bridge/access_probe.h"
#include "bridge/password_file.h"
#include "coopkit/bridge.h"

namespace coopkit_bridge {

namespace {

// Filled by the callbacks, which run inside mosquitto_loop on the probing thread, so no lock is
// needed. The codes start at -1 because 0 is already an answer (success); a value of 0 or more
// means the broker has replied.
struct STProbeState_ {
    int nConnack = -1;
    std::string strAssigned;
    int nMid = -1;
    int nPuback = -1;
    bool bClosed = false;
};

// Monotonic, so setting the wall clock cannot stretch or cut the deadline; 12 s and 345678901 ns
// give 12345.
int64_t NowMs() {
    struct timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000 + stNow.tv_nsec / 1000000;
}

void OnProbeConnect(mosquitto*, void* pObj, int nRc, int, const mosquitto_property* pProps) {
    auto* pState = static_cast<STProbeState_*>(pObj);
    pState->nConnack = nRc;
    char* lpszId = nullptr;
    // The library hands out an allocated copy that must be freed here; without the property the
    // pointer stays null, strAssigned stays empty and the free does nothing.
    if (mosquitto_property_read_string(pProps, MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER, &lpszId,
                                       false) != nullptr) {
        pState->strAssigned = lpszId;
    }
    free(lpszId);
}

void OnProbePublish(mosquitto*, void* pObj, int nMid, int nReason, const mosquitto_property*) {
    auto* pState = static_cast<STProbeState_*>(pObj);
    if (nMid == pState->nMid) pState->nPuback = nReason;
}

void OnProbeDisconnect(mosquitto*, void* pObj, int, const mosquitto_property*) {
    static_cast<STProbeState_*>(pObj)->bClosed = true;
}

// Runs the client until bDone says so, the connection ends or the deadline passes.
template <typename FDone>
bool LoopUntil(mosquitto* pMosq, const STProbeState_& stState, int64_t n64EndMs, FDone bDone) {
    // The answer is tested before the deadline and bClosed, so a reply that arrives together with
    // the close still counts.
    while (!bDone()) {
        const int64_t n64LeftMs = n64EndMs - NowMs();
        if (n64LeftMs <= 0 || stState.bClosed) return false;
        // Waits at most 100 ms a pass and never beyond the deadline: 250 ms left gives a wait of
        // 100, 40 ms left gives 40.
        int nRc = mosquitto_loop(pMosq, static_cast<int>(n64LeftMs < 100 ? n64LeftMs : 100), 1);
        // A broker that refuses a login may close right after its CONNACK, so a loop error is a
        // failure only if the answer is still missing.
        if (nRc != MOSQ_ERR_SUCCESS && !bDone()) return false;
    }
    return true;
}

void LibInit() {
    static std::once_flag s_once;
    std::call_once(s_once, [] { mosquitto_lib_init(); });
}

}  // namespace

// True means the broker answered both the login and the publish, even if it refused the publish;
// findings are appended to *pvecWarnings. False leaves the reason in *pstrError.
bool BridgeProbeBroker(const STBridgeConfig_& stConfig, int nTimeoutMs,
                       std::vector<std::string>* pvecWarnings, std::string* pstrError) {
    std::string strPassword;
    if (!stConfig.strPasswordFile.empty() &&
        !ReadPasswordFile(stConfig.strPasswordFile, &strPassword, pstrError)) {
        return false;
    }
    // Only the first broker of the list is probed; the single host and port serve when the list is
    // empty.
    const std::string strHost =
        stConfig.vecBrokers.empty() ? stConfig.strBrokerHost : stConfig.vecBrokers[0].strHost;
    const int nPort =
        stConfig.vecBrokers.empty() ? stConfig.nBrokerPort : stConfig.vecBrokers[0].nPort;
    const std::string strWhere = strHost + ":" + std::to_string(nPort);
    LibInit();
    STProbeState_ stState;
    // No client identifier: the broker assigns one and says which in its CONNACK.
    mosquitto* pMosq = mosquitto_new(nullptr, true, &stState);
    if (pMosq == nullptr) {
        *pstrError = std::string("cannot make an MQTT client: ") + strerror(errno);
        return false;
    }
    // Version 5 is needed for the assigned identifier and for a reason code in the PUBACK, and
    // must be set before connecting.
    mosquitto_int_option(pMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(pMosq, OnProbeConnect);
    mosquitto_publish_v5_callback_set(pMosq, OnProbePublish);
    mosquitto_disconnect_v5_callback_set(pMosq, OnProbeDisconnect);
    if (!stConfig.strUser.empty()) {
        mosquitto_username_pw_set(pMosq, stConfig.strUser.c_str(), strPassword.c_str());
    }
    int nRc = MOSQ_ERR_SUCCESS;
    if (stConfig.bTls) {
        nRc = mosquitto_tls_set(pMosq, stConfig.strTlsCa.c_str(), nullptr,
                                stConfig.strTlsCert.empty() ? nullptr : stConfig.strTlsCert.c_str(),
                                stConfig.strTlsKey.empty() ? nullptr : stConfig.strTlsKey.c_str(),
                                nullptr);
    }
    if (nRc == MOSQ_ERR_SUCCESS) {
        nRc = mosquitto_connect_async(pMosq, strHost.c_str(), nPort, 30);
    }
    // One deadline covers both waits: with 5000 ms, a CONNACK after 1200 leaves about 3800 for the
    // PUBACK.
    const int64_t n64EndMs = NowMs() + nTimeoutMs;
    bool bOk = nRc == MOSQ_ERR_SUCCESS &&
               LoopUntil(pMosq, stState, n64EndMs, [&] { return stState.nConnack >= 0; });
    if (!bOk || stState.nConnack != 0) {
        *pstrError =
            "broker " + strWhere + ": " +
            (nRc != MOSQ_ERR_SUCCESS ? std::string(mosquitto_strerror(nRc))
             : stState.nConnack > 0
                 ? std::string("login refused: ") + mosquitto_reason_string(stState.nConnack)
                 : "no answer within " + std::to_string(nTimeoutMs / 1000) + " s");
        mosquitto_destroy(pMosq);
        return false;
    }
    // Passes without a warning only if the assigned identifier equals a non-empty user name.
    if (stConfig.strUser.empty() || stState.strAssigned != stConfig.strUser) {
        pvecWarnings->push_back(BridgeProbeSessionWarning(stConfig, stState.strAssigned));
    }
    const std::string strTopic = BridgeProbeTopic(stConfig);
    // QoS 1 makes the broker answer with a PUBACK; the payload is empty and not retained, so
    // nothing stays on the topic.
    nRc =
        mosquitto_publish_v5(pMosq, &stState.nMid, strTopic.c_str(), 0, nullptr, 1, false, nullptr);
    bOk = nRc == MOSQ_ERR_SUCCESS &&
          LoopUntil(pMosq, stState, n64EndMs, [&] { return stState.nPuback >= 0; });
    if (!bOk) {
        *pstrError = "broker " + strWhere + ": no answer to a publish on " + strTopic;
    } else if (stState.nPuback < 0x80) {
        pvecWarnings->push_back(BridgeProbePublishWarning(stConfig, strTopic));
    }
    mosquitto_disconnect_v5(pMosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    mosquitto_loop(pMosq, 0, 1);
    mosquitto_destroy(pMosq);
    return bOk;
}

}  // namespace coopkit_bridge
