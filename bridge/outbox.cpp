// The sending side as an adapter: the core decides, this file reads and writes the
// store and turns the core's decisions into publications and log lines.
#include "bridge/outbox.h"

#include <stdio.h>

#include <algorithm>
#include <utility>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"

namespace coopkit_bridge {

namespace {

// What a frame adds on the wire around its payload and topic: the fixed header, the
// packet identifier and the user properties a data frame carries at most.
constexpr uint64_t kFrameHeaderBytes = 256;

// 1200000 -> "1,200,000": sizes in log lines are read by people.
std::string Grouped(uint64_t un64Value) {
    std::string strDigits = std::to_string(un64Value);
    // Works from the right so that each insertion leaves the positions further left valid:
    // "1234567" gets a comma at 4, then at 1, and becomes "1,234,567". Three digits or fewer stay
    // as they are.
    for (size_t i = strDigits.size(); i > 3; i -= 3) strDigits.insert(i - 3, ",");
    return strDigits;
}

}  // namespace

// fnGaveUp must be callable: Next calls it without a check, on its caller's thread and with
// m_mutex released.
CBridgeOutbox::CBridgeOutbox(CBridgeStore* pStore, const std::string& strPrefix,
                             const std::string& strOwnDevice, FnGaveUp_ fnGaveUp)
    : m_pStore(pStore),
      m_strPrefix(strPrefix),
      m_strOwnDevice(strOwnDevice),
      m_fnGaveUp(std::move(fnGaveUp)) {}

// A payload of 1000 bytes with a 40-byte topic counts as 1296. Start and Commit give the core this
// same sum, so a frame has one size before and after a restart.
uint64_t CBridgeOutbox::WireBytes(const std::string& strDevice, uint32_t un32Target,
                                  uint64_t un64Payload) const {
    return un64Payload + kFrameHeaderBytes +
           BridgeDataTopic(m_strPrefix, m_strOwnDevice, strDevice, un32Target).size();
}

// Rebuilds the sending state from the store. If the rows cannot be read it returns before touching
// the core or the maps, so the earlier state stays.
bool CBridgeOutbox::Start(int64_t n64NowUs, std::string* pstrError) {
    std::vector<STProtoHeld_> vecHeld;
    if (!m_pStore->LoadHeld(&vecHeld)) {
        *pstrError = "the outbox cannot be read: " + m_pStore->LastError();
        return false;
    }
    for (STProtoHeld_& stHeld : vecHeld) {
        // The store reports payload sizes; the core is given sizes on the wire.
        stHeld.un64Bytes = WireBytes(stHeld.strDevice, stHeld.un32Target, stHeld.un64Bytes);
    }
    // Read before m_mutex is taken: a commit takes the store's lock first and m_mutex second, so a
    // store call under m_mutex could deadlock with it.
    const uint64_t un64Incarnation = m_pStore->Incarnation();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sender.Start(un64Incarnation, vecHeld, n64NowUs);
    m_vecUndeleted.clear();
    m_un64UndeletedConfirmed = 0;
    m_mapAside.clear();
    m_mapWhy.clear();
    m_setLogged.clear();
    return true;
}

// Numbers the frames while the store appends them, then tells the core how that ended. The numbers
// and row ids are written back into pvecFrames.
bool CBridgeOutbox::Commit(std::vector<STOutFrame_>* pvecFrames, std::vector<bool>* pvecAccepted) {
    // Held from the first number to Committed, so one batch's outcome reaches the core before the
    // next batch draws its numbers.
    std::lock_guard<std::mutex> lockCommit(m_mutexCommit);
    std::vector<std::pair<size_t, STProtoHeld_>> vecNumbered;
    const bool bOk = m_pStore->AppendOutbound(
        pvecFrames, pvecAccepted, [this, pvecFrames, &vecNumbered](STOutFrame_* pFrame) {
            STProtoHeld_ stHeld;
            stHeld.strDevice = pFrame->strDevice;
            stHeld.un32Target = pFrame->un32Target;
            stHeld.un64Bytes =
                WireBytes(pFrame->strDevice, pFrame->un32Target, pFrame->strPayload.size());
            {
                // Locked for each number only, not for the whole append, so the link thread can
                // use the core while the store writes.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sender.Number(&stHeld);
            }
            pFrame->un64Incarnation = stHeld.un64Inc;
            pFrame->un64Seq = stHeld.un64Seq;
            // The row id is not taken yet, so the frame's index is kept to find it after the
            // append. This needs pFrame to point into pvecFrames.
            vecNumbered.emplace_back(static_cast<size_t>(pFrame - pvecFrames->data()), stHeld);
        });
    std::vector<STProtoHeld_> vecBatch;
    for (auto& [unIndex, stHeld] : vecNumbered) {
        stHeld.n64Row = (*pvecFrames)[unIndex].n64Id;
        vecBatch.push_back(stHeld);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Called after a failed append too, with bOk false, as the core has already handed out the
    // numbers.
    m_sender.Committed(vecBatch, bOk, 0);
    return bOk;
}

// m_mutex guards the core and the maps beside it, since commits may come from other threads than
// the link's.
void CBridgeOutbox::Connected(bool bSessionPresent, int64_t n64NowUs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sender.Connected(bSessionPresent, n64NowUs);
}

void CBridgeOutbox::Disconnected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sender.Disconnected();
}

// Asks the core what is due, loads those rows without m_mutex, then locks again to pair each
// decision with its content. Rows may change in between, so each one is checked again. pvecOut can
// end up shorter than what the core chose, even empty.
void CBridgeOutbox::Next(int64_t n64NowUs, size_t unRoom, std::vector<STOutSend_>* pvecOut,
                         uint64_t* pun64Corrupt) {
    pvecOut->clear();
    std::vector<STProtoSend_> vecSends;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sender.Next(n64NowUs, unRoom, &vecSends);
    }
    if (vecSends.empty()) return;
    std::vector<int64_t> vecRows;
    for (const STProtoSend_& stSend : vecSends) {
        // Row 0 marks a send with no stored frame behind it; the core supplies its address and
        // number itself.
        if (stSend.n64Row != 0) vecRows.push_back(stSend.n64Row);
    }
    std::vector<STOutFrame_> vecFrames;
    std::map<int64_t, STOutFrame_> mapLoaded;
    // With no rows to load this counts as loaded, and the store is not asked.
    const bool bLoaded = vecRows.empty() || m_pStore->LoadOutboundRows(vecRows, &vecFrames);
    for (STOutFrame_& stFrame : vecFrames) mapLoaded[stFrame.n64Id] = std::move(stFrame);
    std::vector<STGaveUp_> vecGaveUp;
    std::vector<STOutFrame_> vecChanged;  // rows whose content no longer matches
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const STProtoSend_& stSend : vecSends) {
            STOutSend_ stOut;
            stOut.n64Row = stSend.n64Row;
            stOut.un64Floor = stSend.un64Floor;
            stOut.un64LowInc = stSend.un64LowInc;
            stOut.nGone = stSend.nGone;
            stOut.bResend = stSend.bResend;
            if (stSend.n64Row == 0) {
                stOut.stFrame.strDevice = stSend.strDevice;
                stOut.stFrame.un32Target = stSend.un32Target;
                stOut.stFrame.un64Incarnation = stSend.un64Inc;
                stOut.stFrame.un64Seq = stSend.un64Seq;
                pvecOut->push_back(std::move(stOut));
                continue;
            }
            auto itAside = m_mapAside.find(stSend.n64Row);
            auto itLoaded = mapLoaded.find(stSend.n64Row);
            // Looked up before the load result, so a row set aside earlier is still announced from
            // memory when the store fails or no longer returns it.
            if (itAside != m_mapAside.end()) {
                stOut.stFrame = itAside->second;
            } else if (!bLoaded) {
                // The store failed: nothing of it reached the broker, so it goes again
                // after the time-out whether its receiver is heard or not.
                m_sender.PubAck(stSend.n64Row, 0x80, n64NowUs);
                continue;
            } else if (itLoaded == mapLoaded.end()) {
                // Deleted since the core chose it, so the core is told to drop it as well.
                m_sender.Removed({stSend.n64Row});  // no longer held
                continue;
            } else {
                stOut.stFrame = std::move(itLoaded->second);
                // The checksum covers the addressing, the number and the ids as well as the
                // payload, so a change in one of those fields counts as a mismatch too.
                STFrameHead_ stHead;
                stHead.strSrcDevice = m_strOwnDevice;
                stHead.strDstDevice = stOut.stFrame.strDevice;
                stHead.un32Target = stOut.stFrame.un32Target;
                stHead.un64Incarnation = stOut.stFrame.un64Incarnation;
                stHead.un64Seq = stOut.stFrame.un64Seq;
                stHead.un32MsgId = stOut.stFrame.un32MsgId;
                stHead.un32SrcId = stOut.stFrame.un32SrcId;
                if (BridgeFrameChecksum(stHead, stOut.stFrame.strPayload) !=
                    stOut.stFrame.un32Crc) {
                    // The later "gone" frame needs only the address and number, so the payload is
                    // not kept in memory.
                    stOut.stFrame.strPayload.clear();
                    vecChanged.push_back(std::move(stOut.stFrame));
                    continue;
                }
            }
            if (stOut.nGone != PROTO_GONE_NONE) {
                // A "gone" frame can be sent repeatedly; insert succeeds only the first time,
                // which keeps the report to once per row until ApplyDone clears the entry.
                if (m_setLogged.insert(stOut.n64Row).second) {
                    vecGaveUp.push_back(GiveUpLine(
                        stOut, WireBytes(stOut.stFrame.strDevice, stOut.stFrame.un32Target,
                                         stOut.stFrame.strPayload.size())));
                }
                // Cleared only after GiveUpLine was given the size, which is computed from the
                // payload.
                stOut.stFrame.strPayload.clear();
            }
            pvecOut->push_back(std::move(stOut));
        }
    }
    // Changed in the store since its commit: never sent as it is now. Set aside (not
    // under the core's lock: the committer numbers with the store's lock held), its
    // number then goes as a "gone" frame, so its receiver moves past it.
    for (const STOutFrame_& stFrame : vecChanged) {
        const bool bAside = m_pStore->SetAside(true, stFrame.n64Id, "checksum does not match");
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!bAside) {
            // Calls the core directly: this class's own PubAck would lock m_mutex a second time
            // and record a broker refusal that never happened.
            m_sender.PubAck(stFrame.n64Id, 0x80, n64NowUs);  // tried again after the time-out
            continue;
        }
        // Stored under the same lock as the Corrupt call, so that when the core next offers this
        // row, Next finds its address and reason here.
        m_mapAside[stFrame.n64Id] = stFrame;
        m_mapWhy[stFrame.n64Id] = "its stored content no longer matches its checksum";
        m_sender.Corrupt(stFrame.n64Id, n64NowUs);
        if (pun64Corrupt != nullptr) ++*pun64Corrupt;
    }
    // Reported last and without m_mutex, so the callback may call back into the outbox without
    // deadlock.
    for (const STGaveUp_& stGaveUp : vecGaveUp) {
        m_fnGaveUp(stGaveUp.n64Row, stGaveUp.nGone, stGaveUp.strLine);
    }
}

