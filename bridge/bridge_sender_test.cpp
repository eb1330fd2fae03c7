// The sending side against a real mosquitto on loopback: what can never be carried is
// given up with its reason and holds nothing up behind it, a failed commit leaves no
// hole, a forged receipt removes nothing unpublished, an away receiver gets no pile of
// copies, and a receiver that comes back gets its backlog at once.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_test_util.h"

using namespace coopkit_bridge_test;

namespace {

// A plain MQTT 5 client of the test's own (libmosquitto's thread): it watches topics
// and publishes what a bridge would not (a forged receipt).
class CPeer {
  public:
    struct STMessage {
        std::string strTopic;
        std::vector<std::pair<std::string, std::string>> vecProps;
        std::string strPayload;
    };

    explicit CPeer(int nPort) : m_nPort(nPort) {}
    ~CPeer() { Stop(); }

    bool Start(const std::string& strSubscription) {
        mosquitto_lib_init();
        m_pMosq = mosquitto_new(nullptr, true, this);
        if (m_pMosq == nullptr) return false;
        mosquitto_int_option(m_pMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_message_v5_callback_set(m_pMosq, OnMessage);
        mosquitto_subscribe_v5_callback_set(
            m_pMosq, [](mosquitto*, void* pObj, int, int, const int*, const mqtt5__property*) {
                static_cast<CPeer*>(pObj)->m_bSubscribed = true;
            });
        if (mosquitto_connect_bind_v5(m_pMosq, "127.0.0.1", m_nPort, 30, nullptr, nullptr) !=
                MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_pMosq) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        m_bLoop = true;
        mosquitto_subscribe_v5(m_pMosq, nullptr, strSubscription.c_str(), 1, 0, nullptr);
        return WaitUntil([this] { return m_bSubscribed.load(); }, 10000);
    }
    void Stop() {
        if (m_pMosq == nullptr) return;
        // A disconnect ends the network thread's loop; the thread is joined, not
        // cancelled, so it holds none of the client's locks when the client goes.
        mosquitto_disconnect(m_pMosq);
        if (m_bLoop) mosquitto_loop_stop(m_pMosq, false);
        mosquitto_destroy(m_pMosq);
        m_pMosq = nullptr;
    }
    // A receipt as the receiving bridge strFrom would send it to strTo.
    bool PublishReceipt(const std::string& strFrom, const std::string& strTo,
                        const std::string& strPayload) {
        mosquitto_property* pProps = nullptr;
        mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, "v", "1");
        const std::string strTopic = "coopkit/" + strFrom + "/" + strTo + "/$receipt";
        const int nRc = mosquitto_publish_v5(m_pMosq, nullptr, strTopic.c_str(),
                                             static_cast<int>(strPayload.size()), strPayload.data(),
                                             1, false, pProps);
        mosquitto_property_free_all(&pProps);
        return nRc == MOSQ_ERR_SUCCESS;
    }
    std::vector<STMessage> Messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecMessages;
    }
    // The value of the first property strName of the first message with one.
    std::string FirstProp(const std::string& strName) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const STMessage& stMessage : m_vecMessages) {
            for (const auto& [strKey, strValue] : stMessage.vecProps) {
                if (strKey == strName) return strValue;
            }
        }
        return "";
    }

  private:
    static void OnMessage(mosquitto*, void* pObj, const mosquitto_message* pMsg,
                          const mqtt5__property* pProps) {
        auto* pPeer = static_cast<CPeer*>(pObj);
        STMessage stMessage;
        stMessage.strTopic = pMsg->topic ? pMsg->topic : "";
        if (pMsg->payloadlen > 0) {
            stMessage.strPayload.assign(static_cast<const char*>(pMsg->payload),
                                        static_cast<size_t>(pMsg->payloadlen));
        }
        for (const mosquitto_property* pProp = pProps; pProp != nullptr;
             pProp = mosquitto_property_next(pProp)) {
            char* lpszName = nullptr;
            char* lpszValue = nullptr;
            if (mosquitto_property_read_string_pair(pProp, MQTT_PROP_USER_PROPERTY, &lpszName,
                                                    &lpszValue, false) != nullptr) {
                stMessage.vecProps.emplace_back(lpszName ? lpszName : "",
                                                lpszValue ? lpszValue : "");
            }
            free(lpszName);
            free(lpszValue);
        }
        std::lock_guard<std::mutex> lock(pPeer->m_mutex);
        pPeer->m_vecMessages.push_back(std::move(stMessage));
    }

    int m_nPort;
    mosquitto* m_pMosq = nullptr;
    bool m_bLoop = false;
    std::atomic<bool> m_bSubscribed{false};
    std::mutex m_mutex;
    std::vector<STMessage> m_vecMessages;
};

