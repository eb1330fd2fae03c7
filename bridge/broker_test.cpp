// The bridge's broker connection against real mosquitto brokers and against sockets
// that behave like broken ones, all on loopback: several brokers and failover, a
// session taken over by a device with the same name, a broker that never answers, the
// heartbeat, and files that stop the bridge at its start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_test_util.h"

namespace coopkit_bridge_test {
namespace {

#ifndef COOPKIT_TOOL_COMMAND
#error "COOPKIT_TOOL_COMMAND names the coopkit tool"
#endif
#ifndef COOPKIT_QUICK_TLS_LIBRARY
#error "COOPKIT_QUICK_TLS_LIBRARY names the preload that ends a TLS handshake in one call"
#endif

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t CountOf(const std::string& strText, const std::string& strNeedle) {
    size_t unSeen = 0, unPos = 0;
    while ((unPos = strText.find(strNeedle, unPos)) != std::string::npos) {
        ++unSeen;
        unPos += strNeedle.size();
    }
    return unSeen;
}

// Reads the child's output until its standard error holds the needle.
bool WaitErr(CBridgeProcess* pBridge, const std::string& strNeedle, int nTimeoutMs) {
    return WaitUntil(
        [&] {
            pBridge->Proc()->WaitForLine("\x01 no such line", 20);
            return pBridge->Err().find(strNeedle) != std::string::npos;
        },
        nTimeoutMs);
}

// A listening loopback socket that takes connections and never says a word: what a
// hung broker looks like. It keeps the first bytes each connection sent.
class CSilentListener {
  public:
    explicit CSilentListener(int nBacklog = 8) {
        m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in stAddr = {};
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nListen, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr));
        socklen_t unLen = sizeof(stAddr);
        getsockname(m_nListen, reinterpret_cast<struct sockaddr*>(&stAddr), &unLen);
        m_nPort = ntohs(stAddr.sin_port);
        listen(m_nListen, nBacklog);
    }
    ~CSilentListener() {
        m_bRun = false;
        if (m_thread.joinable()) m_thread.join();
        for (int nSocket : m_vecAccepted) close(nSocket);
        close(m_nListen);
    }
    // Accepts and reads on a thread of its own (bounded by the object's life).
    void AcceptInBackground() {
        m_thread = std::thread([this] {
            while (m_bRun) {
                struct pollfd stPoll = {m_nListen, POLLIN, 0};
                if (poll(&stPoll, 1, 50) > 0) {
                    int nSocket = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (nSocket >= 0) {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_vecAccepted.push_back(nSocket);
                    }
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                for (int nSocket : m_vecAccepted) {
                    char aBuf[4096];
                    ssize_t nRead = recv(nSocket, aBuf, sizeof(aBuf), MSG_DONTWAIT);
                    if (nRead > 0 && m_strFirst.empty()) m_strFirst.assign(aBuf, nRead);
                }
            }
        });
    }
    int Port() const { return m_nPort; }
    std::string FirstBytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strFirst;
    }

  private:
    int m_nListen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bRun{true};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int> m_vecAccepted;
    std::string m_strFirst;
};

// The value of a four-byte property in an MQTT 5 CONNECT packet (0 when absent).
uint32_t ConnectProperty(const std::string& strPacket, uint8_t un8Id) {
    size_t unPos = 1;  // fixed header: type, then the remaining length
    while (unPos < strPacket.size() && (static_cast<uint8_t>(strPacket[unPos]) & 0x80) != 0) {
        ++unPos;
    }
    ++unPos;
    unPos += 2 + 4 + 1 + 1 + 2;  // "MQTT", version, flags, keep-alive
    if (unPos >= strPacket.size()) return 0;
    size_t unPropLen = 0, unShift = 0;
    while (unPos < strPacket.size()) {
        uint8_t un8 = static_cast<uint8_t>(strPacket[unPos++]);
        unPropLen |= static_cast<size_t>(un8 & 0x7F) << unShift;
        unShift += 7;
        if ((un8 & 0x80) == 0) break;
    }
    const size_t unEnd = std::min(strPacket.size(), unPos + unPropLen);
    while (unPos < unEnd) {
        const uint8_t un8Id2 = static_cast<uint8_t>(strPacket[unPos++]);
        size_t unSize = 0;
        switch (un8Id2) {
            case 0x11:  // session expiry
            case 0x27:  // maximum packet size
                unSize = 4;
                break;
            case 0x21:  // receive maximum
            case 0x22:  // topic alias maximum
                unSize = 2;
                break;
            case 0x17:
            case 0x19:
                unSize = 1;
                break;
            default:
                return 0;  // not expected from the bridge
        }
        if (unPos + unSize > unEnd) return 0;
        if (un8Id2 == un8Id) {
            uint32_t un32Value = 0;
            for (size_t i = 0; i < unSize; ++i) {
                un32Value = (un32Value << 8) | static_cast<uint8_t>(strPacket[unPos + i]);
            }
            return un32Value;
        }
        unPos += unSize;
    }
    return 0;
}

