// The backend's worker: database, lease, broker link and batches.
#include "ingest/ingest.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "bridge/receipts.h"

namespace coopkit_ingest {

using namespace coopkit_bridge;

namespace {

// Database retries back off from the first to the last wait.
constexpr int kRetryFirstMs = 100;
// The wait doubles after each failed pass and is capped here: 100, 200, 400, 800, then 1000 ms for
// as long as the trouble lasts.
constexpr int kRetryLastMs = 1000;
// A standby asks for the lease this often.
constexpr int kStandbyAskMs = 300;
// An idle server checks its connection this often: a lost one has lost the lease, and a
// standby may take the partition over.
constexpr int kIdleCheckMs = 1000;
// Upper limit for the link's last flush, given only when the run ends while serving; in other
// states the link is stopped with 0.
constexpr int kStopFlushMs = 2000;
// The link's outbox holds the commands on their way (the outbox table keeps them too).
constexpr uint64_t kLinkOutboxRows = 100000;
// 256 << 20 is 268,435,456 bytes. The row and byte limits apply to the kept outbox and to the
// private one alike.
constexpr uint64_t kLinkOutboxBytes = 256ULL << 20;

// The steady clock does not jump when the wall clock is set, so ages and deadlines taken from it
// stay right. Its values mean nothing outside this machine's current uptime and must not be
// stored.
int64_t SteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The default branch serves INGEST_FAILED and also any value outside the enum, so the result is
// never null.
const char* IngestStateName(int nState) {
    switch (nState) {
        case INGEST_STARTING:
            return "starting";
        case INGEST_DB_AWAY:
            return "db-away";
        case INGEST_STANDBY:
            return "standby";
        case INGEST_SERVING:
            return "serving";
        default:
            return "failed";
    }
}

// Builds one line of space-separated key=value fields. The refusal total is summed from the
// per-reason counts printed after it, so two reasons with 2 and 3 give refused=5. An unnamed
// broker prints "-", which keeps the field from being blank.
std::string IngestStatsLine(const STIngestStats_& stStats) {
    uint64_t un64Refused = 0;
    std::string strReasons;
    for (int i = 0; i < INGEST_REFUSE_COUNT; ++i) {
        un64Refused += stStats.aun64Refused[i];
        strReasons +=
            std::string(" ") + IngestRefusalName(i) + "=" + std::to_string(stStats.aun64Refused[i]);
    }
    return "stats state=" + std::string(IngestStateName(stStats.nState)) +
           " rows=" + std::to_string(stStats.un64Rows) +
           " bytes=" + std::to_string(stStats.un64Bytes) +
           " batches=" + std::to_string(stStats.un64Batches) +
           " duplicates=" + std::to_string(stStats.un64Duplicates) +
           " skipped=" + std::to_string(stStats.un64Skipped) +
           " receipts=" + std::to_string(stStats.un64Receipts) +
           " failures=" + std::to_string(stStats.un64Failures) +
           " leases=" + std::to_string(stStats.un64Leases) +
           " queued=" + std::to_string(stStats.un64Queued) +
           " commands-sent=" + std::to_string(stStats.un64CommandsSent) +
           " commands-delivered=" + std::to_string(stStats.un64CommandsDelivered) +
           " commands-given-up=" + std::to_string(stStats.un64CommandsGivenUp) +
           " refused=" + std::to_string(un64Refused) + strReasons +
           " commit=" + std::to_string(stStats.n64LastCommitUs) + "us" +
           " broker=" + (stStats.strBroker.empty() ? "-" : stStats.strBroker);
}

// A std::thread destroyed while joinable ends the process, so both threads must be joined before
// the members go. Stop does nothing if the worker was never started.
CIngest::~CIngest() {
    Stop();
}

// Both pointers are stored without a lock and read later by the worker and by the link's callback,
// so set them before Start. The user pointer must stay valid until Stop has returned.
void CIngest::SetStatusSink(PFN_BridgeStatus pfnStatus, void* pUser) {
    m_pfnStatus = pfnStatus;
    m_pStatusUser = pUser;
}

// Checks the configuration, makes the sink and starts the threads. True means only that the worker
// runs: the database, lease and link are set up later in Run, and their failures show through
// Stats and Fault. pstrError is written without a null check.
bool CIngest::Start(const STIngestConfig_& stConfig, std::string* pstrError) {
    if (m_thread.joinable()) {
        *pstrError = "already started";
        return false;
    }
    // The device name becomes part of file names in the state folder, so it is checked before any
    // path is built from it.
    if (!BridgeValidDevice(stConfig.stLink.strDevice) ||
        !BridgeValidPrefix(stConfig.stLink.strPrefix)) {
        *pstrError = "partition and prefix must be names of [A-Za-z0-9_-]";
        return false;
    }
    m_stConfig = stConfig;
    // A configuration with only the single host and port becomes a list of one broker. The first
    // entry is then copied back, so both forms name the same broker whichever was filled in.
    if (m_stConfig.stLink.vecBrokers.empty()) {
        m_stConfig.stLink.vecBrokers.push_back(
            STBridgeBroker_{m_stConfig.stLink.strBrokerHost, m_stConfig.stLink.nBrokerPort});
    }
    m_stConfig.stLink.strBrokerHost = m_stConfig.stLink.vecBrokers[0].strHost;
    m_stConfig.stLink.nBrokerPort = m_stConfig.stLink.vecBrokers[0].nPort;
    // With zero rows per batch, WaitBatch would cut an empty batch from a full queue each time and
    // the queue would never drain.
    if (m_stConfig.unBatchRows == 0) m_stConfig.unBatchRows = 1;
    m_pSink = IngestMakeSink(m_stConfig.strDb);
    // This name lasts for one run. With a state folder, StateId replaces it by the stored one.
    // Either way it must be settled before the worker starts, as the worker marks commands with
    // it.
    m_strRun = std::to_string(getpid()) + "-" + std::to_string(m_random());
    if (!m_stConfig.strStateDir.empty() && !StateId(pstrError)) return false;
    m_pListener = m_pSink->MakeListener();
    // Set before the threads are made: a worker that saw false here would leave its loop at once.
    m_bRun = true;
    // Gives SincePassMs a sensible start, so a caller asking before the worker's first pass does
    // not measure from zero.
    m_n64PassUs = SteadyUs();
    if (m_pListener) {
        // The descriptor exists only when the sink has a listener. Stop writes to it to wake that
        // thread.
        m_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_nWakeFd < 0) {
            *pstrError = "cannot make an event descriptor";
            m_bRun = false;
            return false;
        }
        m_threadListener = std::thread([this] { RunListener(); });
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

// The flag is cleared first, then both threads are woken and joined. The worker does its own
// closing flush inside Run, so this call can block for that long. A second call finds no joinable
// worker and returns.
void CIngest::Stop() {
    if (!m_thread.joinable()) return;
    m_bRun = false;
    m_cond.notify_all();
    if (m_threadListener.joinable()) {
        // An eventfd takes writes of eight bytes, which are added to its counter and make it
        // readable.
        const uint64_t un64One = 1;
        if (write(m_nWakeFd, &un64One, sizeof(un64One)) < 0) {
            // The descriptor is never full for one write; the listener ends within a second anyway.
        }
        m_threadListener.join();
    }
    // Closed only after the listener is joined; otherwise that thread could be waiting on a number
    // the system had already given to another file.
    if (m_nWakeFd >= 0) close(m_nWakeFd);
    m_nWakeFd = -1;
    m_thread.join();
    // The worker is gone by now, so m_strLinkDir can be used here without a lock.
    RemoveLinkFiles();
}

// The run's name in the outbox's rows, kept beside the link's outbox: the same for every
// run that opens that outbox, so that a restarted run knows the rows it had sent.
bool CIngest::StateId(std::string* pstrError) {
    // The name carries the device, so several partitions can share one state folder without
    // sharing an id.
    const std::string strPath =
        m_stConfig.strStateDir + "/" + m_stConfig.stLink.strDevice + "-outbox.id";
    char szId[128] = "";
    FILE* pFile = fopen(strPath.c_str(), "r");
    if (pFile != nullptr) {
        const bool bRead = fgets(szId, sizeof(szId), pFile) != nullptr;
        fclose(pFile);
        std::string strId = bRead ? szId : "";
        while (!strId.empty() && (strId.back() == '\n' || strId.back() == ' ')) strId.pop_back();
        // A blank id file is an error and is not replaced: under a fresh name, the rows this
        // outbox had sent would count as another run's and be sent anew.
        if (strId.empty()) {
            *pstrError = strPath + ": empty";
            return false;
        }
        m_strRun = strId;
        return true;
    }
    char szHost[64] = "";
    // The buffer starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if the host name is cut short.
    gethostname(szHost, sizeof(szHost) - 1);
    const std::string strId =
        std::string(szHost) + "-" + std::to_string(m_random()) + std::to_string(m_random());
    // The id is written to a side file, synced and then renamed over the real name. A crash in
    // between leaves either no id file or a whole one, never half a name.
    const std::string strTemp = strPath + ".new";
    pFile = fopen(strTemp.c_str(), "w");
    bool bOk = pFile != nullptr && fprintf(pFile, "%s\n", strId.c_str()) > 0;
    // The earlier result stands last in these conditions so that the calls still run after a
    // failed write; above all, fclose must release the file in every case.
    if (pFile != nullptr) bOk = fflush(pFile) == 0 && fsync(fileno(pFile)) == 0 && bOk;
    if (pFile != nullptr) bOk = fclose(pFile) == 0 && bOk;
    if (!bOk || rename(strTemp.c_str(), strPath.c_str()) != 0) {
        *pstrError = "cannot write " + strPath;
        unlink(strTemp.c_str());
        return false;
    }
    m_strRun = strId;
    return true;
}

// The link's store is opened and its files removed at once: the open handles keep it
// for the run, and a process killed leaves nothing behind.
void CIngest::RemoveLinkFiles() {
    // An empty name means there is nothing to remove, which makes repeated calls harmless. Files
    // that do not exist are passed over, and rmdir removes the folder only if it is empty.
    if (m_strLinkDir.empty()) return;
    for (const char* lpszEnd : {"/link.db", "/link.db-wal", "/link.db-shm", "/link.db-journal"}) {
        unlink((m_strLinkDir + lpszEnd).c_str());
    }
    rmdir(m_strLinkDir.c_str());
    m_strLinkDir.clear();
}

// Returns a copy taken under the lock, with the queue figures worked out at that moment. A batch
// the worker has in hand during a commit is in neither vector, so it is not counted as queued.
STIngestStats_ CIngest::Stats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    STIngestStats_ stStats = m_stats;
    stStats.un64Queued = m_vecQueue.size() + m_vecRetry.size();
    // Frames held for a retry left the queue earlier than those still in it, so the front of the
    // retry batch is the oldest one waiting.
    if (!m_vecRetry.empty()) {
        stStats.n64OldestQueuedUs = SteadyUs() - m_vecRetry.front().n64QueuedUs;
    } else if (!m_vecQueue.empty()) {
        stStats.n64OldestQueuedUs = SteadyUs() - m_vecQueue.front().n64QueuedUs;
    }
    return stStats;
}

// Time since the worker last began a pass. It grows during a slow commit or a back-off sleep, so a
// large value alone does not prove that the worker is stuck.
int64_t CIngest::SincePassMs() const {
    return (SteadyUs() - m_n64PassUs.load()) / 1000;
}

std::string CIngest::Fault() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strFault;
}

// The callers here do not hold m_mutex, so a status sink may call Stats or Fault. Keep it so: the
// mutex is not recursive, and a call under it would deadlock.
void CIngest::Status(const std::string& strLine) {
    if (m_pfnStatus != nullptr) {
        m_pfnStatus(strLine.c_str(), m_pStatusUser);
        return;
    }
    fprintf(stderr, "%s\n", strLine.c_str());
}

void CIngest::SetState(int nState) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats.nState = nState;
}

