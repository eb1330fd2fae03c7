// Helpers of the backend's end-to-end tests: an ingest process (the coopkit tool),
// devices that send numbered frames to the backend through real bridges, and the
// check that every frame became exactly one row.
#ifndef COOPKIT_INGEST_INGEST_TEST_UTIL_H_
#define COOPKIT_INGEST_INGEST_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_test_util.h"
#include "ingest/pg_server_test_util.h"

namespace coopkit_ingest_test {

using namespace coopkit_bridge_test;

// The local identifier that stands for target 7 of the backend on every device.
constexpr unsigned int kToBackend = 600;

// "coopkit ingest ... --stats" as a process.
class CIngestProcess {
  public:
    CIngestProcess(const std::string& strDb, int nBrokerPort,
                   std::vector<std::string> vecExtra = {})
        : m_vecArgs(SplitCommand(COOPKIT_TOOL_COMMAND)) {
        m_vecArgs.insert(m_vecArgs.end(), {"ingest", "--db", strDb, "--broker",
                                           "127.0.0.1:" + std::to_string(nBrokerPort), "--stats",
                                           "--heartbeat", "2"});
        m_vecArgs.insert(m_vecArgs.end(), vecExtra.begin(), vecExtra.end());
    }
    // Starts it; with bServe, waits until it serves the partition and is connected.
    bool Start(bool bServe = true) {
        m_pProc.reset(new coopkit_testing::CProcess);
        if (!m_pProc->Start(m_vecArgs)) return false;
        return !bServe || (m_pProc->WaitForLine("serving the partition", 30000) &&
                           WaitLineCount(m_pProc.get(), "broker connected", 1, 30000));
    }
    void Kill9() {
        if (!m_pProc) return;
        m_pProc->Signal(SIGKILL);
        m_pProc->Wait(10000);
        m_strLastOut = m_pProc->Out();
        m_strLastErr = m_pProc->Err();
        m_pProc.reset();
    }
    int Stop() {
        if (!m_pProc) return -1;
        m_pProc->Signal(SIGTERM);
        const int nExit = m_pProc->Wait(30000);
        m_strLastOut = m_pProc->Out();
        m_strLastErr = m_pProc->Err();
        m_pProc.reset();
        return nExit;
    }
    int Wait(int nTimeoutMs) { return m_pProc ? m_pProc->Wait(nTimeoutMs) : -1; }
    // The counts now (SIGUSR1).
    std::map<std::string, unsigned long long> StatsNow() {
        const size_t unBefore = Count("stats ");
        m_pProc->Signal(SIGUSR1);
        WaitLineCount(m_pProc.get(), "stats ", unBefore + 1, 10000);
        return ParseStats(m_pProc->Out());
    }
    bool WaitErrLine(const std::string& strNeedle, int nTimeoutMs) {
        return WaitUntil(
            [&] {
                m_pProc->WaitForLine("\x01 no such line", 10);
                return m_pProc->Err().find(strNeedle) != std::string::npos;
            },
            nTimeoutMs);
    }
    coopkit_testing::CProcess* Proc() { return m_pProc.get(); }
    std::string Out() { return m_pProc ? m_pProc->Out() : m_strLastOut; }
    std::string Err() { return m_pProc ? m_pProc->Err() : m_strLastErr; }

  private:
    size_t Count(const std::string& strNeedle) {
        size_t unSeen = 0, unPos = 0;
        while ((unPos = m_pProc->Out().find(strNeedle, unPos)) != std::string::npos) {
            ++unSeen;
            unPos += strNeedle.size();
        }
        return unSeen;
    }

