// The hub's hooks as a tracer and a bridge see them: events in order with their fields,
// frames for absent clients taken by the unrouted hook, and frames queued with a source.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "coopkit/ipc.h"
#include "ipc/ipc_test_util.h"
#include "testing/free_port.h"

namespace {

using ipc_test::Frame;
using ipc_test::Rec;

constexpr int kWaitMs = 5000;
constexpr uint32_t kUnidentified = 4294967295u;

struct HubEvent {
    int nEvent;
    uint32_t un32Src;
    uint32_t un32Dst;
    uint32_t un32MsgId;
    std::string strPayload;
    bool bNullData;
};

bool operator==(const HubEvent& a, const HubEvent& b) {
    return a.nEvent == b.nEvent && a.un32Src == b.un32Src && a.un32Dst == b.un32Dst &&
           a.un32MsgId == b.un32MsgId && a.strPayload == b.strPayload && a.bNullData == b.bNullData;
}

std::ostream& operator<<(std::ostream& os, const HubEvent& e) {
    return os << "{event " << e.nEvent << ", " << e.un32Src << " -> " << e.un32Dst << ", msg "
              << e.un32MsgId << ", \"" << e.strPayload << "\"" << (e.bNullData ? " null" : "")
              << "}";
}

HubEvent Ev(int nEvent, uint32_t un32Src, uint32_t un32Dst, uint32_t un32MsgId,
            const std::string& strPayload = "") {
    return HubEvent{nEvent, un32Src, un32Dst, un32MsgId, strPayload, strPayload.empty()};
}

// One frame offered to the unrouted hook.
struct Offered {
    uint32_t un32Src;
    uint32_t un32Dst;
    uint32_t un32MsgId;
    std::string strPayload;
};

// What the hooks saw. Every call also asks the server what the header allows (a hook
// called with an IPC mutex held would deadlock here).
class HookLog {
  public:
    explicit HookLog(CCommSocketS* pServer) : m_pServer(pServer) {}

    static void Observe(const STIpcHubEvent_* pEvent, void* pUser) {
        auto* pLog = static_cast<HookLog*>(pUser);
        pLog->m_pServer->IsConnect(pEvent->un32DstId);
        pLog->m_pServer->QueuedMsgCount(pEvent->un32DstId);
        HubEvent stEvent{pEvent->nEvent,    pEvent->un32SrcId, pEvent->un32DstId,
                         pEvent->un32MsgId, std::string(),     pEvent->pData == nullptr};
        if (pEvent->pData != nullptr) {
            stEvent.strPayload.assign(reinterpret_cast<const char*>(pEvent->pData),
                                      pEvent->un32DataLen);
        }
        std::lock_guard<std::mutex> lock(pLog->m_mutex);
        pLog->m_vecEvents.push_back(stEvent);
        pLog->m_cv.notify_all();
    }

    // Takes frames for 9 and answers each from 9 to its sender; leaves the others.
    static int Unrouted(unsigned int un32Src, unsigned int un32Dst, unsigned int un32MsgId,
                        const void* pData, unsigned int un32Len, void* pUser) {
        auto* pLog = static_cast<HookLog*>(pUser);
        std::string strPayload(static_cast<const char*>(pData), un32Len);
        {
            std::lock_guard<std::mutex> lock(pLog->m_mutex);
            pLog->m_vecOffered.push_back(Offered{un32Src, un32Dst, un32MsgId, strPayload});
            pLog->m_cv.notify_all();
        }
        if (un32Dst != 9) return 0;
        std::string strReply = "re:" + strPayload;
        pLog->m_pServer->PostMsgFrom(9, un32Src, un32MsgId + 100, strReply.data(),
                                     static_cast<unsigned int>(strReply.size()), false);
        return 1;
    }

