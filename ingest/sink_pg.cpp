// The PostgreSQL sink (libpq). Tables live in the schema "coopkit". A batch is one
// transaction: its rows are copied into a temporary table and moved over with
// INSERT ... ON CONFLICT DO NOTHING (COPY itself has no conflict clause), its marks
// likewise, and a NOTIFY on "coopkit_frames" tells applications that rows arrived.
// The partition's lease is a session advisory lock, so it ends with the connection.
#include <libpq-fe.h>
#include <poll.h>
#include <stdlib.h>

#include "ingest/sink.h"

namespace coopkit_ingest {

using coopkit_bridge::STProtoChanges_;
using coopkit_bridge::STProtoSourceRow_;
using coopkit_bridge::STProtoStreamRow_;

namespace {

// Sent as one string by CheckLayout inside Layout's transaction, so the whole schema appears or
// none of it. There is no IF NOT EXISTS: it must run only where the schema is absent. The key of
// frames is what makes a repeated row harmless. The trigger fires on INSERT alone, so a command
// put back to 'pending' by an UPDATE raises no notification.
constexpr const char kSchema[] =
    "CREATE SCHEMA coopkit;"
    "CREATE TABLE coopkit.layout(name text PRIMARY KEY, version integer NOT NULL);"
    "CREATE TABLE coopkit.frames(partition text NOT NULL, device text NOT NULL,"
    " incarnation bigint NOT NULL, target bigint NOT NULL, number bigint NOT NULL,"
    " msg_id bigint NOT NULL, src_id bigint NOT NULL, received timestamptz NOT NULL,"
    " payload bytea NOT NULL, id bigint GENERATED ALWAYS AS IDENTITY,"
    " PRIMARY KEY(partition, device, incarnation, target, number));"
    // A partition's rows by commit order (one writer per partition): where readers resume.
    "CREATE INDEX frames_by_id ON coopkit.frames(partition, id);"
    "CREATE TABLE coopkit.marks(partition text NOT NULL, device text NOT NULL,"
    " incarnation bigint NOT NULL, target bigint NOT NULL, mark bigint NOT NULL,"
    " above text NOT NULL, PRIMARY KEY(partition, device, incarnation, target));"
    "CREATE TABLE coopkit.sources(partition text NOT NULL, device text NOT NULL,"
    " horizon bigint NOT NULL, PRIMARY KEY(partition, device));"
    "CREATE TABLE coopkit.devices(device text PRIMARY KEY, partition text NOT NULL,"
    " seen timestamptz NOT NULL);"
    // The outbox: applications insert; ingest sends and records the outcome.
    "CREATE TABLE coopkit.commands(id bigserial PRIMARY KEY, device text NOT NULL,"
    " target bigint NOT NULL, src_id bigint NOT NULL DEFAULT 0, payload bytea NOT NULL,"
    " partition text, created timestamptz NOT NULL DEFAULT now(), state text NOT NULL"
    " DEFAULT 'pending' CHECK (state IN ('pending', 'sent', 'delivered', 'given-up')),"
    " sent_by text, attempts integer NOT NULL DEFAULT 0, reason text, done timestamptz);"
    "CREATE INDEX commands_open ON coopkit.commands(id) WHERE state IN ('pending', 'sent');"
    "CREATE FUNCTION coopkit.commands_notify() RETURNS trigger LANGUAGE plpgsql AS"
    " $$BEGIN PERFORM pg_notify('coopkit_commands', NEW.device); RETURN NULL; END$$;"
    "CREATE TRIGGER commands_notify AFTER INSERT ON coopkit.commands FOR EACH ROW"
    " EXECUTE FUNCTION coopkit.commands_notify();";

// A partition named by the row wins over the one its device last sent to. When neither is known,
// COALESCE gives NULL, the comparison is not true, and the row simply waits. The payload travels
// as hex because results are read as text; FromHex undoes it.
constexpr const char kPendingCommands[] =
    "SELECT c.id, c.device, c.target, c.src_id, encode(c.payload, 'hex') FROM"
    " coopkit.commands c LEFT JOIN coopkit.devices d ON d.device = c.device WHERE"
    " c.state = 'pending' AND COALESCE(c.partition, d.partition) = $1 ORDER BY c.id LIMIT $2";
// The empty fifth column stands in for the payload, so that ReadCommands can read both queries the
// same way.
constexpr const char kSentCommands[] =
    "SELECT id, device, target, src_id, '' FROM coopkit.commands WHERE state = 'sent' AND"
    " partition = $1 AND sent_by = $2 ORDER BY id";
// The test for 'pending' keeps a repeated call from counting an attempt twice. Writing the
// partition here lets kSentCommands and kMarkStale find the row later, and ties it to this
// partition even if it goes back to 'pending'.
constexpr const char kMarkSent[] =
    "UPDATE coopkit.commands SET state = 'sent', partition = $1, sent_by = $3,"
    " attempts = attempts + 1 WHERE id = ANY($2::bigint[]) AND state = 'pending'";
// A row already 'delivered' or 'given-up' is left alone, so the first outcome stands. An empty
// reason is stored as NULL.
constexpr const char kMarkDone[] =
    "UPDATE coopkit.commands SET state = $2, reason = NULLIF($3, ''), done = now() WHERE"
    " id = ANY($1::bigint[]) AND state IN ('pending', 'sent')";
// IS DISTINCT FROM also matches a row whose sent_by is NULL, which a plain <> would pass over.
constexpr const char kMarkStale[] =
    "UPDATE coopkit.commands SET state = 'pending' WHERE state = 'sent' AND partition = $1"
    " AND sent_by IS DISTINCT FROM $2";

// Per connection: the batch's staging tables, emptied by each commit.
constexpr const char kStaging[] =
    "CREATE TEMP TABLE batch_frames(device text, incarnation bigint, target bigint,"
    " number bigint, msg_id bigint, src_id bigint, received_us bigint, payload bytea)"
    " ON COMMIT DELETE ROWS;"
    "CREATE TEMP TABLE batch_marks(device text, incarnation bigint, target bigint,"
    " mark bigint, above text) ON COMMIT DELETE ROWS;"
    "CREATE TEMP TABLE batch_drops(device text, horizon bigint) ON COMMIT DELETE ROWS;"
    "CREATE TEMP TABLE batch_sources(device text, horizon bigint) ON COMMIT DELETE ROWS;";

// Dividing by 1000000.0 rather than an integer keeps the fraction: 1700000000500000 microseconds
// become 1700000000.5 seconds. The conflict clause covers a row stored earlier as well as one that
// appears twice in the batch.
constexpr const char kMoveRows[] =
    "INSERT INTO coopkit.frames(partition, device, incarnation, target, number, msg_id,"
    " src_id, received, payload) SELECT $1, device, incarnation, target, number, msg_id,"
    " src_id, to_timestamp(received_us / 1000000.0), payload FROM batch_frames"
    " ON CONFLICT DO NOTHING";
// Incarnations are unsigned 64-bit numbers kept in bigint: compared unsigned (the sign
// bit flipped). Retired ones go before the batch's streams are put.
constexpr const char kDropRetired[] =
    "DELETE FROM coopkit.marks m USING batch_drops d WHERE m.partition = $1 AND"
    " m.device = d.device AND (m.incarnation # (-9223372036854775807 - 1)) <"
    " (d.horizon # (-9223372036854775807 - 1))";
// The batch's mark replaces the stored one without comparing them. PostgreSQL refuses to update
// one row twice in a single INSERT ... ON CONFLICT, so a batch must carry at most one entry per
// stream.
constexpr const char kMoveMarks[] =
    "INSERT INTO coopkit.marks AS m(partition, device, incarnation, target, mark, above)"
    " SELECT $1, device, incarnation, target, mark, above FROM batch_marks"
    " ON CONFLICT(partition, device, incarnation, target) DO UPDATE SET mark = excluded.mark,"
    " above = excluded.above";
// As with the marks, a source may appear only once in a batch, and its new horizon overwrites the
// old one.
constexpr const char kMoveSources[] =
    "INSERT INTO coopkit.sources(partition, device, horizon) SELECT $1, device, horizon"
    " FROM batch_sources ON CONFLICT(partition, device) DO UPDATE SET horizon = excluded.horizon";
// DISTINCT is needed because a device usually has several rows in a batch and the upsert may touch
// its row only once; now() is fixed for the transaction, so it does not split them. The partition
// stored here is the one kPendingCommands falls back to.
constexpr const char kMoveDevices[] =
    "INSERT INTO coopkit.devices(device, partition, seen) SELECT DISTINCT device, $1, now()"
    " FROM batch_frames ON CONFLICT(device) DO UPDATE SET partition = excluded.partition,"
    " seen = excluded.seen";

// Text COPY: a backslash starts an escape, so bytea's "\x" is written "\\x".
void AppendHex(const std::string& strBytes, std::string* pstrOut) {
    // Two digits per byte: the bytes 0A FF are written as \\x0aff. Hex keeps a tab or newline in
    // the payload from being read as a column or row separator, and an empty payload becomes an
    // empty bytea, not NULL.
    static const char s_szHex[] = "0123456789abcdef";
    pstrOut->append("\\\\x");
    // The bytes are taken as unsigned char because a negative char, shifted right, would index
    // before the digit table.
    for (unsigned char ch : strBytes) {
        pstrOut->push_back(s_szHex[ch >> 4]);
        pstrOut->push_back(s_szHex[ch & 15]);
    }
}

// Device names are [A-Za-z0-9_-] and the range text digits, '-' and ',': nothing in
// them needs an escape in COPY's text format or in an array literal.
std::string Signed(uint64_t un64Value) {
    // bigint has no unsigned form, so the upper half of the range is stored as negative numbers:
    // 2^64-1 is written as "-1". Unsigned turns it back without loss.
    return std::to_string(static_cast<int64_t>(un64Value));
}

// The inverse of Signed: "-1" becomes 2^64-1 again, and values below 2^63 pass unchanged.
uint64_t Unsigned(const char* lpszSigned) {
    return static_cast<uint64_t>(strtoll(lpszSigned, nullptr, 10));
}

// Lower case is enough, since PostgreSQL's encode(..., 'hex') writes only that; -1 marks any other
// character.
int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// Turns "0aff" into the bytes 0A FF. It stops at the end, at a lone last digit or at the first
// pair that is not hex, and returns what it has decoded by then.
std::string FromHex(const char* lpszHex) {
    std::string strOut;
    // The first character is tested before the second, so the loop never reads past the
    // terminating zero.
    for (; lpszHex[0] != '\0' && lpszHex[1] != '\0'; lpszHex += 2) {
        const int nHigh = HexValue(lpszHex[0]), nLow = HexValue(lpszHex[1]);
        if (nHigh < 0 || nLow < 0) break;
        strOut.push_back(static_cast<char>(nHigh * 16 + nLow));
    }
    return strOut;
}

// Owns one libpq result and clears it on every way out of a function. Copying is forbidden because
// two owners would clear the same result twice.
class CPgResult {
  public:
    explicit CPgResult(PGresult* pResult) : m_pResult(pResult) {}
    ~CPgResult() { PQclear(m_pResult); }
    CPgResult(const CPgResult&) = delete;
    CPgResult& operator=(const CPgResult&) = delete;
    PGresult* Get() const { return m_pResult; }
    // libpq returns null when it cannot build a result at all; that counts as a failure here, so
    // callers need no test of their own.
    bool Is(ExecStatusType eStatus) const {
        return m_pResult != nullptr && PQresultStatus(m_pResult) == eStatus;
    }