class BridgeBrokers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!FileExists(kMosquitto))
            GTEST_SKIP() << kMosquitto << " is missing (apt-get install mosquitto)";
        ClearGot();
    }

    // Devices a and b: a's 501 is b's client 3 and the other way round.
    STDeviceConfig Device(const std::string& strName, const std::string& strPeer, int nBrokerPort) {
        STDeviceConfig stConfig;
        stConfig.strDevice = strName;
        stConfig.nHubPort = coopkit_testing::FreeLoopbackPort();
        stConfig.nBrokerPort = nBrokerPort;
        stConfig.strElements =
            "<Route id=\"501\" device=\"" + strPeer + "\" target=\"3\"/>\n<Open id=\"3\"/>\n";
        return stConfig;
    }

    CBridgeProcess* Bridge(const STDeviceConfig& stConfig, const std::string& strDir = "") {
        m_vecBridges.emplace_back(new CBridgeProcess(
            COOPKIT_TOOL_COMMAND,
            WriteDeviceConfig(strDir.empty() ? m_dir.Path() : strDir, stConfig)));
        return m_vecBridges.back().get();
    }

    std::string Sub(int nPort, const std::string& strTopic, int nCount, int nWaitSec) {
        return coopkit_testing::RunSubprocess(
                   {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(nPort), "-V",
                    "mqttv5", "-t", strTopic, "-C", std::to_string(nCount), "-W",
                    std::to_string(nWaitSec)},
                   "", (nWaitSec + 5) * 1000)
            .strOut;
    }

    coopkit_testing::TempDir m_dir;
    std::vector<std::unique_ptr<CBridgeProcess>> m_vecBridges;
};

