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
    int nKeepAliveSec = 30;
};

// Wall clock in Unix milliseconds (heartbeats carry wall-clock times).
int64_t WallClockMs();

class CHeartbeatReader {
  public:
    // fnStatus receives the connection and refusal lines (from the MQTT thread).
    CHeartbeatReader(const STReaderConfig_& stConfig, CFleetState* pFleet,
                     std::function<void(const std::string&)> fnStatus);
    ~CHeartbeatReader();
    CHeartbeatReader(const CHeartbeatReader&) = delete;
    CHeartbeatReader& operator=(const CHeartbeatReader&) = delete;

    // Starts the MQTT thread; it connects and reconnects on its own. False with a
    // reason when the settings cannot work (TLS files, password file).
    bool Start(std::string* pstrError);
    void Stop();
    bool Connected() const { return m_bConnected; }

  private:
    static void OnConnect(mosquitto* pMosq, void* pUser, int nRc, int nFlags,
                          const mosquitto_property* pProps);
    static void OnDisconnect(mosquitto* pMosq, void* pUser, int nRc,
                             const mosquitto_property* pProps);
    static void OnMessage(mosquitto* pMosq, void* pUser, const mosquitto_message* pMsg,
                          const mosquitto_property* pProps);
    void Status(const std::string& strLine);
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
    std::atomic<uint64_t> m_un64Sessions{0};  // connections the broker accepted
    std::mutex m_mutexWake;
    std::condition_variable m_condWake;
    // Refusals are reported at most once per this many ms, with the number since.
    int64_t m_n64LastRefusalReportMs = 0;
    uint64_t m_un64RefusalsUnreported = 0;
};

}  // namespace coopkit_fleet

#endif  // COOPKIT_FLEET_HEARTBEAT_READER_H_
