// End to end, the receiving side: a real mosquitto broker, bridge processes, and a
// sender played by the test itself (libmosquitto) where a test needs frames no bridge
// would send on its own (numbers given up, many incarnations while the receiver is
// away) or needs to hear what the receiver says to its senders (hellos).
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_test_util.h"
#include "bridge/proto/types.h"

namespace coopkit_bridge_test {
namespace {

#ifndef COOPKIT_TOOL_COMMAND
#error "COOPKIT_TOOL_COMMAND names the coopkit tool"
#endif

// The local wire has no length field: a client that reads late (a loaded machine, a
// test under valgrind) may get two of the bridge's deliveries as one message. Every
// payload these tests send ends in ';', so the frames a client got are counted and
// compared whole however the wire joined them.
std::vector<std::string> Frames(int nSlot) {
    std::vector<std::string> vecFrames;
    for (const STGot& stGot : Got(nSlot)) {
        size_t unStart = 0, unEnd;
        while ((unEnd = stGot.strPayload.find(';', unStart)) != std::string::npos) {
            vecFrames.push_back(stGot.strPayload.substr(unStart, unEnd - unStart));
            unStart = unEnd + 1;
        }
        if (unStart < stGot.strPayload.size())
            vecFrames.push_back(stGot.strPayload.substr(unStart));
    }
    return vecFrames;
}
size_t FrameCount(int nSlot) {
    return Frames(nSlot).size();
}

// A frame as a sender puts it on the wire, with the protocol's optional fields.
struct STWireFrame {
    std::string strSrc = "s";
    std::string strDst = "b";
    uint64_t un64Inc = 1;
    uint32_t un32Target = 3;
    uint64_t un64Seq = 1;
    std::string strPayload;
    uint64_t un64Floor = 0;   // 0: not sent
    uint64_t un64LowInc = 0;  // 0: not sent
    int nGone = 0;            // 0: a frame, else the reason its sender gave it up
};

// A message the peer got: topic and user properties.
struct STHeard {
    std::string strTopic;
    std::vector<std::pair<std::string, std::string>> vecProps;
    std::string Prop(const std::string& strName) const {
        for (const auto& [strKey, strValue] : vecProps) {
            if (strKey == strName) return strValue;
        }
        return "";
    }
};

// A device played by the test: publishes frames (QoS 1, waits for the broker to take
// them) and records what receivers send back to it. Its libmosquitto thread reconnects
// by itself after a broker restart and subscribes again.
class CPeer {
  public:
    CPeer(const std::string& strDevice, int nPort) : m_strDevice(strDevice), m_nPort(nPort) {
        mosquitto_lib_init();
    }
    ~CPeer() {
        if (m_pMosq != nullptr) {
            // A disconnect ends the network thread's loop (no reconnect after it); the
            // thread is joined, not cancelled, so it holds none of the client's locks
            // when the client goes.
            mosquitto_disconnect(m_pMosq);
            mosquitto_loop_stop(m_pMosq, false);
            mosquitto_destroy(m_pMosq);
        }
        mosquitto_lib_cleanup();
    }
    bool Start() {
        m_pMosq = mosquitto_new(("peer-" + m_strDevice).c_str(), true, this);
        if (m_pMosq == nullptr) return false;
        mosquitto_int_option(m_pMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_reconnect_delay_set(m_pMosq, 1, 1, false);
        mosquitto_connect_v5_callback_set(m_pMosq, OnConnect);
        mosquitto_publish_v5_callback_set(m_pMosq, OnPublish);
        mosquitto_message_v5_callback_set(m_pMosq, OnMessage);
        if (mosquitto_connect_async(m_pMosq, "127.0.0.1", m_nPort, 10) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_pMosq) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        return WaitUntil([this] { return Subscribed(); }, 20000);
    }
    bool Subscribed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bSubscribed;
    }
    // Publishes the frames; true once the broker took every one (PUBACK).
    bool Send(const std::vector<STWireFrame>& vecFrames) {
        int nWanted = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            nWanted = m_nAcked + static_cast<int>(vecFrames.size());
        }
        for (const STWireFrame& stFrame : vecFrames) {
            if (!Publish(stFrame)) return false;
        }
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_nAcked >= nWanted;
            },
            60000);
    }
    std::vector<STHeard> Heard() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecHeard;
    }
    // The sessions of the hellos from strReceiver after the first unFrom messages heard.
    std::vector<std::string> HelloSessions(const std::string& strReceiver, size_t unFrom) {
        std::vector<STHeard> vecHeard = Heard();
        std::vector<std::string> vecSessions;
        const std::string strTopic = "coopkit/" + strReceiver + "/" + m_strDevice + "/$receipt";
        for (size_t i = unFrom; i < vecHeard.size(); ++i) {
            if (vecHeard[i].strTopic == strTopic && !vecHeard[i].Prop("session").empty()) {
                vecSessions.push_back(vecHeard[i].Prop("session"));
            }
        }
        return vecSessions;
    }

  private:
    bool Publish(const STWireFrame& stFrame) {
        coopkit_bridge::STFrameHead_ stHead;
        stHead.strSrcDevice = stFrame.strSrc;
        stHead.strDstDevice = stFrame.strDst;
        stHead.un32Target = stFrame.un32Target;
        stHead.un64Incarnation = stFrame.un64Inc;
        stHead.un64Seq = stFrame.un64Seq;
        stHead.un32MsgId = 1;
        stHead.un32SrcId = 1;
        std::vector<std::pair<std::string, std::string>> vecProps = {
            {"v", "1"},
            {"inc", coopkit_bridge::BridgeHex64(stFrame.un64Inc)},
            {"seq", std::to_string(stFrame.un64Seq)},
            {"msgid", "1"},
            {"src-id", "1"},
            {"crc", coopkit_bridge::BridgeHex32(
                        coopkit_bridge::BridgeFrameChecksum(stHead, stFrame.strPayload))}};
        if (stFrame.un64Floor != 0)
            vecProps.emplace_back("floor", std::to_string(stFrame.un64Floor));
        if (stFrame.un64LowInc != 0) {
            vecProps.emplace_back("low-inc", coopkit_bridge::BridgeHex64(stFrame.un64LowInc));
        }
        if (stFrame.nGone != 0) vecProps.emplace_back("gone", std::to_string(stFrame.nGone));
        mosquitto_property* pProps = nullptr;
        for (const auto& [strName, strValue] : vecProps) {
            mosquitto_property_add_string_pair(&pProps, MQTT_PROP_USER_PROPERTY, strName.c_str(),
                                               strValue.c_str());
        }
        const std::string strTopic = coopkit_bridge::BridgeDataTopic(
            "coopkit", stFrame.strSrc, stFrame.strDst, stFrame.un32Target);
        const int nRc = mosquitto_publish_v5(m_pMosq, nullptr, strTopic.c_str(),
                                             static_cast<int>(stFrame.strPayload.size()),
                                             stFrame.strPayload.data(), 1, false, pProps);
        mosquitto_property_free_all(&pProps);
        return nRc == MOSQ_ERR_SUCCESS;
    }

    static void OnConnect(mosquitto* pMosq, void* pObj, int nRc, int, const mosquitto_property*) {
        if (nRc != 0) return;
        auto* pPeer = static_cast<CPeer*>(pObj);
        const std::string strSub = "coopkit/+/" + pPeer->m_strDevice + "/$receipt";
        mosquitto_subscribe_v5(pMosq, nullptr, strSub.c_str(), 1, 0, nullptr);
        std::lock_guard<std::mutex> lock(pPeer->m_mutex);
        pPeer->m_bSubscribed = true;
    }
    static void OnPublish(mosquitto*, void* pObj, int, int, const mosquitto_property*) {
        auto* pPeer = static_cast<CPeer*>(pObj);
        std::lock_guard<std::mutex> lock(pPeer->m_mutex);
        ++pPeer->m_nAcked;
    }
    static void OnMessage(mosquitto*, void* pObj, const mosquitto_message* pMsg,
                          const mosquitto_property* pProps) {
        auto* pPeer = static_cast<CPeer*>(pObj);
        STHeard stHeard;
        stHeard.strTopic = pMsg->topic ? pMsg->topic : "";
        for (const mosquitto_property* pProp = pProps; pProp != nullptr;
             pProp = mosquitto_property_next(pProp)) {
            char *lpszName = nullptr, *lpszValue = nullptr;
            if (mosquitto_property_read_string_pair(pProp, MQTT_PROP_USER_PROPERTY, &lpszName,
                                                    &lpszValue, false) != nullptr) {
                stHeard.vecProps.emplace_back(lpszName ? lpszName : "", lpszValue ? lpszValue : "");
            }
            free(lpszName);
            free(lpszValue);
        }
        std::lock_guard<std::mutex> lock(pPeer->m_mutex);
        pPeer->m_vecHeard.push_back(std::move(stHeard));
    }

    std::string m_strDevice;
    int m_nPort;
    mosquitto* m_pMosq = nullptr;
    std::mutex m_mutex;
    bool m_bSubscribed = false;
    int m_nAcked = 0;
    std::vector<STHeard> m_vecHeard;
};

