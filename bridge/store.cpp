// SQLite behind the bridge: one connection, one mutex, prepared statements kept
// for the life of the connection. The rows of both boxes carry AUTOINCREMENT
// identifiers so that commit order is never reused, even once a box runs empty.
#include "bridge/store.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "bridge/store_sql.h"

namespace coopkit_bridge {

namespace {

// The layout this code reads and writes, kept in PRAGMA user_version. Layout 2 (the
// same but for the receiving state: in_stream carried a last-seen time, and there was
// no in_source) is migrated in place on open.
constexpr int kLayout = 3;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS outbox(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device TEXT NOT NULL, target INTEGER NOT NULL, inc INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " src_id INTEGER NOT NULL, msg_id INTEGER NOT NULL, crc INTEGER NOT NULL,"
    " payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS outbox_stream ON outbox(device, target, inc, seq);"
    "CREATE INDEX IF NOT EXISTS outbox_device ON outbox(device, id);"
    "CREATE TABLE IF NOT EXISTS inbox(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " src_device TEXT NOT NULL, inc INTEGER NOT NULL, src_id INTEGER NOT NULL,"
    " target INTEGER NOT NULL, msg_id INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " crc INTEGER NOT NULL, received INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS inbox_target ON inbox(target, id);"
    "CREATE INDEX IF NOT EXISTS inbox_stream ON inbox(target, src_device, inc, seq);"
    "CREATE TABLE IF NOT EXISTS in_stream(src_device TEXT NOT NULL, inc INTEGER NOT NULL,"
    " target INTEGER NOT NULL, mark INTEGER NOT NULL, above TEXT NOT NULL,"
    " PRIMARY KEY(src_device, inc, target));"
    "CREATE TABLE IF NOT EXISTS in_source(src_device TEXT PRIMARY KEY,"
    " horizon INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS aside(id INTEGER PRIMARY KEY AUTOINCREMENT, box TEXT NOT NULL,"
    " reason TEXT NOT NULL, at INTEGER NOT NULL, device TEXT NOT NULL, target INTEGER NOT NULL,"
    " inc INTEGER NOT NULL, seq INTEGER NOT NULL, src_id INTEGER NOT NULL,"
    " msg_id INTEGER NOT NULL, payload BLOB NOT NULL);";

const char* const kSyncPragma[] = {"PRAGMA synchronous=OFF", "PRAGMA synchronous=NORMAL",
                                   "PRAGMA synchronous=FULL"};

// The WAL is cut back to this after a checkpoint, so a small disk is not filled by it.
const char kJournalLimit[] = "PRAGMA journal_size_limit=4194304";

}  // namespace

using namespace store_sql;

CBridgeStore::~CBridgeStore() {
    Close();
}

int CBridgeStore::CheckLayout(std::string* pstrWhy) {
    int nLayout = -1, nTables = -1;
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(m_pDb, "PRAGMA user_version", -1, &pStmt, nullptr) == SQLITE_OK &&
        sqlite3_step(pStmt) == SQLITE_ROW) {
        nLayout = sqlite3_column_int(pStmt, 0);
    }
    sqlite3_finalize(pStmt);
    pStmt = nullptr;
    if (sqlite3_prepare_v2(m_pDb, "SELECT count(*) FROM sqlite_master", -1, &pStmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(pStmt) == SQLITE_ROW) {
        nTables = sqlite3_column_int(pStmt, 0);
    }
    sqlite3_finalize(pStmt);
    if (nLayout < 0 || nTables < 0) {
        *pstrWhy = sqlite3_errmsg(m_pDb);
        return -1;
    }
    if (nLayout == kLayout || nLayout == 2 || (nLayout == 0 && nTables == 0)) return nLayout;
    *pstrWhy =
        "not a store of this bridge's layout " + std::to_string(kLayout) + " (it has " +
        (nLayout == 0 ? std::string("an unknown layout") : "layout " + std::to_string(nLayout)) +
        "); move it away or name another file";
    return -1;
}

// Layout 2 to 3 inside the open's transaction: the stream rows keep their marks and
// the numbers above them (the protocol's windows are the same), the last-seen time is
// dropped (the old per-source bound that used it is gone); the inbox and the outbox
// are untouched, so a running device's undelivered frames stay. The incarnation
// horizons start empty: every stored stream is kept until its sender says otherwise.
bool CBridgeStore::MigrateFrom2() {
    return Exec(
        "CREATE TABLE in_stream_3(src_device TEXT NOT NULL, inc INTEGER NOT NULL,"
        " target INTEGER NOT NULL, mark INTEGER NOT NULL, above TEXT NOT NULL,"
        " PRIMARY KEY(src_device, inc, target));"
        "INSERT INTO in_stream_3(src_device, inc, target, mark, above)"
        " SELECT src_device, inc, target, mark, above FROM in_stream;"
        "DROP TABLE in_stream;"
        "ALTER TABLE in_stream_3 RENAME TO in_stream;");
}

bool CBridgeStore::Open(const std::string& strPath, const std::string& strOwnDevice,
                        int nSynchronous, uint64_t un64MaxMessages, uint64_t un64MaxBytes,
                        std::string* pstrError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb != nullptr) {
        *pstrError = "store " + strPath + ": already open";
        return false;
    }
    int nRc =
        sqlite3_open_v2(strPath.c_str(), &m_pDb,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (nRc != SQLITE_OK) {
        *pstrError =
            "store " + strPath + ": " + (m_pDb ? sqlite3_errmsg(m_pDb) : sqlite3_errstr(nRc));
        sqlite3_close(m_pDb);
        m_pDb = nullptr;
        return false;
    }
    sqlite3_busy_timeout(m_pDb, 0);
    if (nSynchronous < 0 || nSynchronous > 2) nSynchronous = 1;
    // Exclusive locking takes the write lock at the first write and keeps it: a second
    // bridge on the same file would number its messages anew and break the order.
    std::string strWhy;
    bool bOk = Exec("PRAGMA locking_mode=EXCLUSIVE");
    if (bOk) {
        // The pragma answers with the mode now in force: a file system without the
        // shared memory WAL needs would leave it at another one.
        sqlite3_stmt* pStmt = nullptr;
        bOk = sqlite3_prepare_v2(m_pDb, "PRAGMA journal_mode=WAL", -1, &pStmt, nullptr) ==
                  SQLITE_OK &&
              sqlite3_step(pStmt) == SQLITE_ROW;
        if (bOk &&
            strcmp(reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0)), "wal") != 0) {
            strWhy = std::string("the file system does not allow WAL (journal mode stays ") +
                     reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0)) + ")";
            bOk = false;
        }
        sqlite3_finalize(pStmt);
    }
    bOk = bOk && Exec(kSyncPragma[nSynchronous]) && Exec(kJournalLimit) && Exec("BEGIN IMMEDIATE");
    if (bOk) {
        const int nLayout = CheckLayout(&strWhy);
        if (nLayout == 2 && !MigrateFrom2())
            strWhy = "migrating it from layout 2: " + m_strLastError;
        if (nLayout < 0 || !strWhy.empty()) {
            Exec("ROLLBACK");
            bOk = false;
        }
    }
    uint64_t un64Incarnation = 0;
    if (bOk) {
        const std::string strSchema =
            std::string(kSchema) + "PRAGMA user_version=" + std::to_string(kLayout) + ";";
        bOk = Exec(strSchema.c_str()) && OrderedIncarnation(&un64Incarnation);
    }
    if (bOk) {
        const std::string strMeta =
            "INSERT OR REPLACE INTO meta(key, value) VALUES('incarnation', " +
            std::to_string(un64Incarnation) + ");";
        bOk = Exec(strMeta.c_str()) && Exec("COMMIT");
    }
    if (bOk) {
        m_un64MaxMessages = un64MaxMessages;
        m_un64MaxBytes = un64MaxBytes;
        m_strOwnDevice = strOwnDevice;
        m_un64Incarnation = un64Incarnation;
        bOk = LoadCounts() && StartClock();
    }
    if (!bOk) {
        if (strWhy.empty()) {
            bool bBusy =
                sqlite3_errcode(m_pDb) == SQLITE_BUSY || sqlite3_errcode(m_pDb) == SQLITE_LOCKED;
            strWhy = bBusy ? std::string("in use by another bridge") : sqlite3_errmsg(m_pDb);
        }
        *pstrError = "store " + strPath + ": " + strWhy;
        CloseLocked();
        return false;
    }
    return true;
}

