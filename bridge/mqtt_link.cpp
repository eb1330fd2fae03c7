// The MQTT 5 session. Each connection attempt gets a fresh libmosquitto client, so
// that nothing libmosquitto queued in an earlier session goes out again on its
// own: after every (re)connection the outbox is published from its oldest frame,
// which keeps the order per destination; what the broker had already received
// comes again and the receiving bridge drops it by its sequence number.
#include "bridge/mqtt_link.h"

#include <arpa/inet.h>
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
#include <mutex>
#include <random>

#include "bridge/bridge_internal.h"

namespace coopkit_bridge {

namespace {

constexpr int kLoopMs = 10;
constexpr int kConnackWaitMs = 10000;
constexpr int kProbeWaitMs = 3000;
constexpr int kBackOffFirstMs = 250;
constexpr size_t kWindowMessages = 64;
constexpr uint64_t kWindowBytes = 4u << 20;
// Thirty days: the broker keeps what arrives for a device that is away that long.
constexpr uint32_t kSessionExpirySec = 30u * 24 * 3600;

void LibInitOnce() {
    static std::once_flag s_once;
    std::call_once(s_once, [] { mosquitto_lib_init(); });
}

int64_t SteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The first line of the file, without its line end.
bool ReadPasswordFile(const std::string& strPath, std::string* pstrPassword,
                      std::string* pstrError) {
    FILE* pFile = fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        *pstrError = "password file " + strPath + ": " + strerror(errno);
        return false;
    }
    char szLine[1024];
    size_t unLen = fread(szLine, 1, sizeof(szLine) - 1, pFile);
    fclose(pFile);
    szLine[unLen] = 0;
    std::string strPassword(szLine, strcspn(szLine, "\r\n"));
    if (strPassword.empty()) {
        *pstrError = "password file " + strPath + ": empty";
        return false;
    }
    *pstrPassword = strPassword;
    return true;
}

}  // namespace

CMqttLink::CMqttLink(const STBridgeConfig_& stConfig, CBridgeStore* pStore, CLinkHost* pHost)
    : m_stConfig(stConfig), m_pStore(pStore), m_pHost(pHost) {
    m_strStateTopic = stConfig.strPrefix + "/" + stConfig.strDevice + "/$state";
    m_strWho = "bridge " + stConfig.strDevice + ": broker " + stConfig.strBrokerHost + ":" +
               std::to_string(stConfig.nBrokerPort);
}

CMqttLink::~CMqttLink() {
    Stop(0);
}

bool CMqttLink::Start(std::string* pstrError) {
    if (m_bRun) return true;
    if (!m_stConfig.strPasswordFile.empty() &&
        !ReadPasswordFile(m_stConfig.strPasswordFile, &m_strPassword, pstrError)) {
        return false;
    }
    LibInitOnce();
    m_bStopping = false;
    m_bRun = true;
    m_thread = std::thread(&CMqttLink::Run, this);
    return true;
}

void CMqttLink::Stop(int nFlushMs) {
    if (!m_thread.joinable()) return;
    m_n64FlushDeadlineUs = SteadyUs() + static_cast<int64_t>(nFlushMs) * 1000;
    m_bStopping = true;
    m_condWake.notify_all();
    m_thread.join();
    m_bRun = false;
}

void CMqttLink::Notify() {
    m_bDirty = true;
}

void CMqttLink::Status(const std::string& strLine) {
    m_pHost->OnLinkStatus(strLine);
}

void CMqttLink::Run() {
    int nAttempt = 0;
    while (!m_bStopping) {
        if (RunSession()) nAttempt = 0;
        if (m_bStopping || !WaitBackOff(nAttempt++)) break;
    }
}

// Exponential back-off with jitter: the wait doubles per failed attempt up to the
// bound, and each wait is drawn from its upper half so devices spread out.
bool CMqttLink::WaitBackOff(int nAttempt) {
    static thread_local std::minstd_rand s_rand(static_cast<unsigned>(SteadyUs()));
    const int64_t nMaxMs = static_cast<int64_t>(m_stConfig.nReconnectMaxSec) * 1000;
    int64_t nCeil = static_cast<int64_t>(kBackOffFirstMs) << (nAttempt < 24 ? nAttempt : 24);
    const int nCeilMs = static_cast<int>(nCeil < nMaxMs ? nCeil : nMaxMs);
    int nWaitMs = nCeilMs / 2 + static_cast<int>(s_rand() % static_cast<unsigned>(nCeilMs / 2 + 1));
    std::unique_lock<std::mutex> lock(m_mutexWake);
    m_condWake.wait_for(lock, std::chrono::milliseconds(nWaitMs),
                        [this] { return m_bStopping.load(); });
    return !m_bStopping;
}

