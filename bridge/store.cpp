// SQLite behind the bridge: one connection, one mutex, prepared statements kept
// for the life of the connection. The rows of both boxes carry AUTOINCREMENT
// identifiers so that commit order is never reused, even once a box runs empty.
#include "bridge/store.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"

namespace coopkit_bridge {

namespace {

// The layout this code reads and writes, kept in PRAGMA user_version.
constexpr int kLayout = 2;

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
    " seen INTEGER NOT NULL, PRIMARY KEY(src_device, inc, target));"
    "CREATE TABLE IF NOT EXISTS aside(id INTEGER PRIMARY KEY AUTOINCREMENT, box TEXT NOT NULL,"
    " reason TEXT NOT NULL, at INTEGER NOT NULL, device TEXT NOT NULL, target INTEGER NOT NULL,"
    " inc INTEGER NOT NULL, seq INTEGER NOT NULL, src_id INTEGER NOT NULL,"
    " msg_id INTEGER NOT NULL, payload BLOB NOT NULL);";

const char* const kSyncPragma[] = {"PRAGMA synchronous=OFF", "PRAGMA synchronous=NORMAL",
                                   "PRAGMA synchronous=FULL"};

// The WAL is cut back to this after a checkpoint, so a small disk is not filled by it.
const char kJournalLimit[] = "PRAGMA journal_size_limit=4194304";

// Resets a kept statement when the scope ends, so it holds no read lock.
class CStmtScope {
  public:
    explicit CStmtScope(sqlite3_stmt* pStmt) : m_pStmt(pStmt) {}
    ~CStmtScope() {
        if (m_pStmt != nullptr) {
            sqlite3_reset(m_pStmt);
            sqlite3_clear_bindings(m_pStmt);
        }
    }
    CStmtScope(const CStmtScope&) = delete;
    CStmtScope& operator=(const CStmtScope&) = delete;

  private:
    sqlite3_stmt* m_pStmt;
};

std::string ColumnText(sqlite3_stmt* pStmt, int nCol) {
    const unsigned char* pText = sqlite3_column_text(pStmt, nCol);
    return pText ? std::string(reinterpret_cast<const char*>(pText)) : std::string();
}

std::string ColumnBlob(sqlite3_stmt* pStmt, int nCol) {
    const void* pBlob = sqlite3_column_blob(pStmt, nCol);
    int nLen = sqlite3_column_bytes(pStmt, nCol);
    return pBlob && nLen > 0 ? std::string(static_cast<const char*>(pBlob), nLen) : std::string();
}

void BindBlob(sqlite3_stmt* pStmt, int nCol, const std::string& strData) {
    // An empty payload is stored as an empty blob, never as NULL.
    sqlite3_bind_blob(pStmt, nCol, strData.empty() ? "" : strData.data(),
                      static_cast<int>(strData.size()), SQLITE_STATIC);
}

void BindU64(sqlite3_stmt* pStmt, int nCol, uint64_t un64Value) {
    sqlite3_bind_int64(pStmt, nCol, static_cast<int64_t>(un64Value));
}

uint64_t ColumnU64(sqlite3_stmt* pStmt, int nCol) {
    return static_cast<uint64_t>(sqlite3_column_int64(pStmt, nCol));
}

// Steps a "DELETE ... RETURNING length(payload)" statement to its end, adding the rows
// it removed and their payload bytes; true when it ran to the end.
bool StepDelete(sqlite3_stmt* pStmt, uint64_t* pun64Rows, uint64_t* pun64Bytes) {
    int nRc;
    while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        ++*pun64Rows;
        *pun64Bytes += static_cast<uint64_t>(sqlite3_column_int64(pStmt, 0));
    }
    return nRc == SQLITE_DONE;
}

uint64_t NewIncarnation() {
    std::random_device device;
    uint64_t un64Value = 0;
    while (un64Value == 0) {
        un64Value = (static_cast<uint64_t>(device()) << 32) ^ device();
        un64Value ^= static_cast<uint64_t>(BridgeNowUs());
        un64Value &= 0x7FFFFFFFFFFFFFFFULL;  // kept as a signed SQLite integer
    }
    return un64Value;
}

}  // namespace

CBridgeStore::~CBridgeStore() {
    Close();
}

