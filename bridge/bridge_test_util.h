// Helpers of the bridge's end-to-end tests: a mosquitto broker of the test's own,
// bridge processes (the coopkit tool), local IPC clients that record what they get.
#ifndef COOPKIT_BRIDGE_BRIDGE_TEST_UTIL_H_
#define COOPKIT_BRIDGE_BRIDGE_TEST_UTIL_H_

#include <arpa/inet.h>
#include <ctype.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_internal.h"
#include "bridge/checksum.h"
#include "coopkit/coopkit.h"
#include "testing/free_port.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace coopkit_bridge_test {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

inline bool FileExists(const std::string& strPath) {
    return access(strPath.c_str(), X_OK) == 0;
}

inline void WriteFile(const std::string& strPath, const std::string& strText) {
    FILE* pFile = fopen(strPath.c_str(), "wb");
    if (pFile == nullptr) return;
    fwrite(strText.data(), 1, strText.size(), pFile);
    fclose(pFile);
}

// Polls the condition every 10 ms until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& fnDone, int nTimeoutMs) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline bool PortAnswers(int nPort) {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (nSocket < 0) return false;
    struct sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(nPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bOk = connect(nSocket, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) == 0;
    close(nSocket);
    return bOk;
}

// The words that run a program of this build (the emulator first when cross-built).
inline std::vector<std::string> SplitCommand(const std::string& strJoined) {
    std::vector<std::string> vecWords;
    std::stringstream stream(strJoined);
    std::string strWord;
    while (std::getline(stream, strWord, '|')) {
        if (!strWord.empty()) vecWords.push_back(strWord);
    }
    // The spawn helper takes a path, not a name to look up: find the emulator.
    if (!vecWords.empty() && vecWords[0].find('/') == std::string::npos) {
        const char* lpszPath = getenv("PATH");
        std::stringstream dirs(lpszPath ? lpszPath : "/usr/bin:/bin");
        std::string strDir;
        while (std::getline(dirs, strDir, ':')) {
            if (FileExists(strDir + "/" + vecWords[0])) {
                vecWords[0] = strDir + "/" + vecWords[0];
                break;
            }
        }
    }
    return vecWords;
}

// Counts lines holding the needle in the child's output, reading it for up to
// nTimeoutMs until there are at least unCount.
inline bool WaitLineCount(coopkit_testing::CProcess* pProc, const std::string& strNeedle,
                          size_t unCount, int nTimeoutMs) {
    auto fnCount = [&] {
        size_t unSeen = 0, unPos = 0;
        while ((unPos = pProc->Out().find(strNeedle, unPos)) != std::string::npos) {
            ++unSeen;
            unPos += strNeedle.size();
        }
        return unSeen;
    };
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (fnCount() < unCount) {
        if (std::chrono::steady_clock::now() > tEnd) return false;
        pProc->WaitForLine("\x01 no such line", 20);
    }
    return true;
}

// The counts of the last "stats ..." line in the text.
inline std::map<std::string, unsigned long long> ParseStats(const std::string& strOut) {
    std::map<std::string, unsigned long long> mapStats;
    size_t unPos = strOut.rfind("stats ");
    if (unPos == std::string::npos) return mapStats;
    std::string strLine = strOut.substr(unPos, strOut.find('\n', unPos) - unPos);
    std::stringstream stream(strLine.substr(6));
    std::string strField;
    while (stream >> strField) {
        size_t unEq = strField.find('=');
        // Counts only ("oldest=3s" is 3); "broker=HOST:PORT" is text (StatsField).
        if (unEq != std::string::npos && unEq + 1 < strField.size() &&
            isdigit(static_cast<unsigned char>(strField[unEq + 1])) &&
            strField.find(':', unEq) == std::string::npos) {
            mapStats[strField.substr(0, unEq)] = std::stoull(strField.substr(unEq + 1));
        }
    }
    return mapStats;
}

