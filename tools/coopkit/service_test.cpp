// The hub and the bridge as services: the notes they send to $NOTIFY_SOCKET, SIGHUP
// noted without a stop, SIGTERM within 5 s; and what bridge --check finds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "testing/free_port.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

using coopkit_testing::CProcess;
using coopkit_testing::RunSubprocess;
using coopkit_testing::SubprocessResult;

// Runs the built coopkit tool as child processes and judges it from outside: by the datagrams it
// sends, its exit code, its output and whether a client can connect. The service tests bind a
// CNotifySink first, start the hub or bridge with that socket's name in its environment, read the
// notes in order of arrival and finish with the shared SIGHUP-then-SIGTERM check. The sink has to
// be bound before the child starts, or the readiness note has nowhere to go. The --check tests
// write XML files into the fixture's folder and compare exit code and messages with a table of
// expected faults.
const std::string kTool = COOPKIT_TOOL_PATH;
// Upper limit for a service's first note. Poll returns as soon as a note arrives, so a passing
// test does not spend this time.
constexpr int kWaitMs = 10000;

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the system time during a test does not distort the
// deadlines. Fractions of a millisecond are cut off.
long long MsSince(Clock::time_point tStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count();
}

// A datagram socket standing in for the service manager's: bound to a path, or to
// an abstract name (written "@name" in $NOTIFY_SOCKET).
class CNotifySink {
  public:
    // Does not throw or assert when it fails: a name that is too long, a failed socket() and a
    // failed bind() all leave Bound() false, so a test must check that before it starts the
    // service.
    explicit CNotifySink(const std::string& strName) {
        m_nSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un stAddr = {};
        stAddr.sun_family = AF_UNIX;
        std::string strBound = strName;
        // Linux marks an abstract name by a leading zero byte; '@' is just its written form in the
        // variable.
        if (strBound[0] == '@') strBound[0] = '\0';
        // Refusing equality as well keeps one byte for the terminator of a path. That byte is
        // already zero, because stAddr was cleared.
        if (strBound.size() >= sizeof(stAddr.sun_path)) return;
        memcpy(stAddr.sun_path, strBound.data(), strBound.size());
        // In an abstract name each byte within the length counts, so a terminator would make it a
        // different name. "@ab" gives the offset plus 3; the path "/t/n" gives the offset plus 4
        // plus 1 for its zero. The test looks at strName because strBound has lost its '@' by now.
        socklen_t unLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strBound.size() +
                                                 (strName[0] == '@' ? 0 : 1));
        if (m_nSocket >= 0 && bind(m_nSocket, reinterpret_cast<sockaddr*>(&stAddr), unLen) == 0) {
            m_bBound = true;
        }
    }
    // Closing does not remove the file that bind() made for a path; an abstract name goes away
    // with its socket.
    ~CNotifySink() {
        if (m_nSocket >= 0) close(m_nSocket);
    }
    bool Bound() const { return m_bBound; }
    // The next note within nMs, or "" when none came.
    std::string Next(int nMs) {
        pollfd stPoll = {m_nSocket, POLLIN, 0};
        // A timeout and a poll error look the same to the caller: no note.
        if (poll(&stPoll, 1, nMs) <= 0) return "";
        char szNote[4096];
        ssize_t nLen = recv(m_nSocket, szNote, sizeof(szNote), 0);
        // One recv takes one whole datagram, so a note of several lines comes back as one string.
        // An empty datagram reads as no note.
        return nLen > 0 ? std::string(szNote, static_cast<size_t>(nLen)) : "";
    }
    // Notes until one starts with strPrefix (that one included) or nMs have passed.
    std::vector<std::string> Until(const std::string& strPrefix, int nMs) {
        std::vector<std::string> vecNotes;
        const auto tStart = Clock::now();
        // The count bounds the loop if notes pour in or poll keeps failing at once; normally the
        // elapsed time or the wanted prefix ends it.
        for (int i = 0; i < 10000 && MsSince(tStart) < nMs; ++i) {
            // Waits just for what is left of nMs, so earlier notes do not extend the total time.
            std::string strNote = Next(static_cast<int>(nMs - MsSince(tStart)));
            if (strNote.empty()) continue;
            vecNotes.push_back(strNote);
            // rfind from position 0 can match at the start alone, which makes this a starts-with
            // test. Running out of time returns the notes as well, so the caller has to look at
            // the last one to know whether the wanted note came.
            if (strNote.rfind(strPrefix, 0) == 0) break;
        }
        return vecNotes;
    }

  private:
    int m_nSocket = -1;
    bool m_bBound = false;
};

