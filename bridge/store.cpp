// SQLite behind the bridge: one connection for every read and write, behind one
// mutex, prepared statements kept for the life of the connection; a second one only
// for checkpoints, on a thread of its own. The rows of both boxes carry AUTOINCREMENT
// identifiers so that commit order is never reused, even once a box runs empty.
#include "bridge/store.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Indexed by Open's nSynchronous, which must lie in 0 to 2. In WAL mode NORMAL can lose the latest
// commits on a power cut but keeps the file consistent; FULL syncs the WAL at each commit.
const char* const kSyncPragma[] = {"PRAGMA synchronous=OFF", "PRAGMA synchronous=NORMAL",
                                   "PRAGMA synchronous=FULL"};

// The WAL is cut back to this when it starts again from its beginning, so a small
// disk is not filled by it.
const char kJournalLimit[] = "PRAGMA journal_size_limit=4194304";
// How long a commit waits for a restarting checkpoint under way, and such a checkpoint
// for the commit under way: the checkpoints' connection is the only other holder of
// the write lock, since the file lock keeps other processes out. As long as the disk
// may take to sync; a commit that gives up fails.
constexpr int kWriterWaitMs = 60000;
constexpr int kCheckpointWaitMs = 60000;
// The checkpoint thread looks this often, and sooner each time the WAL has grown by
// kWakePages pages (1 MiB) since it was last woken.
constexpr int kCheckpointEveryMs = 10000;
constexpr int kWakePages = 256;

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
    // One bridge per file: a second would number its messages anew and break the
    // order. A lock of the file's own (flock), not SQLite's exclusive locking mode,
    // which would keep the checkpoints' connection out too.
    m_nLockFd = open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_nLockFd < 0) {
        *pstrError = "store " + strPath + ": " + strerror(errno);
        return false;
    }
    if (flock(m_nLockFd, LOCK_EX | LOCK_NB) != 0) {
        *pstrError = "store " + strPath + ": " +
                     (errno == EWOULDBLOCK ? std::string("in use by another bridge")
                                           : std::string(strerror(errno)));
        close(m_nLockFd);
        m_nLockFd = -1;
        return false;
    }
    m_strPath = strPath;
    int nRc =
        sqlite3_open_v2(strPath.c_str(), &m_pDb,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (nRc != SQLITE_OK) {
        *pstrError =
            "store " + strPath + ": " + (m_pDb ? sqlite3_errmsg(m_pDb) : sqlite3_errstr(nRc));
        sqlite3_close(m_pDb);
        m_pDb = nullptr;
        CloseLocked();
        return false;
    }
    sqlite3_busy_timeout(m_pDb, kWriterWaitMs);
    if (nSynchronous < 0 || nSynchronous > 2) nSynchronous = 1;
    std::string strWhy;
    bool bOk = true;
    {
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
    // After each commit: a WAL that has grown by kWakePages wakes the checkpoint thread
    // at once. Checkpoints are that thread's work, never a commit's: this hook takes
    // the place of SQLite's own, which would checkpoint inside the commit.
    if (bOk) sqlite3_wal_hook(m_pDb, &CBridgeStore::OnWalCommit, this);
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
    if (bOk) {
        bOk = sqlite3_open_v2(strPath.c_str(), &m_pCheckpointDb,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
        // A connection learns the file's journal mode at its first read; until then a
        // checkpoint on it finds no WAL and does nothing.
        bOk = bOk && sqlite3_exec(m_pCheckpointDb, "PRAGMA journal_mode=WAL", nullptr, nullptr,
                                  nullptr) == SQLITE_OK;
        if (bOk) {
            sqlite3_busy_timeout(m_pCheckpointDb, kCheckpointWaitMs);
            m_bCheckpointStop = false;
            m_nPagesAtWake = 0;
            // The store's thread takes none of the host's signals: they are the host's
            // threads' to take. It starts with all of them blocked.
            sigset_t setAll, setBefore;
            sigfillset(&setAll);
            pthread_sigmask(SIG_BLOCK, &setAll, &setBefore);
            m_threadCheckpoint = std::thread(&CBridgeStore::CheckpointLoop, this);
            pthread_sigmask(SIG_SETMASK, &setBefore, nullptr);
        } else if (m_pCheckpointDb != nullptr) {
            strWhy = std::string("its checkpoint connection: ") + sqlite3_errmsg(m_pCheckpointDb);
        }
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
    StopCheckpoints();
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseLocked();
}

void CBridgeStore::CloseLocked() {
    // The checkpoints' connection first: the last connection to close writes the WAL
    // back and removes it. The file lock last, once SQLite holds nothing of the file.
    {
        std::lock_guard<std::mutex> lockDb(m_mutexCheckpointDb);
        if (m_pCheckpointDb != nullptr) sqlite3_close(m_pCheckpointDb);
        m_pCheckpointDb = nullptr;
    }
    for (auto& stStmt : m_vecStmts) sqlite3_finalize(stStmt.second);
    m_vecStmts.clear();
    if (m_pDb != nullptr) sqlite3_close(m_pDb);
    m_pDb = nullptr;
    if (m_nLockFd >= 0) close(m_nLockFd);
    m_nLockFd = -1;
}

void CBridgeStore::StopCheckpoints() {
    {
        std::lock_guard<std::mutex> lock(m_mutexCheckpoint);
        m_bCheckpointStop = true;
    }
    m_condCheckpoint.notify_all();
    if (m_threadCheckpoint.joinable()) m_threadCheckpoint.join();
}

// A passive checkpoint copies what the WAL holds into the file while commits go on
// (the disk sync it ends with can take hundreds of milliseconds on a busy disk; on the
// commits' connection every frame would wait that long). Commits during the copy keep
// the WAL from starting again from its beginning, so past kWalRestartBytes a restarting
// checkpoint waits for the commit under way and holds the next ones while it copies
// what came during the passive one, which is little.
void CBridgeStore::CheckpointLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutexCheckpoint);
            m_condCheckpoint.wait_for(lock, std::chrono::milliseconds(kCheckpointEveryMs), [this] {
                return m_bCheckpointStop || m_bCheckpointWanted.load();
            });
            if (m_bCheckpointStop) return;
            m_bCheckpointWanted = false;
        }
        CheckpointOnce(SQLITE_CHECKPOINT_PASSIVE);
        struct stat stWal;
        if (stat((m_strPath + "-wal").c_str(), &stWal) == 0 && stWal.st_size > kWalRestartBytes) {
            CheckpointOnce(SQLITE_CHECKPOINT_RESTART);
        }
    }
}

