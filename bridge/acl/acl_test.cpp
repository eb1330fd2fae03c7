// The broker ACL shipped in this folder, on a real mosquitto broker: every device logs in
// with its own name, and the topic carries the source device, so the broker refuses a
// device that speaks as another, and no forged message can stop a device's frames.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge_test_util.h"

namespace coopkit_bridge_test {
namespace {

#ifndef COOPKIT_TOOL_COMMAND
#error "COOPKIT_TOOL_COMMAND names the coopkit tool"
#endif
#ifndef COOPKIT_ACL_DIR
#error "COOPKIT_ACL_DIR names the folder of the example ACL"
#endif

constexpr const char* kPasswd = "/usr/bin/mosquitto_passwd";
constexpr const char* kSub = "/usr/bin/mosquitto_sub";
constexpr unsigned int kTarget = 3;     // the open client on south
constexpr unsigned int kToSouth = 501;  // a route to it

std::string ReadText(const std::string& strPath) {
    std::ifstream in(strPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Password(const std::string& strUser) {
    return "pw-" + strUser + "-7f3a";
}

// The example broker settings as an operator puts them in place: the example ACL file
// and the password file strPasswd at the paths it names, its listener edited to
// strOwnListener (loopback, without TLS: the certificate lines go), and strAppended, a
// listener of the operator's own, added after everything else. A file that brings no
// listener gets strOwnListener added there as well, as its only one.
std::string ExampleSettings(const std::string& strPasswd, const std::string& strOwnListener,
                            const std::string& strAppended) {
    std::istringstream in(ReadText(std::string(COOPKIT_ACL_DIR) + "/mosquitto.conf"));
    std::string strLine, strOut;
    bool bListener = false;
    while (std::getline(in, strLine)) {
        if (strLine.empty() || strLine[0] == '#') continue;
        if (strLine.rfind("password_file ", 0) == 0) {
            strLine = "password_file " + strPasswd;
        } else if (strLine.rfind("acl_file ", 0) == 0) {
            strLine = std::string("acl_file ") + COOPKIT_ACL_DIR + "/mosquitto.acl";
        } else if (strLine.rfind("listener ", 0) == 0) {
            strLine = strOwnListener;
            bListener = true;
        } else if (strLine.rfind("certfile ", 0) == 0 || strLine.rfind("keyfile ", 0) == 0) {
            continue;
        }
        strOut += strLine + "\n";
    }
    if (!bListener) strOut += strOwnListener + "\n";
    return strOut + strAppended;
}

std::string LoopbackListener(int nPort) {
    return "listener " + std::to_string(nPort) + " 127.0.0.1";
}

// Devices north and south exchange frames; east is a third device with credentials of
// its own, the one that tries to speak as north. fleetview is the backend user.
class ExampleAcl : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* lpszTool : {kMosquitto, kPasswd, kSub, "/usr/bin/mosquitto_pub"}) {
            if (!FileExists(lpszTool)) GTEST_SKIP() << lpszTool << " is missing (mosquitto)";
        }
        ClearGot();
        const std::string strPasswd = m_dir.Path() + "/broker.passwd";
        WriteFile(strPasswd, "");
        for (const char* lpszUser : {"north", "south", "east", "fleetview"}) {
            coopkit_testing::SubprocessResult stRun = coopkit_testing::RunSubprocess(
                {kPasswd, "-b", strPasswd, lpszUser, Password(lpszUser)});
            ASSERT_EQ(stRun.nExit, 0) << stRun.strErr;
            WriteFile(m_dir.Path() + "/" + lpszUser + ".pw", Password(lpszUser) + "\n");
        }
        // The operator adds a listener for local clients at the end, with its own
        // use_username_as_clientid line as the example asks; the impostor comes in there.
        m_nOperatorPort = coopkit_testing::FreeLoopbackPort();
        const std::string strSettings = ExampleSettings(
            strPasswd, "listener @PORT@ 127.0.0.1",
            LoopbackListener(m_nOperatorPort) + "\nuse_username_as_clientid true\n");
        ASSERT_EQ(OptionBeforeAnyListener(strSettings), "")
            << "mosquitto.conf sets a listener option before any listener:\n"
            << strSettings;
        m_pBroker.reset(new CBroker(m_dir.Path(), strSettings));
        ASSERT_TRUE(m_pBroker->Start()) << "broker did not start";
        ASSERT_TRUE(WaitUntil([this] { return PortAnswers(m_nOperatorPort); }, 10000));
    }