// The caller holds m_mutex. A reason noted in m_mapWhy wins over the general one for nGone, so a
// frame too large for the broker is not blamed on the receiver's limit.
CBridgeOutbox::STGaveUp_ CBridgeOutbox::GiveUpLine(const STOutSend_& stSend, uint64_t un64Bytes) {
    const STOutFrame_& stFrame = stSend.stFrame;
    std::string strWhy;
    auto itWhy = m_mapWhy.find(stSend.n64Row);
    if (itWhy != m_mapWhy.end()) {
        strWhy = itWhy->second;
    } else if (stSend.nGone == PROTO_GONE_TOO_LARGE) {
        auto itMax = m_mapMaxPacket.find(stFrame.strDevice);
        // A receiver that has not announced a limit in a hello is described with the protocol's
        // default.
        const uint32_t un32Max =
            itMax != m_mapMaxPacket.end() ? itMax->second : kProtoDefaultMaxPacket;
        strWhy = "larger than " + stFrame.strDevice + " takes (" + Grouped(un64Bytes) + " > " +
                 Grouped(un32Max) + " bytes)";
    } else {
        strWhy = ProtoGoneReason(stSend.nGone);
    }
    return {stSend.n64Row, stSend.nGone,
            "gave up a frame for " + stFrame.strDevice + "/" + std::to_string(stFrame.un32Target) +
                " (number " + std::to_string(stFrame.un64Seq) + "): " + strWhy};
}