// Starts the command with the service manager's variables set for it alone.
bool StartWithEnv(CProcess* pProcess, const std::vector<std::string>& vecArgs,
                  const std::vector<std::pair<const char*, std::string>>& vecEnv) {
    // The child takes over this process's environment at its start, so the variables are set just
    // around Start. Removing them afterwards keeps later children, such as the send command, from
    // reporting to the sink too.
    for (const auto& stVar : vecEnv) setenv(stVar.first, stVar.second.c_str(), 1);
    bool bStarted = pProcess->Start(vecArgs);
    for (const auto& stVar : vecEnv) unsetenv(stVar.first);
    return bStarted;
}

// Compares whole notes: a WATCHDOG=1 line inside a longer note would not be counted.
size_t CountOf(const std::vector<std::string>& vecNotes, const std::string& strNote) {
    return static_cast<size_t>(std::count(vecNotes.begin(), vecNotes.end(), strNote));
}

// SIGHUP is noted and the service goes on; SIGTERM ends it with STOPPING=1 and exit
// 0 within 5 s.
void CheckHangupThenStop(CProcess* pService, CNotifySink* pSink, const std::string& strNeedle) {
    pService->Signal(SIGHUP);
    // A result of -1 means the process was still running after 700 ms; an exit code here would
    // mean that SIGHUP had stopped it.
    EXPECT_EQ(pService->Wait(700), -1) << "SIGHUP ended it";
    pService->Signal(SIGTERM);
    const auto tStop = Clock::now();
    // Pings or status notes may still be queued ahead of the stop note. Until reads past them, and
    // the stop note must then be the last one collected.
    std::vector<std::string> vecNotes = pSink->Until("STOPPING=1", 5000);
    EXPECT_EQ(vecNotes.empty() ? "" : vecNotes.back(), "STOPPING=1");
    EXPECT_EQ(pService->Wait(5000), 0) << pService->Err();
    // The two waits above allow up to 5 s each. This holds them to 5 s together: a note after 3 s
    // and an exit 3 s later would pass both waits but fail here.
    EXPECT_LT(MsSince(tStop), 5000);
    EXPECT_NE(pService->Err().find(strNeedle + ": SIGHUP: configuration reload needs a restart"),
              std::string::npos)
        << pService->Err();
}

// The threads of process nPid, its main thread included, that do not block every
// signal of vecSignals (the command takes them from a signalfd in its main thread: a
// thread that does not block one could take it from there), and in *pnThreads how
// many threads it has.
std::vector<std::string> ThreadsTakingSignals(pid_t nPid, const std::vector<int>& vecSignals,
                                              int* pnThreads) {
    std::vector<std::string> vecTaking;
    *pnThreads = 0;
    const std::string strTasks = "/proc/" + std::to_string(nPid) + "/task";
    DIR* pDir = opendir(strTasks.c_str());
    if (pDir == nullptr) return {"cannot read " + strTasks};
    unsigned long long un64Wanted = 0;
    for (int nSignal : vecSignals) un64Wanted |= 1ULL << (nSignal - 1);
    while (struct dirent* pEntry = readdir(pDir)) {
        const std::string strTid = pEntry->d_name;
        if (strTid == "." || strTid == "..") continue;
        ++*pnThreads;
        std::ifstream status(strTasks + "/" + strTid + "/status");
        std::string strLine;
        unsigned long long un64Blocked = 0;
        while (std::getline(status, strLine)) {
            if (strLine.rfind("SigBlk:", 0) == 0)
                un64Blocked = std::stoull(strLine.substr(7), nullptr, 16);
        }
        if ((un64Blocked & un64Wanted) != un64Wanted) vecTaking.push_back(strTid);
    }
    closedir(pDir);
    return vecTaking;
}