bool CBridgeStore::CheckLayout(std::string* pstrWhy) {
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
        return false;
    }
    if (nLayout == kLayout || (nLayout == 0 && nTables == 0)) return true;
    *pstrWhy =
        "not a store of this bridge's layout " + std::to_string(kLayout) + " (it has " +
        (nLayout == 0 ? std::string("an unknown layout") : "layout " + std::to_string(nLayout)) +
        "); move it away or name another file";
    return false;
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
    if (bOk && !CheckLayout(&strWhy)) {
        Exec("ROLLBACK");
        bOk = false;
    }
    const uint64_t un64Incarnation = NewIncarnation();
    if (bOk) {
        const std::string strMeta =
            std::string(kSchema) + "PRAGMA user_version=" + std::to_string(kLayout) +
            ";INSERT OR REPLACE INTO meta(key, value) VALUES('incarnation', " +
            std::to_string(un64Incarnation) + ");";
        bOk = Exec(strMeta.c_str()) && Exec("COMMIT");
    }
    if (bOk) {
        m_un64MaxMessages = un64MaxMessages;
        m_un64MaxBytes = un64MaxBytes;
        m_strOwnDevice = strOwnDevice;
        m_un64Incarnation = un64Incarnation;
        m_mapNextSeq.clear();
        bOk = LoadCounts() && LoadStreams();
        if (!bOk && strWhy.empty()) strWhy = "its stream table does not read back";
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
    m_mapStreams.clear();
    m_mapNextSeq.clear();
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

bool CBridgeStore::LoadStreams() {
    static const char kSelect[] =
        "SELECT src_device, inc, target, mark, above, seen FROM in_stream";
    m_mapStreams.clear();
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    int nRc;
    while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        STStream_ stStream;
        if (!stStream.window.Load(ColumnU64(pStmt, 3), ColumnText(pStmt, 4))) return false;
        stStream.n64SeenSec = sqlite3_column_int64(pStmt, 5);
        TStreamKey_ stKey(ColumnText(pStmt, 0), ColumnU64(pStmt, 1),
                          static_cast<uint32_t>(sqlite3_column_int64(pStmt, 2)));
        m_mapStreams.emplace(std::move(stKey), std::move(stStream));
    }
    return nRc == SQLITE_DONE;
}

bool CBridgeStore::AppendOutbound(std::vector<STOutFrame_>* pvecFrames,
                                  std::vector<bool>* pvecAccepted) {
    static const char kInsert[] =
        "INSERT INTO outbox(device, target, inc, seq, src_id, msg_id, crc, payload)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecAccepted->assign(pvecFrames->size(), false);
    if (m_pDb == nullptr) {
        m_strLastError = "store not open";
        return false;
    }
    if (!Begin()) return false;
    sqlite3_stmt* pInsert = Prepare(kInsert);
    if (pInsert == nullptr) {
        Rollback();
        return false;
    }
    uint64_t un64Count = m_un64OutCount, un64Bytes = m_un64OutBytes;
    std::vector<bool> vecAccepted(pvecFrames->size(), false);
    for (size_t i = 0; i < pvecFrames->size(); ++i) {
        STOutFrame_& stFrame = (*pvecFrames)[i];
        if (un64Count + 1 > m_un64MaxMessages ||
            un64Bytes + stFrame.strPayload.size() > m_un64MaxBytes) {
            continue;
        }
        // Numbers are taken for good, also when this transaction fails: one number of
        // an incarnation never stands for two frames.
        uint64_t& un64Next = m_mapNextSeq[{stFrame.strDevice, stFrame.un32Target}];
        stFrame.un64Incarnation = m_un64Incarnation;
        stFrame.un64Seq = ++un64Next;
        STFrameHead_ stHead;
        stHead.strSrcDevice = m_strOwnDevice;
        stHead.strDstDevice = stFrame.strDevice;
        stHead.un32Target = stFrame.un32Target;
        stHead.un64Incarnation = stFrame.un64Incarnation;
        stHead.un64Seq = stFrame.un64Seq;
        stHead.un32MsgId = stFrame.un32MsgId;
        stHead.un32SrcId = stFrame.un32SrcId;
        stFrame.un32Crc = BridgeFrameChecksum(stHead, stFrame.strPayload);
        CStmtScope scope(pInsert);
        sqlite3_bind_text(pInsert, 1, stFrame.strDevice.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(pInsert, 2, stFrame.un32Target);
        BindU64(pInsert, 3, stFrame.un64Incarnation);
        BindU64(pInsert, 4, stFrame.un64Seq);
        sqlite3_bind_int64(pInsert, 5, stFrame.un32SrcId);
        sqlite3_bind_int64(pInsert, 6, stFrame.un32MsgId);
        sqlite3_bind_int64(pInsert, 7, stFrame.un32Crc);
        BindBlob(pInsert, 8, stFrame.strPayload);
        if (sqlite3_step(pInsert) != SQLITE_DONE) {
            Fail();
            Rollback();
            return false;
        }
        stFrame.n64Id = sqlite3_last_insert_rowid(m_pDb);
        vecAccepted[i] = true;
        ++un64Count;
        un64Bytes += stFrame.strPayload.size();
    }
    if (!Commit()) return false;
    m_un64OutCount = un64Count;
    m_un64OutBytes = un64Bytes;
    *pvecAccepted = vecAccepted;
    return true;
}

bool CBridgeStore::OutboxDevices(std::vector<std::string>* pvecDevices) {
    static const char kSelect[] = "SELECT DISTINCT device FROM outbox";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecDevices->clear();
    if (m_pDb == nullptr) return false;
    if (m_un64OutCount == 0) return true;
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    int nRc;
    while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) pvecDevices->push_back(ColumnText(pStmt, 0));
    return nRc == SQLITE_DONE;
}

