// The fleet's backend: receives the frames devices send to one partition
// ("backend-<k>") through the broker, writes each once as a row, and confirms them to
// their senders only after the transaction that holds them committed. While the
// database is away or refusing it holds the frames and their receipts and tries
// again; the senders keep their copies meanwhile. Several processes may stand ready
// for one partition: the one holding the lease serves, the others wait for it.
#ifndef COOPKIT_INGEST_INGEST_H_
#define COOPKIT_INGEST_INGEST_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/mqtt_link.h"
#include "bridge/store.h"
#include "ingest/receiver.h"
#include "ingest/sink.h"

namespace coopkit_ingest {

struct STIngestConfig_ {
    std::string strDb = "ingest.db";
    // The broker side: strDevice is the partition's name, which devices address;
    // brokers, prefix, keep-alive, heartbeat, TLS, user and the payload limit as for a
    // bridge. strStorePath is unused (the link's outbox stays empty).
    coopkit_bridge::STBridgeConfig_ stLink;
    bool bAllTargets = true;  // else only the targets in stLink.vecOpen
    size_t unBatchRows = 5000;
    int nBatchMs = 20;
    size_t unQueueMax = 100000;  // frames waiting for the database; beyond, refused (busy)
    // Where the commands on their way are kept across restarts ("": a folder of the
    // run's own, removed at once; a command a killed run sent may then come twice).
    std::string strStateDir;
};

enum EIngestState_ {
    INGEST_STARTING = 0,
    INGEST_DB_AWAY = 1,  // no database connection; trying again
    INGEST_STANDBY = 2,  // another process holds the partition
    INGEST_SERVING = 3,  // the lease is ours and the broker link runs
    INGEST_FAILED = 4,   // stopped on a fault retrying cannot mend (see Fault)
};

// The histograms' upper bounds: rows per batch, and commit time in microseconds.
constexpr int kIngestRowBounds = 6;
constexpr uint64_t kIngestRowBound[kIngestRowBounds] = {1, 10, 100, 1000, 5000, 20000};
constexpr int kIngestCommitBounds = 7;
constexpr int64_t kIngestCommitBound[kIngestCommitBounds] = {1000,   5000,    20000,   100000,
                                                             500000, 2000000, 10000000};

struct STIngestStats_ {
    int nState = INGEST_STARTING;
    uint64_t un64Rows = 0;  // rows committed
    uint64_t un64Bytes = 0;
    uint64_t un64Batches = 0;
    uint64_t un64Duplicates = 0;
    uint64_t un64Skipped = 0;   // numbers their senders gave up (no row, counted)
    uint64_t un64Receipts = 0;  // receipt messages sent
    uint64_t un64Failures = 0;  // commits that failed (tried again)
    uint64_t un64Leases = 0;    // times the lease was taken
    uint64_t un64Queued = 0;    // frames waiting for a commit now
    // The commands outbox: rows handed to the broker link, confirmed by their devices,
    // given up (with the reason in the row).
    uint64_t un64CommandsSent = 0, un64CommandsDelivered = 0, un64CommandsGivenUp = 0;
    uint64_t aun64Refused[INGEST_REFUSE_COUNT] = {};
    int64_t n64LastCommitUs = 0;    // the last commit's duration
    int64_t n64OldestQueuedUs = 0;  // how long the oldest frame waiting has waited (0: none)
    // Histograms: batch rows and commit time, counts per upper bound (the last: above all).
    uint64_t aun64BatchRows[kIngestRowBounds + 1] = {};
    uint64_t aun64CommitUs[kIngestCommitBounds + 1] = {};
    int64_t n64CommitUsSum = 0;
    std::string strBroker;
};

// The counts in Prometheus' text format, labelled with the partition.
std::string IngestMetricsText(const std::string& strPartition, const STIngestStats_& stStats);

// "stats state=serving rows=N bytes=N batches=N duplicates=N skipped=N receipts=N failures=N
// leases=N queued=N commands-sent=N commands-delivered=N commands-given-up=N refused=N malformed=N
// version=N too-large=N checksum=N too-far=N not-open=N busy=N commit=Nus broker=HOST:PORT".
std::string IngestStatsLine(const STIngestStats_& stStats);
const char* IngestStateName(int nState);

class CIngest : private coopkit_bridge::CLinkHost {
  public:
    CIngest() = default;
    ~CIngest() override;  // stops first
    CIngest(const CIngest&) = delete;
    CIngest& operator=(const CIngest&) = delete;