  private:
    PGresult* m_pResult;
};

// One connection carries everything: the lease, the staging tables and the open transaction all
// belong to its session. They vanish with it, so after each Open the lease has to be taken again.
// The queries need a successful Open first; Healthy, Ping, Close and Describe also work without a
// connection.
class CPostgresSink : public CIngestSink {
  public:
    explicit CPostgresSink(const std::string& strConnInfo) : m_strConnInfo(strConnInfo) {}
    ~CPostgresSink() override { Close(); }

    int Open(std::string* pstrError) override {
        Close();
        // The final 1 in the connect call lets "dbname" hold a whole URI or connection string,
        // which libpq expands. Later keys override what that string says, so the timeout of 5
        // seconds and the application name are the ones used.
        const char* const apszKeys[] = {"dbname", "connect_timeout", "application_name", nullptr};
        const char* const apszValues[] = {m_strConnInfo.c_str(), "5", "coopkit-ingest", nullptr};
        m_pConn = PQconnectdbParams(apszKeys, apszValues, 1);
        if (m_pConn == nullptr || PQstatus(m_pConn) != CONNECTION_OK) {
            *pstrError = Error("connect");
            // An address libpq cannot even read will not connect on a retry either.
            PQconninfoOption* pOptions = PQconninfoParse(m_strConnInfo.c_str(), nullptr);
            // PQconninfoParse only reads the text and contacts no server. A well-formed address
            // whose server is down therefore gives SINK_RETRY, while one that cannot be parsed
            // gives SINK_FATAL.
            const bool bBadAddress = m_pConn == nullptr || pOptions == nullptr;
            if (pOptions != nullptr) PQconninfoFree(pOptions);
            Close();
            return bBadAddress ? SINK_FATAL : SINK_RETRY;
        }
        // By default libpq prints the server's notices to stderr; this empty function drops them.
        PQsetNoticeProcessor(
            m_pConn, [](void*, const char*) {}, nullptr);
        // The layout's transaction has ended before the staging tables are made. They are
        // temporary tables of the session, so each new connection has to create them again.
        int nResult = Layout(pstrError);
        if (nResult == SINK_OK && !Exec(kStaging)) {
            *pstrError = Error("staging tables");
            nResult = SINK_RETRY;
        }
        // A failed Open leaves no half-prepared connection behind: Healthy is false and the next
        // Open starts afresh.
        if (nResult != SINK_OK) Close();
        return nResult;
    }

