// The embedded sink: one SQLite file in WAL mode, synchronous=FULL (a receipt lets the
// sender delete its copy, so a commit must survive a power loss), held exclusively by
// one process: the file's lock is the partition's lease.
#include <sqlite3.h>

#include <set>

#include "ingest/sink.h"

namespace coopkit_ingest {

using coopkit_bridge::STProtoChanges_;
using coopkit_bridge::STProtoSourceRow_;
using coopkit_bridge::STProtoStreamRow_;

namespace {

// The primary key of frames is what makes a repeated frame harmless: WriteRows inserts with OR
// IGNORE against it. Marks hold one row per stream and sources one per device, both within a
// partition, while devices is keyed by device alone. The text must end with a semicolon, because
// CheckLayout appends an INSERT for the layout row and runs both as one script. It has no IF NOT
// EXISTS, since it runs only in a file without any tables.
constexpr const char kSchema[] =
    "CREATE TABLE layout(name TEXT PRIMARY KEY, version INTEGER NOT NULL);"
    "CREATE TABLE frames(partition TEXT NOT NULL, device TEXT NOT NULL,"
    " incarnation INTEGER NOT NULL, target INTEGER NOT NULL, number INTEGER NOT NULL,"
    " msg_id INTEGER NOT NULL, src_id INTEGER NOT NULL, received_us INTEGER NOT NULL,"
    " payload BLOB NOT NULL,"
    " PRIMARY KEY(partition, device, incarnation, target, number)) WITHOUT ROWID;"
    "CREATE TABLE marks(partition TEXT NOT NULL, device TEXT NOT NULL,"
    " incarnation INTEGER NOT NULL, target INTEGER NOT NULL, mark INTEGER NOT NULL,"
    " above TEXT NOT NULL, PRIMARY KEY(partition, device, incarnation, target)) WITHOUT ROWID;"
    "CREATE TABLE sources(partition TEXT NOT NULL, device TEXT NOT NULL,"
    " horizon INTEGER NOT NULL, PRIMARY KEY(partition, device)) WITHOUT ROWID;"
    "CREATE TABLE devices(device TEXT PRIMARY KEY, partition TEXT NOT NULL,"
    " seen_us INTEGER NOT NULL) WITHOUT ROWID;";

// Incarnations are unsigned 64-bit numbers kept in signed columns: compared unsigned.
constexpr const char kDropBelow[] =
    "DELETE FROM marks WHERE partition = ?1 AND device = ?2 AND CASE WHEN (incarnation < 0) ="
    " (?3 < 0) THEN incarnation < ?3 ELSE incarnation >= 0 END";

// Open must return SINK_OK before LoadState or Commit is used; it leaves the handle holding the
// file's lock. LoadState reads back the marks and horizons that earlier Commit calls stored, and
// each Commit writes one plan in one transaction. Private helpers report failure as false and
// leave ending the transaction to their caller. A null m_pDb means closed.
class CSqliteSink : public CIngestSink {
  public:
    explicit CSqliteSink(const std::string& strPath) : m_strPath(strPath) {}
    ~CSqliteSink() override { Close(); }