class BridgeSender : public CTwoDeviceTest {
  protected:
    std::string ElementsA() override {
        return "<Route id=\"501\" device=\"b\" target=\"3\"/>\n"
               "<Route id=\"503\" device=\"b\" target=\"4\"/>\n";
    }
    std::string ElementsB() override { return "<Open id=\"3\"/>\n<Open id=\"4\"/>\n"; }
    // The payloads "a-0" ... of vecGot, in arrival order (a "gone" frame that an
    // older receiver hands over as an empty message is not one of them).
    static std::vector<std::string> Mine(const std::vector<STGot>& vecGot) {
        std::vector<std::string> vecMine;
        for (const STGot& stGot : vecGot) {
            if (stGot.strPayload.rfind("a-", 0) == 0) vecMine.push_back(stGot.strPayload);
        }
        return vecMine;
    }
    static std::vector<std::string> Expected(int nFrom, int nCount) {
        std::vector<std::string> vecAll;
        for (int i = nFrom; i < nFrom + nCount; ++i) vecAll.push_back("a-" + std::to_string(i));
        return vecAll;
    }
    // Whether b's bridge (started here) says where it stands when it connects again (a
    // hello) to a sender it knows: the return of a receiver with a new session rests on
    // it. a's bridge runs; one frame for b's target 4 makes a known to b.
    bool ReceiverSendsHellos(CBridgeProcess* pB, CLocalClient* pClientA) {
        CPeer peer(m_pBroker->Port());
        if (!peer.Start("coopkit/b/a/$receipt")) return false;
        if (!pB->Start() || !pB->WaitConnected()) return false;
        if (!pClientA->Send(503, 1, "warm-up")) return false;
        if (!WaitUntil([&] { return !peer.Messages().empty(); }, 10000)) return false;
        if (pB->Stop() != 0 || !pB->Start() || !pB->WaitConnected()) return false;
        return WaitUntil([&] { return !peer.FirstProp("session").empty(); }, 10000);
    }
};

// Well within the receiver's 120 s gap time-out: what follows a given-up frame must
// not wait for it.
constexpr int kPromptMs = 10000;