    // Waits (bounded) until the events satisfy the predicate; returns them.
    std::vector<HubEvent> WaitEvents(const std::function<bool(const std::vector<HubEvent>&)>& pred,
                                     int nMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::milliseconds(nMs), [&] { return pred(m_vecEvents); });
        return m_vecEvents;
    }
    // Waits (bounded) for an event of this kind; returns all events.
    std::vector<HubEvent> WaitFor(int nEvent, size_t unCount = 1) {
        return WaitEvents([&](const std::vector<HubEvent>& vec) {
            size_t unSeen = 0;
            for (const HubEvent& e : vec) unSeen += e.nEvent == nEvent ? 1 : 0;
            return unSeen >= unCount;
        });
    }
    std::vector<HubEvent> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecEvents;
    }
    std::vector<Offered> OfferedFrames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecOffered;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecEvents.clear();
        m_vecOffered.clear();
    }

  private:
    CCommSocketS* m_pServer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<HubEvent> m_vecEvents;
    std::vector<Offered> m_vecOffered;
};

class IpcHubHooks : public testing::Test {
  protected:
    void SetUp() override {
        Rec<1>().Clear();
        m_nPort = coopkit_testing::FreeLoopbackPort();
        ASSERT_NE(m_nPort, 0);
        m_server.SetPortId(m_nPort);
        m_server.SetReceiveDataCb(ipc_test::RecordTo<1>);
    }
    void TearDown() override {
        m_server.Stop();
        for (int nSocket : m_vecPeers) close(nSocket);
    }
    void StartWith(bool bObserver, bool bUnrouted) {
        STIpcHubHooks_ stHooks = {bObserver ? HookLog::Observe : nullptr,
                                  bUnrouted ? HookLog::Unrouted : nullptr, &m_log};
        ASSERT_EQ(m_server.SetHooks(&stHooks), 1);
        ASSERT_EQ(m_server.Start(), 1);
    }
    // A raw peer, connected and identified as the hub's host saw it.
    int Peer(const std::string& strIdent) {
        int nSocket = ipc_test::RawConnect(m_nPort, kWaitMs);
        EXPECT_GE(nSocket, 0);
        if (nSocket < 0) return -1;
        m_vecPeers.push_back(nSocket);
        size_t unBefore = Rec<1>().Got().size();
        EXPECT_TRUE(ipc_test::SendAll(nSocket, strIdent));
        EXPECT_TRUE(Rec<1>().WaitCount(unBefore + 1, kWaitMs)) << strIdent;
        return nSocket;
    }
    CCommSocketS m_server;
    HookLog m_log{&m_server};
    int m_nPort = 0;
    std::vector<int> m_vecPeers;
};

TEST_F(IpcHubHooks, ObserverSeesEveryStepInOrderWithItsFields) {
    StartWith(true, false);
    int nTwo = Peer("2");
    int nThree = Peer("3");
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(1, 2, 5, "to host")));
    m_log.WaitFor(IPC_HUB_HOST);
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(3, 2, 6, "to three")));
    EXPECT_EQ(ipc_test::RecvExact(nThree, 20, kWaitMs), Frame(3, 1, 6, "to three"));
    m_log.WaitFor(IPC_HUB_SENT);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(9, 2, 7, "nobody")));
    m_log.WaitFor(IPC_HUB_DROP);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "client disconect\n");
    // A frame without payload reaches the host with a null payload in the event too.
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(1, 2, 8)));
    m_log.WaitFor(IPC_HUB_HOST, 2);
    close(nThree);
    m_vecPeers.erase(m_vecPeers.begin() + 1);
    std::vector<HubEvent> vecGot = m_log.WaitFor(IPC_HUB_END);

    const std::vector<HubEvent> vecWant = {
        Ev(IPC_HUB_IDENT, 2, 1, 0),
        Ev(IPC_HUB_IDENT, 3, 1, 0),
        Ev(IPC_HUB_HOST, 2, 1, 5, "to host"),
        Ev(IPC_HUB_ROUTE, 2, 3, 6, "to three"),
        Ev(IPC_HUB_SENT, 1, 3, 6, "to three"),
        Ev(IPC_HUB_DROP, 2, 9, 7, "nobody"),
        Ev(IPC_HUB_HOST, 2, 1, 8),
        Ev(IPC_HUB_END, 3, 1, 0),
    };
    EXPECT_EQ(vecGot, vecWant);
    // The host's callback saw what the events said it was handed. Its event comes first,
    // on the connection's thread: the last call may still be on its way.
    ASSERT_TRUE(Rec<1>().WaitCount(4, kWaitMs));
    std::vector<ipc_test::Received> vecHost = Rec<1>().Got();
    ASSERT_EQ(vecHost.size(), 4u);
    EXPECT_EQ(vecHost[2].strPayload, "to host");
    EXPECT_TRUE(vecHost[3].bNullData);
}

