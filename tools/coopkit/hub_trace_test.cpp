// `coopkit hub --trace` and `--stats`: a spawned hub with spawned clients (listen,
// send); the trace lines and the client table it prints are checked.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/free_port.h"
#include "testing/subprocess.h"
#include "tools/coopkit/json_line_test_util.h"

namespace {

using coopkit_testing::CProcess;
using coopkit_testing::RunSubprocess;
using coopkit_testing::SubprocessResult;

const std::string kTool = COOPKIT_TOOL_PATH;
constexpr int kWaitMs = 10000;

// The lines of an output that contain the needle.
std::vector<std::string> LinesWith(const std::string& strOut, const std::string& strNeedle) {
    std::vector<std::string> vecLines;
    std::istringstream in(strOut);
    for (std::string strLine; std::getline(in, strLine);) {
        if (strLine.find(strNeedle) != std::string::npos) vecLines.push_back(strLine);
    }
    return vecLines;
}

// True when the text starts with a time of day in milliseconds, "HH:MM:SS.mmm".
bool StartsWithTime(const std::string& strText, size_t unAt = 0) {
    const char kShape[] = "00:00:00.000";
    if (strText.size() < unAt + sizeof(kShape) - 1) return false;
    for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
        char ch = strText[unAt + i];
        if (kShape[i] == '0' ? (ch < '0' || ch > '9') : ch != kShape[i]) return false;
    }
    return true;
}

// Splits a plain trace line "TIME EVENT   REST" into its event and rest.
bool SplitTraceLine(const std::string& strLine, std::string* pstrEvent, std::string* pstrRest) {
    if (!StartsWithTime(strLine) || strLine.size() < 14 || strLine[12] != ' ') return false;
    size_t unSpace = strLine.find(' ', 13);
    if (unSpace == std::string::npos) return false;
    *pstrEvent = strLine.substr(13, unSpace - 13);
    size_t unRest = strLine.find_first_not_of(' ', unSpace);
    *pstrRest = unRest == std::string::npos ? "" : strLine.substr(unRest);
    return true;
}

// The offset of the first trace line at or after unFrom whose event is lpszEvent and
// whose rest holds strRest; npos when there is none (or unFrom is npos).
size_t FindTraceLine(const std::string& strOut, const char* lpszEvent, const std::string& strRest,
                     size_t unFrom) {
    if (unFrom == std::string::npos) return unFrom;
    size_t unAt = unFrom;
    while (unAt < strOut.size()) {
        size_t unEnd = strOut.find('\n', unAt);
        if (unEnd == std::string::npos) unEnd = strOut.size();
        std::string strEvent, strLineRest;
        if (SplitTraceLine(strOut.substr(unAt, unEnd - unAt), &strEvent, &strLineRest) &&
            strEvent == lpszEvent && strLineRest.find(strRest) != std::string::npos) {
            return unAt;
        }
        unAt = unEnd + 1;
    }
    return std::string::npos;
}

// Every line of a plain trace is a time of day, a known event and the source.
std::string TraceLineErrors(const std::string& strOut) {
    const std::vector<std::string> vecEvents = {"ident", "end",  "host",     "route",
                                                "sent",  "drop", "unrouted", "cut"};
    std::string strErrors;
    std::istringstream in(strOut);
    for (std::string strLine; std::getline(in, strLine);) {
        std::string strEvent, strRest;
        bool bKnown = SplitTraceLine(strLine, &strEvent, &strRest) &&
                      std::find(vecEvents.begin(), vecEvents.end(), strEvent) != vecEvents.end() &&
                      strRest.rfind("src=", 0) == 0;
        if (!bKnown) strErrors += "not a trace line: " + strLine + "\n";
    }
    return strErrors;
}

class HubTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int nPort = coopkit_testing::FreeLoopbackPort();
        ASSERT_GT(nPort, 0);
        m_strPort = std::to_string(nPort);
    }
    void TearDown() override {
        for (CProcess* pProcess : {&m_listener, &m_hub}) {
            pProcess->Signal(SIGTERM);
            EXPECT_EQ(pProcess->Wait(kWaitMs), 0) << pProcess->Err();
        }
    }

    // Starts the hub with the options and a listening client 3, and waits until the
    // hub has seen client 3 identify itself (a line holding strIdentNeedle).
    void StartHubAndListener(std::vector<std::string> vecHubArgs,
                             const std::string& strIdentNeedle) {
        vecHubArgs.insert(vecHubArgs.begin(), {kTool, "hub", "--port", m_strPort});
        ASSERT_TRUE(m_hub.Start(vecHubArgs));
        ASSERT_TRUE(m_listener.Start({kTool, "listen", "--id", "3", "--port", m_strPort}));
        ASSERT_TRUE(m_hub.WaitForLine(strIdentNeedle, kWaitMs)) << m_hub.Out() << m_hub.Err();
    }

    // Runs `coopkit send --id 2 --to DST --msg MSG` with further options; true on exit 0.
    bool Send(const std::string& strDst, const std::string& strMsg,
              std::vector<std::string> vecMore) {
        std::vector<std::string> vecArgs = {kTool,  "send",  "--id", "2",      "--to",
                                            strDst, "--msg", strMsg, "--port", m_strPort};
        vecArgs.insert(vecArgs.end(), vecMore.begin(), vecMore.end());
        SubprocessResult stResult = RunSubprocess(vecArgs, "", 30000);
        EXPECT_EQ(stResult.nExit, 0) << stResult.strErr;
        return stResult.nExit == 0;
    }

    std::string m_strPort;
    CProcess m_hub, m_listener;
};