// Sleeps unless stopped; false when stopping.
bool CIngest::Sleep(int nMs) {
    // The same condition variable is notified when frames arrive. The predicate makes the wait go
    // on after such a wake-up, so only a stop cuts a back-off short.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_for(lock, std::chrono::milliseconds(nMs), [this] { return !m_bRun.load(); });
    return m_bRun;
}

// Each pass makes sure of the database, lease and link, takes a batch, commits it, then hands out
// receipts and serves commands. A batch that fails goes to m_vecRetry and comes first in the next
// pass that serves.
void CIngest::Run() {
    const std::string strWho = "ingest " + m_stConfig.stLink.strDevice + ": ";
    int nBackOffMs = kRetryFirstMs;
    while (m_bRun) {
        m_n64PassUs = SteadyUs();
        if (!EnsureServing()) {
            if (m_stats.nState == INGEST_FAILED) break;
            // A standby asks at a steady 300 ms, since waiting for the lease is its normal state;
            // other troubles use the growing wait.
            Sleep(m_stats.nState == INGEST_STANDBY ? kStandbyAskMs : nBackOffMs);
            nBackOffMs = std::min(nBackOffMs * 2, kRetryLastMs);
            continue;
        }
        std::vector<STIngestFrame_> vecBatch;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The held batch goes before newer frames, which keeps the order of arrival. The swap
            // also leaves m_vecRetry empty for this pass.
            vecBatch.swap(m_vecRetry);
        }
        // False means stopping. True with an empty batch means other work is due, so the pass goes
        // on without a commit.
        if (vecBatch.empty() && !WaitBatch(&vecBatch)) break;
        std::string strError;
        const int nResult = vecBatch.empty() ? SINK_OK : CommitBatch(vecBatch, &strError);
        // Runs after the commit so that frames just stored can be answered in the same pass. It
        // also runs after a failure, because a new connection may still need its session.
        PollReceipts(false);
        ServeCommands();
        if (vecBatch.empty()) continue;
        if (nResult == SINK_OK) {
            // Only a committed batch resets the wait. An idle pass leaves it as it was, since it
            // proves nothing about commits.
            nBackOffMs = kRetryFirstMs;
            if (!m_strLastWhy.empty()) {
                Status(strWho + "database commits again");
                m_strLastWhy.clear();
            }
            continue;
        }
        // Held, receipts and all: tried again, after the connection and the lease are
        // checked anew, and judged again against the marks then committed (the failed
        // commit may have gone through before its connection was lost).
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_stats.un64Failures;
            m_vecRetry.swap(vecBatch);
        }
        // A broken connection is closed here and opened again by the next pass. If the connection
        // is healthy, the lease is kept and only the batch is tried again; the same error text is
        // reported once.
        if (!m_pSink->Healthy()) {
            LoseDatabase(strError);
        } else if (strError != m_strLastWhy) {
            Status(strWho + "commit failed, trying again: " + strError);
            m_strLastWhy = strError;
        }
        Sleep(nBackOffMs);
        nBackOffMs = std::min(nBackOffMs * 2, kRetryLastMs);
    }
    // The owed receipts must be handed over before StopLink, whose flush gives them time to leave.
    // Frames still queued at a stop are not committed and so get no receipt.
    if (m_stats.nState == INGEST_SERVING) PollReceipts(true);
    StopLink(m_stats.nState == INGEST_SERVING ? kStopFlushMs : 0);
    if (m_pSink) m_pSink->Close();
}