mosquitto* CMqttLink::NewClient() {
    std::string strClientId = "coopkit-" + m_stConfig.strDevice;
    mosquitto* pMosq = mosquitto_new(strClientId.c_str(), false, this);
    if (pMosq == nullptr) return nullptr;
    mosquitto_int_option(pMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(pMosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(pMosq, OnDisconnect);
    mosquitto_publish_v5_callback_set(pMosq, OnPublish);
    mosquitto_message_v5_callback_set(pMosq, OnMessage);
    mosquitto_subscribe_v5_callback_set(pMosq, OnSubscribe);
    mosquitto_log_callback_set(pMosq, OnLog);
    mosquitto_will_set_v5(pMosq, m_strStateTopic.c_str(), 7, "offline", 1, true, nullptr);
    if (!m_stConfig.strUser.empty()) {
        mosquitto_username_pw_set(pMosq, m_stConfig.strUser.c_str(), m_strPassword.c_str());
    }
    if (m_stConfig.bTls) {
        const char* lpszCert =
            m_stConfig.strTlsCert.empty() ? nullptr : m_stConfig.strTlsCert.c_str();
        const char* lpszKey = m_stConfig.strTlsKey.empty() ? nullptr : m_stConfig.strTlsKey.c_str();
        int nRc = mosquitto_tls_set(pMosq, m_stConfig.strTlsCa.c_str(), nullptr, lpszCert, lpszKey,
                                    nullptr);
        if (nRc != MOSQ_ERR_SUCCESS) {
            Status(m_strWho + ": TLS files refused (CA " + m_stConfig.strTlsCa +
                   (lpszCert ? ", certificate " + m_stConfig.strTlsCert : std::string()) +
                   "): " + mosquitto_strerror(nRc));
            mosquitto_destroy(pMosq);
            return nullptr;
        }
    }
    return pMosq;
}

// libmosquitto's connect blocks until TCP answers, which a partitioned network can
// make minutes. A bounded non-blocking connect first keeps a stop prompt.
bool CMqttLink::ProbeBroker() {
    struct addrinfo stHints;
    memset(&stHints, 0, sizeof(stHints));
    stHints.ai_family = AF_UNSPEC;
    stHints.ai_socktype = SOCK_STREAM;
    struct addrinfo* pList = nullptr;
    std::string strPort = std::to_string(m_stConfig.nBrokerPort);
    if (getaddrinfo(m_stConfig.strBrokerHost.c_str(), strPort.c_str(), &stHints, &pList) != 0) {
        m_strLastError = "cannot resolve " + m_stConfig.strBrokerHost;
        return false;
    }
    bool bReached = false;
    int nErr = ECONNREFUSED;
    for (struct addrinfo* pAddr = pList; pAddr != nullptr && !bReached; pAddr = pAddr->ai_next) {
        int nSocket = socket(pAddr->ai_family, pAddr->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             pAddr->ai_protocol);
        if (nSocket < 0) continue;
        int nRc = connect(nSocket, pAddr->ai_addr, pAddr->ai_addrlen);
        if (nRc == 0) {
            bReached = true;
        } else if (errno == EINPROGRESS) {
            const int64_t n64EndUs = SteadyUs() + kProbeWaitMs * 1000LL;
            while (!m_bStopping && SteadyUs() < n64EndUs) {
                struct pollfd stPoll = {nSocket, POLLOUT, 0};
                if (poll(&stPoll, 1, 50) > 0) {
                    socklen_t unLen = sizeof(nErr);
                    getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nErr, &unLen);
                    bReached = nErr == 0;
                    break;
                }
                nErr = ETIMEDOUT;
            }
        } else {
            nErr = errno;
        }
        close(nSocket);
    }
    freeaddrinfo(pList);
    if (!bReached) m_strLastError = strerror(nErr);
    return bReached;
}

bool CMqttLink::RunSession() {
    m_strLastError.clear();
    if (!ProbeBroker()) {
        Status(m_strWho + ": cannot connect: " + m_strLastError);
        return false;
    }
    mosquitto* pMosq = NewClient();
    if (pMosq == nullptr) return false;
    m_nConnack = -1;
    m_bLost = false;
    m_n64Cursor = 0;
    m_vecInflight.clear();
    m_un64InflightBytes = 0;
    m_nStateMid = -1;
    m_bStateAcked = false;
    m_bDirty = true;

    mosquitto_property* pProps = nullptr;
    mosquitto_property_add_int32(&pProps, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionExpirySec);
    int nRc =
        mosquitto_connect_bind_v5(pMosq, m_stConfig.strBrokerHost.c_str(), m_stConfig.nBrokerPort,
                                  m_stConfig.nKeepAlive, nullptr, pProps);
    mosquitto_property_free_all(&pProps);
    const int64_t n64ConnackEndUs = SteadyUs() + kConnackWaitMs * 1000LL;
    while (nRc == MOSQ_ERR_SUCCESS && m_nConnack < 0 && !m_bLost && !m_bStopping &&
           SteadyUs() < n64ConnackEndUs) {
        nRc = mosquitto_loop(pMosq, kLoopMs, 1);
    }
    bool bAccepted = nRc == MOSQ_ERR_SUCCESS && m_nConnack == 0;
    if (!bAccepted) {
        std::string strWhy;
        if (nRc == MOSQ_ERR_TLS || m_strLastError.find("SSL") != std::string::npos) {
            strWhy = "TLS handshake failed (is the broker's certificate signed by CA " +
                     m_stConfig.strTlsCa + "?)" +
                     (m_strLastError.empty() ? std::string() : ": " + m_strLastError);
        } else if (m_nConnack > 0) {
            strWhy = std::string("the broker refused the connection: ") +
                     mosquitto_reason_string(m_nConnack);
        } else if (nRc != MOSQ_ERR_SUCCESS) {
            strWhy = nRc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(nRc);
        } else {
            strWhy = m_bStopping ? "stopped" : "no answer to the connection request";
        }
        if (!m_bStopping) Status(m_strWho + ": cannot connect: " + strWhy);
        mosquitto_destroy(pMosq);
        return false;
    }

    std::string strSubscription = m_stConfig.strPrefix + "/" + m_stConfig.strDevice + "/+";
    m_bSubscribed = false;
    mosquitto_subscribe_v5(pMosq, &m_nSubscribeMid, strSubscription.c_str(), 1, 0, nullptr);
    mosquitto_publish_v5(pMosq, nullptr, m_strStateTopic.c_str(), 6, "online", 1, true, nullptr);

    bool bOfflineSent = false;
    int64_t n64OfflineEndUs = 0;
    while (!m_bLost) {
        if (m_bStopping) {
            bool bDrained = m_vecInflight.empty() && m_pStore->OutboxCount() == 0;
            if (!bOfflineSent && (bDrained || SteadyUs() >= m_n64FlushDeadlineUs)) {
                mosquitto_publish_v5(pMosq, &m_nStateMid, m_strStateTopic.c_str(), 7, "offline", 1,
                                     true, nullptr);
                bOfflineSent = true;
                n64OfflineEndUs = SteadyUs() + 1000000;
            }
            if (bOfflineSent && (m_bStateAcked || SteadyUs() >= n64OfflineEndUs)) break;
        }
        if (!bOfflineSent) PumpOutbox(pMosq);
        if (mosquitto_loop(pMosq, kLoopMs, 1) != MOSQ_ERR_SUCCESS) m_bLost = true;
        RemoveAcked();
        if (m_bSubscribed && !m_bConnected) {
            m_bConnected = true;
            m_pHost->OnLinkConnected();
        }
    }
    m_bConnected = false;
    if (m_bLost && !m_bStopping) {
        Status(m_strWho + ": connection lost" +
               (m_strLastError.empty() ? std::string() : ": " + m_strLastError));
    } else {
        mosquitto_disconnect_v5(pMosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        mosquitto_loop(pMosq, kLoopMs, 1);
    }
    mosquitto_destroy(pMosq);
    return true;
}

// Publishes committed frames after the cursor while the window has room.
void CMqttLink::PumpOutbox(mosquitto* pMosq) {
    if (!m_bDirty) return;
    size_t unRoom = kWindowMessages - m_vecInflight.size();
    if (unRoom == 0 || m_un64InflightBytes >= kWindowBytes) return;
    m_bDirty = false;
    std::vector<STOutFrame_> vecFrames;
    if (!m_pStore->LoadOutbound(m_n64Cursor, unRoom, &vecFrames)) {
        m_bDirty = true;
        return;
    }
    if (vecFrames.size() == unRoom) m_bDirty = true;
    uint64_t un64Published = 0;
    for (const STOutFrame_& stFrame : vecFrames) {
        if (m_un64InflightBytes >= kWindowBytes) {
            m_bDirty = true;
            break;
        }
        std::string strTopic = m_stConfig.strPrefix + "/" + stFrame.strDevice + "/" +
                               std::to_string(stFrame.un32Target);
        mosquitto_property* pProps = nullptr;
        mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "msgid",
                                           std::to_string(stFrame.un32MsgId).c_str());
        mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "src-device",
                                           m_stConfig.strDevice.c_str());
        mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "src-id",
                                           std::to_string(stFrame.un32SrcId).c_str());
        mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "seq",
                                           std::to_string(stFrame.un64Seq).c_str());
        int nMid = 0;
        int nRc = mosquitto_publish_v5(pMosq, &nMid, strTopic.c_str(),
                                       static_cast<int>(stFrame.strPayload.size()),
                                       stFrame.strPayload.data(), 1, false, pProps);
        mosquitto_property_free_all(&pProps);
        if (nRc != MOSQ_ERR_SUCCESS) {
            // Left for the next session; what follows must not overtake it.
            m_bLost = true;
            m_strLastError = mosquitto_strerror(nRc);
            break;
        }
        m_vecInflight.emplace_back(nMid, stFrame.n64Id);
        m_un64InflightBytes += stFrame.strPayload.size();
        m_n64Cursor = stFrame.n64Id;
        ++un64Published;
    }
    if (un64Published > 0) m_pHost->OnLinkPublished(un64Published);
}

