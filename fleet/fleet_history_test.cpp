// The fleet's short history on a clock the test moves: when samples are taken, what
// they hold, the file a restarted viewer reads back, and files it must not trust.
#include "fleet/fleet_history.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace coopkit_fleet {
namespace {

constexpr int64_t kT0 = 1798237860000LL;  // some wall-clock moment, in ms

class FleetHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char szTemplate[] = "/tmp/coopkit-history-test.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
        m_strFile = m_strDir + "/history";
    }
    void TearDown() override {
        unlink(m_strFile.c_str());
        unlink((m_strFile + ".new").c_str());
        rmdir(m_strDir.c_str());
    }
    void Write(const std::string& strText) {
        std::ofstream(m_strFile, std::ios::binary) << strText;
    }
    // A heartbeat with counts (rates come from two of them, 10 s apart).
    static void Beat(CFleetState* pFleet, const std::string& strDevice, const char* lpszState,
                     uint64_t un64Published, int64_t n64NowMs) {
        const std::string strBeat =
            std::string("{\"v\":1,\"state\":\"") + lpszState +
            "\",\"interval\":10,\"counts\":{\"published\":" + std::to_string(un64Published) +
            ",\"delivered\":" + std::to_string(un64Published / 2) + "}}";
        std::string strReason;
        ASSERT_TRUE(
            pFleet->Apply(strDevice, strBeat.data(), strBeat.size(), false, n64NowMs, &strReason))
            << strReason;
    }

    std::string m_strDir, m_strFile;
};

TEST_F(FleetHistoryTest, SamplesOncePerStepOnceSettledAndSurviveARestart) {
    CFleetState fleet;
    CFleetHistory history(m_strFile);
    std::string strError;
    ASSERT_TRUE(history.Load(kT0, &strError)) << strError;  // no file yet: empty
    // Not reading yet, then reading for less than the settle time: no sample (the fleet
    // is still arriving).
    ASSERT_TRUE(history.MaybeSample(fleet, kT0, &strError));
    fleet.LinkUp(kT0 + 1000);
    Beat(&fleet, "north", "online", 0, kT0 + 1000);
    Beat(&fleet, "south", "online", 0, kT0 + 1000);
    Beat(&fleet, "east", "offline", 0, kT0 + 1000);
    ASSERT_TRUE(history.MaybeSample(fleet, kT0 + 1000 + kHistorySettleMs - 1, &strError));
    EXPECT_TRUE(history.Samples().empty());
    Beat(&fleet, "north", "online", 1000, kT0 + 11000);  // 100/s out, 50/s in
    Beat(&fleet, "south", "online", 500, kT0 + 11000);   // 50/s out, 25/s in
    ASSERT_TRUE(history.MaybeSample(fleet, kT0 + 12000, &strError)) << strError;
    ASSERT_EQ(history.Samples().size(), 1u);
    // Within a step: nothing new; a step later: the next, with south gone stale (its
    // stale time is 3 intervals) and its rates no longer counted.
    ASSERT_TRUE(history.MaybeSample(fleet, kT0 + 12000 + kHistoryStepMs - 1, &strError));
    EXPECT_EQ(history.Samples().size(), 1u);
    Beat(&fleet, "north", "online", 2000, kT0 + 71000);
    ASSERT_TRUE(history.MaybeSample(fleet, kT0 + 72000, &strError)) << strError;
    const std::vector<STHistorySample_> vecSamples = history.Samples();
    ASSERT_EQ(vecSamples.size(), 2u);
    EXPECT_EQ(vecSamples[0].n64TimeMs, kT0 + 12000);
    EXPECT_EQ(vecSamples[0].unUp, 2u);
    EXPECT_EQ(vecSamples[0].unStale, 0u);
    EXPECT_EQ(vecSamples[0].unDown, 1u);
    EXPECT_DOUBLE_EQ(vecSamples[0].dRateOut, 150);
    EXPECT_DOUBLE_EQ(vecSamples[0].dRateIn, 75);
    EXPECT_TRUE(vecSamples[0].bReading);
    EXPECT_EQ(vecSamples[1].unUp, 1u);
    EXPECT_EQ(vecSamples[1].unStale, 1u);
    EXPECT_NEAR(vecSamples[1].dRateOut, 1000.0 / 60, 0.01);

    // The viewer restarts: the new one reads the same samples back, and takes its own
    // next one a step after the last one in the file.
    CFleetHistory restarted(m_strFile);
    ASSERT_TRUE(restarted.Load(kT0 + 80000, &strError)) << strError;
    const std::vector<STHistorySample_> vecBack = restarted.Samples();
    ASSERT_EQ(vecBack.size(), 2u);
    for (size_t i = 0; i < vecBack.size(); ++i) {
        EXPECT_EQ(vecBack[i].n64TimeMs, vecSamples[i].n64TimeMs);
        EXPECT_EQ(vecBack[i].unUp, vecSamples[i].unUp);
        EXPECT_EQ(vecBack[i].unStale, vecSamples[i].unStale);
        EXPECT_EQ(vecBack[i].unDown, vecSamples[i].unDown);
        EXPECT_NEAR(vecBack[i].dRateOut, vecSamples[i].dRateOut, 0.01);
        EXPECT_NEAR(vecBack[i].dRateIn, vecSamples[i].dRateIn, 0.01);
        EXPECT_EQ(vecBack[i].bReading, vecSamples[i].bReading);
    }
    EXPECT_EQ(restarted.Json(), history.Json());
    EXPECT_EQ(history.Json().rfind("{\"step\":60000,\"samples\":[[" + std::to_string(kT0 + 12000) +
                                       ",2,0,1,150,75,true],",
                                   0),
              0u)
        << history.Json();
}

