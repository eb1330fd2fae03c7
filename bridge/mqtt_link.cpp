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

#include <errno.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "bridge/access_probe.h"
#include "bridge/bridge_internal.h"
#include "bridge/link_internal.h"

namespace coopkit_bridge {

using namespace link_detail;

CMqttLink::CMqttLink(const STBridgeConfig_& stConfig, CBridgeStore* pStore, CLinkHost* pHost)
    : m_stConfig(stConfig),
      m_pHost(pHost),
      m_outbox(pStore, stConfig.strPrefix, stConfig.strDevice,
               [this](int64_t n64Row, int nGone, const std::string& strLine) {
                   Status("bridge " + m_stConfig.strDevice + ": " + strLine);
                   if (nGone == PROTO_GONE_REFUSED || nGone == PROTO_GONE_TOO_LARGE) {
                       m_pHost->OnLinkRejected();
                   }
                   m_pHost->OnLinkGaveUp(n64Row, nGone, strLine);
               }) {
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
    m_nStateMid = -1;
    m_nProbeMid = -1;
    m_bStateAcked = false;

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
    // What had no PUBACK in the last session goes again; the rest waits for its
    // receiver's word (a hello after a lost session brings it at once).
    m_outbox.Connected(m_bSessionPresent, SteadyUs());

    bool bOfflineSent = false;
    int64_t n64OfflineEndUs = 0;
    while (!m_bLost) {
        int64_t n64NextUs = m_n64NextBeatUs;
        if (m_bStopping) {
            // Drained: every frame offered once and taken by the broker, and the receipts
            // owed to peers sent.
            bool bDrained = m_vecInflight.empty() && m_bOutboxIdle;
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
        }
        if (!bOfflineSent && WireRoom()) {
            // A full window waits for PUBACKs on the socket.
            const int64_t n64DueUs = PumpOutbox(pMosq);
            if (n64DueUs < n64NextUs) n64NextUs = n64DueUs;
        }
        n64WakeBy = m_n64WakeByUs.load();
        if (n64WakeBy != 0 && n64WakeBy < n64NextUs) n64NextUs = n64WakeBy;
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
    m_outbox.Disconnected();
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

}  // namespace coopkit_bridge
