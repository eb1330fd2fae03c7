// The fleet test's verdict rests on the arrival book and the report: these cases feed
// them known arrivals and check that every loss, repeat and reorder is found, in the
// phase in which the message was sent, and that the exact mode fails on each.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/fleet/fleet_streams.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& strPath, const std::string& strText) {
    std::ofstream out(strPath);
    out << strText;
}

// The report's row for a phase: "sent received lost duplicated reordered".
std::string Row(const std::string& strOut, const std::string& strPhase) {
    std::istringstream in(strOut);
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream words(strLine);
        std::string strName, strSent, strRecv, strLost, strDup, strReord;
        words >> strName >> strSent >> strRecv >> strLost >> strDup >> strReord;
        if (strName == strPhase) {
            return strSent + " " + strRecv + " " + strLost + " " + strDup + " " + strReord;
        }
    }
    return "(no row " + strPhase + ")";
}

class FleetReport : public ::testing::Test {
  protected:
    // Two phases: "first" took numbers 1-3 of stream a>b, "second" took 4-6.
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        WriteFile(Path("start0"), "a>b 0\n");
        WriteFile(Path("start1"), "a>b 3\n");
        WriteFile(Path("final"), "a>b 6\n");
        WriteFile(Path("phases"), "first " + Path("start0") + " 10\nsecond " + Path("start1") +
                                      " 20\nend " + Path("final") + " 5\n");
    }
    std::string Path(const std::string& strName) const { return m_dir.Path() + "/" + strName; }

    coopkit_testing::SubprocessResult Report(const std::string& strArrivals) {
        WriteFile(Path("arrivals"), strArrivals);
        return coopkit_testing::RunSubprocess({FLEET_TRAFFIC_PATH, "report", "--phases",
                                               Path("phases"), "--logs", Path("arrivals"),
                                               "--require-exact"});
    }

    coopkit_testing::TempDir m_dir;
};

TEST_F(FleetReport, CountsEachFaultInThePhaseOfItsMessage) {
    struct Case {
        const char* lpszName;
        const char* lpszArrivals;  // sequence numbers of stream a>b in arrival order
        const char* lpszFirst;     // expected row of phase "first"
        const char* lpszSecond;
        int nExit;
    };
    const std::vector<Case> vecCases = {
        {"exact", "1 2 3 4 5 6", "3 3 0 0 0", "3 3 0 0 0", 0},
        {"lost in second", "1 2 3 4 6", "3 3 0 0 0", "3 2 1 0 0", 1},
        {"repeat in first", "1 2 2 3 4 5 6", "3 4 0 1 0", "3 3 0 0 0", 1},
        {"late one is reordered, not lost", "1 3 2 4 5 6", "3 3 0 0 1", "3 3 0 0 0", 1},
        {"repeat after the rest", "1 2 3 4 5 6 1", "3 4 0 1 0", "3 3 0 0 0", 1},
        {"nothing arrived", "", "3 0 3 0 0", "3 0 3 0 0", 1},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.lpszName);
        std::string strLog;
        std::istringstream in(stCase.lpszArrivals);
        for (unsigned long ulSeq; in >> ulSeq;) strLog += "a>b " + std::to_string(ulSeq) + " 100\n";
        coopkit_testing::SubprocessResult stResult = Report(strLog);
        EXPECT_EQ(Row(stResult.strOut, "first"), stCase.lpszFirst) << stResult.strOut;
        EXPECT_EQ(Row(stResult.strOut, "second"), stCase.lpszSecond) << stResult.strOut;
        EXPECT_EQ(stResult.nExit, stCase.nExit) << stResult.strOut;
    }
}

TEST_F(FleetReport, ArrivalsNeverSentFailTheExactMode) {
    // A number past what was sent, an unknown stream and a payload the checker could
    // not read must not pass for a clean run.
    for (const char* lpszExtra : {"a>b 7 100\n", "x>b 1 100\n", "~malformed 0 0\n"}) {
        SCOPED_TRACE(lpszExtra);
        coopkit_testing::SubprocessResult stResult = Report(
            std::string("a>b 1 1\na>b 2 1\na>b 3 1\na>b 4 1\na>b 5 1\na>b 6 1\n") + lpszExtra);
        EXPECT_EQ(stResult.nExit, 1) << stResult.strOut;
        EXPECT_NE(stResult.strOut.find("unexpected arrivals"), std::string::npos);
    }
}