// Two brokers in the list: both bridges start on the first; when it dies they move to
// the second and traffic goes on, nothing lost or repeated; with the first back they
// stay where they are until that connection is lost too, then return to the first.
TEST_F(BridgeBrokers, FirstBrokerDiesBridgesMoveToTheSecondAndBack) {
    coopkit_testing::TempDir dir1, dir2;
    CBroker broker1(dir1.Path()), broker2(dir2.Path());
    ASSERT_TRUE(broker1.Start() && broker2.Start());
    // The second by name: "localhost" may resolve to ::1 first, where nothing listens,
    // and then to 127.0.0.1.
    const std::string strSecond =
        "<Broker host=\"localhost\" port=\"" + std::to_string(broker2.Port()) + "\"/>\n";
    STDeviceConfig stA = Device("a", "b", broker1.Port()), stB = Device("b", "a", broker1.Port());
    stA.strElements += strSecond;
    stB.strElements += strSecond;
    CBridgeProcess* pA = Bridge(stA);
    CBridgeProcess* pB = Bridge(stB);
    ASSERT_TRUE(pA->Start() && pB->Start()) << pA->Err() << pB->Err();
    ASSERT_TRUE(pA->WaitConnected() && pB->WaitConnected()) << pA->Err() << pB->Err();
    const std::string strFirst = "127.0.0.1:" + std::to_string(broker1.Port());
    const std::string strOther = "localhost:" + std::to_string(broker2.Port());
    pA->StatsNow();
    EXPECT_EQ(StatsField(pA->Out(), "broker"), strFirst);
    CLocalClient clientA(0, stA.nHubPort, 3), clientB(1, stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());

    const int kCount = 60;
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i) {
            clientA.Send(501, 1, "a-" + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    broker1.Stop();
    sender.join();
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= kCount; }, 60000)) << GotCount(1) << "\n"
                                                                        << pA->Err() << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Each once. (Frames published to the second broker before the receiver had
    // subscribed there come again after their receipt time-out, behind later ones.)
    std::vector<std::string> vecPayloads;
    for (const STGot& stGot : Got(1)) vecPayloads.push_back(stGot.strPayload);
    std::sort(vecPayloads.begin(), vecPayloads.end());
    std::vector<std::string> vecSent;
    for (int i = 0; i < kCount; ++i) vecSent.push_back("a-" + std::to_string(i));
    std::sort(vecSent.begin(), vecSent.end());
    EXPECT_EQ(vecPayloads, vecSent);
    for (CBridgeProcess* pBridge : {pA, pB}) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                pBridge->StatsNow();
                return StatsField(pBridge->Out(), "broker") == strOther;
            },
            30000))
            << pBridge->Out();
        EXPECT_EQ(pBridge->StatsNow()["moves"], 1u);
        EXPECT_NE(pBridge->Err().find("broker " + strOther + " (127.0.0.1): moved here from " +
                                      strFirst + " (move 1 since start)"),
                  std::string::npos)
            << pBridge->Err();
        // The second broker had no session for it: said, and subscribed there anew.
        EXPECT_NE(pBridge->Err().find("the broker holds no session for this device"),
                  std::string::npos)
            << pBridge->Err();
    }

    // The first broker returns: nothing moves while the second holds.
    ASSERT_TRUE(broker1.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    pA->StatsNow();
    EXPECT_EQ(StatsField(pA->Out(), "broker"), strOther);
    broker2.Stop();
    ASSERT_TRUE(WaitUntil(
        [&] {
            pA->StatsNow();
            return StatsField(pA->Out(), "broker") == strFirst;
        },
        30000))
        << pA->Err();
    EXPECT_EQ(pA->StatsNow()["moves"], 2u);
    ASSERT_TRUE(clientB.Send(501, 2, "b-after"));
    ASSERT_TRUE(WaitUntil([] { return GotCount(0) >= 1; }, 30000)) << pB->Err();
    EXPECT_EQ(Got(0)[0].strPayload, "b-after");
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// Two bridges configured with the same device name take the broker session from each
// other. Each says why, naming the likely cause, and backs off instead of reconnecting
// at once: a handful of connections in ten seconds, not a storm.
TEST_F(BridgeBrokers, SameDeviceNameTwiceIsNamedAndDoesNotStorm) {
    coopkit_testing::TempDir dirBroker, dirClone;
    CBroker broker(dirBroker.Path());
    ASSERT_TRUE(broker.Start());
    STDeviceConfig stA = Device("a", "b", broker.Port());
    STDeviceConfig stClone = Device("a", "b", broker.Port());
    CBridgeProcess* pA = Bridge(stA);
    CBridgeProcess* pClone = Bridge(stClone, dirClone.Path());
    ASSERT_TRUE(pA->Start()) << pA->Err();
    ASSERT_TRUE(pA->WaitConnected()) << pA->Err();
    ASSERT_TRUE(pClone->Start()) << pClone->Err();
    const int64_t n64StartMs = NowMs();
    const std::string strSameName =
        "another device is probably configured with the same name \"a\"";
    ASSERT_TRUE(WaitErr(pA, strSameName, 10000)) << pA->Err();
    while (NowMs() - n64StartMs < 10000) pA->Proc()->WaitForLine("\x01 no such line", 100);
    pClone->Proc()->WaitForLine("\x01 no such line", 10);
    const size_t unConnects =
        CountOf(pA->Out(), "broker connected") + CountOf(pClone->Out(), "broker connected");
    EXPECT_LT(unConnects, 10u) << pA->Err() << pClone->Err();
    EXPECT_GE(unConnects, 2u);
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pClone->Stop(), 0);
}

