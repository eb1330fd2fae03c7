// Where the backend's rows go: a database behind one small interface, so that the
// receiver, the batching and the receipts are the same for an embedded SQLite file
// and for PostgreSQL. One thread uses a sink.
#ifndef COOPKIT_INGEST_SINK_H_
#define COOPKIT_INGEST_SINK_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ingest/receiver.h"

namespace coopkit_ingest {

// The layout a sink writes: a database that holds another (or a later version) is
// refused rather than written into.
constexpr const char* kIngestLayoutName = "coopkit-ingest";
constexpr int kIngestLayoutVersion = 1;

enum ESinkResult_ {
    SINK_OK = 0,
    SINK_RETRY = 1,  // away or busy now (no server, a lost connection, disk full): try again
    SINK_FATAL = 2,  // cannot work with this database (another's layout, a bad address)
};

// A row of the commands outbox: a payload an application wants on a device's target.
struct STIngestCommand_ {
    int64_t n64Id = 0;
    std::string strDevice;
    uint64_t un64Target = 0;  // as stored; a valid one is 1..2^32-1
    uint64_t un64SrcId = 0;
    std::string strPayload;
};

// Waits for the outbox's notifications on a connection of its own. One thread.
class CIngestListener {
  public:
    virtual ~CIngestListener() = default;
    // Connects and listens; SINK_OK, else SINK_RETRY with the reason.
    virtual int Open(std::string* pstrError) = 0;
    // Waits up to nTimeoutMs or until nWakeFd is readable: 1 when a notification came,
    // 0 when none, -1 when the connection is gone (Open again; notifications may be lost).
    virtual int Wait(int nWakeFd, int nTimeoutMs) = 0;
};

enum ELeaseResult_ {
    LEASE_TAKEN = 0,
    LEASE_HELD = 1,  // another process serves the partition
    LEASE_ERROR = 2,
};

class CIngestSink {
  public:
    virtual ~CIngestSink() = default;
    // Connects (or opens the file) and creates the layout or checks the one there.
    virtual int Open(std::string* pstrError) = 0;
    virtual void Close() = 0;
    // Whether the connection still stands (a lost one has dropped the lease with it).
    virtual bool Healthy() = 0;
    // Asks the database something small: false when the connection is gone.
    virtual bool Ping() = 0;
    // Takes the partition for this process for as long as the connection stands; two
    // processes never hold one partition at once.
    virtual int TakeLease(const std::string& strPartition, std::string* pstrError) = 0;
    // The partition's protocol state as committed: every stream's mark and the
    // numbers above it, every source's incarnation horizon.
    virtual int LoadState(const std::string& strPartition,
                          std::vector<coopkit_bridge::STProtoStreamRow_>* pvecStreams,
                          std::vector<coopkit_bridge::STProtoSourceRow_>* pvecSources,
                          std::string* pstrError) = 0;
    // Writes the plan's rows and state changes in one transaction: a row already there
    // stays as it is (primary key on the partition, the stream and the number).
    // SINK_OK only once the transaction committed.
    virtual int Commit(const std::string& strPartition, const STIngestPlan_& stPlan,
                       std::string* pstrError) = 0;
    // The commands outbox, where the database has one (PostgreSQL): rows waiting for
    // a device of this partition (named by the row, else the partition the device last
    // sent to), oldest first.
    virtual int PendingCommands(const std::string& strPartition, size_t unMax,
                                std::vector<STIngestCommand_>* pvecOut, std::string* pstrError) {
        (void)strPartition, (void)unMax, (void)pvecOut, (void)pstrError;
        return SINK_OK;
    }
    // Sets the rows' state: "sent" (by strRun of strPartition), "delivered" or "given-up"
    // (with strReason), or "pending" for every row strPartition sent in a run other than
    // strRun (vecIds empty then): their receipts went with that run.
    virtual int MarkCommands(const std::string& strPartition, const std::vector<int64_t>& vecIds,
                             const char* lpszState, const std::string& strRun,
                             const std::string& strReason, std::string* pstrError) {
        (void)strPartition, (void)vecIds, (void)lpszState, (void)strRun, (void)strReason;
        (void)pstrError;
        return SINK_OK;
    }
    // The rows strPartition's run strRun has sent and not yet heard of.
    virtual int SentCommands(const std::string& strPartition, const std::string& strRun,
                             std::vector<STIngestCommand_>* pvecOut, std::string* pstrError) {
        (void)strPartition, (void)strRun, (void)pvecOut, (void)pstrError;
        return SINK_OK;
    }
    // A listener for the outbox's new rows; null where the database has no outbox.
    virtual std::unique_ptr<CIngestListener> MakeListener() { return nullptr; }
    // "sqlite FILE" or "postgresql HOST:PORT/DB", for status lines.
    virtual std::string Describe() = 0;
};

// A sink for the --db value: a "postgresql://" or "postgres://" address (or a
// connection string with '='), else a SQLite file name.
std::unique_ptr<CIngestSink> IngestMakeSink(const std::string& strDb);
bool IngestIsPostgres(const std::string& strDb);

std::unique_ptr<CIngestSink> IngestMakeSqliteSink(const std::string& strPath);
// In a build without libpq the sink refuses every address in Open, with that reason.
std::unique_ptr<CIngestSink> IngestMakePostgresSink(const std::string& strConnInfo);

}  // namespace coopkit_ingest

#endif  // COOPKIT_INGEST_SINK_H_
