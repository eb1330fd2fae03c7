// The site over real HTTP on loopback: the routes, and the event stream's first and
// following events, and a stop that ends open streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fleet/fleet_site.h"
#include "fleet/http_server.h"

namespace coopkit_fleet {
namespace {

// Milliseconds since the epoch, on a whole minute (1798237860000 = 29970631 * 60000), so it can
// stand as a sample time in a history whose step is 60000.
constexpr int64_t kT0 = 1798237860000LL;

// Returns a blocking TCP socket that the caller must close, or -1. When socket() itself fails,
// connect() fails on the -1 as well, so both failures leave through the same branch.
int Connect(int nPort) {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(nPort));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(nSocket, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) != 0) {
        close(nSocket);
        return -1;
    }
    return nSocket;
}

// Reads until the text holds strUntil, the peer closes, or nWaitMs pass.
std::string ReadUntil(int nSocket, const std::string& strUntil, int nWaitMs,
                      std::string strHave = "") {
    // The deadline covers the whole call, not each read, and a steady clock keeps it unaffected by
    // changes of the system time.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
    // The whole text is searched each time, so a marker split over two reads is still found, and
    // one already in strHave returns without reading.
    while (strHave.find(strUntil) == std::string::npos && std::chrono::steady_clock::now() < tEnd) {
        struct pollfd stPoll = {nSocket, POLLIN, 0};
        // Waiting in slices of 50 ms brings the loop back to its deadline even when the peer stays
        // silent.
        if (poll(&stPoll, 1, 50) <= 0) continue;
        char szBuf[4096];
        ssize_t nRead = read(nSocket, szBuf, sizeof(szBuf));
        if (nRead <= 0) break;
        strHave.append(szBuf, static_cast<size_t>(nRead));
    }
    return strHave;
}

// One request on a connection of its own. A failed connect gives an empty reply, which then fails
// the caller's status comparison.
std::string Request(int nPort, const std::string& strRequest) {
    int nSocket = Connect(nPort);
    if (nSocket < 0) return "";
    EXPECT_EQ(write(nSocket, strRequest.data(), strRequest.size()),
              static_cast<ssize_t>(strRequest.size()));
    // The marker is text no reply is expected to hold, so reading ends when the server closes. A
    // request must therefore be HTTP/1.0 or ask for "Connection: close", or it costs the full 5
    // seconds.
    std::string strReply = ReadUntil(nSocket, "\x01never", 5000);
    close(nSocket);
    return strReply;
}

// A running site over a fleet of one device and one history sample. Tests talk to it through real
// sockets and change the fleet directly with Feed.
class FleetSiteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Feed("north", "{\"v\":1,\"state\":\"online\",\"counts\":{\"published\":7}}");
        std::string strError;
        // The link has then been up for exactly kHistorySettleMs when the sample is taken at kT0,
        // and that sample is the one the tests look for.
        m_fleet.LinkUp(kT0 - kHistorySettleMs);
        ASSERT_TRUE(m_history.MaybeSample(m_fleet, kT0, &strError)) << strError;
        m_site.SetHistory(&m_history);
        // Port 0 lets the system pick a free port, so parallel runs do not collide; Port() tells
        // which one it was.
        ASSERT_TRUE(m_server.Start("127.0.0.1", 0, 8, &m_site, &strError)) << strError;
        ASSERT_GT(m_server.Port(), 0);
    }
    void TearDown() override {
        // The fleet is closed before the server is stopped, as in the tests that do it themselves.
        // After the event stream test both calls run a second time.
        m_fleet.Close();
        m_server.Stop();
    }
    // A failed ASSERT here leaves only this helper; the calling test is marked failed but goes on.
    void Feed(const std::string& strDevice, const std::string& strPayload) {
        std::string strReason;
        ASSERT_TRUE(
            m_fleet.Apply(strDevice, strPayload.data(), strPayload.size(), false, kT0, &strReason));
    }

    // Members are destroyed in reverse order, so the server goes before the site it was given, and
    // the site before the history and fleet it points to.
    CFleetState m_fleet;
    CFleetHistory m_history{""};
    // The site's clock stands still at kT0, which keeps times in the replies the same on every
    // run.
    CFleetSite m_site{&m_fleet, "coopkit", [] { return kT0; }};
    CHttpServer m_server;
};

