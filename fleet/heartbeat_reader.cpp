// Heartbeat subscription through libmosquitto: a clean session (the viewer wants the
// fleet as it is, which the retained states give on every subscription, not a queue of
// old heartbeats), QoS 1, reconnecting on its own with a bounded back-off.
#include "fleet/heartbeat_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bridge/password_file.h"

namespace coopkit_fleet {

namespace {

constexpr int64_t kRefusalReportEveryMs = 10000;
constexpr int kReconnectFirstMs = 250;
constexpr int kReconnectMaxMs = 2000;
constexpr int64_t kFailureReportEveryMs = 60000;
// A broker host that is off drops the connection attempt without a word: the kernel
// would wait two minutes for it.
constexpr int kAnswerWithinMs = 5000;
// A heartbeat packet: the largest heartbeat accepted, its topic and the headers.
constexpr uint32_t kMaxPacketBytes = kMaxHeartbeatBytes + 1024;

void LibInitOnce() {
    static std::once_flag s_once;
    std::call_once(s_once, [] { mosquitto_lib_init(); });
}

}  // namespace

int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

CHeartbeatReader::CHeartbeatReader(const STReaderConfig_& stConfig, CFleetState* pFleet,
                                   std::function<void(const std::string&)> fnStatus)
    : m_stConfig(stConfig), m_pFleet(pFleet), m_fnStatus(std::move(fnStatus)) {
    m_strTopic = stConfig.strPrefix + "/+/$state";
    m_strBroker = stConfig.strHost + ":" + std::to_string(stConfig.nPort);
}

CHeartbeatReader::~CHeartbeatReader() {
    Stop();
}

void CHeartbeatReader::Status(const std::string& strLine) {
    if (m_fnStatus) m_fnStatus(strLine);
}

bool CHeartbeatReader::Start(std::string* pstrError) {
    if (m_bStarted) return true;
    std::string strPassword;
    if (!m_stConfig.strPasswordFile.empty() &&
        !coopkit_bridge::ReadPasswordFile(m_stConfig.strPasswordFile, &strPassword, pstrError)) {
        return false;
    }
    LibInitOnce();
    char szHost[64] = "";
    gethostname(szHost, sizeof(szHost) - 1);
    szHost[sizeof(szHost) - 1] = 0;
    // One client id per viewer process, so two viewers never take each other's session.
    std::string strClientId = "coopkit-fleet-" + std::to_string(getpid()) + "-" + szHost;
    if (strClientId.size() > 64) strClientId.resize(64);
    m_pMosq = mosquitto_new(strClientId.c_str(), true, this);
    if (m_pMosq == nullptr) {
        *pstrError = "cannot create the MQTT client";
        return false;
    }
    mosquitto_int_option(m_pMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m_pMosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(m_pMosq, OnDisconnect);
    mosquitto_message_v5_callback_set(m_pMosq, OnMessage);
    mosquitto_subscribe_v5_callback_set(m_pMosq, OnSubscribe);
    if (!m_stConfig.strUser.empty()) {
        mosquitto_username_pw_set(m_pMosq, m_stConfig.strUser.c_str(), strPassword.c_str());
    }
    if (!m_stConfig.strCaFile.empty()) {
        const char* lpszCert = m_stConfig.strCert.empty() ? nullptr : m_stConfig.strCert.c_str();
        const char* lpszKey = m_stConfig.strKey.empty() ? nullptr : m_stConfig.strKey.c_str();
        int nRc = mosquitto_tls_set(m_pMosq, m_stConfig.strCaFile.c_str(), nullptr, lpszCert,
                                    lpszKey, nullptr);
        if (nRc != MOSQ_ERR_SUCCESS) {
            *pstrError = std::string("TLS files refused: ") + mosquitto_strerror(nRc);
            mosquitto_destroy(m_pMosq);
            m_pMosq = nullptr;
            return false;
        }
    }
    m_bStop = false;
    m_thread = std::thread(&CHeartbeatReader::Run, this);
    m_bStarted = true;
    return true;
}

// Whether the broker answers at all: a TCP connection to it within kAnswerWithinMs,
// closed at once. libmosquitto's connect would block for as long as the kernel tries (a
// broker host powered off drops the attempt), and the thread would neither turn for
// the watchdog nor notice a stop or the broker's return meanwhile.
bool CHeartbeatReader::BrokerAnswers(std::string* pstrError) {
    struct addrinfo stHints = {};
    stHints.ai_family = AF_UNSPEC;
    stHints.ai_socktype = SOCK_STREAM;
    struct addrinfo* pAddrs = nullptr;
    const std::string strPort = std::to_string(m_stConfig.nPort);
    int nRc = getaddrinfo(m_stConfig.strHost.c_str(), strPort.c_str(), &stHints, &pAddrs);
    if (nRc != 0) {
        *pstrError = std::string("cannot resolve ") + m_stConfig.strHost + ": " + gai_strerror(nRc);
        return false;
    }
    *pstrError = "no answer within " + std::to_string(kAnswerWithinMs / 1000) + " s";
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWithinMs);
    bool bAnswered = false;
    for (struct addrinfo* pAddr = pAddrs; pAddr != nullptr && !bAnswered && !m_bStop;
         pAddr = pAddr->ai_next) {
        int nSocket = socket(pAddr->ai_family, pAddr->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             pAddr->ai_protocol);
        if (nSocket < 0) continue;
        int nErr = connect(nSocket, pAddr->ai_addr, pAddr->ai_addrlen) == 0 ? 0 : errno;
        // Waits in short steps, so that the thread turns and a stop is seen.
        while (nErr == EINPROGRESS && !m_bStop && std::chrono::steady_clock::now() < tEnd) {
            Touch();
            struct pollfd stPoll = {nSocket, POLLOUT, 0};
            if (poll(&stPoll, 1, 250) <= 0) continue;
            socklen_t unLen = sizeof(nErr);
            if (getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nErr, &unLen) != 0) nErr = errno;
        }
        close(nSocket);
        if (nErr == 0) {
            bAnswered = true;
        } else if (nErr != EINPROGRESS) {
            *pstrError = strerror(nErr);
        }
    }
    freeaddrinfo(pAddrs);
    return bAnswered;
}

