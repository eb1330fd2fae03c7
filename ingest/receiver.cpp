// The backend's receiver: the bridge's checks per message, its windows per batch.
#include "ingest/receiver.h"

#include <algorithm>

#include "bridge/checksum.h"

namespace coopkit_ingest {

using namespace coopkit_bridge;

const char* IngestRefusalName(int nReason) {
    static const char* const s_apszNames[INGEST_REFUSE_COUNT] = {
        "malformed", "version", "too-large", "checksum", "too-far", "not-open", "busy"};
    return nReason >= 0 && nReason < INGEST_REFUSE_COUNT ? s_apszNames[nReason] : "refused";
}

bool IngestScreen(const STBridgeConfig_& stConfig, bool bAllTargets, const std::string& strTopic,
                  const std::vector<std::pair<std::string, std::string>>& vecProps,
                  const void* pPayload, uint32_t un32Len, STIngestFrame_* pFrame, int* pnReason) {
    STIngestFrame_ stFrame;
    int nResult = BridgeDecodeInbound(stConfig, strTopic, vecProps, un32Len, &stFrame.stIn);
    // The target check comes last in the decode, with every field already read: a
    // backend that takes all targets passes it over.
    if (nResult == BRIDGE_IN_NOT_OPEN && bAllTargets) nResult = BRIDGE_IN_OK;
    switch (nResult) {
        case BRIDGE_IN_OK:
            break;
        case BRIDGE_IN_VERSION:
            *pnReason = INGEST_REFUSE_VERSION;
            return false;
        case BRIDGE_IN_TOO_LARGE:
        case BRIDGE_IN_NOT_OPEN:
            // Refused for good by this backend's settings, as the bridge does: recorded
            // and confirmed, so the sender neither keeps it nor sends it again.
            if (stFrame.stIn.un64Seq == 0) {
                *pnReason = INGEST_REFUSE_TOO_LARGE;
                return false;
            }
            stFrame.bRecordOnly = true;
            stFrame.nRecordReason =
                nResult == BRIDGE_IN_TOO_LARGE ? INGEST_REFUSE_TOO_LARGE : INGEST_REFUSE_NOT_OPEN;
            break;
        default:
            *pnReason = INGEST_REFUSE_MALFORMED;
            return false;
    }
    if (!stFrame.bRecordOnly && pPayload != nullptr && un32Len > 0) {
        stFrame.strPayload.assign(static_cast<const char*>(pPayload), un32Len);
    }
    if (!stFrame.bRecordOnly) {
        STFrameHead_ stHead;
        stHead.strSrcDevice = stFrame.stIn.strSrcDevice;
        stHead.strDstDevice = stConfig.strDevice;
        stHead.un32Target = stFrame.stIn.un32Target;
        stHead.un64Incarnation = stFrame.stIn.un64Incarnation;
        stHead.un64Seq = stFrame.stIn.un64Seq;
        stHead.un32MsgId = stFrame.stIn.un32MsgId;
        stHead.un32SrcId = stFrame.stIn.un32SrcId;
        // No receipt for a changed frame: the sender keeps it and sends it again.
        if (BridgeFrameChecksum(stHead, stFrame.strPayload) != stFrame.stIn.un32Crc) {
            *pnReason = INGEST_REFUSE_CHECKSUM;
            return false;
        }
    }
    stFrame.n64ReceivedUs = BridgeNowUs();
    *pFrame = std::move(stFrame);
    return true;
}

namespace {

TStreamKey_ KeyOf(const STBridgeInbound_& stIn) {
    return TStreamKey_(stIn.strSrcDevice, stIn.un64Incarnation, stIn.un32Target);
}

}  // namespace

std::vector<TStreamKey_> CIngestStreams::Missing(
    const std::vector<STIngestFrame_>& vecFrames) const {
    std::set<TStreamKey_> setMissing;
    for (const STIngestFrame_& stFrame : vecFrames) {
        TStreamKey_ stKey = KeyOf(stFrame.stIn);
        if (m_mapStreams.count(stKey) == 0) setMissing.insert(std::move(stKey));
    }
    return std::vector<TStreamKey_>(setMissing.begin(), setMissing.end());
}

bool CIngestStreams::Load(const STIngestMark_& stMark) {
    STHeld_ stHeld;
    if (!stHeld.window.Load(stMark.un64Mark, stMark.strAbove)) return false;
    stHeld.un64UsedAt = ++m_un64Tick;
    m_mapStreams[stMark.stKey] = std::move(stHeld);
    return true;
}

void CIngestStreams::Known(const TStreamKey_& stKey) {
    STHeld_& stHeld = m_mapStreams[stKey];
    stHeld.un64UsedAt = ++m_un64Tick;
}

void CIngestStreams::Judge(const std::vector<STIngestFrame_>& vecFrames, int64_t n64NowUs,
                           STIngestPlan_* pPlan) const {
    // The batch's own view of each stream it touches, starting from what is committed.
    std::map<TStreamKey_, CSeqWindow> mapWork;
    std::set<TStreamKey_> setMoved;
    for (const STIngestFrame_& stFrame : vecFrames) {
        const STBridgeInbound_& stIn = stFrame.stIn;
        const TStreamKey_ stKey = KeyOf(stIn);
        auto itWork = mapWork.find(stKey);
        if (itWork == mapWork.end()) {
            auto itHeld = m_mapStreams.find(stKey);
            CSeqWindow window = itHeld != m_mapStreams.end() ? itHeld->second.window : CSeqWindow();
            itWork = mapWork.emplace(stKey, window).first;
        }
        CSeqWindow& window = itWork->second;
        // A stream never seen may start above 1: the sender says what below its floor
        // was confirmed already, by an earlier state of this database.
        if (window.Empty() && stIn.un64Floor > 1 && stIn.un64Floor <= stIn.un64Seq) {
            window.StartAt(stIn.un64Floor);
        }
        switch (window.Check(stIn.un64Seq)) {
            case WINDOW_DUPLICATE:
                // Confirmed again: the sender resent it because a receipt was lost.
                ++pPlan->un64Duplicates;
                pPlan->setReceipts.insert(stKey);
                continue;
            case WINDOW_TOO_FAR:
                ++pPlan->aun64Refused[INGEST_REFUSE_TOO_FAR];
                continue;
            default:
                break;
        }
        window.Add(stIn.un64Seq, n64NowUs);
        setMoved.insert(stKey);
        pPlan->setReceipts.insert(stKey);
        if (stFrame.bRecordOnly) {
            ++pPlan->aun64Refused[stFrame.nRecordReason];
            continue;
        }
        STIngestRow_ stRow;
        stRow.strDevice = stIn.strSrcDevice;
        stRow.un64Incarnation = stIn.un64Incarnation;
        stRow.un32Target = stIn.un32Target;
        stRow.un64Seq = stIn.un64Seq;
        stRow.un32MsgId = stIn.un32MsgId;
        stRow.un32SrcId = stIn.un32SrcId;
        stRow.n64ReceivedUs = stFrame.n64ReceivedUs;
        stRow.strPayload = stFrame.strPayload;
        pPlan->un64Bytes += stRow.strPayload.size();
        pPlan->vecRows.push_back(std::move(stRow));
    }
    for (const TStreamKey_& stKey : setMoved) {
        const CSeqWindow& window = mapWork[stKey];
        pPlan->vecMarks.push_back(STIngestMark_{stKey, window.Mark(), window.AboveText()});
    }
}

void CIngestStreams::Apply(const STIngestPlan_& stPlan) {
    for (const STIngestMark_& stMark : stPlan.vecMarks) {
        STHeld_ stHeld;
        stHeld.window.Load(stMark.un64Mark, stMark.strAbove);
        stHeld.un64UsedAt = ++m_un64Tick;
        m_mapStreams[stMark.stKey] = std::move(stHeld);
    }
    for (const TStreamKey_& stKey : stPlan.setReceipts) {
        auto it = m_mapStreams.find(stKey);
        if (it != m_mapStreams.end()) it->second.un64UsedAt = ++m_un64Tick;
    }
    Trim();
}

bool CIngestStreams::Receipt(const TStreamKey_& stKey, STReceiptStream_* pReceipt) const {
    auto it = m_mapStreams.find(stKey);
    if (it == m_mapStreams.end() || it->second.window.Empty()) return false;
    pReceipt->un64Incarnation = std::get<1>(stKey);
    pReceipt->un32Target = std::get<2>(stKey);
    pReceipt->un64Mark = it->second.window.Mark();
    pReceipt->vecAbove = it->second.window.Above();
    return true;
}

// Past the bound the least recently used half goes; the database still has them.
void CIngestStreams::Trim() {
    if (m_mapStreams.size() <= m_unMax) return;
    std::vector<uint64_t> vecUsed;
    vecUsed.reserve(m_mapStreams.size());
    for (const auto& [stKey, stHeld] : m_mapStreams) vecUsed.push_back(stHeld.un64UsedAt);
    auto itMid = vecUsed.begin() + static_cast<long>(vecUsed.size() / 2);
    std::nth_element(vecUsed.begin(), itMid, vecUsed.end());
    const uint64_t un64Cut = *itMid;
    for (auto it = m_mapStreams.begin(); it != m_mapStreams.end();) {
        it = it->second.un64UsedAt < un64Cut ? m_mapStreams.erase(it) : std::next(it);
    }
}

}  // namespace coopkit_ingest