void CMqttLink::RemoveAcked() {
    if (m_vecAcked.empty()) return;
    if (m_pStore->RemoveOutbound(m_vecAcked)) {
        m_pHost->OnLinkAcknowledged(m_vecAcked.size());
        m_vecAcked.clear();
    }
}

void CMqttLink::OnConnect(mosquitto*, void* pObj, int nRc, int, const mqtt5__property*) {
    static_cast<CMqttLink*>(pObj)->m_nConnack = nRc;
}

void CMqttLink::OnDisconnect(mosquitto*, void* pObj, int, const mqtt5__property*) {
    static_cast<CMqttLink*>(pObj)->m_bLost = true;
}

void CMqttLink::OnPublish(mosquitto*, void* pObj, int nMid, int nReason, const mqtt5__property*) {
    auto* pLink = static_cast<CMqttLink*>(pObj);
    if (nMid == pLink->m_nStateMid) {
        pLink->m_bStateAcked = true;
        return;
    }
    for (size_t i = 0; i < pLink->m_vecInflight.size(); ++i) {
        if (pLink->m_vecInflight[i].first != nMid) continue;
        int64_t n64Row = pLink->m_vecInflight[i].second;
        pLink->m_vecInflight.erase(pLink->m_vecInflight.begin() + static_cast<long>(i));
        if (nReason >= 0x80) {
            // Refused by the broker (e.g. not authorised): it stays in the outbox and
            // goes again in the next session.
            pLink->Status(pLink->m_strWho +
                          ": publish refused: " + mosquitto_reason_string(nReason));
            pLink->m_bLost = true;
            return;
        }
        pLink->m_vecAcked.push_back(n64Row);
        return;
    }
}

