// End to end: a real mosquitto broker, bridges as real processes (and one inside
// this process through the library), local clients on each device's hub.
#include "coopkit/bridge.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/bridge_test_util.h"

namespace coopkit_bridge_test {
namespace {

#ifndef COOPKIT_TOOL_COMMAND
#error "COOPKIT_TOOL_COMMAND names the coopkit tool"
#endif

// Device a's local id 501 stands for client 3 on b, 502 for client 9 on b (not open
// there); b's 501 stands for client 3 on a. Both open 3; b opens 4 as well.
class BridgeEndToEnd : public CTwoDeviceTest {
  protected:
    std::string ElementsA() override {
        return "<Route id=\"501\" device=\"b\" target=\"3\"/>\n"
               "<Route id=\"502\" device=\"b\" target=\"9\"/>\n<Open id=\"3\"/>\n";
    }
    std::string ElementsB() override {
        return "<Route id=\"501\" device=\"a\" target=\"3\"/>\n<Open id=\"3\"/>\n<Open "
               "id=\"4\"/>\n";
    }

    // Numbered payloads, so order and repeats show.
    static std::string Numbered(const std::string& strFrom, int n) {
        return strFrom + "-" + std::to_string(n);
    }
    // Every numbered payload of that sender exactly once and in order. With
    // nRepeatsAllowed, as many payloads may come a second time, each directly behind
    // itself: the frame a killed bridge had written to its client but not yet taken out
    // of its store (the local hop has no acknowledgement, so the bridge cannot know).
    static void ExpectOnceInOrder(const std::vector<STGot>& vecGot, const std::string& strFrom,
                                  int nCount, int nRepeatsAllowed = 0) {
        std::vector<std::string> vecMine;
        std::string strSeen;
        int nRepeats = 0;
        for (const STGot& stGot : vecGot) {
            if (stGot.strPayload.rfind(strFrom + "-", 0) != 0) continue;
            strSeen += stGot.strPayload + " ";
            if (!vecMine.empty() && vecMine.back() == stGot.strPayload) {
                ++nRepeats;
                continue;
            }
            vecMine.push_back(stGot.strPayload);
        }
        ASSERT_LE(nRepeats, nRepeatsAllowed) << "from " << strFrom << ": " << strSeen;
        ASSERT_EQ(vecMine.size(), static_cast<size_t>(nCount))
            << "from " << strFrom << ": " << strSeen;
        for (int i = 0; i < nCount; ++i) ASSERT_EQ(vecMine[i], Numbered(strFrom, i)) << i;
    }