// Open, leased and linked; false while it is not (the state says why).
bool CIngest::EnsureServing() {
    const std::string strWho = "ingest " + m_stConfig.stLink.strDevice + ": ";
    std::string strError;
    if (m_bOpen && !m_pSink->Healthy()) LoseDatabase("connection lost");
    if (!m_bOpen) {
        const int nResult = m_pSink->Open(&strError);
        // A fatal answer is final: Run leaves its loop on the failed state and does not open the
        // database again.
        if (nResult == SINK_FATAL) {
            Status(strWho + strError);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strFault = strError;
            m_stats.nState = INGEST_FAILED;
            return false;
        }
        if (nResult != SINK_OK) {
            if (strError != m_strLastWhy)
                Status(strWho + "database away, trying again: " + strError);
            m_strLastWhy = strError;
            // A SQLite file held by another process is that process's partition.
            SetState(m_pSink->Describe().rfind("sqlite", 0) == 0 &&
                             strError.find("held by another") != std::string::npos
                         ? INGEST_STANDBY
                         : INGEST_DB_AWAY);
            return false;
        }
        m_bOpen = true;
        m_strLastWhy.clear();
        Status(strWho + "database " + m_pSink->Describe() + " open");
    }
    if (!m_bLease) {
        const int nLease = m_pSink->TakeLease(m_stConfig.stLink.strDevice, &strError);
        if (nLease == LEASE_ERROR) {
            LoseDatabase(strError);
            return false;
        }
        if (nLease == LEASE_HELD) {
            // Done once, on the change to standby. The later asks find the state already set and
            // just return.
            if (m_stats.nState != INGEST_STANDBY) {
                // Another process took the partition: what this one held is its now.
                StopLink(0);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Cleared only after the link is stopped, so its callbacks cannot add frames
                    // behind the clearing. The receipts owed go too, as the partition's state is
                    // now another process's to answer for.
                    m_vecRetry.clear();
                    m_vecQueue.clear();
                    m_vecOwed.clear();
                }
                Status(strWho + "standing by: another process serves the partition");
                SetState(INGEST_STANDBY);
            }
            return false;
        }
        // The protocol's state as the database holds it now: whatever this process
        // knew before may be older (a commit of unknown outcome, another's lease).
        std::vector<STProtoStreamRow_> vecStreams;
        // Loaded only once the lease is held; before that, another process could still change the
        // marks after they were read.
        std::vector<STProtoSourceRow_> vecSources;
        if (m_pSink->LoadState(m_stConfig.stLink.strDevice, &vecStreams, &vecSources, &strError) !=
            SINK_OK) {
            LoseDatabase(strError);
            return false;
        }
        // Marks that do not load end the run as failed, because no retry would change what is
        // stored.
        if (!m_receiver.Load(vecStreams, vecSources, SteadyUs())) {
            const std::string strWhy = "the stored marks of " + m_stConfig.stLink.strDevice +
                                       " are not this protocol's: refused";
            Status(strWho + strWhy);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strFault = strWhy;
            m_stats.nState = INGEST_FAILED;
            return false;
        }
        // Commands another run of this partition sent and never heard of again: their
        // receipts went with it, so they are sent anew.
        if (m_pSink->MarkCommands(m_stConfig.stLink.strDevice, {}, "pending", m_strRun, "",
                                  &strError) != SINK_OK) {
            LoseDatabase(strError);
            return false;
        }
        // Set only after the marks are loaded and the commands reset. If a step before it fails,
        // the next pass takes the lease and does the whole sequence again.
        m_bLease = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bCommandsDue = true;
        }
        if (m_pLink) {
            // Still linked from before the loss: its session stands, told anew.
            std::lock_guard<std::mutex> lock(m_mutex);
            // The receiver was loaded afresh and knows no session. This flag makes PollReceipts
            // open one on the link that is already up; if it is down, OnLinkConnected sets the
            // flag later.
            m_bLinkConnected = m_pLink->Connected();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_stats.un64Leases;
        }
        Status(strWho + "serving the partition");
    }
    // The link starts after the marks are loaded, so no frame arrives that could not be judged.
    // StartLink returns nothing and reports failure through the state, which must be checked
    // before SERVING overwrites it.
    if (!m_pLink) StartLink();
    if (m_stats.nState == INGEST_FAILED) return false;
    SetState(INGEST_SERVING);
    return true;
}

