// The backend end to end on its embedded default, a SQLite file: a mosquitto of the
// test's own, real bridge devices, `coopkit ingest --db FILE` processes. The file's
// lock is the partition's lease, so a second process on it stands by.
#include <sqlite3.h>

#include "ingest/ingest_test_util.h"

namespace coopkit_ingest_test {
namespace {

// The payloads stored in the file (read once no ingest process holds it).
std::map<std::string, int> SqlitePayloads(const std::string& strPath, std::string* pstrStreams) {
    std::map<std::string, int> mapCount;
    sqlite3* pDb = nullptr;
    if (sqlite3_open_v2(strPath.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << strPath << ": " << sqlite3_errmsg(pDb);
        sqlite3_close(pDb);
        return mapCount;
    }
    sqlite3_stmt* pStmt = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(pDb, "SELECT CAST(payload AS TEXT) FROM frames", -1, &pStmt, nullptr),
        SQLITE_OK);
    while (sqlite3_step(pStmt) == SQLITE_ROW) {
        ++mapCount[reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0))];
    }
    sqlite3_finalize(pStmt);
    EXPECT_EQ(sqlite3_prepare_v2(pDb,
                                 "SELECT device || ' ' || count(*) || ' ' || min(number) || ' ' ||"
                                 " max(number) FROM frames GROUP BY device, incarnation, target"
                                 " ORDER BY device",
                                 -1, &pStmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(pStmt) == SQLITE_ROW) {
        *pstrStreams += reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0));
        *pstrStreams += "\n";
    }
    sqlite3_finalize(pStmt);
    sqlite3_close(pDb);
    return mapCount;
}

// Two processes on one file: the first serves, the second waits for the file. The
// first is killed (-9) while frames arrive; the second takes the file over and every
// frame ends up one row, the stream complete, the device holding nothing.
TEST(IngestSqlite, KilledServerLeavesTheFileToTheStandby) {
    if (!FileExists(kMosquitto)) GTEST_SKIP() << kMosquitto << " is missing";
    coopkit_testing::TempDir dir;
    CBroker broker(dir.Path());
    ASSERT_TRUE(broker.Start());
    const std::string strDb = dir.Path() + "/ingest.db";
    CIngestProcess first(strDb, broker.Port());
    ASSERT_TRUE(first.Start()) << first.Err();
    CIngestProcess second(strDb, broker.Port());
    ASSERT_TRUE(second.Start(false));
    ASSERT_TRUE(second.WaitErrLine("held by another process", 30000)) << second.Err();
    CDevice device(dir.Path(), "dev-a", broker.Port(), 0);
    ASSERT_TRUE(device.Start()) << device.Bridge()->Err();
    device.Send(0, 40, 5);
    ASSERT_TRUE(WaitUntil([&] { return first.StatsNow()["rows"] >= 40; }, 30000)) << first.Out();
    std::thread during([&] { device.Send(40, 40, 5); });
    // Killed with part of the second lot committed and the rest on its way.
    EXPECT_TRUE(WaitUntil([&] { return first.StatsNow()["rows"] >= 45; }, 30000));
    first.Kill9();
    during.join();
    ASSERT_TRUE(second.Proc()->WaitForLine("serving the partition", 30000)) << second.Err();
    device.Send(80, 40, 5);
    EXPECT_TRUE(device.WaitDrained(60000)) << device.Bridge()->Err();
    EXPECT_EQ(second.Stop(), 0) << second.Err();
    std::string strStreams;
    ExpectEachOnce(SqlitePayloads(strDb, &strStreams), "dev-a", 120);
    EXPECT_EQ(strStreams, "dev-a 120 1 120\n");
}

