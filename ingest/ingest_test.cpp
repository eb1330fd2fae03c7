// The backend end to end on PostgreSQL: a server of the test's own, a mosquitto of
// its own, devices that are real bridge processes, and `coopkit ingest` processes.
// Every frame sent becomes exactly one row whatever fails meanwhile.
#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include "ingest/ingest_test_util.h"

namespace coopkit_ingest_test {
namespace {

class IngestPostgres : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!FileExists(kMosquitto)) GTEST_SKIP() << kMosquitto << " is missing";
        if (!coopkit_testing::CPgServer::Installed()) {
            GTEST_SKIP() << "PostgreSQL 15 is missing (apt-get install postgresql-15)";
        }
        ASSERT_TRUE(m_pg.Start()) << m_pg.Error();
        m_pBroker.reset(new CBroker(m_dir.Path()));
        ASSERT_TRUE(m_pBroker->Start());
    }

    CDevice* Device(const std::string& strName, const std::string& strPartition = "backend-0") {
        m_vecDevices.emplace_back(new CDevice(m_dir.Path(), strName, m_pBroker->Port(),
                                              static_cast<int>(m_vecDevices.size()), strPartition));
        return m_vecDevices.back().get();
    }
    CIngestProcess* Ingest(std::vector<std::string> vecExtra = {}) {
        m_vecIngest.emplace_back(new CIngestProcess(m_pg.Url(), m_pBroker->Port(), vecExtra));
        return m_vecIngest.back().get();
    }
    std::string Sql(const std::string& strSql) {
        coopkit_testing::SubprocessResult stRun = m_pg.Sql(strSql);
        EXPECT_EQ(stRun.nExit, 0) << strSql << ": " << stRun.strErr;
        return stRun.strOut;
    }
    long RowCount() {
        const std::string strOut = m_pg.Sql("SELECT count(*) FROM coopkit.frames").strOut;
        return strOut.empty() ? -1 : std::stol(strOut);
    }
    // Waits until the table holds nRows rows (or more, which the checks then show).
    bool WaitRows(long nRows, int nTimeoutMs) {
        return WaitUntil([&] { return RowCount() >= nRows; }, nTimeoutMs);
    }
    std::map<std::string, int> Payloads() {
        return CountPayloads(Sql("SELECT convert_from(payload, 'UTF8') FROM coopkit.frames"));
    }
    // Each device's stream numbered 1..nCount without a hole.
    void ExpectStreamsComplete(int nStreams, int nCount) {
        const std::string strOut =
            Sql("SELECT count(*), min(number), max(number) FROM coopkit.frames"
                " GROUP BY device, incarnation, target");
        std::stringstream stream(strOut);
        std::string strLine;
        int nSeen = 0;
        while (std::getline(stream, strLine)) {
            ++nSeen;
            EXPECT_EQ(strLine, std::to_string(nCount) + "|1|" + std::to_string(nCount));
        }
        EXPECT_EQ(nSeen, nStreams) << strOut;
    }

    coopkit_testing::TempDir m_dir;
    coopkit_testing::CPgServer m_pg;
    std::unique_ptr<CBroker> m_pBroker;
    std::vector<std::unique_ptr<CDevice>> m_vecDevices;
    std::vector<std::unique_ptr<CIngestProcess>> m_vecIngest;
};

// The commands a device's local client got, counted by "NAME-N". Each payload ends
// with ';': a client that reads late (under valgrind, say) may get two frames of the
// local wire as one message, which has no length field, so each is found wherever it
// stands.
std::map<std::string, int> GotCommands(int nSlot) {
    std::map<std::string, int> mapCount;
    for (const STGot& stGot : Got(nSlot)) {
        const std::string& strText = stGot.strPayload;
        for (const char* lpszName : {"early-", "late-", "cmd-"}) {
            const size_t unName = strlen(lpszName);
            for (size_t unPos = strText.find(lpszName); unPos != std::string::npos;
                 unPos = strText.find(lpszName, unPos + 1)) {
                size_t unEnd = unPos + unName;
                while (unEnd < strText.size() &&
                       isdigit(static_cast<unsigned char>(strText[unEnd])))
                    ++unEnd;
                if (unEnd > unPos + unName && unEnd < strText.size() && strText[unEnd] == ';') {
                    ++mapCount[strText.substr(unPos, unEnd - unPos)];
                }
            }
        }
    }
    return mapCount;
}