// Closes the database but leaves the link, the queue and the retry batch alone. Frames go on
// arriving up to unQueueMax and wait without receipts until the database is back.
void CIngest::LoseDatabase(const std::string& strWhy) {
    const std::string strWho = "ingest " + m_stConfig.stLink.strDevice + ": ";
    if (strWhy != m_strLastWhy) Status(strWho + "database away, holding receipts: " + strWhy);
    m_strLastWhy = strWhy;
    m_pSink->Close();
    m_bOpen = false;
    m_bLease = false;
    SetState(INGEST_DB_AWAY);
}

// Opens the link's store, then the link over it: in the state folder if there is one, otherwise in
// a temporary folder. A failure on either path leaves no link and sets the fault and the failed
// state, which ends the worker.
void CIngest::StartLink() {
    std::string strError;
    m_pLinkStore.reset(new CBridgeStore);
    m_pLink.reset();
    if (!m_stConfig.strStateDir.empty()) {
        // Kept: a restarted run sends what it had sent under the same numbers, so the
        // devices take each command once.
        const std::string strPath =
            m_stConfig.strStateDir + "/" + m_stConfig.stLink.strDevice + "-outbox.db";
        // Full syncing, because this file is opened again after a restart. The private store below
        // asks for none, as nobody can open it once its run is over.
        if (m_pLinkStore->Open(strPath, m_stConfig.stLink.strDevice, BRIDGE_SYNC_FULL,
                               kLinkOutboxRows, kLinkOutboxBytes, &strError)) {
            m_pLink.reset(new CMqttLink(m_stConfig.stLink, m_pLinkStore.get(), this));
            m_bRecover = true;
            if (m_pLink->Start(&strError)) return;
            m_pLink.reset();
        }
        Status("ingest " + m_stConfig.stLink.strDevice + ": " + strError);
        m_pLinkStore.reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strFault = strError;
        m_stats.nState = INGEST_FAILED;
        return;
    }
    // The commands on their way live in a private folder of the run's, gone with it.
    const char* lpszTmp = getenv("TMPDIR");
    std::string strTemplate =
        std::string(lpszTmp != nullptr && *lpszTmp != '\0' ? lpszTmp : "/tmp") +
        "/coopkit-ingest-XXXXXX";
    // mkdtemp replaces the six X in the string itself with a unique ending and creates the folder
    // for this user only. m_strLinkDir is set only on success, so an empty one marks the failure
    // below.
    if (mkdtemp(strTemplate.data()) == nullptr) {
        strError = "cannot make a folder for the broker link in " + strTemplate;
    } else {
        m_strLinkDir = strTemplate;
    }
    const bool bOpen =
        !m_strLinkDir.empty() &&
        m_pLinkStore->Open(m_strLinkDir + "/link.db", m_stConfig.stLink.strDevice, BRIDGE_SYNC_OFF,
                           kLinkOutboxRows, kLinkOutboxBytes, &strError);
    // Called whether or not the store opened, so a failed start leaves no folder either.
    RemoveLinkFiles();
    if (!bOpen) {
        Status("ingest " + m_stConfig.stLink.strDevice + ": " + strError);
    } else {
        m_pLink.reset(new CMqttLink(m_stConfig.stLink, m_pLinkStore.get(), this));
        if (m_pLink->Start(&strError)) return;
        Status("ingest " + m_stConfig.stLink.strDevice + ": " + strError);
        m_pLink.reset();
    }
    m_pLinkStore.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strFault = strError;
    m_stats.nState = INGEST_FAILED;
}

