// The MQTT 5 session. Each connection attempt gets a fresh libmosquitto client, so
// that nothing libmosquitto queued in an earlier session goes out again on its
// own. A frame stays in the outbox until the receiving bridge's receipt says it
// committed it; the broker's PUBACK only says it was taken. What has no receipt is
// sent again after a time-out (doubling per frame) and at once after a
// reconnection; the receiving bridge drops what it already has.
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
#include "bridge/checksum.h"
#include "bridge/receipts.h"

namespace coopkit_bridge {

namespace {

constexpr int kLoopMs = 10;
constexpr int kConnackWaitMs = 10000;
constexpr int kProbeWaitMs = 3000;
constexpr int kBackOffFirstMs = 250;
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
constexpr int64_t kRejectedRetryUs = 60 * 1000000LL;
// Streams one receipt may confirm.
constexpr size_t kReceiptStreamsMax = 100000;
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
    m_strStateTopic = BridgeStateTopic(stConfig.strPrefix, stConfig.strDevice);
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

    std::string strSubscription = BridgeSubscription(m_stConfig.strPrefix, m_stConfig.strDevice);
    m_bSubscribed = false;
    mosquitto_subscribe_v5(pMosq, &m_nSubscribeMid, strSubscription.c_str(), 1, 0, nullptr);
    mosquitto_publish_v5(pMosq, nullptr, m_strStateTopic.c_str(), 6, "online", 1, true, nullptr);

    bool bOfflineSent = false;
    int64_t n64OfflineEndUs = 0;
    while (!m_bLost) {
        if (m_bStopping) {
            // Drained: every frame offered once and taken by the broker, and the receipts
            // owed to peers sent.
            bool bDrained = m_vecInflight.empty() && AwaitingCount() >= m_pStore->OutboxCount();
            if (!bOfflineSent) SendReceipts(pMosq, true);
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
            if (stAwaiting.bInflight) continue;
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
    stAwaiting.bInflight = true;
    stAwaiting.n64DueUs =
        n64NowUs + (m_setRejected.count(stFrame.n64Id) ? kRejectedRetryUs : stAwaiting.n64WaitUs);
    m_n64NextDueUs = std::min(m_n64NextDueUs, stAwaiting.n64DueUs);
    m_vecInflight.push_back({nMid, stFrame.n64Id, stFrame.strPayload.size()});
    m_un64InflightBytes += stFrame.strPayload.size();
    return true;
}

void CMqttLink::SendReceipts(mosquitto* pMosq, bool bFlush) {
    std::vector<std::pair<std::string, std::string>> vecReceipts;
    m_pHost->OnLinkReceiptsDue(bFlush, &vecReceipts);
    for (const auto& [strTopic, strPayload] : vecReceipts) {
        mosquitto_property* pProps = nullptr;
        mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "v",
                                           kBridgeProtocolVersion);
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
    for (int64_t n64Row : vecRemoved) Forget(n64Row);
    if (!vecRemoved.empty()) {
        m_pHost->OnLinkReceipted(vecRemoved.size());
        m_bDirty = true;  // the device's receipt window has room again
    }
}

void CMqttLink::OnConnect(mosquitto*, void* pObj, int nRc, int, const mqtt5__property* pProps) {
    auto* pLink = static_cast<CMqttLink*>(pObj);
    uint32_t un32Max = 0;
    if (mosquitto_property_read_int32(pProps, MQTT_PROP_MAXIMUM_PACKET_SIZE, &un32Max, false) !=
        nullptr) {
        pLink->m_un32BrokerMaxPacket = un32Max;
    }
    pLink->m_nConnack = nRc;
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
            ++pLink->m_un64Acked;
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

void CMqttLink::OnLog(mosquitto*, void* pObj, int nLevel, const char* lpszText) {
    if ((nLevel & MOSQ_LOG_ERR) != 0 && lpszText != nullptr) {
        static_cast<CMqttLink*>(pObj)->m_strLastError = lpszText;
    }
}

}  // namespace coopkit_bridge
