// The link's traffic: what the sender core says is due goes out as frames (and
// "gone" frames), the broker's PUBACKs and the receivers' receipts and hellos go back
// to the core, receipts this bridge owes go out, arriving data goes to the host, and
// the heartbeat.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <stdlib.h>

#include <algorithm>

#include "bridge/access_probe.h"
#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "bridge/heartbeat.h"
#include "bridge/link_internal.h"
#include "bridge/mqtt_link.h"
#include "bridge/receipts.h"
#include "bridge/trace.h"

#ifndef COOPKIT_BRIDGE_VERSION
// Stands in when the build passes no version of its own; the heartbeat then reports "0".
#define COOPKIT_BRIDGE_VERSION "0"
#endif

namespace coopkit_bridge {

using namespace link_detail;

// Goes out retained at QoS 1 on the topic NewClient gave the will, so a later subscriber gets the
// last beat at once, and the will takes its place when the connection drops without a proper
// goodbye. The message id lands in pnMid; OnPublish compares the broker's answers with m_nStateMid
// to learn that a state message arrived.
void CMqttLink::PublishHeartbeat(mosquitto* pMosq, bool bOnline, int* pnMid) {
    STBridgeStats_ stStats = m_pHost->LinkStats();
    STHeartbeat_ stBeat;
    stBeat.strDevice = m_stConfig.strDevice;
    stBeat.bOnline = bOnline;
    if (!bOnline) stBeat.strReason = "stopped";
    stBeat.n64TimeMs = BridgeNowUs() / 1000;
    stBeat.nZoneOffsetSec = BridgeLocalZoneOffset(stBeat.n64TimeMs);
    stBeat.nIntervalSec = m_stConfig.nHeartbeatSec;
    // Taken from the steady clock, so setting the device's wall clock does not make the uptime
    // jump.
    stBeat.un64UptimeSec = static_cast<uint64_t>((SteadyUs() - m_n64StartUs) / 1000000);
    stBeat.strVersion = COOPKIT_BRIDGE_VERSION;
    stBeat.strBroker = BrokerName();
    stBeat.un64Moves = m_un64Moves;
    stBeat.un64Published = stStats.un64Published;
    stBeat.un64Stored = stStats.un64Stored;
    stBeat.un64Delivered = stStats.un64Delivered;
    stBeat.un64Refused = stStats.un64Refused;
    stBeat.un64Duplicates = stStats.un64Duplicates;
    stBeat.un64Expired = stStats.un64Expired;
    stBeat.un64Receipts = stStats.un64Receipts;
    stBeat.un64Awaiting = stStats.un64Awaiting;
    stBeat.un64AwaitingOldestSec = stStats.un64AwaitingOldestSec;
    stBeat.un64Rejected = stStats.un64Rejected;
    stBeat.un64Gaps = stStats.un64Gaps;
    stBeat.un64Corrupt = stStats.un64Corrupt;
    stBeat.un64Outbox = stStats.un64Outbox;
    stBeat.un64Inbox = stStats.un64Inbox;
    // What was given up is counted by the sender core, not by the host whose counters fill the
    // fields above.
    const STProtoSenderStats_ stSender = m_outbox.Stats();
    stBeat.un64GaveUpRefused = stSender.aun64Gone[PROTO_GONE_REFUSED];
    stBeat.un64GaveUpTooLarge = stSender.aun64Gone[PROTO_GONE_TOO_LARGE];
    stBeat.un64GaveUpCorrupt = stSender.aun64Gone[PROTO_GONE_CORRUPT];
    const std::string strJson = BridgeHeartbeatJson(stBeat);
    mosquitto_publish_v5(pMosq, pnMid, m_strStateTopic.c_str(), static_cast<int>(strJson.size()),
                         strJson.data(), 1, true, nullptr);
    // Counted from now and not from the time this beat was due, so a late beat moves the following
    // ones instead of bunching them. The cast comes before the multiplication because 3600 s is
    // already 3,600,000,000 us, more than a 32-bit int holds.
    m_n64NextBeatUs = SteadyUs() + static_cast<int64_t>(m_stConfig.nHeartbeatSec) * 1000000;
}

// The age is worked out on the steady clock, the same one whose times Published, PubAck and
// Receipt hand to the core.
void CMqttLink::AwaitingStats(uint64_t* pun64Count, uint64_t* pun64OldestSec) {
    m_outbox.Awaiting(SteadyUs(), pun64Count, pun64OldestSec);
}

// Takes batches from the core until it has nothing to offer, the window is full or the connection
// is lost, and returns the steady time at which to ask again.
int64_t CMqttLink::PumpOutbox(mosquitto* pMosq) {
    // One time serves the whole pass: the core judges what is due by it, and the return value
    // below is measured against it.
    const int64_t n64NowUs = SteadyUs();
    uint64_t un64Published = 0, un64Corrupt = 0;
    bool bAny = false;
    while (!m_bLost && WireRoom()) {
        std::vector<STOutSend_> vecSends;
        // Asks for no more than the free slots: with 60 messages in flight, 4. The subtraction is
        // unsigned, so it must not be reached with more than kWindowMessages in flight, or it
        // would wrap to a huge number.
        m_outbox.Next(n64NowUs, kWindowMessages - m_vecInflight.size(), &vecSends, &un64Corrupt);
        if (vecSends.empty()) break;
        bAny = true;
        for (const STOutSend_& stSend : vecSends) {
            // False comes back only after m_bLost was set, so this break ends the outer loop too.
            // The rest of the batch is never reported to the core as published.
            if (!PublishFrame(pMosq, stSend, n64NowUs)) break;
            ++un64Published;
        }
    }
    for (uint64_t i = 0; i < un64Corrupt; ++i) m_pHost->OnLinkCorrupt();
    if (un64Published > 0) m_pHost->OnLinkPublished(un64Published);
    // Says that this pass took nothing, not that the outbox is empty: bAny also stays false when
    // the window was full on entry.
    m_bOutboxIdle = !bAny;
    // Say it is 10,000,000 and the core names 9,900,000. If nothing was taken, the answer is
    // 10,250,000, as a past time would call for another pass at once, over and over. If frames
    // went and there is still room, 9,900,000 is returned and that immediate pass is wanted.
    const int64_t n64DueUs = m_outbox.NextDueUs();
    // A time already past with nothing published: what is due waits for the receiver.
    if (n64DueUs <= n64NowUs && (!bAny || !WireRoom())) return n64NowUs + kNothingDueUs;
    return n64DueUs;
}

// Returns true when the pump may go on with the next frame, which includes one too large for the
// broker, and false only when the session is over.
bool CMqttLink::PublishFrame(mosquitto* pMosq, const STOutSend_& stSend, int64_t n64NowUs) {
    const STOutFrame_& stFrame = stSend.stFrame;
    uint32_t un32Crc = stFrame.un32Crc;
    if (stSend.nGone != PROTO_GONE_NONE) {
        // A number given up: no payload, and the checksum over the empty payload with
        // the frame's own header.
        STFrameHead_ stHead;
        // Each of these values also travels in the topic or in a user property below. Checksum and
        // message must be built from the same ones, or the receiver's check fails.
        stHead.strSrcDevice = m_stConfig.strDevice;
        stHead.strDstDevice = stFrame.strDevice;
        stHead.un32Target = stFrame.un32Target;
        stHead.un64Incarnation = stFrame.un64Incarnation;
        stHead.un64Seq = stFrame.un64Seq;
        stHead.un32MsgId = stFrame.un32MsgId;
        stHead.un32SrcId = stFrame.un32SrcId;
        un32Crc = BridgeFrameChecksum(stHead, std::string());
    }
    const std::string strTopic = BridgeDataTopic(m_stConfig.strPrefix, m_stConfig.strDevice,
                                                 stFrame.strDevice, stFrame.un32Target);
    mosquitto_property* pProps = nullptr;
    auto fnAdd = [&pProps](const char* lpszName, const std::string& strValue) {
        mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, lpszName,
                                           strValue.c_str());
    };
    fnAdd("v", kBridgeProtocolVersion);
    fnAdd("inc", BridgeHex64(stFrame.un64Incarnation));
    fnAdd("seq", std::to_string(stFrame.un64Seq));
    fnAdd("msgid", std::to_string(stFrame.un32MsgId));
    fnAdd("src-id", std::to_string(stFrame.un32SrcId));
    fnAdd("crc", BridgeHex32(un32Crc));
    // The floor belongs to the send and not to the stored frame. The receiver moves past numbers
    // below it that never arrived.
    fnAdd("floor", std::to_string(stSend.un64Floor));
    fnAdd("low-inc", BridgeHex64(stSend.un64LowInc));
    if (stSend.nGone != PROTO_GONE_NONE) fnAdd("gone", std::to_string(stSend.nGone));
    // For a number given up the checksum above covers an empty payload, so the core must hand such
    // a frame over with none.
    const std::string& strPayload = stFrame.strPayload;
    int nMid = 0;
    const int nRc =
        mosquitto_publish_v5(pMosq, &nMid, strTopic.c_str(), static_cast<int>(strPayload.size()),
                             strPayload.empty() ? nullptr : strPayload.data(), 1, false, pProps);
    // Freed whatever the result: libmosquitto keeps its own copy of the properties and payload of
    // a QoS 1 message until it is acknowledged.
    mosquitto_property_free_all(&pProps);
    if (nRc == MOSQ_ERR_OVERSIZE_PACKET) {
        // Beyond the broker's Maximum Packet Size: it can never go as it is.
        m_outbox.Oversize(stSend.n64Row, m_un32BrokerMaxPacket, n64NowUs);
        // No PUBACK will come for it, so it takes no place in m_vecInflight, and the frames after
        // it still get their turn.
        return true;
    }
    if (nRc != MOSQ_ERR_SUCCESS) {
        // Nothing went: the core sends it again in the next session.
        m_bLost = true;
        m_strLastError = mosquitto_strerror(nRc);
        return false;
    }
    m_outbox.Published(stSend.n64Row, n64NowUs);
    // out.publish DST INC SEQ ROW AGAIN (1: a resend) GONE
    if (BridgeTraceOn()) {
        BridgeTrace("out.publish", "%s %llx %llu %lld %d %d", stFrame.strDevice.c_str(),
                    static_cast<unsigned long long>(stFrame.un64Incarnation),
                    static_cast<unsigned long long>(stFrame.un64Seq),
                    static_cast<long long>(stSend.n64Row), stSend.bResend ? 1 : 0, stSend.nGone);
    }
    // Only payload bytes count towards the window, and OnPublish takes off the same stored size. A
    // "gone" frame without payload uses one slot and 0 bytes.
    m_vecInflight.push_back({nMid, stSend.n64Row, strPayload.size()});
    m_un64InflightBytes += strPayload.size();
    return true;
}