void CIngest::StopLink(int nFlushMs) {
    if (m_pLink) m_pLink->Stop(nFlushMs);
    m_receiver.Disconnected();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stats.strBroker.clear();
    }
    // The link holds a plain pointer to the store, so it must be destroyed before the store is
    // closed and freed.
    m_pLink.reset();
    if (m_pLinkStore) m_pLinkStore->Close();
    m_pLinkStore.reset();
    ForgetCommands();
}

// Waits until a batch is full or old enough, or until something else needs the worker. The caller
// must pass an empty vector; it stays empty when true is returned for other work.
bool CIngest::WaitBatch(std::vector<STIngestFrame_>* pvecBatch) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const int64_t n64IdleEndUs = SteadyUs() + kIdleCheckMs * 1000LL;
    while (m_bRun) {
        const int64_t n64NowUs = SteadyUs();
        // With unBatchRows 500 and nBatchMs 20, for example, a batch leaves at the 500th frame or
        // 20 ms after the first one, whichever comes sooner.
        if (!m_vecQueue.empty() &&
            (m_vecQueue.size() >= m_stConfig.unBatchRows ||
             n64NowUs - m_n64FirstQueuedUs >= m_stConfig.nBatchMs * 1000LL)) {
            break;
        }
        if (m_vecQueue.empty() && n64NowUs >= n64IdleEndUs) {
            // Nothing came: the caller checks the connection (and with it the lease).
            lock.unlock();
            // The lock is released first because the check can take a while and LoseDatabase takes
            // the same mutex through SetState.
            if (!m_pSink->Ping()) {
                LoseDatabase("connection lost while idle");
            }
            return true;
        }
        // Frames already queued stay where they are; their waiting time still runs from
        // m_n64FirstQueuedUs, so a later call picks them up.
        if (m_bLinkConnected || m_bCommandsDue || m_bCommandsHeard ||
            m_receiver.NextDueUs() <= n64NowUs) {
            return true;
        }
        int64_t n64UntilUs =
            m_vecQueue.empty() ? n64IdleEndUs : m_n64FirstQueuedUs + m_stConfig.nBatchMs * 1000LL;
        // Sleeps until the nearest of the batch's deadline, the idle check and the receiver's next
        // due time. After any wake-up the loop judges everything anew.
        n64UntilUs = std::min(n64UntilUs, m_receiver.NextDueUs());
        m_cond.wait_for(lock,
                        std::chrono::microseconds(std::max<int64_t>(n64UntilUs - n64NowUs, 1)));
    }
    if (!m_bRun) return false;
    if (m_vecQueue.size() <= m_stConfig.unBatchRows) {
        pvecBatch->swap(m_vecQueue);
        m_vecQueue.clear();
    } else {
        // Takes the oldest frames and leaves the rest in order: of 700 queued with a limit of 500,
        // the first 500 go and 200 stay.
        auto itCut = m_vecQueue.begin() + static_cast<long>(m_stConfig.unBatchRows);
        pvecBatch->assign(std::make_move_iterator(m_vecQueue.begin()),
                          std::make_move_iterator(itCut));
        m_vecQueue.erase(m_vecQueue.begin(), itCut);
    }
    // Frames left behind start a new batch period now. If none are left, the next arrival sets
    // this time again.
    m_n64FirstQueuedUs = SteadyUs();
    return true;
}

