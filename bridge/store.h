// The bridge's durable store (SQLite, WAL): the outbox of frames for remote
// devices, the inbox of messages waiting for local clients, and the sequence
// numbers of both directions. Every method is safe from any thread.
#ifndef COOPKIT_BRIDGE_STORE_H_
#define COOPKIT_BRIDGE_STORE_H_

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace coopkit_bridge {

// A frame for a remote device.
struct STOutFrame_ {
    int64_t n64Id = 0;  // store row, increasing in commit order; 0 before the commit
    std::string strDevice;
    uint32_t un32Target = 0;
    uint32_t un32SrcId = 0;
    uint32_t un32MsgId = 0;
    uint64_t un64Seq = 0;  // per destination device, increasing; assigned at the commit
    std::string strPayload;
};

// A message from a remote device for a local client.
struct STInFrame_ {
    int64_t n64Id = 0;
    std::string strSrcDevice;
    uint32_t un32SrcId = 0;
    uint32_t un32Target = 0;
    uint32_t un32MsgId = 0;
    uint64_t un64Seq = 0;
    int64_t n64Received = 0;  // seconds since the epoch
    std::string strPayload;
};

enum EStoreInbound_ {
    STORE_IN_STORED = 0,
    STORE_IN_DUPLICATE = 1,
    STORE_IN_FULL = 2,
    STORE_IN_ERROR = 3
};

class CBridgeStore {
  public:
    CBridgeStore() = default;
    ~CBridgeStore();
    CBridgeStore(const CBridgeStore&) = delete;
    CBridgeStore& operator=(const CBridgeStore&) = delete;

    // Opens (or makes) the database, exclusively: a second bridge on the same file is
    // refused. Limits bound the outbox and, separately, the inbox. False with a message.
    bool Open(const std::string& strPath, int nSynchronous, uint64_t un64MaxMessages,
              uint64_t un64MaxBytes, std::string* pstrError);
    void Close();

    // Commits the frames in one transaction, each with its row and sequence number, in
    // order; a frame past the limits is left out. pvecAccepted gets one flag per frame.
    // False (nothing committed, every flag false) when the database fails.
    bool AppendOutbound(std::vector<STOutFrame_>* pvecFrames, std::vector<bool>* pvecAccepted);
    // Up to unMax frames with rows above n64AfterId, oldest first.
    bool LoadOutbound(int64_t n64AfterId, size_t unMax, std::vector<STOutFrame_>* pvecFrames);
    // Removes acknowledged frames, in one transaction.
    bool RemoveOutbound(const std::vector<int64_t>& vecIds);

    // Stores an arriving message unless its sequence number from that device was seen
    // already (duplicate) or the inbox is full; the number is remembered in the same
    // transaction.
    int AcceptInbound(STInFrame_* pFrame);
    // Identifiers that have messages waiting.
    bool InboxTargets(std::vector<uint32_t>* pvecTargets);
    // The oldest message waiting for the target; false when none (or on failure).
    bool InboxHead(uint32_t un32Target, STInFrame_* pFrame);
    // Removes a delivered message.
    bool RemoveInbound(int64_t n64Id);
    // Removes the target's messages received before n64Before; how many went.
    uint64_t ExpireInbound(uint32_t un32Target, int64_t n64Before);

    uint64_t OutboxCount();
    uint64_t InboxCount();

  private:
    bool Exec(const char* lpszSql);
    sqlite3_stmt* Prepare(const char* lpszSql);
    bool Begin() { return Exec("BEGIN IMMEDIATE"); }
    bool Commit();
    void Rollback() { Exec("ROLLBACK"); }
    bool LoadCounts();
    void ReadInFrame(sqlite3_stmt* pStmt, STInFrame_* pFrame);

    std::mutex m_mutex;
    sqlite3* m_pDb = nullptr;
    std::vector<std::pair<const char*, sqlite3_stmt*>> m_vecStmts;
    uint64_t m_un64MaxMessages = 0, m_un64MaxBytes = 0;
    uint64_t m_un64OutCount = 0, m_un64OutBytes = 0;
    uint64_t m_un64InCount = 0, m_un64InBytes = 0;
};

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_STORE_H_