    // mosquitto applies a listener option to the listener line above it; one above
    // every listener makes it open a default listener on port 1883 of every address
    // (which this test does not start) and leaves the operator's listener without it.
    static std::string OptionBeforeAnyListener(const std::string& strSettings) {
        std::istringstream in(strSettings);
        std::string strLine;
        while (std::getline(in, strLine)) {
            if (strLine.rfind("listener ", 0) == 0) return "";
            if (strLine.rfind("use_username_as_clientid", 0) == 0) return strLine;
        }
        return "";
    }

    // A bridge for device strDevice that logs in as strUser, on the example's own
    // listener or (bOperatorListener) on the one the operator added.
    CBridgeProcess* Bridge(const std::string& strDevice, const std::string& strUser, int* pHubPort,
                           bool bOperatorListener = false) {
        STDeviceConfig stConfig;
        stConfig.strDevice = strDevice;
        stConfig.nHubPort = coopkit_testing::FreeLoopbackPort();
        stConfig.nBrokerPort = bOperatorListener ? m_nOperatorPort : m_pBroker->Port();
        stConfig.strElements =
            "<Route id=\"" + std::to_string(kToSouth) + "\" device=\"south\" target=\"" +
            std::to_string(kTarget) + "\"/>\n<Open id=\"" + std::to_string(kTarget) +
            "\"/>\n<Auth user=\"" + strUser + "\" passwordFile=\"" + strUser + ".pw\"/>\n";
        if (strDevice == "south") {
            stConfig.strElements = "<Open id=\"" + std::to_string(kTarget) + "\"/>\n<Auth user=\"" +
                                   strUser + "\" passwordFile=\"" + strUser + ".pw\"/>\n";
        }
        // Two configurations for one device name (the impostor's) need two files.
        std::string strDir = m_dir.Path() + "/" + strUser + "-as-" + strDevice;
        mkdir(strDir.c_str(), 0700);
        WriteFile(strDir + "/" + strUser + ".pw", Password(strUser) + "\n");
        *pHubPort = stConfig.nHubPort;
        m_vecBridges.emplace_back(
            new CBridgeProcess(COOPKIT_TOOL_COMMAND, WriteDeviceConfig(strDir, stConfig)));
        return m_vecBridges.back().get();
    }

    // `coopkit bridge --check --probe` on the configuration of a bridge made above.
    static coopkit_testing::SubprocessResult Probe(const CBridgeProcess* pBridge) {
        std::vector<std::string> vecArgs = SplitCommand(COOPKIT_TOOL_COMMAND);
        for (const char* lpszArg : {"bridge", "--check"}) vecArgs.push_back(lpszArg);
        vecArgs.push_back(pBridge->Config());
        vecArgs.push_back("--probe");
        return coopkit_testing::RunSubprocess(vecArgs);
    }

    // mosquitto_pub as strUser, QoS 1, on port nPort; its standard error names a refusal.
    coopkit_testing::SubprocessResult PublishAs(const std::string& strUser,
                                                const std::string& strTopic, bool bRetain,
                                                int nPort) {
        std::vector<std::string> vecArgs = {"/usr/bin/mosquitto_pub",
                                            "-h",
                                            "127.0.0.1",
                                            "-p",
                                            std::to_string(nPort),
                                            "-V",
                                            "mqttv5",
                                            "-u",
                                            strUser,
                                            "-P",
                                            Password(strUser),
                                            "-q",
                                            "1",
                                            "-t",
                                            strTopic,
                                            "-m",
                                            "{\"state\":\"online\"}"};
        if (bRetain) vecArgs.push_back("-r");
        return coopkit_testing::RunSubprocess(vecArgs);
    }