// Connects, reads, and after a failure or a lost connection waits (250 ms doubling to
// 2 s) and tries again, from the first attempt on: a viewer started before its broker
// comes up connects once the broker does, and one that lost it follows it back within
// seconds. A connection attempt every 2 s costs the broker next to nothing.
void CHeartbeatReader::Run() {
    int nWaitMs = kReconnectFirstMs;
    while (!m_bStop) {
        Touch();
        m_strFailure.clear();
        int nRc = MOSQ_ERR_NO_CONN;
        int nErrno = 0;
        if (BrokerAnswers(&m_strFailure)) {
            m_strFailure.clear();
            // The broker sends no packet larger than this (MQTT 5 Maximum Packet Size),
            // so a device cannot make the viewer take in megabytes to refuse them later.
            mosquitto_property* pProps = nullptr;
            mosquitto_property_add_int32(&pProps, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaxPacketBytes);
            nRc = mosquitto_connect_bind_v5(m_pMosq, m_stConfig.strHost.c_str(), m_stConfig.nPort,
                                            m_stConfig.nKeepAliveSec, nullptr, pProps);
            mosquitto_property_free_all(&pProps);
            nErrno = errno;
        }
        if (m_bStop) break;
        if (nRc == MOSQ_ERR_SUCCESS) {
            const uint64_t un64Sessions = m_un64Sessions;
            while (!m_bStop && (nRc = mosquitto_loop(m_pMosq, 100, 1)) == MOSQ_ERR_SUCCESS) {
                Touch();
            }
            nErrno = errno;
            if (m_bStop) break;
            // A session that was read starts the back-off anew.
            if (m_un64Sessions != un64Sessions) nWaitMs = kReconnectFirstMs;
            m_bConnected = false;
            mosquitto_disconnect(m_pMosq);
        }
        // What a callback found (a refused connection or subscription) says more than
        // the loop's end.
        if (m_strFailure.empty()) {
            m_strFailure = nRc == MOSQ_ERR_ERRNO ? strerror(nErrno) : mosquitto_strerror(nRc);
        }
        Failed(m_strFailure);
        std::unique_lock<std::mutex> lock(m_mutexWake);
        m_condWake.wait_for(lock, std::chrono::milliseconds(nWaitMs),
                            [this] { return m_bStop.load(); });
        nWaitMs = nWaitMs * 2 > kReconnectMaxMs ? kReconnectMaxMs : nWaitMs * 2;
    }
}

void CHeartbeatReader::Touch() {
    m_n64AliveMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
}

void CHeartbeatReader::Failed(const std::string& strError) {
    const int64_t n64NowMs = WallClockMs();
    m_pFleet->LinkDown(n64NowMs, strError);
    if (m_n64DownSinceMs == 0) m_n64DownSinceMs = n64NowMs;
    if (strError == m_strLastReported && n64NowMs - m_n64LastReportedMs < kFailureReportEveryMs) {
        return;
    }
    Status("fleet: broker " + m_strBroker + ": " + strError + " (not reading; retrying every " +
           std::to_string(kReconnectMaxMs / 1000) + " s)");
    m_strLastReported = strError;
    m_n64LastReportedMs = n64NowMs;
}

void CHeartbeatReader::Stop() {
    if (!m_bStarted) return;
    {
        std::lock_guard<std::mutex> lock(m_mutexWake);
        m_bStop = true;
    }
    m_condWake.notify_all();
    m_thread.join();
    mosquitto_disconnect(m_pMosq);
    mosquitto_destroy(m_pMosq);
    m_pMosq = nullptr;
    m_bStarted = false;
    m_bConnected = false;
}

