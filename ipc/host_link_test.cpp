// A host built against the declared interface and linked with libcoopkit.so: every
// call below names the library's exported symbol itself, so a symbol the library does
// not export fails the link of this test.
#include <gtest/gtest.h>

#include <string>

#include "coopkit/ipc.h"

namespace {

// A host's own endpoint that overrides the address setter in its declared form.
class CHostClient : public CCommSocketC {
  public:
    int SetIpAddr(char* lpszAddr) override {
        ++m_nCalls;
        return CGBaseSocket::SetIpAddr(lpszAddr);
    }
    using CGBaseSocket::SetIpAddr;
    int m_nCalls = 0;
};

TEST(IpcHostLink, SetIpAddrTakesWritableTextThroughItsVirtualSlot) {
    char szAddr[] = "10.1.2.3";
    CCommSocketC client;
    EXPECT_EQ(client.CGBaseSocket::SetIpAddr(szAddr), 0);
    EXPECT_STREQ(client.GetIpAddr(), "10.1.2.3");

    // The const form goes through the virtual one, so an override sees it too.
    CHostClient host;
    CGBaseSocket* pBase = &host;
    char szOther[] = "10.4.5.6";
    EXPECT_EQ(pBase->SetIpAddr(szOther), 0);
    const std::string strConst = "10.7.8.9";
    EXPECT_EQ(pBase->SetIpAddr(strConst.c_str()), 0);
    EXPECT_EQ(host.m_nCalls, 2);
    EXPECT_STREQ(host.GetIpAddr(), "10.7.8.9");
    EXPECT_EQ(pBase->SetIpAddr(nullptr), 0);
    EXPECT_EQ(host.m_nCalls, 3);
    EXPECT_STREQ(host.GetIpAddr(), "10.7.8.9");
}

TEST(IpcHostLink, HubExtensionIsExported) {
    CCommSocketS server;
    STIpcHubHooks_ stHooks = {nullptr, nullptr, nullptr};
    EXPECT_EQ(server.SetHooks(&stHooks), 1);
    EXPECT_EQ(server.PostMsgFrom(7, 9, 1, "x", 1, true), 1);
    EXPECT_EQ(server.QueuedMsgCount(9), 1u);
}

}  // namespace
