// The long-running commands in pipelines: they end when the reader of their output
// goes, listen stops after -C messages or -W seconds of silence, and a hub that
// cannot listen says so and exits at once.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/free_port.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

using coopkit_testing::CProcess;
using coopkit_testing::RunSubprocess;
using coopkit_testing::SubprocessResult;

// Runs the built tool as child processes and checks their exit status, output and timing. The
// fixture gives each test its own port, and a test that needs a hub starts it with StartHub.
// Before sending, a test waits for the hub to print "ident id=N" for the listener, since a message
// sent earlier could find no receiver.
const std::string kTool = COOPKIT_TOOL_PATH;
constexpr int kWaitMs = 10000;

long long MsSince(std::chrono::steady_clock::time_point tStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 tStart)
        .count();
}

// A hub on a free port, stopped (and waited for) at the end of the test.
class PipelineTest : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test's body, so no test runs without a port.
    // TearDown is still called.
    void SetUp() override {
        int nPort = coopkit_testing::FreeLoopbackPort();
        ASSERT_GT(nPort, 0);
        m_strPort = std::to_string(nPort);
    }
    // Runs after the taken-port test as well, which never starts m_hub, so Signal and Wait have to
    // cope with a process that was not started.
    void TearDown() override {
        m_hub.Signal(SIGTERM);
        m_hub.Wait(kWaitMs);
    }
    void StartHub() { ASSERT_TRUE(m_hub.Start({kTool, "hub", "-p", m_strPort})); }
    // Uses EXPECT because a fatal assertion can only return from a void function; callers wrap the
    // result in ASSERT_TRUE to stop the test.
    bool Send(const std::string& strTo, int nCount) {
        SubprocessResult stSend = RunSubprocess({kTool, "send", "-i2", "-t", strTo, "-m7", "-Thi",
                                                 "-c", std::to_string(nCount), "-p", m_strPort},
                                                "", kWaitMs * 2);
        EXPECT_EQ(stSend.nExit, 0) << stSend.strErr;
        return stSend.nExit == 0;
    }
    std::string m_strPort;
    CProcess m_hub;
    coopkit_testing::TempDir m_dir;
};

TEST_F(PipelineTest, HubOnATakenPortExitsOneWithTheReason) {
    // The test itself holds the port, and keeps it until RunSubprocess has returned; closing the
    // socket sooner would let the hub bind and run on until the timeout.
    int nTaken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(nTaken, 0);
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(std::stoi(m_strPort)));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(nTaken, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)), 0);
    ASSERT_EQ(listen(nTaken, 1), 0);
    SubprocessResult stHub = RunSubprocess({kTool, "hub", "--port", m_strPort}, "", kWaitMs);
    close(nTaken);
    EXPECT_EQ(stHub.nExit, 1) << stHub.strErr;
    // The reason is expected twice: once as the bare errno, once in the command's own message as
    // strerror's text.
    EXPECT_NE(stHub.strErr.find("bind error errno = " + std::to_string(EADDRINUSE)),
              std::string::npos)
        << stHub.strErr;
    EXPECT_NE(stHub.strErr.find("coopkit hub: cannot listen on 127.0.0.1:" + m_strPort + ": " +
                                strerror(EADDRINUSE)),
              std::string::npos)
        << stHub.strErr;
    EXPECT_EQ(stHub.strErr.find("coopkit hub: id "), std::string::npos) << "no claim to run";
}

TEST_F(PipelineTest, ACommandWhoseReaderGoesEndsAsInAPipeline) {
    StartHub();
    std::string strLogs = m_dir.Path() + "/logs";
    ASSERT_EQ(mkdir(strLogs.c_str(), 0777), 0);
    // Two lines, so that a tail of one has something to leave out; the cases wait for the second.
    std::ofstream(strLogs + "/2026-12-31.log") << "[ERROR]one\r\n[ERROR]two\r\n";
    struct Case {
        const char* lpszName;
        std::vector<std::string> vecArgs;
        const char* lpszFirstLine;
    };
    const Case cases[] = {
        {"listen", {kTool, "listen", "-ji3", "-p", m_strPort}, "\"text\":\"hi\""},
        {"log tail -f", {kTool, "log", "tail", "-fn", "1", strLogs}, "[ERROR]two"},
        {"log tail -f (polling)", {kTool, "log", "tail", "--poll", "-fn1", strLogs}, "[ERROR]two"},
        // A second hub: its ident line is its first.
        {"hub", {kTool, "hub", "-p", std::to_string(coopkit_testing::FreeLoopbackPort())}, ""},
    };
    for (const Case& c : cases) {
        CProcess command;
        ASSERT_TRUE(command.Start(c.vecArgs)) << c.lpszName;
        if (std::string(c.lpszName) == "listen") {
            ASSERT_TRUE(m_hub.WaitForLine("ident id=3", kWaitMs)) << m_hub.Err();
            ASSERT_TRUE(Send("3", 1));
        }
        // This branch does not use lpszFirstLine. It takes the port from the end of vecArgs, so
        // the port must stay the last argument of the hub case. A client is connected just to make
        // the second hub print a line.
        if (std::string(c.lpszName) == "hub") {
            std::string strPort = c.vecArgs.back();
            CProcess client;
            ASSERT_TRUE(client.Start({kTool, "listen", "-i", "4", "-p", strPort}));
            ASSERT_TRUE(command.WaitForLine("ident id=4", kWaitMs)) << c.lpszName;
            client.Signal(SIGTERM);
            // SIGTERM is an orderly stop for the client, hence 0 and not a signal status.
            EXPECT_EQ(client.Wait(kWaitMs), 0);
        } else {
            ASSERT_TRUE(command.WaitForLine(c.lpszFirstLine, kWaitMs))
                << c.lpszName << command.Out() << command.Err();
        }
        // The reader has had enough; nothing more is written, yet the command ends.
        const auto tClosed = std::chrono::steady_clock::now();
        command.CloseOutput();
        // ExitCode in output.cpp restores SIGPIPE's default action and raises it, so the command
        // dies by the signal as its neighbours in a pipeline would; on Linux that is 128 + 13 =
        // 141.
        EXPECT_EQ(command.Wait(5000), 128 + SIGPIPE) << c.lpszName << command.Err();
        EXPECT_LT(MsSince(tClosed), 5000) << c.lpszName;
    }
}

