// The MQTT 5 session. Each connection attempt gets a fresh libmosquitto client, so
// that nothing libmosquitto queued in an earlier session goes out again on its
// own. A frame stays in the outbox until the receiving bridge's receipt says it
// committed it; the broker's PUBACK only says it was taken. What has no receipt is
// sent again after a time-out (doubling per frame) and at once after a
// reconnection; the receiving bridge drops what it already has.
//
// The connection never blocks: libmosquitto connects without waiting and the link
// thread waits in poll() on the socket, its wake-up descriptor and the next timer, so
// that a stop cuts any wait and an idle bridge sleeps.
#include "bridge/mqtt_link.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include "bridge/access_probe.h"
#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "bridge/heartbeat.h"
#include "bridge/receipts.h"
#include "bridge/trace.h"

#ifndef COOPKIT_BRIDGE_VERSION
#define COOPKIT_BRIDGE_VERSION "0"
#endif

namespace coopkit_bridge {

namespace {

constexpr int kConnackWaitMs = 10000;
// A broker's name must resolve within this; a stop is looked for this often meanwhile.
constexpr int kResolveWaitMs = 15000;
constexpr int kResolveStopLookMs = 100;
// The longest poll is a quarter of the keep-alive (libmosquitto sends its PINGREQ from
// the loop, and the broker allows 1.5 keep-alives), within these bounds.
constexpr int kIdleWakeMinMs = 1000;
constexpr int kIdleWakeMaxMs = 15000;
// A pump that could not go on (window full, store busy) is tried again after this.
constexpr int kRetryMs = 50;
// Passes of libmosquitto's loop after one wake-up while each pass still runs callbacks
// (TLS can hold a whole packet in its buffer where poll does not see it).
constexpr int kLoopPassesMax = 64;
// Room for the topic, the user properties and MQTT's own header around a payload of
// the configured maximum (receipts, which are not frames, fit in it as well).
constexpr uint32_t kPacketHeaderRoom = 65536;
constexpr uint32_t kMqttMaxPacket = 268435455u;
// Bounds of what waits for the broker's PUBACK.
constexpr size_t kWindowMessages = 64;
constexpr uint64_t kWindowBytes = 4u << 20;
// Frames per destination device published and waiting for its receipt: a device
// away keeps at most this many in the broker's queue (below its stock bound).
constexpr size_t kAwaitPerDevice = 512;
constexpr int64_t kResendFirstUs = 5 * 1000000LL;
constexpr int64_t kResendMaxUs = 60 * 1000000LL;
// A frame the broker refused is offered again this often (its reason may be mended
// meanwhile: an access rule, a size limit).
constexpr int64_t kRejectedRetryUs = 30 * 1000000LL;
// Streams one receipt may confirm.
constexpr size_t kReceiptStreamsMax = 100000;
// After a message arrived the link looks this often whether receipts are due (they
// go out once arrivals pause or at least every 150 ms), for a second.
constexpr int kReceiptLookMs = 20;
constexpr int64_t kReceiptLookForUs = 1000000;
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

std::string Hex(int nCode) {
    char szHex[16];
    snprintf(szHex, sizeof(szHex), "0x%02X", static_cast<unsigned>(nCode) & 0xFFu);
    return szHex;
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

CMqttLink::CMqttLink(const STBridgeConfig_& stConfig, CBridgeStore* pStore, CLinkHost* pHost)
    : m_stConfig(stConfig), m_pStore(pStore), m_pHost(pHost) {
    m_strStateTopic = BridgeStateTopic(stConfig.strPrefix, stConfig.strDevice);
    m_vecBrokers = stConfig.vecBrokers;
    if (m_vecBrokers.empty()) {
        STBridgeBroker_ stOnly;
        stOnly.strHost = stConfig.strBrokerHost;
        stOnly.nPort = stConfig.nBrokerPort;
        m_vecBrokers.push_back(stOnly);
    }
    m_strWho = "bridge " + stConfig.strDevice + ": broker " + stConfig.strBrokerHost + ":" +
               std::to_string(stConfig.nBrokerPort);
    // Made here, before any thread of the host can call Notify; Start reports a failure.
    m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CMqttLink::~CMqttLink() {
    Stop(0);
    // Closed only here: the host may still call Notify after Stop, and a descriptor
    // closed earlier could by then be another file's.
    if (m_nWakeFd >= 0) close(m_nWakeFd);
}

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
    LibInitOnce();
    m_bStopping = false;
    m_bRun = true;
    m_n64StartUs = SteadyUs();
    m_thread = std::thread(&CMqttLink::Run, this);
    return true;
}

void CMqttLink::Stop(int nFlushMs) {
    if (!m_thread.joinable()) return;
    m_n64FlushDeadlineUs = SteadyUs() + static_cast<int64_t>(nFlushMs) * 1000;
    m_bStopping = true;
    Wake();
    m_thread.join();
    m_bRun = false;
}

void CMqttLink::Wake() {
    if (m_nWakeFd < 0) return;
    uint64_t un64One = 1;
    ssize_t nDone = write(m_nWakeFd, &un64One, sizeof(un64One));
    (void)nDone;  // a full counter already wakes the thread
}

void CMqttLink::Notify() {
    m_bDirty = true;
    Wake();
}

void CMqttLink::WakeBy(int64_t n64SteadyUs) {
    int64_t n64Now = m_n64WakeByUs.load();
    while ((n64Now == 0 || n64SteadyUs < n64Now) &&
           !m_n64WakeByUs.compare_exchange_weak(n64Now, n64SteadyUs)) {
    }
    Wake();
}

void CMqttLink::Status(const std::string& strLine) {
    m_pHost->OnLinkStatus(strLine);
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

void CMqttLink::Run() {
    std::random_device randomDevice;
    CBrokerList list(m_vecBrokers, m_stConfig.nChoose,
                     static_cast<uint32_t>(randomDevice()) ^ static_cast<uint32_t>(SteadyUs()),
                     m_stConfig.nReconnectMaxSec * 1000,
                     [this](const std::string& strHost, int nPort, std::string* pstrError) {
                         return Resolve(strHost, nPort, pstrError);
                     });
    while (!m_bStopping) {
        STBrokerEndpoint_ stEndpoint = list.Next();
        m_strWho = "bridge " + m_stConfig.strDevice + ": broker " + stEndpoint.Detail();
        int nWaitMs = 0;
        if (stEndpoint.strAddr.empty()) {
            if (m_bStopping) break;
            Status(m_strWho + ": " + stEndpoint.strError);
            nWaitMs = list.Failed();
        } else {
            int64_t n64LastedMs = 0;
            const int nEnd = RunSession(stEndpoint, &list, &n64LastedMs);
            if (nEnd == SESSION_STOPPED) break;
            if (nEnd == SESSION_FAILED) {
                nWaitMs = list.Failed();
            } else {
                nWaitMs = list.Lost(n64LastedMs, m_bLikelyTakeover);
            }
        }
        if (!WaitBackOff(nWaitMs)) break;
    }
}

bool CMqttLink::WaitBackOff(int nWaitMs) {
    const int64_t n64EndUs = SteadyUs() + static_cast<int64_t>(nWaitMs) * 1000;
    while (!m_bStopping) {
        const int64_t n64LeftUs = n64EndUs - SteadyUs();
        if (n64LeftUs <= 0) return true;
        struct pollfd stPoll = {m_nWakeFd, POLLIN, 0};
        if (poll(&stPoll, 1, static_cast<int>((n64LeftUs + 999) / 1000)) > 0) {
            uint64_t un64Count = 0;
            ssize_t nDone = read(m_nWakeFd, &un64Count, sizeof(un64Count));
            (void)nDone;
        }
    }
    return false;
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

bool CMqttLink::Service(mosquitto* pMosq, int64_t n64UntilUs) {
    const int nSocket = mosquitto_socket(pMosq);
    if (nSocket < 0) {
        if (m_strLastError.empty()) m_strLastError = "no connection";
        return false;
    }
    int64_t n64WaitUs = n64UntilUs - SteadyUs();
    if (n64WaitUs < 0) n64WaitUs = 0;
    int nIdleMs = m_stConfig.nKeepAlive * 1000 / 4;
    nIdleMs = nIdleMs < kIdleWakeMinMs ? kIdleWakeMinMs
                                       : (nIdleMs > kIdleWakeMaxMs ? kIdleWakeMaxMs : nIdleMs);
    if (n64WaitUs > nIdleMs * 1000LL) n64WaitUs = nIdleMs * 1000LL;
    struct pollfd aPoll[2] = {{nSocket, POLLIN, 0}, {m_nWakeFd, POLLIN, 0}};
    if (mosquitto_want_write(pMosq)) aPoll[0].events |= POLLOUT;
    if (poll(aPoll, 2, static_cast<int>((n64WaitUs + 999) / 1000)) > 0 &&
        (aPoll[1].revents & POLLIN) != 0) {
        uint64_t un64Count = 0;
        ssize_t nDone = read(m_nWakeFd, &un64Count, sizeof(un64Count));
        (void)nDone;
    }
    if (!m_bTcpUp) {
        struct sockaddr_storage stPeer;
        socklen_t unLen = sizeof(stPeer);
        m_bTcpUp = getpeername(nSocket, reinterpret_cast<struct sockaddr*>(&stPeer), &unLen) == 0;
    }
    for (int nPass = 0; nPass < kLoopPassesMax; ++nPass) {
        const uint64_t un64Before = m_un64Callbacks;
        errno = 0;
        int nRc = mosquitto_loop(pMosq, 0, 1);
        if (nRc != MOSQ_ERR_SUCCESS) {
            m_nLoopRc = nRc;
            if (m_strLastError.empty()) {
                m_strLastError = nRc == MOSQ_ERR_ERRNO && errno != 0
                                     ? std::string(strerror(errno))
                                     : std::string(mosquitto_strerror(nRc));
            }
            return false;
        }
        if (m_un64Callbacks == un64Before) break;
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

void CMqttLink::PublishHeartbeat(mosquitto* pMosq, bool bOnline, int* pnMid) {
    STBridgeStats_ stStats = m_pHost->LinkStats();
    STHeartbeat_ stBeat;
    stBeat.strDevice = m_stConfig.strDevice;
    stBeat.bOnline = bOnline;
    if (!bOnline) stBeat.strReason = "stopped";
    stBeat.n64TimeMs = BridgeNowUs() / 1000;
    stBeat.nZoneOffsetSec = BridgeLocalZoneOffset(stBeat.n64TimeMs);
    stBeat.nIntervalSec = m_stConfig.nHeartbeatSec;
    stBeat.un64UptimeSec = static_cast<uint64_t>((SteadyUs() - m_n64StartUs) / 1000000);
    stBeat.strVersion = COOPKIT_BRIDGE_VERSION;
    stBeat.strBroker = BrokerName();
    stBeat.un64Moves = m_un64Moves;
    stBeat.un64Published = stStats.un64Published;
    stBeat.un64Stored = stStats.un64Stored;
    stBeat.un64Delivered = stStats.un64Delivered;
    stBeat.un64Refused = stStats.un64Refused;
    stBeat.un64Duplicates = stStats.un64Duplicates;
    stBeat.un64Expired = stStats.un64Expired;
    stBeat.un64Receipts = stStats.un64Receipts;
    stBeat.un64Awaiting = stStats.un64Awaiting;
    stBeat.un64AwaitingOldestSec = stStats.un64AwaitingOldestSec;
    stBeat.un64Rejected = stStats.un64Rejected;
    stBeat.un64Gaps = stStats.un64Gaps;
    stBeat.un64Corrupt = stStats.un64Corrupt;
    stBeat.un64Outbox = stStats.un64Outbox;
    stBeat.un64Inbox = stStats.un64Inbox;
    const std::string strJson = BridgeHeartbeatJson(stBeat);
    mosquitto_publish_v5(pMosq, pnMid, m_strStateTopic.c_str(), static_cast<int>(strJson.size()),
                         strJson.data(), 1, true, nullptr);
    m_n64NextBeatUs = SteadyUs() + static_cast<int64_t>(m_stConfig.nHeartbeatSec) * 1000000;
}

int CMqttLink::RunSession(const STBrokerEndpoint_& stEndpoint, CBrokerList* pList,
                          int64_t* pn64LastedMs) {
    m_strLastError.clear();
    mosquitto* pMosq = NewClient();
    if (pMosq == nullptr) return SESSION_FAILED;
    m_nConnack = -1;
    m_bSessionPresent = false;
    m_nDisconnectReason = 0;
    m_strDisconnectText.clear();
    m_bLost = false;
    m_vecInflight.clear();
    m_un64InflightBytes = 0;
    m_un64Acked = 0;
    m_un32BrokerMaxPacket = 0;
    {
        // Whatever waits for a receipt goes again at once in the new session.
        std::lock_guard<std::mutex> lock(m_mutexAwait);
        const int64_t n64NowUs = SteadyUs();
        for (auto& [n64Row, stAwaiting] : m_mapAwaiting) {
            stAwaiting.bInflight = false;
            stAwaiting.n64DueUs = n64NowUs;
        }
        m_n64NextDueUs = n64NowUs;
    }
    m_nStateMid = -1;
    m_nProbeMid = -1;
    m_bStateAcked = false;
    m_bDirty = true;

    m_bTcpUp = false;
    m_nLoopRc = MOSQ_ERR_SUCCESS;
    m_nTlsVerify = -1;
    m_strTlsVerify.clear();
    bool bStarted = ConnectAsync(pMosq, stEndpoint);
    const int64_t n64ConnackEndUs = SteadyUs() + ConnackWaitMs() * 1000LL;
    while (bStarted && m_nConnack < 0 && !m_bLost && !m_bStopping && SteadyUs() < n64ConnackEndUs) {
        if (!Service(pMosq, n64ConnackEndUs)) m_bLost = true;
    }
    if (!bStarted || m_nConnack != 0) {
        if (m_bStopping) {
            mosquitto_destroy(pMosq);
            return SESSION_STOPPED;
        }
        const bool bTimedOut = bStarted && m_nConnack < 0 && !m_bLost;
        Status(m_strWho + ": cannot connect: " +
               ConnectFailure(bStarted ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO, bTimedOut, stEndpoint));
        mosquitto_destroy(pMosq);
        return SESSION_FAILED;
    }
    const int64_t n64AcceptedUs = SteadyUs();
    pList->Connected();
    if (pList->Moves() != m_un64Moves) {
        Status(m_strWho + ": moved here from " + m_strLastBroker + " (move " +
               std::to_string(pList->Moves()) + " since start)");
    }
    m_un64Moves = pList->Moves();
    m_strLastBroker = stEndpoint.Detail();
    {
        std::lock_guard<std::mutex> lock(m_mutexBroker);
        m_strBroker = stEndpoint.Name();
    }

    // Always subscribed again: a broker that lost the session lost the subscription too.
    std::string strSubscription = BridgeSubscription(m_stConfig.strPrefix, m_stConfig.strDevice);
    m_bSubscribed = false;
    mosquitto_subscribe_v5(pMosq, &m_nSubscribeMid, strSubscription.c_str(), 1, 0, nullptr);
    PublishHeartbeat(pMosq, true, nullptr);
    const std::string strProbe = BridgeProbeTopic(m_stConfig);
    mosquitto_publish_v5(pMosq, &m_nProbeMid, strProbe.c_str(), 0, nullptr, 1, false, nullptr);
    if (!m_bSessionPresent && m_bHadSession) {
        Status(m_strWho + ": the broker holds no session for this device (new broker, or it " +
               "lost it): subscribing again, frames without a receipt go again");
        m_pHost->OnLinkSessionLost();
    }
    m_bHadSession = true;

    bool bOfflineSent = false;
    int64_t n64OfflineEndUs = 0;
    while (!m_bLost) {
        int64_t n64NextUs = m_n64NextBeatUs;
        if (m_bStopping) {
            // Drained: every frame offered once and taken by the broker, and the receipts
            // owed to peers sent.
            bool bDrained = m_vecInflight.empty() && AwaitingCount() >= m_pStore->OutboxCount();
            if (!bOfflineSent) SendReceipts(pMosq, true);
            if (!bOfflineSent && (bDrained || SteadyUs() >= m_n64FlushDeadlineUs)) {
                PublishHeartbeat(pMosq, false, &m_nStateMid);
                bOfflineSent = true;
                n64OfflineEndUs = SteadyUs() + 1000000;
            }
            if (bOfflineSent && (m_bStateAcked || SteadyUs() >= n64OfflineEndUs)) break;
            n64NextUs = bOfflineSent ? n64OfflineEndUs : m_n64FlushDeadlineUs.load();
        } else if (SteadyUs() >= m_n64NextBeatUs) {
            PublishHeartbeat(pMosq, true, nullptr);
            n64NextUs = m_n64NextBeatUs;
        }
        int64_t n64WakeBy = m_n64WakeByUs.load();
        if (n64WakeBy != 0 && SteadyUs() >= n64WakeBy) {
            m_n64WakeByUs.compare_exchange_strong(n64WakeBy, 0);
            m_bDirty = true;
        }
        const size_t unInflightBefore = m_vecInflight.size();
        if (!bOfflineSent) PumpOutbox(pMosq);
        n64WakeBy = m_n64WakeByUs.load();
        if (n64WakeBy != 0 && n64WakeBy < n64NextUs) n64NextUs = n64WakeBy;
        if (!bOfflineSent && m_n64NextDueUs < n64NextUs) n64NextUs = m_n64NextDueUs;
        if (m_bDirty && !bOfflineSent && WireRoom()) {
            // More to publish: at once while the pump makes progress, else (a store that
            // failed to load) soon. A full window waits for PUBACKs on the socket.
            const int64_t n64SoonUs =
                SteadyUs() + (m_vecInflight.size() > unInflightBefore ? 0 : kRetryMs * 1000LL);
            if (n64SoonUs < n64NextUs) n64NextUs = n64SoonUs;
        }
        if (SteadyUs() - m_n64LastArrivalUs < kReceiptLookForUs) {
            const int64_t n64LookUs = SteadyUs() + kReceiptLookMs * 1000LL;
            if (n64LookUs < n64NextUs) n64NextUs = n64LookUs;
        }
        if (!Service(pMosq, n64NextUs)) m_bLost = true;
        if (m_un64Acked > 0) {
            m_pHost->OnLinkAcknowledged(m_un64Acked);
            m_un64Acked = 0;
        }
        if (!bOfflineSent && !m_bLost) SendReceipts(pMosq, false);
        if (m_bSubscribed && !m_bConnected) {
            m_bConnected = true;
            m_pHost->OnLinkConnected();
        }
    }
    m_bConnected = false;
    m_un32BrokerMaxPacket = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutexBroker);
        m_strBroker.clear();
    }
    *pn64LastedMs = (SteadyUs() - n64AcceptedUs) / 1000;
    const bool bStopped = !m_bLost || (m_bStopping && m_nDisconnectReason == 0);
    // A broker that closes the session (no DISCONNECT, no network fault) soon after
    // accepting it, again and again: on mosquitto that is what a takeover by another
    // client with the same identifier looks like (it sends no reason), or a packet it
    // refuses. Either way the back-off must not start again from its shortest wait.
    const bool bClosed = m_nDisconnectReason == 0 && m_nLoopRc == MOSQ_ERR_CONN_LOST;
    if (*pn64LastedMs >= CBrokerList::kSteadySessionMs) {
        m_nShortClosures = 0;
    } else if (bClosed) {
        ++m_nShortClosures;
    }
    m_bLikelyTakeover =
        m_nDisconnectReason == MQTT_RC_SESSION_TAKEN_OVER || (bClosed && m_nShortClosures >= 2);
    if (!bStopped) {
        std::string strWhy;
        const std::string strSameName =
            "another device is probably configured with the same name \"" + m_stConfig.strDevice +
            "\" (client identifier coopkit-" + m_stConfig.strDevice + ")";
        if (m_nDisconnectReason == 0 && m_bLikelyTakeover) {
            strWhy = "the broker closed the session again " + std::to_string(*pn64LastedMs / 1000) +
                     " s after accepting it: " + strSameName +
                     " and takes the session over, or the broker refuses what this bridge sends "
                     "(see the broker's log)";
        } else if (m_nDisconnectReason != 0) {
            strWhy = std::string("the broker ended the session: ") +
                     mosquitto_reason_string(m_nDisconnectReason) + " (" +
                     Hex(m_nDisconnectReason) + ")";
            if (!m_strDisconnectText.empty()) strWhy += ": " + m_strDisconnectText;
            if (m_nDisconnectReason == MQTT_RC_SESSION_TAKEN_OVER) strWhy += "; " + strSameName;
        } else {
            strWhy = "connection lost" +
                     (m_strLastError.empty() ? std::string() : ": " + m_strLastError);
        }
        Status(m_strWho + ": " + strWhy);
    } else {
        mosquitto_disconnect_v5(pMosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        mosquitto_loop(pMosq, 0, 1);
    }
    mosquitto_destroy(pMosq);
    return bStopped ? SESSION_STOPPED : SESSION_LOST;
}

bool CMqttLink::WireRoom() const {
    return m_vecInflight.size() < kWindowMessages && m_un64InflightBytes < kWindowBytes;
}

size_t CMqttLink::AwaitingCount() {
    std::lock_guard<std::mutex> lock(m_mutexAwait);
    return m_mapAwaiting.size();
}

void CMqttLink::AwaitingStats(uint64_t* pun64Count, uint64_t* pun64OldestSec) {
    std::lock_guard<std::mutex> lock(m_mutexAwait);
    *pun64Count = m_mapAwaiting.size();
    int64_t n64Oldest = 0;
    for (const auto& [n64Row, stAwaiting] : m_mapAwaiting) {
        if (n64Oldest == 0 || stAwaiting.n64FirstUs < n64Oldest) n64Oldest = stAwaiting.n64FirstUs;
    }
    *pun64OldestSec =
        n64Oldest == 0 ? 0 : static_cast<uint64_t>((SteadyUs() - n64Oldest) / 1000000);
}

// Publishes first what is due again, then new frames per destination device while
// the PUBACK window and that device's receipt window have room.
void CMqttLink::PumpOutbox(mosquitto* pMosq) {
    const int64_t n64NowUs = SteadyUs();
    if (n64NowUs >= m_n64NextDueUs) ResendDue(pMosq, n64NowUs);
    if (!m_bDirty || m_bLost || !WireRoom()) return;
    m_bDirty = false;
    std::vector<std::string> vecDevices;
    if (!m_pStore->OutboxDevices(&vecDevices)) {
        m_bDirty = true;
        return;
    }
    uint64_t un64Published = 0;
    for (const std::string& strDevice : vecDevices) {
        if (m_bLost) break;
        size_t unRoom = kAwaitPerDevice - std::min(kAwaitPerDevice, m_mapAwaitCount[strDevice]);
        unRoom = std::min(unRoom, kWindowMessages - m_vecInflight.size());
        if (unRoom == 0) continue;  // a receipt sets the flag again
        std::vector<STOutFrame_> vecFrames;
        if (!m_pStore->LoadOutbound(strDevice, m_mapCursor[strDevice], unRoom, &vecFrames)) {
            m_bDirty = true;
            continue;
        }
        if (vecFrames.size() == unRoom) m_bDirty = true;
        for (const STOutFrame_& stFrame : vecFrames) {
            if (!WireRoom()) {
                m_bDirty = true;
                break;
            }
            m_mapCursor[strDevice] = stFrame.n64Id;
            if (!PublishFrame(pMosq, stFrame, n64NowUs)) break;
            ++un64Published;
        }
    }
    if (un64Published > 0) m_pHost->OnLinkPublished(un64Published);
}

void CMqttLink::ResendDue(mosquitto* pMosq, int64_t n64NowUs) {
    std::vector<int64_t> vecDue;
    int64_t n64Next = INT64_MAX;
    {
        std::lock_guard<std::mutex> lock(m_mutexAwait);
        size_t unRoom = kWindowMessages - m_vecInflight.size();
        for (const auto& [n64Row, stAwaiting] : m_mapAwaiting) {
            if (stAwaiting.bInflight) {
                // Its time-out still counts once the PUBACK is in; looked at again then
                // (or a little later, while the broker has not answered).
                n64Next = std::min(n64Next, std::max(stAwaiting.n64DueUs, n64NowUs + 100000));
                continue;
            }
            if (stAwaiting.n64DueUs <= n64NowUs && vecDue.size() < unRoom) {
                vecDue.push_back(n64Row);
            } else {
                n64Next = std::min(n64Next, std::max(stAwaiting.n64DueUs, n64NowUs + 1000));
            }
        }
    }
    m_n64NextDueUs = n64Next;
    if (vecDue.empty()) return;
    std::vector<STOutFrame_> vecFrames;
    if (!m_pStore->LoadOutboundRows(vecDue, &vecFrames)) {
        m_n64NextDueUs = n64NowUs + 100000;
        return;
    }
    // Rows no longer held were confirmed meanwhile (or set aside).
    std::set<int64_t> setHeld;
    for (const STOutFrame_& stFrame : vecFrames) setHeld.insert(stFrame.n64Id);
    for (int64_t n64Row : vecDue) {
        if (setHeld.count(n64Row) == 0) Forget(n64Row);
    }
    uint64_t un64Published = 0;
    for (const STOutFrame_& stFrame : vecFrames) {
        if (!WireRoom() || !PublishFrame(pMosq, stFrame, n64NowUs)) {
            m_n64NextDueUs = n64NowUs;
            break;
        }
        ++un64Published;
    }
    if (un64Published > 0) m_pHost->OnLinkPublished(un64Published);
}

void CMqttLink::Forget(int64_t n64Row) {
    std::lock_guard<std::mutex> lock(m_mutexAwait);
    auto it = m_mapAwaiting.find(n64Row);
    if (it == m_mapAwaiting.end()) return;
    size_t& unCount = m_mapAwaitCount[it->second.strDevice];
    if (unCount > 0) --unCount;
    m_mapAwaiting.erase(it);
    m_setRejected.erase(n64Row);
}

bool CMqttLink::PublishFrame(mosquitto* pMosq, const STOutFrame_& stFrame, int64_t n64NowUs) {
    STFrameHead_ stHead;
    stHead.strSrcDevice = m_stConfig.strDevice;
    stHead.strDstDevice = stFrame.strDevice;
    stHead.un32Target = stFrame.un32Target;
    stHead.un64Incarnation = stFrame.un64Incarnation;
    stHead.un64Seq = stFrame.un64Seq;
    stHead.un32MsgId = stFrame.un32MsgId;
    stHead.un32SrcId = stFrame.un32SrcId;
    if (BridgeFrameChecksum(stHead, stFrame.strPayload) != stFrame.un32Crc) {
        // Changed in the store since its commit: never sent as it is now.
        if (m_pStore->SetAside(true, stFrame.n64Id, "checksum does not match")) {
            Forget(stFrame.n64Id);
            m_pHost->OnLinkCorrupt();
            Status(m_strWho + ": outbox row " + std::to_string(stFrame.n64Id) + " for " +
                   stFrame.strDevice + "/" + std::to_string(stFrame.un32Target) +
                   " no longer matches its checksum: set aside");
        }
        return true;
    }
    const std::string strTopic = BridgeDataTopic(m_stConfig.strPrefix, m_stConfig.strDevice,
                                                 stFrame.strDevice, stFrame.un32Target);
    mosquitto_property* pProps = nullptr;
    auto fnAdd = [&pProps](const char* lpszName, const std::string& strValue) {
        mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, lpszName,
                                           strValue.c_str());
    };
    fnAdd("v", kBridgeProtocolVersion);
    fnAdd("inc", BridgeHex64(stFrame.un64Incarnation));
    fnAdd("seq", std::to_string(stFrame.un64Seq));
    fnAdd("msgid", std::to_string(stFrame.un32MsgId));
    fnAdd("src-id", std::to_string(stFrame.un32SrcId));
    fnAdd("crc", BridgeHex32(stFrame.un32Crc));
    if (stFrame.un64Floor > 1 && stFrame.un64Floor <= stFrame.un64Seq) {
        fnAdd("floor", std::to_string(stFrame.un64Floor));
    }
    int nMid = 0;
    int nRc = mosquitto_publish_v5(pMosq, &nMid, strTopic.c_str(),
                                   static_cast<int>(stFrame.strPayload.size()),
                                   stFrame.strPayload.data(), 1, false, pProps);
    mosquitto_property_free_all(&pProps);
    std::lock_guard<std::mutex> lock(m_mutexAwait);
    auto it = m_mapAwaiting.find(stFrame.n64Id);
    if (it == m_mapAwaiting.end()) {
        it = m_mapAwaiting
                 .emplace(stFrame.n64Id,
                          STAwaiting_{stFrame.strDevice, n64NowUs, 0, kResendFirstUs, false})
                 .first;
        ++m_mapAwaitCount[stFrame.strDevice];
    } else if (!m_setRejected.count(stFrame.n64Id)) {
        it->second.n64WaitUs = std::min(it->second.n64WaitUs * 2, kResendMaxUs);
    }
    STAwaiting_& stAwaiting = it->second;
    if (nRc == MOSQ_ERR_OVERSIZE_PACKET) {
        // Beyond the broker's Maximum Packet Size (it grew since the hook took it, or
        // the frame came from an earlier run): kept aside, offered again slowly.
        stAwaiting.n64DueUs = n64NowUs + kRejectedRetryUs;
        m_n64NextDueUs = std::min(m_n64NextDueUs, stAwaiting.n64DueUs);
        if (m_setRejected.insert(stFrame.n64Id).second) {
            m_pHost->OnLinkRejected();
            Status(m_strWho + ": frame for " + stFrame.strDevice + "/" +
                   std::to_string(stFrame.un32Target) +
                   " is larger than the broker's maximum packet size; kept, tried again every " +
                   std::to_string(kRejectedRetryUs / 1000000) + " s");
        }
        return true;
    }
    if (nRc != MOSQ_ERR_SUCCESS) {
        stAwaiting.n64DueUs = n64NowUs;  // at once in the next session
        m_bLost = true;
        m_strLastError = mosquitto_strerror(nRc);
        return false;
    }
    // out.publish DST INC SEQ ROW AGAIN (1: a resend)
    if (BridgeTraceOn()) {
        BridgeTrace("out.publish", "%s %llx %llu %lld %d", stFrame.strDevice.c_str(),
                    static_cast<unsigned long long>(stFrame.un64Incarnation),
                    static_cast<unsigned long long>(stFrame.un64Seq),
                    static_cast<long long>(stFrame.n64Id), stAwaiting.n64FirstUs != n64NowUs);
    }
    stAwaiting.bInflight = true;
    stAwaiting.n64DueUs =
        n64NowUs + (m_setRejected.count(stFrame.n64Id) ? kRejectedRetryUs : stAwaiting.n64WaitUs);
    m_n64NextDueUs = std::min(m_n64NextDueUs, stAwaiting.n64DueUs);
    m_vecInflight.push_back({nMid, stFrame.n64Id, stFrame.strPayload.size()});
    m_un64InflightBytes += stFrame.strPayload.size();
    return true;
}

void CMqttLink::SendReceipts(mosquitto* pMosq, bool bFlush) {
    std::vector<STProtoReceipt_> vecReceipts;
    m_pHost->OnLinkReceiptsDue(bFlush, &vecReceipts);
    for (const STProtoReceipt_& stReceipt : vecReceipts) {
        const std::string strTopic =
            BridgeReceiptTopic(m_stConfig.strPrefix, m_stConfig.strDevice, stReceipt.strSender);
        const std::string strPayload = BridgeEncodeReceipt(stReceipt.vecStreams);
        mosquitto_property* pProps = nullptr;
        mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "v",
                                           kBridgeProtocolVersion);
        if (stReceipt.bHello) {
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "session",
                                               BridgeHex64(stReceipt.un64Session).c_str());
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "max-packet",
                                               std::to_string(stReceipt.un32MaxPacket).c_str());
        }
        // A receipt lost on the way costs a resend, which brings a receipt again.
        mosquitto_publish_v5(pMosq, nullptr, strTopic.c_str(), static_cast<int>(strPayload.size()),
                             strPayload.data(), 1, false, pProps);
        mosquitto_property_free_all(&pProps);
    }
}

void CMqttLink::ApplyReceipt(const std::string& strTopic,
                             const std::vector<std::pair<std::string, std::string>>& vecProps,
                             const void* pPayload, uint32_t un32Len) {
    STBridgeInbound_ stIn;
    const int nResult = BridgeDecodeInbound(m_stConfig, strTopic, vecProps, un32Len, &stIn);
    std::vector<STReceiptStream_> vecStreams;
    const std::string strPayload(static_cast<const char*>(pPayload ? pPayload : ""), un32Len);
    if (nResult != BRIDGE_IN_RECEIPT ||
        !BridgeDecodeReceipt(strPayload, kReceiptStreamsMax, &vecStreams)) {
        m_pHost->OnLinkMessage(strTopic, vecProps, pPayload, un32Len);  // refused and counted there
        return;
    }
    std::vector<int64_t> vecRemoved;
    if (!m_pStore->RemoveReceipted(stIn.strSrcDevice, vecStreams, &vecRemoved)) {
        // Kept: the frames go again and bring another receipt.
        Status(m_strWho + ": a receipt from " + stIn.strSrcDevice +
               " could not be applied: " + m_pStore->LastError());
        return;
    }
    for (int64_t n64Row : vecRemoved) {
        Forget(n64Row);
        // out.receipted ROW
        if (BridgeTraceOn()) BridgeTrace("out.receipted", "%lld", static_cast<long long>(n64Row));
    }
    if (!vecRemoved.empty()) {
        m_pHost->OnLinkReceipted(vecRemoved.size());
        m_bDirty = true;  // the device's receipt window has room again
    }
}

void CMqttLink::OnConnect(mosquitto*, void* pObj, int nRc, int nFlags,
                          const mqtt5__property* pProps) {
    auto* pLink = static_cast<CMqttLink*>(pObj);
    ++pLink->m_un64Callbacks;
    pLink->m_nConnack = nRc;
    pLink->m_bSessionPresent = (nFlags & 1) != 0;
    uint32_t un32Max = 0;
    if (mosquitto_property_read_int32(pProps, MQTT_PROP_MAXIMUM_PACKET_SIZE, &un32Max, false) ==
        nullptr) {
        un32Max = 0;
    }
    pLink->m_un32BrokerMaxPacket = un32Max;
}

void CMqttLink::OnDisconnect(mosquitto*, void* pObj, int nRc, const mqtt5__property* pProps) {
    auto* pLink = static_cast<CMqttLink*>(pObj);
    ++pLink->m_un64Callbacks;
    pLink->m_bLost = true;
    // A DISCONNECT from the broker brings its reason code (an error is 0x80 or more);
    // a connection that just broke brings one of libmosquitto's small error numbers.
    if (nRc >= 0x80 && nRc <= 0xFF) {
        pLink->m_nDisconnectReason = nRc;
        char* lpszText = nullptr;
        if (mosquitto_property_read_string(pProps, MQTT_PROP_REASON_STRING, &lpszText, false) !=
                nullptr &&
            lpszText != nullptr) {
            pLink->m_strDisconnectText.assign(lpszText, strnlen(lpszText, 200));
        }
        free(lpszText);
    }
}

void CMqttLink::OnPublish(mosquitto*, void* pObj, int nMid, int nReason, const mqtt5__property*) {
    auto* pLink = static_cast<CMqttLink*>(pObj);
    ++pLink->m_un64Callbacks;
    if (nMid == pLink->m_nStateMid) {
        pLink->m_bStateAcked = true;
        return;
    }
    if (nMid == pLink->m_nProbeMid) {
        pLink->m_nProbeMid = -1;
        const std::string strTopic = BridgeProbeTopic(pLink->m_stConfig);
        if (nReason < 0x80)
            pLink->Status(pLink->m_strWho + ": " +
                          BridgeProbePublishWarning(pLink->m_stConfig, strTopic));
        return;
    }
    for (size_t i = 0; i < pLink->m_vecInflight.size(); ++i) {
        if (pLink->m_vecInflight[i].nMid != nMid) continue;
        const STInflight_ stInflight = pLink->m_vecInflight[i];
        pLink->m_vecInflight.erase(pLink->m_vecInflight.begin() + static_cast<long>(i));
        pLink->m_un64InflightBytes -= stInflight.un64Bytes;
        pLink->m_bDirty = true;  // the window has room again
        std::lock_guard<std::mutex> lock(pLink->m_mutexAwait);
        auto it = pLink->m_mapAwaiting.find(stInflight.n64Row);
        if (it == pLink->m_mapAwaiting.end()) return;
        it->second.bInflight = false;
        if (nReason < 0x80) {
            // out.ack ROW
            if (BridgeTraceOn()) {
                BridgeTrace("out.ack", "%lld", static_cast<long long>(stInflight.n64Row));
            }
            ++pLink->m_un64Acked;
            pLink->m_n64NextDueUs = std::min(pLink->m_n64NextDueUs, it->second.n64DueUs);
            return;
        }
        // Refused (not authorised, too large, quota): kept and offered again slowly;
        // the session and the frames behind it go on.
        it->second.n64DueUs = SteadyUs() + kRejectedRetryUs;
        pLink->m_n64NextDueUs = std::min(pLink->m_n64NextDueUs, it->second.n64DueUs);
        if (pLink->m_setRejected.insert(stInflight.n64Row).second) {
            pLink->m_pHost->OnLinkRejected();
            pLink->Status(pLink->m_strWho + ": the broker refused a frame for " +
                          it->second.strDevice + " (outbox row " +
                          std::to_string(stInflight.n64Row) +
                          "): " + mosquitto_reason_string(nReason) + "; kept, tried again every " +
                          std::to_string(kRejectedRetryUs / 1000000) + " s");
        }
        return;
    }
}

void CMqttLink::OnSubscribe(mosquitto*, void* pObj, int nMid, int nCount, const int* pnGranted,
                            const mqtt5__property*) {
    auto* pLink = static_cast<CMqttLink*>(pObj);
    ++pLink->m_un64Callbacks;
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
    ++pLink->m_un64Callbacks;
    pLink->m_n64LastArrivalUs = SteadyUs();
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
    const std::string strTopic = pMsg->topic ? pMsg->topic : "";
    static const std::string s_strReceipt = "/$receipt";
    if (strTopic.size() > s_strReceipt.size() &&
        strTopic.compare(strTopic.size() - s_strReceipt.size(), s_strReceipt.size(),
                         s_strReceipt) == 0) {
        pLink->ApplyReceipt(strTopic, vecProps, pMsg->payload, un32Len);
        return;
    }
    pLink->m_pHost->OnLinkMessage(strTopic, vecProps, pMsg->payload, un32Len);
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
