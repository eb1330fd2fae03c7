// The commands outbox: rows applications insert in the database are handed to the
// broker link, which sends them to their devices with the bridge's numbering, receipts
// and resends; each row records "sent", then "delivered" once its device confirmed it,
// or "given-up" with the reason. New rows are heard of by LISTEN on a connection of the
// listener's own, not by polling.
#include <poll.h>

#include <map>
#include <set>
#include <tuple>

#include "bridge/bridge_internal.h"
#include "ingest/ingest.h"

namespace coopkit_ingest {

using namespace coopkit_bridge;

namespace {

// Rows read per query, and queries per pass: a pass ends, and the next batch of
// frames is not held up for long by a large outbox.
constexpr size_t kCommandsPerQuery = 500;
constexpr int kQueriesPerPass = 8;
// The listener checks for a stop and reconnects this often.
constexpr int kListenWaitMs = 1000;
// Rows and frames read back at most when a kept link outbox is opened again.
constexpr size_t kRecoverMax = 100000;

// Why a row cannot be sent at all; "" when it can.
std::string CommandFault(const STIngestCommand_& stCommand, uint32_t un32MaxPayload) {
    if (!BridgeValidDevice(stCommand.strDevice)) return "device is not a device name";
    if (stCommand.un64Target == 0 || stCommand.un64Target > 0xffffffffULL) {
        return "target is not 1 to 4294967295";
    }
    if (stCommand.un64SrcId > 0xffffffffULL) return "src_id is not 0 to 4294967295";
    if (stCommand.strPayload.size() > un32MaxPayload) {
        return "payload beyond " + std::to_string(un32MaxPayload) + " bytes";
    }
    return "";
}

}  // namespace

void CIngest::RunListener() {
    bool bOpen = false;
    std::string strLastError;
    while (m_bRun) {
        if (!bOpen) {
            std::string strError;
            if (m_pListener->Open(&strError) != SINK_OK) {
                if (strError != strLastError) {
                    Status("ingest " + m_stConfig.stLink.strDevice + ": " + strError);
                }
                strLastError = strError;
                struct pollfd stFd = {m_nWakeFd, POLLIN, 0};
                poll(&stFd, 1, kListenWaitMs);
                continue;
            }
            bOpen = true;
            strLastError.clear();
        } else {
            const int nResult = m_pListener->Wait(m_nWakeFd, kListenWaitMs);
            if (nResult < 0) bOpen = false;
            if (nResult <= 0) continue;
        }
        // A notification, or a new connection (rows may have come while none stood).
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bCommandsDue = true;
        }
        m_cond.notify_all();
    }
}

void CIngest::OnLinkReceipted(uint64_t) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bCommandsHeard = true;
    }
    m_cond.notify_all();
}

// A frame the link gave up (the broker refused it, or its device cannot take it):
// its row records "given-up" with the reason instead of "delivered".
void CIngest::OnLinkGaveUp(int64_t n64Row, int, const std::string& strLine) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapGaveUp[n64Row] = strLine;
        m_bCommandsHeard = true;
    }
    m_cond.notify_all();
}

void CIngest::ForgetCommands() {
    m_mapCommandRows.clear();
    m_mapCommandIds.clear();
}

void CIngest::ServeCommands() {
    bool bDue = false, bHeard = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bDue = m_bCommandsDue || m_bCommandsAgain;
        bHeard = m_bCommandsHeard || m_bDeliveredAgain;
        m_bCommandsDue = m_bCommandsHeard = false;
    }
    m_bCommandsAgain = m_bDeliveredAgain = false;
    // Without the lease or the link, the lease's next taking reads the outbox anew.
    if (!m_pListener || !m_bLease || !m_pLink || !m_pLinkStore) return;
    if (m_bRecover) {
        if (!RecoverCommands()) {
            m_bCommandsAgain = true;
            return;
        }
        m_bRecover = false;
        bHeard = true;
    }
    if (bHeard) RecordDelivered();
    if (bDue) SendCommands();
}

