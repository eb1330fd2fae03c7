// The backend's receiver: the bridge's checks per message, its windows per batch.
#include "ingest/receiver.h"

#include <algorithm>

#include "bridge/checksum.h"

namespace coopkit_ingest {

using namespace coopkit_bridge;

const char* IngestRefusalName(int nReason) {
    static const char* const s_apszNames[INGEST_REFUSE_COUNT] = {
        "malformed", "version", "too-large", "checksum", "too-far", "not-open", "streams", "busy"};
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
    // No receipt for a changed frame: the sender keeps it and sends it again.
    if (!stFrame.bRecordOnly &&
        !BridgeInboundIntact(stConfig.strDevice, stFrame.stIn, stFrame.strPayload)) {
        *pnReason = INGEST_REFUSE_CHECKSUM;
        return false;
    }
    // The protocol's fields, with the optional ones (decoded with the rest): the lowest
    // incarnation the sender still holds, and a number it gave up (sent without payload).
    STProtoData_& stData = stFrame.stData;
    stData.strSrc = stFrame.stIn.strSrcDevice;
    stData.un64Inc = stFrame.stIn.un64Incarnation;
    stData.un32Target = stFrame.stIn.un32Target;
    stData.un64Seq = stFrame.stIn.un64Seq;
    stData.un64Floor = stFrame.stIn.un64Floor;
    stData.un64LowInc = stFrame.stIn.un64LowInc;
    stData.nGone = stFrame.stIn.nGone;
    // A given-up number carries no payload: nothing of it becomes a row.
    if (stData.nGone != PROTO_GONE_NONE) stFrame.strPayload.clear();
    stFrame.n64ReceivedUs = BridgeNowUs();
    *pFrame = std::move(stFrame);
    return true;
}

bool CIngestReceiver::Load(const std::vector<STProtoStreamRow_>& vecStreams,
                           const std::vector<STProtoSourceRow_>& vecSources, int64_t n64NowUs) {
    std::unique_ptr<CProtoReceiver> pCore(new CProtoReceiver);
    if (!pCore->Load(vecStreams, vecSources, n64NowUs)) return false;
    m_pCore.swap(pCore);
    return true;
}

void CIngestReceiver::Judge(const std::vector<STIngestFrame_>& vecFrames, int64_t n64NowUs,
                            STIngestPlan_* pPlan) {
    for (const STIngestFrame_& stFrame : vecFrames) {
        switch (m_pCore->Offer(stFrame.stData, n64NowUs)) {
            case PROTO_IN_DELIVER:
                break;
            case PROTO_IN_SKIP:
                ++pPlan->un64Skipped;
                continue;
            case PROTO_IN_DUPLICATE:
            case PROTO_IN_OLD:
                ++pPlan->un64Duplicates;
                continue;
            case PROTO_IN_TOO_FAR:
                ++pPlan->aun64Refused[INGEST_REFUSE_TOO_FAR];
                continue;
            default:
                ++pPlan->aun64Refused[INGEST_REFUSE_STREAMS];
                continue;
        }
        if (stFrame.bRecordOnly) {
            ++pPlan->aun64Refused[stFrame.nRecordReason];
            continue;
        }
        const STBridgeInbound_& stIn = stFrame.stIn;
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
    pPlan->stChanges = m_pCore->PendingChanges();
}

}  // namespace coopkit_ingest