    // The "state" of the retained heartbeat a backend sees for the device
    // ("online"/"offline"), "" when there is none.
    std::string State(const std::string& strDevice) {
        const std::string strJson = StateJson(strDevice);
        const std::string strKey = "\"state\":\"";
        size_t unPos = strJson.find(strKey);
        if (unPos == std::string::npos) return "";
        unPos += strKey.size();
        return strJson.substr(unPos, strJson.find('"', unPos) - unPos);
    }
    std::string StateJson(const std::string& strDevice) {
        coopkit_testing::SubprocessResult stSub = coopkit_testing::RunSubprocess(
            {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(m_pBroker->Port()),
             "-V", "mqttv5", "-t", "coopkit/" + strDevice + "/$state", "-C", "1", "-W", "5"});
        return stSub.strOut;
    }
};

std::atomic<int> g_nSentToThree{0};

void CountSentToThree(const STIpcHubEvent_* pEvent, void*) {
    if (pEvent->nEvent == IPC_HUB_SENT && pEvent->un32DstId == 3) ++g_nSentToThree;
}

// Device a is a bridge process; device b is a host running its own hub with the
// bridge library inside. Payloads cross byte for byte both ways, a reply goes back
// to the sender through the Route identifier it came from.
TEST_F(BridgeEndToEnd, TwoDevicesExchangeBothWays) {
    CBridgeProcess* pA = Bridge(m_stA);
    ASSERT_TRUE(pA->Start()) << pA->Err();

    coopkit_bridge::STBridgeConfig_ stConfigB;
    std::string strError;
    ASSERT_TRUE(coopkit_bridge::BridgeLoadConfig(WriteDeviceConfig(m_dir.Path(), m_stB), &stConfigB,
                                                 &strError))
        << strError;
    CCommSocketS hubB;
    hubB.SetPortId(m_stB.nHubPort);
    coopkit_bridge::CBridge bridgeB;
    bridgeB.SetHubObserver(CountSentToThree, nullptr);  // the host traces the same hub
    ASSERT_TRUE(bridgeB.Attach(&hubB, stConfigB, &strError)) << strError;
    ASSERT_TRUE(hubB.Start());
    ASSERT_TRUE(bridgeB.Start());
    ASSERT_TRUE(pA->WaitConnected()) << pA->Err();
    ASSERT_TRUE(WaitUntil([&] { return bridgeB.BrokerConnected(); }, 30000));

    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    ASSERT_TRUE(clientB.Start());

    std::string strBinary;
    for (int i = 0; i < 256; ++i) strBinary.push_back(static_cast<char>(i));
    std::string strMiB(1 << 20, '\0');
    for (size_t i = 0; i < strMiB.size(); ++i) strMiB[i] = static_cast<char>((i * 131 + 7) % 251);
    const std::vector<std::string> vecPayloads = {"", "hello", strBinary, strMiB, "last"};
    // One payload at a time each way: the local hop's framing goes by timing alone, and
    // a slow receiver (valgrind) could read a 1 MiB frame and the next as one burst.
    for (size_t i = 0; i < vecPayloads.size(); ++i) {
        ASSERT_TRUE(clientA.Send(501, static_cast<unsigned>(100 + i), vecPayloads[i]));
        ASSERT_TRUE(clientB.Send(501, static_cast<unsigned>(200 + i), vecPayloads[i]));
        ASSERT_TRUE(WaitUntil([i] { return GotCount(0) > i && GotCount(1) > i; }, 60000))
            << i << ": " << GotCount(0) << " " << GotCount(1) << "\n"
            << pA->Err();
    }
    std::vector<STGot> vecAtA = Got(0), vecAtB = Got(1);
    ASSERT_EQ(vecAtA.size(), 5u);
    ASSERT_EQ(vecAtB.size(), 5u);
    for (size_t i = 0; i < vecPayloads.size(); ++i) {
        // The sender (client 3 on the other device) has a Route on each side: 501.
        EXPECT_EQ(vecAtB[i].unSrc, 501u);
        EXPECT_EQ(vecAtB[i].unMsgId, 100 + i);
        EXPECT_TRUE(vecAtB[i].strPayload == vecPayloads[i])
            << i << " size " << vecAtB[i].strPayload.size();
        EXPECT_EQ(vecAtA[i].unSrc, 501u);
        EXPECT_EQ(vecAtA[i].unMsgId, 200 + i);
        EXPECT_TRUE(vecAtA[i].strPayload == vecPayloads[i])
            << i << " size " << vecAtA[i].strPayload.size();
    }

    // The bridge counts a delivery once the hub has reported the frame written and the
    // store has let it go, which can come just after the client has read it.
    EXPECT_TRUE(WaitUntil(
        [&] { return bridgeB.Stats().un64Delivered >= 5 && g_nSentToThree.load() >= 5; }, 30000));
    coopkit_bridge::STBridgeStats_ stStatsB = bridgeB.Stats();
    EXPECT_EQ(stStatsB.un64Delivered, 5u);
    EXPECT_EQ(g_nSentToThree.load(), 5);
    EXPECT_EQ(stStatsB.un64Refused, 0u);
    clientA.Stop();
    clientB.Stop();
    EXPECT_EQ(State("a"), "online");
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(State("a"), "offline");
    std::map<std::string, unsigned long long> mapA = pA->FinalStats();
    EXPECT_EQ(mapA["published"], 5u);
    EXPECT_EQ(mapA["acknowledged"], 5u);
    EXPECT_EQ(mapA["delivered"], 5u);
    EXPECT_EQ(mapA["outbox"], 0u);
    hubB.Stop();
    bridgeB.Stop();
    bridgeB.Detach();
}

// The broker goes away for 10 s while both sides keep sending; afterwards every
// message arrives once, in order per sender.
TEST_F(BridgeEndToEnd, BrokerOutageLosesNothing) {
    CBridgeProcess* pA = Bridge(m_stA);
    CBridgeProcess* pB = Bridge(m_stB);
    ASSERT_TRUE(pA->Start()) << pA->Err();
    ASSERT_TRUE(pB->Start()) << pB->Err();
    ASSERT_TRUE(pA->WaitConnected()) << pA->Err();
    ASSERT_TRUE(pB->WaitConnected()) << pB->Err();
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    ASSERT_TRUE(clientB.Start());

    const int kCount = 120;  // one every 100 ms on each side: 12 s of traffic
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i) {
            clientA.Send(501, 1, Numbered("a", i));
            clientB.Send(501, 1, Numbered("b", i));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    m_pBroker->Stop();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_TRUE(m_pBroker->Start());
    sender.join();
    ASSERT_TRUE(WaitUntil([&] { return GotCount(0) >= kCount && GotCount(1) >= kCount; }, 60000))
        << GotCount(0) << " " << GotCount(1) << "\n"
        << pA->Err() << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a late repeat would show
    ExpectOnceInOrder(Got(1), "a", kCount);
    ExpectOnceInOrder(Got(0), "b", kCount);
    EXPECT_TRUE(WaitLineCount(pA->Proc(), "broker connected", 2, 1000));
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// kill -9 of the sending bridge with an outbox of unpublished frames, and of the
// receiving bridge in the middle of delivering: nothing lost, nothing twice.
TEST_F(BridgeEndToEnd, KilledBridgesLoseNothingAndRepeatAtMostTheFrameBeingWritten) {
    CBridgeProcess* pA = Bridge(m_stA);
    CBridgeProcess* pB = Bridge(m_stB);
    ASSERT_TRUE(pA->Start()) << pA->Err();
    ASSERT_TRUE(pB->Start()) << pB->Err();
    ASSERT_TRUE(pA->WaitConnected() && pB->WaitConnected()) << pA->Err() << pB->Err();
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    ASSERT_TRUE(clientB.Start());

    // With the broker away, everything a's client sends waits in a's outbox.
    m_pBroker->Stop();
    const int kCount = 80;
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(clientA.Send(501, 7, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] >= kCount; }, 30000)) << pA->Out();
    pA->Kill9();
    ASSERT_TRUE(m_pBroker->Start());
    ASSERT_TRUE(pA->Start()) << pA->Err();

    // Kill b once part of it is delivered, then bring it back.
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 20; }, 60000)) << GotCount(1);
    pB->Kill9();
    ASSERT_TRUE(pB->Start()) << pB->Err();
    ASSERT_TRUE(WaitUntil([&] { return GotCount(1) >= kCount; }, 60000)) << GotCount(1) << "\n"
                                                                         << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // b dies while it delivers to its client: the one frame written in that instant may
    // come again after the restart; nothing else may.
    ExpectOnceInOrder(Got(1), "a", kCount, 1);
    // Everything is confirmed by b's receipts (the frames b had taken from the broker
    // but not committed when it died came again).
    EXPECT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000)) << pA->Out();
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pA->FinalStats()["outbox"], 0u);
    EXPECT_EQ(pB->Stop(), 0);
}