TEST_F(HubTraceTest, TraceShowsEachEventWithSourceDestinationAndPreview) {
    StartHubAndListener({"--trace"}, "ident    src=3");

    ASSERT_TRUE(Send("3", "7", {"--text", "hello"}));
    ASSERT_TRUE(m_hub.WaitForLine("end      src=2", kWaitMs)) << m_hub.Out();
    ASSERT_TRUE(Send("1", "9", {"--hex", "00ff"}));
    ASSERT_TRUE(Send("5", "4", {"--text", "lost"}));
    // 1 + 20 * 3 bytes: the 48-byte preview would end inside the sixteenth character.
    std::string strChinese = "a";
    for (int i = 0; i < 20; ++i) strChinese += "中";
    ASSERT_TRUE(Send("3", "8", {"--text", strChinese}));
    // Routed frames leave with the hub's identifier as their source.
    for (const char* lpszLast : {"sent     src=1 dst=3 msg=7 ", "route    src=2 dst=3 msg=8 "}) {
        ASSERT_TRUE(m_hub.WaitForLine(lpszLast, kWaitMs)) << m_hub.Out();
    }

    const std::string& strOut = m_hub.Out();
    EXPECT_EQ(TraceLineErrors(strOut), "");
    std::string strPreview = "a";
    for (int i = 0; i < 15; ++i) strPreview += "中";
    // One client's frames keep their order; the send to another connection may come
    // after the sender's connection has ended.
    size_t unRoute = FindTraceLine(strOut, "route", "src=2 dst=3 msg=7 len=5 text=\"hello\"", 0);
    size_t unSent = FindTraceLine(strOut, "sent", "dst=3 msg=7 len=5 text=\"hello\"", unRoute);
    size_t unEnd = FindTraceLine(strOut, "end", "src=2", unRoute);
    size_t unHost = FindTraceLine(strOut, "host", "src=2 dst=1 msg=9 len=2 hex=00ff", unEnd);
    size_t unDrop = FindTraceLine(strOut, "drop", "src=2 dst=5 msg=4 len=4 text=\"lost\"", unHost);
    size_t unLong = FindTraceLine(
        strOut, "route", "src=2 dst=3 msg=8 len=61 text=\"" + strPreview + "\"...", unDrop);
    EXPECT_LT(FindTraceLine(strOut, "ident", "src=2", 0), unRoute) << strOut;
    for (size_t unAt : {unRoute, unSent, unEnd, unHost, unDrop, unLong}) {
        EXPECT_NE(unAt, std::string::npos) << strOut;
    }
    EXPECT_EQ(LinesWith(strOut, "route    src=2 dst=3 msg=7 ").size(), 1u) << strOut;
    // With --trace the hub's own deliveries are not printed a second time.
    EXPECT_TRUE(LinesWith(strOut, "from=2").empty()) << strOut;
}

TEST_F(HubTraceTest, JsonLinesHaveOneShapePerTypeWithAnIsoTime) {
    // The offset shown is the zone's: eight hours east here.
    setenv("TZ", "CST-8", 1);
    StartHubAndListener({"--trace", "--json", "--stats", "1"}, "\"event\":\"ident\",\"src\":3}");
    unsetenv("TZ");
    ASSERT_TRUE(Send("3", "7", {"--hex", "00ff10"}));
    for (const char* lpszLast :
         {"\"event\":\"end\",\"src\":2}", "\"event\":\"sent\",\"src\":1,", "\"type\":\"stats\""}) {
        ASSERT_TRUE(m_hub.WaitForLine(lpszLast, kWaitMs)) << m_hub.Out();
    }

    const std::string& strOut = m_hub.Out();
    std::map<std::string, std::vector<std::string>> mapByType;
    std::istringstream in(strOut);
    for (std::string strLine; std::getline(in, strLine);) {
        std::string strTime, strType, strMembers;
        ASSERT_TRUE(coopkit_tool_test::SplitJsonLine(strLine, &strTime, &strType, &strMembers))
            << strLine;
        EXPECT_EQ(strTime.substr(23), "+08:00") << strLine;
        mapByType[strType].push_back(strMembers);
    }
    auto Has = [&](const std::string& strType, const std::string& strMembers) {
        for (const std::string& strSeen : mapByType[strType]) {
            if (strSeen == strMembers) return true;
        }
        return false;
    };
    EXPECT_EQ(mapByType.size(), 2u) << strOut;  // trace and stats lines only
    EXPECT_TRUE(Has("trace", "\"event\":\"ident\",\"src\":2")) << strOut;
    EXPECT_TRUE(Has(
        "trace", "\"event\":\"route\",\"src\":2,\"dst\":3,\"msg\":7,\"len\":3,\"hex\":\"00ff10\""))
        << strOut;
    EXPECT_EQ(LinesWith(strOut, "\"event\":\"sent\",").size(), 1u) << strOut;
    EXPECT_EQ(LinesWith(strOut, "\"dst\":3,\"msg\":7,\"len\":3,\"hex\":\"00ff10\"}").size(), 2u)
        << strOut;
    ASSERT_FALSE(mapByType["stats"].empty());
    EXPECT_EQ(mapByType["stats"].back().rfind("\"clients\":[", 0), 0u) << strOut;
}

