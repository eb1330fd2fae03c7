// A hub process and two client processes exchanging messages both ways.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_test_util.h"
#include "testing/free_port.h"

namespace {

// The peer program (ipc/ipc_peer) with the arguments.
pid_t Spawn(const std::vector<std::string>& vecArgs) {
    return ipc_test::SpawnCommand(IPC_PEER_COMMAND, vecArgs);
}

// Exit status of the process, or -1 if it had to be killed after nMs.
int WaitExit(pid_t pid, int nMs) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    for (;;) {
        int nStatus = 0;
        pid_t nDone = waitpid(pid, &nStatus, WNOHANG);
        if (nDone == pid) return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
        if (nDone < 0) return -1;
        if (std::chrono::steady_clock::now() >= tEnd) {
            kill(pid, SIGKILL);
            waitpid(pid, &nStatus, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(IpcEndToEnd, HubAndTwoClientProcessesExchangeEveryMessageOnce) {
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    const std::string strPort = std::to_string(nPort);
    const std::string strCount = "15";
    pid_t nHub = Spawn({"hub", strPort, strCount, "2", "3"});
    ASSERT_GT(nHub, 0);
    pid_t nTwo = Spawn({"client", strPort, "2", "3", strCount});
    pid_t nThree = Spawn({"client", strPort, "3", "2", strCount});
    // The peers give up on their own after 60 s; the kill is only a backstop.
    int nTwoExit = nTwo > 0 ? WaitExit(nTwo, 90000) : -1;
    int nThreeExit = nThree > 0 ? WaitExit(nThree, 90000) : -1;
    int nHubExit = WaitExit(nHub, 90000);
    EXPECT_EQ(nTwoExit, 0);
    EXPECT_EQ(nThreeExit, 0);
    EXPECT_EQ(nHubExit, 0);
}

}  // namespace