// Each receipt goes to its own sender's topic. No message id is kept, so the PUBACK finds no match
// in OnPublish and is dropped there.
void CMqttLink::SendReceipts(mosquitto* pMosq, bool bFlush) {
    std::vector<STProtoReceipt_> vecReceipts;
    m_pHost->OnLinkReceiptsDue(bFlush, &vecReceipts);
    for (const STProtoReceipt_& stReceipt : vecReceipts) {
        const std::string strTopic =
            BridgeReceiptTopic(m_stConfig.strPrefix, m_stConfig.strDevice, stReceipt.strSender);
        const std::string strPayload = BridgeEncodeReceipt(stReceipt.vecStreams);
        mosquitto_property* pProps = nullptr;
        mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "v",
                                           kBridgeProtocolVersion);
        // Session and limit go out together: ApplyReceipt on the other side refuses a max-packet
        // without a session, and a session that is not 16 hex digits.
        if (stReceipt.bHello) {
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "session",
                                               BridgeHex64(stReceipt.un64Session).c_str());
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "max-packet",
                                               std::to_string(stReceipt.un32MaxPacket).c_str());
        }
        // A receipt lost on the way costs a resend, which brings a receipt again.
        mosquitto_publish_v5(pMosq, nullptr, strTopic.c_str(), static_cast<int>(strPayload.size()),
                             strPayload.data(), 1, false, pProps);
        mosquitto_property_free_all(&pProps);
    }
}