TEST_F(FleetSiteTest, RoutesAndMethods) {
    struct STCase_ {
        const char* lpszRequest;
        const char* lpszStatus;
        const char* lpszInReply;
    } astCases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "200", "Content-Security-Policy: default-src 'none'"},
        {"GET / HTTP/1.0\r\n\r\n", "200", "<table id=\"fleet\">"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "200", "text/plain; version=0.0.4"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "200",
         "coopkit_device_published_total{device=\"north\",prefix=\"coopkit\"} 7"},
        {"GET /api/devices HTTP/1.0\r\n\r\n", "200", "\"name\":\"north\""},
        {"GET /api/history HTTP/1.0\r\n\r\n", "200",
         "{\"step\":60000,\"samples\":[[1798237860000,1,0,0,"},
        {"HEAD /api/devices HTTP/1.0\r\n\r\n", "200", "application/json"},
        {"GET /nothing HTTP/1.0\r\n\r\n", "404", "not found"},
        {"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "405", "Allow: GET, HEAD"},
        {"GET /api/devices HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", "200", "\"north\""},
        // On loopback only loopback names are served (no reading through DNS rebinding).
        {"GET /api/devices HTTP/1.1\r\nHost: localhost:9310\r\nConnection: close\r\n\r\n", "200",
         "\"north\""},
        {"GET /api/devices HTTP/1.1\r\nHost: [::1]:9310\r\nConnection: close\r\n\r\n", "200",
         "\"north\""},
        {"GET /api/devices HTTP/1.1\r\nHost: evil.example:9310\r\nConnection: close\r\n\r\n", "403",
         "loopback host names only"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\nConnection: close\r\n\r\n", "403",
         "loopback"},
    };
    for (const STCase_& stCase : astCases) {
        std::string strReply = Request(m_server.Port(), stCase.lpszRequest);
        // The server answers as HTTP/1.1 whatever the request's version.
        EXPECT_EQ(strReply.compare(0, 12, std::string("HTTP/1.1 ") + stCase.lpszStatus), 0)
            << stCase.lpszRequest << " -> " << strReply.substr(0, 80);
        EXPECT_NE(strReply.find(stCase.lpszInReply), std::string::npos)
            << stCase.lpszRequest << " -> " << strReply.substr(0, 400);
    }
}

TEST_F(FleetSiteTest, EventsStartWithAllDevicesThenSendChangesAndEndOnStop) {
    int nSocket = Connect(m_server.Port());
    ASSERT_GE(nSocket, 0);
    const std::string strRequest = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(nSocket, strRequest.data(), strRequest.size()),
              static_cast<ssize_t>(strRequest.size()));
    // Header lines end in "\r\n", so "\n\n" first matches at the end of an event. The history
    // event's own "}\n\n" satisfies the next call too, so the fleet event checked below must
    // arrive together with it.
    std::string strStream = ReadUntil(nSocket, "\n\n", 5000);
    strStream = ReadUntil(nSocket, "}\n\n", 5000, strStream);
    EXPECT_NE(strStream.find("text/event-stream"), std::string::npos) << strStream;
    // The last hour first, then the devices, in one write.
    EXPECT_NE(strStream.find("event: history\ndata: {\"step\":60000,\"samples\":[[1798237860000,"
                             "1,0,0,0,0,true]]}\n\nevent: fleet\n"),
              std::string::npos)
        << strStream;
    EXPECT_NE(strStream.find("event: fleet\ndata: {"), std::string::npos) << strStream;
    EXPECT_NE(strStream.find("\"full\":true"), std::string::npos);
    EXPECT_NE(strStream.find("\"name\":\"north\""), std::string::npos);

    Feed("south", "{\"v\":1,\"state\":\"offline\"}");
    // Only text received after this mark is checked as the second event; north is in the first one
    // and would hide a wrong repeat.
    size_t unMark = strStream.size();
    strStream = ReadUntil(nSocket, "\"name\":\"south\"", 5000, strStream);
    std::string strSecond = strStream.substr(unMark);
    EXPECT_NE(strSecond.find("\"full\":false"), std::string::npos) << strSecond;
    EXPECT_NE(strSecond.find("\"name\":\"south\""), std::string::npos) << strSecond;
    EXPECT_EQ(strSecond.find("\"name\":\"north\""), std::string::npos) << strSecond;

    // Stopping with the stream open: the stream ends and the stop returns promptly.
    auto tStart = std::chrono::steady_clock::now();
    // The client's socket is still open here, so the stream can end only from the server's side.
    m_fleet.Close();
    m_server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(5));
    close(nSocket);
}