size_t Total(const std::map<std::string, int>& mapCount) {
    size_t unTotal = 0;
    for (const auto& [strKey, nTimes] : mapCount) unTotal += static_cast<size_t>(nTimes);
    return unTotal;
}

enum EFault_ {
    FAULT_KILL_INGEST,
    FAULT_PG_FAST,
    FAULT_PG_IMMEDIATE,
    FAULT_BROKER_RESTART,
    FAULT_CONNECTION_CUT
};

class IngestFaults : public IngestPostgres, public ::testing::WithParamInterface<int> {};

// Two devices send while the fault strikes in the middle of their traffic. While the
// database is down, frames that arrive are not confirmed (the devices keep them); at
// the end every frame is one row, each stream complete, and the devices hold nothing.
TEST_P(IngestFaults, EveryFrameOnceAcrossTheFault) {
    CIngestProcess* pIngest = Ingest();
    ASSERT_TRUE(pIngest->Start()) << pIngest->Err();
    CDevice* pA = Device("dev-a");
    CDevice* pB = Device("dev-b");
    ASSERT_TRUE(pA->Start()) << pA->Bridge()->Err();
    ASSERT_TRUE(pB->Start()) << pB->Bridge()->Err();
    constexpr int kBefore = 60, kDuring = 30, kAfter = 60;
    pA->Send(0, kBefore / 2, 5);
    pB->Send(0, kBefore / 2, 5);
    std::thread background([&] { pB->Send(kBefore / 2, kBefore / 2, 10); });
    pA->Send(kBefore / 2, kBefore / 2, 10);
    background.join();
    switch (GetParam()) {
        case FAULT_KILL_INGEST: {
            // Killed while frames arrive: some taken from the broker and not committed.
            std::thread during([&] { pB->Send(kBefore, kDuring, 5); });
            pA->Send(kBefore, kDuring / 2, 5);
            pIngest->Kill9();
            pA->Send(kBefore + kDuring / 2, kDuring - kDuring / 2, 5);
            during.join();
            ASSERT_TRUE(pIngest->Start()) << pIngest->Err();
            break;
        }
        case FAULT_PG_FAST:
        case FAULT_PG_IMMEDIATE: {
            ASSERT_TRUE(m_pg.Stop(GetParam() == FAULT_PG_FAST ? "fast" : "immediate"));
            ASSERT_TRUE(pIngest->WaitErrLine("database away", 30000)) << pIngest->Err();
            const auto mapBefore = pA->Bridge()->StatsNow();
            pA->Send(kBefore, kDuring, 5);
            pB->Send(kBefore, kDuring, 5);
            // Published to the broker and taken by the backend, yet still held by the
            // device: no receipt before a commit.
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return pA->Bridge()->StatsNow()["acknowledged"] >=
                           mapBefore.at("acknowledged") + kDuring;
                },
                30000));
            EXPECT_GE(pA->Bridge()->StatsNow()["outbox"], static_cast<unsigned long long>(kDuring));
            ASSERT_TRUE(m_pg.Start()) << m_pg.Error();
            break;
        }
        case FAULT_CONNECTION_CUT: {
            // The server ends ingest's connections while batches are committed.
            std::thread during([&] { pB->Send(kBefore, kDuring, 5); });
            pA->Send(kBefore, kDuring / 2, 5);
            Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE"
                " application_name LIKE 'coopkit-ingest%'");
            pA->Send(kBefore + kDuring / 2, kDuring - kDuring / 2, 5);
            during.join();
            EXPECT_TRUE(pIngest->WaitErrLine("database away", 30000)) << pIngest->Err();
            break;
        }
        case FAULT_BROKER_RESTART: {
            std::thread during([&] { pB->Send(kBefore, kDuring, 5); });
            pA->Send(kBefore, kDuring / 2, 5);
            m_pBroker->Stop();
            pA->Send(kBefore + kDuring / 2, kDuring - kDuring / 2, 5);
            during.join();
            ASSERT_TRUE(m_pBroker->Start());
            break;
        }
    }
    pA->Send(kBefore + kDuring, kAfter, 5);
    pB->Send(kBefore + kDuring, kAfter, 5);
    constexpr int kTotal = kBefore + kDuring + kAfter;
    EXPECT_TRUE(WaitRows(2 * kTotal, 90000)) << RowCount() << "\n" << pIngest->Err();
    EXPECT_TRUE(pA->WaitDrained(60000)) << pA->Bridge()->Err();
    EXPECT_TRUE(pB->WaitDrained(60000)) << pB->Bridge()->Err();
    const std::map<std::string, int> mapCount = Payloads();
    ExpectEachOnce(mapCount, "dev-a", kTotal);
    ExpectEachOnce(mapCount, "dev-b", kTotal);
    ExpectStreamsComplete(2, kTotal);
    EXPECT_EQ(RowCount(), 2 * kTotal);
    EXPECT_EQ(pIngest->Stop(), 0) << pIngest->Err();
}