// Messages for a client that is not connected wait in the store and reach it when
// it connects; past the time to live they are dropped and counted instead.
TEST_F(BridgeEndToEnd, LateTargetGetsWhatWaitedWithinTheTimeToLive) {
    m_stB.strStoreAttrs = "ttl=\"2\"";
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([&] { return pB->StatsNow()["inbox"] >= 5; }, 30000)) << pB->Out();

    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 5; }, 30000)) << GotCount(1);
    ExpectOnceInOrder(Got(1), "a", 5);

    // A backend message for 4, which stays away past the two-second time to live.
    STHandFrame stFrame;
    stFrame.strSrc = "backend";
    stFrame.strDst = "b";
    stFrame.un32Target = 4;
    stFrame.un32MsgId = 5;
    stFrame.strPayload = "for four";
    coopkit_testing::SubprocessResult stPub = PublishAsBridge(m_pBroker->Port(), stFrame);
    ASSERT_EQ(stPub.nExit, 0) << stPub.strErr;
    ASSERT_TRUE(WaitUntil([&] { return pB->StatsNow()["inbox"] >= 1; }, 30000)) << pB->Out();
    ASSERT_TRUE(WaitUntil([&] { return pB->StatsNow()["expired"] >= 1; }, 30000)) << pB->Err();
    EXPECT_NE(pB->Err().find("not connected within the time to live"), std::string::npos);
    CLocalClient clientB4(3, m_stB.nHubPort, 4);
    ASSERT_TRUE(clientB4.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(GotCount(3), 0u);
    EXPECT_EQ(pB->Stop(), 0);
    EXPECT_EQ(pB->FinalStats()["expired"], 1u);
    EXPECT_EQ(pA->Stop(), 0);
}

// Only opened identifiers can be reached, and only by well-formed messages of
// bounded size; anything else is refused and counted, and nothing of it arrives.
TEST_F(BridgeEndToEnd, RefusesWhatIsNotOpenOrMalformed) {
    m_stB.strElements += "<Limits maxPayload=\"16\"/>\n";
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB3(1, m_stB.nHubPort, 3),
        clientB9(2, m_stB.nHubPort, 9);
    ASSERT_TRUE(clientA.Start() && clientB3.Start() && clientB9.Start());

    ASSERT_TRUE(clientA.Send(502, 1, "to nine"));            // b's 9 is not open
    ASSERT_TRUE(clientA.Send(501, 1, "seventeen bytes!!"));  // past b's payload limit
    auto fnPublish = [&](std::vector<std::pair<std::string, std::string>> vecChange,
                         const std::string& strTopic = "", uint64_t un64Seq = 1) {
        STHandFrame stFrame;
        stFrame.strSrc = "x";
        stFrame.strDst = "b";
        stFrame.un64Seq = un64Seq;
        stFrame.vecChange = std::move(vecChange);
        stFrame.strTopic = strTopic;
        return PublishAsBridge(m_pBroker->Port(), stFrame).nExit;
    };
    EXPECT_EQ(fnPublish({{"v", ""}}), 0);                           // no protocol version
    EXPECT_EQ(fnPublish({{"v", "2"}}), 0);                          // another one
    EXPECT_EQ(fnPublish({}, "coopkit/x.y/b/3"), 0);                 // no device name
    EXPECT_EQ(fnPublish({{"+seq", "2"}}), 0);                       // a property twice
    EXPECT_EQ(fnPublish({}, "coopkit/x/b/03x"), 0);                 // no identifier
    EXPECT_EQ(fnPublish({{"crc", "00000000"}}), 0);                 // a changed frame
    EXPECT_EQ(fnPublish({{"msgid", "2"}, {"crc", ""}}, "", 1), 0);  // no checksum
    ASSERT_TRUE(WaitUntil([&] { return pB->StatsNow()["refused"] >= 9; }, 30000)) << pB->Out();
    // Well formed: delivered.
    STHandFrame stGood;
    stGood.strSrc = "x";
    stGood.strDst = "b";
    stGood.un32MsgId = 2;
    ASSERT_EQ(PublishAsBridge(m_pBroker->Port(), stGood).nExit, 0);
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 1; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(GotCount(1), 1u);
    EXPECT_EQ(Got(1)[0].strPayload, "injected");
    EXPECT_EQ(Got(1)[0].unMsgId, 2u);
    EXPECT_EQ(Got(1)[0].unSrc, 1u);  // no Route for x/1 on b: the hub's own identifier
    EXPECT_EQ(GotCount(2), 0u);
    EXPECT_EQ(pB->Stop(), 0);
    // Each refused once: the frames b refused for its own settings were confirmed to
    // a, which did not send them again.
    EXPECT_EQ(pB->FinalStats()["refused"], 9u);
    EXPECT_EQ(pA->StatsNow()["outbox"], 0u);
    EXPECT_NE(pB->Err().find("bridge b: refused a"), std::string::npos) << pB->Err();
    EXPECT_NE(pB->Err().find("protocol version is not 1"), std::string::npos) << pB->Err();
    // A bridge that dies leaves its will.
    EXPECT_EQ(State("a"), "online");
    pA->Kill9();
    EXPECT_TRUE(WaitUntil([&] { return State("a") == "offline"; }, 20000));
}

// Past the store's limit new frames are refused and counted; every accepted one
// still goes out, in order.
TEST_F(BridgeEndToEnd, StoreLimitRefusesNewAndKeepsAccepted) {
    m_stA.strStoreAttrs = "maxMessages=\"5\"";
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    m_pBroker->Stop();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["refused"] >= 3; }, 30000)) << pA->Out();
    EXPECT_EQ(pA->StatsNow()["outbox"], 5u);
    EXPECT_NE(pA->Err().find("store full"), std::string::npos) << pA->Err();
    // The hook took the refused frames: the hub did not drop them as undeliverable.
    EXPECT_EQ(pA->Err().find("client disconect"), std::string::npos) << pA->Err();
    ASSERT_TRUE(m_pBroker->Start());
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 5; }, 60000)) << GotCount(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectOnceInOrder(Got(1), "a", 5);
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pA->FinalStats()["refused"], 3u);
    EXPECT_EQ(pB->Stop(), 0);
}

