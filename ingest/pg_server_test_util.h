// A PostgreSQL server of a test's own: a cluster made with initdb in a temporary
// folder, on a free loopback port, with trust for a user "coopkit". Started and
// stopped with pg_ctl (as the postgres user when the test runs as root, since initdb
// refuses root); the destructor stops it at once and removes the folder, also when
// the test failed. Never the system's cluster.
#ifndef COOPKIT_INGEST_PG_SERVER_TEST_UTIL_H_
#define COOPKIT_INGEST_PG_SERVER_TEST_UTIL_H_

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/free_port.h"
#include "testing/subprocess.h"

namespace coopkit_testing {

class CPgServer {
  public:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

    static bool Installed() { return access((std::string(kBin) + "/initdb").c_str(), X_OK) == 0; }

    CPgServer() = default;
    ~CPgServer() {
        if (m_strDir.empty()) return;
        Stop("immediate");
        RunSubprocess({"/bin/rm", "-rf", m_strDir});
    }
    CPgServer(const CPgServer&) = delete;
    CPgServer& operator=(const CPgServer&) = delete;

    // Makes the cluster and starts it; false with the reason in Error(). The port is
    // chosen free just before the first start, and chosen again should something else
    // have bound it in between (a free port is only free until someone takes it);
    // later starts keep it, since clients were given the address.
    bool Start() {
        const bool bFirst = m_strDir.empty();
        if (bFirst && !Make()) return false;
        for (int nTry = 0; nTry < 5; ++nTry) {
            if (bFirst) m_nPort = FreeLoopbackPort();
            SubprocessResult stRun =
                RunSubprocess(As({std::string(kBin) + "/pg_ctl", "-D", m_strDir + "/data", "-l",
                                  m_strDir + "/log", "-w", "-t", "60", "-o",
                                  "-k " + m_strDir + " -p " + std::to_string(m_nPort) +
                                      " -c listen_addresses=127.0.0.1 -c fsync=on",
                                  "start"}));
            if (stRun.nExit == 0) return true;
            const std::string strLog =
                RunSubprocess({"/usr/bin/tail", "-n", "20", m_strDir + "/log"}).strOut;
            m_strError = stRun.strOut + stRun.strErr + strLog;
            if (!bFirst || strLog.find("Address already in use") == std::string::npos) break;
        }
        return false;
    }
    // pg_ctl stop with that mode: "fast" (clean) or "immediate" (as a crash).
    bool Stop(const char* lpszMode) {
        if (m_strDir.empty()) return false;
        SubprocessResult stRun =
            RunSubprocess(As({std::string(kBin) + "/pg_ctl", "-D", m_strDir + "/data", "-m",
                              lpszMode, "-w", "-t", "60", "stop"}));
        return stRun.nExit == 0;
    }
    int Port() const { return m_nPort; }
    std::string Url(const std::string& strDb = "postgres") const {
        return "postgresql://coopkit@127.0.0.1:" + std::to_string(m_nPort) + "/" + strDb;
    }
    // Runs SQL through psql; the rows as "a|b" lines (unaligned, tuples only).
    SubprocessResult Sql(const std::string& strSql) const {
        return RunSubprocess({"/usr/bin/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d",
                              Url(), "-c", strSql});
    }
    std::string Error() const { return m_strError; }

  private:
    bool Make() {
        char szDir[] = "/tmp/coopkit-pg-XXXXXX";
        if (mkdtemp(szDir) == nullptr) return false;
        m_strDir = szDir;
        if (geteuid() == 0) {
            const struct passwd* pUser = getpwnam("postgres");
            if (pUser == nullptr || chown(m_strDir.c_str(), pUser->pw_uid, pUser->pw_gid) != 0) {
                m_strError = "no postgres user to run the server as";
                return false;
            }
        }
        SubprocessResult stRun =
            RunSubprocess(As({std::string(kBin) + "/initdb", "-D", m_strDir + "/data", "-A",
                              "trust", "-U", "coopkit", "--no-sync", "-E", "UTF8"}));
        m_strError = stRun.strOut + stRun.strErr;
        return stRun.nExit == 0;
    }
    // As root the server's programs run as the postgres user.
    std::vector<std::string> As(std::vector<std::string> vecArgs) const {
        if (geteuid() == 0)
            vecArgs.insert(vecArgs.begin(), {"/sbin/runuser", "-u", "postgres", "--"});
        return vecArgs;
    }

    int m_nPort = 0;
    std::string m_strDir;
    std::string m_strError;
};

}  // namespace coopkit_testing

#endif  // COOPKIT_INGEST_PG_SERVER_TEST_UTIL_H_