// Device a's id 501 stands for client 3 on b, 502 for client 4 on b; b opens 3 and 4.
class BridgeReceiver : public CTwoDeviceTest {
  protected:
    std::string ElementsA() override {
        return "<Route id=\"501\" device=\"b\" target=\"3\"/>\n"
               "<Route id=\"502\" device=\"b\" target=\"4\"/>\n";
    }
    std::string ElementsB() override { return "<Open id=\"3\"/>\n<Open id=\"4\"/>\n"; }
    CBridgeProcess* StartedBridge(const STDeviceConfig& stConfig) {
        CBridgeProcess* pBridge = Bridge(stConfig);
        EXPECT_TRUE(pBridge->Start() && pBridge->WaitConnected()) << pBridge->Err();
        return pBridge;
    }
    std::string Path(const std::string& strName) const { return m_dir.Path() + "/" + strName; }

    // The payloads a slot got that start with strPrefix, in order.
    static std::vector<std::string> PayloadsOf(int nSlot, const std::string& strPrefix) {
        std::vector<std::string> vecOut;
        for (const std::string& strFrame : Frames(nSlot)) {
            if (strFrame.rfind(strPrefix, 0) == 0) vecOut.push_back(strFrame);
        }
        return vecOut;
    }
    static std::vector<std::string> Numbered(const std::string& strPrefix, int nFrom, int nTo) {
        std::vector<std::string> vecOut;
        for (int i = nFrom; i < nTo; ++i) vecOut.push_back(strPrefix + std::to_string(i));
        return vecOut;
    }
};