void CBridgeStore::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseLocked();
}

void CBridgeStore::CloseLocked() {
    for (auto& stStmt : m_vecStmts) sqlite3_finalize(stStmt.second);
    m_vecStmts.clear();
    if (m_pDb != nullptr) sqlite3_close(m_pDb);
    m_pDb = nullptr;
}

bool CBridgeStore::IsOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pDb != nullptr;
}

uint64_t CBridgeStore::Incarnation() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_un64Incarnation;
}

bool CBridgeStore::LimitPages(uint32_t un32Pages) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr) return false;
    const std::string strSql = "PRAGMA max_page_count=" + std::to_string(un32Pages);
    return Exec(strSql.c_str());
}

std::string CBridgeStore::LastError() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strLastError;
}

void CBridgeStore::Fail() {
    if (m_pDb != nullptr) m_strLastError = sqlite3_errmsg(m_pDb);
}

bool CBridgeStore::Exec(const char* lpszSql) {
    if (sqlite3_exec(m_pDb, lpszSql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    Fail();
    return false;
}

sqlite3_stmt* CBridgeStore::Prepare(const char* lpszSql) {
    for (auto& stStmt : m_vecStmts) {
        if (stStmt.first == lpszSql) return stStmt.second;
    }
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(m_pDb, lpszSql, -1, &pStmt, nullptr) != SQLITE_OK) {
        Fail();
        return nullptr;
    }
    m_vecStmts.emplace_back(lpszSql, pStmt);
    return pStmt;
}

bool CBridgeStore::Commit() {
    if (Exec("COMMIT")) return true;
    Rollback();
    return false;
}

void CBridgeStore::Rollback() {
    // The failure's own text stays; the rollback's would only say "no transaction".
    std::string strKept = m_strLastError;
    Exec("ROLLBACK");
    m_strLastError = strKept;
}

bool CBridgeStore::LoadCounts() {
    static const char kOut[] = "SELECT count(*), coalesce(sum(length(payload)), 0) FROM outbox";
    static const char kIn[] = "SELECT count(*), coalesce(sum(length(payload)), 0) FROM inbox";
    static const char kAside[] = "SELECT count(*), 0 FROM aside";
    for (const char* lpszSql : {kOut, kIn, kAside}) {
        sqlite3_stmt* pStmt = Prepare(lpszSql);
        if (pStmt == nullptr) return false;
        CStmtScope scope(pStmt);
        if (sqlite3_step(pStmt) != SQLITE_ROW) return false;
        uint64_t un64Count = ColumnU64(pStmt, 0);
        uint64_t un64Bytes = ColumnU64(pStmt, 1);
        if (lpszSql == kOut) {
            m_un64OutCount = un64Count;
            m_un64OutBytes = un64Bytes;
        } else if (lpszSql == kIn) {
            m_un64InCount = un64Count;
            m_un64InBytes = un64Bytes;
        } else {
            m_un64Aside = un64Count;
        }
    }
    return true;
}

// The store's clock resumes where it was last written unless the wall clock is ahead
// (the time the bridge was down): see ClockSec.
bool CBridgeStore::StartClock() {
    static const char kSelect[] = "SELECT value FROM meta WHERE key = 'clock'";
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    int64_t n64Stored = 0;
    const int nRc = sqlite3_step(pStmt);
    if (nRc == SQLITE_ROW) {
        n64Stored = sqlite3_column_int64(pStmt, 0);
    } else if (nRc != SQLITE_DONE) {
        return false;
    }
    m_n64ClockBaseSec = std::max(n64Stored, BridgeNowSec());
    m_n64ClockSteadyUs = BridgeSteadyUs();
    return true;
}

int64_t CBridgeStore::ClockSec() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ClockSecLocked();
}