// More than the PUBACK window's 4 MiB on one connection: every frame goes through
// (the bytes in flight are given back as the broker acknowledges them).
TEST_F(BridgeEndToEnd, ManyLargeFramesAllGoThroughOnOneConnection) {
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    constexpr int kFrames = 500;
    const std::string strPad(10000, '.');
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i) + strPad));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= kFrames; }, 60000))
        << GotCount(1) << " " << pA->Err();
    std::vector<STGot> vecGot = Got(1);
    for (STGot& stGot : vecGot) {
        ASSERT_EQ(stGot.strPayload.size() > strPad.size() &&
                      stGot.strPayload.compare(stGot.strPayload.size() - strPad.size(),
                                               strPad.size(), strPad) == 0,
                  true);
        stGot.strPayload.resize(stGot.strPayload.size() - strPad.size());
    }
    ExpectOnceInOrder(vecGot, "a", kFrames);
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000)) << pA->Out();
    EXPECT_EQ(pA->Stop(), 0);
    // Each message a's hub read is a frame of the bridge's, confirmed once; two frames a
    // busy hub read as one are one message.
    EXPECT_GE(pA->FinalStats()["receipts"],
              static_cast<unsigned long long>(kFrames - CarriedCount(1)));
    EXPECT_EQ(pA->FinalStats()["awaiting"], 0u);
    EXPECT_EQ(pB->Stop(), 0);
}

// A slow disk (every sync 50 ms longer, synchronous="full") does not hold the hub's
// reading of a client: its frames stay apart, each its own message, in order.
TEST_F(BridgeEndToEnd, ASlowDiskDoesNotMergeAClientsFrames) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
    if (!std::string(COOPKIT_TOOL_COMMAND).empty() &&
        std::string(COOPKIT_TOOL_COMMAND).find('|') != std::string::npos) {
        GTEST_SKIP() << "the tool runs in an emulator";
    }
    m_stA.strStoreAttrs = "synchronous=\"full\"";
    CBridgeProcess* pA = Bridge(m_stA);
    CBridgeProcess* pB = Bridge(m_stB);
    setenv("LD_PRELOAD", COOPKIT_SLOW_SYNC_LIBRARY, 1);
    const bool bStarted = pA->Start();
    unsetenv("LD_PRELOAD");
    ASSERT_TRUE(bStarted && pB->Start()) << pA->Err() << pB->Err();
    ASSERT_TRUE(pA->WaitConnected() && pB->WaitConnected()) << pA->Err() << pB->Err();
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    // A commit takes 100 ms or more here; a hub held up by it would run together the
    // frames that came meanwhile, most of all 30. A busy machine can hold a hub thread
    // past the 20 ms that part two frames too, now and then: a few such are not the
    // disk's doing.
    constexpr int kFrames = 30;
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= kFrames; }, 30000)) << GotCount(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectOnceInOrder(Got(1), "a", kFrames);
    EXPECT_LE(CarriedCount(1), 3u) << "frames run together while the disk was slow";
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// The outbox bound counts frames awaiting their receipt: with the receiver away, the
// sender's store fills and new frames are refused and counted; every accepted one
// arrives once the receiver is back.
TEST_F(BridgeEndToEnd, AwayReceiverFillsTheSendersStoreAndNothingIsLost) {
    m_stA.strStoreAttrs = "maxMessages=\"5\"";
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    EXPECT_EQ(pB->Stop(), 0);
    CLocalClient clientA(0, m_stA.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["refused"] >= 3; }, 30000)) << pA->Out();
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["acknowledged"] >= 5; }, 30000));
    std::map<std::string, unsigned long long> mapStats = pA->StatsNow();
    EXPECT_EQ(mapStats["outbox"], 5u);
    EXPECT_EQ(mapStats["awaiting"], 5u);
    EXPECT_EQ(mapStats["receipts"], 0u);
    ASSERT_TRUE(pB->Start()) << pB->Err();
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 5; }, 60000)) << GotCount(1);
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000)) << pA->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectOnceInOrder(Got(1), "a", 5);
    EXPECT_EQ(pA->StatsNow()["receipts"], 5u);
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pA->FinalStats()["refused"], 3u);
    EXPECT_EQ(pB->Stop(), 0);
}

// A sender's store rolled back (a power loss with synchronous="normal", here: its files
// restored from a copy) numbers its new frames in a new incarnation: none of them is
// taken for a duplicate.
TEST_F(BridgeEndToEnd, RolledBackSenderStoreDropsNothing) {
    CBridgeProcess* pB = Bridge(m_stB);
    ASSERT_TRUE(pB->Start() && pB->WaitConnected()) << pB->Err();
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    const std::string strDb = m_dir.Path() + "/a.db";
    auto fnCopy = [](const std::string& strFrom, const std::string& strTo) {
        for (const char* lpszEnd : {"", "-wal", "-shm"}) {
            std::remove((strTo + lpszEnd).c_str());
            std::ifstream in(strFrom + lpszEnd, std::ios::binary);
            if (!in) continue;
            std::ofstream out(strTo + lpszEnd, std::ios::binary);
            out << in.rdbuf();
        }
    };
    int nSent = 0;
    for (int nRound = 0; nRound < 3; ++nRound) {
        if (nRound == 2) fnCopy(strDb + ".copy", strDb);  // back to after the first round
        CBridgeProcess* pA = Bridge(m_stA);
        ASSERT_TRUE(pA->Start() && pA->WaitConnected()) << pA->Err();
        CLocalClient clientA(0, m_stA.nHubPort, 3);
        ASSERT_TRUE(clientA.Start());
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", nSent++)));
        ASSERT_TRUE(WaitUntil([&] { return GotCount(1) >= static_cast<size_t>(nSent); }, 30000))
            << "round " << nRound << ": " << GotCount(1) << " " << pB->Err();
        ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000));
        clientA.Stop();
        EXPECT_EQ(pA->Stop(), 0);
        if (nRound == 0) fnCopy(strDb, strDb + ".copy");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectOnceInOrder(Got(1), "a", nSent);
    EXPECT_EQ(pB->StatsNow()["refused"], 0u);
    EXPECT_EQ(pB->Stop(), 0);
}

// A stock broker ("persistence false") restarted while the receiving device is away
// loses what it queued for it; the sender still holds every frame without a receipt
// and sends it again: nothing is lost.
class BridgeStockBroker : public BridgeEndToEnd {
  protected:
    std::string BrokerExtra() override { return "persistence false\n"; }
};