// The receiver judges the batch into a plan, the sink commits the plan, and the receiver is then
// told how it ended. Each Judge must be followed by Aborted or Committed, or its marks would not
// match the database.
int CIngest::CommitBatch(const std::vector<STIngestFrame_>& vecBatch, std::string* pstrError) {
    STIngestPlan_ stPlan;
    m_receiver.Judge(vecBatch, SteadyUs(), &stPlan);
    const int64_t n64StartUs = SteadyUs();
    // A plan with nothing to write skips the database but still counts as a batch and still
    // reaches Committed, so that its senders can be answered.
    if (!stPlan.Empty()) {
        const int nResult = m_pSink->Commit(m_stConfig.stLink.strDevice, stPlan, pstrError);
        if (nResult != SINK_OK) {
            m_receiver.Aborted();
            return nResult;
        }
    }
    // Only now, with the rows committed, may the senders be told (Poll).
    m_receiver.Committed(SteadyUs());
    // Taken only for the counters. The commit above runs without it, so the link can go on
    // queueing and Stats can answer meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats.un64Rows += stPlan.vecRows.size();
    m_stats.un64Bytes += stPlan.un64Bytes;
    m_stats.un64Duplicates += stPlan.un64Duplicates;
    m_stats.un64Skipped += stPlan.un64Skipped;
    ++m_stats.un64Batches;
    for (int i = 0; i < INGEST_REFUSE_COUNT; ++i) m_stats.aun64Refused[i] += stPlan.aun64Refused[i];
    m_stats.n64LastCommitUs = SteadyUs() - n64StartUs;
    // Finds the histogram slots. A value equal to a bound stays in that bound's slot: with bounds
    // 10 and 100, 10 rows fall in slot 0, 11 in slot 1 and 101 in slot 2, the one past the last
    // bound.
    int nRows = 0, nTime = 0;
    while (nRows < kIngestRowBounds && stPlan.vecRows.size() > kIngestRowBound[nRows]) ++nRows;
    while (nTime < kIngestCommitBounds && m_stats.n64LastCommitUs > kIngestCommitBound[nTime]) {
        ++nTime;
    }
    ++m_stats.aun64BatchRows[nRows];
    ++m_stats.aun64CommitUs[nTime];
    m_stats.n64CommitUsSum += m_stats.n64LastCommitUs;
    return SINK_OK;
}

