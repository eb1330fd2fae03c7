// The PostgreSQL sink (libpq). Tables live in the schema "coopkit". A batch is one
// transaction: its rows are copied into a temporary table and moved over with
// INSERT ... ON CONFLICT DO NOTHING (COPY itself has no conflict clause), its marks
// likewise, and a NOTIFY on "coopkit_frames" tells applications that rows arrived.
// The partition's lease is a session advisory lock, so it ends with the connection.
#include <libpq-fe.h>

#include <set>

#include "ingest/sink.h"

namespace coopkit_ingest {

namespace {

constexpr const char kSchema[] =
    "CREATE SCHEMA coopkit;"
    "CREATE TABLE coopkit.layout(name text PRIMARY KEY, version integer NOT NULL);"
    "CREATE TABLE coopkit.frames(device text NOT NULL, incarnation bigint NOT NULL,"
    " target bigint NOT NULL, number bigint NOT NULL, msg_id bigint NOT NULL,"
    " src_id bigint NOT NULL, received timestamptz NOT NULL, partition text NOT NULL,"
    " payload bytea NOT NULL, PRIMARY KEY(device, incarnation, target, number));"
    "CREATE TABLE coopkit.marks(device text NOT NULL, incarnation bigint NOT NULL,"
    " target bigint NOT NULL, mark bigint NOT NULL, above text NOT NULL,"
    " seen timestamptz NOT NULL, PRIMARY KEY(device, incarnation, target));"
    "CREATE TABLE coopkit.devices(device text PRIMARY KEY, partition text NOT NULL,"
    " seen timestamptz NOT NULL);";

// Per connection: the batch's staging tables, emptied by each commit.
constexpr const char kStaging[] =
    "CREATE TEMP TABLE batch_frames(device text, incarnation bigint, target bigint,"
    " number bigint, msg_id bigint, src_id bigint, received_us bigint, payload bytea)"
    " ON COMMIT DELETE ROWS;"
    "CREATE TEMP TABLE batch_marks(device text, incarnation bigint, target bigint,"
    " mark bigint, above text) ON COMMIT DELETE ROWS;";

constexpr const char kMoveRows[] =
    "INSERT INTO coopkit.frames(device, incarnation, target, number, msg_id, src_id,"
    " received, partition, payload) SELECT device, incarnation, target, number, msg_id,"
    " src_id, to_timestamp(received_us / 1000000.0), $1, payload FROM batch_frames"
    " ON CONFLICT DO NOTHING";
constexpr const char kMoveMarks[] =
    "INSERT INTO coopkit.marks AS m(device, incarnation, target, mark, above, seen)"
    " SELECT device, incarnation, target, mark, above, now() FROM batch_marks"
    " ON CONFLICT(device, incarnation, target) DO UPDATE SET mark = excluded.mark,"
    " above = excluded.above, seen = excluded.seen WHERE excluded.mark >= m.mark";
constexpr const char kMoveDevices[] =
    "INSERT INTO coopkit.devices(device, partition, seen) SELECT DISTINCT device, $1, now()"
    " FROM batch_marks ON CONFLICT(device) DO UPDATE SET partition = excluded.partition,"
    " seen = excluded.seen";

// Text COPY: a backslash starts an escape, so bytea's "\x" is written "\\x".
void AppendHex(const std::string& strBytes, std::string* pstrOut) {
    static const char s_szHex[] = "0123456789abcdef";
    pstrOut->append("\\\\x");
    for (unsigned char ch : strBytes) {
        pstrOut->push_back(s_szHex[ch >> 4]);
        pstrOut->push_back(s_szHex[ch & 15]);
    }
}

// Device names are [A-Za-z0-9_-] and the range text digits, '-' and ',': nothing in
// them needs an escape in COPY's text format or in an array literal.
std::string Signed(uint64_t un64Value) {
    return std::to_string(static_cast<int64_t>(un64Value));
}

class CPgResult {
  public:
    explicit CPgResult(PGresult* pResult) : m_pResult(pResult) {}
    ~CPgResult() { PQclear(m_pResult); }
    CPgResult(const CPgResult&) = delete;
    CPgResult& operator=(const CPgResult&) = delete;
    PGresult* Get() const { return m_pResult; }
    bool Is(ExecStatusType eStatus) const {
        return m_pResult != nullptr && PQresultStatus(m_pResult) == eStatus;
    }

  private:
    PGresult* m_pResult;
};

class CPostgresSink : public CIngestSink {
  public:
    explicit CPostgresSink(const std::string& strConnInfo) : m_strConnInfo(strConnInfo) {}
    ~CPostgresSink() override { Close(); }