// Rows of the last client table in a --stats output: identifier -> the five counts.
std::map<unsigned long, std::vector<unsigned long long>> LastTable(const std::string& strOut) {
    std::map<unsigned long, std::vector<unsigned long long>> mapRows;
    std::istringstream in(strOut);
    for (std::string strLine; std::getline(in, strLine);) {
        if (strLine.find(" clients: ") != std::string::npos) {
            mapRows.clear();
            continue;
        }
        std::istringstream row(strLine);
        unsigned long unId = 0;
        std::vector<unsigned long long> vecCounts(5);
        if (!(row >> unId)) continue;  // the column heads
        for (unsigned long long& un64Count : vecCounts) row >> un64Count;
        if (row) mapRows[unId] = vecCounts;
    }
    return mapRows;
}

TEST_F(HubTraceTest, StatsTableCountsFramesAndBytesPerConnectedClient) {
    StartHubAndListener({"--stats", "1"}, "ident id=3");
    // Client 2 stays connected for a while after its three frames to client 3.
    CProcess sender;
    ASSERT_TRUE(sender.Start({kTool, "send", "--id", "2", "--to", "3", "--msg", "7", "--text",
                              "hello", "--count", "3", "--wait", "3000", "--port", m_strPort}));
    // The hub counts what it read as one message as one frame: the wire has no length
    // field, and on a busy machine a frame can arrive with the one before and be read
    // as its tail (12 bytes of header, then the payload). Three frames of 5 bytes are
    // then k messages of 15 + 12 * (3 - k) bytes in all, and the listener is sent what
    // the hub read.
    std::vector<unsigned long long> vecSender = {3, 15, 0, 0, 0};
    std::vector<unsigned long long> vecListener = {0, 0, 3, 15, 0};
    auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::map<unsigned long, std::vector<unsigned long long>> mapRows;
    while (std::chrono::steady_clock::now() < tDeadline) {
        m_hub.WaitForLine("\x01", 200);  // collects output for 200 ms
        mapRows = LastTable(m_hub.Out());
        const unsigned long long un64Read = mapRows.count(2) ? mapRows[2][0] : 0;
        if (un64Read >= 1 && un64Read <= 3) {
            vecSender = {un64Read, 15 + 12 * (3 - un64Read), 0, 0, 0};
            vecListener = {0, 0, un64Read, 15 + 12 * (3 - un64Read), 0};
        }
        if (mapRows.size() == 2 && mapRows[2] == vecSender && mapRows[3] == vecListener) break;
    }
    EXPECT_EQ(mapRows[2], vecSender) << m_hub.Out();
    EXPECT_EQ(mapRows[3], vecListener) << m_hub.Out();
    EXPECT_TRUE(
        m_hub.WaitForLine("        id   frames-in    bytes-in  frames-out   bytes-out", kWaitMs))
        << m_hub.Out();

    // Once the sender has gone, its row goes; the listener's counts stay.
    EXPECT_EQ(sender.Wait(kWaitMs), 0) << sender.Err();
    tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < tDeadline) {
        m_hub.WaitForLine("\x01", 200);
        mapRows = LastTable(m_hub.Out());
        if (mapRows.size() == 1) break;
    }
    ASSERT_EQ(mapRows.size(), 1u) << m_hub.Out();
    EXPECT_EQ(mapRows[3], vecListener) << m_hub.Out();
    // Without --trace the hub prints what reaches it as before.
    EXPECT_EQ(LinesWith(m_hub.Out(), "ident id=2").size(), 1u) << m_hub.Out();
}

TEST(HubTraceUsage, StatsNeedsAPeriodInSeconds) {
    for (const char* lpszPeriod : {"0", "3601", "x"}) {
        SubprocessResult stResult = RunSubprocess({kTool, "hub", "--stats", lpszPeriod});
        EXPECT_EQ(stResult.nExit, 2) << lpszPeriod;
        EXPECT_NE(stResult.strErr.find("--stats must be"), std::string::npos) << stResult.strErr;
        EXPECT_EQ(stResult.strOut, "") << lpszPeriod;
    }
}

}  // namespace
