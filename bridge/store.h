// The bridge's durable store (SQLite, WAL): the outbox of frames for remote
// devices, kept until the receiving bridge confirms them; the inbox of messages
// waiting for local clients; the receiving protocol's state (each stream's mark and
// the numbers above it, each source's incarnation horizon), written in the same
// transaction as the messages it covers; and the rows set aside because their
// content no longer matches their checksum. Every method is safe from any thread.
#ifndef COOPKIT_BRIDGE_STORE_H_
#define COOPKIT_BRIDGE_STORE_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge/proto/receiver.h"
#include "bridge/proto/sender.h"
#include "bridge/receipts.h"

struct sqlite3;
struct sqlite3_stmt;

namespace coopkit_bridge {

// The WAL is written back into the file by a thread of the store, on a connection of
// its own, while commits go on. Past this size that write-back also waits for the
// commit under way and holds the next ones while it copies what came meanwhile, so
// that the WAL starts again from its beginning (cut back to this size).
constexpr int64_t kWalRestartBytes = 4 << 20;

// A frame for a remote device. A stream is what one incarnation of this store
// numbers consecutively for one (device, target).
struct STOutFrame_ {
    int64_t n64Id = 0;  // store row, increasing in commit order; 0 before the commit
    std::string strDevice;
    uint32_t un32Target = 0;
    uint32_t un32SrcId = 0;
    uint32_t un32MsgId = 0;
    uint64_t un64Incarnation = 0;  // assigned at the commit
    uint64_t un64Seq = 0;          // per stream from 1; assigned at the commit
    uint32_t un32Crc = 0;          // over the frame as the receiver will see it
    std::string strPayload;
    int64_t n64TakenUs = 0;  // when the hub's hook took it (set only while tracing)
};

// A message from a remote device for a local client.
struct STInFrame_ {
    int64_t n64Id = 0;
    std::string strSrcDevice;
    uint64_t un64Incarnation = 0;
    uint32_t un32SrcId = 0;
    uint32_t un32Target = 0;
    uint32_t un32MsgId = 0;
    uint64_t un64Seq = 0;
    uint32_t un32Crc = 0;
    int64_t n64Received = 0;  // the store's clock (ClockSec) when it arrived
    std::string strPayload;
};

// The key of a received stream: (source device, sender incarnation, target).
using TStreamKey_ = std::tuple<std::string, uint64_t, uint32_t>;

class CBridgeStore {
  public:
    CBridgeStore() = default;
    ~CBridgeStore();
    CBridgeStore(const CBridgeStore&) = delete;
    CBridgeStore& operator=(const CBridgeStore&) = delete;

    // Opens (or makes) the database, exclusively: a second bridge on the same file is
    // refused, and so is a file of another layout. Each open starts a new sender
    // incarnation above every earlier one of the store (and at least the wall clock
    // in microseconds), kept in its meta table. Limits bound the outbox and,
    // separately, the inbox. strOwnDevice is the source device of the frames it
    // numbers. False with a message, and then the store is closed.
    bool Open(const std::string& strPath, const std::string& strOwnDevice, int nSynchronous,
              uint64_t un64MaxMessages, uint64_t un64MaxBytes, std::string* pstrError);
    void Close();
    bool IsOpen();
    uint64_t Incarnation();
    // Bounds the database to un32Pages pages (a quota; the tests' full disk).
    bool LimitPages(uint32_t un32Pages);
    // SQLite's text for the latest failure.
    std::string LastError();

    // Commits the frames in one transaction in order, each with its row and checksum;
    // fnNumber gives each frame that fits its incarnation and number just before it is
    // written (a frame past the limits is left out and takes none). pvecAccepted gets
    // one flag per frame. False (nothing committed, every flag false) on failure.
    bool AppendOutbound(std::vector<STOutFrame_>* pvecFrames, std::vector<bool>* pvecAccepted,
                        const std::function<void(STOutFrame_*)>& fnNumber);
    // Every frame held, in row order, without payloads (un64Bytes: the payload's size).
    bool LoadHeld(std::vector<STProtoHeld_>* pvecHeld);
    // Deletes the rows (those already gone are passed over), in one transaction.
    bool DeleteOutbound(const std::vector<int64_t>& vecIds);
    // Destination devices with frames held.
    bool OutboxDevices(std::vector<std::string>* pvecDevices);
    // Up to unMax frames for the device with rows above n64AfterId, oldest first.
    bool LoadOutbound(const std::string& strDevice, int64_t n64AfterId, size_t unMax,
                      std::vector<STOutFrame_>* pvecFrames);
    // The frames of the given rows that are still held.
    bool LoadOutboundRows(const std::vector<int64_t>& vecIds, std::vector<STOutFrame_>* pvecFrames);

