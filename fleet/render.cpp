// Prometheus and JSON renderings of the fleet state.
#include "fleet/render.h"

#include <stdio.h>

#include <vector>

namespace coopkit_fleet {

namespace {

// Turns the fleet state into text, as Prometheus metrics in RenderMetrics and as one JSON object
// in RenderDevicesJson. Both walk the fleet once through CFleetState::Visit, with a lambda that
// appends each visited device's text to a buffer, and then write the totals that Visit returns.
// The buffers are needed because the output order differs from the visiting order: Prometheus
// wants the samples of a family together, and the JSON puts the totals ahead of the devices.
// Device names and the strings out of heartbeats pass through PromLabelValue or JsonString before
// they reach the output. The caller supplies the current time, so states within one rendering are
// judged at the same moment.
std::string Uint(uint64_t un64) {
    return std::to_string(un64);
}

// Short decimal for rates and times: "%.4g" is valid JSON and Prometheus alike.
std::string Real(double d, const char* lpszFormat = "%.4g") {
    // Four significant digits by default: 0.123456 becomes 0.1235 and 12346 becomes 1.235e+04.
    // snprintf cuts off what would not fit.
    char szBuf[40];
    snprintf(szBuf, sizeof(szBuf), lpszFormat, d);
    return szBuf;
}

// Fixed point with three decimals keeps the milliseconds of a Unix time: 1700000000123 becomes
// 1700000000.123, where the default format would round it to 1.7e+09.
std::string Seconds(int64_t n64Ms) {
    return Real(static_cast<double>(n64Ms) / 1000.0, "%.3f");
}

// The families of the per-device series, filled in one pass over the fleet.
enum EFamily_ {
    // These values index vecFamilies in RenderMetrics, so their order must match its initializer
    // list. A family added there needs its entry here before FAMILY_COUNTS, which must equal the
    // number of fixed families (now 6) for count kind i to land at 6 + i.
    FAMILY_STATE = 0,
    FAMILY_LAST_HEARD,
    FAMILY_INTERVAL,
    FAMILY_START,
    FAMILY_MOVES,
    FAMILY_INFO,
    FAMILY_COUNTS  // then one per count kind
};

// One metric family: strSamples collects finished sample lines during the visit, and the HELP and
// TYPE lines are put before them afterwards.
struct STFamily_ {
    std::string strName;
    const char* lpszType;
    std::string strHelp;
    std::string strSamples;
};

void AppendUtf8Escape(std::string* pstrOut, unsigned char c) {
    char szBuf[8];
    snprintf(szBuf, sizeof(szBuf), "\\u%04x", c);
    pstrOut->append(szBuf);
}

// The viewer itself: its link to the broker (an alert on stale devices should hold
// while coopkit_fleet_broker_connected is 0: the silence is then the viewer's), its
// open pages, its version.
std::string RenderViewerMetrics(const STLink_& stLink, const std::string& strPrefixLabel,
                                const STViewerInfo_& stViewer) {
    // strPrefixLabel arrives as a complete label, already escaped and quoted. The closing brace
    // and the space are included here, so each sample below only appends its value.
    const std::string strLabels = "{" + strPrefixLabel + "} ";
    std::string strOut =
        "# HELP coopkit_fleet_broker_connected 1 while the viewer is connected to the broker "
        "and subscribed to the heartbeats, else 0 (device states are then as last known).\n"
        "# TYPE coopkit_fleet_broker_connected gauge\n"
        "coopkit_fleet_broker_connected" +
        strLabels + (stLink.bReading ? "1" : "0") +
        "\n"
        "# HELP coopkit_fleet_broker_connected_change_timestamp_seconds When the viewer's "
        "link last began or stopped reading (Unix time; 0 before the first attempt).\n"
        "# TYPE coopkit_fleet_broker_connected_change_timestamp_seconds gauge\n"
        "coopkit_fleet_broker_connected_change_timestamp_seconds" +
        strLabels + Seconds(stLink.n64SinceMs) +
        "\n"
        "# HELP coopkit_fleet_broker_sessions_total Times the viewer began reading the "
        "heartbeats (connected and subscribed).\n"
        "# TYPE coopkit_fleet_broker_sessions_total counter\n"
        "coopkit_fleet_broker_sessions_total" +
        strLabels + Uint(stLink.un64Sessions) +
        "\n"
        "# HELP coopkit_fleet_broker_failures_total Connections to the broker that failed, "
        "were refused (connection or subscription) or were lost.\n"
        "# TYPE coopkit_fleet_broker_failures_total counter\n"
        "coopkit_fleet_broker_failures_total" +
        strLabels + Uint(stLink.un64Failures) +
        "\n"
        "# HELP coopkit_fleet_page_streams Live pages (event streams) open now.\n"
        "# TYPE coopkit_fleet_page_streams gauge\n"
        "coopkit_fleet_page_streams" +
        strLabels + Uint(stViewer.unStreams) +
        "\n"
        "# HELP coopkit_fleet_page_streams_capacity Live pages the viewer serves at once.\n"
        "# TYPE coopkit_fleet_page_streams_capacity gauge\n"
        "coopkit_fleet_page_streams_capacity" +
        strLabels + Uint(stViewer.unMaxStreams) +
        "\n"
        "# HELP coopkit_fleet_page_streams_refused_total Live pages refused (503) because "
        "the capacity was reached.\n"
        "# TYPE coopkit_fleet_page_streams_refused_total counter\n"
        "coopkit_fleet_page_streams_refused_total" +
        strLabels + Uint(stViewer.un64StreamsRefused) +
        "\n"
        "# HELP coopkit_fleet_build_info The viewer's version (value 1).\n"
        "# TYPE coopkit_fleet_build_info gauge\n"
        "coopkit_fleet_build_info{version=\"" +
        PromLabelValue(stViewer.strVersion) + "\"} 1\n";
    return strOut;
}

}  // namespace

// Returns the text with its quotes, ready to place in JSON. Bytes from 0x80 up are copied
// unchanged, so the result is valid JSON only if the input is valid UTF-8.
std::string JsonString(const std::string& str) {
    std::string strOut;
    strOut.reserve(str.size() + 2);
    strOut.push_back('"');
    for (size_t i = 0; i < str.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(str[i]);
        switch (c) {
            case '"':
                strOut.append("\\\"");
                break;
            case '\\':
                strOut.append("\\\\");
                break;
            case '\n':
                strOut.append("\\n");
                break;
            // JSON does not require these three escapes; they keep a value from forming a tag or
            // an entity when the JSON is placed inside an HTML page. A parser gives back the same
            // characters.
            case '<':
            case '>':
            case '&':
                AppendUtf8Escape(&strOut, c);
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    AppendUtf8Escape(&strOut, c);
                } else if (c == 0xE2 && i + 2 < str.size() &&
                           static_cast<unsigned char>(str[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(str[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(str[i + 2]) == 0xA9)) {
                    strOut.append(static_cast<unsigned char>(str[i + 2]) == 0xA8 ? "\\u2028"
                                                                                 : "\\u2029");
                    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which older JavaScript treats
                    // as line ends inside a string literal. The two trailing bytes are skipped
                    // here and the lead byte by the loop's own step. The length test above keeps a
                    // sequence cut off at the end from being read past.
                    i += 2;
                } else {
                    strOut.push_back(static_cast<char>(c));
                }
        }
    }
    strOut.push_back('"');
    return strOut;
}

// Escapes the three characters the Prometheus text format reserves in a label value. An unescaped
// quote or newline would end the label or the line early and spoil the whole scrape. Unlike
// JsonString it adds no surrounding quotes; callers write them.
std::string PromLabelValue(const std::string& str) {
    std::string strOut;
    strOut.reserve(str.size());
    for (char c : str) {
        if (c == '\\') {
            strOut.append("\\\\");
        } else if (c == '"') {
            strOut.append("\\\"");
        } else if (c == '\n') {
            strOut.append("\\n");
        } else {
            strOut.push_back(c);
        }
    }
    return strOut;
}

std::string RenderMetrics(const CFleetState& fleet, const std::string& strPrefix, int64_t n64NowMs,
                          const STViewerInfo_& stViewer) {
    // Listed in the order of EFamily_, since samples are filed by position.
    std::vector<STFamily_> vecFamilies = {
        {"coopkit_device_state", "gauge",
         "1 for the state the device is in (up, stale: silent past its stale time, down: "
         "said offline), else 0. While the viewer is not reading its broker, the states "
         "it last knew.",
         ""},
        {"coopkit_device_last_heartbeat_timestamp_seconds", "gauge",
         "When the device's last heartbeat was heard (Unix time).", ""},
        {"coopkit_device_heartbeat_interval_seconds", "gauge",
         "Seconds between the device's heartbeats.", ""},
        {"coopkit_device_start_time_seconds", "gauge",
         "When the device's bridge started (Unix time, from its uptime).", ""},
        {"coopkit_device_moves_total", "counter",
         "How often the device's bridge moved to another broker since it started.", ""},
        {"coopkit_device_info", "gauge", "The device's bridge version (value 1).", ""},
    };
    // Appends one family per count kind in index order, which is what makes FAMILY_COUNTS + i the
    // right slot in the visit below.
    for (int i = 0; i < COUNT_KINDS; ++i) {
        const STCountInfo_& stInfo = CountInfo(i);
        vecFamilies.push_back({std::string("coopkit_device_") + stInfo.lpszMetric,
                               stInfo.bCounter ? "counter" : "gauge", stInfo.lpszHelp, ""});
    }
    const std::string strPrefixLabel = "prefix=\"" + PromLabelValue(strPrefix) + "\"";
    CFleetState::STTotals_ stTotals =
        fleet.Visit(n64NowMs, 0, [&](const std::string& strDevice, const STDevice_& stDevice) {
            // The label set is left open, without its brace, so that Sample can add one more label
            // before closing it: coopkit_device_info{device="d1",prefix="p",version="1.2"} 1. An
            // extra label must therefore begin with its own comma.
            const std::string strLabels =
                "{device=\"" + PromLabelValue(strDevice) + "\"," + strPrefixLabel;
            auto Sample = [&](int nFamily, const std::string& strExtra,
                              const std::string& strValue) {
                std::string& strOut = vecFamilies[static_cast<size_t>(nFamily)].strSamples;
                strOut += vecFamilies[static_cast<size_t>(nFamily)].strName;
                strOut += strLabels;
                strOut += strExtra;
                strOut += "} ";
                strOut += strValue;
                strOut += '\n';
            };
            const EDeviceState_ eState = fleet.StateAt(stDevice, n64NowMs);
            // Writes a sample for each state, 1 for the current one and 0 for the others, so a
            // change of state flips values in existing series instead of ending one and starting
            // another. The loop relies on the states being consecutive from DEVICE_UP to
            // DEVICE_DOWN.
            for (int s = DEVICE_UP; s <= DEVICE_DOWN; ++s) {
                Sample(FAMILY_STATE,
                       std::string(",state=\"") + DeviceStateName(static_cast<EDeviceState_>(s)) +
                           "\"",
                       s == eState ? "1" : "0");
            }
            Sample(FAMILY_LAST_HEARD, "", Seconds(stDevice.n64LastHeardMs));
            Sample(FAMILY_INTERVAL, "", Uint(stDevice.stBeat.unIntervalSec));
            const STHeartbeat_& stBeat = stDevice.stBeat;
            // The start is what stays still from one heartbeat to the next (uptime on
            // the device's clock where it sent one). The broker is no label: a move
            // would start a new series; the page and /api/devices name it.
            if (stBeat.bHasUptime) {
                // A negative time means the heartbeat carried none, and the moment it was heard
                // stands in. With time 1700000100000 and uptime 100 the start is 1700000000.000; a
                // heartbeat 60 s later, with uptime 160, gives the same value.
                const int64_t n64AtMs =
                    stBeat.n64TimeMs >= 0 ? stBeat.n64TimeMs : stDevice.n64LastHeardMs;
                Sample(FAMILY_START, "",
                       Seconds(n64AtMs - static_cast<int64_t>(stBeat.un64UptimeSec) * 1000));
            }
            // A value the device did not send gets no sample, since a 0 would read as a real
            // measurement.
            if (stBeat.bHasMoves) Sample(FAMILY_MOVES, "", Uint(stBeat.un64Moves));
            Sample(FAMILY_INFO, ",version=\"" + PromLabelValue(stBeat.strVersion) + "\"", "1");
            for (int i = 0; i < COUNT_KINDS; ++i) {
                // Bit i of unCountsPresent says whether count i was sent. The mask is a 32-bit
                // unsigned, so COUNT_KINDS must not exceed 32.
                if ((stBeat.unCountsPresent & (1u << i)) == 0) continue;
                Sample(FAMILY_COUNTS + i, "", Uint(stBeat.aun64Counts[i]));
            }
        });

    std::string strOut;
    // The HELP and TYPE lines are written even for a family without samples, as with an empty
    // fleet, so the set of families in the output stays the same.
    for (const STFamily_& stFamily : vecFamilies) {
        strOut += "# HELP " + stFamily.strName + " " + stFamily.strHelp + "\n";
        strOut += "# TYPE " + stFamily.strName + " " + stFamily.lpszType + "\n";
        strOut += stFamily.strSamples;
    }
    strOut +=
        "# HELP coopkit_fleet_devices Devices the viewer holds, by state.\n"
        "# TYPE coopkit_fleet_devices gauge\n";
    for (int s = DEVICE_UP; s <= DEVICE_DOWN; ++s) {
        // aunStates is indexed by the state's enum value, and a state that no device is in still
        // gets its sample, with value 0.
        strOut += "coopkit_fleet_devices{" + strPrefixLabel + ",state=\"" +
                  DeviceStateName(static_cast<EDeviceState_>(s)) + "\"} " +
                  Uint(stTotals.aunStates[s]) + "\n";
    }
    strOut +=
        "# HELP coopkit_fleet_devices_capacity Devices the viewer can hold.\n"
        "# TYPE coopkit_fleet_devices_capacity gauge\n"
        "coopkit_fleet_devices_capacity{" +
        strPrefixLabel + "} " + Uint(stTotals.unMaxDevices) +
        "\n"
        "# HELP coopkit_fleet_heartbeats_received_total Heartbeats the viewer accepted.\n"
        "# TYPE coopkit_fleet_heartbeats_received_total counter\n"
        "coopkit_fleet_heartbeats_received_total{" +
        strPrefixLabel + "} " + Uint(stTotals.un64Heartbeats) +
        "\n"
        "# HELP coopkit_fleet_heartbeats_refused_total Heartbeats refused as malformed, "
        "of another protocol version or on a topic naming no valid device.\n"
        "# TYPE coopkit_fleet_heartbeats_refused_total counter\n"
        "coopkit_fleet_heartbeats_refused_total{" +
        strPrefixLabel + "} " + Uint(stTotals.un64Refused) +
        "\n"
        "# HELP coopkit_fleet_devices_refused_total Heartbeats of new devices not held because "
        "the viewer's device bound was reached.\n"
        "# TYPE coopkit_fleet_devices_refused_total counter\n"
        "coopkit_fleet_devices_refused_total{" +
        strPrefixLabel + "} " + Uint(stTotals.un64DevicesRefused) + "\n";
    // The link comes from the same totals as the device figures above, not from a second query.
    strOut += RenderViewerMetrics(stTotals.stLink, strPrefixLabel, stViewer);
    return strOut;
}

std::string RenderDevicesJson(const CFleetState& fleet, const std::string& strPrefix,
                              int64_t n64NowMs, uint64_t un64After, uint64_t* pun64Version,
                              bool* pbFull) {
    // Filled while Visit runs and inserted at the very end, because the fields written ahead of it
    // come from the totals that Visit returns only when it is done.
    std::string strDevices;
    CFleetState::STTotals_ stTotals = fleet.Visit(
        n64NowMs, un64After, [&](const std::string& strDevice, const STDevice_& stDevice) {
            const STHeartbeat_& stBeat = stDevice.stBeat;
            // The buffer is empty only before the first device, so it serves as the test for the
            // separating comma.
            if (!strDevices.empty()) strDevices += ',';
            strDevices += "{\"name\":" + JsonString(strDevice);
            strDevices += ",\"state\":\"";
            strDevices += DeviceStateName(fleet.StateAt(stDevice, n64NowMs));
            // Times in the JSON are whole milliseconds, unlike the seconds in the metrics.
            strDevices += "\",\"since\":" + std::to_string(stDevice.n64SinceMs);
            strDevices += ",\"lastHeard\":" + std::to_string(stDevice.n64LastHeardMs);
            const int64_t n64StaleAt = fleet.StaleMomentMs(stDevice);
            strDevices += ",\"staleAt\":";
            // kNeverStale is a marker and not a time; null keeps a reader from taking it for a
            // date.
            strDevices += n64StaleAt == kNeverStale ? "null" : std::to_string(n64StaleAt);
            strDevices += ",\"reason\":" + JsonString(stBeat.strReason);
            strDevices += ",\"interval\":" + Uint(stBeat.unIntervalSec);
            strDevices += ",\"uptime\":";
            // null tells an uptime that was not sent from one of 0 seconds; moves below does the
            // same.
            strDevices += stBeat.bHasUptime ? Uint(stBeat.un64UptimeSec) : "null";
            strDevices += ",\"version\":" + JsonString(stBeat.strVersion);
            strDevices += ",\"broker\":" + JsonString(stBeat.strBroker);
            strDevices += ",\"moves\":";
            strDevices += stBeat.bHasMoves ? Uint(stBeat.un64Moves) : "null";
            strDevices += ",\"heartbeats\":" + Uint(stDevice.un64Heartbeats);
            strDevices += ",\"rateOut\":" + Real(stDevice.dRateOutPerSec);
            strDevices += ",\"rateIn\":" + Real(stDevice.dRateInPerSec);
            std::string strOut, strIn;
            for (int i = 0; i < stDevice.unSparkLen; ++i) {
                // Reads the ring from oldest to newest, with unSparkNext one past the newest
                // point. With 5 slots, unSparkNext 2 and unSparkLen 4, the slots read are 3, 4, 0
                // and 1. Adding kSparkPoints keeps the sum from going negative (2 - 4 is -2), as %
                // would then give a negative index. This holds while unSparkLen is at most
                // kSparkPoints.
                int nAt =
                    (stDevice.unSparkNext - stDevice.unSparkLen + i + kSparkPoints) % kSparkPoints;
                if (i > 0) {
                    strOut += ',';
                    strIn += ',';
                }
                // Both series use the same slot, so the two arrays have equal length and match
                // point by point.
                strOut += Real(stDevice.afSparkOut[nAt]);
                strIn += Real(stDevice.afSparkIn[nAt]);
            }
            strDevices += ",\"sparkOut\":[" + strOut + "],\"sparkIn\":[" + strIn + "]";
            strDevices += ",\"attention\":[";
            const uint32_t unFlags = fleet.AttentionAt(stDevice, n64NowMs);
            // The position of each name is its bit number in the flags, so this order must follow
            // the flag values: flags 5 (bits 0 and 2) give "stale" and "backlog". A further flag
            // needs a name here and a higher loop bound.
            static const char* const kNames[] = {"stale", "down", "backlog", "trouble"};
            bool bFirst = true;
            for (int i = 0; i < 4; ++i) {
                if ((unFlags & (1u << i)) == 0) continue;
                if (!bFirst) strDevices += ',';
                strDevices += std::string("\"") + kNames[i] + "\"";
                bFirst = false;
            }
            strDevices += "],\"counts\":";
            // null means the heartbeat carried no counts at all; an object without some keys means
            // that those counts were not sent.
            if (!stBeat.bHasCounts) {
                strDevices += "null";
            } else {
                strDevices += '{';
                bool bFirstCount = true;
                for (int i = 0; i < COUNT_KINDS; ++i) {
                    if ((stBeat.unCountsPresent & (1u << i)) == 0) continue;
                    // The comma follows a flag rather than i, since the first count present need
                    // not be kind 0.
                    if (!bFirstCount) strDevices += ',';
                    strDevices += std::string("\"") + CountInfo(i).lpszKey +
                                  "\":" + Uint(stBeat.aun64Counts[i]);
                    bFirstCount = false;
                }
                strDevices += '}';
            }
            strDevices += '}';
        });
    // Either output may be null when the caller has no use for it. The version comes from the same
    // visit as the devices, so the two belong together.
    if (pun64Version) *pun64Version = stTotals.un64Version;
    if (pbFull) *pbFull = stTotals.bFull;
    std::string strOut = "{\"prefix\":" + JsonString(strPrefix);
    strOut += ",\"now\":" + std::to_string(n64NowMs);
    const STLink_& stLink = stTotals.stLink;
    strOut += ",\"link\":{\"connected\":";
    strOut += stLink.bReading ? "true" : "false";
    strOut += ",\"since\":" + std::to_string(stLink.n64SinceMs);
    strOut += ",\"sessions\":" + Uint(stLink.un64Sessions);
    strOut += ",\"failures\":" + Uint(stLink.un64Failures);
    strOut += ",\"lastError\":" + JsonString(stLink.strLastError);
    strOut += ",\"lastErrorAt\":" + std::to_string(stLink.n64LastErrorMs) + "}";
    strOut += ",\"full\":";
    strOut += stTotals.bFull ? "true" : "false";
    // Taken from the totals, not counted from the objects in the array, which holds only the
    // devices Visit passed to the lambda for un64After.
    strOut += ",\"devicesHeld\":" + Uint(stTotals.unDevices);
    strOut += ",\"up\":" + Uint(stTotals.aunStates[DEVICE_UP]);
    strOut += ",\"stale\":" + Uint(stTotals.aunStates[DEVICE_STALE]);
    strOut += ",\"down\":" + Uint(stTotals.aunStates[DEVICE_DOWN]);
    strOut += ",\"staleAfterIntervals\":" + Uint(stTotals.unStaleIntervals);
    strOut += ",\"capacity\":" + Uint(stTotals.unMaxDevices);
    strOut += ",\"heartbeats\":" + Uint(stTotals.un64Heartbeats);
    strOut += ",\"heartbeatsRefused\":" + Uint(stTotals.un64Refused);
    strOut += ",\"devicesRefused\":" + Uint(stTotals.un64DevicesRefused);
    strOut += ",\"devices\":[" + strDevices + "]}";
    return strOut;
}

}  // namespace coopkit_fleet
