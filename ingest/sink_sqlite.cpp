// The embedded sink: one SQLite file in WAL mode, synchronous=FULL (a receipt lets the
// sender delete its copy, so a commit must survive a power loss), held exclusively by
// one process: the file's lock is the partition's lease.
#include <sqlite3.h>

#include "ingest/sink.h"

namespace coopkit_ingest {

namespace {

constexpr const char kSchema[] =
    "CREATE TABLE layout(name TEXT PRIMARY KEY, version INTEGER NOT NULL);"
    "CREATE TABLE frames(device TEXT NOT NULL, incarnation INTEGER NOT NULL,"
    " target INTEGER NOT NULL, number INTEGER NOT NULL, msg_id INTEGER NOT NULL,"
    " src_id INTEGER NOT NULL, received_us INTEGER NOT NULL, partition TEXT NOT NULL,"
    " payload BLOB NOT NULL, PRIMARY KEY(device, incarnation, target, number)) WITHOUT ROWID;"
    "CREATE TABLE marks(device TEXT NOT NULL, incarnation INTEGER NOT NULL,"
    " target INTEGER NOT NULL, mark INTEGER NOT NULL, above TEXT NOT NULL,"
    " seen_us INTEGER NOT NULL, PRIMARY KEY(device, incarnation, target)) WITHOUT ROWID;"
    "CREATE TABLE devices(device TEXT PRIMARY KEY, partition TEXT NOT NULL,"
    " seen_us INTEGER NOT NULL) WITHOUT ROWID;";

class CSqliteSink : public CIngestSink {
  public:
    explicit CSqliteSink(const std::string& strPath) : m_strPath(strPath) {}
    ~CSqliteSink() override { Close(); }