void CBridgeStore::ReadOutFrame(sqlite3_stmt* pStmt, STOutFrame_* pFrame) {
    pFrame->n64Id = sqlite3_column_int64(pStmt, 0);
    pFrame->strDevice = ColumnText(pStmt, 1);
    pFrame->un32Target = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 2));
    pFrame->un64Incarnation = ColumnU64(pStmt, 3);
    pFrame->un64Seq = ColumnU64(pStmt, 4);
    pFrame->un32SrcId = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 5));
    pFrame->un32MsgId = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 6));
    pFrame->un32Crc = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 7));
    pFrame->strPayload = ColumnBlob(pStmt, 8);
    pFrame->un64Floor = ColumnU64(pStmt, 9);
}

// The floor: the stream's lowest number still held, found through the stream index.
#define COOPKIT_OUT_COLUMNS                                                               \
    "SELECT id, device, target, inc, seq, src_id, msg_id, crc, payload,"                  \
    " (SELECT min(b.seq) FROM outbox b WHERE b.device = a.device AND b.target = a.target" \
    " AND b.inc = a.inc) FROM outbox a"

bool CBridgeStore::LoadOutbound(const std::string& strDevice, int64_t n64AfterId, size_t unMax,
                                std::vector<STOutFrame_>* pvecFrames) {
    static const char kSelect[] =
        COOPKIT_OUT_COLUMNS " WHERE device = ?1 AND id > ?2 ORDER BY id LIMIT ?3";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecFrames->clear();
    if (m_pDb == nullptr) return false;
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    sqlite3_bind_text(pStmt, 1, strDevice.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(pStmt, 2, n64AfterId);
    sqlite3_bind_int64(pStmt, 3, static_cast<int64_t>(unMax));
    int nRc;
    while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        STOutFrame_ stFrame;
        ReadOutFrame(pStmt, &stFrame);
        pvecFrames->push_back(std::move(stFrame));
    }
    if (nRc != SQLITE_DONE) Fail();
    return nRc == SQLITE_DONE;
}

bool CBridgeStore::LoadOutboundRows(const std::vector<int64_t>& vecIds,
                                    std::vector<STOutFrame_>* pvecFrames) {
    static const char kSelect[] = COOPKIT_OUT_COLUMNS " WHERE id = ?1";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecFrames->clear();
    if (m_pDb == nullptr) return false;
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    for (int64_t n64Id : vecIds) {
        CStmtScope scope(pStmt);
        sqlite3_bind_int64(pStmt, 1, n64Id);
        int nRc = sqlite3_step(pStmt);
        if (nRc == SQLITE_ROW) {
            STOutFrame_ stFrame;
            ReadOutFrame(pStmt, &stFrame);
            pvecFrames->push_back(std::move(stFrame));
        } else if (nRc != SQLITE_DONE) {
            Fail();
            return false;
        }
    }
    return true;
}

#undef COOPKIT_OUT_COLUMNS