    // mosquitto_pub as strUser (MQTT 5, QoS 1): a data message from strSrc to client
    // kTarget on south, numbered far ahead of anything sent, whose properties are all
    // well formed and whose checksum matches (so only the source can give it away).
    coopkit_testing::SubprocessResult Forge(const std::string& strUser, const std::string& strSrc,
                                            const std::string& strPayload) {
        STHandFrame stFrame;
        stFrame.strSrc = strSrc;
        stFrame.strDst = "south";
        stFrame.un32Target = kTarget;
        stFrame.un64Inc = 0x5eed5eed5eed5eedULL;
        stFrame.un64Seq = 9223372036854775807ULL;
        stFrame.un32MsgId = 100;
        stFrame.un32SrcId = 7;
        stFrame.strPayload = strPayload;
        stFrame.vecChange = {{"floor", std::to_string(stFrame.un64Seq)}};
        stFrame.strUser = strUser;
        stFrame.strPassword = Password(strUser);
        return PublishAsBridge(m_pBroker->Port(), stFrame);
    }

    // The retained state of the device, as the backend user reads it.
    std::string StateSeenByBackend(const std::string& strDevice) {
        return coopkit_testing::RunSubprocess(
                   {kSub, "-h", "127.0.0.1", "-p", std::to_string(m_pBroker->Port()), "-V",
                    "mqttv5", "-u", "fleetview", "-P", Password("fleetview"), "-t",
                    "coopkit/" + strDevice + "/$state", "-C", "1", "-W", "5"})
            .strOut;
    }

    // The payloads client kTarget on south got that begin with strFrom, in order.
    static std::vector<std::string> From(const std::string& strFrom) {
        std::vector<std::string> vec;
        for (const STGot& stGot : Got(0)) {
            if (stGot.strPayload.rfind(strFrom, 0) == 0) vec.push_back(stGot.strPayload);
        }
        return vec;
    }
    static std::vector<std::string> Numbered(const std::string& strFrom, int nFirst, int nEnd) {
        std::vector<std::string> vec;
        for (int i = nFirst; i < nEnd; ++i) vec.push_back(strFrom + std::to_string(i));
        return vec;
    }

    coopkit_testing::TempDir m_dir;
    std::unique_ptr<CBroker> m_pBroker;
    int m_nOperatorPort = 0;
    std::vector<std::unique_ptr<CBridgeProcess>> m_vecBridges;
};

// East runs a bridge configured with north's name but its own credentials: the broker
// refuses every frame it publishes as north, gives it nothing addressed to north, keeps
// its will and heartbeat off north's state, and north's own session and frames go on.
// Both use the listener the operator appended (a session there named by its client
// identifier would be the impostor's to take).
TEST_F(ExampleAcl, DeviceClaimingAnotherNameIsRefused) {
    int nNorthHub = 0, nSouthHub = 0, nImpostorHub = 0;
    CBridgeProcess* pSouth = Bridge("south", "south", &nSouthHub);
    CBridgeProcess* pNorth = Bridge("north", "north", &nNorthHub, true);
    ASSERT_TRUE(pSouth->Start() && pNorth->Start()) << pSouth->Err() << pNorth->Err();
    ASSERT_TRUE(pSouth->WaitConnected() && pNorth->WaitConnected()) << pNorth->Err();
    CLocalClient target(0, nSouthHub, kTarget);
    ASSERT_TRUE(target.Start());

    CBridgeProcess* pImpostor = Bridge("north", "east", &nImpostorHub, true);
    ASSERT_TRUE(pImpostor->Start()) << pImpostor->Err();
    ASSERT_TRUE(pImpostor->WaitConnected()) << pImpostor->Err();
    CLocalClient fake(1, nImpostorHub, 7);
    CLocalClient real(2, nNorthHub, 7);
    ASSERT_TRUE(fake.Start() && real.Start());
    // Each of the impostor's frames goes once the one before was refused: two that its
    // hub read as one (a busy machine) would be one refusal.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(fake.Send(kToSouth, 100, "impostor-" + std::to_string(i)));
        ASSERT_TRUE(real.Send(kToSouth, 100, "north-" + std::to_string(i)));
        // The broker's refusal shows in the impostor's own counts.
        ASSERT_TRUE(WaitUntil([&] { return pImpostor->StatsNow()["rejected"] >= i + 1u; }, 30000))
            << pImpostor->Out() << pImpostor->Err();
    }
    ASSERT_TRUE(WaitUntil([] { return From("north-").size() >= 5; }, 30000)) << pSouth->Err();
    EXPECT_EQ(From("north-"), Numbered("north-", 0, 5));
    EXPECT_TRUE(From("impostor-").empty());

