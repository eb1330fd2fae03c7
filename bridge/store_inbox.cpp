// The inbox: frames arrived from other devices, with the receiving protocol's state
// committed in the same transaction, read per target for delivery to the hub.
#include <sqlite3.h>

#include <algorithm>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "bridge/store.h"
#include "bridge/store_sql.h"

namespace coopkit_bridge {

using namespace store_sql;

// Takes arrived frames into the inbox table and hands them out again per target until they are
// delivered or expire. CommitInbound writes the frames with the protocol's marks and horizons as
// one unit, so after a crash the two cannot disagree about what has arrived; LoadInState reads
// that state back. InboxHead and InboxHeads find what to deliver next, and RemoveInbound or
// ExpireInbound takes rows out. The methods share one connection under m_mutex, and a pair of
// counters (messages, payload bytes) kept in step with the table, from which InboxRoom answers
// without a query. Callers ask InboxRoom first, since CommitInbound does not test the limits
// itself.
bool CBridgeStore::CommitInbound(std::vector<STInFrame_>* pvecFrames,
                                 const STProtoChanges_& stChanges) {
    static const char kInsert[] =
        "INSERT INTO inbox(src_device, inc, src_id, target, msg_id, seq, crc, received, payload)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
    static const char kPutStream[] =
        "INSERT OR REPLACE INTO in_stream(src_device, inc, target, mark, above)"
        " VALUES(?1, ?2, ?3, ?4, ?5)";
    static const char kDropBelow[] = "DELETE FROM in_stream WHERE src_device = ?1 AND inc < ?2";
    static const char kDropInc[] = "DELETE FROM in_stream WHERE src_device = ?1 AND inc = ?2";
    static const char kPutSource[] =
        "INSERT OR REPLACE INTO in_source(src_device, horizon) VALUES(?1, ?2)";
    static const char kClock[] = "INSERT OR REPLACE INTO meta(key, value) VALUES('clock', ?1)";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDb == nullptr) {
        m_strLastError = "store not open";
        return false;
    }
    if (!Begin()) return false;
    sqlite3_stmt* pInsert = Prepare(kInsert);
    sqlite3_stmt* pPut = Prepare(kPutStream);
    sqlite3_stmt* pDropBelow = Prepare(kDropBelow);
    sqlite3_stmt* pDropInc = Prepare(kDropInc);
    sqlite3_stmt* pSource = Prepare(kPutSource);
    sqlite3_stmt* pClock = Prepare(kClock);
    // The statements are prepared before the first row is written, so a failed prepare only has an
    // empty transaction to roll back.
    if (pInsert == nullptr || pPut == nullptr || pDropBelow == nullptr || pDropInc == nullptr ||
        pSource == nullptr || pClock == nullptr) {
        Rollback();
        return false;
    }
    bool bOk = true;
    uint64_t un64Bytes = 0;
    for (STInFrame_& stFrame : *pvecFrames) {
        // Each loop below stops at the first failed step, so an error anywhere falls through to
        // the single rollback at the end.
        if (!bOk) break;
        CStmtScope scope(pInsert);
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the string
        // must stay unchanged until the step is done. The frame in the caller's vector does.
        sqlite3_bind_text(pInsert, 1, stFrame.strSrcDevice.c_str(), -1, SQLITE_STATIC);
        BindU64(pInsert, 2, stFrame.un64Incarnation);
        // The 32-bit fields are bound as 64-bit integers because SQLite integers are signed:
        // 4294967295 is stored as that number and not as -1, and ReadInFrame casts it back without
        // loss.
        sqlite3_bind_int64(pInsert, 3, stFrame.un32SrcId);
        sqlite3_bind_int64(pInsert, 4, stFrame.un32Target);
        sqlite3_bind_int64(pInsert, 5, stFrame.un32MsgId);
        BindU64(pInsert, 6, stFrame.un64Seq);
        sqlite3_bind_int64(pInsert, 7, stFrame.un32Crc);
        sqlite3_bind_int64(pInsert, 8, stFrame.n64Received);
        BindBlob(pInsert, 9, stFrame.strPayload);
        bOk = sqlite3_step(pInsert) == SQLITE_DONE;
        // Must follow the insert directly, before another insert on this connection changes the
        // value. After a failed step it still names an earlier insert, one reason the failure path
        // sets the ids back to 0.
        stFrame.n64Id = sqlite3_last_insert_rowid(m_pDb);
        un64Bytes += stFrame.strPayload.size();
    }
    // Drops first: a stream put in this batch is never of a retired incarnation.
    for (const auto& [strSrc, un64Inc] : stChanges.vecDropInc) {
        if (!bOk) break;
        CStmtScope scope(pDropInc);
        sqlite3_bind_text(pDropInc, 1, strSrc.c_str(), -1, SQLITE_STATIC);
        BindU64(pDropInc, 2, un64Inc);
        bOk = sqlite3_step(pDropInc) == SQLITE_DONE;
    }
    for (const auto& [strSrc, un64Horizon] : stChanges.vecDropBelow) {
        if (!bOk) break;
        CStmtScope scope(pDropBelow);
        sqlite3_bind_text(pDropBelow, 1, strSrc.c_str(), -1, SQLITE_STATIC);
        // The bound is exclusive: with a horizon of 500, streams of incarnation 499 are deleted
        // and those of 500 stay.
        BindU64(pDropBelow, 2, un64Horizon);
        bOk = sqlite3_step(pDropBelow) == SQLITE_DONE;
    }
    for (const STProtoSourceRow_& stRow : stChanges.vecSources) {
        if (!bOk) break;
        CStmtScope scope(pSource);
        sqlite3_bind_text(pSource, 1, stRow.strSrc.c_str(), -1, SQLITE_STATIC);
        BindU64(pSource, 2, stRow.un64Horizon);
        bOk = sqlite3_step(pSource) == SQLITE_DONE;
    }
    // A stream's mark and the numbers above it share one row, so a put replaces both together.
    for (const STProtoStreamRow_& stRow : stChanges.vecPut) {
        if (!bOk) break;
        CStmtScope scope(pPut);
        sqlite3_bind_text(pPut, 1, stRow.strSrc.c_str(), -1, SQLITE_STATIC);
        BindU64(pPut, 2, stRow.un64Inc);
        sqlite3_bind_int64(pPut, 3, stRow.un32Target);
        BindU64(pPut, 4, stRow.un64Mark);
        sqlite3_bind_text(pPut, 5, stRow.strAbove.c_str(), -1, SQLITE_STATIC);
        bOk = sqlite3_step(pPut) == SQLITE_DONE;
    }
    if (bOk) {
        // Where the clock stood, so that a restart never takes it back (ClockSec).
        CStmtScope scope(pClock);
        // m_mutex is already held here and std::mutex is not recursive, hence the Locked variant.
        sqlite3_bind_int64(pClock, 1, ClockSecLocked());
        bOk = sqlite3_step(pClock) == SQLITE_DONE;
    }
    if (!bOk) {
        Fail();
        Rollback();
        for (STInFrame_& stFrame : *pvecFrames) stFrame.n64Id = 0;
        return false;
    }
    if (!Commit()) {
        // Nothing was stored, so the frames must not keep row numbers that a later insert may be
        // given.
        for (STInFrame_& stFrame : *pvecFrames) stFrame.n64Id = 0;
        return false;
    }
    // Counted only after the commit, so the failure paths have no counters to undo. A batch
    // without frames adds 0 here but has still written its protocol changes.
    m_un64InCount += pvecFrames->size();
    m_un64InBytes += un64Bytes;
    return true;
}