// GoogleTest builds a new fixture for each test, so each gets its own port and folder.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int nPort = coopkit_testing::FreeLoopbackPort();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // unusable port.
        ASSERT_GT(nPort, 0);
        m_strPort = std::to_string(nPort);
    }
    std::string Write(const std::string& strName, const std::string& strContent) {
        std::string strPath = m_dir.Path() + "/" + strName;
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before a child reads it. Writing the same name again replaces the old
        // content.
        std::ofstream(strPath, std::ios::binary) << strContent;
        return strPath;
    }
    std::string m_strPort;
    coopkit_testing::TempDir m_dir;
};

TEST_F(ServiceTest, HubNotesReadinessWatchdogAndStop) {
    CNotifySink sink(m_dir.Path() + "/notify");
    ASSERT_TRUE(sink.Bound());
    CProcess hub;
    ASSERT_TRUE(StartWithEnv(&hub, {kTool, "hub", "-p", m_strPort},
                             {{"NOTIFY_SOCKET", m_dir.Path() + "/notify"},
                              {"WATCHDOG_USEC", "400000"},
                              {"WATCHDOG_PID", std::to_string(getpid())}}));
    // WATCHDOG_PID names another process (this test): the hub sends no pings.
    EXPECT_EQ(sink.Next(kWaitMs), "READY=1\nSTATUS=hub id 1 on 127.0.0.1:" + m_strPort);
    // Ready means listening: a client connects at once.
    EXPECT_EQ(RunSubprocess({kTool, "send", "-i2", "-t1", "-m1", "-p", m_strPort}).nExit, 0);
    EXPECT_EQ(sink.Next(600), "") << "pings for another process";
#ifndef __arm__  // under the emulator the process's threads are the emulator's
    int nThreads = 0;
    const std::vector<std::string> vecTaking =
        ThreadsTakingSignals(hub.Pid(), {SIGINT, SIGTERM, SIGHUP}, &nThreads);
    EXPECT_GE(nThreads, 2) << "the main and the hub's service thread";
    EXPECT_TRUE(vecTaking.empty()) << "threads that take stop signals: " << vecTaking.size();
#endif
    CheckHangupThenStop(&hub, &sink, "coopkit hub");

    // With the watchdog meant for it, a ping every 200 ms (half of 400 ms).
    CProcess pinged;
    ASSERT_TRUE(
        StartWithEnv(&pinged, {kTool, "hub", "-p", m_strPort},
                     {{"NOTIFY_SOCKET", m_dir.Path() + "/notify"}, {"WATCHDOG_USEC", "400000"}}));
    std::vector<std::string> vecNotes = sink.Until("\x01", 1500);
    ASSERT_FALSE(vecNotes.empty());
    EXPECT_EQ(vecNotes[0].rfind("READY=1\n", 0), 0u);
    EXPECT_GE(CountOf(vecNotes, "WATCHDOG=1"), 4u);
    EXPECT_LE(CountOf(vecNotes, "WATCHDOG=1"), 12u);
    pinged.Signal(SIGTERM);
    EXPECT_EQ(pinged.Wait(5000), 0);
}

#ifndef __arm__  // the wrapper is the machine's own python, which cannot exec the emulated tool
// A service manager or a parent thread may start it with signals blocked, which a blocked
// signal outlives across the exec: it still hangs up and stops.
TEST_F(ServiceTest, HubStartedWithItsSignalsBlockedStillHangsUpAndStops) {
    CNotifySink sink(m_dir.Path() + "/notify");
    ASSERT_TRUE(sink.Bound());
    CProcess hub;
    ASSERT_TRUE(
        StartWithEnv(&hub,
                     {"/usr/bin/python3", "-c",
                      "import os, signal, sys\n"
                      "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, "
                      "signal.SIGHUP})\n"
                      "os.execv(sys.argv[1], sys.argv[1:])\n",
                      kTool, "hub", "-p", m_strPort},
                     {{"NOTIFY_SOCKET", m_dir.Path() + "/notify"}}));
    EXPECT_EQ(sink.Next(kWaitMs), "READY=1\nSTATUS=hub id 1 on 127.0.0.1:" + m_strPort);
    CheckHangupThenStop(&hub, &sink, "coopkit hub");
}
#endif