// A broker that takes the TCP connection and never answers is reported as such; the
// CONNECT it got carries the session expiry and the bridge's Maximum Packet Size; and a
// stop ends the bridge within 5 s, as it does while the TCP connection itself hangs
// (a listener whose queue is full drops the SYN).
TEST_F(BridgeBrokers, SilentBrokerIsReportedAndStopIsPrompt) {
    CSilentListener silent;
    silent.AcceptInBackground();
    STDeviceConfig stA = Device("a", "b", silent.Port());
    stA.strElements += "<Limits maxPayload=\"1000\"/>\n";
    CBridgeProcess* pA = Bridge(stA);
    ASSERT_TRUE(pA->Start()) << pA->Err();
    ASSERT_TRUE(WaitErr(pA, "no CONNACK within 5 s", 20000)) << pA->Err();
    EXPECT_EQ(pA->Err().find("Unknown error"), std::string::npos) << pA->Err();
    const std::string strConnect = silent.FirstBytes();
    ASSERT_FALSE(strConnect.empty());
    EXPECT_EQ(static_cast<uint8_t>(strConnect[0]), 0x10);
    EXPECT_EQ(ConnectProperty(strConnect, 0x27), 1000u + 65536u);   // maximum packet size
    EXPECT_EQ(ConnectProperty(strConnect, 0x11), 30u * 24 * 3600);  // session expiry
    // Stopped in the middle of its next wait for a CONNACK.
    ASSERT_TRUE(WaitUntil(
        [&] {
            pA->Proc()->WaitForLine("\x01 no such line", 20);
            return CountOf(pA->Err(), "cannot connect") >= 1;
        },
        5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int64_t n64StopMs = NowMs();
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_LT(NowMs() - n64StopMs, 5000);

    // A full accept queue: the SYN goes unanswered and the TCP connect hangs.
    CSilentListener stalled(0);
    std::vector<int> vecFillers;
    for (int i = 0; i < 4; ++i) {
        int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in stAddr = {};
        stAddr.sin_family = AF_INET;
        stAddr.sin_port = htons(static_cast<uint16_t>(stalled.Port()));
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(nSocket, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr));
        vecFillers.push_back(nSocket);
    }
    STDeviceConfig stB = Device("b", "a", stalled.Port());
    CBridgeProcess* pB = Bridge(stB);
    ASSERT_TRUE(pB->Start()) << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    n64StopMs = NowMs();
    EXPECT_EQ(pB->Stop(), 0);
    EXPECT_LT(NowMs() - n64StopMs, 5000);
    for (int nSocket : vecFillers) close(nSocket);
}

// The heartbeat: retained JSON on the state topic every interval with the counts, at
// once on connecting, and "offline"/"stopped" with the counts at a clean stop.
TEST_F(BridgeBrokers, HeartbeatCarriesStateAndCounts) {
    CBroker broker(m_dir.Path());
    ASSERT_TRUE(broker.Start());
    STDeviceConfig stA = Device("a", "b", broker.Port()), stB = Device("b", "a", broker.Port());
    stA.strElements += "<Heartbeat interval=\"1\"/>\n";
    CBridgeProcess* pA = Bridge(stA);
    CBridgeProcess* pB = Bridge(stB);
    ASSERT_TRUE(pA->Start() && pB->Start()) << pA->Err() << pB->Err();
    ASSERT_TRUE(pA->WaitConnected() && pB->WaitConnected());
    CLocalClient clientA(0, stA.nHubPort, 3), clientB(1, stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clientA.Send(501, 1, "a-" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 3; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // The retained one at once, then two more within two intervals (and a margin).
    const int64_t n64StartMs = NowMs();
    const std::string strBeats = Sub(broker.Port(), "coopkit/a/$state", 3, 4);
    EXPECT_LT(NowMs() - n64StartMs, 3500);
    ASSERT_EQ(CountOf(strBeats, "\n"), 3u) << strBeats;
    const std::string strLast = strBeats.substr(strBeats.rfind('\n', strBeats.size() - 2) + 1);
    const std::string strBroker = "127.0.0.1:" + std::to_string(broker.Port());
    EXPECT_EQ(strLast.rfind("{\"v\":1,\"device\":\"a\",\"state\":\"online\",\"time\":\"", 0), 0u)
        << strLast;
    for (const std::string& strPart :
         {std::string("\"interval\":1,\"uptime\":"),
          "\"broker\":\"" + strBroker + "\",\"moves\":0,",
          std::string("\"counts\":{\"published\":3,\"receipts\":3,\"awaiting\":0,"
                      "\"awaitingOldestSec\":0,\"stored\":3,\"delivered\":0,\"refused\":0,"),
          std::string("\"outbox\":0,\"inbox\":0,\"gaveUpRefused\":0,\"gaveUpTooLarge\":0,"
                      "\"gaveUpCorrupt\":0}}")}) {
        EXPECT_NE(strLast.find(strPart), std::string::npos) << strPart << " in " << strLast;
    }
    // b keeps the default interval: one retained heartbeat now, no second within 3 s.
    EXPECT_EQ(CountOf(Sub(broker.Port(), "coopkit/b/$state", 2, 3), "\n"), 1u);

    EXPECT_EQ(pA->Stop(), 0);
    const std::string strOff = Sub(broker.Port(), "coopkit/a/$state", 1, 5);
    EXPECT_EQ(
        strOff.rfind("{\"v\":1,\"device\":\"a\",\"state\":\"offline\",\"reason\":\"stopped\",", 0),
        0u)
        << strOff;
    EXPECT_NE(strOff.find("\"published\":3,"), std::string::npos) << strOff;
    pB->Kill9();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Sub(broker.Port(), "coopkit/b/$state", 1, 2) ==
                   "{\"v\":1,\"device\":\"b\",\"state\":\"offline\",\"reason\":\"lost\"}\n";
        },
        20000));
}

