// The outbox: frames the hub handed over for other devices, numbered per stream at
// their commit (by the sender core, through the caller), read back by row for
// publishing, deleted by row once the core says they are done.
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "bridge/store.h"
#include "bridge/store_sql.h"

namespace coopkit_bridge {

using namespace store_sql;

// Keeps a bounded queue of outgoing frames in one SQLite table, with running totals of its rows
// and payload bytes in memory. AppendOutbound and DeleteOutbound each work in a single transaction
// and move the totals only after Commit, so a rollback leaves them as they were; the next append
// checks its limits against them. The row id links the calls: appending fills it in, the loads
// report it, paging resumes from it and deletion takes it. OrderedIncarnation and ReadOutFrame
// take no lock, while the other methods here hold m_mutex throughout.
bool CBridgeStore::AppendOutbound(std::vector<STOutFrame_>* pvecFrames,
                                  std::vector<bool>* pvecAccepted,
                                  const std::function<void(STOutFrame_*)>& fnNumber) {
    static const char kInsert[] =
        "INSERT INTO outbox(device, target, inc, seq, src_id, msg_id, crc, payload)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set to all false up front, so that after any failed return no frame reads as accepted; the
    // real flags are copied over only once the commit has succeeded.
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
    // Working copies: they grow with each insert so that later frames of the batch see the earlier
    // ones, and are simply dropped on a rollback.
    uint64_t un64Count = m_un64OutCount, un64Bytes = m_un64OutBytes;
    std::vector<bool> vecAccepted(pvecFrames->size(), false);
    for (size_t i = 0; i < pvecFrames->size(); ++i) {
        STOutFrame_& stFrame = (*pvecFrames)[i];
        // A frame that does not fit is skipped without ending the batch, as a smaller one may
        // still fit. With limits of 3 messages and 10 bytes, payloads of 5, 6, 4, 0 and 0 bytes
        // give yes, no (11 bytes), yes (9), yes, no (a fourth message).
        if (un64Count + 1 > m_un64MaxMessages ||
            un64Bytes + stFrame.strPayload.size() > m_un64MaxBytes) {
            continue;
        }
        // Numbered only once it fits: a frame left out takes no number.
        fnNumber(&stFrame);
        // The checksum takes in the incarnation and sequence number, so it can only be computed
        // after fnNumber has set them. The source device goes into it too but has no column in the
        // row.
        STFrameHead_ stHead;
        stHead.strSrcDevice = m_strOwnDevice;
        stHead.strDstDevice = stFrame.strDevice;
        stHead.un32Target = stFrame.un32Target;
        stHead.un64Incarnation = stFrame.un64Incarnation;
        stHead.un64Seq = stFrame.un64Seq;
        stHead.un32MsgId = stFrame.un32MsgId;
        stHead.un32SrcId = stFrame.un32SrcId;
        stFrame.un32Crc = BridgeFrameChecksum(stHead, stFrame.strPayload);
        // Resets the shared statement at the end of each pass, ready for the next frame. The text
        // and payload are bound without a copy, so stFrame's strings must stay unchanged until
        // then.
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
        // Must be read before the next insert on this connection replaces it.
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

// Lists every row in id order with its payload length instead of the payload, so a large outbox is
// not read into memory. On a false return the list may hold only the rows read before the error.
bool CBridgeStore::LoadHeld(std::vector<STProtoHeld_>* pvecHeld) {
    static const char kSelect[] =
        "SELECT id, device, target, inc, seq, length(payload) FROM outbox ORDER BY id";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecHeld->clear();
    if (m_pDb == nullptr) return false;
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    int nRc;
    while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        STProtoHeld_ stHeld;
        stHeld.n64Row = sqlite3_column_int64(pStmt, 0);
        stHeld.strDevice = ColumnText(pStmt, 1);
        stHeld.un32Target = static_cast<uint32_t>(sqlite3_column_int64(pStmt, 2));
        stHeld.un64Inc = ColumnU64(pStmt, 3);
        stHeld.un64Seq = ColumnU64(pStmt, 4);
        stHeld.un64Bytes = ColumnU64(pStmt, 5);
        pvecHeld->push_back(std::move(stHeld));
    }
    if (nRc != SQLITE_DONE) Fail();
    return nRc == SQLITE_DONE;
}

// Deletes all the ids or, on an error, none. An id without a row, or one given twice, is no error
// and adds nothing to the totals, because RETURNING yields a row only for what was really removed.
bool CBridgeStore::DeleteOutbound(const std::vector<int64_t>& vecIds) {
    static const char kDelete[] = "DELETE FROM outbox WHERE id = ?1 RETURNING length(payload)";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr || !Begin()) return false;
    sqlite3_stmt* pStmt = Prepare(kDelete);
    if (pStmt == nullptr) {
        Rollback();
        return false;
    }
    uint64_t un64Rows = 0, un64Bytes = 0;
    for (int64_t n64Id : vecIds) {
        CStmtScope scope(pStmt);
        sqlite3_bind_int64(pStmt, 1, n64Id);
        if (!StepDelete(pStmt, &un64Rows, &un64Bytes)) {
            Fail();
            Rollback();
            return false;
        }
    }
    if (!Commit()) return false;
    // The clamp keeps the unsigned totals from wrapping: 2 minus min(2, 3) ends at 0, not at a
    // huge count that would block every later append.
    m_un64OutCount -= std::min(m_un64OutCount, un64Rows);
    m_un64OutBytes -= std::min(m_un64OutBytes, un64Bytes);
    return true;
}

// A run's incarnation is above every earlier one of this store: the last one kept in
// meta, and the highest one its outbox still holds (a store written when incarnations
// were random); and at least the wall clock in microseconds, so that a store that
// came back as an older copy still starts above what its receivers saw of it.
bool CBridgeStore::OrderedIncarnation(uint64_t* pun64Incarnation) {
    // Both coalesce calls are needed: SQLite's two-argument max() is NULL if either side is, and
    // an empty outbox or a missing meta row would otherwise hide the other value.
    static const char kHighest[] =
        "SELECT max(coalesce((SELECT value FROM meta WHERE key = 'incarnation'), 0),"
        " coalesce((SELECT max(inc) FROM outbox), 0))";
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(m_pDb, kHighest, -1, &pStmt, nullptr) != SQLITE_OK) return false;
    const bool bOk = sqlite3_step(pStmt) == SQLITE_ROW;
    const uint64_t un64Last = bOk ? ColumnU64(pStmt, 0) : 0;
    sqlite3_finalize(pStmt);
    if (!bOk) return false;
    const uint64_t un64Clock = static_cast<uint64_t>(BridgeNowUs());
    constexpr uint64_t kMax = 0x7FFFFFFFFFFFFFFFULL;  // kept as a signed SQLite integer
    // Stops at kMax, since one more would be stored as a negative integer and rank lowest in the
    // query above.
    const uint64_t un64Next = un64Last >= kMax ? kMax : un64Last + 1;
    *pun64Incarnation = std::max(un64Next, un64Clock);
    return true;
}