TEST_F(BridgeStockBroker, RestartWhileTheReceiverIsAwayLosesNothing) {
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    EXPECT_EQ(pB->Stop(), 0);
    constexpr int kFrames = 30;
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["acknowledged"] >= kFrames; }, 30000))
        << pA->Out();
    EXPECT_EQ(pA->StatsNow()["awaiting"], static_cast<unsigned long long>(kFrames));
    m_pBroker->Stop();
    ASSERT_TRUE(m_pBroker->Start());
    ASSERT_TRUE(pA->WaitConnected(2)) << pA->Err();
    ASSERT_TRUE(pB->Start()) << pB->Err();
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= kFrames; }, 60000)) << GotCount(1);
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000)) << pA->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectOnceInOrder(Got(1), "a", kFrames);
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// A frame the broker refuses for good (an access rule against one target) is given
// up, counted and logged with its reason, without ending the session or holding up
// what follows; once the rule is mended (the broker restarted with it) new frames
// for that target arrive, each once.
class BridgeAcl : public BridgeEndToEnd {
  protected:
    std::string BrokerExtra() override {
        WriteAcl("coopkit/a/b/4");
        return "acl_file " + m_dir.Path() + "/acl\n";
    }
    // Everything allowed but strDenied (when given).
    void WriteAcl(const std::string& strDenied) {
        WriteFile(m_dir.Path() + "/acl",
                  (strDenied.empty() ? std::string() : "topic deny " + strDenied + "\n") +
                      "topic readwrite coopkit/#\n");
    }
};

TEST_F(BridgeAcl, RefusedFrameIsGivenUpAndTheTargetWorksOnceAllowed) {
    m_stA.strElements += "<Route id=\"503\" device=\"b\" target=\"4\"/>\n";
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB3(1, m_stB.nHubPort, 3),
        clientB4(2, m_stB.nHubPort, 4);
    ASSERT_TRUE(clientA.Start() && clientB3.Start() && clientB4.Start());
    ASSERT_TRUE(clientA.Send(503, 1, "four-0"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 5; }, 20000)) << pA->Err();
    ExpectOnceInOrder(Got(1), "a", 5);
    // Everything is done with: confirmed, or given up.
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 20000)) << pA->Out();
    std::map<std::string, unsigned long long> mapStats = pA->StatsNow();
    EXPECT_EQ(mapStats["rejected"], 1u);
    EXPECT_EQ(mapStats["awaiting"], 0u);
    EXPECT_NE(pA->Err().find("gave up a frame for b/4 (number 1): the broker refused it "
                             "(reason 0x87)"),
              std::string::npos)
        << pA->Err();
    EXPECT_EQ(GotCount(2), 0u);
    // The session stood throughout.
    EXPECT_FALSE(pA->WaitConnected(2, 100));
    // Mended: the broker restarted on the new rules (a reload takes effect at a time
    // of the broker's own); the sessions are kept, and the next frame for the target
    // arrives.
    WriteAcl("");
    m_pBroker->Stop();
    ASSERT_TRUE(m_pBroker->Start());
    ASSERT_TRUE(pA->WaitConnected(2) && pB->WaitConnected(2)) << pA->Err();
    ASSERT_TRUE(clientA.Send(503, 1, "four-1"));
    ASSERT_TRUE(WaitUntil([] { return GotCount(2) >= 1; }, 20000)) << pA->Err();
    EXPECT_EQ(Got(2)[0].strPayload, "four-1");
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 20000)) << pA->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Once to the client: a copy the receiver's new session after the restart brings
    // again is dropped as a duplicate there.
    EXPECT_EQ(GotCount(2), 1u);
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pA->FinalStats()["rejected"], 1u);
    EXPECT_EQ(pB->Stop(), 0);
}

// Receipts that never arrive (the broker refuses them for a while): the sender does
// not pile copies up for a receiver it does not hear from, it only probes now and then
// with its oldest frame; once receipts get through, each frame is confirmed and its
// client got each once.
TEST_F(BridgeAcl, LostReceiptsBringProbesNotCopiesAndNothingTwice) {
    WriteAcl("coopkit/b/a/$receipt");
    m_pBroker->Reload();
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 5; }, 20000)) << pB->Err();
    ASSERT_TRUE(WaitUntil([&] { return pB->StatsNow()["duplicates"] >= 1; }, 30000)) << pA->Out();
    // One probe, not the five again; the next one comes only after a longer silence.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(pB->StatsNow()["duplicates"], 1u);
    EXPECT_EQ(pA->StatsNow()["outbox"], 5u);
    EXPECT_FALSE(pA->WaitConnected(2, 100));
    WriteAcl("");
    m_pBroker->Reload();
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 60000)) << pA->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectOnceInOrder(Got(1), "a", 5);
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pA->FinalStats()["receipts"], 5u);
    EXPECT_EQ(pB->Stop(), 0);
}

// The broker's Maximum Packet Size: a frame too large for it is refused at the hook
// and counted; the frames behind it go out.
class BridgeSmallPackets : public BridgeEndToEnd {
  protected:
    std::string BrokerExtra() override { return "max_packet_size 4000\n"; }
};

