// A PostgreSQL server of a test's own: a cluster made with initdb in a temporary
// folder, on a free loopback port (no Unix socket), with trust for a user "coopkit". The server
// runs in the foreground as the test's child (as the postgres user when the test runs as root,
// since initdb refuses root), with the parent-death signal set to SIGQUIT, its immediate shutdown:
// a test killed on its time-out leaves no server behind. The destructor stops it at once and
// removes the folder, also when the test failed. Never the system's cluster.
#ifndef COOPKIT_INGEST_PG_SERVER_TEST_UTIL_H_
#define COOPKIT_INGEST_PG_SERVER_TEST_UTIL_H_

#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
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
        if (m_pServer) return true;
        for (int nTry = 0; nTry < 5; ++nTry) {
            if (bFirst) m_nPort = FreeLoopbackPort();
            if (Run()) return true;
            if (!bFirst || m_strError.find("Address already in use") == std::string::npos) break;
        }
        return false;
    }
    // Stops the server the way pg_ctl's mode names: "fast" (clean: SIGINT) or
    // "immediate" (as a crash: SIGQUIT).
    bool Stop(const char* lpszMode) {
        if (!m_pServer) return false;
        m_pServer->Signal(std::string(lpszMode) == "immediate" ? SIGQUIT : SIGINT);
        int nExit = m_pServer->Wait(60000);
        if (nExit < 0) {
            m_pServer->Signal(SIGKILL);
            m_pServer->Wait(10000);
        }
        m_pServer.reset();
        return nExit == 0;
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
        // In the run's own temporary folder when the server's user can reach it, so
        // that a test killed before its destructor leaves the folder where the run
        // looks for what was left.
        const char* lpszTmp = getenv("TMPDIR");
        std::string strBase = lpszTmp != nullptr && *lpszTmp != '\0' ? lpszTmp : "/tmp";
        if (strBase != "/tmp" && RunSubprocess(As({"/usr/bin/test", "-x", strBase})).nExit != 0) {
            strBase = "/tmp";
        }
        std::string strTemplate = strBase + "/coopkit-pg-XXXXXX";
        if (mkdtemp(&strTemplate[0]) == nullptr) return false;
        m_strDir = strTemplate;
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

    // Starts the server and waits (at most 60 s) until its log says it takes
    // connections; false, with the log's end in Error(), when it ended instead. Its
    // log goes to a file, since a pipe nobody reads would stop it once full: the shell
    // opens the file and becomes the server (exec, no fork), so the server stays the
    // test's own child.
    bool Run() {
        const std::string strLog = m_strDir + "/log";
        const size_t unFrom = LogText(strLog).size();
        std::vector<std::string> vecArgs = {"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", strLog};
        if (geteuid() == 0) {
            const struct passwd* pUser = getpwnam("postgres");
            if (pUser == nullptr) return false;
            // Changing the user clears the parent-death signal; setpriv sets it again.
            vecArgs.insert(vecArgs.end(),
                           {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres",
                            "--init-groups", "--pdeathsig=QUIT", "--"});
        }
        vecArgs.insert(vecArgs.end(),
                       {std::string(kBin) + "/postgres", "-D", m_strDir + "/data", "-p",
                        std::to_string(m_nPort), "-c", "listen_addresses=127.0.0.1", "-c",
                        "unix_socket_directories=", "-c", "fsync=on"});
        m_pServer.reset(new CProcess);
        if (!m_pServer->Start(vecArgs)) {
            m_pServer.reset();
            m_strError = "the server did not start";
            return false;
        }
        m_pServer->SendInputAndClose("");
        for (int nTry = 0; nTry < 1200; ++nTry) {
            const std::string strNew = LogText(strLog).substr(unFrom);
            if (strNew.find("database system is ready to accept connections") !=
                std::string::npos) {
                return true;
            }
            if (m_pServer->Wait(50) >= 0) {
                m_strError = "the server ended: " + strNew;
                m_pServer.reset();
                return false;
            }
        }
        m_strError = "the server was not ready within 60 s: " + LogText(strLog).substr(unFrom);
        Stop("immediate");
        return false;
    }
    static std::string LogText(const std::string& strPath) {
        std::string strText;
        FILE* pFile = fopen(strPath.c_str(), "rb");
        if (pFile == nullptr) return strText;
        char szBuf[4096];
        for (size_t unGot; (unGot = fread(szBuf, 1, sizeof(szBuf), pFile)) > 0;) {
            strText.append(szBuf, unGot);
        }
        fclose(pFile);
        return strText;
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
    std::unique_ptr<CProcess> m_pServer;
};

}  // namespace coopkit_testing

#endif  // COOPKIT_INGEST_PG_SERVER_TEST_UTIL_H_