    std::vector<std::string> m_vecArgs;
    std::unique_ptr<coopkit_testing::CProcess> m_pProc;
    std::string m_strLastOut, m_strLastErr;
};

// A device: a bridge process with a local client that sends "DEVICE-N" payloads to
// the backend's target 7 through partition strPartition.
class CDevice {
  public:
    CDevice(const std::string& strDir, const std::string& strName, int nBrokerPort, int nSlot,
            const std::string& strPartition = "backend-0")
        : m_strName(strName) {
        m_stConfig.strDevice = strName;
        m_stConfig.nHubPort = coopkit_testing::FreeLoopbackPort();
        m_stConfig.nBrokerPort = nBrokerPort;
        m_stConfig.strElements = "<Route id=\"" + std::to_string(kToBackend) + "\" device=\"" +
                                 strPartition + "\" target=\"7\"/>\n<Open id=\"3\"/>\n";
        m_pBridge.reset(
            new CBridgeProcess(COOPKIT_TOOL_COMMAND, WriteDeviceConfig(strDir, m_stConfig)));
        m_pClient.reset(new CLocalClient(nSlot, m_stConfig.nHubPort, 3));
    }
    bool Start() { return m_pBridge->Start() && m_pBridge->WaitConnected() && m_pClient->Start(); }
    // Sends "NAME-<first>" .. "NAME-<first+count-1>", one each nEveryMs.
    // Each frame is posted once the bridge has stored the one before: the hub's wire has
    // no length field, so two frames that wait in its socket together (a busy machine,
    // a sanitizer build) would be read as one message, which is not what these tests
    // are about.
    void Send(int nFirst, int nCount, int nEveryMs) {
        unsigned long long un64Stored = m_pBridge->StatsNow()["stored"];
        for (int i = nFirst; i < nFirst + nCount; ++i) {
            m_pClient->Send(kToBackend, 1, m_strName + "-" + std::to_string(i));
            ++m_nSent;
            WaitUntil(
                [&] {
                    const unsigned long long un64Now = m_pBridge->StatsNow()["stored"];
                    if (un64Now <= un64Stored) return false;
                    un64Stored = un64Now;
                    return true;
                },
                10000);
            if (nEveryMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nEveryMs));
        }
    }
    int Sent() const { return m_nSent; }
    // Every frame confirmed by the backend: nothing held, nothing awaiting a receipt.
    bool WaitDrained(int nTimeoutMs) {
        return WaitUntil(
            [&] {
                auto mapStats = m_pBridge->StatsNow();
                return mapStats["outbox"] == 0 && mapStats["awaiting"] == 0;
            },
            nTimeoutMs);
    }
    CBridgeProcess* Bridge() { return m_pBridge.get(); }
    const std::string& Name() const { return m_strName; }

  private:
    std::string m_strName;
    STDeviceConfig m_stConfig;
    std::unique_ptr<CBridgeProcess> m_pBridge;
    std::unique_ptr<CLocalClient> m_pClient;
    std::atomic<int> m_nSent{0};
};

// The rows' payloads and how often each is there, read with nRows lines of "payload".
inline std::map<std::string, int> CountPayloads(const std::string& strLines) {
    std::map<std::string, int> mapCount;
    std::stringstream stream(strLines);
    std::string strLine;
    while (std::getline(stream, strLine)) {
        if (!strLine.empty()) ++mapCount[strLine];
    }
    return mapCount;
}

// Every "DEVICE-i" for i in [0, nCount) exactly once, and nothing else of that device.
inline void ExpectEachOnce(const std::map<std::string, int>& mapCount, const std::string& strDevice,
                           int nCount) {
    int nMine = 0;
    for (const auto& [strPayload, nTimes] : mapCount) {
        if (strPayload.rfind(strDevice + "-", 0) != 0) continue;
        ++nMine;
        EXPECT_EQ(nTimes, 1) << strPayload << " stored " << nTimes << " times";
    }
    for (int i = 0; i < nCount; ++i) {
        EXPECT_EQ(mapCount.count(strDevice + "-" + std::to_string(i)), 1u)
            << strDevice << "-" << i << " lost";
    }
    EXPECT_EQ(nMine, nCount) << strDevice;
}

}  // namespace coopkit_ingest_test

#endif  // COOPKIT_INGEST_INGEST_TEST_UTIL_H_