    int Open(std::string* pstrError) override {
        Close();
        const char* const apszKeys[] = {"dbname", "connect_timeout", "application_name", nullptr};
        const char* const apszValues[] = {m_strConnInfo.c_str(), "5", "coopkit-ingest", nullptr};
        m_pConn = PQconnectdbParams(apszKeys, apszValues, 1);
        if (m_pConn == nullptr || PQstatus(m_pConn) != CONNECTION_OK) {
            *pstrError = Error("connect");
            // An address libpq cannot even read will not connect on a retry either.
            PQconninfoOption* pOptions = PQconninfoParse(m_strConnInfo.c_str(), nullptr);
            const bool bBadAddress = m_pConn == nullptr || pOptions == nullptr;
            if (pOptions != nullptr) PQconninfoFree(pOptions);
            Close();
            return bBadAddress ? SINK_FATAL : SINK_RETRY;
        }
        PQsetNoticeProcessor(
            m_pConn, [](void*, const char*) {}, nullptr);
        int nResult = Layout(pstrError);
        if (nResult == SINK_OK && !Exec(kStaging)) {
            *pstrError = Error("staging tables");
            nResult = SINK_RETRY;
        }
        if (nResult != SINK_OK) Close();
        return nResult;
    }

    void Close() override {
        if (m_pConn == nullptr) return;
        PQfinish(m_pConn);
        m_pConn = nullptr;
    }

    bool Healthy() override { return m_pConn != nullptr && PQstatus(m_pConn) == CONNECTION_OK; }
    bool Ping() override { return Healthy() && Exec("SELECT 1") && Healthy(); }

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

    int LoadMarks(const std::vector<TStreamKey_>& vecKeys, std::vector<STIngestMark_>* pvecMarks,
                  std::string* pstrError) override {
        if (vecKeys.empty()) return SINK_OK;
        std::string strDevices = "{", strIncs = "{", strTargets = "{";
        for (const TStreamKey_& stKey : vecKeys) {
            if (strDevices.size() > 1) {
                strDevices += ',';
                strIncs += ',';
                strTargets += ',';
            }
            strDevices += std::get<0>(stKey);
            strIncs += Signed(std::get<1>(stKey));
            strTargets += std::to_string(std::get<2>(stKey));
        }
        strDevices += '}';
        strIncs += '}';
        strTargets += '}';
        const char* apszParams[] = {strDevices.c_str(), strIncs.c_str(), strTargets.c_str()};
        CPgResult result(PQexecParams(
            m_pConn,
            "SELECT m.device, m.incarnation, m.target, m.mark, m.above FROM coopkit.marks m"
            " JOIN unnest($1::text[], $2::bigint[], $3::bigint[]) AS k(device, incarnation,"
            " target) USING (device, incarnation, target)",
            3, nullptr, apszParams, nullptr, nullptr, 0));
        if (!result.Is(PGRES_TUPLES_OK)) {
            *pstrError = Error("marks");
            return SINK_RETRY;
        }
        for (int nRow = 0; nRow < PQntuples(result.Get()); ++nRow) {
            STIngestMark_ stMark;
            stMark.stKey =
                TStreamKey_(PQgetvalue(result.Get(), nRow, 0),
                            static_cast<uint64_t>(std::stoll(PQgetvalue(result.Get(), nRow, 1))),
                            static_cast<uint32_t>(std::stoll(PQgetvalue(result.Get(), nRow, 2))));
            stMark.un64Mark = static_cast<uint64_t>(std::stoll(PQgetvalue(result.Get(), nRow, 3)));
            stMark.strAbove = PQgetvalue(result.Get(), nRow, 4);
            pvecMarks->push_back(std::move(stMark));
        }
        return SINK_OK;
    }