// The receipts and hellos the protocol owes now, handed to the link's thread.
void CIngest::PollReceipts(bool bFlush) {
    bool bNew = false;
    {
        // Read and cleared under one lock, so a connection made just afterwards sets the flag
        // again and is handled in the next pass.
        std::lock_guard<std::mutex> lock(m_mutex);
        bNew = m_bLinkConnected;
        m_bLinkConnected = false;
    }
    if (bNew && m_pLink) {
        // A session id new at every connection; the senders compare it with the last.
        m_receiver.Connected((static_cast<uint64_t>(m_random()) << 32) ^ m_random(),
                             m_pLink->OwnMaxPacket(), SteadyUs());
    }
    std::vector<STProtoReceipt_> vecDue;
    m_receiver.Poll(SteadyUs(), bFlush, &vecDue);
    if (vecDue.empty()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Appended, since the link may not yet have fetched the earlier ones. The link is woken
        // only after this, so it finds them when it asks.
        m_vecOwed.insert(m_vecOwed.end(), vecDue.begin(), vecDue.end());
    }
    if (m_pLink) m_pLink->WakeBy(SteadyUs());
}

// Called by the link. It only raises a flag and wakes the worker, which alone tells the receiver
// about the new session.
void CIngest::OnLinkConnected() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stats.strBroker = m_pLink->BrokerName();
        m_bLinkConnected = true;
    }
    m_cond.notify_all();
    Status("ingest " + m_stConfig.stLink.strDevice + ": broker connected");
}