    // Killed, the impostor leaves a will on north's state topic, which the broker refuses
    // like any of its publishes: the backend still sees the real north online.
    pImpostor->Kill9();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string strState = StateSeenByBackend("north");
    EXPECT_NE(strState.find("online"), std::string::npos) << strState;
    EXPECT_EQ(strState.find("offline"), std::string::npos) << strState;

    // North kept its session throughout (one connection) and still gets through.
    ASSERT_TRUE(real.Send(kToSouth, 100, "north-5"));
    ASSERT_TRUE(WaitUntil([] { return From("north-").size() >= 6; }, 30000));
    EXPECT_EQ(From("north-"), Numbered("north-", 0, 6));
    EXPECT_EQ(pNorth->StatsNow()["rejected"], 0u);
    EXPECT_TRUE(WaitLineCount(pNorth->Proc(), "broker connected", 1, 100));
    EXPECT_FALSE(WaitLineCount(pNorth->Proc(), "broker connected", 2, 100)) << pNorth->Out();
    // Its probe at connect found the rules holding: no warning.
    EXPECT_EQ(pNorth->Err().find("warning: the broker"), std::string::npos) << pNorth->Err();
    EXPECT_EQ(pNorth->Stop(), 0);
    EXPECT_EQ(pSouth->Stop(), 0);
}