    int Commit(const std::string& strPartition, const STIngestPlan_& stPlan,
               std::string* pstrError) override {
        if (!Exec("BEGIN")) {
            *pstrError = Error("begin");
            return SINK_RETRY;
        }
        std::string strRows, strMarks;
        for (const STIngestRow_& stRow : stPlan.vecRows) {
            strRows += stRow.strDevice + '\t' + Signed(stRow.un64Incarnation) + '\t' +
                       std::to_string(stRow.un32Target) + '\t' + Signed(stRow.un64Seq) + '\t' +
                       std::to_string(stRow.un32MsgId) + '\t' + std::to_string(stRow.un32SrcId) +
                       '\t' + std::to_string(stRow.n64ReceivedUs) + '\t';
            AppendHex(stRow.strPayload, &strRows);
            strRows += '\n';
        }
        for (const STIngestMark_& stMark : stPlan.vecMarks) {
            strMarks += std::get<0>(stMark.stKey) + '\t' + Signed(std::get<1>(stMark.stKey)) +
                        '\t' + std::to_string(std::get<2>(stMark.stKey)) + '\t' +
                        Signed(stMark.un64Mark) + '\t' + stMark.strAbove + '\n';
        }
        const std::string strNote = strPartition + " " + std::to_string(stPlan.vecRows.size());
        const char* apszPartition[] = {strPartition.c_str()};
        const char* apszNote[] = {strNote.c_str()};
        bool bOk = Copy("COPY batch_frames FROM STDIN", strRows) &&
                   Copy("COPY batch_marks FROM STDIN", strMarks) &&
                   ExecParams(kMoveRows, 1, apszPartition) && ExecParams(kMoveMarks, 0, nullptr) &&
                   ExecParams(kMoveDevices, 1, apszPartition) &&
                   (stPlan.vecRows.empty() ||
                    ExecParams("SELECT pg_notify('coopkit_frames', $1)", 1, apszNote)) &&
                   Exec("COMMIT");
        if (!bOk) {
            *pstrError = Error("commit");
            if (Healthy()) Exec("ROLLBACK");
            return SINK_RETRY;
        }
        return SINK_OK;
    }

    std::string Describe() override {
        if (m_pConn == nullptr) return "postgresql";
        return std::string("postgresql ") + PQhost(m_pConn) + ":" + PQport(m_pConn) + "/" +
               PQdb(m_pConn);
    }

  private:
    bool Exec(const char* lpszSql) {
        CPgResult result(PQexec(m_pConn, lpszSql));
        return result.Is(PGRES_COMMAND_OK) || result.Is(PGRES_TUPLES_OK);
    }

    bool ExecParams(const char* lpszSql, int nParams, const char* const* apszParams) {
        CPgResult result(
            PQexecParams(m_pConn, lpszSql, nParams, nullptr, apszParams, nullptr, nullptr, 0));
        return result.Is(PGRES_COMMAND_OK) || result.Is(PGRES_TUPLES_OK);
    }

    bool Copy(const char* lpszSql, const std::string& strData) {
        if (strData.empty()) return true;
        {
            CPgResult result(PQexec(m_pConn, lpszSql));
            if (!result.Is(PGRES_COPY_IN)) return false;
        }
        bool bSent = PQputCopyData(m_pConn, strData.data(), static_cast<int>(strData.size())) == 1;
        bSent = PQputCopyEnd(m_pConn, bSent ? nullptr : "send failed") == 1 && bSent;
        bool bOk = bSent;
        // The COPY's outcome, then the end of its results.
        for (PGresult* pResult = PQgetResult(m_pConn); pResult != nullptr;
             pResult = PQgetResult(m_pConn)) {
            if (PQresultStatus(pResult) != PGRES_COMMAND_OK) bOk = false;
            PQclear(pResult);
        }
        return bOk;
    }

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
        if (nResult != SINK_OK && Healthy()) Exec("ROLLBACK");
        return nResult;
    }

    int CheckLayout(std::string* pstrError) {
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
            const std::string strMake =
                std::string(kSchema) + "INSERT INTO coopkit.layout(name, version) VALUES('" +
                kIngestLayoutName + "', " + std::to_string(kIngestLayoutVersion) + ");";
            if (Exec(strMake.c_str())) return SINK_OK;
            *pstrError = Error("creating the layout");
            return SINK_FATAL;
        }
        int nVersion = -1;
        if (bLayout) {
            const char* apszParams[] = {kIngestLayoutName};
            CPgResult version(PQexecParams(m_pConn,
                                           "SELECT version FROM coopkit.layout WHERE name = $1", 1,
                                           nullptr, apszParams, nullptr, nullptr, 0));
            if (version.Is(PGRES_TUPLES_OK) && PQntuples(version.Get()) == 1) {
                nVersion = std::stoi(PQgetvalue(version.Get(), 0, 0));
            }
        }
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

    std::string m_strConnInfo;
    PGconn* m_pConn = nullptr;
};

}  // namespace

bool IngestIsPostgres(const std::string& strDb) {
    return strDb.rfind("postgresql://", 0) == 0 || strDb.rfind("postgres://", 0) == 0 ||
           strDb.find('=') != std::string::npos;
}

std::unique_ptr<CIngestSink> IngestMakePostgresSink(const std::string& strConnInfo) {
    return std::unique_ptr<CIngestSink>(new CPostgresSink(strConnInfo));
}

std::unique_ptr<CIngestSink> IngestMakeSink(const std::string& strDb) {
    return IngestIsPostgres(strDb) ? IngestMakePostgresSink(strDb) : IngestMakeSqliteSink(strDb);
}

}  // namespace coopkit_ingest