void CBridgeOutbox::Published(int64_t n64Row, int64_t n64NowUs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Row 0 has no stored frame whose progress could be tracked.
    if (n64Row != 0) m_sender.Published(n64Row, n64NowUs);
}

// Notes the reason before telling the core, so that the log line written later by Next can name
// the broker's limit. A limit of 0 is worded as not known.
void CBridgeOutbox::Oversize(int64_t n64Row, uint32_t un32BrokerMax, int64_t n64NowUs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n64Row == 0) return;
        // emplace keeps a reason noted earlier for this row.
        m_mapWhy.emplace(n64Row, "larger than the broker takes (its maximum packet size " +
                                     (un32BrokerMax != 0 ? Grouped(un32BrokerMax) + " bytes)"
                                                         : std::string("is not known)")));
        m_sender.Oversize(n64Row, n64NowUs);
    }
    // Outside the block above, because ApplyDone takes m_mutex itself.
    ApplyDone();
}

void CBridgeOutbox::PubAck(int64_t n64Row, int nReason, int64_t n64NowUs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n64Row == 0) return;
        if (nReason >= 0x80) {
            char szCode[8];
            // The mask keeps two hex digits, so 135 gives "0x87": five bytes with the terminator,
            // within the eight available.
            snprintf(szCode, sizeof(szCode), "0x%02X", static_cast<unsigned>(nReason) & 0xFFu);
            m_mapWhy.emplace(n64Row, std::string("the broker refused it (reason ") + szCode + ")");
        }
        m_sender.PubAck(n64Row, nReason, n64NowUs);
    }
    // An accepted frame stays in the store until its receipt; only a refusal can finish it here.
    if (nReason >= 0x80) ApplyDone();
}

