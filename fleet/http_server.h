// A small HTTP server for the viewer: GET and HEAD only, whole replies or an endless
// event stream. The libmicrohttpd calls stay in http_server.cpp.
#ifndef COOPKIT_FLEET_HTTP_SERVER_H_
#define COOPKIT_FLEET_HTTP_SERVER_H_

#include <memory>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace coopkit_fleet {

struct STHttpReply_ {
    int nStatus = 200;
    std::string strType = "text/plain; charset=utf-8";
    std::string strBody;
    std::vector<std::pair<std::string, std::string>> vecHeaders;
};

// One open event stream (Server-Sent Events): Next blocks until there is something to
// send and fills pstrChunk; false ends the stream.
class CEventSource {
  public:
    virtual ~CEventSource() = default;
    virtual bool Next(std::string* pstrChunk) = 0;
};

// What the server serves. Both are called from the server's connection threads.
class CHttpSite {
  public:
    virtual ~CHttpSite() = default;
    // The reply for a path; false: 404.
    virtual bool Get(const std::string& strPath, STHttpReply_* pReply) = 0;
    // False when the path is not a stream. True when it is: then *ppSource is the
    // stream, or it is empty and pRefusal says why none is opened (e.g. 503, too many).
    virtual bool OpenEvents(const std::string& strPath, std::unique_ptr<CEventSource>* ppSource,
                            STHttpReply_* pRefusal) = 0;
};

// True for 127.0.0.0/8 and ::1.
bool IsLoopbackAddress(const std::string& strAddr);
// True when a Host header names this machine's loopback: "localhost", 127.0.0.0/8 or
// [::1], with or without a port. A server on loopback refuses other names, so a web
// page elsewhere cannot read it through a name it points at 127.0.0.1 (DNS rebinding).
bool IsLoopbackHost(const std::string& strHost);
// "ADDR:PORT" or "[V6ADDR]:PORT" with a numeric address and port 0..65535.
bool ParseListen(const std::string& strListen, std::string* pstrAddr, int* pnPort);

class CHttpServer {
  public:
    CHttpServer() = default;
    ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // Listens on the numeric address (port 0: any free port) with at most
    // unMaxConnections at once, each served on a thread of its own (an event stream
    // holds its connection for as long as the page is open; the site bounds how many
    // streams it opens, so that the rest of the budget answers other requests).
    bool Start(const std::string& strAddr, int nPort, unsigned unMaxConnections, CHttpSite* pSite,
               std::string* pstrError);
    // The port listened on (the chosen one when 0 was asked).
    int Port() const { return m_nPort; }
    // Stops listening and ends every connection; event streams must end on their own
    // (their Next returning false) for this to return.
    void Stop();

    // Where a request goes: the site, and whether only loopback Host names are served.
    struct STTarget_ {
        CHttpSite* pSite = nullptr;
        bool bLoopbackHostsOnly = false;
    };

  private:
    STTarget_ m_stTarget;
    MHD_Daemon* m_pDaemon = nullptr;
    int m_nPort = 0;
};

}  // namespace coopkit_fleet

#endif  // COOPKIT_FLEET_HTTP_SERVER_H_