int64_t CBridgeStore::ClockSecLocked() const {
    return m_n64ClockBaseSec + (BridgeSteadyUs() - m_n64ClockSteadyUs) / 1000000;
}

bool CBridgeStore::SetAside(bool bOutbox, int64_t n64Id, const std::string& strReason) {
    static const char kCopyOut[] =
        "INSERT INTO aside(box, reason, at, device, target, inc, seq, src_id, msg_id, payload)"
        " SELECT 'outbox', ?2, ?3, device, target, inc, seq, src_id, msg_id, payload"
        " FROM outbox WHERE id = ?1";
    static const char kCopyIn[] =
        "INSERT INTO aside(box, reason, at, device, target, inc, seq, src_id, msg_id, payload)"
        " SELECT 'inbox', ?2, ?3, src_device, target, inc, seq, src_id, msg_id, payload"
        " FROM inbox WHERE id = ?1";
    static const char kDeleteOut[] = "DELETE FROM outbox WHERE id = ?1 RETURNING length(payload)";
    static const char kDeleteIn[] = "DELETE FROM inbox WHERE id = ?1 RETURNING length(payload)";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr || !Begin()) return false;
    sqlite3_stmt* pCopy = Prepare(bOutbox ? kCopyOut : kCopyIn);
    sqlite3_stmt* pDelete = Prepare(bOutbox ? kDeleteOut : kDeleteIn);
    if (pCopy == nullptr || pDelete == nullptr) {
        Rollback();
        return false;
    }
    uint64_t un64Gone = 0, un64Bytes = 0;
    bool bOk;
    {
        CStmtScope scope(pCopy);
        sqlite3_bind_int64(pCopy, 1, n64Id);
        sqlite3_bind_text(pCopy, 2, strReason.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(pCopy, 3, BridgeNowSec());
        bOk = sqlite3_step(pCopy) == SQLITE_DONE;
    }
    if (bOk) {
        CStmtScope scope(pDelete);
        sqlite3_bind_int64(pDelete, 1, n64Id);
        bOk = StepDelete(pDelete, &un64Gone, &un64Bytes);
    }
    if (!bOk) {
        Fail();
        Rollback();
        return false;
    }
    if (!Commit()) return false;
    (bOutbox ? m_un64OutCount : m_un64InCount) -= un64Gone;
    (bOutbox ? m_un64OutBytes : m_un64InBytes) -= un64Bytes;
    m_un64Aside += un64Gone;
    return true;
}

uint64_t CBridgeStore::AsideCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_un64Aside;
}

bool CBridgeStore::Checkpoint() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr) return false;
    int nRc =
        sqlite3_wal_checkpoint_v2(m_pDb, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (nRc != SQLITE_OK) Fail();
    return nRc == SQLITE_OK;
}

uint64_t CBridgeStore::OutboxCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_un64OutCount;
}

uint64_t CBridgeStore::InboxCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_un64InCount;
}

}  // namespace coopkit_bridge