// A receipt (or hello) from a receiving bridge: the sender core confirms what it
// covers of frames published, and a hello says the receiver's session and limit.
void CMqttLink::ApplyReceipt(const std::string& strTopic,
                             const std::vector<std::pair<std::string, std::string>>& vecProps,
                             const void* pPayload, uint32_t un32Len) {
    STBridgeInbound_ stIn;
    const int nResult = BridgeDecodeInbound(m_stConfig, strTopic, vecProps, un32Len, &stIn);
    std::vector<STReceiptStream_> vecStreams;
    // A message without payload comes as a null pointer with length 0 and becomes an empty string
    // here.
    const std::string strPayload(static_cast<const char*>(pPayload ? pPayload : ""), un32Len);
    // The topic's ending brought the message here, but the full decoding decides. It goes to the
    // host whole, so the core never sees part of a bad receipt.
    if (nResult != BRIDGE_IN_RECEIPT ||
        !BridgeDecodeReceipt(strPayload, kReceiptStreamsMax, &vecStreams)) {
        m_pHost->OnLinkMessage(strTopic, vecProps, pPayload, un32Len);  // refused and counted there
        return;
    }
    uint64_t un64Session = 0, un64MaxPacket = 0;
    // MQTT 5 lets a user property appear more than once, so both are counted: a repeated one is
    // refused instead of the last one winning. With neither it is a plain receipt; a session alone
    // is a hello with a limit of 0.
    int nSession = 0, nMaxPacket = 0;
    bool bWellFormed = true;
    for (const auto& [strName, strValue] : vecProps) {
        if (strName == "session") {
            ++nSession;
            // The earlier result stands first, so a good value cannot make up for a bad one before
            // it.
            bWellFormed =
                bWellFormed && strValue.size() == 16 && BridgeParseHex64(strValue, &un64Session);
        } else if (strName == "max-packet") {
            ++nMaxPacket;
            bWellFormed =
                bWellFormed && BridgeParseDecimal(strValue, kMqttMaxPacket, &un64MaxPacket);
        }
    }
    if (!bWellFormed || nSession > 1 || nMaxPacket > 1 || (nMaxPacket == 1 && nSession == 0)) {
        m_pHost->OnLinkMessage(strTopic, vecProps, pPayload, un32Len);
        return;
    }
    // The cast loses nothing, as the parser was given kMqttMaxPacket (268435455) as the upper
    // bound.
    const uint64_t un64Confirmed =
        m_outbox.Receipt(stIn.strSrcDevice, vecStreams, nSession == 1, un64Session,
                         static_cast<uint32_t>(un64MaxPacket), SteadyUs());
    // out.receipted DEVICE COUNT
    if (BridgeTraceOn()) {
        BridgeTrace("out.receipted", "%s %llu", stIn.strSrcDevice.c_str(),
                    static_cast<unsigned long long>(un64Confirmed));
    }
    if (un64Confirmed > 0) m_pHost->OnLinkReceipted(un64Confirmed);
}