TEST_F(BridgeSmallPackets, FrameBeyondTheBrokersLimitIsRefusedAtTheHook) {
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    ASSERT_TRUE(clientA.Send(501, 1, std::string(6000, 'x')));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 5; }, 20000)) << pA->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectOnceInOrder(Got(1), "a", 5);
    EXPECT_EQ(GotCount(1), 5u);
    EXPECT_EQ(pA->StatsNow()["refused"], 1u);
    EXPECT_NE(pA->Err().find("beyond the broker's maximum packet size of 4000"), std::string::npos)
        << pA->Err();
    EXPECT_EQ(pA->Err().find("connection lost"), std::string::npos) << pA->Err();
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// Senders the broker vouches for: with the documented access rules a device may
// publish only under its own name, so a message that claims another's is refused by
// the broker and never reaches the receiver.
class BridgeOwnNames : public BridgeEndToEnd {
  protected:
    std::string BrokerExtra() override {
        const std::string strFile = m_dir.Path() + "/passwd";
        for (const char* lpszUser : {"a", "b", "mallory"}) {
            std::vector<std::string> vecArgs = {"/usr/bin/mosquitto_passwd", "-b"};
            if (std::string(lpszUser) == "a") vecArgs.push_back("-c");
            vecArgs.insert(vecArgs.end(), {strFile, lpszUser, std::string("pw-") + lpszUser});
            coopkit_testing::SubprocessResult stRun = coopkit_testing::RunSubprocess(vecArgs);
            if (stRun.nExit != 0) ADD_FAILURE() << stRun.strErr;
            WriteFile(m_dir.Path() + "/" + lpszUser + ".pw", std::string("pw-") + lpszUser + "\n");
        }
        chmod(strFile.c_str(), 0600);
        WriteFile(m_dir.Path() + "/acl",
                  "pattern write coopkit/%u/#\npattern read coopkit/+/%u/#\n");
        return "allow_anonymous false\npassword_file " + strFile + "\nacl_file " + m_dir.Path() +
               "/acl\n";
    }
};