// A number its sender gave up arrives as a "gone" frame: the receiver moves past it
// at once (what follows is not held for the gap's time-out), delivers nothing for it,
// counts it with its reason and logs the reason once.
TEST_F(BridgeReceiver, AGoneNumberIsPassedCountedAndNothingIsDeliveredForIt) {
    CBridgeProcess* pB = StartedBridge(m_stB);
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    CPeer peer("s", m_pBroker->Port());
    ASSERT_TRUE(peer.Start());
    std::vector<STWireFrame> vecFrames(6);
    for (int i = 0; i < 6; ++i) {
        vecFrames[i].un64Inc = 7;
        vecFrames[i].un64Seq = static_cast<uint64_t>(i + 1);
        vecFrames[i].strPayload = "s-" + std::to_string(i + 1) + ";";
        vecFrames[i].un64LowInc = 7;
    }
    // 2 and 4 refused by the broker, 5 too large for the receiver: given up.
    for (int i : {1, 3, 4}) {
        vecFrames[i].strPayload.clear();
        vecFrames[i].nGone =
            i == 4 ? coopkit_bridge::PROTO_GONE_TOO_LARGE : coopkit_bridge::PROTO_GONE_REFUSED;
    }
    ASSERT_TRUE(peer.Send(vecFrames));
    ASSERT_TRUE(WaitUntil([] { return FrameCount(1) >= 3; }, 20000))
        << FrameCount(1) << pB->Err() << BridgeStatsText(pB->StatsNow());
    std::map<std::string, unsigned long long> mapStats;
    ASSERT_TRUE(WaitUntil(
        [&] {
            mapStats = pB->StatsNow();
            return mapStats["gone-refused"] == 2 && mapStats["gone-too-large"] == 1;
        },
        20000))
        << BridgeStatsText(mapStats);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a late extra would show
    EXPECT_EQ(PayloadsOf(1, ""), std::vector<std::string>({"s-1", "s-3", "s-6"}));
    EXPECT_EQ(mapStats["inbox"], 0u);
    EXPECT_EQ(mapStats["gaps"], 0u);
    const std::string strErr = pB->Err();
    size_t unLines = 0;
    for (size_t unPos = 0;
         (unPos = strErr.find("refused by the broker", unPos)) != std::string::npos; ++unPos) {
        ++unLines;
    }
    EXPECT_EQ(unLines, 1u) << strErr;
    EXPECT_NE(strErr.find("larger than the receiver"), std::string::npos) << strErr;
    EXPECT_EQ(pB->Stop(), 0);
}