// A TLS or password file that is missing stops the bridge at its start with the file
// named, instead of retrying for ever; a secret every user can read is warned
// about.
TEST_F(BridgeBrokers, MissingFilesStopTheStartReadableSecretsAreWarned) {
    WriteFile(m_dir.Path() + "/ca.pem", "not checked before the handshake\n");
    WriteFile(m_dir.Path() + "/pw", "secret\n");
    chmod((m_dir.Path() + "/pw").c_str(), 0644);
    // The tool checks the files before it starts the bridge, and the library's Start
    // checks them again for hosts that run their own hub: both name the file.
    struct Case {
        std::string strElements;
        std::string strTool;     // what `coopkit bridge` says
        std::string strLibrary;  // the status line of CBridge::Start
    };
    const std::string strDir = m_dir.Path();
    const Case aCases[] = {
        {"<Tls ca=\"none.pem\"/>", "Tls ca " + strDir + "/none.pem: No such file",
         "TLS CA file " + strDir + "/none.pem: No such file"},
        {"<Tls ca=\"ca.pem\" cert=\"c.pem\" key=\"c.key\"/>",
         "Tls cert " + strDir + "/c.pem: No such file",
         "TLS certificate file " + strDir + "/c.pem: No such file"},
        {"<Auth user=\"a\" passwordFile=\"nopw\"/>",
         "Auth passwordFile " + strDir + "/nopw: No such file",
         "password file " + strDir + "/nopw: No such file"},
    };
    std::vector<std::string> vecTool = SplitCommand(COOPKIT_TOOL_COMMAND);
    for (const Case& stCase : aCases) {
        STDeviceConfig stA = Device("a", "b", 1);
        stA.strElements += stCase.strElements + "\n";
        const std::string strConfig = WriteDeviceConfig(strDir, stA);
        std::vector<std::string> vecArgs = vecTool;
        vecArgs.insert(vecArgs.end(), {"bridge", "--config", strConfig});
        coopkit_testing::SubprocessResult stRun =
            coopkit_testing::RunSubprocess(vecArgs, "", 20000);
        // A configuration that cannot run is a configuration error (2): a service
        // manager does not restart it in a loop.
        EXPECT_EQ(stRun.nExit, 2) << stCase.strElements << "\n" << stRun.strErr;
        EXPECT_NE(stRun.strErr.find(stCase.strTool), std::string::npos) << stRun.strErr;
        EXPECT_EQ(stRun.strOut.find("broker connected"), std::string::npos);

        coopkit_bridge::STBridgeConfig_ stConfig;
        std::string strError;
        ASSERT_TRUE(coopkit_bridge::BridgeLoadConfig(strConfig, &stConfig, &strError)) << strError;
        CCommSocketS hub;
        hub.SetPortId(stA.nHubPort);
        std::string strLines;
        coopkit_bridge::CBridge bridge;
        bridge.SetStatusSink(
            [](const char* lpszLine, void* pUser) {
                *static_cast<std::string*>(pUser) += std::string(lpszLine) + "\n";
            },
            &strLines);
        ASSERT_TRUE(bridge.Attach(&hub, stConfig, &strError)) << strError;
        EXPECT_FALSE(bridge.Start()) << stCase.strElements;
        EXPECT_NE(strLines.find(stCase.strLibrary), std::string::npos) << strLines;
        bridge.Detach();
    }
    // The password file is there but readable by all: the bridge runs and says so.
    STDeviceConfig stA = Device("a", "b", 1);
    stA.strElements += "<Auth user=\"a\" passwordFile=\"pw\"/>\n";
    CBridgeProcess* pA = Bridge(stA);
    ASSERT_TRUE(pA->Start()) << pA->Err();
    EXPECT_TRUE(WaitErr(
        pA, "warning: password file " + m_dir.Path() + "/pw can be read by every user (mode 0644)",
        5000))
        << pA->Err();
    EXPECT_EQ(pA->Stop(), 0);
}