    // SINK_RETRY means the lock is held elsewhere or the final COMMIT failed, so a later attempt
    // may succeed; SINK_FATAL covers the other failures. On both the handle is closed again, which
    // also gives up the lock.
    int Open(std::string* pstrError) override {
        Close();
        if (sqlite3_open_v2(m_strPath.c_str(), &m_pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            *pstrError = Error("open");
            // SQLite usually hands back a handle even when opening fails. It carries the error
            // text read above and still has to be closed.
            Close();
            return SINK_FATAL;
        }
        // With no wait, a file locked by another process yields SQLITE_BUSY at once, and the
        // caller decides when to try again.
        sqlite3_busy_timeout(m_pDb, 0);
        // Exclusive locking keeps the write lock from the first write on: a second
        // process on the file waits (a standby) instead of writing beside it.
        if (!Exec("PRAGMA locking_mode=EXCLUSIVE") || !Exec("PRAGMA journal_mode=WAL") ||
            !Exec("PRAGMA synchronous=FULL") || !Exec("BEGIN IMMEDIATE")) {
            // The code must be read before Close, which drops the handle it is stored in.
            const bool bBusy = sqlite3_errcode(m_pDb) == SQLITE_BUSY;
            *pstrError = bBusy ? "held by another process" : Error("open");
            Close();
            return bBusy ? SINK_RETRY : SINK_FATAL;
        }
        // The BEGIN IMMEDIATE above already holds the write lock, so no other process can create
        // tables between the count and the creation.
        int nResult = CheckLayout(pstrError);
        if (nResult == SINK_OK && !Exec("COMMIT")) {
            *pstrError = Error("layout");
            nResult = SINK_RETRY;
        }
        // Closing with the transaction still open rolls it back, so a half-made layout never stays
        // in the file.
        if (nResult != SINK_OK) Close();
        return nResult;
    }

    // May be called repeatedly: Open calls it first and the destructor last. Every method
    // finalizes its statements before it returns, so the close is not deferred by a leftover one.
    void Close() override {
        if (m_pDb == nullptr) return;
        sqlite3_close_v2(m_pDb);
        m_pDb = nullptr;
    }

    // Only tells whether the handle is open. No query is run, and a failed Commit does not change
    // the answer.
    bool Healthy() override { return m_pDb != nullptr; }
    bool Ping() override { return m_pDb != nullptr; }

    // The partition name is ignored because the lock taken in Open covers the whole file, hence
    // every partition in it.
    int TakeLease(const std::string&, std::string*) override {
        return m_pDb != nullptr ? LEASE_TAKEN : LEASE_ERROR;
    }

    // Rows are appended as they are read, and a failure midway leaves those already added. A
    // caller that retries must therefore start with empty vectors.
    int LoadState(const std::string& strPartition, std::vector<STProtoStreamRow_>* pvecStreams,
                  std::vector<STProtoSourceRow_>* pvecSources, std::string* pstrError) override {
        sqlite3_stmt* pStmt = nullptr;
        bool bOk = sqlite3_prepare_v2(m_pDb,
                                      "SELECT device, incarnation, target, mark, above FROM marks"
                                      " WHERE partition = ?1",
                                      -1, &pStmt, nullptr) == SQLITE_OK;
        if (bOk) sqlite3_bind_text(pStmt, 1, strPartition.c_str(), -1, SQLITE_TRANSIENT);
        // Starts as an error so that a failed prepare, which skips the loop, cannot pass for a
        // finished read.
        int nRc = SQLITE_ERROR;
        while (bOk && (nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
            STProtoStreamRow_ stRow;
            stRow.strSrc = Text(pStmt, 0);
            // Undoes the signed cast made on writing: 18446744073709551615 is stored as -1 and
            // comes back as the same unsigned number.
            stRow.un64Inc = static_cast<uint64_t>(sqlite3_column_int64(pStmt, 1));
            stRow.un32Target = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 2));
            stRow.un64Mark = static_cast<uint64_t>(sqlite3_column_int64(pStmt, 3));
            stRow.strAbove = Text(pStmt, 4);
            pvecStreams->push_back(std::move(stRow));
        }
        // The loop also ends on an error, so only SQLITE_DONE proves that every row was seen.
        bOk = bOk && nRc == SQLITE_DONE;
        sqlite3_finalize(pStmt);
        // If the first query failed, the second prepare is skipped and the last finalize gets this
        // null, which it ignores, instead of a statement already freed.
        pStmt = nullptr;
        bOk = bOk &&
              sqlite3_prepare_v2(m_pDb, "SELECT device, horizon FROM sources WHERE partition = ?1",
                                 -1, &pStmt, nullptr) == SQLITE_OK;
        if (bOk) sqlite3_bind_text(pStmt, 1, strPartition.c_str(), -1, SQLITE_TRANSIENT);
        while (bOk && (nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
            pvecSources->push_back(STProtoSourceRow_{
                Text(pStmt, 0), static_cast<uint64_t>(sqlite3_column_int64(pStmt, 1))});
        }
        bOk = bOk && nRc == SQLITE_DONE;
        sqlite3_finalize(pStmt);
        if (bOk) return SINK_OK;
        *pstrError = Error("reading the marks");
        return SINK_RETRY;
    }

    // Frames, marks and devices become durable together or not at all. A stored mark therefore
    // never covers frames of its plan that were lost, and after SINK_RETRY the same plan can be
    // committed again.
    int Commit(const std::string& strPartition, const STIngestPlan_& stPlan,
               std::string* pstrError) override {
        if (!Exec("BEGIN IMMEDIATE")) {
            *pstrError = Error("begin");
            return SINK_RETRY;
        }
        bool bOk = WriteRows(strPartition, stPlan) && WriteState(strPartition, stPlan) &&
                   WriteDevices(strPartition, stPlan) && Exec("COMMIT");
        if (!bOk) {
            *pstrError = Error("commit");
            // The error text is taken first, since this call replaces it. If SQLite has already
            // rolled back by itself, this one fails harmlessly and its result is ignored.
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

    // Copies the text, because SQLite's pointer is good only until the next step or finalize. NULL
    // becomes an empty string, and the copy ends at the first zero byte.
    static std::string Text(sqlite3_stmt* pStmt, int nColumn) {
        const unsigned char* pText = sqlite3_column_text(pStmt, nColumn);
        return pText != nullptr ? reinterpret_cast<const char*>(pText) : "";
    }

    std::string Error(const char* lpszWhat) {
        return m_strPath + ": " + lpszWhat + ": " +
               (m_pDb ? sqlite3_errmsg(m_pDb) : "cannot open the file");
    }

    // Inside the open transaction: makes the layout in an empty file, else checks it.
    int CheckLayout(std::string* pstrError) {
        sqlite3_stmt* pStmt = nullptr;
        // Stays -1 when the count cannot be read, which keeps an unreadable file apart from an
        // empty one; only a real 0 leads to creating tables.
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
        // A file that holds any schema object at all is never given this layout, so another
        // program's database is left as it was.
        if (nTables == 0) {
            const std::string strMake =
                std::string(kSchema) + "INSERT INTO layout(name, version) VALUES('" +
                kIngestLayoutName + "', " + std::to_string(kIngestLayoutVersion) + ");";
            if (Exec(strMake.c_str())) return SINK_OK;
            *pstrError = Error("creating the layout");
            return SINK_FATAL;
        }
        // Still -1 if there is no layout table (the prepare fails) or no row under this name; both
        // are reported as tables of another program. Versions must match exactly, so with version
        // 2 expected, 1 and 3 are both refused.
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

    // A frame whose key is already stored is skipped and its step still ends in SQLITE_DONE, so a
    // batch sent again succeeds and the first copy stays.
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
            // A statement that has been stepped refuses new bindings until it is reset. On the
            // first pass this does nothing.
            sqlite3_reset(pStmt);
            sqlite3_bind_text(pStmt, 1, stRow.strDevice.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(pStmt, 2, static_cast<int64_t>(stRow.un64Incarnation));
            sqlite3_bind_int64(pStmt, 3, stRow.un32Target);
            sqlite3_bind_int64(pStmt, 4, static_cast<int64_t>(stRow.un64Seq));
            sqlite3_bind_int64(pStmt, 5, stRow.un32MsgId);
            sqlite3_bind_int64(pStmt, 6, stRow.un32SrcId);
            sqlite3_bind_int64(pStmt, 7, stRow.n64ReceivedUs);
            sqlite3_bind_text(pStmt, 8, strPartition.c_str(), -1, SQLITE_TRANSIENT);
            // An empty payload still has a non-null data pointer, so it is stored as a zero-length
            // blob and not as NULL, which the column forbids.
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

    // All three statements are prepared before anything is written. If one fails, bOk skips the
    // loops, and the finalize calls accept the pointers that are still null.
    bool WriteState(const std::string& strPartition, const STIngestPlan_& stPlan) {
        const STProtoChanges_& stChanges = stPlan.stChanges;
        sqlite3_stmt* pPut = nullptr;
        sqlite3_stmt* pDrop = nullptr;
        sqlite3_stmt* pSource = nullptr;
        bool bOk = sqlite3_prepare_v2(m_pDb,
                                      "INSERT OR REPLACE INTO marks(partition, device, incarnation,"
                                      " target, mark, above) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                                      -1, &pPut, nullptr) == SQLITE_OK &&
                   sqlite3_prepare_v2(m_pDb, kDropBelow, -1, &pDrop, nullptr) == SQLITE_OK &&
                   sqlite3_prepare_v2(m_pDb,
                                      "INSERT OR REPLACE INTO sources(partition, device, horizon)"
                                      " VALUES(?1, ?2, ?3)",
                                      -1, &pSource, nullptr) == SQLITE_OK;
        // Retired incarnations first: a stream put by the same batch is above them.
        for (size_t i = 0; bOk && i < stChanges.vecDropBelow.size(); ++i) {
            sqlite3_reset(pDrop);
            sqlite3_bind_text(pDrop, 1, strPartition.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(pDrop, 2, stChanges.vecDropBelow[i].first.c_str(), -1,
                              SQLITE_TRANSIENT);
            // The cast can turn the bound negative, which kDropBelow allows for. For a bound of
            // 2^63, stored as the lowest signed value, a row with incarnation 5 differs in sign
            // and is non-negative, so it is deleted. For a bound of 7, a row at 2^63 differs in
            // sign but is negative, so it is kept.
            sqlite3_bind_int64(pDrop, 3, static_cast<int64_t>(stChanges.vecDropBelow[i].second));
            bOk = sqlite3_step(pDrop) == SQLITE_DONE;
        }
        // Each put replaces the stream's whole row, so mark and above have to describe its
        // complete new state, not a difference.
        for (size_t i = 0; bOk && i < stChanges.vecPut.size(); ++i) {
            const STProtoStreamRow_& stRow = stChanges.vecPut[i];
            sqlite3_reset(pPut);
            sqlite3_bind_text(pPut, 1, strPartition.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(pPut, 2, stRow.strSrc.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(pPut, 3, static_cast<int64_t>(stRow.un64Inc));
            sqlite3_bind_int64(pPut, 4, stRow.un32Target);
            sqlite3_bind_int64(pPut, 5, static_cast<int64_t>(stRow.un64Mark));
            sqlite3_bind_text(pPut, 6, stRow.strAbove.c_str(), -1, SQLITE_TRANSIENT);
            bOk = sqlite3_step(pPut) == SQLITE_DONE;
        }
        for (size_t i = 0; bOk && i < stChanges.vecSources.size(); ++i) {
            sqlite3_reset(pSource);
            sqlite3_bind_text(pSource, 1, strPartition.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(pSource, 2, stChanges.vecSources[i].strSrc.c_str(), -1,
                              SQLITE_TRANSIENT);
            sqlite3_bind_int64(pSource, 3,
                               static_cast<int64_t>(stChanges.vecSources[i].un64Horizon));
            bOk = sqlite3_step(pSource) == SQLITE_DONE;
        }
        sqlite3_finalize(pPut);
        sqlite3_finalize(pDrop);
        sqlite3_finalize(pSource);
        return bOk;
    }

    // The set folds the rows to one write per device: 500 frames from 3 devices give 3 writes. As
    // device alone is the key, a device that shows up in another partition has its row moved
    // there. A plan without rows touches no device.
    bool WriteDevices(const std::string& strPartition, const STIngestPlan_& stPlan) {
        std::set<std::string> setDevices;
        for (const STIngestRow_& stRow : stPlan.vecRows) setDevices.insert(stRow.strDevice);
        sqlite3_stmt* pStmt = nullptr;
        if (sqlite3_prepare_v2(m_pDb,
                               "INSERT OR REPLACE INTO devices(device, partition, seen_us)"
                               " VALUES(?1, ?2, ?3)",
                               -1, &pStmt, nullptr) != SQLITE_OK) {
            return false;
        }
        bool bOk = true;
        // Read once, so all devices of a batch share one time. It is the time of writing, not the
        // n64ReceivedUs of their frames.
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
    // Owned by this object. Non-null after a successful Open until Close.
    sqlite3* m_pDb = nullptr;
};

}  // namespace

// Only stores the path; the file is neither created nor locked until Open.
std::unique_ptr<CIngestSink> IngestMakeSqliteSink(const std::string& strPath) {
    return std::unique_ptr<CIngestSink>(new CSqliteSink(strPath));
}

// Accepts either URL prefix, in lower case and at the very start, or the key=value form such as
// "host=db dbname=x". An equals sign anywhere is enough, so a file path that contains one is taken
// for Postgres too.
bool IngestIsPostgres(const std::string& strDb) {
    return strDb.rfind("postgresql://", 0) == 0 || strDb.rfind("postgres://", 0) == 0 ||
           strDb.find('=') != std::string::npos;
}

// Whatever is not recognized as Postgres is used as a file path, with no check here that it is a
// usable one.
std::unique_ptr<CIngestSink> IngestMakeSink(const std::string& strDb) {
    return IngestIsPostgres(strDb) ? IngestMakePostgresSink(strDb) : IngestMakeSqliteSink(strDb);
}

}  // namespace coopkit_ingest