void CMqttLink::OnSubscribe(mosquitto*, void* pObj, int nMid, int nCount, const int* pnGranted,
                            const mqtt5__property*) {
    auto* pLink = static_cast<CMqttLink*>(pObj);
    if (nMid != pLink->m_nSubscribeMid) return;
    if (nCount >= 1 && pnGranted != nullptr && pnGranted[0] >= 0x80) {
        pLink->Status(pLink->m_strWho +
                      ": subscription refused: " + mosquitto_reason_string(pnGranted[0]));
        pLink->m_bLost = true;
        return;
    }
    pLink->m_bSubscribed = true;
}

void CMqttLink::OnMessage(mosquitto*, void* pObj, const mosquitto_message* pMsg,
                          const mqtt5__property* pProps) {
    auto* pLink = static_cast<CMqttLink*>(pObj);
    std::vector<std::pair<std::string, std::string>> vecProps;
    for (const mosquitto_property* pProp = pProps; pProp != nullptr;
         pProp = mosquitto_property_next(pProp)) {
        if (mosquitto_property_identifier(pProp) != MQTT_PROP_USER_PROPERTY) continue;
        char* lpszName = nullptr;
        char* lpszValue = nullptr;
        if (mosquitto_property_read_string_pair(pProp, MQTT_PROP_USER_PROPERTY, &lpszName,
                                                &lpszValue, false) != nullptr) {
            vecProps.emplace_back(lpszName ? lpszName : "", lpszValue ? lpszValue : "");
        }
        free(lpszName);
        free(lpszValue);
    }
    uint32_t un32Len = pMsg->payloadlen > 0 ? static_cast<uint32_t>(pMsg->payloadlen) : 0;
    pLink->m_pHost->OnLinkMessage(pMsg->topic ? pMsg->topic : "", vecProps, pMsg->payload, un32Len);
}

void CMqttLink::OnLog(mosquitto*, void* pObj, int nLevel, const char* lpszText) {
    if ((nLevel & MOSQ_LOG_ERR) != 0 && lpszText != nullptr) {
        static_cast<CMqttLink*>(pObj)->m_strLastError = lpszText;
    }
}

}  // namespace coopkit_bridge
