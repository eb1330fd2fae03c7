// The bridge's sending side: the protocol core (CProtoSender) between the outbox in
// the store and the MQTT link. It numbers frames as they are committed, tells the
// link what to publish (rows read back from the store, checked against their
// checksum), takes the broker's and the receivers' answers, deletes what is done and
// says once, with the reason, what it gave up.
//
// The committer and the link run on threads of their own: every call is safe from
// any thread. Times are on the steady clock, in microseconds.
#ifndef COOPKIT_BRIDGE_OUTBOX_H_
#define COOPKIT_BRIDGE_OUTBOX_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/proto/sender.h"
#include "bridge/store.h"

namespace coopkit_bridge {

// One publication the link makes now.
struct STOutSend_ {
    int64_t n64Row = 0;   // 0: a floor statement (no row)
    STOutFrame_ stFrame;  // the frame's header; its payload unless nGone is set
    uint64_t un64Floor = 0;
    uint64_t un64LowInc = 0;
    int nGone = PROTO_GONE_NONE;  // != NONE: a "gone" frame, empty payload
    bool bResend = false;
};

class CBridgeOutbox {
  public:
    // Called once per frame given up: its row, the reason (EProtoGone_) and a line
    // that says so (without the "bridge DEVICE: " lead); on the caller's thread, with
    // no lock of the outbox held.
    using FnGaveUp_ = std::function<void(int64_t, int, const std::string&)>;
    // Frames go from strOwnDevice on the topics under strPrefix.
    CBridgeOutbox(CBridgeStore* pStore, const std::string& strPrefix,
                  const std::string& strOwnDevice, FnGaveUp_ fnGaveUp);
    CBridgeOutbox(const CBridgeOutbox&) = delete;
    CBridgeOutbox& operator=(const CBridgeOutbox&) = delete;

    // A new run: the store's incarnation and every row it holds. False with a message
    // when the outbox cannot be read.
    bool Start(int64_t n64NowUs, std::string* pstrError);
    // Commits the frames in one transaction, numbered as they are written; a failed
    // commit uses up no numbers. As CBridgeStore::AppendOutbound.
    bool Commit(std::vector<STOutFrame_>* pvecFrames, std::vector<bool>* pvecAccepted);

    // The session to the broker stands (bSessionPresent: it kept ours), or ended.
    void Connected(bool bSessionPresent, int64_t n64NowUs);
    void Disconnected();
    // What to publish now, at most unRoom. A row whose content no longer matches its
    // checksum is set aside here (pun64Corrupt counts them) and goes as "gone".
    void Next(int64_t n64NowUs, size_t unRoom, std::vector<STOutSend_>* pvecOut,
              uint64_t* pun64Corrupt);
    // Each publication of Next: handed to the client library, or refused by it as
    // above the broker's maximum packet size (un32BrokerMax, 0: not known).
    void Published(int64_t n64Row, int64_t n64NowUs);
    void Oversize(int64_t n64Row, uint32_t un32BrokerMax, int64_t n64NowUs);
    // The broker's PUBACK reason for a publication.
    void PubAck(int64_t n64Row, int nReason, int64_t n64NowUs);
    // A receipt from strDevice (a hello too with bHello: its session and largest
    // packet). Returns how many frames it confirmed (deleted from the outbox).
    uint64_t Receipt(const std::string& strDevice, const std::vector<STReceiptStream_>& vecLines,
                     bool bHello, uint64_t un64Session, uint32_t un32MaxPacket, int64_t n64NowUs);

    // When Next has something to publish (INT64_MAX: nothing is waiting).
    int64_t NextDueUs();
    // Published and not confirmed, and the age of the oldest in seconds.
    void Awaiting(int64_t n64NowUs, uint64_t* pun64Count, uint64_t* pun64OldestSec);
    STProtoSenderStats_ Stats();
    // Frames given up as the broker or the receiver cannot take them.
    uint64_t GivenUp();

  private:
    // Takes what the core is done with, deletes it from the store, tells the core.
    // Returns the frames confirmed.
    uint64_t ApplyDone();
    uint64_t WireBytes(const std::string& strDevice, uint32_t un32Target,
                       uint64_t un64Payload) const;
    struct STGaveUp_ {
        int64_t n64Row;
        int nGone;
        std::string strLine;
    };
    STGaveUp_ GiveUpLine(const STOutSend_& stSend, uint64_t un64Bytes);

    CBridgeStore* m_pStore;
    const std::string m_strPrefix;
    const std::string m_strOwnDevice;
    FnGaveUp_ m_fnGaveUp;

    std::mutex m_mutexCommit;  // one commit at a time (numbering follows commit order)
    // The core and what follows below. Never held while the store is called: the
    // committer numbers with the store's own lock held.
    std::mutex m_mutex;
    CProtoSender m_sender;
    std::vector<int64_t> m_vecUndeleted;             // done, the store's delete failed: again later
    uint64_t m_un64UndeletedConfirmed = 0;           // of those, confirmed by a receipt
    std::map<int64_t, STOutFrame_> m_mapAside;       // set aside, the header kept for "gone"
    std::map<int64_t, std::string> m_mapWhy;         // why a row is given up (broker's word)
    std::set<int64_t> m_setLogged;                   // given up and said so
    std::map<std::string, uint32_t> m_mapMaxPacket;  // what each receiver said it takes
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_OUTBOX_H_