// A data message as a bridge sends it (the wire's properties and checksum), to
// stand in for a device in a test. vecChange replaces properties by name (an empty
// value removes one) or adds new ones (a name led by '+' is added as another
// property of that name); strTopic, when given, replaces the topic.
struct STHandFrame {
    std::string strSrc, strDst;
    uint32_t un32Target = 3;
    uint64_t un64Inc = 1;
    uint64_t un64Seq = 1;
    uint32_t un32MsgId = 1;
    uint32_t un32SrcId = 1;
    std::string strPayload = "injected";
    std::vector<std::pair<std::string, std::string>> vecChange;
    std::string strTopic;
    std::string strUser, strPassword;  // for a broker with access rules
};

inline coopkit_testing::SubprocessResult PublishAsBridge(int nPort, const STHandFrame& stFrame) {
    coopkit_bridge::STFrameHead_ stHead;
    stHead.strSrcDevice = stFrame.strSrc;
    stHead.strDstDevice = stFrame.strDst;
    stHead.un32Target = stFrame.un32Target;
    stHead.un64Incarnation = stFrame.un64Inc;
    stHead.un64Seq = stFrame.un64Seq;
    stHead.un32MsgId = stFrame.un32MsgId;
    stHead.un32SrcId = stFrame.un32SrcId;
    std::vector<std::pair<std::string, std::string>> vecProps = {
        {"v", "1"},
        {"inc", coopkit_bridge::BridgeHex64(stFrame.un64Inc)},
        {"seq", std::to_string(stFrame.un64Seq)},
        {"msgid", std::to_string(stFrame.un32MsgId)},
        {"src-id", std::to_string(stFrame.un32SrcId)},
        {"crc", coopkit_bridge::BridgeHex32(
                    coopkit_bridge::BridgeFrameChecksum(stHead, stFrame.strPayload))}};
    for (const auto& [strName, strValue] : stFrame.vecChange) {
        if (!strName.empty() && strName[0] == '+') {
            vecProps.emplace_back(strName.substr(1), strValue);
            continue;
        }
        bool bFound = false;
        for (auto it = vecProps.begin(); it != vecProps.end(); ++it) {
            if (it->first != strName) continue;
            bFound = true;
            if (strValue.empty()) {
                vecProps.erase(it);
            } else {
                it->second = strValue;
            }
            break;
        }
        if (!bFound) vecProps.emplace_back(strName, strValue);
    }
    std::vector<std::string> vecArgs = {
        "/usr/bin/mosquitto_pub",
        "-h",
        "127.0.0.1",
        "-p",
        std::to_string(nPort),
        "-V",
        "mqttv5",
        "-q",
        "1",
        "-t",
        stFrame.strTopic.empty()
            ? coopkit_bridge::BridgeDataTopic("coopkit", stFrame.strSrc, stFrame.strDst,
                                              stFrame.un32Target)
            : stFrame.strTopic,
        "-m",
        stFrame.strPayload};
    if (!stFrame.strUser.empty()) {
        vecArgs.insert(vecArgs.end(), {"-u", stFrame.strUser, "-P", stFrame.strPassword});
    }
    for (const auto& [strName, strValue] : vecProps) {
        vecArgs.insert(vecArgs.end(), {"-D", "publish", "user-property", strName, strValue});
    }
    return coopkit_testing::RunSubprocess(vecArgs);
}

inline std::string BridgeStatsText(const std::map<std::string, unsigned long long>& mapStats) {
    std::string strText;
    for (const auto& [strName, un64Value] : mapStats) {
        strText += " " + strName + "=" + std::to_string(un64Value);
    }
    return strText;
}

// One field of the last "stats ..." line as text ("" when absent).
inline std::string StatsField(const std::string& strOut, const std::string& strName) {
    size_t unPos = strOut.rfind("stats ");
    if (unPos == std::string::npos) return "";
    const std::string strLine = strOut.substr(unPos, strOut.find('\n', unPos) - unPos);
    const std::string strKey = " " + strName + "=";
    size_t unKey = strLine.find(strKey);
    if (unKey == std::string::npos) return "";
    unKey += strKey.size();
    return strLine.substr(unKey, strLine.find(' ', unKey) - unKey);
}