// A receipt line covers only numbers this store handed out: of this incarnation up
// to the last one taken; of an earlier one (whose numbering is gone) at most a window
// above the highest still held, as a stream never runs further ahead of its floor.
// A line beyond is not one its receiver wrote (a forged mark), and removes nothing.
bool CBridgeStore::ReceiptLineSent(const std::string& strDevice, const STReceiptStream_& stLine) {
    static const char kTop[] =
        "SELECT MAX(seq) FROM outbox WHERE device = ?1 AND target = ?2 AND inc = ?3";
    uint64_t un64Highest = stLine.un64Mark;
    for (const auto& stRange : stLine.vecAbove) un64Highest = std::max(un64Highest, stRange.second);
    if (stLine.un64Incarnation == m_un64Incarnation) {
        auto it = m_mapNextSeq.find({strDevice, stLine.un32Target});
        return un64Highest <= (it == m_mapNextSeq.end() ? 0 : it->second);
    }
    sqlite3_stmt* pStmt = Prepare(kTop);
    if (pStmt == nullptr) return true;  // the delete reports the store's fault
    CStmtScope scope(pStmt);
    sqlite3_bind_text(pStmt, 1, strDevice.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(pStmt, 2, stLine.un32Target);
    BindU64(pStmt, 3, stLine.un64Incarnation);
    if (sqlite3_step(pStmt) != SQLITE_ROW || sqlite3_column_type(pStmt, 0) == SQLITE_NULL) {
        return true;  // nothing held of it: nothing to remove either way
    }
    const uint64_t un64Held = ColumnU64(pStmt, 0);
    return un64Highest <= un64Held || un64Highest - un64Held < CSeqWindow::kSpan;
}

bool CBridgeStore::RemoveReceipted(const std::string& strDevice,
                                   const std::vector<STReceiptStream_>& vecStreams,
                                   std::vector<int64_t>* pvecRemoved) {
    static const char kDelete[] =
        "DELETE FROM outbox WHERE device = ?1 AND target = ?2 AND inc = ?3 AND seq >= ?4"
        " AND seq <= ?5 RETURNING id, length(payload)";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecRemoved->clear();
    if (m_pDb == nullptr || !Begin()) return false;
    sqlite3_stmt* pStmt = Prepare(kDelete);
    if (pStmt == nullptr) {
        Rollback();
        return false;
    }
    std::vector<int64_t> vecRemoved;
    uint64_t un64Bytes = 0;
    for (const STReceiptStream_& stStream : vecStreams) {
        if (!ReceiptLineSent(strDevice, stStream)) {
            ++m_un64ReceiptLinesRefused;
            continue;
        }
        VecRanges_ vecRanges = stStream.vecAbove;
        if (stStream.un64Mark > 0) vecRanges.emplace_back(1, stStream.un64Mark);
        for (const auto& [un64Low, un64High] : vecRanges) {
            CStmtScope scope(pStmt);
            sqlite3_bind_text(pStmt, 1, strDevice.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(pStmt, 2, stStream.un32Target);
            BindU64(pStmt, 3, stStream.un64Incarnation);
            BindU64(pStmt, 4, un64Low);
            BindU64(pStmt, 5, un64High);
            int nRc;
            while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
                vecRemoved.push_back(sqlite3_column_int64(pStmt, 0));
                un64Bytes += ColumnU64(pStmt, 1);
            }
            if (nRc != SQLITE_DONE) {
                Fail();
                Rollback();
                return false;
            }
        }
    }
    if (!Commit()) return false;
    m_un64OutCount -= vecRemoved.size();
    m_un64OutBytes -= un64Bytes;
    pvecRemoved->swap(vecRemoved);
    return true;
}

int CBridgeStore::AcceptInbound(STInFrame_* pFrame, uint64_t un64Floor, bool bRecordOnly) {
    static const char kPutStream[] =
        "INSERT OR REPLACE INTO in_stream(src_device, inc, target, mark, above, seen)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
    static const char kDropInc[] = "DELETE FROM in_stream WHERE src_device = ?1 AND inc = ?2";
    static const char kInsert[] =
        "INSERT INTO inbox(src_device, inc, src_id, target, msg_id, seq, crc, received, payload)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr) {
        m_strLastError = "store not open";
        return STORE_IN_ERROR;
    }
    const TStreamKey_ stKey(pFrame->strSrcDevice, pFrame->un64Incarnation, pFrame->un32Target);
    auto itStream = m_mapStreams.find(stKey);
    STStream_ stStream;
    if (itStream != m_mapStreams.end()) {
        stStream = itStream->second;
    } else if (un64Floor > 1 && un64Floor <= pFrame->un64Seq) {
        stStream.window.StartAt(un64Floor);
    }
    switch (stStream.window.Check(pFrame->un64Seq)) {
        case WINDOW_DUPLICATE:
            return STORE_IN_DUPLICATE;
        case WINDOW_TOO_FAR:
            return STORE_IN_TOO_FAR;
        default:
            break;
    }
    if (!bRecordOnly && (m_un64InCount + 1 > m_un64MaxMessages ||
                         m_un64InBytes + pFrame->strPayload.size() > m_un64MaxBytes)) {
        return STORE_IN_FULL;
    }
    // A new incarnation beyond the bound pushes out an old one: complete ones first,
    // then the one heard of longest ago.
    uint64_t un64Victim = 0;
    if (itStream == m_mapStreams.end()) {
        std::map<uint64_t, std::pair<bool, int64_t>> mapIncs;  // inc -> (complete, last seen)
        for (auto it = m_mapStreams.lower_bound(TStreamKey_(pFrame->strSrcDevice, 0, 0));
             it != m_mapStreams.end() && std::get<0>(it->first) == pFrame->strSrcDevice; ++it) {
            auto& stInc =
                mapIncs.emplace(std::get<1>(it->first), std::make_pair(true, 0)).first->second;
            stInc.first = stInc.first && it->second.window.Complete();
            stInc.second = std::max(stInc.second, it->second.n64SeenSec);
        }
        if (mapIncs.count(pFrame->un64Incarnation) == 0 &&
            mapIncs.size() >= kIncarnationsPerSource) {
            std::pair<bool, int64_t> stBest(false, INT64_MAX);
            for (const auto& [un64Inc, stInc] : mapIncs) {
                std::pair<bool, int64_t> stRank(!stInc.first, stInc.second);
                if (un64Victim == 0 || stRank < stBest) {
                    stBest = stRank;
                    un64Victim = un64Inc;
                }
            }
        }
    }
    if (!Begin()) return STORE_IN_ERROR;
    sqlite3_stmt* pPut = Prepare(kPutStream);
    sqlite3_stmt* pDrop = Prepare(kDropInc);
    sqlite3_stmt* pInsert = Prepare(kInsert);
    if (pPut == nullptr || pDrop == nullptr || pInsert == nullptr) {
        Rollback();
        return STORE_IN_ERROR;
    }
    bool bOk = true;
    if (un64Victim != 0) {
        CStmtScope scope(pDrop);
        sqlite3_bind_text(pDrop, 1, pFrame->strSrcDevice.c_str(), -1, SQLITE_STATIC);
        BindU64(pDrop, 2, un64Victim);
        bOk = sqlite3_step(pDrop) == SQLITE_DONE;
    }
    if (bOk && !bRecordOnly) {
        CStmtScope scope(pInsert);
        sqlite3_bind_text(pInsert, 1, pFrame->strSrcDevice.c_str(), -1, SQLITE_STATIC);
        BindU64(pInsert, 2, pFrame->un64Incarnation);
        sqlite3_bind_int64(pInsert, 3, pFrame->un32SrcId);
        sqlite3_bind_int64(pInsert, 4, pFrame->un32Target);
        sqlite3_bind_int64(pInsert, 5, pFrame->un32MsgId);
        BindU64(pInsert, 6, pFrame->un64Seq);
        sqlite3_bind_int64(pInsert, 7, pFrame->un32Crc);
        sqlite3_bind_int64(pInsert, 8, pFrame->n64Received);
        BindBlob(pInsert, 9, pFrame->strPayload);
        bOk = sqlite3_step(pInsert) == SQLITE_DONE;
        pFrame->n64Id = sqlite3_last_insert_rowid(m_pDb);
    }
    if (bOk) {
        stStream.window.Add(pFrame->un64Seq, BridgeNowUs());
        stStream.n64SeenSec = pFrame->n64Received;
        const std::string strAbove = stStream.window.AboveText();
        CStmtScope scope(pPut);
        sqlite3_bind_text(pPut, 1, pFrame->strSrcDevice.c_str(), -1, SQLITE_STATIC);
        BindU64(pPut, 2, pFrame->un64Incarnation);
        sqlite3_bind_int64(pPut, 3, pFrame->un32Target);
        BindU64(pPut, 4, stStream.window.Mark());
        sqlite3_bind_text(pPut, 5, strAbove.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(pPut, 6, stStream.n64SeenSec);
        bOk = sqlite3_step(pPut) == SQLITE_DONE;
    }
    if (!bOk) {
        Fail();
        Rollback();
        return STORE_IN_ERROR;
    }
    if (!Commit()) return STORE_IN_ERROR;
    if (un64Victim != 0) {
        for (auto it = m_mapStreams.lower_bound(TStreamKey_(pFrame->strSrcDevice, un64Victim, 0));
             it != m_mapStreams.end() && std::get<0>(it->first) == pFrame->strSrcDevice &&
             std::get<1>(it->first) == un64Victim;) {
            it = m_mapStreams.erase(it);
        }
    }
    m_mapStreams[stKey] = std::move(stStream);
    if (!bRecordOnly) {
        ++m_un64InCount;
        m_un64InBytes += pFrame->strPayload.size();
    }
    return STORE_IN_STORED;
}

bool CBridgeStore::StreamReceipt(const TStreamKey_& stKey, STReceiptStream_* pReceipt) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapStreams.find(stKey);
    if (it == m_mapStreams.end()) return false;
    pReceipt->un64Incarnation = std::get<1>(stKey);
    pReceipt->un32Target = std::get<2>(stKey);
    pReceipt->un64Mark = it->second.window.Mark();
    pReceipt->vecAbove = it->second.window.Above();
    return true;
}