// Sorts the broker's answer by message id: the state message, then the access probe, then the
// frames in flight. An id that matches none is ignored.
void CMqttLink::OnPublish(mosquitto*, void* pObj, int nMid, int nReason, const mqtt5__property*) {
    auto* pLink = static_cast<CMqttLink*>(pObj);
    // Counted before any return, because the loop is run again after a wake-up while its passes
    // still run callbacks.
    ++pLink->m_un64Callbacks;
    if (nMid == pLink->m_nStateMid) {
        pLink->m_bStateAcked = true;
        return;
    }
    if (nMid == pLink->m_nProbeMid) {
        // libmosquitto hands out ids from 1 to 65535 and reuses them. With -1 nothing matches, so
        // a later frame that gets the same id is not mistaken for the probe.
        pLink->m_nProbeMid = -1;
        const std::string strTopic = BridgeProbeTopic(pLink->m_stConfig);
        // Here it is the accepted probe that earns a warning; a refused one passes silently.
        if (nReason < 0x80)
            pLink->Status(pLink->m_strWho + ": " +
                          BridgeProbePublishWarning(pLink->m_stConfig, strTopic));
        return;
    }
    for (size_t i = 0; i < pLink->m_vecInflight.size(); ++i) {
        if (pLink->m_vecInflight[i].nMid != nMid) continue;
        // A copy, since the erase below would leave a reference pointing at another entry or past
        // the end.
        const STInflight_ stInflight = pLink->m_vecInflight[i];
        pLink->m_vecInflight.erase(pLink->m_vecInflight.begin() + static_cast<long>(i));
        pLink->m_un64InflightBytes -= stInflight.un64Bytes;
        // MQTT 5 reason codes from 0x80 up are failures: 0x10 (no matching subscribers) still
        // counts as taken, 0x87 (not authorized) does not.
        if (nReason < 0x80) {
            // out.ack ROW
            if (BridgeTraceOn()) {
                BridgeTrace("out.ack", "%lld", static_cast<long long>(stInflight.n64Row));
            }
            ++pLink->m_un64Acked;
        }
        // The core hears of refusals as well, with the reason. The window's room was given back
        // above in either case, as the broker has answered.
        pLink->m_outbox.PubAck(stInflight.n64Row, nReason, SteadyUs());
        return;
    }
}