TEST_F(IpcHubHooks, UnidentifiedConnectionsAndTheServerStopAreReported) {
    StartWith(true, false);
    int nRaw = ipc_test::RawConnect(m_nPort, kWaitMs);
    ASSERT_GE(nRaw, 0);
    m_vecPeers.push_back(nRaw);
    ASSERT_TRUE(ipc_test::SendAll(nRaw, Frame(1, 77, 3, "anon")));
    m_log.WaitFor(IPC_HUB_HOST);
    Peer("4");
    // A stop that comes before the hub has read the identification ends the connection
    // without it.
    m_log.WaitFor(IPC_HUB_IDENT);
    m_server.Stop();
    std::vector<HubEvent> vecGot = m_log.Events();
    ASSERT_EQ(vecGot.size(), 4u);
    EXPECT_EQ(vecGot[0], Ev(IPC_HUB_HOST, kUnidentified, 1, 3, "anon"));
    EXPECT_EQ(vecGot[1], Ev(IPC_HUB_IDENT, 4, 1, 0));
    // At the stop both connections end, in whichever order their threads see it.
    std::vector<uint32_t> vecEnded;
    for (size_t i = 2; i < vecGot.size(); ++i) {
        EXPECT_EQ(vecGot[i].nEvent, IPC_HUB_END);
        vecEnded.push_back(vecGot[i].un32Src);
    }
    std::sort(vecEnded.begin(), vecEnded.end());
    EXPECT_EQ(vecEnded, (std::vector<uint32_t>{4, kUnidentified}));
}

TEST_F(IpcHubHooks, UnroutedHookTakesFramesForAbsentClientsAndZeroFallsBack) {
    StartWith(true, true);
    int nTwo = Peer("2");
    int nThree = Peer("3");
    m_log.Clear();

    // Taken: no line, nothing dropped, and the hook's answer from 9 reaches the sender
    // with 9 in its source word.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(9, 2, 7, "for nine")));
    EXPECT_EQ(ipc_test::RecvExact(nTwo, 12 + 11, kWaitMs), Frame(2, 9, 107, "re:for nine"));
    // Left by the hook: dropped as without it.
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(8, 2, 4, "for eight")));
    m_log.WaitFor(IPC_HUB_DROP);
    // For a connected client the hook is not asked.
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(3, 2, 5, "for three")));
    EXPECT_EQ(ipc_test::RecvExact(nThree, 21, kWaitMs), Frame(3, 1, 5, "for three"));
    // Nor for the host's own frames: PostMsg keeps its behaviour.
    EXPECT_EQ(m_server.PostMsg(9, 1, "host", 4, false), 0);
    std::vector<HubEvent> vecGot = m_log.WaitFor(IPC_HUB_SENT, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "client disconect\nclient disconect\n");

    std::vector<Offered> vecOffered = m_log.OfferedFrames();
    ASSERT_EQ(vecOffered.size(), 2u);
    EXPECT_EQ(vecOffered[0].un32Src, 2u);
    EXPECT_EQ(vecOffered[0].un32Dst, 9u);
    EXPECT_EQ(vecOffered[0].un32MsgId, 7u);
    EXPECT_EQ(vecOffered[0].strPayload, "for nine");
    EXPECT_EQ(vecOffered[1].un32Dst, 8u);

    const std::vector<HubEvent> vecWant = {
        Ev(IPC_HUB_UNROUTED, 2, 9, 7, "for nine"), Ev(IPC_HUB_SENT, 9, 2, 107, "re:for nine"),
        Ev(IPC_HUB_DROP, 2, 8, 4, "for eight"),    Ev(IPC_HUB_ROUTE, 2, 3, 5, "for three"),
        Ev(IPC_HUB_SENT, 1, 3, 5, "for three"),
    };
    EXPECT_EQ(vecGot, vecWant);
}