    // May be called at any time and more than once. Ending the session also gives up the lease.
    void Close() override {
        if (m_pConn == nullptr) return;
        PQfinish(m_pConn);
        m_pConn = nullptr;
    }

    // Reads only the status libpq remembers and sends nothing, so a server that has silently gone
    // still looks healthy until a command fails. Ping sends a query for that reason.
    bool Healthy() override { return m_pConn != nullptr && PQstatus(m_pConn) == CONNECTION_OK; }
    bool Ping() override { return Healthy() && Exec("SELECT 1") && Healthy(); }

    // The lock call does not wait: it answers 'f' at once when another session holds the
    // partition. A session that already holds it gets 't' again. The first key sets these locks
    // apart from those of other programs in the database, the second is the partition.
    int TakeLease(const std::string& strPartition, std::string* pstrError) override {
        const char* apszParams[] = {strPartition.c_str()};
        CPgResult result(PQexecParams(
            m_pConn, "SELECT pg_try_advisory_lock(hashtext('coopkit-ingest'), hashtext($1))", 1,
            nullptr, apszParams, nullptr, nullptr, 0));
        if (!result.Is(PGRES_TUPLES_OK) || PQntuples(result.Get()) != 1) {
            *pstrError = Error("lease");
            return LEASE_ERROR;
        }
        return PQgetvalue(result.Get(), 0, 0)[0] == 't' ? LEASE_TAKEN : LEASE_HELD;
    }