std::vector<std::string> CBridgeStore::OverdueGaps(int64_t n64NowUs, int64_t n64TimeoutUs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> vecLines;
    for (auto& [stKey, stStream] : m_mapStreams) {
        if (!stStream.window.GapOverdue(n64NowUs, n64TimeoutUs)) continue;
        vecLines.push_back("from " + std::get<0>(stKey) + " (incarnation " +
                           BridgeHex64(std::get<1>(stKey)) + ") for " +
                           std::to_string(std::get<2>(stKey)) + ": number " +
                           std::to_string(stStream.window.FirstMissing()) + " still missing");
    }
    return vecLines;
}

bool CBridgeStore::InboxTargets(std::vector<uint32_t>* pvecTargets) {
    static const char kSelect[] = "SELECT DISTINCT target FROM inbox";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecTargets->clear();
    if (m_pDb == nullptr) return false;
    if (m_un64InCount == 0) return true;
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    int nRc;
    while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        pvecTargets->push_back(static_cast<uint32_t>(sqlite3_column_int64(pStmt, 0)));
    }
    return nRc == SQLITE_DONE;
}

void CBridgeStore::ReadInFrame(sqlite3_stmt* pStmt, STInFrame_* pFrame) {
    pFrame->n64Id = sqlite3_column_int64(pStmt, 0);
    pFrame->strSrcDevice = ColumnText(pStmt, 1);
    pFrame->un64Incarnation = ColumnU64(pStmt, 2);
    pFrame->un32SrcId = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 3));
    pFrame->un32Target = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 4));
    pFrame->un32MsgId = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 5));
    pFrame->un64Seq = ColumnU64(pStmt, 6);
    pFrame->un32Crc = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 7));
    pFrame->n64Received = sqlite3_column_int64(pStmt, 8);
    pFrame->strPayload = ColumnBlob(pStmt, 9);
}

