// The PostgreSQL sink of a build made without libpq: every address is refused at
// Open with the reason, so the tool fails clearly instead of retrying for ever.
#include "ingest/sink.h"

namespace coopkit_ingest {

namespace {

class CNoPostgresSink : public CIngestSink {
  public:
    int Open(std::string* pstrError) override {
        *pstrError =
            "this build of coopkit has no PostgreSQL (libpq was not found when it was"
            " built): use a SQLite file";
        return SINK_FATAL;
    }
    void Close() override {}
    bool Healthy() override { return false; }
    bool Ping() override { return false; }
    int TakeLease(const std::string&, std::string*) override { return LEASE_ERROR; }
    int LoadState(const std::string&, std::vector<coopkit_bridge::STProtoStreamRow_>*,
                  std::vector<coopkit_bridge::STProtoSourceRow_>*, std::string*) override {
        return SINK_FATAL;
    }
    int Commit(const std::string&, const STIngestPlan_&, std::string*) override {
        return SINK_FATAL;
    }
    std::string Describe() override { return "postgresql (not built)"; }
};

}  // namespace

std::unique_ptr<CIngestSink> IngestMakePostgresSink(const std::string&) {
    return std::unique_ptr<CIngestSink>(new CNoPostgresSink);
}

}  // namespace coopkit_ingest