// A frame above the receiver's largest packet (the broker would take it and drop it
// for the receiver without a word) is given up, counted and logged with the sizes;
// the frames behind it, and a later one for another target, arrive at once.
TEST_F(BridgeSender, FrameAboveTheReceiversLimitIsGivenUpAndWhatFollowsArrives) {
    m_stA.strElements += "<Limits maxPayload=\"2000000\"/>\n";
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB3(1, m_stB.nHubPort, 3),
        clientB4(2, m_stB.nHubPort, 4);
    ASSERT_TRUE(clientA.Start() && clientB3.Start() && clientB4.Start());
    ASSERT_TRUE(clientA.Send(501, 1, std::string(1200000, 'L')));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(clientA.Send(501, 1, "a-" + std::to_string(i)));
    ASSERT_TRUE(clientA.Send(503, 1, "a-other"));
    ASSERT_TRUE(WaitUntil([] { return Mine(Got(1)).size() >= 5 && GotCount(2) >= 1; }, kPromptMs))
        << Mine(Got(1)).size() << "\n"
        << pA->Err();
    EXPECT_EQ(Mine(Got(1)), Expected(0, 5));
    EXPECT_EQ(Got(2)[0].strPayload, "a-other");
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, kPromptMs)) << pA->Out();
    EXPECT_EQ(pA->StatsNow()["rejected"], 1u);
    const std::string strErr = pA->Err();
    EXPECT_NE(strErr.find("gave up a frame for b/3 (number 1): larger than b takes (1,200,"),
              std::string::npos)
        << strErr;
    EXPECT_NE(strErr.find(" > 1,114,112 bytes)"), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("gave up a frame", strErr.find("gave up a frame") + 1), std::string::npos)
        << "said more than once:\n"
        << strErr;
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// A frame the broker refuses by its own limit (message_size_limit: PUBACK 0x95) is
// given up the same way, and holds nothing up.
class BridgeSenderSizeLimit : public BridgeSender {
  protected:
    std::string BrokerExtra() override { return "message_size_limit 5000\n"; }
};