// East forges a frame of north's with mosquitto_pub, numbered far ahead and with a good
// checksum: on north's topic (the broker refuses it) and on its own topic (the broker
// takes it: east speaks as itself there, whatever the payload says). Neither reaches the
// client as north's, and north's later frames arrive, before and after the receiving
// bridge restarts.
TEST_F(ExampleAcl, ForgedMessagesCannotSilenceADevice) {
    int nNorthHub = 0, nSouthHub = 0;
    CBridgeProcess* pSouth = Bridge("south", "south", &nSouthHub);
    CBridgeProcess* pNorth = Bridge("north", "north", &nNorthHub);
    ASSERT_TRUE(pSouth->Start() && pNorth->Start()) << pSouth->Err() << pNorth->Err();
    ASSERT_TRUE(pSouth->WaitConnected() && pNorth->WaitConnected()) << pNorth->Err();
    CLocalClient target(0, nSouthHub, kTarget);
    CLocalClient real(2, nNorthHub, 7);
    ASSERT_TRUE(target.Start() && real.Start());
    ASSERT_TRUE(real.Send(kToSouth, 100, "north-0"));
    ASSERT_TRUE(WaitUntil([] { return From("north-").size() >= 1; }, 30000)) << pSouth->Err();

    coopkit_testing::SubprocessResult stOnNorth = Forge("east", "north", "forged-on-north");
    EXPECT_NE(stOnNorth.strErr.find("Not authorized"), std::string::npos)
        << "the broker took a publish on north's topic from east: " << stOnNorth.strErr;
    coopkit_testing::SubprocessResult stOnEast = Forge("east", "east", "forged-on-east");
    EXPECT_EQ(stOnEast.strErr.find("Not authorized"), std::string::npos) << stOnEast.strErr;
    EXPECT_EQ(stOnEast.nExit, 0) << stOnEast.strErr;

    for (int i = 1; i < 4; ++i) ASSERT_TRUE(real.Send(kToSouth, 100, "north-" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([] { return From("north-").size() >= 4; }, 30000)) << pSouth->Err();
    EXPECT_EQ(pSouth->Stop(), 0);
    ASSERT_TRUE(pSouth->Start()) << pSouth->Err();
    ASSERT_TRUE(pSouth->WaitConnected()) << pSouth->Err();
    for (int i = 4; i < 8; ++i) ASSERT_TRUE(real.Send(kToSouth, 100, "north-" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([] { return From("north-").size() >= 8; }, 30000)) << pSouth->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(From("north-"), Numbered("north-", 0, 8));
    EXPECT_TRUE(From("forged-on-north").empty());
    EXPECT_EQ(pNorth->Stop(), 0);
    EXPECT_EQ(pSouth->Stop(), 0);
}

// The viewer's user reads every device's state and can publish nothing: not a retained
// state or a data frame under its own name (which the devices' pattern would allow it as
// a device named fleetview), nor anything under a device's name.
TEST_F(ExampleAcl, ViewerUserOnlyReads) {
    ASSERT_EQ(PublishAs("north", "coopkit/north/$state", true, m_pBroker->Port()).nExit, 0);
    struct Case {
        const char* lpszTopic;
        bool bRetain;
    };
    const Case cases[] = {{"coopkit/fleetview/$state", true},
                          {"coopkit/fleetview/south/3", false},
                          {"coopkit/north/$state", true},
                          {"coopkit/north/south/3", false}};
    for (const Case& c : cases) {
        for (int nPort : {m_pBroker->Port(), m_nOperatorPort}) {
            coopkit_testing::SubprocessResult stPub =
                PublishAs("fleetview", c.lpszTopic, c.bRetain, nPort);
            EXPECT_NE(stPub.strErr.find("Not authorized"), std::string::npos)
                << "fleetview published on " << c.lpszTopic << " through port " << nPort << ": "
                << stPub.strErr;
        }
    }
    coopkit_testing::SubprocessResult stForged = Forge("fleetview", "fleetview", "from-viewer");
    EXPECT_NE(stForged.strErr.find("Not authorized"), std::string::npos) << stForged.strErr;
    EXPECT_NE(StateSeenByBackend("north").find("online"), std::string::npos);
    EXPECT_EQ(StateSeenByBackend("fleetview"), "");
}

// Asked before the first start, the broker of the example files lets a device's login
// neither publish as another device nor keep a session under another client identifier,
// on either listener.
TEST_F(ExampleAcl, ProbeFindsTheRulesHolding) {
    for (bool bOperatorListener : {false, true}) {
        int nHub = 0;
        coopkit_testing::SubprocessResult stProbe =
            Probe(Bridge("north", "north", &nHub, bOperatorListener));
        EXPECT_EQ(stProbe.nExit, 0) << bOperatorListener << " " << stProbe.strErr;
        EXPECT_EQ(stProbe.strOut, "config ok\n");
        EXPECT_EQ(stProbe.strErr.find("warning"), std::string::npos) << stProbe.strErr;
    }
}

// Brokers that let a device act as another: the probe names each hole (and no other)
// and exits 3, and a running bridge warns of a broker that takes its publish on another
// device's topic.
class LooseBroker : public ::testing::Test {
  protected:
    // A broker with strSettings (@PASSWD@: a password file with user north), a bridge
    // configuration for north (user north when bUser) with a route to south.
    std::string Start(const std::string& strSettings, bool bUser) {
        const std::string strDir = m_dir.Path() + "/" + std::to_string(++m_nRun);
        mkdir(strDir.c_str(), 0700);
        const std::string strPasswd = strDir + "/broker.passwd";
        WriteFile(strPasswd, "");
        EXPECT_EQ(coopkit_testing::RunSubprocess(
                      {"/usr/bin/mosquitto_passwd", "-b", strPasswd, "north", "pw-north"})
                      .nExit,
                  0);
        WriteFile(strDir + "/north.pw", "pw-north\n");
        std::string strConf = strSettings;
        for (size_t unAt; (unAt = strConf.find("@PASSWD@")) != std::string::npos;) {
            strConf.replace(unAt, 8, strPasswd);
        }
        m_pBroker.reset(new CBroker(strDir, strConf));
        if (!m_pBroker->Start()) return "";
        STDeviceConfig stConfig;
        stConfig.strDevice = "north";
        stConfig.nHubPort = coopkit_testing::FreeLoopbackPort();
        stConfig.nBrokerPort = m_pBroker->Port();
        stConfig.strElements = "<Route id=\"501\" device=\"south\" target=\"3\"/>\n";
        if (bUser) stConfig.strElements += "<Auth user=\"north\" passwordFile=\"north.pw\"/>\n";
        return WriteDeviceConfig(strDir, stConfig);
    }

    coopkit_testing::TempDir m_dir;
    int m_nRun = 0;
    std::unique_ptr<CBroker> m_pBroker;
};

TEST_F(LooseBroker, ProbeAndBridgeNameEachHole) {
    if (!FileExists(kMosquitto)) GTEST_SKIP() << "mosquitto is missing";
    const std::string strPublishHole = "publish on coopkit/south/~check/0";
    struct Case {
        const char* lpszName;
        std::string strSettings;
        bool bUser;
        bool bPublishHole;
        const char* lpszSessionHole;  // nullptr: none
    };
    const Case cases[] = {
        {"anonymous, no rules", "allow_anonymous true\n", false, true,
         "logs in without a user name"},
        {"rules, no use_username_as_clientid on the listener",
         "allow_anonymous false\npassword_file @PASSWD@\nacl_file " + std::string(COOPKIT_ACL_DIR) +
             "/mosquitto.acl\n",
         true, false, "takes the session of user north over"},
        {"sessions named by user, no rules",
         "listener @PORT@ 127.0.0.1\nuse_username_as_clientid true\nallow_anonymous "
         "false\npassword_file @PASSWD@\n",
         true, true, nullptr},
        {"the example, and a listener appended last without use_username_as_clientid",
         ExampleSettings("@PASSWD@", LoopbackListener(coopkit_testing::FreeLoopbackPort()),
                         "listener @PORT@ 127.0.0.1\n"),
         true, false, "takes the session of user north over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lpszName);
        const std::string strConfig = Start(c.strSettings, c.bUser);
        ASSERT_FALSE(strConfig.empty()) << "broker did not start";
        std::vector<std::string> vecArgs = SplitCommand(COOPKIT_TOOL_COMMAND);
        vecArgs.insert(vecArgs.end(), {"bridge", "--check", strConfig, "--probe"});
        coopkit_testing::SubprocessResult stProbe = coopkit_testing::RunSubprocess(vecArgs);
        EXPECT_EQ(stProbe.nExit, 3) << stProbe.strErr;
        EXPECT_EQ(stProbe.strErr.find(strPublishHole) != std::string::npos, c.bPublishHole)
            << stProbe.strErr;
        EXPECT_EQ(stProbe.strErr.find("client identifier coopkit-north") != std::string::npos,
                  c.lpszSessionHole != nullptr)
            << stProbe.strErr;
        if (c.lpszSessionHole != nullptr) {
            EXPECT_NE(stProbe.strErr.find(c.lpszSessionHole), std::string::npos) << stProbe.strErr;
        }
        if (c.bPublishHole) {
            // The bridge asks the same at each connection and says it on its status lines.
            CBridgeProcess bridge(COOPKIT_TOOL_COMMAND, strConfig);
            ASSERT_TRUE(bridge.Start()) << bridge.Err();
            EXPECT_TRUE(WaitUntil(
                [&] {
                    bridge.Proc()->WaitForLine("\x01 no such line", 20);
                    return bridge.Err().find(strPublishHole) != std::string::npos;
                },
                30000))
                << bridge.Err();
            EXPECT_EQ(bridge.Stop(), 0);
        }
        m_pBroker.reset();
    }
}

}  // namespace
}  // namespace coopkit_bridge_test