    // Both results are checked before any row is appended, so a failure leaves the caller's
    // vectors untouched. On success rows are added to what the vectors already hold; they are not
    // cleared first.
    int LoadState(const std::string& strPartition, std::vector<STProtoStreamRow_>* pvecStreams,
                  std::vector<STProtoSourceRow_>* pvecSources, std::string* pstrError) override {
        const char* apszParams[] = {strPartition.c_str()};
        CPgResult marks(PQexecParams(m_pConn,
                                     "SELECT device, incarnation, target, mark, above FROM"
                                     " coopkit.marks WHERE partition = $1",
                                     1, nullptr, apszParams, nullptr, nullptr, 0));
        CPgResult sources(PQexecParams(m_pConn,
                                       "SELECT device, horizon FROM coopkit.sources WHERE"
                                       " partition = $1",
                                       1, nullptr, apszParams, nullptr, nullptr, 0));
        if (!marks.Is(PGRES_TUPLES_OK) || !sources.Is(PGRES_TUPLES_OK)) {
            *pstrError = Error("reading the marks");
            return SINK_RETRY;
        }
        for (int nRow = 0; nRow < PQntuples(marks.Get()); ++nRow) {
            STProtoStreamRow_ stRow;
            stRow.strSrc = PQgetvalue(marks.Get(), nRow, 0);
            stRow.un64Inc = Unsigned(PQgetvalue(marks.Get(), nRow, 1));
            // Commit writes targets from a 32-bit field, so narrowing the stored bigint loses
            // nothing.
            stRow.un32Target = static_cast<uint32_t>(Unsigned(PQgetvalue(marks.Get(), nRow, 2)));
            stRow.un64Mark = Unsigned(PQgetvalue(marks.Get(), nRow, 3));
            stRow.strAbove = PQgetvalue(marks.Get(), nRow, 4);
            pvecStreams->push_back(std::move(stRow));
        }
        for (int nRow = 0; nRow < PQntuples(sources.Get()); ++nRow) {
            pvecSources->push_back(STProtoSourceRow_{PQgetvalue(sources.Get(), nRow, 0),
                                                     Unsigned(PQgetvalue(sources.Get(), nRow, 1))});
        }
        return SINK_OK;
    }