TEST_F(ServiceTest, BridgeNotesReadinessCountsAndStopOnAnAbstractSocket) {
    const std::string strName = "@coopkit-service-test-" + std::to_string(getpid());
    CNotifySink sink(strName);
    ASSERT_TRUE(sink.Bound());
    // No broker listens on the broker's port: the bridge runs and retries it.
    const int nBrokerPort = coopkit_testing::FreeLoopbackPort();
    std::string strConfig = Write("depot.xml",
                                  "<Bridge device=\"depot\">\n"
                                  "  <Hub port=\"" +
                                      m_strPort +
                                      "\"/>\n"
                                      "  <Broker host=\"127.0.0.1\" port=\"" +
                                      std::to_string(nBrokerPort) +
                                      "\"/>\n"
                                      "  <Store path=\"depot.db\"/>\n"
                                      "</Bridge>\n");
    CProcess bridge;
    ASSERT_TRUE(StartWithEnv(&bridge, {kTool, "bridge", "--config", strConfig},
                             {{"NOTIFY_SOCKET", strName}}));
    std::string strReady = sink.Next(kWaitMs);
    EXPECT_EQ(strReady.rfind("READY=1\nSTATUS=", 0), 0u) << strReady;
    EXPECT_NE(strReady.find("published="), std::string::npos) << strReady;
    struct stat stInfo;
    EXPECT_EQ(stat((m_dir.Path() + "/depot.db").c_str(), &stInfo), 0) << "ready before its store";
    EXPECT_EQ(RunSubprocess({kTool, "send", "-i2", "-t1", "-m1", "-p", m_strPort}).nExit, 0);
    // The counts line again as the status, every 5 seconds.
    std::vector<std::string> vecNotes = sink.Until("STATUS=", 7000);
    ASSERT_FALSE(vecNotes.empty());
    EXPECT_EQ(vecNotes.back().rfind("STATUS=", 0), 0u);
    EXPECT_NE(vecNotes.back().find("stored="), std::string::npos) << vecNotes.back();
#ifndef __arm__  // under the emulator the process's threads are the emulator's
    int nThreads = 0;
    const std::vector<std::string> vecTaking =
        ThreadsTakingSignals(bridge.Pid(), {SIGINT, SIGTERM, SIGHUP, SIGUSR1}, &nThreads);
    EXPECT_GE(nThreads, 5) << "the main, hub's, link's, commit and delivery threads";
    EXPECT_TRUE(vecTaking.empty()) << "threads that take stop signals: " << vecTaking.size();
#endif
    CheckHangupThenStop(&bridge, &sink, "coopkit bridge");
}

TEST_F(ServiceTest, BridgeCheckFindsEveryFileItCannotUse) {
    ASSERT_EQ(mkdir((m_dir.Path() + "/state").c_str(), 0755), 0);
    Write("ca.pem", "ca");
    Write("pw", "secret\n");
    Write("empty", "\n");
    const std::string strHead = "<Bridge device=\"depot\">\n  <Hub port=\"" + m_strPort +
                                "\"/>\n  <Broker host=\"127.0.0.1\"/>\n";
    struct Case {
        const char* lpszName;
        std::string strBody;
        int nExit;
        std::vector<std::string> vecFaults;  // each must be named
    };
    const Case cases[] = {
        {"sound",
         strHead + "  <Store path=\"state/d.db\"/>\n  <Tls ca=\"ca.pem\"/>\n" +
             "  <Auth user=\"u\" passwordFile=\"pw\"/>\n</Bridge>\n",
         0,
         {}},
        {"missing files",
         strHead + "  <Store path=\"nowhere/d.db\"/>\n" +
             "  <Tls ca=\"no-ca.pem\" cert=\"no-cert.pem\" key=\"no-key.pem\"/>\n" +
             "  <Auth user=\"u\" passwordFile=\"no-pw\"/>\n</Bridge>\n",
         2,
         {"Tls ca " + m_dir.Path() + "/no-ca.pem: No such file",
          "Tls cert " + m_dir.Path() + "/no-cert.pem: No such file",
          "Tls key " + m_dir.Path() + "/no-key.pem: No such file",
          "Auth passwordFile " + m_dir.Path() + "/no-pw: No such file",
          "note: Store folder " + m_dir.Path() + "/nowhere: No such file"}},
        {"empty password file",
         strHead + "  <Store path=\"state/d.db\"/>\n  <Auth user=\"u\" passwordFile=\"empty\"/>\n" +
             "</Bridge>\n",
         2,
         {"Auth passwordFile " + m_dir.Path() + "/empty: empty"}},
        {"store folder below a file",
         strHead + "  <Store path=\"ca.pem/sub/d.db\"/>\n</Bridge>\n",
         2,
         {"Store folder " + m_dir.Path() + "/ca.pem/sub: Not a directory"}},
        {"store folder is a file",
         strHead + "  <Store path=\"ca.pem/d.db\"/>\n</Bridge>\n",
         2,
         {"Store folder " + m_dir.Path() + "/ca.pem: is not a directory"}},
        {"unclosed Bridge",
         strHead + "  <Store path=\"state/d.db\"/>\n",
         2,
         {"line 1: <Bridge> is not closed"}},
        {"cut inside a tag",
         strHead + "  <Store path=\"state/d.db\"",
         2,
         {"line 4: the tag <Store is not closed"}},
        {"crossed",
         strHead + "  <Store path=\"state/d.db\">\n</Bridge>\n</Store>\n",
         2,
         {"line 5: </Bridge> closes <Store> of line 4"}},
    };
    for (const Case& c : cases) {
        std::string strPath = Write("bridge.xml", c.strBody);
        SubprocessResult stCheck = RunSubprocess({kTool, "bridge", "--check", strPath});
        EXPECT_EQ(stCheck.nExit, c.nExit) << c.lpszName << "\n" << stCheck.strErr;
        EXPECT_EQ(stCheck.strOut, c.nExit == 0 ? "config ok\n" : "") << c.lpszName;
        for (const std::string& strFault : c.vecFaults) {
            EXPECT_NE(stCheck.strErr.find(strPath + ": " + strFault), std::string::npos)
                << c.lpszName << "\n"
                << stCheck.strErr;
        }
        if (c.nExit != 0) {
            // The same faults keep the bridge itself from starting.
            SubprocessResult stRun = RunSubprocess({kTool, "bridge", "--config", strPath});
            EXPECT_EQ(stRun.nExit, 2) << c.lpszName << "\n" << stRun.strErr;
        }
    }
}