// Puts the worker's counters into the link's form. A committed row counts as both stored and
// delivered, since the commit is the last step here.
STBridgeStats_ CIngest::LinkStats() {
    const STIngestStats_ stStats = Stats();
    STBridgeStats_ stLink;
    stLink.un64Stored = stStats.un64Rows;
    stLink.un64Delivered = stStats.un64Rows;
    stLink.un64Duplicates = stStats.un64Duplicates;
    for (uint64_t un64Count : stStats.aun64Refused) stLink.un64Refused += un64Count;
    stLink.un64Inbox = stStats.un64Queued;
    stLink.un64Receipts = stStats.un64Receipts;
    return stLink;
}

void CIngest::OnLinkMessage(const std::string& strTopic,
                            const std::vector<std::pair<std::string, std::string>>& vecProps,
                            const void* pPayload, uint32_t un32Len) {
    STIngestFrame_ stFrame;
    int nReason = 0;
    // Screening needs no shared state, so it is done before the lock is taken.
    const bool bTake = IngestScreen(m_stConfig.stLink, m_stConfig.bAllTargets, strTopic, vecProps,
                                    pPayload, un32Len, &stFrame, &nReason);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!bTake) {
        ++m_stats.aun64Refused[nReason];
        return;
    }
    // Held retries count against the limit too: with a limit of 1000, 400 held and 600 queued, the
    // next frame is refused.
    if (m_vecQueue.size() + m_vecRetry.size() >= m_stConfig.unQueueMax) {
        // No receipt: the sender keeps the frame and sends it again later.
        ++m_stats.aun64Refused[INGEST_REFUSE_BUSY];
        return;
    }
    stFrame.n64QueuedUs = SteadyUs();
    if (m_vecQueue.empty()) m_n64FirstQueuedUs = stFrame.n64QueuedUs;
    m_vecQueue.push_back(std::move(stFrame));
    // The first frame starts the batch's clock and a full batch ends the wait. The frames between
    // need no wake-up, because the worker already sleeps with a deadline.
    if (m_vecQueue.size() == 1 || m_vecQueue.size() >= m_stConfig.unBatchRows) m_cond.notify_all();
}

// The link fetches what PollReceipts left. Receipts are counted when handed over here, not when a
// device gets them, and the list is emptied so that none is handed out twice.
void CIngest::OnLinkReceiptsDue(bool, std::vector<STProtoReceipt_>* pvecOut) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats.un64Receipts += m_vecOwed.size();
    for (auto& stOwed : m_vecOwed) pvecOut->push_back(std::move(stOwed));
    m_vecOwed.clear();
}

}  // namespace coopkit_ingest
