// The viewer's MQTT side: one subscription to every device's `$state` topic, fed into
// the fleet state. The libmosquitto calls stay in heartbeat_reader.cpp.
#ifndef COOPKIT_FLEET_HEARTBEAT_READER_H_
#define COOPKIT_FLEET_HEARTBEAT_READER_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fleet/fleet_state.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace coopkit_fleet {

struct STReaderConfig_ {
    std::string strHost = "127.0.0.1";
    int nPort = 1883;
    std::string strPrefix = "coopkit";
    std::string strCaFile;  // TLS when set
    std::string strCert;
    std::string strKey;
    std::string strUser;
    std::string strPasswordFile;
    // A broker gone without a word (its host or the path to it) is found within about
    // two keep-alive periods.
    int nKeepAliveSec = 10;
};

// Wall clock in Unix milliseconds (heartbeats carry wall-clock times).
int64_t WallClockMs();

class CHeartbeatReader {
  public:
    // fnStatus receives the connection and refusal lines (from the MQTT thread). The
    // link's state goes to the fleet (LinkUp, LinkDown) as it changes.
    CHeartbeatReader(const STReaderConfig_& stConfig, CFleetState* pFleet,
                     std::function<void(const std::string&)> fnStatus);
    ~CHeartbeatReader();
    CHeartbeatReader(const CHeartbeatReader&) = delete;
    CHeartbeatReader& operator=(const CHeartbeatReader&) = delete;

    // Starts the MQTT thread; it connects and reconnects on its own. False with a
    // reason when the settings cannot work (TLS files, password file).
    bool Start(std::string* pstrError);
    void Stop();
    // True while connected and subscribed.
    bool Connected() const { return m_bConnected; }
    // Steady-clock milliseconds of the MQTT thread's latest turn (it turns at least
    // every 2.5 s): a service watchdog pings only while this moves.
    int64_t AliveMs() const { return m_n64AliveMs; }

  private:
    static void OnConnect(mosquitto* pMosq, void* pUser, int nRc, int nFlags,
                          const mosquitto_property* pProps);
    static void OnDisconnect(mosquitto* pMosq, void* pUser, int nRc,
                             const mosquitto_property* pProps);
    static void OnMessage(mosquitto* pMosq, void* pUser, const mosquitto_message* pMsg,
                          const mosquitto_property* pProps);
    static void OnSubscribe(mosquitto* pMosq, void* pUser, int nMid, int nCount,
                            const int* pnGranted, const mosquitto_property* pProps);
    void Status(const std::string& strLine);
    // Records a failure in the fleet and reports it when it differs from the last one
    // reported, or a minute has passed (a broker away does not fill the log).
    void Failed(const std::string& strError);
    void Touch();
    // True when a TCP connection to the broker is made within a few seconds; else false
    // with the reason (no answer, refused, a name that does not resolve).
    bool BrokerAnswers(std::string* pstrError);
    void Run();

    STReaderConfig_ m_stConfig;
    CFleetState* m_pFleet;
    std::function<void(const std::string&)> m_fnStatus;
    std::string m_strTopic;
    mosquitto* m_pMosq = nullptr;
    std::atomic<bool> m_bConnected{false};
    bool m_bStarted = false;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_un64Sessions{0};  // subscriptions the broker granted
    std::atomic<int64_t> m_n64AliveMs{0};
    std::string m_strBroker;        // HOST:PORT, for the lines
    std::string m_strFailure;       // this connection's failure, set by a callback
    std::string m_strLastReported;  // the failure last printed
    int64_t m_n64LastReportedMs = 0;
    int64_t m_n64DownSinceMs = 0;  // wall clock: when reading stopped (0: reading or never)
    std::mutex m_mutexWake;
    std::condition_variable m_condWake;
    // Refusals are reported at most once per this many ms, with the number since.
    int64_t m_n64LastRefusalReportMs = 0;
    uint64_t m_un64RefusalsUnreported = 0;
};

}  // namespace coopkit_fleet

#endif  // COOPKIT_FLEET_HEARTBEAT_READER_H_