    // Where status lines go ("ingest PARTITION: ..."); default standard error.
    void SetStatusSink(coopkit_bridge::PFN_BridgeStatus pfnStatus, void* pUser);
    // Starts the worker, which opens the database, takes the lease and runs the link.
    bool Start(const STIngestConfig_& stConfig, std::string* pstrError);
    // Sends the receipts owed, says "offline" and stops.
    void Stop();
    STIngestStats_ Stats();
    // The fault that stopped it (state INGEST_FAILED), else "".
    std::string Fault();
    // Milliseconds since the worker last went round its loop (at least once a second
    // unless a database call hangs): what a watchdog should judge.
    int64_t SincePassMs() const;

  private:
    void Run();
    bool EnsureServing();
    void StartLink();
    void StopLink(int nFlushMs);
    void RemoveLinkFiles();
    // Waits for a batch to fill or age; false when stopping.
    bool WaitBatch(std::vector<STIngestFrame_>* pvecBatch);
    int CommitBatch(const std::vector<STIngestFrame_>& vecBatch, std::string* pstrError);
    void PollReceipts(bool bFlush);
    void LoseDatabase(const std::string& strWhy);
    void SetState(int nState);
    bool Sleep(int nMs);
    void Status(const std::string& strLine);

    // CLinkHost, on the link's thread.
    void OnLinkStatus(const std::string& strLine) override { Status(strLine); }
    void OnLinkConnected() override;
    coopkit_bridge::STBridgeStats_ LinkStats() override;
    void OnLinkMessage(const std::string& strTopic,
                       const std::vector<std::pair<std::string, std::string>>& vecProps,
                       const void* pPayload, uint32_t un32Len) override;
    void OnLinkPublished(uint64_t) override {}
    void OnLinkAcknowledged(uint64_t) override {}
    void OnLinkReceipted(uint64_t) override;
    void OnLinkRejected() override {}
    void OnLinkGaveUp(int64_t n64Row, int nGone, const std::string& strLine) override;
    void OnLinkCorrupt() override {}
    void OnLinkReceiptsDue(bool bFlush,
                           std::vector<coopkit_bridge::STProtoReceipt_>* pvecOut) override;

    // The commands outbox (outbox.cpp): a thread that listens for new rows, and the
    // worker's part that hands them to the link and records their receipts.
    void RunListener();
    void ServeCommands();
    void SendCommands();
    void RecordDelivered();
    void ForgetCommands();
    bool RecoverCommands();
    bool StateId(std::string* pstrError);

    STIngestConfig_ m_stConfig;
    coopkit_bridge::PFN_BridgeStatus m_pfnStatus = nullptr;
    void* m_pStatusUser = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_bRun{false};
    std::atomic<int64_t> m_n64PassUs{0};

    // The worker's own.
    std::unique_ptr<CIngestSink> m_pSink;
    CIngestReceiver m_receiver;
    std::mt19937 m_random{std::random_device{}()};
    bool m_bOpen = false, m_bLease = false;
    std::string m_strLastWhy;  // the last database fault reported (each once)
    std::string m_strLinkDir;  // the link's (empty) outbox store, while it is made
    std::unique_ptr<coopkit_bridge::CBridgeStore> m_pLinkStore;
    std::unique_ptr<coopkit_bridge::CMqttLink> m_pLink;
    std::vector<STIngestFrame_> m_vecRetry;       // a batch whose commit failed, tried again
    std::string m_strRun;                         // this run's name in the outbox's rows
    std::map<int64_t, int64_t> m_mapCommandRows;  // link outbox row -> command id
    std::map<int64_t, int64_t> m_mapCommandIds;   // command id -> link outbox row
    bool m_bCommandsAgain = false, m_bDeliveredAgain = false;  // a failed step, retried
    bool m_bRecover = false;  // a kept link outbox opened: matched with the rows first
    std::unique_ptr<CIngestListener> m_pListener;
    std::thread m_threadListener;
    int m_nWakeFd = -1;  // readable once stopping: ends the listener's wait

    // Shared with the link's thread.
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<STIngestFrame_> m_vecQueue;
    int64_t m_n64FirstQueuedUs = 0;  // steady clock
    bool m_bLinkConnected = false;   // a new broker session, for the protocol to hear of
    bool m_bCommandsDue = false;     // the outbox may hold new rows
    bool m_bCommandsHeard = false;   // receipts removed rows from the link's outbox
    std::map<int64_t, std::string> m_mapGaveUp;  // link outbox row -> why it was given up
    std::vector<coopkit_bridge::STProtoReceipt_> m_vecOwed;  // receipts and hellos to publish
    STIngestStats_ m_stats;
    std::string m_strFault;
};

}  // namespace coopkit_ingest

#endif  // COOPKIT_INGEST_INGEST_H_
