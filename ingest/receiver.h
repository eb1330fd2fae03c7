// The receiving side of the bridge's protocol for a backend that writes rows instead
// of delivering to a hub. The per-message checks are the bridge's own (the wire's
// decode, the frame's checksum); the protocol state (windows, floors, horizons,
// receipts and hellos) is the bridge's protocol core, CProtoReceiver. This file adds
// what a database needs: a batch of frames turned into rows plus the state changes
// that go in the same transaction, and counts by reason.
#ifndef COOPKIT_INGEST_RECEIVER_H_
#define COOPKIT_INGEST_RECEIVER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_internal.h"
#include "bridge/proto/receiver.h"

namespace coopkit_ingest {

// Why an arriving message was turned away (counted per reason, never stored).
enum EIngestRefusal_ {
    INGEST_REFUSE_MALFORMED = 0,  // topic or user properties not the wire's
    INGEST_REFUSE_VERSION,        // another protocol version, or none
    INGEST_REFUSE_TOO_LARGE,      // payload beyond the limit (recorded, confirmed, no row)
    INGEST_REFUSE_CHECKSUM,       // content does not match its checksum
    INGEST_REFUSE_TOO_FAR,        // a number beyond the stream's window (forged or lost state)
    INGEST_REFUSE_NOT_OPEN,       // a target this backend does not take (recorded, no row)
    INGEST_REFUSE_STREAMS,        // one stream more than a source may have open
    INGEST_REFUSE_BUSY,           // the queue to the database is full: the sender resends
    INGEST_REFUSE_COUNT
};
// The reason's name in the counts line ("malformed", "too-far", ...).
const char* IngestRefusalName(int nReason);

// A frame that passed every check that needs no protocol state.
struct STIngestFrame_ {
    coopkit_bridge::STBridgeInbound_ stIn;
    coopkit_bridge::STProtoData_ stData;
    bool bRecordOnly = false;  // refused for good: the mark moves, no row is written
    int nRecordReason = 0;     // its refusal reason then
    int64_t n64ReceivedUs = 0;
    int64_t n64QueuedUs = 0;  // steady clock, when it joined the queue to the database
    std::string strPayload;
};

// A row to write: one frame.
struct STIngestRow_ {
    std::string strDevice;
    uint64_t un64Incarnation = 0;
    uint32_t un32Target = 0;
    uint64_t un64Seq = 0;
    uint32_t un32MsgId = 0;
    uint32_t un32SrcId = 0;
    int64_t n64ReceivedUs = 0;
    std::string strPayload;
};

// One batch judged: what to write in its transaction.
struct STIngestPlan_ {
    std::vector<STIngestRow_> vecRows;
    coopkit_bridge::STProtoChanges_ stChanges;
    uint64_t un64Duplicates = 0;  // arrived before, or of a retired incarnation
    uint64_t un64Skipped = 0;     // numbers their senders gave up (no row)
    uint64_t un64Bytes = 0;
    uint64_t aun64Refused[INGEST_REFUSE_COUNT] = {};
    bool Empty() const {
        return vecRows.empty() && stChanges.vecPut.empty() && stChanges.vecDropBelow.empty() &&
               stChanges.vecSources.empty();
    }
};

// Decodes and checks one arriving data message. True with *pFrame filled when it is
// to be judged in a batch; false with *pnReason when it is refused outright.
// bAllTargets takes every target (the configuration's open list is then not asked).
bool IngestScreen(const coopkit_bridge::STBridgeConfig_& stConfig, bool bAllTargets,
                  const std::string& strTopic,
                  const std::vector<std::pair<std::string, std::string>>& vecProps,
                  const void* pPayload, uint32_t un32Len, STIngestFrame_* pFrame, int* pnReason);

// The protocol's receiving end for one partition, batch by batch. One thread.
class CIngestReceiver {
  public:
    CIngestReceiver() : m_pCore(new coopkit_bridge::CProtoReceiver) {}

    // Starts anew from what the database holds; false when a row is not one written
    // by this protocol.
    bool Load(const std::vector<coopkit_bridge::STProtoStreamRow_>& vecStreams,
              const std::vector<coopkit_bridge::STProtoSourceRow_>& vecSources, int64_t n64NowUs);
    // Offers the frames in order; the plan gets the rows and the state changes. Until
    // Committed or Aborted nothing of it is confirmed.
    void Judge(const std::vector<STIngestFrame_>& vecFrames, int64_t n64NowUs,
               STIngestPlan_* pPlan);
    void Committed(int64_t n64NowUs) { m_pCore->Committed(n64NowUs); }
    void Aborted() { m_pCore->Aborted(); }
    void Connected(uint64_t un64Session, uint32_t un32MaxPacket, int64_t n64NowUs) {
        m_pCore->Disconnected();
        m_pCore->Connected(un64Session, un32MaxPacket, n64NowUs);
    }
    void Disconnected() { m_pCore->Disconnected(); }
    // Receipts and hellos due now (only ever for what is committed).
    void Poll(int64_t n64NowUs, bool bFlush,
              std::vector<coopkit_bridge::STProtoReceipt_>* pvecOut) {
        m_pCore->Poll(n64NowUs, bFlush, pvecOut);
    }
    int64_t NextDueUs() const { return m_pCore->NextDueUs(); }
    size_t Streams() const { return m_pCore->Streams(); }

  private:
    std::unique_ptr<coopkit_bridge::CProtoReceiver> m_pCore;
};

}  // namespace coopkit_ingest

#endif  // COOPKIT_INGEST_RECEIVER_H_