// A receiver says where it stands to the senders it knows (a hello: a receipt with its
// session): the same session while the broker kept it (a broker restarted with its
// persistence), a new one when the broker lost it, so the senders resend at once.
TEST_F(BridgeReceiver, AReceiverSaysItsSessionToItsSendersAndANewOneWhenTheBrokerLostIt) {
    CBridgeProcess* pB = StartedBridge(m_stB);
    CPeer peer("s", m_pBroker->Port());
    ASSERT_TRUE(peer.Start());
    STWireFrame stFrame;
    stFrame.un64Inc = 5;
    stFrame.strPayload = "s-1;";
    ASSERT_TRUE(peer.Send({stFrame}));
    std::vector<std::string> vecSessions;
    ASSERT_TRUE(
        WaitUntil([&] { return !(vecSessions = peer.HelloSessions("b", 0)).empty(); }, 20000))
        << pB->Err();
    const std::string strFirst = vecSessions[0];
    EXPECT_EQ(strFirst.size(), 16u);

    // Restarted with its persistence: b's session stands, and so does its identifier
    // (two hellos after the restart, at its reconnection and 4 s on, say the same).
    m_pBroker->Stop();
    ASSERT_TRUE(m_pBroker->Start());
    ASSERT_TRUE(pB->WaitConnected(2)) << pB->Err();
    size_t unMark = peer.Heard().size();
    ASSERT_TRUE(WaitUntil(
        [&] { return (vecSessions = peer.HelloSessions("b", unMark)).size() >= 2; }, 30000))
        << pB->Err();
    for (const std::string& strSession : vecSessions) EXPECT_EQ(strSession, strFirst);

    // Killed and started without its saved state: b's session is gone, b says so with a
    // new one (a copy of an earlier hello may still come first, resent by b's client).
    m_pBroker->Kill9();
    const std::string strDb = m_dir.Path() + "/broker-db/mosquitto.db";
    std::remove(strDb.c_str());
    ASSERT_TRUE(m_pBroker->Start());
    ASSERT_TRUE(pB->WaitConnected(3)) << pB->Err();
    unMark = peer.Heard().size();
    ASSERT_TRUE(WaitUntil(
        [&] {
            vecSessions = peer.HelloSessions("b", unMark);
            return !vecSessions.empty() && vecSessions.back() != strFirst;
        },
        30000))
        << pB->Err();
    EXPECT_EQ(vecSessions.back().size(), 16u);
    EXPECT_EQ(pB->Stop(), 0);
}