// Limits are inclusive: with a maximum of 100 messages and 98 waiting, 2 more fit (98 + 2 <= 100)
// and 3 do not; the bytes must fit as well. The answer holds only until the lock is released,
// after which another thread's commit may use the room.
bool CBridgeStore::InboxRoom(uint64_t un64Count, uint64_t un64Bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_un64InCount + un64Count <= m_un64MaxMessages &&
           m_un64InBytes + un64Bytes <= m_un64MaxBytes;
}

bool CBridgeStore::LoadInState(std::vector<STProtoStreamRow_>* pvecStreams,
                               std::vector<STProtoSourceRow_>* pvecSources) {
    static const char kStreams[] = "SELECT src_device, inc, target, mark, above FROM in_stream";
    static const char kSources[] = "SELECT src_device, horizon FROM in_source";
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared before the first possible failure, so a false return never leaves rows of an earlier
    // load. It may leave part of this one, so use the vectors only after true.
    pvecStreams->clear();
    pvecSources->clear();
    if (m_pDb == nullptr) return false;
    sqlite3_stmt* pStreams = Prepare(kStreams);
    sqlite3_stmt* pSources = Prepare(kSources);
    if (pStreams == nullptr || pSources == nullptr) return false;
    int nRc;
    {
        CStmtScope scope(pStreams);
        while ((nRc = sqlite3_step(pStreams)) == SQLITE_ROW) {
            pvecStreams->push_back({ColumnText(pStreams, 0), ColumnU64(pStreams, 1),
                                    static_cast<uint32_t>(sqlite3_column_int64(pStreams, 2)),
                                    ColumnU64(pStreams, 3), ColumnText(pStreams, 4)});
        }
        // The loop also ends on an error. Only SQLITE_DONE proves that the list is complete; a
        // shortened one would look as if streams had never been received.
        if (nRc != SQLITE_DONE) return false;
    }
    CStmtScope scope(pSources);
    while ((nRc = sqlite3_step(pSources)) == SQLITE_ROW) {
        pvecSources->push_back({ColumnText(pSources, 0), ColumnU64(pSources, 1)});
    }
    return nRc == SQLITE_DONE;
}