// The tables of a bridge store of layout 2 (the one before the receiving state moved
// to the protocol core), for tests that make such a file to be migrated.
constexpr const char* kBridgeLayout2Schema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE outbox(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device TEXT NOT NULL, target INTEGER NOT NULL, inc INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " src_id INTEGER NOT NULL, msg_id INTEGER NOT NULL, crc INTEGER NOT NULL,"
    " payload BLOB NOT NULL);"
    "CREATE INDEX outbox_stream ON outbox(device, target, inc, seq);"
    "CREATE INDEX outbox_device ON outbox(device, id);"
    "CREATE TABLE inbox(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " src_device TEXT NOT NULL, inc INTEGER NOT NULL, src_id INTEGER NOT NULL,"
    " target INTEGER NOT NULL, msg_id INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " crc INTEGER NOT NULL, received INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE INDEX inbox_target ON inbox(target, id);"
    "CREATE INDEX inbox_stream ON inbox(target, src_device, inc, seq);"
    "CREATE TABLE in_stream(src_device TEXT NOT NULL, inc INTEGER NOT NULL,"
    " target INTEGER NOT NULL, mark INTEGER NOT NULL, above TEXT NOT NULL,"
    " seen INTEGER NOT NULL, PRIMARY KEY(src_device, inc, target));"
    "CREATE TABLE aside(id INTEGER PRIMARY KEY AUTOINCREMENT, box TEXT NOT NULL,"
    " reason TEXT NOT NULL, at INTEGER NOT NULL, device TEXT NOT NULL, target INTEGER NOT NULL,"
    " inc INTEGER NOT NULL, seq INTEGER NOT NULL, src_id INTEGER NOT NULL,"
    " msg_id INTEGER NOT NULL, payload BLOB NOT NULL);";

// A broker of the test's own on a free loopback port, with its own persistence.
class CBroker {
  public:
    CBroker(const std::string& strDir, std::string strExtra = "")
        : m_strDir(strDir), m_nPort(coopkit_testing::FreeLoopbackPort()) {
        // An extra text that speaks of persistence sets it itself (a stock broker keeps
        // nothing: "persistence false"). One that holds its own listener names its port
        // "@PORT@" and keeps its place in the file (mosquitto's per-listener options
        // apply to the listener line above them).
        std::string strListener = "listener " + std::to_string(m_nPort) + " 127.0.0.1\n";
        const size_t unOwn = strExtra.find("@PORT@");
        if (unOwn != std::string::npos) {
            strExtra.replace(unOwn, 6, std::to_string(m_nPort));
            strListener.clear();
        }
        std::string strConf =
            strListener +
            (strExtra.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n"
                                                                   : "") +
            (strExtra.find("persistence ") == std::string::npos
                 ? "persistence true\npersistence_location " + strDir + "/broker-db/\n"
                 : std::string()) +
            "log_dest none\n" + strExtra;
        // Started as root, mosquitto would become another user who cannot write here.
        if (geteuid() == 0) strConf += "user root\n";
        mkdir((strDir + "/broker-db").c_str(), 0700);
        WriteFile(strDir + "/broker.conf", strConf);
    }
    ~CBroker() { Stop(); }

    bool Start() {
        m_pProc.reset(new coopkit_testing::CProcess);
        if (!m_pProc->Start({kMosquitto, "-c", m_strDir + "/broker.conf"})) return false;
        return WaitUntil([this] { return PortAnswers(m_nPort); }, 10000);
    }
    void Stop() {
        if (!m_pProc) return;
        m_pProc->Signal(SIGTERM);
        m_pProc->Wait(10000);
        m_pProc.reset();
    }
    void Kill9() {
        if (!m_pProc) return;
        m_pProc->Signal(SIGKILL);
        m_pProc->Wait(10000);
        m_pProc.reset();
    }
    // SIGHUP: the broker reads its access rules again.
    void Reload() {
        if (m_pProc) m_pProc->Signal(SIGHUP);
    }
    int Port() const { return m_nPort; }

  private:
    std::string m_strDir;
    int m_nPort;
    std::unique_ptr<coopkit_testing::CProcess> m_pProc;
};

// The bridge's configuration file for one device.
struct STDeviceConfig {
    std::string strDevice;
    int nHubPort = 0;
    int nBrokerPort = 0;
    std::string strStoreAttrs;  // extra attributes of <Store>
    std::string strStorePath;   // default DEVICE.db beside the configuration
    std::string strElements;    // Route, Open, Tls, Auth, Limits elements
};

inline std::string WriteDeviceConfig(const std::string& strDir, const STDeviceConfig& stConfig) {
    std::string strPath = strDir + "/" + stConfig.strDevice + ".xml";
    WriteFile(
        strPath,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Bridge device=\"" + stConfig.strDevice +
            "\">\n  <Hub port=\"" + std::to_string(stConfig.nHubPort) +
            "\"/>\n  <Broker host=\"127.0.0.1\" port=\"" + std::to_string(stConfig.nBrokerPort) +
            "\" keepalive=\"5\"/>\n  <Store path=\"" +
            (stConfig.strStorePath.empty() ? stConfig.strDevice + ".db" : stConfig.strStorePath) +
            "\" " + stConfig.strStoreAttrs + "/>\n" + stConfig.strElements + "</Bridge>\n");
    return strPath;
}

// A bridge process: "coopkit bridge --config FILE --stats".
class CBridgeProcess {
  public:
    // vecWrapper, when given, runs the tool (its words come first, the tool's after).
    CBridgeProcess(const std::string& strToolCommand, const std::string& strConfig,
                   const std::vector<std::string>& vecWrapper = {})
        : m_vecTool(SplitCommand(strToolCommand)), m_strConfig(strConfig) {
        m_vecTool.insert(m_vecTool.begin(), vecWrapper.begin(), vecWrapper.end());
    }

    // Starts it and waits for its hub to listen.
    bool Start() {
        m_pProc.reset(new coopkit_testing::CProcess);
        std::vector<std::string> vecArgs = m_vecTool;
        vecArgs.insert(vecArgs.end(), {"bridge", "--config", m_strConfig, "--stats"});
        return m_pProc->Start(vecArgs) && m_pProc->WaitForLine(": hub 127.0.0.1:", 30000);
    }
    // Waits for the unCount-th broker connection of this process.
    bool WaitConnected(size_t unCount = 1, int nTimeoutMs = 30000) {
        return WaitLineCount(m_pProc.get(), "broker connected", unCount, nTimeoutMs);
    }
    // The counts now (SIGUSR1).
    std::map<std::string, unsigned long long> StatsNow() {
        size_t unBefore = CountLines("stats ");
        m_pProc->Signal(SIGUSR1);
        WaitLineCount(m_pProc.get(), "stats ", unBefore + 1, 10000);
        return ParseStats(m_pProc->Out());
    }
    // SIGTERM and the exit code; the final counts are in FinalStats.
    int Stop() {
        if (!m_pProc) return -1;
        m_pProc->Signal(SIGTERM);
        int nExit = m_pProc->Wait(30000);
        if (nExit < 0) {
            // Hung: its stacks say where, then it is killed so that nothing is left.
            fprintf(stderr, "bridge did not stop within 30 s; its threads:\n%s\n",
                    m_pProc->Stacks().c_str());
            m_pProc->Signal(SIGKILL);
            m_pProc->Wait(10000);
        }
        m_strLastOut = m_pProc->Out();
        m_strLastErr = m_pProc->Err();
        m_pProc.reset();
        return nExit;
    }
    void Kill9() {
        m_pProc->Signal(SIGKILL);
        m_pProc->Wait(10000);
        m_strLastErr = m_pProc->Err();
        m_pProc.reset();
    }
    std::map<std::string, unsigned long long> FinalStats() const {
        return ParseStats(m_strLastOut);
    }
    std::string Err() { return m_pProc ? m_pProc->Err() : m_strLastErr; }
    const std::string& Config() const { return m_strConfig; }
    std::string Out() { return m_pProc ? m_pProc->Out() : m_strLastOut; }
    coopkit_testing::CProcess* Proc() { return m_pProc.get(); }

  private:
    size_t CountLines(const std::string& strNeedle) {
        size_t unSeen = 0, unPos = 0;
        while ((unPos = m_pProc->Out().find(strNeedle, unPos)) != std::string::npos) {
            ++unSeen;
            unPos += strNeedle.size();
        }
        return unSeen;
    }

    std::vector<std::string> m_vecTool;
    std::string m_strConfig;
    std::unique_ptr<coopkit_testing::CProcess> m_pProc;
    std::string m_strLastOut, m_strLastErr;
};

// A message a local client received.
struct STGot {
    unsigned int unSrc;
    unsigned int unMsgId;
    std::string strPayload;
};

// Local clients in the test process; the receive callback has no context, so each
// slot has its own function.
constexpr int kSlots = 4;
inline std::mutex g_mutexGot;
inline std::vector<STGot> g_aGot[kSlots];

// Frames of one client that its hub read as one message, per slot.
inline size_t g_aunCarried[kSlots];

// The hub's wire has no length field: when a hub thread is held up (a busy machine),
// frames a client sent 20 ms apart are read as one message, which carries the later
// frames whole (a 12-byte header, then the payload) behind the first payload. The
// tests' payloads that can come several at a time are text, so a carried frame shows as
// a header of three small, non-zero words between two printable bytes. Each is recorded
// as the message it was and counted, so that a test checks the bridge, not the
// scheduler; a binary payload is never split.
inline bool Printable(char c) {
    return c >= 0x20 && c <= 0x7e;
}
inline bool CarriedHeaderAt(const std::string& strData, size_t unAt) {
    if (unAt == 0 || unAt + 12 >= strData.size()) return false;
    if (!Printable(strData[unAt - 1]) || !Printable(strData[unAt + 12])) return false;
    for (size_t unWord = 0; unWord < 3; ++unWord) {
        const unsigned char* p =
            reinterpret_cast<const unsigned char*>(&strData[unAt + unWord * 4]);
        if (p[2] != 0 || p[3] != 0 || (p[0] == 0 && p[1] == 0)) return false;
    }
    return true;
}

template <int N>
void OnGot(unsigned int unSrc, unsigned int unMsgId, void* pData, unsigned int unLen) {
    std::string strData = pData ? std::string(static_cast<const char*>(pData), unLen) : "";
    std::lock_guard<std::mutex> lock(g_mutexGot);
    size_t unStart = 0;
    for (size_t unAt = 1; unAt + 12 < strData.size(); ++unAt) {
        if (!CarriedHeaderAt(strData, unAt)) continue;
        g_aGot[N].push_back({unSrc, unMsgId, strData.substr(unStart, unAt - unStart)});
        memcpy(&unMsgId, &strData[unAt + 8], 4);
        unStart = unAt + 12;
        unAt += 12;
        ++g_aunCarried[N];
    }
    g_aGot[N].push_back({unSrc, unMsgId, strData.substr(unStart)});
}

inline PFN_IpcReceiveDataCb SlotCallback(int nSlot) {
    static const PFN_IpcReceiveDataCb s_aCb[kSlots] = {OnGot<0>, OnGot<1>, OnGot<2>, OnGot<3>};
    return s_aCb[nSlot];
}

inline void ClearGot() {
    std::lock_guard<std::mutex> lock(g_mutexGot);
    for (auto& vecGot : g_aGot) vecGot.clear();
    for (size_t& unCarried : g_aunCarried) unCarried = 0;
}

inline size_t CarriedCount(int nSlot) {
    std::lock_guard<std::mutex> lock(g_mutexGot);
    return g_aunCarried[nSlot];
}

inline std::vector<STGot> Got(int nSlot) {
    std::lock_guard<std::mutex> lock(g_mutexGot);
    return g_aGot[nSlot];
}

inline size_t GotCount(int nSlot) {
    std::lock_guard<std::mutex> lock(g_mutexGot);
    return g_aGot[nSlot].size();
}

class CLocalClient {
  public:
    CLocalClient(int nSlot, int nHubPort, unsigned int unId) {
        m_client.SetIpcId(static_cast<int>(unId));
        m_client.SetPortId(nHubPort);
        m_client.SetIpAddr("127.0.0.1");
        m_client.SetReceiveDataCb(SlotCallback(nSlot));
    }
    ~CLocalClient() { m_client.Stop(); }
    bool Start() {
        return m_client.Start() && WaitUntil([this] { return m_client.IsConnect(0); }, 10000);
    }
    // Queued even while the hub is away; the client sends it once connected.
    bool Send(unsigned int unDst, unsigned int unMsgId, const std::string& strPayload) {
        return m_client.PostMsg(unDst, unMsgId, strPayload.empty() ? nullptr : strPayload.data(),
                                static_cast<unsigned int>(strPayload.size()), true) == 1;
    }
    void Stop() { m_client.Stop(); }

  private:
    CCommSocketC m_client;
};

#ifdef COOPKIT_TOOL_COMMAND
// Two devices, a and b, on a broker of the test's own: their configurations (the
// elements each derived test names) and the bridge processes a test starts, all
// stopped and removed with the test.
class CTwoDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!FileExists(kMosquitto))
            GTEST_SKIP() << kMosquitto << " is missing (apt-get install mosquitto)";
        ClearGot();
        m_pBroker.reset(new CBroker(m_dir.Path(), BrokerExtra()));
        ASSERT_TRUE(m_pBroker->Start()) << "broker did not start";
        m_stA.strDevice = "a";
        m_stA.nHubPort = coopkit_testing::FreeLoopbackPort();
        m_stA.nBrokerPort = m_pBroker->Port();
        m_stA.strElements = ElementsA();
        m_stB = m_stA;
        m_stB.strDevice = "b";
        m_stB.nHubPort = coopkit_testing::FreeLoopbackPort();
        m_stB.strElements = ElementsB();
    }
    virtual std::string BrokerExtra() { return ""; }
    virtual std::string ElementsA() = 0;
    virtual std::string ElementsB() = 0;

    CBridgeProcess* Bridge(const STDeviceConfig& stConfig,
                           const std::vector<std::string>& vecWrapper = {}) {
        m_vecBridges.emplace_back(new CBridgeProcess(
            COOPKIT_TOOL_COMMAND, WriteDeviceConfig(m_dir.Path(), stConfig), vecWrapper));
        return m_vecBridges.back().get();
    }

    // Both devices' bridges as processes, started and connected to the broker; false
    // (with their output reported) when either is not.
    bool StartBoth(CBridgeProcess** ppA, CBridgeProcess** ppB) {
        CBridgeProcess* pA = *ppA = Bridge(m_stA);
        CBridgeProcess* pB = *ppB = Bridge(m_stB);
        if (pA->Start() && pB->Start() && pA->WaitConnected() && pB->WaitConnected()) return true;
        ADD_FAILURE() << "bridges did not start and connect:\n" << pA->Err() << pB->Err();
        return false;
    }

    coopkit_testing::TempDir m_dir;
    std::unique_ptr<CBroker> m_pBroker;
    STDeviceConfig m_stA, m_stB;
    std::vector<std::unique_ptr<CBridgeProcess>> m_vecBridges;
};
#endif  // COOPKIT_TOOL_COMMAND

}  // namespace coopkit_bridge_test

#endif  // COOPKIT_BRIDGE_BRIDGE_TEST_UTIL_H_
