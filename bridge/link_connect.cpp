// The link's setup: the password and TLS files, name resolution, the libmosquitto
// client of each attempt, the connect that never blocks, and why an attempt failed.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/bridge_internal.h"
#include "bridge/heartbeat.h"
#include "bridge/link_internal.h"
#include "bridge/mqtt_link.h"
#include "bridge/password_file.h"

namespace coopkit_bridge {

using namespace link_detail;

namespace {

void LibInitOnce() {
    static std::once_flag s_once;
    std::call_once(s_once, [] { mosquitto_lib_init(); });
}

bool CanRead(const char* lpszWhat, const std::string& strPath, std::string* pstrError) {
    FILE* pFile = fopen(strPath.c_str(), "rb");
    if (pFile == nullptr) {
        *pstrError = std::string(lpszWhat) + " " + strPath + ": " + strerror(errno);
        return false;
    }
    fclose(pFile);
    return true;
}

// A secret that every user of the device can read is worth a line in the log.
std::string WorldReadable(const char* lpszWhat, const std::string& strPath) {
    struct stat stInfo;
    if (strPath.empty() || stat(strPath.c_str(), &stInfo) != 0) return "";
    if ((stInfo.st_mode & S_IROTH) == 0) return "";
    char szMode[8];
    snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(stInfo.st_mode & 07777));
    return std::string("warning: ") + lpszWhat + " " + strPath +
           " can be read by every user (mode " + szMode + "); chmod o-r it";
}

bool IsNumericHost(const std::string& strHost) {
    for (char c : strHost) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == ':' || (c >= 'a' && c <= 'f') ||
              (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return strHost.find_first_of(".:") != std::string::npos;
}

}  // namespace

int CMqttLink::ConnackWaitMs() const {
    const int nKeepAliveMs = m_stConfig.nKeepAlive * 1000;
    return nKeepAliveMs > 0 && nKeepAliveMs < kConnackWaitMs ? nKeepAliveMs : kConnackWaitMs;
}

uint32_t CMqttLink::OwnMaxPacket() const {
    uint64_t un64Max = static_cast<uint64_t>(m_stConfig.un32MaxPayload) + kPacketHeaderRoom;
    return un64Max > kMqttMaxPacket ? kMqttMaxPacket : static_cast<uint32_t>(un64Max);
}

std::string CMqttLink::BrokerName() const {
    std::lock_guard<std::mutex> lock(m_mutexBroker);
    return m_strBroker;
}

bool CMqttLink::Start(std::string* pstrError) {
    if (m_bRun) return true;
    if (m_stConfig.bTls) {
        if (!CanRead("TLS CA file", m_stConfig.strTlsCa, pstrError)) return false;
        if (!m_stConfig.strTlsCert.empty() &&
            !CanRead("TLS certificate file", m_stConfig.strTlsCert, pstrError)) {
            return false;
        }
        if (!m_stConfig.strTlsKey.empty() &&
            !CanRead("TLS key file", m_stConfig.strTlsKey, pstrError)) {
            return false;
        }
    }
    if (!m_stConfig.strPasswordFile.empty() &&
        !ReadPasswordFile(m_stConfig.strPasswordFile, &m_strPassword, pstrError)) {
        return false;
    }
    const std::string strWho = "bridge " + m_stConfig.strDevice + ": ";
    for (const std::string& strWarning :
         {WorldReadable("password file", m_stConfig.strPasswordFile),
          WorldReadable("TLS key file", m_stConfig.bTls ? m_stConfig.strTlsKey : "")}) {
        if (!strWarning.empty()) Status(strWho + strWarning);
    }
    if (m_nWakeFd < 0) {
        *pstrError = std::string("eventfd: ") + strerror(errno);
        return false;
    }
    if (!m_outbox.Start(SteadyUs(), pstrError)) return false;
    LibInitOnce();
    m_bStopping = false;
    m_bRun = true;
    m_n64StartUs = SteadyUs();
    m_thread = std::thread(&CMqttLink::Run, this);
    return true;
}

// getaddrinfo cannot be cut short and a resolver that does not answer holds it for
// many seconds: it runs on a thread of its own, which the link leaves behind (with the
// state they share) when a stop comes first.
std::vector<std::string> CMqttLink::Resolve(const std::string& strHost, int nPort,
                                            std::string* pstrError) {
    unsigned char aAddr[16];
    if (inet_pton(AF_INET, strHost.c_str(), aAddr) == 1 ||
        inet_pton(AF_INET6, strHost.c_str(), aAddr) == 1) {
        return {strHost};
    }
    struct STJob_ {
        std::mutex mutex;
        std::condition_variable cond;
        bool bDone = false;
        std::vector<std::string> vecAddrs;
        std::string strError;
    };
    auto pJob = std::make_shared<STJob_>();
    std::thread([pJob, strHost, nPort] {
        std::string strError;
        std::vector<std::string> vecAddrs = BrokerResolveSystem(strHost, nPort, &strError);
        std::lock_guard<std::mutex> lock(pJob->mutex);
        pJob->vecAddrs = std::move(vecAddrs);
        pJob->strError = strError;
        pJob->bDone = true;
        pJob->cond.notify_all();
    }).detach();
    const int64_t n64EndUs = SteadyUs() + kResolveWaitMs * 1000LL;
    std::unique_lock<std::mutex> lock(pJob->mutex);
    while (!pJob->bDone && !m_bStopping && SteadyUs() < n64EndUs) {
        pJob->cond.wait_for(lock, std::chrono::milliseconds(kResolveStopLookMs));
    }
    if (!pJob->bDone) {
        *pstrError = m_bStopping ? "stopped"
                                 : "cannot resolve " + strHost + ": no answer within " +
                                       std::to_string(kResolveWaitMs / 1000) + " s";
        return {};
    }
    *pstrError = pJob->strError;
    return pJob->vecAddrs;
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
    const std::string strWill = BridgeWillJson(m_stConfig.strDevice);
    mosquitto_will_set_v5(pMosq, m_strStateTopic.c_str(), static_cast<int>(strWill.size()),
                          strWill.data(), 1, true, nullptr);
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

// libmosquitto 2.0 has no asynchronous connect that takes CONNECT properties. Its
// client keeps the properties given to the MQTT 5 connect even when that call refuses
// its port argument (it copies them first), and the asynchronous connect then sends
// them; the bridge test that reads the CONNECT off the wire checks this.
bool CMqttLink::ConnectAsync(mosquitto* pMosq, const STBrokerEndpoint_& stEndpoint) {
    mosquitto_property* pProps = nullptr;
    mosquitto_property_add_int32(&pProps, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionExpirySec);
    // Bounds what a broker can make the bridge read: libmosquitto takes in a whole
    // packet before the bridge sees its size.
    mosquitto_property_add_int32(&pProps, MQTT_PROP_MAXIMUM_PACKET_SIZE, OwnMaxPacket());
    int nRc = mosquitto_connect_bind_v5(pMosq, stEndpoint.strAddr.c_str(), -1,
                                        m_stConfig.nKeepAlive, nullptr, pProps);
    mosquitto_property_free_all(&pProps);
    if (nRc != MOSQ_ERR_INVAL) {
        m_strLastError = std::string("unexpected connect result: ") + mosquitto_strerror(nRc);
        return false;
    }
    // With TLS the certificate is checked against the configured name, so libmosquitto
    // gets the name (and picks the address itself); otherwise the address of this turn.
    const std::string& strHost = m_stConfig.bTls && !IsNumericHost(stEndpoint.strHost)
                                     ? stEndpoint.strHost
                                     : stEndpoint.strAddr;
    errno = 0;
    nRc = mosquitto_connect_bind_async(pMosq, strHost.c_str(), stEndpoint.nPort,
                                       m_stConfig.nKeepAlive, nullptr);
    if (nRc != MOSQ_ERR_SUCCESS) {
        // A broker that answers at once lets the whole TLS handshake end inside this
        // call: the log callback has then already said why and noted the verify result.
        m_nLoopRc = nRc;
        if (nRc == MOSQ_ERR_TLS && !m_strLastError.empty()) return false;
        m_strLastError = nRc == MOSQ_ERR_ERRNO ? std::string(strerror(errno))
                                               : std::string(mosquitto_strerror(nRc));
        return false;
    }
    return true;
}

std::string CMqttLink::ConnectFailure(int nRc, bool bTimedOut,
                                      const STBrokerEndpoint_& stEndpoint) {
    const bool bTls = nRc == MOSQ_ERR_TLS || m_nLoopRc == MOSQ_ERR_TLS ||
                      m_strLastError.find("SSL") != std::string::npos ||
                      m_strLastError.find("certificate") != std::string::npos;
    if (bTls) {
        // libmosquitto's host name check refuses a chain that verified without naming a
        // cause (OpenSSL then says "unspecified", 1); 62 and 64 are OpenSSL's own host
        // name and address mismatches.
        if (m_nTlsVerify == 1 || m_nTlsVerify == 62 || m_nTlsVerify == 64) {
            return "TLS: the broker's certificate is signed by a trusted CA but not made out to "
                   "host name " +
                   stEndpoint.strHost + " (connect by the name the certificate carries)";
        }
        return "TLS handshake failed (is the broker's certificate signed by CA " +
               m_stConfig.strTlsCa + "?)" +
               (m_strTlsVerify.empty() ? std::string() : ": " + m_strTlsVerify) +
               (m_strLastError.empty() ? std::string() : ": " + m_strLastError);
    }
    if (m_nConnack > 0) {
        return std::string("the broker refused the connection: ") +
               mosquitto_reason_string(m_nConnack) + " (" + Hex(m_nConnack) + ")";
    }
    // libmosquitto's own keep-alive check may end the wait for the CONNACK first.
    const std::string strSec = std::to_string(ConnackWaitMs() / 1000);
    if (m_bTcpUp && (bTimedOut || m_nLoopRc == MOSQ_ERR_KEEPALIVE)) {
        return "no CONNACK within " + strSec +
               " s (the broker took the TCP connection but did not answer the MQTT CONNECT)";
    }
    if (m_bTcpUp && m_nLoopRc == MOSQ_ERR_CONN_LOST) {
        return "the broker closed the connection without a CONNACK";
    }
    if (bTimedOut) return "no TCP connection within " + strSec + " s";
    return m_strLastError.empty() ? std::string("connection closed before CONNACK")
                                  : m_strLastError;
}

// Why the broker's certificate was not accepted, asked of the TLS library libmosquitto
// already loaded (found at run time, so the bridge needs no TLS headers of its own).
// libmosquitto checks the host name itself after the chain verified: a failed
// handshake whose chain result is "ok" is a certificate made out to another name.
void CMqttLink::NoteTlsVerifyResult(mosquitto* pMosq) {
    typedef long (*PFN_VerifyResult)(const void*);
    typedef const char* (*PFN_VerifyText)(long);
    static const PFN_VerifyResult s_pfnResult =
        reinterpret_cast<PFN_VerifyResult>(dlsym(RTLD_DEFAULT, "SSL_get_verify_result"));
    static const PFN_VerifyText s_pfnText =
        reinterpret_cast<PFN_VerifyText>(dlsym(RTLD_DEFAULT, "X509_verify_cert_error_string"));
    void* pSsl = mosquitto_ssl_get(pMosq);
    if (pSsl == nullptr || s_pfnResult == nullptr) return;
    m_nTlsVerify = static_cast<int>(s_pfnResult(pSsl));
    m_strTlsVerify = s_pfnText ? s_pfnText(m_nTlsVerify) : std::to_string(m_nTlsVerify);
}

void CMqttLink::OnLog(mosquitto* pMosq, void* pObj, int nLevel, const char* lpszText) {
    if ((nLevel & MOSQ_LOG_ERR) != 0 && lpszText != nullptr) {
        auto* pLink = static_cast<CMqttLink*>(pObj);
        pLink->m_strLastError = lpszText;
        if (strstr(lpszText, "certificate verify failed") != nullptr) {
            pLink->NoteTlsVerifyResult(pMosq);
        }
    }
}

}  // namespace coopkit_bridge