bool CBridgeStore::InboxHead(uint32_t un32Target, int64_t n64AfterId, STInFrame_* pFrame) {
    static const char kSelect[] =
        "SELECT id, src_device, inc, src_id, target, msg_id, seq, crc, received, payload"
        " FROM inbox WHERE target = ?1 AND id > ?2 ORDER BY id LIMIT 1";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr) return false;
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    sqlite3_bind_int64(pStmt, 1, un32Target);
    sqlite3_bind_int64(pStmt, 2, n64AfterId);
    if (sqlite3_step(pStmt) != SQLITE_ROW) return false;
    if (pFrame != nullptr) ReadInFrame(pStmt, pFrame);
    return true;
}

bool CBridgeStore::InboxNext(uint32_t un32Target, const std::vector<int64_t>& vecSkip,
                             int64_t n64NowUs, int64_t n64GapTimeoutUs, STInFrame_* pFrame,
                             bool* pbHeld) {
    static const char kStreams[] = "SELECT DISTINCT src_device, inc FROM inbox WHERE target = ?1";
    static const char kHead[] =
        "SELECT id, src_device, inc, src_id, target, msg_id, seq, crc, received, payload"
        " FROM inbox WHERE target = ?1 AND src_device = ?2 AND inc = ?3 ORDER BY seq LIMIT ?4";
    std::lock_guard<std::mutex> lock(m_mutex);
    *pbHeld = false;
    if (m_pDb == nullptr || m_un64InCount == 0) return false;
    sqlite3_stmt* pStreams = Prepare(kStreams);
    sqlite3_stmt* pHead = Prepare(kHead);
    if (pStreams == nullptr || pHead == nullptr) return false;
    std::vector<std::pair<std::string, uint64_t>> vecStreams;
    {
        CStmtScope scope(pStreams);
        sqlite3_bind_int64(pStreams, 1, un32Target);
        while (sqlite3_step(pStreams) == SQLITE_ROW) {
            vecStreams.emplace_back(ColumnText(pStreams, 0), ColumnU64(pStreams, 1));
        }
    }
    bool bFound = false;
    for (const auto& [strSrc, un64Inc] : vecStreams) {
        STInFrame_ stHead;
        bool bHave = false;
        {
            CStmtScope scope(pHead);
            sqlite3_bind_int64(pHead, 1, un32Target);
            sqlite3_bind_text(pHead, 2, strSrc.c_str(), -1, SQLITE_STATIC);
            BindU64(pHead, 3, un64Inc);
            sqlite3_bind_int64(pHead, 4, static_cast<int64_t>(vecSkip.size() + 1));
            while (!bHave && sqlite3_step(pHead) == SQLITE_ROW) {
                if (std::find(vecSkip.begin(), vecSkip.end(), sqlite3_column_int64(pHead, 0)) !=
                    vecSkip.end()) {
                    continue;
                }
                ReadInFrame(pHead, &stHead);
                bHave = true;
            }
        }
        if (!bHave) continue;
        // Everything below the head arrived (and went) when the head is within the
        // contiguous part; else a gap lies below it.
        auto it = m_mapStreams.find(TStreamKey_(strSrc, un64Inc, un32Target));
        bool bReady = it == m_mapStreams.end() || stHead.un64Seq <= it->second.window.Mark();
        if (!bReady) {
            const int64_t n64Since = it->second.window.GapSinceUs();
            bReady = n64Since != 0 && n64NowUs - n64Since >= n64GapTimeoutUs;
        }
        if (!bReady) {
            *pbHeld = true;
            continue;
        }
        if (!bFound || stHead.n64Id < pFrame->n64Id) {
            *pFrame = std::move(stHead);
            bFound = true;
        }
    }
    return bFound;
}

