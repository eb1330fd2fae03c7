// The bridge's inbound path: what arrives from the broker is decoded and checked per
// message, gathered while the link reads, and committed a batch at a time (one
// transaction) when the link asks for the receipts due, which the protocol core then
// gives with the hellos; overdue gaps are logged from here too. All on the link's
// thread (and Stop's, once the link stopped).
#include "bridge/bridge_impl.h"
#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "bridge/trace.h"

namespace coopkit_bridge {

void CBridgeImpl::OnLinkConnected() {
    m_inbox.Connected(m_pLink->OwnMaxPacket());
    Status("bridge " + m_stConfig.strDevice + ": broker connected");
}

void CBridgeImpl::OnLinkSessionLost() {
    // What the broker queued for this device is gone: the next connection is a new
    // session, and the hellos at it tell every known sender so.
    m_inbox.SessionLost();
}

void CBridgeImpl::LogOnce(const std::string& strKind, const std::string& strLine) {
    if (m_setLoggedOnce.insert(strKind).second) Status(strLine);
}

void CBridgeImpl::OnLinkMessage(const std::string& strTopic,
                                const std::vector<std::pair<std::string, std::string>>& vecProps,
                                const void* pPayload, uint32_t un32Len) {
    STBridgeInbound_ stIn;
    int nResult = BridgeDecodeInbound(m_stConfig, strTopic, vecProps, un32Len, &stIn);
    if (nResult == BRIDGE_IN_VERSION) {
        ++m_un64Refused;
        LogOnce("version " + stIn.strSrcDevice,
                "bridge " + m_stConfig.strDevice + ": refused messages from " + stIn.strSrcDevice +
                    ": " + BridgeInboundReason(nResult) + " (logged once per device)");
        return;
    }
    // Refused for good by this device's settings: recorded and confirmed like a
    // delivery, so the sender neither keeps it nor sends it again.
    const bool bRefuseForGood =
        (nResult == BRIDGE_IN_TOO_LARGE || nResult == BRIDGE_IN_NOT_OPEN) && stIn.un64Seq != 0;
    if (nResult != BRIDGE_IN_OK && !bRefuseForGood) {
        Refused("a message on " + strTopic.substr(0, 200) + ": " +
                (nResult == BRIDGE_IN_RECEIPT ? std::string("receipt not well formed")
                                              : std::string(BridgeInboundReason(nResult))));
        return;
    }
    STInboxArrival_ stArrival;
    STInFrame_& stFrame = stArrival.stFrame;
    stFrame.strSrcDevice = stIn.strSrcDevice;
    stFrame.un64Incarnation = stIn.un64Incarnation;
    stFrame.un32SrcId = stIn.un32SrcId;
    stFrame.un32Target = stIn.un32Target;
    stFrame.un32MsgId = stIn.un32MsgId;
    stFrame.un64Seq = stIn.un64Seq;
    stFrame.un32Crc = stIn.un32Crc;
    if (!bRefuseForGood && pPayload != nullptr && un32Len > 0) {
        stFrame.strPayload.assign(static_cast<const char*>(pPayload), un32Len);
    }
    if (!bRefuseForGood && !BridgeInboundIntact(m_stConfig.strDevice, stIn, stFrame.strPayload)) {
        // No receipt: the sender keeps it and sends it again.
        Refused("a message from " + stIn.strSrcDevice + " for " + std::to_string(stIn.un32Target) +
                ": its content does not match its checksum");
        return;
    }
    stArrival.bRecordOnly = bRefuseForGood;
    if (bRefuseForGood) stArrival.strWhy = BridgeInboundReason(nResult);
    STProtoData_& stData = stArrival.stData;
    stData.strSrc = stIn.strSrcDevice;
    stData.un64Inc = stIn.un64Incarnation;
    stData.un32Target = stIn.un32Target;
    stData.un64Seq = stIn.un64Seq;
    stData.un64Floor = stIn.un64Floor;
    stData.un64LowInc = stIn.un64LowInc;
    stData.nGone = stIn.nGone;
    if (BridgeTraceOn()) stArrival.n64ArrivedUs = BridgeNowUs();
    m_inbox.Arrived(std::move(stArrival));
}

void CBridgeImpl::CommitArrivals() {
    if (!m_inbox.HasArrivals()) return;
    STInboxOutcome_ stOutcome;
    const bool bTrace = BridgeTraceOn();
    m_inbox.Commit(bTrace, &stOutcome);
    // in.commit SRC INC SEQ ROW RESULT ARRIVED_US (one line per row written; result 0)
    for (const STInboxOutcome_::STRow_& stRow : stOutcome.vecRows) {
        BridgeTrace("in.commit", "%s %llx %llu %lld %d %lld", stRow.strSrc.c_str(),
                    static_cast<unsigned long long>(stRow.un64Inc),
                    static_cast<unsigned long long>(stRow.un64Seq),
                    static_cast<long long>(stRow.n64Row), 0,
                    static_cast<long long>(stRow.n64ArrivedUs));
    }
    m_un64Duplicates += stOutcome.un64Duplicates;
    m_un64TooFar += stOutcome.un64TooFar;
    m_un64StreamsFull += stOutcome.un64Streams;
    m_un64Passed += stOutcome.un64Passed;
    // Every refusal is counted; the lines are bounded by Refused's own rate.
    for (const std::string& strLine : stOutcome.vecRefusals) Refused(strLine);
    if (stOutcome.un64Failed > 0) {
        Refused(std::to_string(stOutcome.un64Failed) +
                    " arrived message(s): store full or failing: " + stOutcome.strError,
                stOutcome.un64Failed);
    }
    for (int i = PROTO_GONE_NONE + 1; i < PROTO_GONE_COUNT; ++i) {
        if (stOutcome.aun64Gone[i] == 0) continue;
        m_aun64Gone[i] += stOutcome.aun64Gone[i];
        LogOnce(std::string("gone ") + std::to_string(i),
                "bridge " + m_stConfig.strDevice + ": a sender gave message(s) up (" +
                    ProtoGoneReason(i) +
                    "): moved past them, nothing delivered for them (counted in the gone-"
                    "counts; logged once per reason)");
    }
    for (const std::string& strLine : stOutcome.vecPassed) {
        Status("bridge " + m_stConfig.strDevice + ": messages " + strLine);
    }
    if (stOutcome.un64Stored > 0) {
        m_un64Stored += stOutcome.un64Stored;
        Wake();
    }
}

void CBridgeImpl::OnLinkReceiptsDue(bool bFlush, std::vector<STProtoReceipt_>* pvecOut) {
    // The link asks after each pass over the socket: what arrived in it is one batch.
    CommitArrivals();
    const int64_t n64NowUs = BridgeSteadyUs();
    if (n64NowUs - m_n64LastGapCheckUs >= kGapCheckGapUs) {
        m_n64LastGapCheckUs = n64NowUs;
        for (const std::string& strLine : m_inbox.OverdueGaps()) {
            ++m_un64Gaps;
            Status("bridge " + m_stConfig.strDevice + ": gap in the messages " + strLine);
            // What waited behind the gap may go now.
            Wake();
        }
    }
    const size_t unBefore = pvecOut->size();
    m_inbox.Poll(bFlush, pvecOut);
    if (BridgeTraceOn()) {
        // in.receipt SRC INC MARK (one line per stream the receipt confirms)
        for (size_t i = unBefore; i < pvecOut->size(); ++i) {
            for (const STReceiptStream_& stStream : (*pvecOut)[i].vecStreams) {
                BridgeTrace("in.receipt", "%s %llx %llu", (*pvecOut)[i].strSender.c_str(),
                            static_cast<unsigned long long>(stStream.un64Incarnation),
                            static_cast<unsigned long long>(stStream.un64Mark));
            }
        }
    }
}

}  // namespace coopkit_bridge