TEST_F(IpcHubHooks, HooksAreSetWhileStoppedAndRemovedWithNull) {
    StartWith(true, true);
    STIpcHubHooks_ stOther = {HookLog::Observe, nullptr, &m_log};
    EXPECT_EQ(m_server.SetHooks(&stOther), 0);
    EXPECT_EQ(m_server.SetHooks(nullptr), 0);
    m_server.Stop();
    EXPECT_EQ(m_server.SetHooks(nullptr), 1);
    ASSERT_EQ(m_server.Start(), 1);
    m_log.Clear();

    // Without hooks a frame for an absent client is dropped as the hub always did.
    int nTwo = Peer("2");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ipc_test::SendAll(nTwo, Frame(9, 2, 7, "for nine")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "client disconect\n");
    EXPECT_EQ(ipc_test::RecvAny(nTwo, 100), "");
    EXPECT_TRUE(m_log.Events().empty());
    EXPECT_TRUE(m_log.OfferedFrames().empty());
}

TEST_F(IpcHubHooks, SentOnceForEveryFrameWrittenAndSourceWordsAsQueued) {
    StartWith(true, false);
    int nFour = Peer("4");
    // Queued before the client is there, so the count sees them waiting.
    EXPECT_EQ(m_server.QueuedMsgCount(6), 0u);
    ASSERT_EQ(m_server.PostMsgFrom(501, 6, 10, "a", 1, true), 1);
    ASSERT_EQ(m_server.PostMsg(6, 11, "b", 1, true), 1);
    ASSERT_EQ(m_server.SendMsg(6, 12, "c", 1, true), 1);
    EXPECT_EQ(m_server.QueuedMsgCount(6), 3u);
    EXPECT_EQ(m_server.QueuedMsgCount(4), 0u);
    // Not forced, PostMsgFrom refuses an absent destination as PostMsg does.
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_server.PostMsgFrom(501, 7, 10, "a", 1, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "client disconect\n");

    int nSix = Peer("6");
    std::string strGot = ipc_test::RecvExact(nSix, 3 * 13, kWaitMs);
    EXPECT_EQ(strGot, Frame(6, 1, 12, "c") + Frame(6, 501, 10, "a") + Frame(6, 1, 11, "b"));
    EXPECT_EQ(m_server.QueuedMsgCount(6), 0u);
    ASSERT_TRUE(ipc_test::SendAll(nFour, Frame(6, 4, 13, "d")));
    EXPECT_EQ(ipc_test::RecvExact(nSix, 13, kWaitMs), Frame(6, 1, 13, "d"));

    std::vector<HubEvent> vecGot = m_log.WaitFor(IPC_HUB_SENT, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vecGot = m_log.Events();
    std::vector<HubEvent> vecSent;
    for (const HubEvent& e : vecGot) {
        if (e.nEvent == IPC_HUB_SENT) vecSent.push_back(e);
    }
    const std::vector<HubEvent> vecWant = {
        Ev(IPC_HUB_SENT, 1, 6, 12, "c"),
        Ev(IPC_HUB_SENT, 501, 6, 10, "a"),
        Ev(IPC_HUB_SENT, 1, 6, 11, "b"),
        Ev(IPC_HUB_SENT, 1, 6, 13, "d"),
    };
    EXPECT_EQ(vecSent, vecWant);
}

}  // namespace
