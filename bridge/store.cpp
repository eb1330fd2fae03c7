// SQLite behind the bridge: one connection, one mutex, prepared statements kept
// for the life of the connection. The rows of both boxes carry AUTOINCREMENT
// identifiers so that commit order is never reused, even once a box runs empty.
#include "bridge/store.h"

#include <sqlite3.h>
#include <string.h>

#include <map>
#include <set>

#include "bridge/bridge_internal.h"

namespace coopkit_bridge {

namespace {

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS outbox(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device TEXT NOT NULL, target INTEGER NOT NULL, src_id INTEGER NOT NULL,"
    " msg_id INTEGER NOT NULL, seq INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS out_seq(device TEXT PRIMARY KEY, last INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS inbox(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " src_device TEXT NOT NULL, src_id INTEGER NOT NULL, target INTEGER NOT NULL,"
    " msg_id INTEGER NOT NULL, seq INTEGER NOT NULL, received INTEGER NOT NULL,"
    " payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS inbox_target ON inbox(target, id);"
    "CREATE TABLE IF NOT EXISTS in_seq(src_device TEXT PRIMARY KEY, last INTEGER NOT NULL);";

const char* const kSyncPragma[] = {"PRAGMA synchronous=OFF", "PRAGMA synchronous=NORMAL",
                                   "PRAGMA synchronous=FULL"};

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

}  // namespace

CBridgeStore::~CBridgeStore() {
    Close();
}

bool CBridgeStore::Open(const std::string& strPath, int nSynchronous, uint64_t un64MaxMessages,
                        uint64_t un64MaxBytes, std::string* pstrError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb != nullptr) return true;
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
    bool bOk = Exec("PRAGMA locking_mode=EXCLUSIVE") && Exec("PRAGMA journal_mode=WAL") &&
               Exec(kSyncPragma[nSynchronous]) && Exec("BEGIN IMMEDIATE") && Exec(kSchema) &&
               Exec("COMMIT");
    if (!bOk) {
        const char* lpszWhy = sqlite3_errmsg(m_pDb);
        bool bBusy =
            sqlite3_errcode(m_pDb) == SQLITE_BUSY || sqlite3_errcode(m_pDb) == SQLITE_LOCKED;
        *pstrError = "store " + strPath + ": " +
                     (bBusy ? std::string("in use by another bridge") : std::string(lpszWhy));
        for (auto& stStmt : m_vecStmts) sqlite3_finalize(stStmt.second);
        m_vecStmts.clear();
        sqlite3_close(m_pDb);
        m_pDb = nullptr;
        return false;
    }
    m_un64MaxMessages = un64MaxMessages;
    m_un64MaxBytes = un64MaxBytes;
    if (!LoadCounts()) {
        *pstrError = "store " + strPath + ": " + sqlite3_errmsg(m_pDb);
        return false;
    }
    return true;
}

void CBridgeStore::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& stStmt : m_vecStmts) sqlite3_finalize(stStmt.second);
    m_vecStmts.clear();
    if (m_pDb != nullptr) sqlite3_close(m_pDb);
    m_pDb = nullptr;
}