std::string FaultName(const ::testing::TestParamInfo<int>& stInfo) {
    static const char* const s_apszNames[] = {"KillIngest", "PostgresFastRestart",
                                              "PostgresImmediateRestart", "BrokerRestart",
                                              "ConnectionCut"};
    return s_apszNames[stInfo.param];
}

INSTANTIATE_TEST_SUITE_P(Faults, IngestFaults,
                         ::testing::Values(FAULT_KILL_INGEST, FAULT_PG_FAST, FAULT_PG_IMMEDIATE,
                                           FAULT_BROKER_RESTART, FAULT_CONNECTION_CUT),
                         FaultName);

// A database that refuses the commit (a full disk, a constraint) while the connection
// stands: the frames stay unconfirmed with their devices and no row is there; once
// it takes them again every frame is one row.
TEST_F(IngestPostgres, RefusedCommitsHoldTheReceipts) {
    CIngestProcess* pIngest = Ingest();
    ASSERT_TRUE(pIngest->Start()) << pIngest->Err();
    Sql("CREATE TABLE public.gate(refuse boolean NOT NULL); INSERT INTO public.gate VALUES(true);"
        "CREATE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF (SELECT refuse FROM public.gate) THEN RAISE EXCEPTION 'disk full (test)'; END IF;"
        " RETURN NEW; END $$;"
        "CREATE TRIGGER refuse BEFORE INSERT ON coopkit.frames FOR EACH ROW"
        " EXECUTE FUNCTION public.refuse()");
    CDevice* pA = Device("dev-a");
    ASSERT_TRUE(pA->Start());
    pA->Send(0, 20, 5);
    ASSERT_TRUE(pIngest->WaitErrLine("disk full (test)", 30000)) << pIngest->Err();
    ASSERT_TRUE(WaitUntil([&] { return pA->Bridge()->StatsNow()["acknowledged"] >= 20; }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return pIngest->StatsNow()["failures"] >= 3; }, 30000));
    EXPECT_EQ(pA->Bridge()->StatsNow()["outbox"], 20u);
    EXPECT_EQ(RowCount(), 0);
    Sql("UPDATE public.gate SET refuse = false");
    EXPECT_TRUE(WaitRows(20, 60000)) << RowCount();
    EXPECT_TRUE(pA->WaitDrained(60000));
    ExpectEachOnce(Payloads(), "dev-a", 20);
    EXPECT_EQ(pIngest->Stop(), 0);
}

// Two processes for one partition: one serves, the other stands by; killed, the
// server's lease passes to the standby, which serves on with nothing lost or doubled.
TEST_F(IngestPostgres, StandbyTakesOverAKilledServer) {
    CIngestProcess* pFirst = Ingest();
    ASSERT_TRUE(pFirst->Start()) << pFirst->Err();
    CIngestProcess* pSecond = Ingest();
    ASSERT_TRUE(pSecond->Start(false));
    ASSERT_TRUE(pSecond->Proc()->WaitForLine("standing by", 30000)) << pSecond->Err();
    CDevice* pA = Device("dev-a");
    ASSERT_TRUE(pA->Start());
    pA->Send(0, 50, 5);
    ASSERT_TRUE(WaitRows(50, 30000));
    pFirst->Kill9();
    pA->Send(50, 50, 5);
    ASSERT_TRUE(pSecond->Proc()->WaitForLine("serving the partition", 30000)) << pSecond->Err();
    pA->Send(100, 50, 5);
    EXPECT_TRUE(WaitRows(150, 60000)) << RowCount() << pSecond->Err();
    EXPECT_TRUE(pA->WaitDrained(60000));
    ExpectEachOnce(Payloads(), "dev-a", 150);
    ExpectStreamsComplete(1, 150);
    EXPECT_EQ(pSecond->StatsNow()["leases"], 1u);
    EXPECT_EQ(pSecond->Stop(), 0);
}

