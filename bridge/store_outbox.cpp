// The outbox: frames the hub handed over for other devices, numbered per stream at
// their commit, read in commit order for publishing, removed once receipted.
#include <sqlite3.h>

#include <algorithm>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "bridge/store.h"
#include "bridge/store_sql.h"

namespace coopkit_bridge {

using namespace store_sql;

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

}  // namespace coopkit_bridge