    // Commits arrived frames (each gets its row) and the receiving protocol's changes
    // in one transaction; false (nothing committed) on failure.
    bool CommitInbound(std::vector<STInFrame_>* pvecFrames, const STProtoChanges_& stChanges);
    // Whether the inbox has room for un64Count more frames of un64Bytes in all.
    bool InboxRoom(uint64_t un64Count, uint64_t un64Bytes);
    // The receiving protocol's committed state.
    bool LoadInState(std::vector<STProtoStreamRow_>* pvecStreams,
                     std::vector<STProtoSourceRow_>* pvecSources);
    // The store's clock in seconds, for the inbox's time to live: it runs on the steady
    // clock while open, and an open starts it at the wall clock but never below where
    // it stood when last written, so a wall clock that jumps while the bridge runs, or
    // is set back across a restart, neither expires a waiting message early nor keeps
    // it for ever. Only the time the bridge was down is taken from the wall clock.
    int64_t ClockSec();
    // Identifiers that have messages waiting.
    bool InboxTargets(std::vector<uint32_t>* pvecTargets);
    // The oldest message waiting for the target above row n64AfterId; false when none
    // (or on failure). pFrame may be null (is there one?).
    bool InboxHead(uint32_t un32Target, int64_t n64AfterId, STInFrame_* pFrame);
    // The first waiting message (lowest number) of each stream for the target, rows in
    // vecSkip (delivered, removal pending) passed over (none: empty); false on failure.
    bool InboxHeads(uint32_t un32Target, const std::vector<int64_t>& vecSkip,
                    std::vector<STInFrame_>* pvecHeads);
    // Removes a delivered message.
    bool RemoveInbound(int64_t n64Id);
    // Removes the target's messages received before n64Before (ClockSec); how many went.
    uint64_t ExpireInbound(uint32_t un32Target, int64_t n64Before);

    // Moves a row whose content fails its checksum out of its box, with the reason.
    bool SetAside(bool bOutbox, int64_t n64Id, const std::string& strReason);
    uint64_t AsideCount();

    // Writes the WAL back and truncates it now, holding commits meanwhile (the store's
    // own thread does the regular write-back without holding them).
    bool Checkpoint();

    uint64_t OutboxCount();
    uint64_t InboxCount();

  private:
    bool Exec(const char* lpszSql);
    sqlite3_stmt* Prepare(const char* lpszSql);
    bool Begin() { return Exec("BEGIN IMMEDIATE"); }
    bool Commit();
    void Rollback();
    bool LoadCounts();
    bool StartClock();
    int64_t ClockSecLocked() const;
    // The file's layout (0 for an empty file), or -1 with *pstrWhy when unusable.
    int CheckLayout(std::string* pstrWhy);
    bool MigrateFrom2();
    void Fail();
    void CloseLocked();
    void ReadInFrame(sqlite3_stmt* pStmt, STInFrame_* pFrame);
    void ReadOutFrame(sqlite3_stmt* pStmt, STOutFrame_* pFrame);
    bool OrderedIncarnation(uint64_t* pun64Incarnation);

    static int OnWalCommit(void* pStore, sqlite3* pDb, const char* lpszDb, int nPages);
    void CheckpointLoop();
    bool CheckpointOnce(int nMode);
    void StopCheckpoints();

    std::mutex m_mutex;
    sqlite3* m_pDb = nullptr;
    // Held (flock) for as long as the store is open: one bridge per file.
    int m_nLockFd = -1;
    std::string m_strPath;

    // The checkpoints' own connection and thread. A checkpoint syncs the disk, which a
    // busy disk can make take hundreds of milliseconds; on the commits' connection it
    // would hold every frame behind it that long.
    std::mutex m_mutexCheckpoint;  // the stop flag
    std::condition_variable m_condCheckpoint;
    std::mutex m_mutexCheckpointDb;  // the connection
    sqlite3* m_pCheckpointDb = nullptr;
    bool m_bCheckpointStop = false;
    std::atomic<bool> m_bCheckpointWanted{false};
    int m_nPagesAtWake = 0;  // the WAL's size at the last wake-up (commits, m_mutex)
    std::thread m_threadCheckpoint;
    std::vector<std::pair<const char*, sqlite3_stmt*>> m_vecStmts;
    std::string m_strOwnDevice;
    std::string m_strLastError;
    uint64_t m_un64Incarnation = 0;
    int64_t m_n64ClockBaseSec = 0;  // the store's clock at m_n64ClockSteadyUs
    int64_t m_n64ClockSteadyUs = 0;
    uint64_t m_un64MaxMessages = 0, m_un64MaxBytes = 0;
    uint64_t m_un64OutCount = 0, m_un64OutBytes = 0;
    uint64_t m_un64InCount = 0, m_un64InBytes = 0;
    uint64_t m_un64Aside = 0;
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_STORE_H_