// Bad input is refused, counted by reason and never stored; sound input beside it is.
TEST_F(IngestPostgres, RefusesAndCountsBadInput) {
    CIngestProcess* pIngest = Ingest({"--max-payload", "64"});
    ASSERT_TRUE(pIngest->Start()) << pIngest->Err();
    struct STCase {
        const char* lpszReason;
        STHandFrame stFrame;
    };
    auto fnFrame = [](uint64_t un64Seq, std::vector<std::pair<std::string, std::string>> vecChange,
                      std::string strPayload = "") {
        STHandFrame stFrame;
        stFrame.strSrc = "hand";
        stFrame.strDst = "backend-0";
        stFrame.un32Target = 7;
        stFrame.un64Seq = un64Seq;
        stFrame.vecChange = std::move(vecChange);
        stFrame.strPayload = strPayload.empty() ? "hand-" + std::to_string(un64Seq) : strPayload;
        return stFrame;
    };
    const std::vector<STCase> vecCases = {
        {"malformed", fnFrame(2, {{"seq", "02"}})},
        {"version", fnFrame(3, {{"v", "2"}})},
        {"checksum", fnFrame(4, {{"crc", "00000000"}})},
        {"too-far", fnFrame(100000, {})},
        {"too-large", fnFrame(5, {}, std::string(65, 'x'))},
        // Sent as "hand" on another device's topic: the checksum covers the source.
        {"checksum",
         [&] {
             STHandFrame stForged = fnFrame(6, {});
             stForged.strTopic = "coopkit/other/backend-0/7";
             return stForged;
         }()},
    };
    std::map<std::string, unsigned long long> mapWant;
    for (const STCase& stCase : vecCases) ++mapWant[stCase.lpszReason];
    ASSERT_EQ(PublishAsBridge(m_pBroker->Port(), fnFrame(1, {})).nExit, 0);
    for (const STCase& stCase : vecCases) {
        ASSERT_EQ(PublishAsBridge(m_pBroker->Port(), stCase.stFrame).nExit, 0);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto mapStats = pIngest->StatsNow();
            return mapStats["refused"] >= vecCases.size() && mapStats["rows"] >= 1;
        },
        30000))
        << pIngest->Out();
    auto mapStats = pIngest->StatsNow();
    for (const auto& [strReason, un64Count] : mapWant) {
        EXPECT_EQ(mapStats[strReason], un64Count) << strReason;
    }
    EXPECT_EQ(mapStats["rows"], 1u);
    EXPECT_EQ(Sql("SELECT number, convert_from(payload, 'UTF8') FROM coopkit.frames"),
              "1|hand-1\n");
    // The oversized frame moved the stream's mark (so its sender is done with it).
    EXPECT_EQ(Sql("SELECT mark, above FROM coopkit.marks WHERE device = 'hand'"), "1|5\n");
    EXPECT_EQ(pIngest->Stop(), 0);
}

// A database that holds another program's "coopkit" schema is refused, with the
// reason, by the service and by the check; an empty one gets the layout.
TEST_F(IngestPostgres, RefusesAnotherLayout) {
    CIngestProcess checkFresh(m_pg.Url(), m_pBroker->Port(), {"--check"});
    ASSERT_TRUE(checkFresh.Start(false));
    EXPECT_EQ(checkFresh.Wait(30000), 0) << checkFresh.Err();
    EXPECT_NE(checkFresh.Out().find("ingest ok: postgresql 127.0.0.1:"), std::string::npos)
        << checkFresh.Out();
    Sql("UPDATE coopkit.layout SET version = 9");
    CIngestProcess* pLater = Ingest();
    ASSERT_TRUE(pLater->Start(false));
    EXPECT_EQ(pLater->Wait(30000), 1);
    EXPECT_NE(pLater->Err().find("layout version 9, this program writes version 1: refused"),
              std::string::npos)
        << pLater->Err();
    Sql("DROP SCHEMA coopkit CASCADE; CREATE SCHEMA coopkit; CREATE TABLE coopkit.t(x int)");
    CIngestProcess checkOther(m_pg.Url(), m_pBroker->Port(), {"--check"});
    ASSERT_TRUE(checkOther.Start(false));
    EXPECT_EQ(checkOther.Wait(30000), 1);
    EXPECT_NE(checkOther.Err().find("tables of another program"), std::string::npos)
        << checkOther.Err();
}