bool CBridgeStore::InboxTargets(std::vector<uint32_t>* pvecTargets) {
    static const char kSelect[] = "SELECT DISTINCT target FROM inbox";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecTargets->clear();
    if (m_pDb == nullptr) return false;
    // The counter spares the query when nothing waits, which is why each insert and delete must
    // keep it exact.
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

// Needs m_mutex held and pStmt standing on a row. The indexes follow the column order of the
// SELECTs in InboxHead and InboxHeads, so a change to either list must be made in all three
// places. Columns count from 0, while bound parameters count from 1.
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

// Goes by row number across the target's streams, whereas InboxHeads goes by sequence number
// within each. Passing the row of the last result as n64AfterId moves on to the next one.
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

// Works in two passes: first the (device, incarnation) pairs waiting for the target, then the
// lowest unskipped number of each. A device that restarted with older messages still waiting
// therefore yields one head per incarnation.
bool CBridgeStore::InboxHeads(uint32_t un32Target, const std::vector<int64_t>& vecSkip,
                              std::vector<STInFrame_>* pvecHeads) {
    static const char kStreams[] = "SELECT DISTINCT src_device, inc FROM inbox WHERE target = ?1";
    static const char kHead[] =
        "SELECT id, src_device, inc, src_id, target, msg_id, seq, crc, received, payload"
        " FROM inbox WHERE target = ?1 AND src_device = ?2 AND inc = ?3 ORDER BY seq LIMIT ?4";
    std::lock_guard<std::mutex> lock(m_mutex);
    pvecHeads->clear();
    if (m_pDb == nullptr) return false;
    if (m_un64InCount == 0) return true;
    sqlite3_stmt* pStreams = Prepare(kStreams);
    sqlite3_stmt* pHead = Prepare(kHead);
    if (pStreams == nullptr || pHead == nullptr) return false;
    std::vector<std::pair<std::string, uint64_t>> vecStreams;
    {
        CStmtScope scope(pStreams);
        int nRc;
        sqlite3_bind_int64(pStreams, 1, un32Target);
        while ((nRc = sqlite3_step(pStreams)) == SQLITE_ROW) {
            vecStreams.emplace_back(ColumnText(pStreams, 0), ColumnU64(pStreams, 1));
        }
        if (nRc != SQLITE_DONE) return false;
    }
    for (const auto& [strSrc, un64Inc] : vecStreams) {
        CStmtScope scope(pHead);
        sqlite3_bind_int64(pHead, 1, un32Target);
        sqlite3_bind_text(pHead, 2, strSrc.c_str(), -1, SQLITE_STATIC);
        BindU64(pHead, 3, un64Inc);
        // At most vecSkip.size() rows can be passed over, so one more is enough to reach a head if
        // there is one. With rows 7 and 9 skipped the limit is 3: should both come first, the
        // third row is the head. A stream whose rows are all skipped adds nothing.
        sqlite3_bind_int64(pHead, 4, static_cast<int64_t>(vecSkip.size() + 1));
        while (sqlite3_step(pHead) == SQLITE_ROW) {
            if (std::find(vecSkip.begin(), vecSkip.end(), sqlite3_column_int64(pHead, 0)) !=
                vecSkip.end()) {
                continue;
            }
            pvecHeads->emplace_back();
            ReadInFrame(pHead, &pvecHeads->back());
            break;
        }
    }
    return true;
}

bool CBridgeStore::RemoveInbound(int64_t n64Id) {
    // RETURNING gives the size of what was deleted, so the byte counter falls by what
    // CommitInbound added: for a blob, length() counts bytes. Without an explicit transaction,
    // SQLite commits this single statement by itself.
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

// The comparison is strict: with n64Before at 1000, a message received at 999 goes and one
// received at 1000 stays. A result of 0 means either that nothing had expired or that the call
// failed.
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
        // The inner block ends the statement's scope before the rollback or commit; SQLite refuses
        // to commit while a writing statement is still in progress.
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
    // Lowered only once the commit has succeeded, because after a rollback the rows are still
    // there and still take up room.
    m_un64InCount -= un64Gone;
    m_un64InBytes -= un64Bytes;
    return un64Gone;
}

}  // namespace coopkit_bridge
