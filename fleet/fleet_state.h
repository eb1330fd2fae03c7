// The fleet as the viewer knows it: the latest heartbeat of every device, what state
// that puts the device in now, and its message rates. Bounded in the number of
// devices; safe to feed from the MQTT thread while HTTP threads render it.
#ifndef COOPKIT_FLEET_FLEET_STATE_H_
#define COOPKIT_FLEET_FLEET_STATE_H_

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "fleet/heartbeat.h"

namespace coopkit_fleet {

constexpr uint32_t kDefaultMaxDevices = 100000;
constexpr uint32_t kDefaultStaleIntervals = 3;
// Rate samples kept per device for the sparkline: 30 heartbeats, five minutes at 10 s.
constexpr int kSparkPoints = 30;
// A rise of refused, rejected, gaps or corrupt marks a device for this long.
constexpr int64_t kTroubleHoldMs = 5 * 60 * 1000;
// Receipts awaited longer than this (or 3 intervals, whichever is longer) need attention.
constexpr uint64_t kBacklogMinSec = 60;
constexpr int64_t kNeverStale = INT64_MAX;

// up: said online and heard within the stale time; stale: said online but silent
// for longer (power lost, link or broker node gone); down: said offline (its will or
// a clean stop).
enum EDeviceState_ { DEVICE_UP = 0, DEVICE_STALE, DEVICE_DOWN };
const char* DeviceStateName(EDeviceState_ eState);

enum EAttention_ : uint32_t {
    ATTENTION_STALE = 1u << 0,
    ATTENTION_DOWN = 1u << 1,
    ATTENTION_BACKLOG = 1u << 2,  // receipts awaited too long
    ATTENTION_TROUBLE = 1u << 3,  // refused, rejected, gaps or corrupt rose lately
};

struct STDevice_ {
    STHeartbeat_ stBeat;              // latest; counts, broker, version kept from earlier ones
    EDeviceState_ eSaid = DEVICE_UP;  // from the last heartbeat: up (online) or down
    int64_t n64SinceMs = 0;           // viewer's clock: when the state shown began
    int64_t n64LastHeardMs = 0;       // viewer's clock (the device's for a retained replay)
    // Viewer's clock: when its silence reaches the stale time, counting only the time
    // the viewer read its broker (moved on by each blind spell it was up through).
    int64_t n64StaleAtMs = 0;
    uint64_t un64Heartbeats = 0;
    double dRateOutPerSec = 0;  // published per second between the last two heartbeats
    double dRateInPerSec = 0;   // delivered per second
    float afSparkOut[kSparkPoints] = {};
    float afSparkIn[kSparkPoints] = {};
    uint8_t unSparkLen = 0;
    uint8_t unSparkNext = 0;
    bool bHasSample = false;  // the fields below hold the previous counts
    int64_t n64SampleDeviceMs = -1;
    int64_t n64SampleArrivalMs = 0;
    uint64_t un64SampleUptime = 0;
    uint64_t un64SamplePublished = 0;
    uint64_t un64SampleDelivered = 0;
    uint64_t un64SampleTrouble = 0;
    int64_t n64LastTroubleMs = INT64_MIN / 2;
    uint64_t un64Changed = 0;  // fleet version of the last change
};

// The viewer's own link to the broker. While it is not reading, the devices keep the
// state they had when it was lost: their silence is the viewer's, not theirs.
struct STLink_ {
    bool bReading = false;      // connected and subscribed
    int64_t n64SinceMs = 0;     // viewer's clock: when reading began or stopped; 0: never
    uint64_t un64Sessions = 0;  // times reading began
    uint64_t un64Failures = 0;  // connections lost, refused or failed
    std::string strLastError;   // empty until the first failure
    int64_t n64LastErrorMs = 0;
};

class CFleetState {
  public:
    explicit CFleetState(uint32_t unMaxDevices = kDefaultMaxDevices,
                         uint32_t unStaleIntervals = kDefaultStaleIntervals)
        : m_unMaxDevices(unMaxDevices), m_unStaleIntervals(unStaleIntervals) {}

    // One message from `<prefix>/<device>/$state`. bRetained: the broker replayed a
    // stored message on subscribing (so its own time says when it was heard). An
    // empty payload (the retained state cleared) forgets the device. False when the
    // message is refused; pstrReason then says why.
    bool Apply(const std::string& strDevice, const char* pData, size_t unLen, bool bRetained,
               int64_t n64NowMs, std::string* pstrReason);
    // A message on a topic that names no valid device.
    void CountBadTopic();

    // Marks devices silent past their stale time; returns how many changed.
    size_t Sweep(int64_t n64NowMs);
    // Blocks up to nWaitMs until the version passes un64Seen (or Close). Returns the
    // version now.
    uint64_t WaitForChange(uint64_t un64Seen, int nWaitMs);
    // Wakes every waiter for good (the viewer stops).
    void Close();
    bool Closed() const;

    // The link began reading (the subscription was granted).
    void LinkUp(int64_t n64NowMs);
    // The link failed or was lost; strError says why. Devices stop turning stale.
    void LinkDown(int64_t n64NowMs, const std::string& strError);
    STLink_ Link() const;

    // The three below read the link: call them from Visit's callback (state locked).
    EDeviceState_ StateAt(const STDevice_& stDevice, int64_t n64NowMs) const;
    // When the device turns (or turned) stale on the viewer's clock, counting only the
    // time the viewer was reading; kNeverStale while it is not and the device was up.
    int64_t StaleMomentMs(const STDevice_& stDevice) const;
    uint32_t AttentionAt(const STDevice_& stDevice, int64_t n64NowMs) const;
    int64_t StaleAfterMs(const STDevice_& stDevice) const;

    struct STTotals_ {
        uint64_t un64Version = 0;
        uint64_t un64ResetVersion = 0;  // last removal: a partial update cannot show it
        size_t unDevices = 0;
        size_t aunStates[3] = {};
        uint64_t un64Heartbeats = 0;      // accepted
        uint64_t un64Refused = 0;         // malformed, hostile, wrong version or topic
        uint64_t un64DevicesRefused = 0;  // heartbeats of new devices past the bound
        uint32_t unMaxDevices = 0;
        uint32_t unStaleIntervals = 0;
        bool bFull = false;  // every device was visited
        STLink_ stLink;
    };
    // Calls fnVisit for every device (in name order) changed after un64After, with the
    // state locked, then returns the totals at that moment. When a device was forgotten
    // after un64After, a list of changes cannot show it: then every device is visited.
    STTotals_ Visit(int64_t n64NowMs, uint64_t un64After,
                    const std::function<void(const std::string&, const STDevice_&)>& fnVisit) const;

  private:
    void TakeSample(STDevice_* pDevice, const STHeartbeat_& stBeat, int64_t n64NowMs);

    const uint32_t m_unMaxDevices;
    const uint32_t m_unStaleIntervals;
    mutable std::mutex m_mutex;
    std::condition_variable m_condChanged;
    std::map<std::string, STDevice_> m_mapDevices;
    uint64_t m_un64Version = 0;
    uint64_t m_un64ResetVersion = 0;
    uint64_t m_un64Heartbeats = 0;
    uint64_t m_un64Refused = 0;
    uint64_t m_un64DevicesRefused = 0;
    bool m_bClosed = false;
    STLink_ m_stLink;
    int64_t m_n64LostMs = kNeverStale;  // when reading last stopped (kNeverStale: never)
    int64_t m_n64BackMs = 0;            // when reading began again after that
};

}  // namespace coopkit_fleet

#endif  // COOPKIT_FLEET_FLEET_STATE_H_