    // A failure at any step returns SINK_RETRY, and the same plan may be given again. That holds
    // even if the server committed and only its answer was lost: the rows are then already there
    // and are skipped, and the marks and horizons are overwritten with the same values.
    int Commit(const std::string& strPartition, const STIngestPlan_& stPlan,
               std::string* pstrError) override {
        if (!Exec("BEGIN")) {
            *pstrError = Error("begin");
            return SINK_RETRY;
        }
        const STProtoChanges_& stChanges = stPlan.stChanges;
        // One text per staging table, in COPY's format: a tab between columns, a newline after
        // each row. The COPY statements name no columns, so the order of the fields below must
        // match kStaging.
        std::string strRows, strMarks, strDrops, strSources;
        for (const STIngestRow_& stRow : stPlan.vecRows) {
            strRows += stRow.strDevice + '\t' + Signed(stRow.un64Incarnation) + '\t' +
                       std::to_string(stRow.un32Target) + '\t' + Signed(stRow.un64Seq) + '\t' +
                       std::to_string(stRow.un32MsgId) + '\t' + std::to_string(stRow.un32SrcId) +
                       '\t' + std::to_string(stRow.n64ReceivedUs) + '\t';
            AppendHex(stRow.strPayload, &strRows);
            strRows += '\n';
        }
        for (const STProtoStreamRow_& stRow : stChanges.vecPut) {
            strMarks += stRow.strSrc + '\t' + Signed(stRow.un64Inc) + '\t' +
                        std::to_string(stRow.un32Target) + '\t' + Signed(stRow.un64Mark) + '\t' +
                        stRow.strAbove + '\n';
        }
        // The bound itself survives: a horizon of 5 deletes the marks of incarnations below 5 and
        // keeps those of 5.
        for (const auto& [strSrc, un64Horizon] : stChanges.vecDropBelow) {
            strDrops += strSrc + '\t' + Signed(un64Horizon) + '\n';
        }
        for (const STProtoSourceRow_& stRow : stChanges.vecSources) {
            strSources += stRow.strSrc + '\t' + Signed(stRow.un64Horizon) + '\n';
        }
        // The partition and the number of rows, such as "p1 3". It counts the plan's rows,
        // including any that were stored before and are skipped now.
        const std::string strNote = strPartition + " " + std::to_string(stPlan.vecRows.size());
        const char* apszPartition[] = {strPartition.c_str()};
        const char* apszNote[] = {strNote.c_str()};
        // The chain stops at the first failure, so COMMIT is reached only when every step worked.
        // This matters because PostgreSQL answers a COMMIT in a failed transaction by rolling
        // back, without reporting an error. The notification is part of the transaction, so
        // listeners hear it only once the rows can be read.
        bool bOk = Copy("COPY batch_frames FROM STDIN", strRows) &&
                   Copy("COPY batch_marks FROM STDIN", strMarks) &&
                   Copy("COPY batch_drops FROM STDIN", strDrops) &&
                   Copy("COPY batch_sources FROM STDIN", strSources) &&
                   ExecParams(kMoveRows, 1, apszPartition) &&
                   (strDrops.empty() || ExecParams(kDropRetired, 1, apszPartition)) &&
                   ExecParams(kMoveMarks, 1, apszPartition) &&
                   (strSources.empty() || ExecParams(kMoveSources, 1, apszPartition)) &&
                   ExecParams(kMoveDevices, 1, apszPartition) &&
                   (stPlan.vecRows.empty() ||
                    ExecParams("SELECT pg_notify('coopkit_frames', $1)", 1, apszNote)) &&
                   Exec("COMMIT");
        if (!bOk) {
            *pstrError = Error("commit");
            // Comes after the error text is taken, since another command would replace it. Without
            // the rollback the session would stay in the failed transaction and refuse the next
            // batch. The lease is a session lock and survives this.
            if (Healthy()) Exec("ROLLBACK");
            return SINK_RETRY;
        }
        return SINK_OK;
    }

    int PendingCommands(const std::string& strPartition, size_t unMax,
                        std::vector<STIngestCommand_>* pvecOut, std::string* pstrError) override {
        return ReadCommands(kPendingCommands, strPartition, std::to_string(unMax), pvecOut,
                            pstrError);
    }

    int SentCommands(const std::string& strPartition, const std::string& strRun,
                     std::vector<STIngestCommand_>* pvecOut, std::string* pstrError) override {
        return ReadCommands(kSentCommands, strPartition, strRun, pvecOut, pstrError);
    }

