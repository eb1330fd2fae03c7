// The bridge's MQTT 5 session with a broker of its list (libmosquitto): connects with a
// persistent session and a will, moves along the list on failures, publishes what the
// sender core (through the outbox, outbox.h) says is due, gives it the broker's and
// the receivers' answers, hands arriving messages to its host, and publishes the
// heartbeat. One thread that waits on the socket, a wake-up descriptor (new frames,
// stop) and the next timer.
#ifndef COOPKIT_BRIDGE_MQTT_LINK_H_
#define COOPKIT_BRIDGE_MQTT_LINK_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/broker_list.h"
#include "bridge/outbox.h"
#include "bridge/proto/receiver.h"
#include "bridge/store.h"
#include "coopkit/bridge.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace coopkit_bridge {

// What the link tells the bridge; called on the link's thread.
class CLinkHost {
  public:
    virtual ~CLinkHost() = default;
    virtual void OnLinkStatus(const std::string& strLine) = 0;
    // The session stands and the subscription is in place.
    virtual void OnLinkConnected() = 0;
    // The broker had no session for this device although one existed before (a node
    // that died, a broker restarted without persistence): whatever it queued for us is
    // gone and what we sent without a receipt may be too. Called before OnLinkConnected.
    virtual void OnLinkSessionLost() {}
    // The counts for the heartbeat; called on the link's thread.
    virtual STBridgeStats_ LinkStats() { return STBridgeStats_(); }
    // One arriving message: topic, user properties in order, payload.
    virtual void OnLinkMessage(const std::string& strTopic,
                               const std::vector<std::pair<std::string, std::string>>& vecProps,
                               const void* pPayload, uint32_t un32Len) = 0;
    virtual void OnLinkPublished(uint64_t un64Count) = 0;
    virtual void OnLinkAcknowledged(uint64_t un64Count) = 0;
    // Frames of ours a receiving bridge confirmed (removed from the outbox).
    virtual void OnLinkReceipted(uint64_t un64Count) = 0;
    // A frame given up as the broker refused it or it is larger than its receiver or
    // the broker takes (once per frame; the reason is in a status line).
    virtual void OnLinkRejected() = 0;
    // Any frame given up (also one set aside as corrupt), with its outbox row, the
    // reason (EProtoGone_) and the line that said so; once per frame.
    virtual void OnLinkGaveUp(int64_t n64Row, int nGone, const std::string& strLine) {
        (void)n64Row;
        (void)nGone;
        (void)strLine;
    }
    // An outbox row whose content no longer matched its checksum was set aside.
    virtual void OnLinkCorrupt() = 0;
    // Receipts (and hellos) to publish now; bFlush asks for all pending ones. The link
    // publishes each on "<prefix>/<own>/<sender>/$receipt": the lines as the payload,
    // a hello's session ("session", 16 hex digits) and largest packet ("max-packet",
    // decimal) as user properties.
    virtual void OnLinkReceiptsDue(bool bFlush, std::vector<STProtoReceipt_>* pvecOut) = 0;
};

class CMqttLink {
  public:
    CMqttLink(const STBridgeConfig_& stConfig, CBridgeStore* pStore, CLinkHost* pHost);
    ~CMqttLink();
    CMqttLink(const CMqttLink&) = delete;
    CMqttLink& operator=(const CMqttLink&) = delete;

    // Checks that the TLS and password files can be read (a missing one stops the
    // bridge here, not in endless retries), reads the password, starts the sender core
    // on what the outbox holds and starts the link thread; false with a message.
    bool Start(std::string* pstrError);
    // Publishes what it can within nFlushMs, says "offline", disconnects, joins.
    void Stop(int nFlushMs);
    // The outbox: frames are committed through it (numbered by the sender core).
    CBridgeOutbox* Outbox() { return &m_outbox; }
    // New frames were committed to the outbox.
    void Notify();
    // The link thread runs no later than that (steady clock, microseconds): for a
    // resend that falls due while nothing else happens.
    void WakeBy(int64_t n64SteadyUs);
    bool Connected() const { return m_bConnected; }
    // The broker's Maximum Packet Size from its CONNACK; 0 when it set none (or no
    // session stands).
    uint32_t BrokerMaxPacket() const { return m_un32BrokerMaxPacket; }
    // The largest packet this bridge accepts, announced in its CONNECT.
    uint32_t OwnMaxPacket() const;
    // How long a connection attempt waits for the CONNACK.
    int ConnackWaitMs() const;
    // "host:port" of the broker of the session now ("" without one), and how often the
    // bridge moved to another broker since Start.
    std::string BrokerName() const;
    uint64_t Moves() const { return m_un64Moves; }
    // Frames published and not yet confirmed by a receipt, and the age of the oldest.
    void AwaitingStats(uint64_t* pun64Count, uint64_t* pun64OldestSec);

  private:
    enum ESessionEnd_ {
        SESSION_FAILED = 0,   // no session stood
        SESSION_LOST = 1,     // a session stood and ended
        SESSION_STOPPED = 2,  // ended by Stop
    };

