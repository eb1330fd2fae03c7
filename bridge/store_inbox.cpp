// The inbox: frames arrived from other devices, with each stream's mark committed in
// the same transaction, read per target in order for delivery to the hub.
#include <sqlite3.h>

#include <algorithm>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "bridge/store.h"
#include "bridge/store_sql.h"

namespace coopkit_bridge {

using namespace store_sql;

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

}  // namespace coopkit_bridge