// With the database away and its queue full, the backend refuses further frames
// without a receipt (busy); their devices send them again, and once the database is
// back every frame is one row.
TEST_F(IngestPostgres, BusyFramesComeAgain) {
    CIngestProcess* pIngest = Ingest({"--queue", "10"});
    ASSERT_TRUE(pIngest->Start()) << pIngest->Err();
    CDevice* pA = Device("dev-a");
    ASSERT_TRUE(pA->Start()) << pA->Bridge()->Err();
    ASSERT_TRUE(m_pg.Stop("fast"));
    ASSERT_TRUE(pIngest->WaitErrLine("database away", 30000)) << pIngest->Err();
    pA->Send(0, 30, 5);
    ASSERT_TRUE(WaitUntil([&] { return pIngest->StatsNow()["busy"] >= 20; }, 30000))
        << pIngest->Out();
    EXPECT_LE(pIngest->StatsNow()["queued"], 10u);
    ASSERT_TRUE(m_pg.Start()) << m_pg.Error();
    EXPECT_TRUE(WaitRows(30, 120000)) << RowCount();
    EXPECT_TRUE(pA->WaitDrained(60000));
    ExpectEachOnce(Payloads(), "dev-a", 30);
    ExpectStreamsComplete(1, 30);
    EXPECT_EQ(pIngest->Stop(), 0);
}

// Started before its database, the backend waits for it; the devices keep their
// frames meanwhile, and all of them land once it is there.
TEST_F(IngestPostgres, WaitsForADatabaseThatIsNotThereYet) {
    ASSERT_TRUE(m_pg.Stop("fast"));
    CIngestProcess* pIngest = Ingest();
    ASSERT_TRUE(pIngest->Start(false));
    ASSERT_TRUE(pIngest->WaitErrLine("database away", 30000)) << pIngest->Err();
    CDevice* pA = Device("dev-a");
    ASSERT_TRUE(pA->Start());
    pA->Send(0, 20, 5);
    ASSERT_TRUE(m_pg.Start()) << m_pg.Error();
    ASSERT_TRUE(pIngest->Proc()->WaitForLine("serving the partition", 30000)) << pIngest->Err();
    EXPECT_TRUE(WaitRows(20, 60000)) << RowCount();
    EXPECT_TRUE(pA->WaitDrained(60000));
    ExpectEachOnce(Payloads(), "dev-a", 20);
    EXPECT_EQ(pIngest->Stop(), 0);
}