    void Run();
    // One session at the endpoint, from connect to loss or stop; tells the list once
    // the broker accepted it.
    int RunSession(const STBrokerEndpoint_& stEndpoint, CBrokerList* pList, int64_t* pn64LastedMs);
    mosquitto* NewClient();
    // Connects without blocking; false with the reason in m_strLastError.
    bool ConnectAsync(mosquitto* pMosq, const STBrokerEndpoint_& stEndpoint);
    // Waits for the socket, a wake-up or n64UntilUs; then lets libmosquitto read, write
    // and keep the session alive. False when the connection broke.
    bool Service(mosquitto* pMosq, int64_t n64UntilUs);
    std::string ConnectFailure(int nRc, bool bTimedOut, const STBrokerEndpoint_& stEndpoint);
    void PublishHeartbeat(mosquitto* pMosq, bool bOnline, int* pnMid);
    // Publishes what the sender core says is due while the PUBACK window has room;
    // returns when to look again (steady clock).
    int64_t PumpOutbox(mosquitto* pMosq);
    // Publishes one frame (or "gone" frame); false when the session cannot go on.
    bool PublishFrame(mosquitto* pMosq, const STOutSend_& stSend, int64_t n64NowUs);
    void SendReceipts(mosquitto* pMosq, bool bFlush);
    void ApplyReceipt(const std::string& strTopic,
                      const std::vector<std::pair<std::string, std::string>>& vecProps,
                      const void* pPayload, uint32_t un32Len);
    bool WireRoom() const;
    // Sleeps nWaitMs unless stopped; false when stopped.
    bool WaitBackOff(int nWaitMs);
    void Wake();
    void Status(const std::string& strLine);
    void NoteTlsVerifyResult(mosquitto* pMosq);
    // A broker's addresses; gives up when the link stops.
    std::vector<std::string> Resolve(const std::string& strHost, int nPort, std::string* pstrError);

    static void OnConnect(mosquitto* pMosq, void* pObj, int nRc, int nFlags,
                          const mqtt5__property* pProps);
    static void OnDisconnect(mosquitto* pMosq, void* pObj, int nRc, const mqtt5__property* pProps);
    static void OnPublish(mosquitto* pMosq, void* pObj, int nMid, int nReason,
                          const mqtt5__property* pProps);
    static void OnSubscribe(mosquitto* pMosq, void* pObj, int nMid, int nCount,
                            const int* pnGranted, const mqtt5__property* pProps);
    static void OnMessage(mosquitto* pMosq, void* pObj, const mosquitto_message* pMsg,
                          const mqtt5__property* pProps);
    static void OnLog(mosquitto* pMosq, void* pObj, int nLevel, const char* lpszText);

    const STBridgeConfig_ m_stConfig;
    CLinkHost* m_pHost;
    std::string m_strPassword;
    std::string m_strStateTopic;
    std::string m_strWho;  // "bridge DEVICE: broker HOST:PORT" of the current endpoint
    std::vector<STBridgeBroker_> m_vecBrokers;

    std::thread m_thread;
    int m_nWakeFd = -1;  // eventfd: Notify, WakeBy and Stop wake the link thread
    std::atomic<bool> m_bRun{false};
    std::atomic<bool> m_bStopping{false};
    std::atomic<int64_t> m_n64FlushDeadlineUs{0};
    std::atomic<int64_t> m_n64WakeByUs{0};
    std::atomic<bool> m_bConnected{false};
    std::atomic<uint32_t> m_un32BrokerMaxPacket{0};
    std::atomic<uint64_t> m_un64Moves{0};
    mutable std::mutex m_mutexBroker;
    std::string m_strBroker;
    int64_t m_n64StartUs = 0;

    // Session state, touched on the link thread only.
    int m_nConnack = -1;  // -1 while waiting, else the CONNACK reason
    bool m_bSessionPresent = false;
    bool m_bHadSession = false;       // a session stood before in this run
    std::string m_strLastBroker;      // where the last session stood
    int m_nDisconnectReason = 0;      // the broker's DISCONNECT reason (>= 0x80), else 0
    std::string m_strDisconnectText;  // its reason string property, if any
    uint64_t m_un64Callbacks = 0;     // callbacks run: shows that a loop pass did something
    int64_t m_n64LastArrivalUs = 0;   // the latest message from the broker (receipts follow)
    int64_t m_n64NextBeatUs = 0;
    bool m_bLost = false;
    bool m_bTcpUp = false;           // the TCP connection of this attempt stood
    int m_nLoopRc = 0;               // libmosquitto's last error in this attempt
    int m_nShortClosures = 0;        // sessions in a row the broker closed soon
    bool m_bLikelyTakeover = false;  // the last session ended as a takeover would
    int m_nTlsVerify = -1;           // the certificate chain's verify result, -1: none
    std::string m_strTlsVerify;
    struct STInflight_ {
        int nMid;
        int64_t n64Row;
        uint64_t un64Bytes;
    };
    std::vector<STInflight_> m_vecInflight;  // waiting for PUBACK, send order
    uint64_t m_un64InflightBytes = 0;
    uint64_t m_un64Acked = 0;
    bool m_bOutboxIdle = false;  // the last pump found nothing to publish

    CBridgeOutbox m_outbox;
    int m_nStateMid = -1;
    int m_nProbeMid = -1;  // the access probe of this session (access_probe.h)
    int m_nSubscribeMid = -1;
    bool m_bSubscribed = false;
    bool m_bStateAcked = false;
    std::string m_strLastError;  // the latest error line libmosquitto logged
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_MQTT_LINK_H_
