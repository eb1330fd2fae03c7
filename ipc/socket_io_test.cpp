// Connection helpers of the endpoint threads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/ipc_internal.h"
#include "ipc/ipc_test_util.h"
#include "testing/free_port.h"

namespace {

TEST(IpcSocketIo, TellsASocketJoinedToItselfFromARealLink) {
    int nPort = coopkit_testing::FreeLoopbackPort();
    ASSERT_NE(nPort, 0);
    // Bound to the port it connects to, a socket with no listener meets itself.
    int nSelf = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(nSelf, 0);
    sockaddr_in stAddr = ipc_test::LoopbackAddr(nPort);
    ASSERT_EQ(bind(nSelf, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)), 0);
    ASSERT_EQ(connect(nSelf, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)), 0);
    EXPECT_TRUE(coopkit_ipc::IsSelfConnected(nSelf));
    close(nSelf);

    // The closed self-link holds its port for a while: the real link takes another.
    int nOtherPort = coopkit_testing::FreeLoopbackPort();
    int nListen = ipc_test::RawListen(nOtherPort);
    ASSERT_GE(nListen, 0);
    int nClient = ipc_test::RawConnect(nOtherPort);
    ASSERT_GE(nClient, 0);
    EXPECT_FALSE(coopkit_ipc::IsSelfConnected(nClient));
    close(nClient);
    close(nListen);
}

}  // namespace