// A broker whose certificate is signed by the right CA but made out to another name:
// reported as a host-name mismatch, not as a possibly wrong CA. The handshake may end in
// the bridge's loop or, when the broker answers at once, inside the connect call; the
// second bridge is made to meet the latter every time.
TEST_F(BridgeBrokers, TlsHostNameMismatchIsNamed) {
    const std::string strDir = m_dir.Path();
    const std::string kOpenssl = "/usr/bin/openssl";
    WriteFile(strDir + "/san.cnf", "subjectAltName=DNS:other.example\n");
    const std::vector<std::vector<std::string>> vecSteps = {
        {kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", strDir + "/ca.key", "-out", strDir + "/ca.pem", "-days", "2", "-subj",
         "/CN=coopkit test ca"},
        {kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", strDir + "/server.key", "-out", strDir + "/server.csr", "-subj",
         "/CN=other.example"},
        {kOpenssl, "x509", "-req", "-in", strDir + "/server.csr", "-CA", strDir + "/ca.pem",
         "-CAkey", strDir + "/ca.key", "-CAcreateserial", "-out", strDir + "/server.pem", "-days",
         "2", "-extfile", strDir + "/san.cnf"},
    };
    for (const auto& vecStep : vecSteps) {
        coopkit_testing::SubprocessResult stResult = coopkit_testing::RunSubprocess(vecStep);
        ASSERT_EQ(stResult.nExit, 0) << vecStep[1] << ": " << stResult.strErr;
    }
    CBroker broker(strDir, "cafile " + strDir + "/ca.pem\ncertfile " + strDir +
                               "/server.pem\nkeyfile " + strDir + "/server.key\n");
    ASSERT_TRUE(broker.Start());
    bool bQuickToo = true;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    bQuickToo = false;  // a preloaded library cannot come before the sanitizer's runtime
#endif
    if (std::string(COOPKIT_TOOL_COMMAND).find('|') != std::string::npos) bQuickToo = false;
    for (const char* lpszDevice : {"a", "c"}) {
        const bool bQuick = lpszDevice[0] == 'c';
        if (bQuick && !bQuickToo) continue;
        SCOPED_TRACE(bQuick ? "handshake ends inside the connect call" : "as it comes");
        STDeviceConfig stA = Device(lpszDevice, "b", broker.Port());
        stA.strElements += "<Tls ca=\"ca.pem\"/>\n";
        CBridgeProcess* pA = Bridge(stA);
        if (bQuick) setenv("LD_PRELOAD", COOPKIT_QUICK_TLS_LIBRARY, 1);
        const bool bStarted = pA->Start();
        unsetenv("LD_PRELOAD");
        ASSERT_TRUE(bStarted) << pA->Err();
        ASSERT_TRUE(WaitErr(pA, "cannot connect", 20000)) << pA->Err();
        EXPECT_NE(pA->Err().find("not made out to host name 127.0.0.1"), std::string::npos)
            << pA->Err();
        EXPECT_EQ(pA->Err().find("signed by CA"), std::string::npos) << pA->Err();
        EXPECT_EQ(pA->Stop(), 0);
    }
}

}  // namespace
}  // namespace coopkit_bridge_test