bool CBridgeStore::OutboxDevices(std::vector<std::string>* pvecDevices) {
    static const char kSelect[] = "SELECT DISTINCT device FROM outbox";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecDevices->clear();
    if (m_pDb == nullptr) return false;
    // Answers from the in-memory total, sparing a query when nothing is waiting.
    if (m_un64OutCount == 0) return true;
    sqlite3_stmt* pStmt = Prepare(kSelect);
    if (pStmt == nullptr) return false;
    CStmtScope scope(pStmt);
    int nRc;
    while ((nRc = sqlite3_step(pStmt)) == SQLITE_ROW) pvecDevices->push_back(ColumnText(pStmt, 0));
    return nRc == SQLITE_DONE;
}

// Reads columns by position, so these indexes must follow the order in COOPKIT_OUT_COLUMNS. The
// statement must be standing on a row.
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
}

// One column list for both loads below, joined to each WHERE clause as adjacent string literals.
#define COOPKIT_OUT_COLUMNS \
    "SELECT id, device, target, inc, seq, src_id, msg_id, crc, payload FROM outbox"

// Pages through one device's frames: passing the last n64Id received as n64AfterId continues
// behind it.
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
    // A limit of 0 yields no rows; a value too large for int64_t turns negative, which SQLite
    // takes as no limit.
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

// Returns frames in the order of vecIds, leaving out ids that have no row. The result can
// therefore be shorter than the request, so match frames by n64Id and not by position.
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

}  // namespace coopkit_bridge