    int Open(std::string* pstrError) override {
        Close();
        if (sqlite3_open_v2(m_strPath.c_str(), &m_pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            *pstrError = Error("open");
            Close();
            return SINK_FATAL;
        }
        sqlite3_busy_timeout(m_pDb, 0);
        // Exclusive locking keeps the write lock from the first write on: a second
        // process on the file waits (a standby) instead of writing beside it.
        if (!Exec("PRAGMA locking_mode=EXCLUSIVE") || !Exec("PRAGMA journal_mode=WAL") ||
            !Exec("PRAGMA synchronous=FULL") || !Exec("BEGIN IMMEDIATE")) {
            const bool bBusy = sqlite3_errcode(m_pDb) == SQLITE_BUSY;
            *pstrError = bBusy ? "held by another process" : Error("open");
            Close();
            return bBusy ? SINK_RETRY : SINK_FATAL;
        }
        int nResult = CheckLayout(pstrError);
        if (nResult == SINK_OK && !Exec("COMMIT")) {
            *pstrError = Error("layout");
            nResult = SINK_RETRY;
        }
        if (nResult != SINK_OK) Close();
        return nResult;
    }

    void Close() override {
        if (m_pDb == nullptr) return;
        sqlite3_close_v2(m_pDb);
        m_pDb = nullptr;
    }

    bool Healthy() override { return m_pDb != nullptr; }
    bool Ping() override { return m_pDb != nullptr; }

    int TakeLease(const std::string&, std::string*) override {
        return m_pDb != nullptr ? LEASE_TAKEN : LEASE_ERROR;
    }

    int LoadMarks(const std::vector<TStreamKey_>& vecKeys, std::vector<STIngestMark_>* pvecMarks,
                  std::string* pstrError) override {
        sqlite3_stmt* pStmt = nullptr;
        if (sqlite3_prepare_v2(m_pDb,
                               "SELECT mark, above FROM marks WHERE device = ?1 AND"
                               " incarnation = ?2 AND target = ?3",
                               -1, &pStmt, nullptr) != SQLITE_OK) {
            *pstrError = Error("marks");
            return SINK_RETRY;
        }
        int nResult = SINK_OK;
        for (const TStreamKey_& stKey : vecKeys) {
            sqlite3_reset(pStmt);
            sqlite3_bind_text(pStmt, 1, std::get<0>(stKey).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(pStmt, 2, static_cast<int64_t>(std::get<1>(stKey)));
            sqlite3_bind_int64(pStmt, 3, std::get<2>(stKey));
            const int nRc = sqlite3_step(pStmt);
            if (nRc == SQLITE_ROW) {
                const unsigned char* pAbove = sqlite3_column_text(pStmt, 1);
                pvecMarks->push_back(
                    STIngestMark_{stKey, static_cast<uint64_t>(sqlite3_column_int64(pStmt, 0)),
                                  pAbove ? reinterpret_cast<const char*>(pAbove) : ""});
            } else if (nRc != SQLITE_DONE) {
                *pstrError = Error("marks");
                nResult = SINK_RETRY;
                break;
            }
        }
        sqlite3_finalize(pStmt);
        return nResult;
    }

    int Commit(const std::string& strPartition, const STIngestPlan_& stPlan,
               std::string* pstrError) override {
        if (!Exec("BEGIN IMMEDIATE")) {
            *pstrError = Error("begin");
            return SINK_RETRY;
        }
        bool bOk = WriteRows(strPartition, stPlan) && WriteMarks(stPlan) &&
                   WriteDevices(strPartition, stPlan) && Exec("COMMIT");
        if (!bOk) {
            *pstrError = Error("commit");
            Exec("ROLLBACK");
            return SINK_RETRY;
        }
        return SINK_OK;
    }

    std::string Describe() override { return "sqlite " + m_strPath; }

  private:
    bool Exec(const char* lpszSql) {
        return sqlite3_exec(m_pDb, lpszSql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    std::string Error(const char* lpszWhat) {
        return m_strPath + ": " + lpszWhat + ": " +
               (m_pDb ? sqlite3_errmsg(m_pDb) : "cannot open the file");
    }

    // Inside the open transaction: makes the layout in an empty file, else checks it.
    int CheckLayout(std::string* pstrError) {
        sqlite3_stmt* pStmt = nullptr;
        int nTables = -1;
        if (sqlite3_prepare_v2(m_pDb, "SELECT count(*) FROM sqlite_master", -1, &pStmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(pStmt) == SQLITE_ROW) {
            nTables = sqlite3_column_int(pStmt, 0);
        }
        sqlite3_finalize(pStmt);
        if (nTables < 0) {
            *pstrError = Error("layout");
            return SINK_FATAL;
        }
        if (nTables == 0) {
            const std::string strMake =
                std::string(kSchema) + "INSERT INTO layout(name, version) VALUES('" +
                kIngestLayoutName + "', " + std::to_string(kIngestLayoutVersion) + ");";
            if (Exec(strMake.c_str())) return SINK_OK;
            *pstrError = Error("creating the layout");
            return SINK_FATAL;
        }
        int nVersion = -1;
        pStmt = nullptr;
        if (sqlite3_prepare_v2(m_pDb, "SELECT version FROM layout WHERE name = ?1", -1, &pStmt,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(pStmt, 1, kIngestLayoutName, -1, SQLITE_STATIC);
            if (sqlite3_step(pStmt) == SQLITE_ROW) nVersion = sqlite3_column_int(pStmt, 0);
        }
        sqlite3_finalize(pStmt);
        if (nVersion == kIngestLayoutVersion) return SINK_OK;
        *pstrError =
            m_strPath + ": " +
            (nVersion < 0 ? std::string("holds tables of another program (no ") +
                                kIngestLayoutName + " layout): refused"
                          : std::string("holds ") + kIngestLayoutName + " layout version " +
                                std::to_string(nVersion) + ", this program writes version " +
                                std::to_string(kIngestLayoutVersion) + ": refused");
        return SINK_FATAL;
    }

    bool WriteRows(const std::string& strPartition, const STIngestPlan_& stPlan) {
        sqlite3_stmt* pStmt = nullptr;
        if (sqlite3_prepare_v2(m_pDb,
                               "INSERT OR IGNORE INTO frames(device, incarnation, target, number,"
                               " msg_id, src_id, received_us, partition, payload)"
                               " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                               -1, &pStmt, nullptr) != SQLITE_OK) {
            return false;
        }
        bool bOk = true;
        for (const STIngestRow_& stRow : stPlan.vecRows) {
            sqlite3_reset(pStmt);
            sqlite3_bind_text(pStmt, 1, stRow.strDevice.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(pStmt, 2, static_cast<int64_t>(stRow.un64Incarnation));
            sqlite3_bind_int64(pStmt, 3, stRow.un32Target);
            sqlite3_bind_int64(pStmt, 4, static_cast<int64_t>(stRow.un64Seq));
            sqlite3_bind_int64(pStmt, 5, stRow.un32MsgId);
            sqlite3_bind_int64(pStmt, 6, stRow.un32SrcId);
            sqlite3_bind_int64(pStmt, 7, stRow.n64ReceivedUs);
            sqlite3_bind_text(pStmt, 8, strPartition.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(pStmt, 9, stRow.strPayload.data(),
                              static_cast<int>(stRow.strPayload.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(pStmt) != SQLITE_DONE) {
                bOk = false;
                break;
            }
        }
        sqlite3_finalize(pStmt);
        return bOk;
    }

    bool WriteMarks(const STIngestPlan_& stPlan) {
        sqlite3_stmt* pStmt = nullptr;
        if (sqlite3_prepare_v2(
                m_pDb,
                "INSERT INTO marks(device, incarnation, target, mark, above, seen_us)"
                " VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(device, incarnation,"
                " target) DO UPDATE SET mark = excluded.mark, above = excluded.above,"
                " seen_us = excluded.seen_us WHERE excluded.mark >= marks.mark",
                -1, &pStmt, nullptr) != SQLITE_OK) {
            return false;
        }
        bool bOk = true;
        const int64_t n64NowUs = coopkit_bridge::BridgeNowUs();
        for (const STIngestMark_& stMark : stPlan.vecMarks) {
            sqlite3_reset(pStmt);
            sqlite3_bind_text(pStmt, 1, std::get<0>(stMark.stKey).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(pStmt, 2, static_cast<int64_t>(std::get<1>(stMark.stKey)));
            sqlite3_bind_int64(pStmt, 3, std::get<2>(stMark.stKey));
            sqlite3_bind_int64(pStmt, 4, static_cast<int64_t>(stMark.un64Mark));
            sqlite3_bind_text(pStmt, 5, stMark.strAbove.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(pStmt, 6, n64NowUs);
            if (sqlite3_step(pStmt) != SQLITE_DONE) {
                bOk = false;
                break;
            }
        }
        sqlite3_finalize(pStmt);
        return bOk;
    }

    bool WriteDevices(const std::string& strPartition, const STIngestPlan_& stPlan) {
        std::set<std::string> setDevices;
        for (const STIngestMark_& stMark : stPlan.vecMarks) {
            setDevices.insert(std::get<0>(stMark.stKey));
        }
        sqlite3_stmt* pStmt = nullptr;
        if (sqlite3_prepare_v2(m_pDb,
                               "INSERT OR REPLACE INTO devices(device, partition, seen_us)"
                               " VALUES(?1, ?2, ?3)",
                               -1, &pStmt, nullptr) != SQLITE_OK) {
            return false;
        }
        bool bOk = true;
        const int64_t n64NowUs = coopkit_bridge::BridgeNowUs();
        for (const std::string& strDevice : setDevices) {
            sqlite3_reset(pStmt);
            sqlite3_bind_text(pStmt, 1, strDevice.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(pStmt, 2, strPartition.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(pStmt, 3, n64NowUs);
            if (sqlite3_step(pStmt) != SQLITE_DONE) {
                bOk = false;
                break;
            }
        }
        sqlite3_finalize(pStmt);
        return bOk;
    }

    std::string m_strPath;
    sqlite3* m_pDb = nullptr;
};

}  // namespace

std::unique_ptr<CIngestSink> IngestMakeSqliteSink(const std::string& strPath) {
    return std::unique_ptr<CIngestSink>(new CSqliteSink(strPath));
}

}  // namespace coopkit_ingest