TEST_F(BridgeOwnNames, AForgedSourceIsRefusedByTheBroker) {
    m_stA.strElements += "<Auth user=\"a\" passwordFile=\"a.pw\"/>\n";
    m_stB.strElements += "<Auth user=\"b\" passwordFile=\"b.pw\"/>\n";
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", 0)));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 1; }, 20000)) << pA->Err();
    // mallory speaks as a, with a number far ahead.
    STHandFrame stForged;
    stForged.strSrc = "a";
    stForged.strDst = "b";
    stForged.un64Seq = 9223372036854775807ULL;
    stForged.strPayload = "forged";
    stForged.strUser = "mallory";
    stForged.strPassword = "pw-mallory";
    PublishAsBridge(m_pBroker->Port(), stForged);
    for (int i = 1; i < 5; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 5; }, 20000)) << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectOnceInOrder(Got(1), "a", 5);
    EXPECT_EQ(pB->StatsNow()["refused"], 0u) << "the forged message reached b";
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// Without access rules a forged number far ahead on a device's real stream is
// refused by the receiver's window and moves nothing: the device is not silenced.
TEST_F(BridgeEndToEnd, AForgedFarAheadNumberCannotSilenceADevice) {
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    // Learn a's incarnation from its first message, as an eavesdropper could.
    coopkit_testing::CProcess watch;
    ASSERT_TRUE(watch.Start({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                             std::to_string(m_pBroker->Port()), "-V", "mqttv5", "-t",
                             "coopkit/a/b/3", "-C", "1", "-W", "20", "-F", "%P"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", 0)));
    ASSERT_EQ(watch.Wait(25000), 0);
    const std::string strProps = watch.Out();
    const size_t unInc = strProps.find("inc:");
    ASSERT_NE(unInc, std::string::npos) << strProps;
    STHandFrame stForged;
    stForged.strSrc = "a";
    stForged.strDst = "b";
    ASSERT_TRUE(coopkit_bridge::BridgeParseHex64(strProps.substr(unInc + 4, 16), &stForged.un64Inc))
        << strProps;
    stForged.strPayload = "forged";
    for (uint64_t un64Seq : {uint64_t{9223372036854775807ULL}, uint64_t{100000}}) {
        stForged.un64Seq = un64Seq;
        ASSERT_EQ(PublishAsBridge(m_pBroker->Port(), stForged).nExit, 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return pB->StatsNow()["refused"] >= 2; }, 20000)) << pB->Err();
    EXPECT_NE(pB->Err().find("too far ahead"), std::string::npos) << pB->Err();
    for (int i = 1; i < 5; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 5; }, 20000)) << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectOnceInOrder(Got(1), "a", 5);
    // Also after the receiver restarts (the window is durable, and nothing moved it).
    // The first client goes before the hub returns: one that reconnected to the new hub
    // could still hold identifier 3 there and take the next frame as it stops.
    clientB.Stop();
    EXPECT_EQ(pB->Stop(), 0);
    ASSERT_TRUE(pB->Start() && pB->WaitConnected()) << pB->Err();
    CLocalClient clientB2(2, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB2.Start());
    ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", 5)));
    ASSERT_TRUE(WaitUntil([] { return GotCount(2) >= 1; }, 20000))
        << pB->Err() << BridgeStatsText(pB->StatsNow());
    EXPECT_EQ(Got(2)[0].strPayload, Numbered("a", 5));
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// A stored message whose bytes changed on the disk is set aside and counted, never
// delivered changed; the next one is delivered.
TEST_F(BridgeEndToEnd, ACorruptedStoredMessageIsSetAside) {
    CBridgeProcess *pA = nullptr, *pB = nullptr;
    ASSERT_TRUE(StartBoth(&pA, &pB));
    CLocalClient clientA(0, m_stA.nHubPort, 3);
    ASSERT_TRUE(clientA.Start());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i)));
    ASSERT_TRUE(WaitUntil([&] { return pB->StatsNow()["inbox"] >= 2; }, 20000)) << pB->Err();
    EXPECT_EQ(pB->Stop(), 0);
    sqlite3* pDb = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir.Path() + "/b.db").c_str(), &pDb), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(pDb, "UPDATE inbox SET payload = CAST('a-9' AS BLOB) WHERE seq = 1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(pDb), 1);
    sqlite3_close(pDb);
    ASSERT_TRUE(pB->Start() && pB->WaitConnected()) << pB->Err();
    CLocalClient clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientB.Start());
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 1; }, 20000)) << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(GotCount(1), 1u);
    EXPECT_EQ(Got(1)[0].strPayload, Numbered("a", 1));
    std::map<std::string, unsigned long long> mapStats = pB->StatsNow();
    EXPECT_EQ(mapStats["corrupt"], 1u);
    EXPECT_EQ(mapStats["inbox"], 0u);
    EXPECT_NE(pB->Err().find("no longer matches its checksum: set aside"), std::string::npos);
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// The receiving device's disk fills (a small file system of the test's own, in a
// mount namespace of its own): nothing that arrives meanwhile is lost (no receipt
// without a commit, so the sender keeps it), and once space is freed the store
// takes writes again without a restart; nothing arrives twice.
TEST_F(BridgeEndToEnd, AFullReceivingDiskLosesNothingAndRecovers) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
        access("/usr/bin/nsenter", X_OK) != 0) {
        GTEST_SKIP() << "needs root, unshare and nsenter for a small file system of its own";
    }
    const std::string strMount = m_dir.Path() + "/small";
    mkdir(strMount.c_str(), 0700);
    m_stB.strStorePath = strMount + "/b.db";
    m_stA.strElements += "<Route id=\"503\" device=\"b\" target=\"4\"/>\n";
    CBridgeProcess* pA = Bridge(m_stA);
    CBridgeProcess* pB =
        Bridge(m_stB, {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                       "mount -t tmpfs -o size=2m none " + strMount + " && exec \"$@\"", "sh"});
    ASSERT_TRUE(pA->Start() && pB->Start()) << pA->Err() << pB->Err();
    ASSERT_TRUE(pA->WaitConnected() && pB->WaitConnected()) << pA->Err() << pB->Err();
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", 0)));
    // Three wait in b's store for 4, which connects only once the disk is full: their
    // removals after delivery fail, and they must not be delivered again meanwhile.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clientA.Send(503, 1, Numbered("four", i)));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 1; }, 20000)) << pB->Err();
    ASSERT_TRUE(WaitUntil([&] { return pB->StatsNow()["inbox"] >= 3; }, 20000)) << pB->Err();
    const std::string strPid = std::to_string(pB->Proc()->Pid());
    coopkit_testing::SubprocessResult stFill =
        coopkit_testing::RunSubprocess({"/usr/bin/nsenter", "-t", strPid, "-m", "/bin/dd",
                                        "if=/dev/zero", "of=" + strMount + "/filler", "bs=4096"});
    ASSERT_NE(stFill.strErr.find("No space left"), std::string::npos) << stFill.strErr;
    CLocalClient clientB4(2, m_stB.nHubPort, 4);
    ASSERT_TRUE(clientB4.Start());
    ASSERT_TRUE(WaitUntil([] { return GotCount(2) >= 3; }, 20000)) << pB->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ExpectOnceInOrder(Got(2), "four", 3);
    constexpr int kFrames = 20;
    const std::string strPad(2000, '.');
    for (int i = 1; i < kFrames; ++i) ASSERT_TRUE(clientA.Send(501, 1, Numbered("a", i) + strPad));
    ASSERT_TRUE(WaitUntil([&] { return pB->StatsNow()["refused"] >= 3; }, 20000))
        << pB->Err() << BridgeStatsText(pB->StatsNow()) << GotCount(1);
    EXPECT_NE(pB->Err().find("store full or failing: database or disk is full"), std::string::npos)
        << pB->Err();
    EXPECT_GE(pA->StatsNow()["awaiting"], 3u);
    coopkit_testing::SubprocessResult stFree = coopkit_testing::RunSubprocess(
        {"/usr/bin/nsenter", "-t", strPid, "-m", "/bin/rm", strMount + "/filler"});
    ASSERT_EQ(stFree.nExit, 0) << stFree.strErr;
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= kFrames; }, 60000))
        << GotCount(1) << pB->Err();
    ASSERT_TRUE(WaitUntil([&] { return pA->StatsNow()["outbox"] == 0; }, 30000)) << pA->Out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<STGot> vecGot = Got(1);
    for (STGot& stGot : vecGot) {
        if (stGot.strPayload.size() > strPad.size())
            stGot.strPayload.resize(stGot.strPayload.size() - strPad.size());
    }
    ExpectOnceInOrder(vecGot, "a", kFrames);
    ExpectOnceInOrder(Got(2), "four", 3);
    // The delivered rows whose removal failed are gone once the disk took writes again.
    EXPECT_TRUE(WaitUntil([&] { return pB->StatsNow()["inbox"] == 0; }, 10000));
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// A TLS listener that wants a client certificate, all made by the test with openssl.
class BridgeTls : public BridgeEndToEnd {
  protected:
    std::string BrokerExtra() override {
        const std::string& strDir = m_dir.Path();
        WriteFile(strDir + "/san.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        const std::vector<std::vector<std::string>> vecSteps = {
            NewCa("ca"),
            NewCa("other-ca"),
            {kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", strDir + "/server.key", "-out", strDir + "/server.csr", "-subj",
             "/CN=127.0.0.1"},
            {kOpenssl, "x509", "-req", "-in", strDir + "/server.csr", "-CA", strDir + "/ca.pem",
             "-CAkey", strDir + "/ca.key", "-CAcreateserial", "-out", strDir + "/server.pem",
             "-days", "2", "-extfile", strDir + "/san.cnf"},
            {kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", strDir + "/client.key", "-out", strDir + "/client.csr", "-subj",
             "/CN=device"},
            {kOpenssl, "x509", "-req", "-in", strDir + "/client.csr", "-CA", strDir + "/ca.pem",
             "-CAkey", strDir + "/ca.key", "-CAcreateserial", "-out", strDir + "/client.pem",
             "-days", "2"},
        };
        for (const auto& vecStep : vecSteps) {
            coopkit_testing::SubprocessResult stResult = coopkit_testing::RunSubprocess(vecStep);
            if (stResult.nExit != 0) ADD_FAILURE() << vecStep[1] << ": " << stResult.strErr;
        }
        return "cafile " + strDir + "/ca.pem\ncertfile " + strDir + "/server.pem\nkeyfile " +
               strDir + "/server.key\nrequire_certificate true\n";
    }
    std::vector<std::string> NewCa(const std::string& strName) {
        return {kOpenssl,
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                m_dir.Path() + "/" + strName + ".key",
                "-out",
                m_dir.Path() + "/" + strName + ".pem",
                "-days",
                "2",
                "-subj",
                "/CN=coopkit test " + strName};
    }
    static constexpr const char* kOpenssl = "/usr/bin/openssl";
};

