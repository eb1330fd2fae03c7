// One device's heartbeat as read from `<prefix>/<device>/$state`: a single-line JSON
// object (state, time, interval, counts...) or, from older bridges, the bare word
// "online" / "offline". Everything here comes from the broker and is untrusted: sizes,
// characters and types are checked before anything is kept.
#ifndef COOPKIT_FLEET_HEARTBEAT_H_
#define COOPKIT_FLEET_HEARTBEAT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace coopkit_fleet {

// A heartbeat larger than this is refused (a full one is about 450 bytes).
constexpr size_t kMaxHeartbeatBytes = 4096;
// Longest kept broker and version strings, in bytes.
constexpr size_t kMaxBrokerBytes = 255;
constexpr size_t kMaxVersionBytes = 64;
constexpr size_t kMaxReasonBytes = 64;
constexpr uint32_t kDefaultIntervalSec = 10;
constexpr uint32_t kMaxIntervalSec = 3600;

// The counts a bridge reports, in the order of its "counts" object.
enum ECountKind_ {
    COUNT_PUBLISHED = 0,
    COUNT_RECEIPTS,
    COUNT_AWAITING,
    COUNT_AWAITING_OLDEST_SEC,
    COUNT_STORED,
    COUNT_DELIVERED,
    COUNT_REFUSED,
    COUNT_REJECTED,
    COUNT_DUPLICATES,
    COUNT_EXPIRED,
    COUNT_GAPS,
    COUNT_CORRUPT,
    COUNT_OUTBOX,
    COUNT_INBOX,
    COUNT_KINDS
};

struct STCountInfo_ {
    const char* lpszKey;     // key in the heartbeat's "counts" object
    const char* lpszMetric;  // Prometheus name after "coopkit_device_"
    bool bCounter;           // rises only (until the bridge restarts); else a gauge now
    const char* lpszHelp;
};
const STCountInfo_& CountInfo(int nKind);

struct STHeartbeat_ {
    bool bOnline = false;
    bool bLegacy = false;    // the bare word, not JSON
    int64_t n64TimeMs = -1;  // the device's own clock (Unix ms), -1 when absent or unreadable
    bool bHasInterval = false;
    uint32_t unIntervalSec = kDefaultIntervalSec;
    bool bHasUptime = false;
    uint64_t un64UptimeSec = 0;
    bool bHasMoves = false;
    uint64_t un64Moves = 0;
    std::string strVersion;
    std::string strBroker;
    std::string strReason;
    bool bHasCounts = false;
    uint32_t unCountsPresent = 0;  // bit per ECountKind_
    uint64_t aun64Counts[COUNT_KINDS] = {};
};

// True for the names a bridge accepts for a device: [A-Za-z0-9_-]{1,64}.
bool IsValidDeviceName(const char* pName, size_t unLen);

// Splits `<prefix>/<device>/$state` (prefix as given, without a trailing slash).
// False when the topic has another form or the device name is not valid.
bool DeviceFromTopic(const std::string& strTopic, const std::string& strPrefix,
                     std::string* pstrDevice);

// Parses a heartbeat for the device named in its topic. False with a short reason
// ("too large", "not JSON: ...", "protocol version 2", "device mismatch", ...) when it
// is refused. Unknown keys are skipped, a missing "counts" object is accepted.
bool ParseHeartbeat(const char* pData, size_t unLen, const std::string& strDevice,
                    STHeartbeat_* pstBeat, std::string* pstrReason);

// "2026-12-25T23:31:00.123+00:00" (milliseconds optional, "Z" or +hh:mm / -hh:mm) to
// Unix milliseconds; false when it is not that form or not a real date.
bool ParseIsoTimeMs(const std::string& strTime, int64_t* pn64Ms);

}  // namespace coopkit_fleet

#endif  // COOPKIT_FLEET_HEARTBEAT_H_