TEST_F(PipelineTest, ListenStopsAfterCountMessagesOrSecondsOfSilence) {
    StartHub();
    CProcess counted;
    ASSERT_TRUE(counted.Start({kTool, "listen", "--id=3", "-C2", "-p", m_strPort}));
    ASSERT_TRUE(m_hub.WaitForLine("ident id=3", kWaitMs)) << m_hub.Err();
    // One frame at a time, each after the last was printed: the wire has no length
    // field, so two frames that reach a busy listener together read as one message.
    ASSERT_TRUE(Send("3", 1));
    ASSERT_TRUE(counted.WaitForLine("text=\"hi\"", kWaitMs)) << counted.Err();
    ASSERT_TRUE(Send("3", 1));
    EXPECT_EQ(counted.Wait(kWaitMs), 0) << counted.Err();
    EXPECT_EQ(counted.Out(), "from=1 msg=7 len=2 text=\"hi\"\nfrom=1 msg=7 len=2 text=\"hi\"\n");

    // -W counts from the last message: one at about 1.2 s keeps a 2 s bound from ending
    // the command before about 3.2 s.
    CProcess silent;
    const auto tStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.Start({kTool, "listen", "-i", "5", "-W", "2", "-p", m_strPort}));
    ASSERT_TRUE(m_hub.WaitForLine("ident id=5", kWaitMs)) << m_hub.Err();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(1200 - std::min(1200LL, MsSince(tStart))));
    ASSERT_TRUE(Send("5", 1));
    const long long nSentMs = MsSince(tStart);
    EXPECT_EQ(silent.Wait(kWaitMs), 1) << silent.Err();
    const long long nEndedMs = MsSince(tStart);
    EXPECT_GE(nEndedMs, nSentMs + 1500) << "ended " << nEndedMs << " ms, message at " << nSentMs;
    EXPECT_LT(nEndedMs, nSentMs + 5000);
    EXPECT_EQ(silent.Out(), "from=1 msg=7 len=2 text=\"hi\"\n");
    EXPECT_NE(silent.Err().find("coopkit listen: no message for 2 seconds"), std::string::npos)
        << silent.Err();
}

// With no hub on its port, listen says it cannot connect and exits 1 (it waits for a hub
// that goes away later, not for one that was never there).
TEST_F(PipelineTest, ListenWithoutAHubSaysSoAndExitsOne) {
    const auto tStart = std::chrono::steady_clock::now();
    SubprocessResult stListen =
        RunSubprocess({kTool, "listen", "-i3", "-p", m_strPort}, "", kWaitMs);
    EXPECT_EQ(stListen.nExit, 1) << stListen.strErr;
    EXPECT_LT(MsSince(tStart), kWaitMs);
    EXPECT_EQ(stListen.strOut, "");
    EXPECT_NE(stListen.strErr.find("coopkit listen: cannot connect to 127.0.0.1:" + m_strPort),
              std::string::npos)
        << stListen.strErr;
}

// SIGTERM stops send while frames are still queued (the client keeps a pause between
// frames, so 600 take seconds): it exits 1 at once instead of sending the rest.
TEST_F(PipelineTest, SendStopsOnSigtermWithFramesQueued) {
    StartHub();
    CProcess sender;
    ASSERT_TRUE(
        sender.Start({kTool, "send", "-i2", "-t1", "-m7", "-Thi", "-c", "600", "-p", m_strPort}));
    ASSERT_TRUE(m_hub.WaitForLine("msg=7", kWaitMs)) << m_hub.Out() << m_hub.Err();
    const auto tSignalled = std::chrono::steady_clock::now();
    sender.Signal(SIGTERM);
    EXPECT_EQ(sender.Wait(kWaitMs), 1) << sender.Err();
    EXPECT_LT(MsSince(tSignalled), 3000);
    EXPECT_NE(sender.Err().find("coopkit send: stopped before every message left"),
              std::string::npos)
        << sender.Err();
}

}  // namespace