// Returns how many confirmed frames left the store in this call, which can include earlier ones
// whose delete had failed.
uint64_t CBridgeOutbox::Receipt(const std::string& strDevice,
                                const std::vector<STReceiptStream_>& vecLines, bool bHello,
                                uint64_t un64Session, uint32_t un32MaxPacket, int64_t n64NowUs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (bHello) {
            // A hello without a size leaves the last known limit in place for log lines.
            if (un32MaxPacket != 0) m_mapMaxPacket[strDevice] = un32MaxPacket;
            m_sender.Hello(strDevice, un64Session, un32MaxPacket, n64NowUs);
        }
        // Comes after Hello, so the core knows the receiver's session before it reads the lines. A
        // bare hello is not passed on as an empty receipt.
        if (!vecLines.empty() || !bHello) m_sender.Receipt(strDevice, vecLines, n64NowUs);
    }
    return ApplyDone();
}

// Takes the finished rows under m_mutex, deletes them without it, then locks again to forget them.
// Say three rows finish, one of them given up, and the delete fails: it returns 0 and keeps three
// rows and a count of 2. If one more is confirmed and the next delete works, four rows go and it
// returns 3.
uint64_t CBridgeOutbox::ApplyDone() {
    std::vector<int64_t> vecRows;
    uint64_t un64Confirmed = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<STProtoDone_> vecDone;
        m_sender.Take(&vecDone);
        // Leaves m_vecUndeleted empty and puts the rows of a failed delete first in this attempt.
        // There is no timer for them: they wait for the next call.
        vecRows.swap(m_vecUndeleted);
        // Rows whose delete failed before are counted once they are gone.
        un64Confirmed = m_un64UndeletedConfirmed;
        m_un64UndeletedConfirmed = 0;
        for (const STProtoDone_& stDone : vecDone) {
            vecRows.push_back(stDone.n64Row);
            if (stDone.nGone == PROTO_GONE_NONE) ++un64Confirmed;
        }
    }
    if (vecRows.empty()) return 0;
    const bool bDeleted = m_pStore->DeleteOutbound(vecRows);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!bDeleted) {
        // Kept out of every publication meanwhile (the core holds them as done).
        m_vecUndeleted.swap(vecRows);
        m_un64UndeletedConfirmed = un64Confirmed;
        return 0;
    }
    // Only after the delete, so the core does not forget a row that is still in the store.
    m_sender.Removed(vecRows);
    for (int64_t n64Row : vecRows) {
        m_mapAside.erase(n64Row);
        m_mapWhy.erase(n64Row);
        m_setLogged.erase(n64Row);
    }
    return un64Confirmed;
}

int64_t CBridgeOutbox::NextDueUs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sender.NextDueUs();
}

// The core reports the age in microseconds; it is cut to whole seconds, so 2,999,999 becomes 2.
void CBridgeOutbox::Awaiting(int64_t n64NowUs, uint64_t* pun64Count, uint64_t* pun64OldestSec) {
    uint64_t un64OldestUs = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sender.Awaiting(n64NowUs, pun64Count, &un64OldestUs);
    }
    *pun64OldestSec = un64OldestUs / 1000000;
}

// Returns a copy made under the lock, so the caller can read it while the core goes on counting.
STProtoSenderStats_ CBridgeOutbox::Stats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sender.Stats();
}

uint64_t CBridgeOutbox::GivenUp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const STProtoSenderStats_& stStats = m_sender.Stats();
    // Just the two reasons for which the link also calls OnLinkRejected; frames given up for other
    // reasons are left out.
    return stStats.aun64Gone[PROTO_GONE_REFUSED] + stStats.aun64Gone[PROTO_GONE_TOO_LARGE];
}

}  // namespace coopkit_bridge