// A kept link outbox, opened again, against the rows: a row this run's name sent whose
// frame is still held waits for its receipt; one no longer held was confirmed (the
// receipt came before the row could record it); a pending row whose frame is held was
// handed over before its "sent" was recorded. Frames carry the row's id (its low 32
// bits) as their message identifier.
bool CIngest::RecoverCommands() {
    using TKey = std::tuple<std::string, uint32_t, uint32_t>;
    std::map<TKey, int64_t> mapHeld;
    std::vector<std::string> vecDevices;
    if (!m_pLinkStore->OutboxDevices(&vecDevices)) return false;
    for (const std::string& strDevice : vecDevices) {
        std::vector<STOutFrame_> vecFrames;
        if (!m_pLinkStore->LoadOutbound(strDevice, 0, kRecoverMax, &vecFrames)) return false;
        for (const STOutFrame_& stFrame : vecFrames) {
            mapHeld[TKey(stFrame.strDevice, stFrame.un32Target, stFrame.un32MsgId)] = stFrame.n64Id;
        }
    }
    const std::string& strPartition = m_stConfig.stLink.strDevice;
    std::string strError;
    std::vector<STIngestCommand_> vecSent, vecPending;
    if (m_pSink->SentCommands(strPartition, m_strRun, &vecSent, &strError) != SINK_OK ||
        m_pSink->PendingCommands(strPartition, kRecoverMax, &vecPending, &strError) != SINK_OK) {
        return false;
    }
    std::vector<int64_t> vecDelivered;
    auto fnMatch = [&](const STIngestCommand_& stCommand) {
        auto it =
            mapHeld.find(TKey(stCommand.strDevice, static_cast<uint32_t>(stCommand.un64Target),
                              static_cast<uint32_t>(stCommand.n64Id)));
        if (it == mapHeld.end()) return false;
        m_mapCommandRows[it->second] = stCommand.n64Id;
        m_mapCommandIds[stCommand.n64Id] = it->second;
        mapHeld.erase(it);
        return true;
    };
    for (const STIngestCommand_& stCommand : vecSent) {
        if (!fnMatch(stCommand)) vecDelivered.push_back(stCommand.n64Id);
    }
    for (const STIngestCommand_& stCommand : vecPending) fnMatch(stCommand);
    if (!vecDelivered.empty() && m_pSink->MarkCommands(strPartition, vecDelivered, "delivered",
                                                       m_strRun, "", &strError) != SINK_OK) {
        ForgetCommands();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats.un64CommandsDelivered += vecDelivered.size();
    return true;
}

// Rows the link's outbox no longer holds were confirmed by their devices.
void CIngest::RecordDelivered() {
    if (m_mapCommandRows.empty()) return;
    std::vector<int64_t> vecRows;
    for (const auto& [n64Row, n64Id] : m_mapCommandRows) vecRows.push_back(n64Row);
    std::vector<STOutFrame_> vecHeld;
    if (!m_pLinkStore->LoadOutboundRows(vecRows, &vecHeld)) {
        m_bDeliveredAgain = true;
        return;
    }
    std::set<int64_t> setHeld;
    for (const STOutFrame_& stFrame : vecHeld) setHeld.insert(stFrame.n64Id);
    std::map<int64_t, std::string> mapGaveUp;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        mapGaveUp.swap(m_mapGaveUp);
    }
    std::vector<int64_t> vecDone, vecDoneRows;
    std::string strError;
    for (const auto& [n64Row, strLine] : mapGaveUp) {
        auto it = m_mapCommandRows.find(n64Row);
        if (it == m_mapCommandRows.end()) continue;  // not a command of this run's
        const int64_t n64Id = it->second;
        if (m_pSink->MarkCommands(m_stConfig.stLink.strDevice, {n64Id}, "given-up", m_strRun,
                                  strLine, &strError) != SINK_OK) {
            // Recorded on a later pass; the rest stays for it too.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& stLeft : mapGaveUp) m_mapGaveUp.insert(stLeft);
            m_bDeliveredAgain = true;
            return;
        }
        m_mapCommandRows.erase(it);
        m_mapCommandIds.erase(n64Id);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_stats.un64CommandsGivenUp;
    }
    for (const auto& [n64Row, n64Id] : m_mapCommandRows) {
        if (setHeld.count(n64Row) != 0) continue;
        vecDone.push_back(n64Id);
        vecDoneRows.push_back(n64Row);
    }
    if (vecDone.empty()) return;
    if (m_pSink->MarkCommands(m_stConfig.stLink.strDevice, vecDone, "delivered", m_strRun, "",
                              &strError) != SINK_OK) {
        m_bDeliveredAgain = true;
        return;
    }
    for (size_t i = 0; i < vecDone.size(); ++i) {
        m_mapCommandRows.erase(vecDoneRows[i]);
        m_mapCommandIds.erase(vecDone[i]);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats.un64CommandsDelivered += vecDone.size();
}

void CIngest::SendCommands() {
    const std::string& strPartition = m_stConfig.stLink.strDevice;
    std::string strError;
    for (int nQuery = 0; nQuery < kQueriesPerPass; ++nQuery) {
        std::vector<STIngestCommand_> vecPending;
        if (m_pSink->PendingCommands(strPartition, kCommandsPerQuery, &vecPending, &strError) !=
            SINK_OK) {
            m_bCommandsAgain = true;
            return;
        }
        std::vector<STOutFrame_> vecFrames;
        std::vector<int64_t> vecFrameIds, vecSent;
        for (const STIngestCommand_& stCommand : vecPending) {
            // Already in the link's outbox (its "sent" was not recorded): recorded now.
            if (m_mapCommandIds.count(stCommand.n64Id) != 0) {
                vecSent.push_back(stCommand.n64Id);
                continue;
            }
            const std::string strFault = CommandFault(stCommand, m_stConfig.stLink.un32MaxPayload);
            if (!strFault.empty()) {
                if (m_pSink->MarkCommands(strPartition, {stCommand.n64Id}, "given-up", m_strRun,
                                          strFault, &strError) != SINK_OK) {
                    m_bCommandsAgain = true;
                    return;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_stats.un64CommandsGivenUp;
                continue;
            }
            STOutFrame_ stFrame;
            stFrame.strDevice = stCommand.strDevice;
            stFrame.un32Target = static_cast<uint32_t>(stCommand.un64Target);
            stFrame.un32SrcId = static_cast<uint32_t>(stCommand.un64SrcId);
            // The device's client sees the row's number as the message's identifier.
            stFrame.un32MsgId = static_cast<uint32_t>(stCommand.n64Id);
            stFrame.strPayload = stCommand.strPayload;
            vecFrames.push_back(std::move(stFrame));
            vecFrameIds.push_back(stCommand.n64Id);
        }
        std::vector<bool> vecAccepted;
        if (!vecFrames.empty() && !m_pLink->Outbox()->Commit(&vecFrames, &vecAccepted)) {
            m_bCommandsAgain = true;
            return;
        }
        bool bFull = false;
        uint64_t un64Taken = 0;
        for (size_t i = 0; i < vecFrames.size(); ++i) {
            if (!vecAccepted[i]) {
                bFull = true;  // stays pending; read again on a later pass
                continue;
            }
            ++un64Taken;
            m_mapCommandRows[vecFrames[i].n64Id] = vecFrameIds[i];
            m_mapCommandIds[vecFrameIds[i]] = vecFrames[i].n64Id;
            vecSent.push_back(vecFrameIds[i]);
        }
        if (!vecFrames.empty()) m_pLink->Notify();
        if (!vecSent.empty() && m_pSink->MarkCommands(strPartition, vecSent, "sent", m_strRun, "",
                                                      &strError) != SINK_OK) {
            m_bCommandsAgain = true;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stats.un64CommandsSent += un64Taken;
        }
        if (bFull) {
            m_bCommandsAgain = true;
            return;
        }
        if (vecPending.size() < kCommandsPerQuery) return;
    }
    m_bCommandsAgain = true;  // more than one pass holds: the rest on the next
}

}  // namespace coopkit_ingest