// The partition's heartbeat is a bridge's: the fleet viewer lists it as a device,
// up, with its committed rows as its stored count. Its own /metrics counts the rows
// and the batches in Prometheus' format.
TEST(IngestSqlite, TheFleetViewerAndTheMetricsShowThePartition) {
    if (!FileExists(kMosquitto)) GTEST_SKIP() << kMosquitto << " is missing";
    if (!FileExists("/usr/bin/curl")) GTEST_SKIP() << "/usr/bin/curl is missing";
    coopkit_testing::TempDir dir;
    CBroker broker(dir.Path());
    ASSERT_TRUE(broker.Start());
    const std::string strMetrics =
        "127.0.0.1:" + std::to_string(coopkit_testing::FreeLoopbackPort());
    CIngestProcess ingest(dir.Path() + "/ingest.db", broker.Port(),
                          {"--heartbeat", "1", "--metrics", strMetrics});
    ASSERT_TRUE(ingest.Start()) << ingest.Err();
    CDevice device(dir.Path(), "dev-a", broker.Port(), 0);
    ASSERT_TRUE(device.Start()) << device.Bridge()->Err();
    device.Send(0, 5, 0);
    ASSERT_TRUE(device.WaitDrained(30000)) << device.Bridge()->Err();
    const std::string strUrl =
        "http://127.0.0.1:" + std::to_string(coopkit_testing::FreeLoopbackPort());
    coopkit_testing::CProcess viewer;
    std::vector<std::string> vecArgs = SplitCommand(COOPKIT_TOOL_COMMAND);
    vecArgs.insert(vecArgs.end(),
                   {"fleet", "--broker", "127.0.0.1:" + std::to_string(broker.Port()), "--listen",
                    strUrl.substr(7)});
    ASSERT_TRUE(viewer.Start(vecArgs));
    std::string strJson;
    EXPECT_TRUE(WaitUntil(
        [&] {
            strJson =
                coopkit_testing::RunSubprocess({"/usr/bin/curl", "-s", strUrl + "/api/devices"})
                    .strOut;
            return strJson.find("\"stored\":5,") != std::string::npos;
        },
        30000))
        << strJson;
    EXPECT_NE(strJson.find("{\"name\":\"backend-0\",\"state\":\"up\""), std::string::npos)
        << strJson;
    viewer.Signal(SIGTERM);
    viewer.Wait(10000);
    const std::string strText = coopkit_testing::RunSubprocess(
                                    {"/usr/bin/curl", "-sf", "http://" + strMetrics + "/metrics"})
                                    .strOut;
    EXPECT_NE(strText.find("\ncoopkit_ingest_rows_total{partition=\"backend-0\"} 5\n"),
              std::string::npos)
        << strText;
    EXPECT_NE(strText.find("\ncoopkit_ingest_refused_total{partition=\"backend-0\","
                           "reason=\"checksum\"} 0\n"),
              std::string::npos)
        << strText;
    // Every batch counted once in the histogram, all at or under 5000 rows.
    const std::string strBatches = std::to_string(ingest.StatsNow()["batches"]);
    EXPECT_NE(strText.find("coopkit_ingest_batch_rows_count{partition=\"backend-0\"} " +
                           strBatches + "\n"),
              std::string::npos)
        << strText;
    EXPECT_NE(
        strText.find("coopkit_ingest_batch_rows_bucket{partition=\"backend-0\",le=\"5000\"} " +
                     strBatches + "\n"),
        std::string::npos)
        << strText;
    if (FileExists("/usr/bin/promtool")) {
        WriteFile(dir.Path() + "/metrics.txt", strText);
        coopkit_testing::SubprocessResult stCheck = coopkit_testing::RunSubprocess(
            {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + dir.Path() + "/metrics.txt"});
        EXPECT_EQ(stCheck.nExit, 0) << stCheck.strOut << stCheck.strErr;
    }
    EXPECT_EQ(ingest.Stop(), 0) << ingest.Err();
}

// A file of another program is refused with the reason, by the check and the service.
TEST(IngestSqlite, RefusesAnotherProgramsFile) {
    coopkit_testing::TempDir dir;
    const std::string strDb = dir.Path() + "/other.db";
    sqlite3* pDb = nullptr;
    ASSERT_EQ(sqlite3_open(strDb.c_str(), &pDb), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(pDb, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(pDb);
    for (const char* lpszMode : {"--check", "--stats"}) {
        CIngestProcess ingest(strDb, coopkit_testing::FreeLoopbackPort(), {lpszMode});
        ASSERT_TRUE(ingest.Start(false));
        EXPECT_EQ(ingest.Wait(30000), 1) << lpszMode;
        EXPECT_NE(ingest.Err().find("holds tables of another program"), std::string::npos)
            << lpszMode << ": " << ingest.Err();
    }
}

}  // namespace
}  // namespace coopkit_ingest_test