void CHeartbeatReader::OnConnect(mosquitto* pMosq, void* pUser, int nRc, int,
                                 const mosquitto_property*) {
    CHeartbeatReader* pSelf = static_cast<CHeartbeatReader*>(pUser);
    if (nRc != 0) {
        pSelf->m_strFailure =
            std::string("refused the connection: ") + mosquitto_reason_string(nRc);
        return;
    }
    int nSubRc = mosquitto_subscribe_v5(pMosq, nullptr, pSelf->m_strTopic.c_str(), 1, 0, nullptr);
    if (nSubRc != MOSQ_ERR_SUCCESS) {
        pSelf->m_strFailure =
            "cannot subscribe to " + pSelf->m_strTopic + ": " + mosquitto_strerror(nSubRc);
        mosquitto_disconnect(pMosq);
    }
}

// The broker answers a subscription with a reason per topic: 0..2 is the QoS granted,
// 0x80 and above a refusal (not authorised, a quota). A refused subscription reads
// nothing, so it counts as not connected, and the connection is dropped to try again
// later (an access rule may be mended meanwhile).
void CHeartbeatReader::OnSubscribe(mosquitto* pMosq, void* pUser, int, int nCount,
                                   const int* pnGranted, const mosquitto_property*) {
    CHeartbeatReader* pSelf = static_cast<CHeartbeatReader*>(pUser);
    if (nCount < 1 || pnGranted[0] >= 0x80) {
        const int nReason = nCount < 1 ? MQTT_RC_UNSPECIFIED : pnGranted[0];
        pSelf->m_strFailure = "refused the subscription to " + pSelf->m_strTopic + ": " +
                              mosquitto_reason_string(nReason);
        mosquitto_disconnect(pMosq);
        return;
    }
    const int64_t n64NowMs = WallClockMs();
    std::string strAfter;
    if (pSelf->m_n64DownSinceMs != 0 && pSelf->m_un64Sessions > 0) {
        char szBuf[48];
        snprintf(szBuf, sizeof(szBuf), " (after %.1f s not reading)",
                 static_cast<double>(n64NowMs - pSelf->m_n64DownSinceMs) / 1000.0);
        strAfter = szBuf;
    }
    pSelf->m_n64DownSinceMs = 0;
    pSelf->m_strLastReported.clear();
    pSelf->m_bConnected = true;
    ++pSelf->m_un64Sessions;
    pSelf->m_pFleet->LinkUp(n64NowMs);
    pSelf->Status("fleet: broker " + pSelf->m_strBroker + " connected, reading " +
                  pSelf->m_strTopic + strAfter);
}

void CHeartbeatReader::OnDisconnect(mosquitto*, void* pUser, int, const mosquitto_property*) {
    CHeartbeatReader* pSelf = static_cast<CHeartbeatReader*>(pUser);
    pSelf->m_bConnected = false;  // the read loop reports the loss and reconnects
}

void CHeartbeatReader::OnMessage(mosquitto*, void* pUser, const mosquitto_message* pMsg,
                                 const mosquitto_property*) {
    CHeartbeatReader* pSelf = static_cast<CHeartbeatReader*>(pUser);
    const int64_t n64NowMs = WallClockMs();
    std::string strDevice, strReason;
    bool bOk;
    if (pMsg->topic == nullptr ||
        !DeviceFromTopic(pMsg->topic, pSelf->m_stConfig.strPrefix, &strDevice)) {
        pSelf->m_pFleet->CountBadTopic();
        strReason = "topic names no valid device";
        bOk = false;
    } else {
        bOk =
            pSelf->m_pFleet->Apply(strDevice, static_cast<const char*>(pMsg->payload),
                                   pMsg->payloadlen > 0 ? static_cast<size_t>(pMsg->payloadlen) : 0,
                                   pMsg->retain, n64NowMs, &strReason);
    }
    if (bOk) return;
    // A reason may quote what the device sent: only printable ASCII reaches the terminal.
    for (char& c : strReason) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    ++pSelf->m_un64RefusalsUnreported;
    if (n64NowMs - pSelf->m_n64LastRefusalReportMs < kRefusalReportEveryMs) return;
    // The device name is printed only once it passed the name check.
    pSelf->Status("fleet: heartbeat refused (" + std::to_string(pSelf->m_un64RefusalsUnreported) +
                  " since the last report), latest" +
                  (strDevice.empty() ? std::string() : " from " + strDevice) + ": " + strReason);
    pSelf->m_un64RefusalsUnreported = 0;
    pSelf->m_n64LastRefusalReportMs = n64NowMs;
}

}  // namespace coopkit_fleet