TEST_F(FleetHistoryTest, AViewerThatNeverReadsStillSamplesAStepAfterItsStart) {
    CFleetState fleet;
    fleet.LinkDown(kT0, "Connection refused");
    CFleetHistory history(m_strFile);
    std::string strError;
    ASSERT_TRUE(history.MaybeSample(fleet, kT0, &strError));
    ASSERT_TRUE(history.MaybeSample(fleet, kT0 + kHistoryStepMs - 1, &strError));
    EXPECT_TRUE(history.Samples().empty());
    ASSERT_TRUE(history.MaybeSample(fleet, kT0 + kHistoryStepMs, &strError)) << strError;
    ASSERT_EQ(history.Samples().size(), 1u);
    EXPECT_FALSE(history.Samples()[0].bReading);
}

TEST_F(FleetHistoryTest, LoadKeepsTheLastHourInOrderAndRefusesOtherFiles) {
    const int64_t n64Now = kT0 + 2 * 3600 * 1000;
    auto Line = [](int64_t n64Ms, int nUp) {
        return std::to_string(n64Ms) + " " + std::to_string(nUp) + " 1 2 3.5 1.25 1\n";
    };
    const std::string strHeader = "coopkit-fleet-history 1\n";
    std::string strLong = strHeader;  // 90 samples a minute apart, up to now
    for (int i = 89; i >= 0; --i) strLong += Line(n64Now - i * kHistoryStepMs, 90 - i);
    struct {
        const char* lpszCase;
        std::string strFile;  // empty: no file
        bool bOk;
        std::vector<uint32_t> vecUp;  // the samples' up counts, oldest first
    } aCases[] = {
        {"no file: an empty history", "", true, {}},
        {"older than an hour, from the future, cut short, out of order: skipped",
         strHeader + Line(n64Now - 2 * 3600 * 1000, 1) + Line(n64Now - 30 * 60000, 2) +
             "123 4 5\n" + Line(n64Now - 40 * 60000, 3) + Line(n64Now - 20 * 60000, 4) +
             Line(n64Now + 60000, 5) + std::to_string(n64Now - 60000) + " 6 1",
         true,
         {2, 4}},
        {
            "more than an hour's worth: the last hour",
            strLong,
            true,
            {},
        },
        {"not a history file", "north up\n", false, {}},
        {"empty file", " ", false, {}},
    };
    for (auto& stCase : aCases) {
        SCOPED_TRACE(stCase.lpszCase);
        unlink(m_strFile.c_str());
        if (!stCase.strFile.empty()) Write(stCase.strFile);
        CFleetHistory history(m_strFile);
        std::string strError;
        EXPECT_EQ(history.Load(n64Now, &strError), stCase.bOk) << strError;
        if (!stCase.bOk) {
            EXPECT_NE(strError.find(m_strFile), std::string::npos) << strError;
            continue;
        }
        std::vector<uint32_t> vecUp;
        for (const STHistorySample_& stSample : history.Samples()) vecUp.push_back(stSample.unUp);
        if (stCase.strFile == strLong) {
            // 61 lines lie within the hour (both ends): the newest 60 are kept.
            ASSERT_EQ(vecUp.size(), static_cast<size_t>(kHistorySamples));
            EXPECT_EQ(vecUp.front(), 31u);
            EXPECT_EQ(vecUp.back(), 90u);
        } else {
            EXPECT_EQ(vecUp, stCase.vecUp);
        }
    }
}

TEST_F(FleetHistoryTest, AFileThatCannotBeWrittenIsAnErrorAndTheSamplesStay) {
    CFleetState fleet;
    fleet.LinkUp(kT0);
    const std::string strNowhere = m_strDir + "/absent/history";
    CFleetHistory history(strNowhere);
    std::string strError;
    EXPECT_FALSE(history.MaybeSample(fleet, kT0 + kHistorySettleMs, &strError));
    EXPECT_NE(strError.find(strNowhere), std::string::npos) << strError;
    EXPECT_EQ(history.Samples().size(), 1u);  // the page still shows it
    // Without a file the history is kept in memory only.
    CFleetHistory memory("");
    EXPECT_TRUE(memory.Load(kT0, &strError));
    EXPECT_TRUE(memory.MaybeSample(fleet, kT0 + kHistorySettleMs, &strError));
    EXPECT_EQ(memory.Samples().size(), 1u);
}

}  // namespace
}  // namespace coopkit_fleet