// Two devices talk through the TLS listener; a bridge that trusts another CA is
// refused with a message that says so.
TEST_F(BridgeTls, CarriesMessagesAndRefusesAWrongCa) {
    const std::string strTls = "<Tls ca=\"ca.pem\" cert=\"client.pem\" key=\"client.key\"/>\n";
    m_stA.strElements += strTls;
    m_stB.strElements += strTls;
    STDeviceConfig stC = m_stA;
    stC.strDevice = "c";
    stC.nHubPort = coopkit_testing::FreeLoopbackPort();
    stC.strElements = "<Tls ca=\"other-ca.pem\" cert=\"client.pem\" key=\"client.key\"/>\n";
    CBridgeProcess* pA = Bridge(m_stA);
    CBridgeProcess* pB = Bridge(m_stB);
    CBridgeProcess* pC = Bridge(stC);
    ASSERT_TRUE(pA->Start() && pB->Start() && pC->Start()) << pA->Err() << pB->Err() << pC->Err();
    ASSERT_TRUE(pA->WaitConnected() && pB->WaitConnected()) << pA->Err() << pB->Err();
    CLocalClient clientA(0, m_stA.nHubPort, 3), clientB(1, m_stB.nHubPort, 3);
    ASSERT_TRUE(clientA.Start() && clientB.Start());
    ASSERT_TRUE(clientA.Send(501, 9, "over tls"));
    ASSERT_TRUE(WaitUntil([] { return GotCount(1) >= 1; }, 30000)) << pA->Err();
    EXPECT_EQ(Got(1)[0].strPayload, "over tls");

    ASSERT_TRUE(WaitUntil(
        [&] {
            pC->Proc()->WaitForLine("\x01", 10);
            return pC->Err().find("TLS handshake failed") != std::string::npos;
        },
        30000))
        << pC->Err();
    EXPECT_NE(pC->Err().find("other-ca.pem"), std::string::npos) << pC->Err();
    EXPECT_EQ(pC->Out().find("broker connected"), std::string::npos);
    EXPECT_EQ(pC->Stop(), 0);
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
}

// A broker with a password file: the right password connects, a wrong one is refused
// with the broker's reason, and neither password shows in any output.
class BridgeAuth : public BridgeEndToEnd {
  protected:
    std::string BrokerExtra() override {
        const std::string strFile = m_dir.Path() + "/broker.pw";
        coopkit_testing::SubprocessResult stResult = coopkit_testing::RunSubprocess(
            {"/usr/bin/mosquitto_passwd", "-b", "-c", strFile, "a", "right-secret-1"});
        if (stResult.nExit != 0) ADD_FAILURE() << stResult.strErr;
        WriteFile(m_dir.Path() + "/a.pw", "right-secret-1\n");
        WriteFile(m_dir.Path() + "/wrong.pw", "wrong-secret-2\n");
        return "allow_anonymous false\npassword_file " + strFile + "\n";
    }
};

TEST_F(BridgeAuth, RightPasswordConnectsWrongOneIsRefused) {
    m_stA.strElements += "<Auth user=\"a\" passwordFile=\"a.pw\"/>\n";
    m_stB.strElements += "<Auth user=\"a\" passwordFile=\"wrong.pw\"/>\n";
    CBridgeProcess* pA = Bridge(m_stA);
    CBridgeProcess* pB = Bridge(m_stB);
    ASSERT_TRUE(pA->Start() && pB->Start()) << pA->Err() << pB->Err();
    ASSERT_TRUE(pA->WaitConnected()) << pA->Err();
    ASSERT_TRUE(WaitUntil(
        [&] {
            pB->Proc()->WaitForLine("\x01", 10);
            return pB->Err().find("the broker refused the connection") != std::string::npos;
        },
        30000))
        << pB->Err();
    EXPECT_EQ(pB->Out().find("broker connected"), std::string::npos);
    EXPECT_EQ(pA->Stop(), 0);
    EXPECT_EQ(pB->Stop(), 0);
    for (CBridgeProcess* pBridge : {pA, pB}) {
        for (const char* lpszSecret : {"right-secret-1", "wrong-secret-2"}) {
            EXPECT_EQ(pBridge->Out().find(lpszSecret), std::string::npos);
            EXPECT_EQ(pBridge->Err().find(lpszSecret), std::string::npos);
        }
    }
}

TEST(BridgeTool, CheckAndBadConfiguration) {
    coopkit_testing::TempDir dir;
    STDeviceConfig stConfig;
    stConfig.strDevice = "depot";
    stConfig.nHubPort = 6000;
    stConfig.nBrokerPort = 1883;
    std::string strPath = WriteDeviceConfig(dir.Path(), stConfig);
    std::vector<std::string> vecTool = SplitCommand(COOPKIT_TOOL_COMMAND);
    auto fnRun = [&](std::vector<std::string> vecArgs) {
        vecArgs.insert(vecArgs.begin(), vecTool.begin(), vecTool.end());
        return coopkit_testing::RunSubprocess(vecArgs);
    };
    coopkit_testing::SubprocessResult stOk = fnRun({"bridge", "--check", strPath});
    EXPECT_EQ(stOk.nExit, 0) << stOk.strErr;
    EXPECT_EQ(stOk.strOut, "config ok\n");
    WriteFile(strPath, "<Bridge device=\"depot\"><Hub port=\"0\"/></Bridge>");
    for (const char* lpszMode : {"--check", "--config"}) {
        coopkit_testing::SubprocessResult stBad = fnRun({"bridge", lpszMode, strPath});
        EXPECT_EQ(stBad.nExit, 2) << lpszMode;
        EXPECT_NE(stBad.strErr.find("<Hub> port=\"0\""), std::string::npos) << stBad.strErr;
        EXPECT_EQ(stBad.strOut, "");
    }
}

}  // namespace
}  // namespace coopkit_bridge_test