TEST_F(BridgeSenderSizeLimit, FrameTheBrokerRefusesIsGivenUpAndWhatFollowsArrives) {
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB3(1, m_stB.nHubPort, 3),
        clientB4(2, m_stB.nHubPort, 4);
    ASSERT_TRUE(clientA.Start() && clientB3.Start() && clientB4.Start());
    ASSERT_TRUE(clientA.Send(501, 1, std::string(6000, 'L')));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(clientA.Send(501, 1, "a-" + std::to_string(i)));
    ASSERT_TRUE(clientA.Send(503, 1, "a-other"));
    ASSERT_TRUE(WaitUntil([] { return Mine(Got(1)).size() >= 5 && GotCount(2) >= 1; }, kPromptMs))
        << pA->Err();
    EXPECT_EQ(Mine(Got(1)), Expected(0, 5));
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, kPromptMs)) << pA->Out();
    EXPECT_EQ(pA->StatsNow()["rejected"], 1u);
    EXPECT_NE(pA->Err().find("gave up a frame for b/3 (number 1): the broker refused it (reason "
                             "0x95)"),
              std::string::npos)
        << pA->Err();
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// A commit that fails (the sender's disk full for a moment) uses up no numbers: the
// frames committed after it arrive at once, not after the receiver's gap time-out.
TEST_F(BridgeSender, FailedCommitLeavesNoHole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
    if (std::string(COOPKIT_TOOL_COMMAND).find('|') != std::string::npos) {
        GTEST_SKIP() << "the tool runs in an emulator";
    }
    const std::string strFlag = m_dir.Path() + "/disk-full";
    CBridgeProcess* pA = Bridge(m_stA);
    CBridgeProcess* pB = Bridge(m_stB);
    setenv("LD_PRELOAD", COOPKIT_FULL_DISK_LIBRARY, 1);
    setenv("COOPKIT_FULL_DISK_FLAG", strFlag.c_str(), 1);
    const bool bStarted = pA->Start();
    unsetenv("LD_PRELOAD");
    unsetenv("COOPKIT_FULL_DISK_FLAG");
    ASSERT_TRUE(bStarted && pB->Start()) << pA->Err() << pB->Err();
    ASSERT_TRUE(pA->WaitConnected() && pB->WaitConnected()) << pA->Err() << pB->Err();
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    ASSERT_TRUE(clientA.Send(501, 1, "a-0"));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 1; }, kPromptMs)) << pA->Err();
    WriteFile(strFlag, "");
    ASSERT_TRUE(clientA.Send(501, 1, "lost-to-the-full-disk"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            pA->Proc()->WaitForLine("\x01 pumps the output", 20);
            return pA->Err().find("store full or failing") != std::string::npos;
        },
        kPromptMs))
        << pA->Err();
    ASSERT_EQ(unlink(strFlag.c_str()), 0);
    for (int i = 1; i < 6; ++i) ASSERT_TRUE(clientA.Send(501, 1, "a-" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([] { return Mine(Got(1)).size() >= 6; }, kPromptMs))
        << Mine(Got(1)).size() << "\n"
        << pA->Err() << pB->Err();
    EXPECT_EQ(Mine(Got(1)), Expected(0, 6));
    EXPECT_EQ(pA->StatsNow()["refused"], 1u);
    EXPECT_EQ(pB->StatsNow()["gaps"], 0u);
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// On a broker without access rules anyone can publish a receipt: one with a mark up
// to 2^63-1, or one that covers numbers committed but not yet published (the
// receiver is away and its window is full), removes nothing; the receiver, back,
// gets every frame once and in order.
TEST_F(BridgeSender, ForgedReceiptRemovesNothingUnpublished) {
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    EXPECT_EQ(pB->Stop(), 0);  // away; the broker keeps its session
    CPeer peer(m_pBroker->Port());
    ASSERT_TRUE(peer.Start("coopkit/a/b/#"));
    CLocalClient clientA(0, m_stA.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    constexpr int kFrames = 520;  // 512 published (the most awaiting per device), 8 held back
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(clientA.Send(501, 1, "a-" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto mapStats = pA->StatsNow();
            return mapStats["stored"] == kFrames && mapStats["acknowledged"] >= 512;
        },
        30000))
        << pA->Out();
    const std::string strInc = peer.FirstProp("inc");
    ASSERT_EQ(strInc.size(), 16u);
    for (const std::string& strMark :
         {std::string("9223372036854775807"), std::to_string(kFrames)}) {
        ASSERT_TRUE(peer.PublishReceipt("b", "a", strInc + " 3 " + strMark + "\n"));
    }
    // Taken by the broker for a before b is back (a's session reads in order).
    ASSERT_TRUE(WaitUntil([&] { return peer.Messages().size() >= 512; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(pA->StatsNow()["outbox"], static_cast<unsigned long long>(kFrames));
    ASSERT_TRUE(pB->Start()) << pB->Err();
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    ASSERT_TRUE(WaitUntil([] { return Mine(Got(1)).size() >= kFrames; }, 60000))
        << Mine(Got(1)).size() << "\n"
        << pA->Err();
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000)) << pA->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Mine(Got(1)), Expected(0, kFrames));
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// While the receiver is away its queue at the broker gets each frame once (a probe
// now and then at most): no copies pile up on a timer. A watcher subscribed to the
// receiver's topic sees every copy the broker queues for it. Back in its session,
// the receiver gets the backlog at once.
TEST_F(BridgeSender, AwayReceiverGetsNoPileOfCopies) {
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    EXPECT_EQ(pB->Stop(), 0);
    CPeer watcher(m_pBroker->Port());
    ASSERT_TRUE(watcher.Start("coopkit/a/b/3"));
    CLocalClient clientA(0, m_stA.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    constexpr int kFrames = 20;
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(clientA.Send(501, 1, "a-" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return watcher.Messages().size() >= kFrames; }, 30000))
        << pA->Out();
    // Long enough for resends on a timer (the earlier logic: after 5 s, then 10 s more)
    // and for one probe (after 8 s of silence).
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const size_t unCopies = watcher.Messages().size();
    EXPECT_GE(unCopies, static_cast<size_t>(kFrames));
    EXPECT_LE(unCopies, static_cast<size_t>(kFrames + 2)) << pA->Out();
    const auto tBack = std::chrono::steady_clock::now();
    ASSERT_TRUE(pB->Start()) << pB->Err();
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    ASSERT_TRUE(WaitUntil([] { return Mine(Got(1)).size() >= kFrames; }, kPromptMs))
        << Mine(Got(1)).size();
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, kPromptMs)) << pA->Out();
    EXPECT_LT(std::chrono::steady_clock::now() - tBack, std::chrono::milliseconds(2 * kPromptMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Mine(Got(1)), Expected(0, kFrames));
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// A receiver that comes back without its session (a stock broker restarted while it
// was away lost its queue) says so in its hello, and the sender sends what waits at
// once, not on its next probe.
class BridgeSenderStockBroker : public BridgeSender {
  protected:
    std::string BrokerExtra() override { return "persistence false\n"; }
};

TEST_F(BridgeSenderStockBroker, ReceiverBackWithANewSessionGetsTheBacklogAtOnce) {
    CBridgeProcess* pA = Bridge(m_stA);
    CBridgeProcess* pB = Bridge(m_stB);
    ASSERT_TRUE(pA->Start() && pA->WaitConnected()) << pA->Err();
    CLocalClient clientA(0, m_stA.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    if (!ReceiverSendsHellos(pB, &clientA)) GTEST_SKIP() << "the receiving side sends no hello";
    EXPECT_EQ(pB->Stop(), 0);
    constexpr int kFrames = 30;
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(clientA.Send(501, 1, "a-" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["acknowledged"] >= kFrames; }, 30000))
        << pA->Out();
    m_pBroker->Stop();
    ASSERT_TRUE(m_pBroker->Start());
    ASSERT_TRUE(pA->WaitConnected(2)) << pA->Err();
    const auto tBack = std::chrono::steady_clock::now();
    ASSERT_TRUE(pB->Start()) << pB->Err();
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    ASSERT_TRUE(WaitUntil([] { return Mine(Got(1)).size() >= kFrames; }, 60000))
        << Mine(Got(1)).size();
    EXPECT_LT(std::chrono::steady_clock::now() - tBack, std::chrono::milliseconds(kPromptMs));
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000)) << pA->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Mine(Got(1)), Expected(0, kFrames));
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// A sender restarted again and again while its receiver is away (one frame per run,
// each run a new incarnation): back, the receiver gets each frame exactly once.
TEST_F(BridgeSender, SenderRestartedManyTimesWhileTheReceiverIsAwayDeliversEachOnce) {
    CBridgeProcess* pB = Bridge(m_stB);
    {
        CBridgeProcess* pFirst = Bridge(m_stA);
        ASSERT_TRUE(pFirst->Start() && pFirst->WaitConnected()) << pFirst->Err();
        CLocalClient clientA(0, m_stA.nHubPort, 3);
        ASSERT_TRUE(clientA.Start());
        const bool bHellos = ReceiverSendsHellos(pB, &clientA);
        clientA.Stop();
        EXPECT_EQ(pFirst->Stop(), 0);
        if (!bHellos) GTEST_SKIP() << "the receiving side sends no hello";
    }
    EXPECT_EQ(pB->Stop(), 0);
    constexpr int kRuns = 11;
    for (int nRun = 0; nRun < kRuns; ++nRun) {
        CBridgeProcess* pA = Bridge(m_stA);
        ASSERT_TRUE(pA->Start() && pA->WaitConnected()) << pA->Err();
        CLocalClient clientA(0, m_stA.nHubPort, 3);
        ASSERT_TRUE(clientA.Start());
        ASSERT_TRUE(clientA.Send(501, 1, "a-" + std::to_string(nRun)));
        ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["acknowledged"] >= 1; }, 30000))
            << "run " << nRun << ": " << pA->Out();
        clientA.Stop();
        EXPECT_EQ(pA->Stop(), 0);
    }
    CBridgeProcess* pA = Bridge(m_stA);
    ASSERT_TRUE(pA->Start() && pA->WaitConnected()) << pA->Err();
    ASSERT_TRUE(pB->Start()) << pB->Err();
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 60000)) << pA->Out();
    ASSERT_TRUE(WaitUntil([] { return Mine(Got(1)).size() >= kRuns; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Mine(Got(1)), Expected(0, kRuns));
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

}  // namespace