// A sender restarted many times while its receiver is away (one frame per run, each
// run a higher incarnation, the copies of every run resent): each frame is delivered
// once however many incarnations there were, and a sender that says it holds nothing
// below an incarnation retires the ones below for good. Streams per source are
// bounded: a frame that would open one more is refused and counted.
TEST_F(BridgeReceiver, ManyIncarnationsWhileAwayAreDeliveredOnceAndStreamsAreBounded) {
    CBridgeProcess* pB = StartedBridge(m_stB);
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    EXPECT_EQ(pB->Stop(), 0);  // away: its broker session queues what comes
    CPeer peer("s", m_pBroker->Port());
    ASSERT_TRUE(peer.Start());
    constexpr int kRuns = 12;
    std::vector<STWireFrame> vecFrames;
    for (int nCopy = 0; nCopy < 2; ++nCopy) {
        for (int i = 0; i < kRuns; ++i) {
            STWireFrame stFrame;
            stFrame.un64Inc = 1000 + static_cast<uint64_t>(i);
            stFrame.strPayload = "run-" + std::to_string(i) + ";";
            stFrame.un64LowInc = 1000;  // nothing of any run was confirmed yet
            vecFrames.push_back(stFrame);
        }
    }
    ASSERT_TRUE(peer.Send(vecFrames));
    ASSERT_TRUE(pB->Start() && pB->WaitConnected()) << pB->Err();
    ASSERT_TRUE(clientB.Start());
    ASSERT_TRUE(WaitUntil([] { return FrameCount(1) >= kRuns; }, 30000))
        << FrameCount(1) << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(PayloadsOf(1, "run-"), Numbered("run-", 0, kRuns));

    // Another copy of run 0 after the sender retired everything below run 11: old, not
    // delivered; then frames for targets never opened, each its own stream.
    STWireFrame stLate = vecFrames[0];
    stLate.un64LowInc = 1011;
    stLate.un64Inc = 1011;
    stLate.un64Seq = 2;
    stLate.strPayload = "run-11b;";
    STWireFrame stOld = vecFrames[0];
    ASSERT_TRUE(peer.Send({stLate, stOld}));
    ASSERT_TRUE(WaitUntil([] { return FrameCount(1) >= kRuns + 1; }, 20000)) << pB->Err();
    // One stream of s is open now (run 11's for 3); 255 more fit, the rest is refused.
    std::vector<STWireFrame> vecStreams;
    for (uint32_t un32Target = 100; un32Target < 100 + 260; ++un32Target) {
        STWireFrame stFrame;
        stFrame.un64Inc = 1011;
        stFrame.un32Target = un32Target;
        stFrame.strPayload = "t";
        vecStreams.push_back(stFrame);
    }
    ASSERT_TRUE(peer.Send(vecStreams));
    std::map<std::string, unsigned long long> mapStats;
    ASSERT_TRUE(WaitUntil(
        [&] {
            mapStats = pB->StatsNow();
            return mapStats["streams-full"] >= 5;
        },
        20000))
        << BridgeStatsText(mapStats) << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pB->StatsNow()["streams-full"], 5u);
    std::vector<std::string> vecExpected = Numbered("run-", 0, kRuns);
    vecExpected.push_back("run-11b");
    EXPECT_EQ(PayloadsOf(1, "run-"), vecExpected);
    EXPECT_EQ(pB->Stop(), 0);
}

// Copies a store file with its WAL (the bridge stopped).
void CopyStore(const std::string& strFrom, const std::string& strTo) {
    for (const char* lpszEnd : {"", "-wal", "-shm"}) {
        std::remove((strTo + lpszEnd).c_str());
        std::ifstream in(strFrom + lpszEnd, std::ios::binary);
        if (!in) continue;
        std::ofstream out(strTo + lpszEnd, std::ios::binary);
        out << in.rdbuf();
    }
}

// Sends payloads "PREFIX-N" for N in [nFrom, nTo) through the client, a bounded
// number ahead of what the slot has got, so the client's queue stays small.
bool SendPaced(CLocalClient* pClient, unsigned int unDst, const std::string& strPrefix, int nFrom,
               int nTo, int nSlot, size_t unGotBefore) {
    for (int i = nFrom; i < nTo; ++i) {
        const size_t unSent = unGotBefore + static_cast<size_t>(i - nFrom);
        if (!WaitUntil([&] { return FrameCount(nSlot) + 1000 >= unSent; }, 60000)) return false;
        if (!pClient->Send(unDst, 1, strPrefix + "-" + std::to_string(i) + ";")) return false;
    }
    return true;
}