void CMqttLink::OnMessage(mosquitto*, void* pObj, const mosquitto_message* pMsg,
                          const mqtt5__property* pProps) {
    auto* pLink = static_cast<CMqttLink*>(pObj);
    ++pLink->m_un64Callbacks;
    pLink->m_n64LastArrivalUs = SteadyUs();
    std::vector<std::pair<std::string, std::string>> vecProps;
    // Order and repeats are kept, which ApplyReceipt needs to notice a property given twice.
    for (const mosquitto_property* pProp = pProps; pProp != nullptr;
         pProp = mosquitto_property_next(pProp)) {
        if (mosquitto_property_identifier(pProp) != MQTT_PROP_USER_PROPERTY) continue;
        char* lpszName = nullptr;
        char* lpszValue = nullptr;
        // Name and value are heap copies that belong to the caller, hence the two frees; free
        // accepts the null left by a failed read.
        if (mosquitto_property_read_string_pair(pProp, MQTT_PROP_USER_PROPERTY, &lpszName,
                                                &lpszValue, false) != nullptr) {
            vecProps.emplace_back(lpszName ? lpszName : "", lpszValue ? lpszValue : "");
        }
        free(lpszName);
        free(lpszValue);
    }
    uint32_t un32Len = pMsg->payloadlen > 0 ? static_cast<uint32_t>(pMsg->payloadlen) : 0;
    const std::string strTopic = pMsg->topic ? pMsg->topic : "";
    static const std::string s_strReceipt = "/$receipt";
    // The length test comes first because the subtraction is unsigned and compare throws on a
    // start beyond the end. For "a/b/$receipt", 12 characters, the last 9 are compared from
    // position 3.
    if (strTopic.size() > s_strReceipt.size() &&
        strTopic.compare(strTopic.size() - s_strReceipt.size(), s_strReceipt.size(),
                         s_strReceipt) == 0) {
        pLink->ApplyReceipt(strTopic, vecProps, pMsg->payload, un32Len);
        return;
    }
    // The payload is libmosquitto's and is gone once this callback returns, so the host must copy
    // what it keeps.
    pLink->m_pHost->OnLinkMessage(strTopic, vecProps, pMsg->payload, un32Len);
}

}  // namespace coopkit_bridge