// On the committing thread (under m_mutex), which must not wait here: a flag and a
// notification, no lock (a wake-up lost to the race is made good by the next one, or by
// the loop's own look).
int CBridgeStore::OnWalCommit(void* pStore, sqlite3*, const char*, int nPages) {
    auto* pThis = static_cast<CBridgeStore*>(pStore);
    // nPages counts from the WAL's last start: fewer than last time means it started
    // again.
    if (nPages < pThis->m_nPagesAtWake) pThis->m_nPagesAtWake = 0;
    if (nPages - pThis->m_nPagesAtWake >= kWakePages) {
        pThis->m_nPagesAtWake = nPages;
        pThis->m_bCheckpointWanted = true;
        pThis->m_condCheckpoint.notify_one();
    }
    return SQLITE_OK;
}

bool CBridgeStore::CheckpointOnce(int nMode) {
    // One thread at a time on the checkpoints' connection; never m_mutex, which the
    // commits need meanwhile.
    std::lock_guard<std::mutex> lock(m_mutexCheckpointDb);
    if (m_pCheckpointDb == nullptr) return false;
    return sqlite3_wal_checkpoint_v2(m_pCheckpointDb, nullptr, nMode, nullptr, nullptr) ==
           SQLITE_OK;
}

bool CBridgeStore::IsOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pDb != nullptr;
}

uint64_t CBridgeStore::Incarnation() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_un64Incarnation;
}

// Caps the size of the database file; a write that needs more pages then fails with SQLite's
// "full" error and is rolled back like other failures. SQLite does not set the cap below the
// file's present size.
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

// Copies SQLite's text for the latest error. It must run right after the failing call and before
// Rollback, because the next call on the connection replaces that text.
void CBridgeStore::Fail() {
    if (m_pDb != nullptr) m_strLastError = sqlite3_errmsg(m_pDb);
}

// Needs m_mutex held and an open connection. The text may hold several statements, as the schema
// does; SQLite stops at the first one that fails, so such a text belongs inside a transaction.
bool CBridgeStore::Exec(const char* lpszSql) {
    if (sqlite3_exec(m_pDb, lpszSql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    Fail();
    return false;
}

// Compiles a text at its first use and returns the kept statement afterwards. The statement stays
// owned by m_vecStmts until CloseLocked: callers must not finalize it, and they wrap its use in a
// CStmtScope so that the next user finds it reset.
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

// A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so it is
// rolled back here. Callers change their counters and maps only after this returned true, which
// keeps memory in step with the file.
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

// Counts the tables once at Open. From then on the members are adjusted with each committed
// change, so the limit checks and the count getters need no query.
bool CBridgeStore::LoadCounts() {
    // The sum over an empty table is NULL; coalesce turns it into 0.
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
        // Compares addresses, not text. That works because the loop runs over these very arrays.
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

// Moves a frame out of its box into the aside table. Copy and delete share one transaction, so the
// frame is not lost between them and does not stand in both. The checksum is not copied, as aside
// has no column for it. An id that is gone copies and deletes nothing, and the call still returns
// true with the counters unchanged.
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
        // SQLITE_TRANSIENT lets SQLite keep its own copy of the reason.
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
    return CheckpointOnce(SQLITE_CHECKPOINT_TRUNCATE);
}

// Answers from the counter, which follows the committed state; the lock is needed because another
// thread may be changing it.
uint64_t CBridgeStore::OutboxCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_un64OutCount;
}

uint64_t CBridgeStore::InboxCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_un64InCount;
}

}  // namespace coopkit_bridge