    // Serves any query that takes two text parameters and returns id, device, target, source id
    // and hex payload in that order. Rows are appended to pvecOut, and only after the query has
    // succeeded.
    int ReadCommands(const char* lpszSql, const std::string& strFirst, const std::string& strSecond,
                     std::vector<STIngestCommand_>* pvecOut, std::string* pstrError) {
        const char* apszParams[] = {strFirst.c_str(), strSecond.c_str()};
        CPgResult rows(PQexecParams(m_pConn, lpszSql, 2, nullptr, apszParams, nullptr, nullptr, 0));
        if (!rows.Is(PGRES_TUPLES_OK)) {
            *pstrError = Error("reading the commands");
            return SINK_RETRY;
        }
        for (int nRow = 0; nRow < PQntuples(rows.Get()); ++nRow) {
            STIngestCommand_ stCommand;
            stCommand.n64Id = static_cast<int64_t>(Unsigned(PQgetvalue(rows.Get(), nRow, 0)));
            stCommand.strDevice = PQgetvalue(rows.Get(), nRow, 1);
            // Kept at 64 bits so that a bad value stays visible to the caller: a stored -1 arrives
            // as 2^64-1, outside the valid range, instead of being cut down to a plausible target.
            stCommand.un64Target = Unsigned(PQgetvalue(rows.Get(), nRow, 2));
            stCommand.un64SrcId = Unsigned(PQgetvalue(rows.Get(), nRow, 3));
            stCommand.strPayload = FromHex(PQgetvalue(rows.Get(), nRow, 4));
            pvecOut->push_back(std::move(stCommand));
        }
        return SINK_OK;
    }

    int MarkCommands(const std::string& strPartition, const std::vector<int64_t>& vecIds,
                     const char* lpszState, const std::string& strRun, const std::string& strReason,
                     std::string* pstrError) override {
        // Builds an array literal for ANY: ids 7 and 9 give "{7,9}". No ids give "{}", which
        // matches no row, so the update succeeds and changes nothing.
        std::string strIds = "{";
        for (int64_t n64Id : vecIds) {
            strIds += (strIds.size() > 1 ? "," : "") + std::to_string(n64Id);
        }
        strIds += "}";
        const std::string strState = lpszState;
        bool bOk = false;
        if (strState == "sent") {
            const char* apszParams[] = {strPartition.c_str(), strIds.c_str(), strRun.c_str()};
            bOk = ExecParams(kMarkSent, 3, apszParams);
        } else if (strState == "pending") {
            // The ids play no part here: strRun is the run whose rows are kept as 'sent'.
            const char* apszParams[] = {strPartition.c_str(), strRun.c_str()};
            bOk = ExecParams(kMarkStale, 2, apszParams);
        } else {
            // Every other state is taken as a final outcome and stamped with the time; the CHECK
            // on the table rejects a word it does not list.
            const char* apszParams[] = {strIds.c_str(), lpszState, strReason.c_str()};
            bOk = ExecParams(kMarkDone, 3, apszParams);
        }
        if (bOk) return SINK_OK;
        *pstrError = Error("recording the commands");
        return SINK_RETRY;
    }

    std::unique_ptr<CIngestListener> MakeListener() override;

    std::string Describe() override {
        if (m_pConn == nullptr) return "postgresql";
        return std::string("postgresql ") + PQhost(m_pConn) + ":" + PQport(m_pConn) + "/" +
               PQdb(m_pConn);
    }

  private:
    // PQexec accepts several statements separated by semicolons, which kSchema and kStaging rely
    // on, and stops at the first that fails. Both a finished command and a returned row set count
    // as success.
    bool Exec(const char* lpszSql) {
        CPgResult result(PQexec(m_pConn, lpszSql));
        return result.Is(PGRES_COMMAND_OK) || result.Is(PGRES_TUPLES_OK);
    }

    // Parameters go as text and the server infers their types from the statement. Unlike Exec,
    // this form takes a single statement only.
    bool ExecParams(const char* lpszSql, int nParams, const char* const* apszParams) {
        CPgResult result(
            PQexecParams(m_pConn, lpszSql, nParams, nullptr, apszParams, nullptr, nullptr, 0));
        return result.Is(PGRES_COMMAND_OK) || result.Is(PGRES_TUPLES_OK);
    }

