// The "$state" JSON. Device names are [A-Za-z0-9_-] and the broker name is a host and a
// port, but both are escaped anyway so that the line stays JSON whatever a host passes.
#include "bridge/heartbeat.h"

#include <stdio.h>
#include <time.h>

namespace coopkit_bridge {

namespace {

std::string Quoted(const std::string& strText) {
    std::string strOut = "\"";
    for (unsigned char c : strText) {
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c < 0x20) {
            char szEscape[8];
            // The escape is six characters plus the terminator, which fits the eight bytes.
            snprintf(szEscape, sizeof(szEscape), "\\u%04x", c);
            strOut += szEscape;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut + "\"";
}

// The key goes in without escaping, so it has to be a plain literal; the value is written as a
// bare number.
std::string Field(const char* lpszKey, uint64_t un64Value) {
    return std::string("\"") + lpszKey + "\":" + std::to_string(un64Value);
}

}  // namespace

std::string BridgeIsoTime(int64_t n64TimeMs, int nZoneOffsetSec) {
    // Rounds down instead of towards zero, so that the milliseconds are never negative: for -1
    // this gives (-1 - 999) / 1000 = -1, and the rest is -1 + 1000 = 999.
    int64_t n64Sec = n64TimeMs >= 0 ? n64TimeMs / 1000 : (n64TimeMs - 999) / 1000;
    const int nMs = static_cast<int>(n64TimeMs - n64Sec * 1000);
    // The offset is added first and the sum is then split as if it were UTC, so the result depends
    // on the arguments alone and not on the zone of the process.
    time_t tLocal = static_cast<time_t>(n64Sec + nZoneOffsetSec);
    struct tm stTm;
    gmtime_r(&tLocal, &stTm);
    // The sign is printed on its own, so hours and minutes come from the absolute value: -34200
    // gives 9 and 30, written "-09:30".
    const int nAbs = nZoneOffsetSec < 0 ? -nZoneOffsetSec : nZoneOffsetSec;
    char szTime[64];
    snprintf(szTime, sizeof(szTime), "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
             stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min,
             stTm.tm_sec, nMs, nZoneOffsetSec < 0 ? '-' : '+', nAbs / 3600, (nAbs / 60) % 60);
    return szTime;
}

// The offset holds for the given time, daylight saving included, so it has to be asked for anew
// with each time and not kept.
int BridgeLocalZoneOffset(int64_t n64TimeMs) {
    time_t tNow = static_cast<time_t>(n64TimeMs / 1000);
    struct tm stTm;
    localtime_r(&tNow, &stTm);
    return static_cast<int>(stTm.tm_gmtoff);
}

std::string BridgeHeartbeatJson(const STHeartbeat_& stBeat) {
    std::string strJson = "{\"v\":1,\"device\":" + Quoted(stBeat.strDevice) +
                          ",\"state\":" + (stBeat.bOnline ? "\"online\"" : "\"offline\"");
    // Without a reason the key is left out altogether, not sent as an empty string.
    if (!stBeat.strReason.empty()) strJson += ",\"reason\":" + Quoted(stBeat.strReason);
    // The interval must not be negative: the cast to unsigned would turn -1 into
    // 18446744073709551615.
    strJson +=
        ",\"time\":" + Quoted(BridgeIsoTime(stBeat.n64TimeMs, stBeat.nZoneOffsetSec)) + "," +
        Field("interval", static_cast<uint64_t>(stBeat.nIntervalSec)) + "," +
        Field("uptime", stBeat.un64UptimeSec) + ",\"version\":" + Quoted(stBeat.strVersion) +
        ",\"broker\":" + Quoted(stBeat.strBroker) + "," + Field("moves", stBeat.un64Moves) +
        ",\"counts\":{" + Field("published", stBeat.un64Published) + "," +
        Field("receipts", stBeat.un64Receipts) + "," + Field("awaiting", stBeat.un64Awaiting) +
        "," + Field("awaitingOldestSec", stBeat.un64AwaitingOldestSec) + "," +
        Field("stored", stBeat.un64Stored) + "," + Field("delivered", stBeat.un64Delivered) + "," +
        Field("refused", stBeat.un64Refused) + "," + Field("rejected", stBeat.un64Rejected) + "," +
        Field("duplicates", stBeat.un64Duplicates) + "," + Field("expired", stBeat.un64Expired) +
        "," + Field("gaps", stBeat.un64Gaps) + "," + Field("corrupt", stBeat.un64Corrupt) + "," +
        Field("outbox", stBeat.un64Outbox) + "," + Field("inbox", stBeat.un64Inbox) + "," +
        Field("gaveUpRefused", stBeat.un64GaveUpRefused) + "," +
        Field("gaveUpTooLarge", stBeat.un64GaveUpTooLarge) + "," +
        Field("gaveUpCorrupt", stBeat.un64GaveUpCorrupt) + "}}";
    return strJson;
}

// Carries no time and no counts, because a will is handed to the broker at connect and published
// later, when such values would be stale.
std::string BridgeWillJson(const std::string& strDevice) {
    return "{\"v\":1,\"device\":" + Quoted(strDevice) +
           ",\"state\":\"offline\",\"reason\":\"lost\"}";
}

}  // namespace coopkit_bridge