// A frame that ran together with another before the sending hub read them arrives whole
// inside that frame's message at its device: counted apart, neither received nor lost,
// and only when it was sent and arrived nowhere else.
TEST_F(FleetReport, FramesDeliveredInsideAnotherMessageAreCountedApart) {
    struct Case {
        const char* lpszName;
        const char* lpszExtra;  // arrivals between a>b 1-4 and a>b 6
        const char* lpszSecond;
        int nExit;
        bool bAstrayLine;
    };
    const std::vector<Case> vecCases = {
        {"astray instead of arriving", "~astray/a>b 5 1\n", "3 2 0 0 0", 0, true},
        {"astray and arrived too", "a>b 5 1\n~astray/a>b 5 1\n", "3 3 0 1 0", 1, false},
        {"astray twice", "~astray/a>b 5 1\n~astray/a>b 5 1\n", "3 2 0 1 0", 1, true},
        {"astray but never sent", "a>b 5 1\n~astray/a>b 7 1\n", "3 3 0 0 0", 1, false},
    };
    for (const Case& stCase : vecCases) {
        SCOPED_TRACE(stCase.lpszName);
        coopkit_testing::SubprocessResult stResult = Report(
            std::string("a>b 1 1\na>b 2 1\na>b 3 1\na>b 4 1\n") + stCase.lpszExtra + "a>b 6 1\n");
        EXPECT_EQ(Row(stResult.strOut, "second"), stCase.lpszSecond) << stResult.strOut;
        EXPECT_EQ(stResult.nExit, stCase.nExit) << stResult.strOut;
        EXPECT_EQ(stResult.strOut.find("local IPC link") != std::string::npos, stCase.bAstrayLine)
            << stResult.strOut;
    }
}

// A stream seen by two checkers (one of its frames astray) is drained by its highest
// number, whichever checker's counts are read last.
TEST_F(FleetReport, DrainedTakesTheHighestNumberOfEveryChecker) {
    WriteFile(Path("recv-b"), "a>b 6\n");
    WriteFile(Path("recv-c"), "a>b 5\nc>c 1\n");
    for (const std::string& strRecv :
         {Path("recv-b") + "," + Path("recv-c"), Path("recv-c") + "," + Path("recv-b")}) {
        SCOPED_TRACE(strRecv);
        coopkit_testing::SubprocessResult stResult = coopkit_testing::RunSubprocess(
            {FLEET_TRAFFIC_PATH, "drained", "--sent", Path("final"), "--recv", strRecv});
        EXPECT_EQ(stResult.nExit, 0) << stResult.strOut;
    }
}

// The arrival book splits a burst that holds several frames and logs each one.
TEST(FleetArrivalBook, SplitsBurstsAndKeepsTheHighestNumber) {
    coopkit_testing::TempDir dir;
    std::string strLog = dir.Path() + "/log", strStatus = dir.Path() + "/status";
    {
        fleet::CArrivalBook book;
        ASSERT_TRUE(book.Open(strLog, "b"));
        std::string strOne = fleet::MakePayload("a", "b", 1, fleet::NowUs());
        std::string strTwo = fleet::MakePayload("a", "b", 2, fleet::NowUs());
        std::string strThree = fleet::MakePayload("a", "b", 3, fleet::NowUs());
        ASSERT_EQ(strOne.size(), fleet::kPayloadBytes);
        book.Record(strOne.data(), strOne.size());
        // Frames 3 and 2 run together: payload, the next frame's 12-byte header, payload.
        std::string strBurst = strThree + std::string(fleet::kFrameHeaderBytes, '\0') + strTwo;
        EXPECT_EQ(fleet::FramesInBurst(strBurst.size()), 2u);
        book.Record(strBurst.data(), strBurst.size());
        std::string strOther = fleet::MakePayload("a", "c", 9, fleet::NowUs());
        book.Record(strOther.data(), strOther.size());  // meant for another device
        // Frame 4 with a frame for device c behind it, as the sending hub routed them.
        std::string strFour = fleet::MakePayload("a", "b", 4, fleet::NowUs());
        std::string strCarried = strFour + std::string(fleet::kFrameHeaderBytes, '\0') +
                                 fleet::MakePayload("a", "c", 7, fleet::NowUs());
        book.Record(strCarried.data(), strCarried.size());
        // In front, a frame for another device is a misroute, not a frame carried along.
        std::string strMisrouted = fleet::MakePayload("a", "c", 8, fleet::NowUs()) +
                                   std::string(fleet::kFrameHeaderBytes, '\0') +
                                   fleet::MakePayload("a", "b", 5, fleet::NowUs());
        book.Record(strMisrouted.data(), strMisrouted.size());
        book.Save(strStatus);
    }
    std::vector<std::string> vecWords;
    std::istringstream in(ReadFile(strLog));
    for (std::string strKey, strSeq, strLatency; in >> strKey >> strSeq >> strLatency;) {
        vecWords.push_back(strKey + " " + strSeq);
    }
    EXPECT_EQ(vecWords, (std::vector<std::string>{
                            "a>b 1", "~merged 2", "a>b 3", "a>b 2", "~malformed 0", "~merged 2",
                            "a>b 4", "~astray/a>c 7", "~merged 2", "~malformed 0", "a>b 5"}));
    EXPECT_EQ(ReadFile(strStatus), "a>b 5\na>c 7\n");
}

}  // namespace