    // Runs one COPY from start to end: the server must first agree to receive, then the data goes
    // over, then the end is sent and the outcome read. With no data there is nothing to stage, and
    // the round trip is saved.
    bool Copy(const char* lpszSql, const std::string& strData) {
        if (strData.empty()) return true;
        {
            CPgResult result(PQexec(m_pConn, lpszSql));
            if (!result.Is(PGRES_COPY_IN)) return false;
        }
        bool bSent = PQputCopyData(m_pConn, strData.data(), static_cast<int>(strData.size())) == 1;
        // The end must be sent even when the data could not be, hence the call before "&& bSent".
        // Passing a message instead of null makes the server fail the COPY rather than accept part
        // of it.
        bSent = PQputCopyEnd(m_pConn, bSent ? nullptr : "send failed") == 1 && bSent;
        // The results are read until null even after a failure, because libpq accepts no further
        // command on the connection before that.
        bool bOk = bSent;
        // The COPY's outcome, then the end of its results.
        for (PGresult* pResult = PQgetResult(m_pConn); pResult != nullptr;
             pResult = PQgetResult(m_pConn)) {
            if (PQresultStatus(pResult) != PGRES_COMMAND_OK) bOk = false;
            PQclear(pResult);
        }
        return bOk;
    }

    // libpq's message describes the latest operation on the connection, so this must be called
    // before another command or Close. Trailing newlines are cut and inner ones become spaces,
    // giving a single line for a log.
    std::string Error(const char* lpszWhat) {
        std::string strText = m_pConn != nullptr ? PQerrorMessage(m_pConn) : "out of memory";
        while (!strText.empty() && (strText.back() == '\n' || strText.back() == ' ')) {
            strText.pop_back();
        }
        for (char& ch : strText) {
            if (ch == '\n') ch = ' ';
        }
        return std::string("postgresql: ") + lpszWhat + ": " + strText;
    }

    // Makes the schema in a database without it, else checks it is this layout; one
    // process at a time (a transaction-scoped advisory lock), so two starting together
    // do not both make it.
    int Layout(std::string* pstrError) {
        // The lock call waits while another process is inside this section, and the lock ends with
        // the transaction. The check comes after it, so the second process finds the schema that
        // the first one committed.
        if (!Exec("BEGIN") ||
            !Exec("SELECT pg_advisory_xact_lock(hashtext('coopkit-ingest'), 0)")) {
            *pstrError = Error("layout");
            return SINK_RETRY;
        }
        int nResult = CheckLayout(pstrError);
        if (nResult == SINK_OK && !Exec("COMMIT")) {
            *pstrError = Error("layout");
            nResult = SINK_RETRY;
        }
        // Table creation is transactional in PostgreSQL, so the rollback also removes a partly
        // made schema.
        if (nResult != SINK_OK && Healthy()) Exec("ROLLBACK");
        return nResult;
    }

    int CheckLayout(std::string* pstrError) {
        // to_regclass gives NULL for a table that does not exist. Selecting from the missing table
        // would raise an error and spoil the surrounding transaction.
        CPgResult schema(PQexec(m_pConn,
                                "SELECT (SELECT count(*) FROM pg_namespace WHERE nspname ="
                                " 'coopkit'), to_regclass('coopkit.layout') IS NOT NULL"));
        if (!schema.Is(PGRES_TUPLES_OK) || PQntuples(schema.Get()) != 1) {
            *pstrError = Error("layout");
            return SINK_RETRY;
        }
        const bool bSchema = std::string(PQgetvalue(schema.Get(), 0, 0)) != "0";
        const bool bLayout = PQgetvalue(schema.Get(), 0, 1)[0] == 't';
        if (!bSchema) {
            // The layout row is written together with the tables, so a schema made here can be
            // recognised at the next Open. The values are joined into the text because a string of
            // several statements cannot take parameters; both are constants of this program.
            const std::string strMake =
                std::string(kSchema) + "INSERT INTO coopkit.layout(name, version) VALUES('" +
                kIngestLayoutName + "', " + std::to_string(kIngestLayoutVersion) + ");";
            if (Exec(strMake.c_str())) return SINK_OK;
            *pstrError = Error("creating the layout");
            return SINK_FATAL;
        }
        // Stays -1 when the layout table or this program's row in it is missing, which the message
        // below reports as another program's schema.
        int nVersion = -1;
        if (bLayout) {
            const char* apszParams[] = {kIngestLayoutName};
            CPgResult version(PQexecParams(m_pConn,
                                           "SELECT version FROM coopkit.layout WHERE name = $1", 1,
                                           nullptr, apszParams, nullptr, nullptr, 0));
            if (version.Is(PGRES_TUPLES_OK) && PQntuples(version.Get()) == 1) {
                nVersion = atoi(PQgetvalue(version.Get(), 0, 0));
            }
        }
        // Only an exact match is accepted, with no upgrade of an older layout: a stored version 2
        // against this program's 1 is refused, and the text names both.
        if (nVersion == kIngestLayoutVersion) return SINK_OK;
        *pstrError = "postgresql: " +
                     (nVersion < 0 ? std::string("schema coopkit holds tables of another program"
                                                 " (no ") +
                                         kIngestLayoutName + " layout): refused"
                                   : std::string("schema coopkit holds ") + kIngestLayoutName +
                                         " layout version " + std::to_string(nVersion) +
                                         ", this program writes version " +
                                         std::to_string(kIngestLayoutVersion) + ": refused");
        return SINK_FATAL;
    }

