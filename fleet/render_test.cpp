// The renderers: Prometheus text accepted by promtool, JSON accepted by a JSON parser,
// and nothing a device sends able to break out of a string or label.
#include "fleet/render.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "testing/temp_dir.h"

namespace coopkit_fleet {
namespace {

// Loads heartbeat payloads for four devices into a CFleetState, renders that state as Prometheus
// text and as JSON, and checks both outputs. Some checks search the text directly, others pipe it
// into an outside program, promtool or python3, and judge the exit code. Receive and render times
// are passed in as milliseconds around kT0, so which device counts as stale does not depend on the
// machine's clock. The escaping functions are also tested on their own, with a table of inputs.
constexpr int64_t kT0 = 1798237860000LL;

// ASSERT_TRUE leaves only this helper when a payload is refused. The calling test runs on, and its
// later checks then work on a fleet without that heartbeat.
void Feed(CFleetState* pFleet, const std::string& strDevice, const std::string& strPayload,
          int64_t n64NowMs) {
    std::string strReason;
    ASSERT_TRUE(
        pFleet->Apply(strDevice, strPayload.data(), strPayload.size(), false, n64NowMs, &strReason))
        << strReason;
}

// A small fleet: up with full counts, down by its will, stale, and one whose strings
// carry markup, quotes, a line feed and a line separator.
void SmallFleet(CFleetState* pFleet) {
    // The tests read these values back: published 7, awaitingOldestSec 3, inbox 2 and the broker
    // address. Change them here and in the expectations together.
    Feed(pFleet, "north",
         "{\"v\":1,\"device\":\"north\",\"state\":\"online\",\"time\":\"2026-12-25T23:31:00.000Z\","
         "\"interval\":10,\"uptime\":123,\"version\":\"0.1.0\",\"broker\":\"198.18.0.1:1883\","
         "\"moves\":1,\"counts\":{\"published\":7,\"receipts\":6,\"awaiting\":1,"
         "\"awaitingOldestSec\":3,\"stored\":9,\"delivered\":4,\"refused\":0,\"rejected\":0,"
         "\"duplicates\":0,\"expired\":0,\"gaps\":0,\"corrupt\":0,\"outbox\":1,\"inbox\":2}}",
         kT0);
    Feed(pFleet, "south",
         "{\"v\":1,\"device\":\"south\",\"state\":\"offline\",\"reason\":\"lost\"}", kT0);
    // Received 60,000 ms before kT0 with an interval of 1, so a render at kT0 + 1000 sees it
    // 61,000 ms old and reports stale, although its last state was online. It sends no counts,
    // which the tests expect to see as a missing series and as a JSON null.
    Feed(pFleet, "east", "{\"v\":1,\"state\":\"online\",\"interval\":1}", kT0 - 60000);
    // After C++ and JSON unescaping, the version is a, line feed, b, U+2028, c, quote, closing
    // brace. A renderer that left the quote bare would end the label value early and let the brace
    // close the label set.
    Feed(pFleet, "evil",
         "{\"v\":1,\"state\":\"online\",\"broker\":\"<script>alert(\\\"x\\\")</script>\\\\\","
         "\"version\":\"a\\nb\\u2028c\\\"}\",\"reason\":\"</b>&\"}",
         kT0);
}

// Runs a command with the text on its standard input; its exit code, output in pstrOut.
int RunWithInput(const std::string& strCommand, const std::string& strInput, std::string* pstrOut) {
    // Both files lie under this directory, so it has to stay in scope until the output has been
    // read back.
    coopkit_testing::TempDir dir;
    const std::string strIn = dir.Path() + "/in", strOut = dir.Path() + "/out";
    FILE* pFile = fopen(strIn.c_str(), "wb");
    if (pFile == nullptr) return -1;
    fwrite(strInput.data(), 1, strInput.size(), pFile);
    // Closing flushes the buffered text, and the command must not start before that or it could
    // read a short input.
    fclose(pFile);
    // The order of the redirections matters: 2>&1 comes after the output file, so error messages
    // land there too and can be shown when a check fails.
    int nStatus = system((strCommand + " < " + strIn + " > " + strOut + " 2>&1").c_str());
    pFile = fopen(strOut.c_str(), "rb");
    if (pFile != nullptr) {
        char szBuf[4096];
        size_t unLen;
        while ((unLen = fread(szBuf, 1, sizeof(szBuf), pFile)) > 0) pstrOut->append(szBuf, unLen);
        fclose(pFile);
    }
    // A command ended by a signal gives -1, as does an input file that cannot be created. A
    // command the shell cannot find gives the shell's own 127, so no such case passes for 0.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

TEST(FleetRender, EscapesForJsonAndLabels) {
    // The strings are std::string because one input holds a NUL byte, and its length of 7 is given
    // explicitly since a plain literal would stop at "nul". JSON output also escapes angle
    // brackets, ampersands, control bytes and U+2028/2029, while labels change only backslash,
    // quote and line feed.
    struct STCase_ {
        std::string strIn, strJson, strLabel;
    } astCases[] = {
        {"plain", "\"plain\"", "plain"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\\\"b\\\\c"},
        {"l1\nl2", "\"l1\\nl2\"", "l1\\nl2"},
        {"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"", "</script><b>&"},
        {std::string("nul\0x\x01\x7f", 7), "\"nul\\u0000x\\u0001\\u007f\"",
         std::string("nul\0x\x01\x7f", 7)},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "\"ls\\u2028ps\\u2029\"", "ls\xE2\x80\xA8ps\xE2\x80\xA9"},
        {"\xC3\xA9", "\"\xC3\xA9\"", "\xC3\xA9"},
    };
    for (const STCase_& stCase : astCases) {
        EXPECT_EQ(JsonString(stCase.strIn), stCase.strJson);
        EXPECT_EQ(PromLabelValue(stCase.strIn), stCase.strLabel);
    }
}

TEST(FleetRender, MetricsPassPromtoolAndCarryTheCounts) {
    CFleetState fleet;
    SmallFleet(&fleet);
    STViewerInfo_ stViewer;
    stViewer.strVersion = "9.8.7";
    stViewer.unMaxStreams = 32;
    const std::string strText = RenderMetrics(fleet, "coopkit", kT0 + 1000, stViewer);
    // Samples of one device and the fleet's own gauges.
    for (const char* lpszLine : {
             "coopkit_device_published_total{device=\"north\",prefix=\"coopkit\"} 7\n",
             "coopkit_device_awaiting_oldest_seconds{device=\"north\",prefix=\"coopkit\"} 3\n",
             "coopkit_device_inbox_messages{device=\"north\",prefix=\"coopkit\"} 2\n",
             "coopkit_device_awaiting_frames{device=\"north\",prefix=\"coopkit\"} 1\n",
             // Started 123 s before its heartbeat's own time, 23:31:00Z.
             "coopkit_device_start_time_seconds{device=\"north\",prefix=\"coopkit\"} "
             "1798241337.000\n",
             "coopkit_device_state{device=\"south\",prefix=\"coopkit\",state=\"down\"} 1\n",
             "coopkit_device_state{device=\"east\",prefix=\"coopkit\",state=\"stale\"} 1\n",
             "coopkit_fleet_devices{prefix=\"coopkit\",state=\"up\"} 2\n",
             "coopkit_fleet_devices{prefix=\"coopkit\",state=\"stale\"} 1\n",
             "coopkit_fleet_devices{prefix=\"coopkit\",state=\"down\"} 1\n",
             "coopkit_fleet_heartbeats_received_total{prefix=\"coopkit\"} 4\n",
             "coopkit_device_info{device=\"evil\",prefix=\"coopkit\",version=\"a\\nb\xE2\x80\xA8"
             "c\\\"}\"} 1\n",
             // The viewer's own link (never connected here) and build.
             "coopkit_fleet_broker_connected{prefix=\"coopkit\"} 0\n",
             "coopkit_fleet_build_info{version=\"9.8.7\"} 1\n",
             "coopkit_fleet_page_streams_capacity{prefix=\"coopkit\"} 32\n",
         }) {
        EXPECT_NE(strText.find(lpszLine), std::string::npos) << lpszLine;
    }
    // One series per state: no second family saying the same, and no broker label (a
    // move would start a new series).
    EXPECT_EQ(strText.find("coopkit_device_up"), std::string::npos);
    EXPECT_EQ(strText.find("broker=\""), std::string::npos);
    // A device that sent no counts has no count series (not a made-up zero).
    EXPECT_EQ(strText.find("coopkit_device_published_total{device=\"east\""), std::string::npos);
    // Every sample line is one line: a device's line feed never starts another.
    size_t unPos = 0;
    while ((unPos = strText.find('\n', unPos)) != std::string::npos) {
        ++unPos;
        if (unPos < strText.size()) {
            EXPECT_TRUE(strText.compare(unPos, 8, "coopkit_") == 0 || strText[unPos] == '#')
                << strText.substr(unPos, 40);
        }
    }
    if (std::string(FLEET_PROMTOOL).empty()) {
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    }
    std::string strOut;
    EXPECT_EQ(RunWithInput(std::string(FLEET_PROMTOOL) + " check metrics", strText, &strOut), 0)
        << strOut << "\n"
        << strText;
}

TEST(FleetRender, DevicesJsonParsesAndListsChangesOnly) {
    CFleetState fleet;
    SmallFleet(&fleet);
    // Asking for changes since version 0 yields the full list. The call also stores the current
    // version here, and the second render below starts from it.
    uint64_t un64Version = 0;
    bool bFull = false;
    const std::string strAll =
        RenderDevicesJson(fleet, "coopkit", kT0 + 1000, 0, &un64Version, &bFull);
    EXPECT_TRUE(bFull);
    // Markup from a device never appears as such in the JSON.
    EXPECT_EQ(strAll.find("<script>"), std::string::npos);
    EXPECT_EQ(strAll.find("</b>"), std::string::npos);
    std::string strOut;
    // The text is unescaped three times: by C++, by the shell inside double quotes, and by Python.
    // The eight backslashes after the script tag become four, then two, then the single one the
    // device sent.
    const char* kCheck =
        "python3 -c \"import json,sys; d=json.load(sys.stdin); "
        "m={x['name']:x for x in d['devices']}; "
        "assert (d['up'],d['stale'],d['down'],d['devicesHeld'])==(2,1,1,4), d; "
        "assert m['north']['counts']['published']==7 and m['north']['broker']=='198.18.0.1:1883'; "
        "assert m['south']['state']=='down' and m['south']['reason']=='lost'; "
        "assert m['east']['state']=='stale' and m['east']['counts'] is None; "
        "assert 'stale' in m['east']['attention']; "
        "assert m['evil']['broker']=='<script>alert(\\\"x\\\")</script>\\\\\\\\', m['evil']; "
        "assert m['evil']['version']=='a\\nb\\u2028c\\\"}'; print('ok')\"";
    ASSERT_EQ(RunWithInput(kCheck, strAll, &strOut), 0) << strOut << "\n" << strAll;
    // The output holds standard error as well, so an exact match also shows that Python printed no
    // warning.
    EXPECT_EQ(strOut, "ok\n");

    Feed(&fleet, "north", "{\"v\":1,\"state\":\"online\",\"counts\":{\"published\":9}}",
         kT0 + 2000);
    // Only north was fed since the stored version, so north is listed and south is not, while
    // devicesHeld still counts all four.
    const std::string strChanged =
        RenderDevicesJson(fleet, "coopkit", kT0 + 2000, un64Version, &un64Version, &bFull);
    EXPECT_FALSE(bFull);
    EXPECT_NE(strChanged.find("\"name\":\"north\""), std::string::npos);
    EXPECT_EQ(strChanged.find("\"name\":\"south\""), std::string::npos);
    EXPECT_NE(strChanged.find("\"devicesHeld\":4"), std::string::npos);
}

}  // namespace
}  // namespace coopkit_fleet