bool CBridgeStore::RemoveInbound(int64_t n64Id) {
    static const char kDelete[] = "DELETE FROM inbox WHERE id = ?1 RETURNING length(payload)";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr) return false;
    sqlite3_stmt* pStmt = Prepare(kDelete);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    sqlite3_bind_int64(pStmt, 1, n64Id);
    uint64_t un64Gone = 0, un64Bytes = 0;
    if (!StepDelete(pStmt, &un64Gone, &un64Bytes)) {
        Fail();
        return false;
    }
    m_un64InCount -= un64Gone;
    m_un64InBytes -= un64Bytes;
    return true;
}

uint64_t CBridgeStore::ExpireInbound(uint32_t un32Target, int64_t n64Before) {
    static const char kDelete[] =
        "DELETE FROM inbox WHERE target = ?1 AND received < ?2 RETURNING length(payload)";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr || !Begin()) return 0;
    sqlite3_stmt* pStmt = Prepare(kDelete);
    if (pStmt == nullptr) {
        Rollback();
        return 0;
    }
    uint64_t un64Gone = 0, un64Bytes = 0;
    bool bDone;
    {
        CStmtScope scope(pStmt);
        sqlite3_bind_int64(pStmt, 1, un32Target);
        sqlite3_bind_int64(pStmt, 2, n64Before);
        bDone = StepDelete(pStmt, &un64Gone, &un64Bytes);
    }
    if (!bDone) {
        Fail();
        Rollback();
        return 0;
    }
    if (!Commit()) return 0;
    m_un64InCount -= un64Gone;
    m_un64InBytes -= un64Bytes;
    return un64Gone;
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
