// The receiving side of the bridge's protocol for a backend that writes rows instead
// of delivering to a hub. It runs the bridge's own checks (the wire's decode, the
// frame's checksum, the duplicate window with its floor) and adds the one rule a
// database needs: a batch is judged against the marks as committed, and its receipts
// are owed only once the batch's transaction committed.
#ifndef COOPKIT_INGEST_RECEIVER_H_
#define COOPKIT_INGEST_RECEIVER_H_

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_internal.h"
#include "bridge/receipts.h"
#include "bridge/store.h"
#include "bridge/window.h"

namespace coopkit_ingest {

using coopkit_bridge::TStreamKey_;

// Why an arriving message was turned away (counted per reason, never stored).
enum EIngestRefusal_ {
    INGEST_REFUSE_MALFORMED = 0,  // topic or user properties not the wire's
    INGEST_REFUSE_VERSION,        // another protocol version, or none
    INGEST_REFUSE_TOO_LARGE,      // payload beyond the limit (recorded, confirmed, no row)
    INGEST_REFUSE_CHECKSUM,       // content does not match its checksum
    INGEST_REFUSE_TOO_FAR,        // a number beyond the stream's window (forged or lost state)
    INGEST_REFUSE_NOT_OPEN,       // a target this backend does not take (recorded, no row)
    INGEST_REFUSE_BUSY,           // the queue to the database is full: the sender resends
    INGEST_REFUSE_COUNT
};
// The reason's name in the counts line ("malformed", "too-far", ...).
const char* IngestRefusalName(int nReason);

// A frame that passed every check that needs no stream state.
struct STIngestFrame_ {
    coopkit_bridge::STBridgeInbound_ stIn;
    bool bRecordOnly = false;  // refused for good: the mark moves, no row is written
    int nRecordReason = 0;     // its refusal reason then
    int64_t n64ReceivedUs = 0;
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

// What the database keeps of one stream: every number up to the mark arrived, and
// the ones in strAbove ("5-7,9") too.
struct STIngestMark_ {
    TStreamKey_ stKey;
    uint64_t un64Mark = 0;
    std::string strAbove;
};

// One batch judged: what to write in its transaction and what is owed after it.
struct STIngestPlan_ {
    std::vector<STIngestRow_> vecRows;
    std::vector<STIngestMark_> vecMarks;  // streams whose window moved
    std::set<TStreamKey_> setReceipts;    // streams owed a receipt once committed
    uint64_t un64Duplicates = 0;
    uint64_t un64Bytes = 0;
    uint64_t aun64Refused[INGEST_REFUSE_COUNT] = {};
};

// Decodes and checks one arriving data message. True with *pFrame filled when it is
// to be judged in a batch; false with *pnReason when it is refused outright.
// bAllTargets takes every target (the configuration's open list is then not asked).
bool IngestScreen(const coopkit_bridge::STBridgeConfig_& stConfig, bool bAllTargets,
                  const std::string& strTopic,
                  const std::vector<std::pair<std::string, std::string>>& vecProps,
                  const void* pPayload, uint32_t un32Len, STIngestFrame_* pFrame, int* pnReason);

// The windows of the streams of one partition, as committed. Bounded: idle streams are
// forgotten and read back from the database when they speak again. One thread.
class CIngestStreams {
  public:
    explicit CIngestStreams(size_t unMaxStreams = 100000) : m_unMax(unMaxStreams) {}

    // Streams of the frames that are not held (to be read from the database).
    std::vector<TStreamKey_> Missing(const std::vector<STIngestFrame_>& vecFrames) const;
    // Takes a stream as the database holds it; false when the stored text is not one
    // this receiver wrote. A stream the database lacks is given with Known.
    bool Load(const STIngestMark_& stMark);
    void Known(const TStreamKey_& stKey);
    // Judges the frames in order against the held windows (which stay as they are).
    void Judge(const std::vector<STIngestFrame_>& vecFrames, int64_t n64NowUs,
               STIngestPlan_* pPlan) const;
    // The plan's transaction committed: its windows become the held ones.
    void Apply(const STIngestPlan_& stPlan);
    // What the database holds may differ from the windows (a commit of unknown outcome,
    // a lease that changed hands): forget them all.
    void Clear() { m_mapStreams.clear(); }
    // The receipt line of a held stream; false when it is not held.
    bool Receipt(const TStreamKey_& stKey, coopkit_bridge::STReceiptStream_* pReceipt) const;
    size_t Size() const { return m_mapStreams.size(); }

  private:
    struct STHeld_ {
        coopkit_bridge::CSeqWindow window;
        uint64_t un64UsedAt = 0;
    };
    void Trim();

    size_t m_unMax;
    uint64_t m_un64Tick = 0;
    std::map<TStreamKey_, STHeld_> m_mapStreams;
};

}  // namespace coopkit_ingest

#endif  // COOPKIT_INGEST_RECEIVER_H_
