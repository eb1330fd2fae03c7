// The bridge's MQTT 5 session with the broker (libmosquitto): connects with a
// persistent session and a will, publishes the outbox in order and removes what
// the broker acknowledged, and hands arriving messages to its host.
#ifndef COOPKIT_BRIDGE_MQTT_LINK_H_
#define COOPKIT_BRIDGE_MQTT_LINK_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    // One arriving message: topic, user properties in order, payload.
    virtual void OnLinkMessage(const std::string& strTopic,
                               const std::vector<std::pair<std::string, std::string>>& vecProps,
                               const void* pPayload, uint32_t un32Len) = 0;
    virtual void OnLinkPublished(uint64_t un64Count) = 0;
    virtual void OnLinkAcknowledged(uint64_t un64Count) = 0;
};

class CMqttLink {
  public:
    CMqttLink(const STBridgeConfig_& stConfig, CBridgeStore* pStore, CLinkHost* pHost);
    ~CMqttLink();
    CMqttLink(const CMqttLink&) = delete;
    CMqttLink& operator=(const CMqttLink&) = delete;

    // Reads the password file (if any) and starts the link thread; false with a message.
    bool Start(std::string* pstrError);
    // Publishes what it can within nFlushMs, says "offline", disconnects, joins.
    void Stop(int nFlushMs);
    // New frames were committed to the outbox.
    void Notify();
    bool Connected() const { return m_bConnected; }

  private:
    void Run();
    // One session from connect to loss (or stop); true once the broker accepted it.
    bool RunSession();
    mosquitto* NewClient();
    bool ProbeBroker();
    void PumpOutbox(mosquitto* pMosq);
    void RemoveAcked();
    bool WaitBackOff(int nAttempt);
    void Status(const std::string& strLine);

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
    CBridgeStore* m_pStore;
    CLinkHost* m_pHost;
    std::string m_strPassword;
    std::string m_strStateTopic;
    std::string m_strWho;  // "bridge DEVICE: broker HOST:PORT"

    std::thread m_thread;
    std::mutex m_mutexWake;
    std::condition_variable m_condWake;
    std::atomic<bool> m_bRun{false};
    std::atomic<bool> m_bStopping{false};
    std::atomic<int64_t> m_n64FlushDeadlineUs{0};
    std::atomic<bool> m_bDirty{true};
    std::atomic<bool> m_bConnected{false};

    // Session state, touched on the link thread only.
    int m_nConnack = -1;  // -1 while waiting, else the CONNACK reason
    bool m_bLost = false;
    int64_t m_n64Cursor = 0;
    std::vector<std::pair<int, int64_t>> m_vecInflight;  // (mid, store row), send order
    uint64_t m_un64InflightBytes = 0;
    std::vector<int64_t> m_vecAcked;
    int m_nStateMid = -1;
    int m_nSubscribeMid = -1;
    bool m_bSubscribed = false;
    bool m_bStateAcked = false;
    std::string m_strLastError;  // the latest error line libmosquitto logged
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_MQTT_LINK_H_