// The receiver's store comes back older (a restored copy): the frames after it are
// delivered, nothing twice, including numbers past the window above the restored
// mark and a stream for another target; the sender is told the mark (too-far answers
// carry it) and moves its floor, so the refusals end.
TEST_F(BridgeReceiver, AReceiverStoreRestoredToAnOlderCopyGetsWhatFollowsOnce) {
    CBridgeProcess* pA = StartedBridge(m_stA);
    CBridgeProcess* pB = StartedBridge(m_stB);
    CLocalClient clientA(0, m_stA.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    {
        CLocalClient clientB(1, m_stB.nHubPort, 3);
        ASSERT_TRUE(clientB.Start());
        ASSERT_TRUE(SendPaced(&clientA, 501, "x", 0, 10, 1, 0));
        ASSERT_TRUE(WaitUntil([] { return FrameCount(1) >= 10; }, 30000)) << pB->Err();
        ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000));
        clientB.Stop();
    }
    EXPECT_EQ(pB->Stop(), 0);
    CopyStore(Path("b.db"), Path("b-old.db"));
    constexpr int kMore = 4200;  // past the window of 4,096 above the copy's mark
    constexpr int kSenders = 4;
    {
        ASSERT_TRUE(pB->Start() && pB->WaitConnected()) << pB->Err();
        CLocalClient clientB(1, m_stB.nHubPort, 3);
        ASSERT_TRUE(clientB.Start());
        // Four clients at once: one client's frames go 20 ms apart on the local wire.
        std::vector<std::unique_ptr<CLocalClient>> vecSenders;
        for (unsigned int unId = 5; unId < 5 + kSenders; ++unId) {
            vecSenders.emplace_back(new CLocalClient(0, m_stA.nHubPort, unId));
            ASSERT_TRUE(vecSenders.back()->Start());
        }
        std::vector<std::thread> vecThreads;
        std::atomic<int> nSentAll{0};
        for (int k = 0; k < kSenders; ++k) {
            vecThreads.emplace_back([&, k] {
                if (SendPaced(vecSenders[k].get(), 501, "p" + std::to_string(k), 0,
                              kMore / kSenders, 1, 10)) {
                    ++nSentAll;
                }
            });
        }
        for (std::thread& thread : vecThreads) thread.join();
        ASSERT_EQ(nSentAll.load(), kSenders);
        ASSERT_TRUE(WaitUntil([] { return FrameCount(1) >= 10 + kMore; }, 180000))
            << FrameCount(1) << pB->Err();
        ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000));
        clientB.Stop();
    }
    EXPECT_EQ(pB->Stop(), 0);
    CopyStore(Path("b-old.db"), Path("b.db"));
    ASSERT_TRUE(pB->Start() && pB->WaitConnected()) << pB->Err();
    CLocalClient clientB3(1, m_stB.nHubPort, 3), clientB4(2, m_stB.nHubPort, 4);
    ASSERT_TRUE(clientB3.Start() && clientB4.Start());
    constexpr int kAfter = 600;
    ASSERT_TRUE(SendPaced(&clientA, 501, "x", 10, 10 + kAfter, 1, 10 + kMore));
    ASSERT_TRUE(clientA.Send(502, 1, "y-0;"));
    ASSERT_TRUE(
        WaitUntil([] { return FrameCount(1) >= 10 + kMore + kAfter && FrameCount(2) >= 1; }, 60000))
        << FrameCount(1) << " " << FrameCount(2) << pB->Err() << BridgeStatsText(pB->StatsNow());
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000))
        << BridgeStatsText(pA->StatsNow());
    const unsigned long long un64TooFar = pB->StatsNow()["too-far"];
    std::this_thread::sleep_for(std::chrono::seconds(2));  // refusals that went on would show
    std::map<std::string, unsigned long long> mapStats = pB->StatsNow();
    EXPECT_EQ(mapStats["too-far"], un64TooFar);
    // Moved past by the floors of the frames that followed, or by the sender's floor
    // statement (a "gone" frame for the last number it no longer holds).
    // Numbers, one per message a's hub read: two frames a busy hub read as one took one.
    EXPECT_GE(mapStats["passed"] + mapStats["gone-floor"],
              static_cast<unsigned long long>(kMore - CarriedCount(1)));
    EXPECT_EQ(PayloadsOf(1, "x-"), Numbered("x-", 0, 10 + kAfter));
    for (int k = 0; k < kSenders; ++k) {
        const std::string strPrefix = "p" + std::to_string(k) + "-";
        EXPECT_EQ(PayloadsOf(1, strPrefix), Numbered(strPrefix, 0, kMore / kSenders)) << k;
    }
    EXPECT_EQ(PayloadsOf(2, ""), std::vector<std::string>({"y-0"}));
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// A store of the layout before (2) of a running device, with a frame waiting above a
// gap: migrated in place on open, the frame is kept, the gap still awaited, and both
// go to the client in order once the missing one comes.
TEST_F(BridgeReceiver, ALayout2StoreIsMigratedAndItsWaitingFrameDelivered) {
    coopkit_bridge::STFrameHead_ stHead;
    stHead.strSrcDevice = "s";
    stHead.strDstDevice = "b";
    stHead.un32Target = 3;
    stHead.un64Incarnation = 9;
    stHead.un64Seq = 3;
    stHead.un32MsgId = 1;
    stHead.un32SrcId = 1;
    const uint32_t un32Crc = coopkit_bridge::BridgeFrameChecksum(stHead, "m-3;");
    sqlite3* pDb = nullptr;
    ASSERT_EQ(sqlite3_open(Path("b.db").c_str(), &pDb), SQLITE_OK);
    const std::string strSql =
        std::string(kBridgeLayout2Schema) +
        "INSERT INTO in_stream VALUES('s', 9, 3, 1, '3', 1000);"
        "INSERT INTO inbox(src_device, inc, src_id, target, msg_id, seq, crc, received, payload)"
        " VALUES('s', 9, 1, 3, 1, 3, " +
        std::to_string(un32Crc) + ", " + std::to_string(coopkit_bridge::BridgeNowSec()) +
        ", CAST('m-3;' AS BLOB));PRAGMA user_version=2;";
    EXPECT_EQ(sqlite3_exec(pDb, strSql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(pDb);
    sqlite3_close(pDb);
    CBridgeProcess* pB = StartedBridge(m_stB);
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    EXPECT_EQ(pB->StatsNow()["inbox"], 1u);
    CPeer peer("s", m_pBroker->Port());
    ASSERT_TRUE(peer.Start());
    STWireFrame stFrame;
    stFrame.un64Inc = 9;
    stFrame.un64Seq = 1;  // had arrived: a duplicate
    stFrame.strPayload = "m-1;";
    STWireFrame stMissing = stFrame;
    stMissing.un64Seq = 2;
    stMissing.strPayload = "m-2;";
    ASSERT_TRUE(peer.Send({stFrame, stMissing}));
    ASSERT_TRUE(WaitUntil([] { return FrameCount(1) >= 2; }, 20000)) << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(PayloadsOf(1, ""), std::vector<std::string>({"m-2", "m-3"}));
    EXPECT_EQ(pB->StatsNow()["duplicates"], 1u);
    EXPECT_EQ(pB->Stop(), 0);
    ASSERT_EQ(sqlite3_open(Path("b.db").c_str(), &pDb), SQLITE_OK);
    sqlite3_stmt* pStmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(pDb, "PRAGMA user_version", -1, &pStmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(pStmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(pStmt, 0), 3);
    sqlite3_finalize(pStmt);
    sqlite3_close(pDb);
}

}  // namespace
}  // namespace coopkit_bridge_test