// Open pages are bounded apart from the server's connections: past the bound a page
// is answered 503 at once, /metrics still answers and counts it, and a page closed
// gives its place back (found at the stream's next write).
TEST(FleetSiteStreams, PagesPastTheBoundAre503AndMetricsStillAnswer) {
    CFleetState fleet;
    std::string strReason;
    const std::string strBeat = "{\"v\":1,\"state\":\"online\"}";
    ASSERT_TRUE(fleet.Apply("north", strBeat.data(), strBeat.size(), false, kT0, &strReason));
    // The last argument bounds the open pages at 2. No history is set, so the first event read
    // below is the fleet.
    CFleetSite site(
        &fleet, "coopkit", [] { return kT0; }, 2);
    CHttpServer server;
    std::string strError;
    // Two connections are held by the streams, leaving three for the refused page and /metrics.
    ASSERT_TRUE(server.Start("127.0.0.1", 0, 2 + 3, &site, &strError)) << strError;
    const std::string strOpen = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int anStreams[2];
    for (int& nSocket : anStreams) {
        nSocket = Connect(server.Port());
        ASSERT_GE(nSocket, 0);
        ASSERT_EQ(write(nSocket, strOpen.data(), strOpen.size()),
                  static_cast<ssize_t>(strOpen.size()));
        // Waiting for the first event makes sure this stream is being served before the next
        // request, so the third page surely meets a full bound.
        EXPECT_NE(ReadUntil(nSocket, "}\n\n", 5000).find("event: fleet"), std::string::npos);
    }
    std::string strThird = Request(
        server.Port(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(strThird.compare(0, 12, "HTTP/1.1 503"), 0) << strThird.substr(0, 200);
    EXPECT_NE(strThird.find("too many open pages"), std::string::npos) << strThird;
    std::string strMetrics = Request(server.Port(), "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(strMetrics.compare(0, 12, "HTTP/1.1 200"), 0) << strMetrics.substr(0, 200);
    // The refused page is counted apart and does not raise the number of open ones: 2 open, 1
    // refused.
    EXPECT_NE(strMetrics.find("coopkit_fleet_page_streams{prefix=\"coopkit\"} 2\n"),
              std::string::npos);
    EXPECT_NE(strMetrics.find("coopkit_fleet_page_streams_refused_total{prefix=\"coopkit\"} 1\n"),
              std::string::npos);

    close(anStreams[0]);
    // Each change makes the streams write; the closed one fails and ends.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int nFeeds = 0;
    // One change may not be enough, since a first write to a connection the peer has closed can
    // still succeed and only a later one fail.
    while (site.OpenStreams() > 1 && std::chrono::steady_clock::now() < tEnd) {
        // The uptime goes 1, 2, 3 and so on, so no heartbeat equals the one before.
        const std::string strNext =
            "{\"v\":1,\"state\":\"online\",\"uptime\":" + std::to_string(++nFeeds) + "}";
        ASSERT_TRUE(fleet.Apply("north", strNext.data(), strNext.size(), false, kT0, &strReason));
        // The marker never comes, so this also paces the loop at about 150 ms a round.
        ReadUntil(anStreams[1], "\x01never", 150);  // the open page keeps reading
    }
    // Exactly one: the page still open must keep its place while the closed one loses its own.
    EXPECT_EQ(site.OpenStreams(), 1u);
    fleet.Close();
    server.Stop();
    close(anStreams[1]);
}

// The port is optional and all of 127.x.x.x counts, but a name must match whole:
// "localhost.evil.example" is refused. IPv6 needs its brackets, and nothing but a port may follow
// them.
TEST(FleetListen, LoopbackHostNames) {
    for (const char* lpszHost :
         {"localhost", "localhost:80", "127.0.0.1", "127.1.2.3:9310", "[::1]", "[::1]:9310"}) {
        EXPECT_TRUE(IsLoopbackHost(lpszHost)) << lpszHost;
    }
    for (const char* lpszHost : {"", "evil.example", "localhost.evil.example", "128.0.0.1",
                                 "10.0.0.1:9310", "[::2]:80", "[::1]x", "[::1", "::1"}) {
        EXPECT_FALSE(IsLoopbackHost(lpszHost)) << lpszHost;
    }
}

TEST(FleetListen, AddressForms) {
    struct STCase_ {
        const char* lpszListen;
        const char* lpszAddr;  // nullptr: refused
        int nPort;
        bool bLoopback;
    } astCases[] = {
        {"127.0.0.1:9310", "127.0.0.1", 9310, true},
        {"127.8.9.1:0", "127.8.9.1", 0, true},
        {"0.0.0.0:80", "0.0.0.0", 80, false},
        {"192.168.1.5:8080", "192.168.1.5", 8080, false},
        {"[::1]:9310", "::1", 9310, true},
        {"[::]:9310", "::", 9310, false},
        {"localhost:9310", nullptr, 0, false},
        {"127.0.0.1", nullptr, 0, false},
        {"127.0.0.1:65536", nullptr, 0, false},
        {"127.0.0.1:x", nullptr, 0, false},
        {"::1:9310", nullptr, 0, false},
    };
    for (const STCase_& stCase : astCases) {
        std::string strAddr;
        int nPort = -1;
        bool bOk = ParseListen(stCase.lpszListen, &strAddr, &nPort);
        EXPECT_EQ(bOk, stCase.lpszAddr != nullptr) << stCase.lpszListen;
        // The outputs are compared only after a success that was expected; the second test keeps a
        // null lpszAddr out of the string comparison when a form is wrongly accepted.
        if (!bOk || !stCase.lpszAddr) continue;
        EXPECT_EQ(strAddr, stCase.lpszAddr);
        EXPECT_EQ(nPort, stCase.nPort);
        EXPECT_EQ(IsLoopbackAddress(strAddr), stCase.bLoopback) << strAddr;
    }
}

}  // namespace
}  // namespace coopkit_fleet