// Commands applications insert reach their devices' clients once each, inserted
// before the backend started (read at its start) or while it serves (heard by its
// LISTEN); a row that cannot be sent is given up with the reason. Every row ends
// "delivered" or "given-up".
TEST_F(IngestPostgres, CommandsReachTheirDevicesOnce) {
    CIngestProcess* pIngest = Ingest();
    ASSERT_TRUE(pIngest->Start()) << pIngest->Err();
    CDevice* pA = Device("dev-a");
    CDevice* pB = Device("dev-b");
    ASSERT_TRUE(pA->Start()) << pA->Bridge()->Err();
    ASSERT_TRUE(pB->Start()) << pB->Bridge()->Err();
    // dev-a's frames tie it to the partition; dev-b has sent nothing, so its rows name it.
    pA->Send(0, 1, 0);
    ASSERT_TRUE(WaitRows(1, 30000)) << pIngest->Err();
    ASSERT_EQ(pIngest->Stop(), 0) << pIngest->Err();
    Sql("INSERT INTO coopkit.commands(device, target, payload) SELECT 'dev-a', 3,"
        " convert_to('early-' || i || ';', 'UTF8') FROM generate_series(0, 9) i");
    ASSERT_TRUE(pIngest->Start()) << pIngest->Err();
    Sql("INSERT INTO coopkit.commands(device, target, payload) SELECT 'dev-a', 3,"
        " convert_to('late-' || i || ';', 'UTF8') FROM generate_series(0, 29) i");
    Sql("INSERT INTO coopkit.commands(device, target, payload, partition) SELECT 'dev-b', 3,"
        " convert_to('late-' || i || ';', 'UTF8'), 'backend-0' FROM generate_series(0, 29) i");
    Sql("INSERT INTO coopkit.commands(device, target, payload, partition) VALUES"
        " ('dev-a', 0, 'x', NULL), ('no/such', 3, 'x', 'backend-0')");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Sql("SELECT count(*) FROM coopkit.commands WHERE state IN ('pending', "
                       "'sent')") == "0\n";
        },
        60000))
        << Sql("SELECT id, device, state FROM coopkit.commands WHERE state <> 'delivered'")
        << pIngest->Err();
    EXPECT_TRUE(WaitUntil(
        [&] { return Total(GotCommands(0)) >= 40 && Total(GotCommands(1)) >= 30; }, 30000));
    const std::map<std::string, int> mapA = GotCommands(0), mapB = GotCommands(1);
    ExpectEachOnce(mapA, "early", 10);
    ExpectEachOnce(mapA, "late", 30);
    ExpectEachOnce(mapB, "late", 30);
    EXPECT_EQ(Sql("SELECT state, count(*) FROM coopkit.commands GROUP BY state ORDER BY state"),
              "delivered|70\ngiven-up|2\n");
    EXPECT_EQ(Sql("SELECT device, reason FROM coopkit.commands WHERE state = 'given-up'"
                  " ORDER BY id"),
              "dev-a|target is not 1 to 4294967295\nno/such|device is not a device name\n");
    auto mapStats = pIngest->StatsNow();
    EXPECT_EQ(mapStats["commands-delivered"], 70u);
    EXPECT_EQ(mapStats["commands-given-up"], 2u);
    EXPECT_EQ(pIngest->Stop(), 0);
}

// With its link outbox kept (--state-dir), a backend killed while commands are on
// their way sends them again under the same numbers once restarted: each reaches the
// device's client once, and every row ends "delivered". The device's bridge is away
// meanwhile, so that every row is sent and none confirmed when the backend is killed;
// the broker keeps the first copies for it.
TEST_F(IngestPostgres, CommandsOnceAcrossAKilledBackend) {
    const std::string strState = m_dir.Path() + "/state";
    ASSERT_EQ(mkdir(strState.c_str(), 0700), 0);
    CIngestProcess* pIngest = Ingest({"--state-dir", strState});
    ASSERT_TRUE(pIngest->Start()) << pIngest->Err();
    CDevice* pA = Device("dev-a");
    ASSERT_TRUE(pA->Start()) << pA->Bridge()->Err();
    ASSERT_EQ(pA->Bridge()->Stop(), 0);
    constexpr int kCommands = 300;
    Sql("INSERT INTO coopkit.commands(device, target, payload, partition) SELECT 'dev-a', 3,"
        " convert_to('cmd-' || i || ';', 'UTF8'), 'backend-0' FROM generate_series(0, " +
        std::to_string(kCommands - 1) + ") i");
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Sql("SELECT count(*) FROM coopkit.commands WHERE state = 'sent'") ==
                   std::to_string(kCommands) + "\n";
        },
        30000))
        << pIngest->Err();
    pIngest->Kill9();
    ASSERT_TRUE(pIngest->Start()) << pIngest->Err();
    ASSERT_TRUE(pA->Bridge()->Start() && pA->Bridge()->WaitConnected()) << pA->Bridge()->Err();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Sql("SELECT count(*) FROM coopkit.commands WHERE state = 'delivered'") ==
                   std::to_string(kCommands) + "\n";
        },
        60000))
        << Sql("SELECT state, count(*) FROM coopkit.commands GROUP BY state") << pIngest->Err();
    // The device's bridge has handed its client all it holds (a copy taken twice would
    // be among them).
    EXPECT_TRUE(WaitUntil([&] { return Total(GotCommands(0)) >= kCommands; }, 60000));
    EXPECT_TRUE(WaitUntil([&] { return pA->Bridge()->StatsNow()["inbox"] == 0; }, 30000));
    ExpectEachOnce(GotCommands(0), "cmd", kCommands);
    EXPECT_EQ(pIngest->Stop(), 0) << pIngest->Err();
}

}  // namespace
}  // namespace coopkit_ingest_test