bool CBridgeStore::Exec(const char* lpszSql) {
    return sqlite3_exec(m_pDb, lpszSql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3_stmt* CBridgeStore::Prepare(const char* lpszSql) {
    for (auto& stStmt : m_vecStmts) {
        if (stStmt.first == lpszSql) return stStmt.second;
    }
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(m_pDb, lpszSql, -1, &pStmt, nullptr) != SQLITE_OK) return nullptr;
    m_vecStmts.emplace_back(lpszSql, pStmt);
    return pStmt;
}

bool CBridgeStore::Commit() {
    if (Exec("COMMIT")) return true;
    Rollback();
    return false;
}

bool CBridgeStore::LoadCounts() {
    static const char kOut[] = "SELECT count(*), coalesce(sum(length(payload)), 0) FROM outbox";
    static const char kIn[] = "SELECT count(*), coalesce(sum(length(payload)), 0) FROM inbox";
    for (const char* lpszSql : {kOut, kIn}) {
        sqlite3_stmt* pStmt = Prepare(lpszSql);
        if (pStmt == nullptr) return false;
        CStmtScope scope(pStmt);
        if (sqlite3_step(pStmt) != SQLITE_ROW) return false;
        uint64_t un64Count = static_cast<uint64_t>(sqlite3_column_int64(pStmt, 0));
        uint64_t un64Bytes = static_cast<uint64_t>(sqlite3_column_int64(pStmt, 1));
        (lpszSql == kOut ? m_un64OutCount : m_un64InCount) = un64Count;
        (lpszSql == kOut ? m_un64OutBytes : m_un64InBytes) = un64Bytes;
    }
    return true;
}

bool CBridgeStore::AppendOutbound(std::vector<STOutFrame_>* pvecFrames,
                                  std::vector<bool>* pvecAccepted) {
    static const char kGetSeq[] = "SELECT last FROM out_seq WHERE device = ?1";
    static const char kPutSeq[] = "INSERT OR REPLACE INTO out_seq(device, last) VALUES(?1, ?2)";
    static const char kInsert[] =
        "INSERT INTO outbox(device, target, src_id, msg_id, seq, payload)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecAccepted->assign(pvecFrames->size(), false);
    if (m_pDb == nullptr || !Begin()) return false;
    sqlite3_stmt* pGet = Prepare(kGetSeq);
    sqlite3_stmt* pPut = Prepare(kPutSeq);
    sqlite3_stmt* pInsert = Prepare(kInsert);
    if (pGet == nullptr || pPut == nullptr || pInsert == nullptr) {
        Rollback();
        return false;
    }
    std::map<std::string, uint64_t> mapLast;
    uint64_t un64Count = m_un64OutCount, un64Bytes = m_un64OutBytes;
    std::vector<bool> vecAccepted(pvecFrames->size(), false);
    for (size_t i = 0; i < pvecFrames->size(); ++i) {
        STOutFrame_& stFrame = (*pvecFrames)[i];
        if (un64Count + 1 > m_un64MaxMessages ||
            un64Bytes + stFrame.strPayload.size() > m_un64MaxBytes) {
            continue;
        }
        auto it = mapLast.find(stFrame.strDevice);
        if (it == mapLast.end()) {
            // A destination never seen starts from the clock, so a store made anew
            // keeps numbering above what the receiver remembers from the old one.
            uint64_t un64Last = static_cast<uint64_t>(BridgeNowUs());
            CStmtScope scope(pGet);
            sqlite3_bind_text(pGet, 1, stFrame.strDevice.c_str(), -1, SQLITE_STATIC);
            int nRc = sqlite3_step(pGet);
            if (nRc == SQLITE_ROW) {
                un64Last = static_cast<uint64_t>(sqlite3_column_int64(pGet, 0));
            } else if (nRc != SQLITE_DONE) {
                Rollback();
                return false;
            }
            it = mapLast.emplace(stFrame.strDevice, un64Last).first;
        }
        stFrame.un64Seq = ++it->second;
        CStmtScope scope(pInsert);
        sqlite3_bind_text(pInsert, 1, stFrame.strDevice.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(pInsert, 2, stFrame.un32Target);
        sqlite3_bind_int64(pInsert, 3, stFrame.un32SrcId);
        sqlite3_bind_int64(pInsert, 4, stFrame.un32MsgId);
        sqlite3_bind_int64(pInsert, 5, static_cast<int64_t>(stFrame.un64Seq));
        BindBlob(pInsert, 6, stFrame.strPayload);
        if (sqlite3_step(pInsert) != SQLITE_DONE) {
            Rollback();
            return false;
        }
        stFrame.n64Id = sqlite3_last_insert_rowid(m_pDb);
        vecAccepted[i] = true;
        ++un64Count;
        un64Bytes += stFrame.strPayload.size();
    }
    for (const auto& [strDevice, un64Last] : mapLast) {
        CStmtScope scope(pPut);
        sqlite3_bind_text(pPut, 1, strDevice.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(pPut, 2, static_cast<int64_t>(un64Last));
        if (sqlite3_step(pPut) != SQLITE_DONE) {
            Rollback();
            return false;
        }
    }
    if (!Commit()) return false;
    m_un64OutCount = un64Count;
    m_un64OutBytes = un64Bytes;
    *pvecAccepted = vecAccepted;
    return true;
}

bool CBridgeStore::LoadOutbound(int64_t n64AfterId, size_t unMax,
                                std::vector<STOutFrame_>* pvecFrames) {
    static const char kSelect[] =
        "SELECT id, device, target, src_id, msg_id, seq, payload FROM outbox"
        " WHERE id > ?1 ORDER BY id LIMIT ?2";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecFrames->clear();
    if (m_pDb == nullptr) return false;
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    sqlite3_bind_int64(pStmt, 1, n64AfterId);
    sqlite3_bind_int64(pStmt, 2, static_cast<int64_t>(unMax));
    int nRc;
    while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        STOutFrame_ stFrame;
        stFrame.n64Id = sqlite3_column_int64(pStmt, 0);
        stFrame.strDevice = ColumnText(pStmt, 1);
        stFrame.un32Target = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 2));
        stFrame.un32SrcId = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 3));
        stFrame.un32MsgId = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 4));
        stFrame.un64Seq = static_cast<uint64_t>(sqlite3_column_int64(pStmt, 5));
        stFrame.strPayload = ColumnBlob(pStmt, 6);
        pvecFrames->push_back(std::move(stFrame));
    }
    return nRc == SQLITE_DONE;
}

