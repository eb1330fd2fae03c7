// The backend's counts for Prometheus (text format 0.0.4).
#include <stdio.h>

#include "ingest/ingest.h"

namespace coopkit_ingest {

namespace {

// Builds the exposition text by appending to one string, so the order of the calls is the order of
// the output. Head must come before the Value calls of the same metric, because the format wants a
// metric's HELP and TYPE lines ahead of its samples.
class CMetricsText {
  public:
    // The partition label is built once here and goes into each sample line, which keeps the
    // series of several partitions apart.
    explicit CMetricsText(const std::string& strPartition)
        : m_strLabel("partition=\"" + strPartition + "\"") {}

    void Head(const char* lpszName, const char* lpszType, const char* lpszHelp) {
        m_strOut += std::string("# HELP ") + lpszName + " " + lpszHelp + "\n# TYPE " + lpszName +
                    " " + lpszType + "\n";
    }
    // strExtra holds ready-made label pairs such as reason="x", without a leading comma; when
    // empty, the partition is the sole label. The name may differ from the one given to Head, as
    // histograms need for their _bucket, _sum and _count samples.
    void Value(const std::string& strName, const std::string& strExtra,
               const std::string& strValue) {
        m_strOut += strName + "{" + m_strLabel + (strExtra.empty() ? "" : "," + strExtra) + "} " +
                    strValue + "\n";
    }
    void One(const char* lpszName, const char* lpszType, const char* lpszHelp, uint64_t un64Value) {
        Head(lpszName, lpszType, lpszHelp);
        Value(lpszName, "", std::to_string(un64Value));
    }
    std::string& Out() { return m_strOut; }

  private:
    std::string m_strLabel;
    std::string m_strOut;
};

// Microseconds to seconds with six decimals, so no microsecond is rounded away at ordinary sizes:
// 1500000 becomes "1.500000". Even the largest int64_t needs about 20 characters, well within the
// buffer.
std::string Seconds(int64_t n64Us) {
    char szText[32];
    snprintf(szText, sizeof(szText), "%.6f", static_cast<double>(n64Us) / 1e6);
    return szText;
}

}  // namespace

std::string IngestMetricsText(const std::string& strPartition, const STIngestStats_& stStats) {
    CMetricsText text(strPartition);
    text.One("coopkit_ingest_serving", "gauge", "1 while this process serves the partition",
             stStats.nState == INGEST_SERVING ? 1 : 0);
    text.One("coopkit_ingest_rows_total", "counter", "rows committed", stStats.un64Rows);
    text.One("coopkit_ingest_bytes_total", "counter", "payload bytes committed", stStats.un64Bytes);
    text.One("coopkit_ingest_duplicates_total", "counter",
             "frames that arrived again and were confirmed without a row", stStats.un64Duplicates);
    text.One("coopkit_ingest_receipts_total", "counter", "receipt messages sent",
             stStats.un64Receipts);
    text.One("coopkit_ingest_commit_failures_total", "counter",
             "commits that failed and were tried again", stStats.un64Failures);
    text.One("coopkit_ingest_leases_total", "counter", "times this process took the partition",
             stStats.un64Leases);
    text.One("coopkit_ingest_queued", "gauge", "frames waiting for a commit", stStats.un64Queued);
    // Head and Value are called separately because One prints whole numbers only, and this value
    // is a fraction of seconds.
    text.Head("coopkit_ingest_lag_seconds", "gauge",
              "how long the oldest frame waiting for a commit has waited");
    text.Value("coopkit_ingest_lag_seconds", "", Seconds(stStats.n64OldestQueuedUs));
    text.Head("coopkit_ingest_refused_total", "counter", "frames refused, by reason");
    // One Head, then a sample per reason; i picks both the label and the counter, so the names and
    // the array must keep the same order.
    for (int i = 0; i < INGEST_REFUSE_COUNT; ++i) {
        text.Value("coopkit_ingest_refused_total",
                   std::string("reason=\"") + IngestRefusalName(i) + "\"",
                   std::to_string(stStats.aun64Refused[i]));
    }
    text.Head("coopkit_ingest_commands_total", "counter", "outbox rows, by outcome");
    text.Value("coopkit_ingest_commands_total", "outcome=\"sent\"",
               std::to_string(stStats.un64CommandsSent));
    text.Value("coopkit_ingest_commands_total", "outcome=\"delivered\"",
               std::to_string(stStats.un64CommandsDelivered));
    text.Value("coopkit_ingest_commands_total", "outcome=\"given-up\"",
               std::to_string(stStats.un64CommandsGivenUp));

    text.Head("coopkit_ingest_batch_rows", "histogram", "rows per committed batch");
    uint64_t un64Count = 0, un64RowsSum = 0;
    // The array holds a count per bucket, but Prometheus buckets are cumulative, hence the running
    // sum: counts 2, 3, 1 print as 2, 5, 6. The loop runs one past the bounds, so the array needs
    // kIngestRowBounds + 1 entries, the last for +Inf.
    for (int i = 0; i <= kIngestRowBounds; ++i) {
        un64Count += stStats.aun64BatchRows[i];
        text.Value(
            "coopkit_ingest_batch_rows_bucket",
            "le=\"" + (i < kIngestRowBounds ? std::to_string(kIngestRowBound[i]) : "+Inf") + "\"",
            std::to_string(un64Count));
    }
    un64RowsSum = stStats.un64Rows;
    text.Value("coopkit_ingest_batch_rows_sum", "", std::to_string(un64RowsSum));
    // After the loop the running sum equals the +Inf bucket, as the format requires of _count.
    text.Value("coopkit_ingest_batch_rows_count", "", std::to_string(un64Count));

    text.Head("coopkit_ingest_commit_seconds", "histogram", "time of a batch's commit");
    // The running sum is reused, so it must restart at zero or the batch-row counts would leak
    // into these buckets.
    un64Count = 0;
    for (int i = 0; i <= kIngestCommitBounds; ++i) {
        un64Count += stStats.aun64CommitUs[i];
        // Bounds are kept in microseconds and converted here, to match the unit in the metric's
        // name and its _sum.
        text.Value(
            "coopkit_ingest_commit_seconds_bucket",
            "le=\"" + (i < kIngestCommitBounds ? Seconds(kIngestCommitBound[i]) : "+Inf") + "\"",
            std::to_string(un64Count));
    }
    text.Value("coopkit_ingest_commit_seconds_sum", "", Seconds(stStats.n64CommitUsSum));
    text.Value("coopkit_ingest_commit_seconds_count", "", std::to_string(un64Count));
    return text.Out();
}

}  // namespace coopkit_ingest