    // Kept after connecting, for a later Open and for the listener's own connection.
    std::string m_strConnInfo;
    // Owned by the sink; null before Open, after Close and after a failed Open.
    PGconn* m_pConn = nullptr;
};

// LISTEN on a connection of its own: the sink's connection is busy with batches.
class CPgListener : public CIngestListener {
  public:
    explicit CPgListener(const std::string& strConnInfo) : m_strConnInfo(strConnInfo) {}
    ~CPgListener() override { Close(); }

    // The subscription belongs to the session, so LISTEN is repeated on each new connection.
    // Notifications sent in between are not kept for it; rows inserted meanwhile have to be found
    // by reading the table. Every failure, a bad address included, is reported as SINK_RETRY.
    int Open(std::string* pstrError) override {
        Close();
        const char* const apszKeys[] = {"dbname", "connect_timeout", "application_name", nullptr};
        const char* const apszValues[] = {m_strConnInfo.c_str(), "5", "coopkit-ingest-outbox",
                                          nullptr};
        m_pConn = PQconnectdbParams(apszKeys, apszValues, 1);
        bool bOk = m_pConn != nullptr && PQstatus(m_pConn) == CONNECTION_OK;
        if (bOk) {
            CPgResult result(PQexec(m_pConn, "LISTEN coopkit_commands"));
            bOk = result.Is(PGRES_COMMAND_OK);
        }
        if (bOk) return SINK_OK;
        *pstrError = std::string("postgresql: listening for commands: ") +
                     (m_pConn != nullptr ? PQerrorMessage(m_pConn) : "out of memory");
        while (!pstrError->empty() && pstrError->back() == '\n') pstrError->pop_back();
        // Only now, since the error text above belongs to the connection.
        Close();
        return SINK_RETRY;
    }

    int Wait(int nWakeFd, int nTimeoutMs) override {
        if (m_pConn == nullptr || PQstatus(m_pConn) != CONNECTION_OK) return -1;
        struct pollfd astFds[2] = {{PQsocket(m_pConn), POLLIN, 0}, {nWakeFd, POLLIN, 0}};
        // A negative nWakeFd leaves just the socket in the set. A timeout, an interrupted poll or
        // a wake-up through nWakeFd alone gives 0; nWakeFd is not read here, so the caller has to
        // empty it. A hang-up on the socket also sets revents and goes on to the read below, which
        // detects the loss.
        if (poll(astFds, nWakeFd >= 0 ? 2 : 1, nTimeoutMs) <= 0 || astFds[0].revents == 0) {
            return 0;
        }
        if (PQconsumeInput(m_pConn) == 0) {
            Close();
            return -1;
        }
        // Input may arrive without a notification in it, and then the result stays 0. Otherwise
        // all that are queued are taken and freed: three inserts give a single 1. The device name
        // they carry is not passed on, so the caller must look in the outbox.
        int nResult = 0;
        for (PGnotify* pNote = PQnotifies(m_pConn); pNote != nullptr; pNote = PQnotifies(m_pConn)) {
            nResult = 1;
            PQfreemem(pNote);
        }
        return nResult;
    }

  private:
    void Close() {
        if (m_pConn != nullptr) PQfinish(m_pConn);
        m_pConn = nullptr;
    }

    std::string m_strConnInfo;
    PGconn* m_pConn = nullptr;
};

// Defined down here because CPgListener has to be complete first. The listener gets a copy of the
// address, not yet connected, and does not depend on the sink afterwards.
std::unique_ptr<CIngestListener> CPostgresSink::MakeListener() {
    return std::unique_ptr<CIngestListener>(new CPgListener(m_strConnInfo));
}

}  // namespace

// No connection is made yet; a bad address shows only at Open.
std::unique_ptr<CIngestSink> IngestMakePostgresSink(const std::string& strConnInfo) {
    return std::unique_ptr<CIngestSink>(new CPostgresSink(strConnInfo));
}

}  // namespace coopkit_ingest