// On a fresh install the service's state directory (the store's folder) is made only at
// the first start: the check passes and says so, while a bridge run by hand refuses to
// start without it. A configuration that is not there is a configuration fault as well.
TEST_F(ServiceTest, BridgeCheckBeforeTheFirstStart) {
    std::string strPath = Write("bridge.xml", "<Bridge device=\"depot\"><Hub port=\"" + m_strPort +
                                                  "\"/><Broker host=\"127.0.0.1\"/>"
                                                  "<Store path=\"state/depot/d.db\"/></Bridge>");
    SubprocessResult stCheck = RunSubprocess({kTool, "bridge", "--check", strPath});
    EXPECT_EQ(stCheck.nExit, 0) << stCheck.strErr;
    EXPECT_EQ(stCheck.strOut, "config ok\n");
    EXPECT_NE(stCheck.strErr.find("note: Store folder " + m_dir.Path() + "/state/depot: No such"),
              std::string::npos)
        << stCheck.strErr;
    SubprocessResult stRun = RunSubprocess({kTool, "bridge", "--config", strPath});
    EXPECT_EQ(stRun.nExit, 2) << stRun.strErr;
    for (const char* lpszMode : {"--check", "--config"}) {
        SubprocessResult stMissing =
            RunSubprocess({kTool, "bridge", lpszMode, m_dir.Path() + "/no-such.xml"});
        EXPECT_EQ(stMissing.nExit, 2) << lpszMode << " " << stMissing.strErr;
    }
}

TEST_F(ServiceTest, BridgeCheckFindsAStoreFolderItCannotWrite) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write into any directory";
    // Mode 0555 lets the folder be listed and entered but not written, so the check has to test
    // for write access and not just for existence.
    ASSERT_EQ(mkdir((m_dir.Path() + "/ro").c_str(), 0555), 0);
    std::string strPath = Write("bridge.xml", "<Bridge device=\"depot\"><Hub port=\"" + m_strPort +
                                                  "\"/><Broker host=\"127.0.0.1\"/>"
                                                  "<Store path=\"ro/d.db\"/></Bridge>");
    SubprocessResult stCheck = RunSubprocess({kTool, "bridge", "--check", strPath});
    EXPECT_EQ(stCheck.nExit, 2);
    EXPECT_NE(stCheck.strErr.find("Store folder " + m_dir.Path() + "/ro: cannot be written"),
              std::string::npos)
        << stCheck.strErr;
}

}  // namespace