bool CBridgeStore::RemoveOutbound(const std::vector<int64_t>& vecIds) {
    static const char kDelete[] = "DELETE FROM outbox WHERE id = ?1 RETURNING length(payload)";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr || !Begin()) return false;
    sqlite3_stmt* pStmt = Prepare(kDelete);
    if (pStmt == nullptr) {
        Rollback();
        return false;
    }
    uint64_t un64Gone = 0, un64Bytes = 0;
    for (int64_t n64Id : vecIds) {
        CStmtScope scope(pStmt);
        sqlite3_bind_int64(pStmt, 1, n64Id);
        if (!StepDelete(pStmt, &un64Gone, &un64Bytes)) {
            Rollback();
            return false;
        }
    }
    if (!Commit()) return false;
    m_un64OutCount -= un64Gone;
    m_un64OutBytes -= un64Bytes;
    return true;
}

int CBridgeStore::AcceptInbound(STInFrame_* pFrame) {
    static const char kGetSeq[] = "SELECT last FROM in_seq WHERE src_device = ?1";
    static const char kPutSeq[] = "INSERT OR REPLACE INTO in_seq(src_device, last) VALUES(?1, ?2)";
    static const char kInsert[] =
        "INSERT INTO inbox(src_device, src_id, target, msg_id, seq, received, payload)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr || !Begin()) return STORE_IN_ERROR;
    sqlite3_stmt* pGet = Prepare(kGetSeq);
    sqlite3_stmt* pPut = Prepare(kPutSeq);
    sqlite3_stmt* pInsert = Prepare(kInsert);
    if (pGet == nullptr || pPut == nullptr || pInsert == nullptr) {
        Rollback();
        return STORE_IN_ERROR;
    }
    {
        CStmtScope scope(pGet);
        sqlite3_bind_text(pGet, 1, pFrame->strSrcDevice.c_str(), -1, SQLITE_STATIC);
        int nRc = sqlite3_step(pGet);
        if (nRc == SQLITE_ROW &&
            static_cast<uint64_t>(sqlite3_column_int64(pGet, 0)) >= pFrame->un64Seq) {
            Rollback();
            return STORE_IN_DUPLICATE;
        }
        if (nRc != SQLITE_ROW && nRc != SQLITE_DONE) {
            Rollback();
            return STORE_IN_ERROR;
        }
    }
    if (m_un64InCount + 1 > m_un64MaxMessages ||
        m_un64InBytes + pFrame->strPayload.size() > m_un64MaxBytes) {
        Rollback();
        return STORE_IN_FULL;
    }
    bool bOk;
    {
        CStmtScope scope(pInsert);
        sqlite3_bind_text(pInsert, 1, pFrame->strSrcDevice.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(pInsert, 2, pFrame->un32SrcId);
        sqlite3_bind_int64(pInsert, 3, pFrame->un32Target);
        sqlite3_bind_int64(pInsert, 4, pFrame->un32MsgId);
        sqlite3_bind_int64(pInsert, 5, static_cast<int64_t>(pFrame->un64Seq));
        sqlite3_bind_int64(pInsert, 6, pFrame->n64Received);
        BindBlob(pInsert, 7, pFrame->strPayload);
        bOk = sqlite3_step(pInsert) == SQLITE_DONE;
        pFrame->n64Id = sqlite3_last_insert_rowid(m_pDb);
    }
    if (bOk) {
        CStmtScope scope(pPut);
        sqlite3_bind_text(pPut, 1, pFrame->strSrcDevice.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(pPut, 2, static_cast<int64_t>(pFrame->un64Seq));
        bOk = sqlite3_step(pPut) == SQLITE_DONE;
    }
    if (!bOk) {
        Rollback();
        return STORE_IN_ERROR;
    }
    if (!Commit()) return STORE_IN_ERROR;
    ++m_un64InCount;
    m_un64InBytes += pFrame->strPayload.size();
    return STORE_IN_STORED;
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
    pFrame->un32SrcId = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 2));
    pFrame->un32Target = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 3));
    pFrame->un32MsgId = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 4));
    pFrame->un64Seq = static_cast<uint64_t>(sqlite3_column_int64(pStmt, 5));
    pFrame->n64Received = sqlite3_column_int64(pStmt, 6);
    pFrame->strPayload = ColumnBlob(pStmt, 7);
}

bool CBridgeStore::InboxHead(uint32_t un32Target, STInFrame_* pFrame) {
    static const char kSelect[] =
        "SELECT id, src_device, src_id, target, msg_id, seq, received, payload FROM inbox"
        " WHERE target = ?1 ORDER BY id LIMIT 1";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr) return false;
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    sqlite3_bind_int64(pStmt, 1, un32Target);
    if (sqlite3_step(pStmt) != SQLITE_ROW) return false;
    ReadInFrame(pStmt, pFrame);
    return true;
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
    if (!StepDelete(pStmt, &un64Gone, &un64Bytes)) return false;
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
        Rollback();
        return 0;
    }
    if (!Commit()) return 0;
    m_un64InCount -= un64Gone;
    m_un64InBytes -= un64Bytes;
    return un64Gone;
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
