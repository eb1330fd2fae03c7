// HTTP through libmicrohttpd: a C library, small and mature, packaged by Debian for
// both architectures we build for; it does the HTTP parsing, limits and timeouts, and
// streams a reply from a callback, which is what Server-Sent Events need. A thread per
// connection lets that callback block until the fleet changes instead of polling.
#include "fleet/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

namespace coopkit_fleet {

namespace {

// Serves a CHttpSite over libmicrohttpd. Start parses the address and launches the daemon, which
// calls OnRequest on the connection's own thread; that function checks the Host name and the
// method, then asks the site first for an event stream and then for a whole reply. Whole replies
// leave through Reply. A stream is pulled by ReadStream, which blocks in the source's Next, and is
// released by FreeStream. The daemon's threads hold a pointer to m_stTarget inside the server
// object, so the object must stay in place until Stop has returned.
constexpr unsigned kConnectionTimeoutSec = 60;
constexpr size_t kStreamBlockBytes = 16 * 1024;
// Each connection's thread: rendering needs little stack (the listings are on the
// heap), and a small stack keeps many open pages cheap.
constexpr size_t kThreadStackBytes = 512 * 1024;

// The request body of a GET is read and dropped; this marks the first call.
int g_nRequestSeen;

// State of one open stream, owned by its MHD response once that exists. unSent counts the bytes of
// strPending already handed to the library, not those left.
struct STStream_ {
    std::unique_ptr<CEventSource> pSource;
    std::string strPending;
    size_t unSent = 0;
};

ssize_t ReadStream(void* pCls, uint64_t, char* pBuf, size_t unMax) {
    STStream_* pStream = static_cast<STStream_*>(pCls);
    // A loop rather than a single test: when Next returns true with an empty chunk it is asked
    // again, because returning 0 would only make the library call back at once.
    while (pStream->unSent >= pStream->strPending.size()) {
        pStream->strPending.clear();
        pStream->unSent = 0;
        if (!pStream->pSource->Next(&pStream->strPending)) return MHD_CONTENT_READER_END_OF_STREAM;
    }
    size_t unLen = pStream->strPending.size() - pStream->unSent;
    // A chunk larger than the library's buffer goes out over several calls: 40000 bytes with unMax
    // 16384 leave as 16384, 16384 and 7232, and only then is Next called again.
    if (unLen > unMax) unLen = unMax;
    memcpy(pBuf, pStream->strPending.data() + pStream->unSent, unLen);
    pStream->unSent += unLen;
    return static_cast<ssize_t>(unLen);
}

// Run by the library when the last reference to the response goes; deleting the state destroys the
// event source too.
void FreeStream(void* pCls) {
    delete static_cast<STStream_*>(pCls);
}

void AddCommonHeaders(MHD_Response* pResponse) {
    MHD_add_response_header(pResponse, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(pResponse, "Referrer-Policy", "no-referrer");
}

MHD_Result Reply(MHD_Connection* pConnection, const STHttpReply_& stReply) {
    // The library sends the body after this function has returned, when the caller's stReply may
    // be gone, hence the copy.
    MHD_Response* pResponse = MHD_create_response_from_buffer(
        stReply.strBody.size(), const_cast<char*>(stReply.strBody.data()), MHD_RESPMEM_MUST_COPY);
    if (pResponse == nullptr) return MHD_NO;
    MHD_add_response_header(pResponse, "Content-Type", stReply.strType.c_str());
    MHD_add_response_header(pResponse, "Cache-Control", "no-store");
    AddCommonHeaders(pResponse);
    for (const auto& kv : stReply.vecHeaders) {
        MHD_add_response_header(pResponse, kv.first.c_str(), kv.second.c_str());
    }
    MHD_Result eRc =
        MHD_queue_response(pConnection, static_cast<unsigned>(stReply.nStatus), pResponse);
    // Drops only this function's reference; a queued response keeps its own until it is sent.
    MHD_destroy_response(pResponse);
    return eRc;
}

// The library calls this several times for one request: once with the headers, again for each
// piece of body, and last with an upload size of zero. Refusals are queued on the first call,
// before any body is read.
MHD_Result OnRequest(void* pCls, MHD_Connection* pConnection, const char* lpszUrl,
                     const char* lpszMethod, const char*, const char*, size_t* punUploadSize,
                     void** ppConCls) {
    const CHttpServer::STTarget_* pTarget = static_cast<const CHttpServer::STTarget_*>(pCls);
    CHttpSite* pSite = pTarget->pSite;
    const char* lpszHost = MHD_lookup_connection_value(pConnection, MHD_HEADER_KIND, "Host");
    if (pTarget->bLoopbackHostsOnly && lpszHost != nullptr && !IsLoopbackHost(lpszHost)) {
        STHttpReply_ stReply;
        stReply.nStatus = MHD_HTTP_FORBIDDEN;
        stReply.strBody = "this viewer answers to loopback host names only\n";
        return Reply(pConnection, stReply);
    }
    const bool bGet = strcmp(lpszMethod, MHD_HTTP_METHOD_GET) == 0;
    const bool bHead = strcmp(lpszMethod, MHD_HTTP_METHOD_HEAD) == 0;
    if (!bGet && !bHead) {
        STHttpReply_ stReply;
        stReply.nStatus = MHD_HTTP_METHOD_NOT_ALLOWED;
        stReply.strBody = "only GET and HEAD\n";
        stReply.vecHeaders.push_back({"Allow", "GET, HEAD"});
        return Reply(pConnection, stReply);
    }
    // The library keeps this pointer for the request and starts it at null. Only the address
    // stored matters; the int behind it is not read.
    if (*ppConCls == nullptr) {
        *ppConCls = &g_nRequestSeen;
        return MHD_YES;
    }
    // Setting the size to zero tells the library that the piece was consumed; the reply must wait
    // for the call that brings no data.
    if (*punUploadSize != 0) {
        *punUploadSize = 0;
        return MHD_YES;
    }
    const std::string strPath = lpszUrl;
    std::unique_ptr<CEventSource> pSource;
    STHttpReply_ stRefusal;
    // True with an empty source is a refusal; false falls through to Get. HEAD skips OpenEvents,
    // so it never opens a stream that would have no body to send.
    if (bGet && pSite->OpenEvents(strPath, &pSource, &stRefusal) && !pSource) {
        return Reply(pConnection, stRefusal);
    }
    if (pSource) {
        STStream_* pStream = new STStream_();
        pStream->pSource = std::move(pSource);
        MHD_Response* pResponse = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, kStreamBlockBytes, ReadStream, pStream, FreeStream);
        // Without a response nothing will call FreeStream, so the state is deleted here; after
        // success the response owns it and a delete would free it twice.
        if (pResponse == nullptr) {
            delete pStream;
            return MHD_NO;
        }
        MHD_add_response_header(pResponse, "Content-Type", "text/event-stream; charset=utf-8");
        MHD_add_response_header(pResponse, "Cache-Control", "no-store");
        AddCommonHeaders(pResponse);
        MHD_Result eRc = MHD_queue_response(pConnection, MHD_HTTP_OK, pResponse);
        // If queueing failed, this was the last reference and FreeStream runs now.
        MHD_destroy_response(pResponse);
        return eRc;
    }
    STHttpReply_ stReply;
    if (!pSite->Get(strPath, &stReply)) {
        // Get may have filled part of the reply before returning false, so it starts afresh.
        stReply = STHttpReply_();
        stReply.nStatus = MHD_HTTP_NOT_FOUND;
        stReply.strBody = "not found\n";
    }
    return Reply(pConnection, stReply);
}

}  // namespace

bool IsLoopbackAddress(const std::string& strAddr) {
    struct in_addr stV4;
    if (inet_pton(AF_INET, strAddr.c_str(), &stV4) == 1) {
        return (ntohl(stV4.s_addr) >> 24) == 127;
    }
    struct in6_addr stV6;
    return inet_pton(AF_INET6, strAddr.c_str(), &stV6) == 1 && IN6_IS_ADDR_LOOPBACK(&stV6);
}

// "[::1]:8080" has its bracket at 4, so the name is "::1" and the next character must be a colon
// or the end. An IPv6 address without brackets is cut at its first colon and does not match.
bool IsLoopbackHost(const std::string& strHost) {
    std::string strName;
    if (!strHost.empty() && strHost[0] == '[') {
        size_t unClose = strHost.find(']');
        if (unClose == std::string::npos) return false;
        strName = strHost.substr(1, unClose - 1);
        if (unClose + 1 != strHost.size() && strHost[unClose + 1] != ':') return false;
    } else {
        strName = strHost.substr(0, strHost.find(':'));
    }
    if (strName == "localhost") return true;
    struct in_addr stV4;
    if (inet_pton(AF_INET, strName.c_str(), &stV4) == 1) return (ntohl(stV4.s_addr) >> 24) == 127;
    struct in6_addr stV6;
    return inet_pton(AF_INET6, strName.c_str(), &stV6) == 1 && IN6_IS_ADDR_LOOPBACK(&stV6);
}

// The outputs are written only on success. The split is at the last colon, so "::1:80" yields
// "::1", which is no IPv4 address and is rejected: IPv6 needs its brackets.
bool ParseListen(const std::string& strListen, std::string* pstrAddr, int* pnPort) {
    std::string strAddr, strPort;
    if (!strListen.empty() && strListen[0] == '[') {
        size_t unClose = strListen.find("]:");
        if (unClose == std::string::npos) return false;
        strAddr = strListen.substr(1, unClose - 1);
        strPort = strListen.substr(unClose + 2);
        struct in6_addr stV6;
        if (inet_pton(AF_INET6, strAddr.c_str(), &stV6) != 1) return false;
    } else {
        size_t unColon = strListen.rfind(':');
        if (unColon == std::string::npos) return false;
        strAddr = strListen.substr(0, unColon);
        strPort = strListen.substr(unColon + 1);
        struct in_addr stV4;
        if (inet_pton(AF_INET, strAddr.c_str(), &stV4) != 1) return false;
    }
    // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
    // range check.
    if (strPort.empty() || strPort.size() > 5) return false;
    int nPort = 0;
    for (char c : strPort) {
        if (c < '0' || c > '9') return false;
        nPort = nPort * 10 + (c - '0');
    }
    if (nPort > 65535) return false;
    *pstrAddr = strAddr;
    *pnPort = nPort;
    return true;
}

CHttpServer::~CHttpServer() {
    Stop();
}

bool CHttpServer::Start(const std::string& strAddr, int nPort, unsigned unMaxConnections,
                        CHttpSite* pSite, std::string* pstrError) {
    struct sockaddr_storage stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    // No MHD_USE_ERROR_LOG: it reports every page closed during a stream; a failure to
    // listen is reported by the caller.
    unsigned unFlags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
    // Both pointers view the same storage; whichever address family parses decides which layout is
    // filled.
    struct sockaddr_in* pV4 = reinterpret_cast<struct sockaddr_in*>(&stAddr);
    struct sockaddr_in6* pV6 = reinterpret_cast<struct sockaddr_in6*>(&stAddr);
    if (inet_pton(AF_INET, strAddr.c_str(), &pV4->sin_addr) == 1) {
        pV4->sin_family = AF_INET;
        pV4->sin_port = htons(static_cast<uint16_t>(nPort));
    } else if (inet_pton(AF_INET6, strAddr.c_str(), &pV6->sin6_addr) == 1) {
        pV6->sin6_family = AF_INET6;
        pV6->sin6_port = htons(static_cast<uint16_t>(nPort));
        unFlags |= MHD_USE_IPv6;
    } else {
        *pstrError = "not a numeric address: " + strAddr;
        return false;
    }
    // Set before the daemon starts, since its threads read the target without a lock.
    m_stTarget.pSite = pSite;
    m_stTarget.bLoopbackHostsOnly = IsLoopbackAddress(strAddr);
    // The options are variadic, so each value must have exactly the type the library reads:
    // unsigned int for the limit and timeout, size_t for the stack size. With a socket address
    // given, the port argument is ignored.
    m_pDaemon = MHD_start_daemon(
        unFlags, static_cast<uint16_t>(nPort), nullptr, nullptr, OnRequest, &m_stTarget,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<struct sockaddr*>(&stAddr),
        MHD_OPTION_CONNECTION_LIMIT, unMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
        kConnectionTimeoutSec, MHD_OPTION_THREAD_STACK_SIZE, kThreadStackBytes, MHD_OPTION_END);
    if (m_pDaemon == nullptr) {
        *pstrError = "cannot listen on " + strAddr + ":" + std::to_string(nPort) +
                     " (address in use or not on this machine)";
        return false;
    }
    // With port 0 the system picks the port, so the real one is asked of the daemon.
    const union MHD_DaemonInfo* pInfo = MHD_get_daemon_info(m_pDaemon, MHD_DAEMON_INFO_BIND_PORT);
    m_nPort = pInfo != nullptr ? pInfo->port : nPort;
    return true;
}

void CHttpServer::Stop() {
    if (m_pDaemon == nullptr) return;
    // Waits for the connection threads to finish; afterwards no callback can touch the site or
    // m_stTarget.
    MHD_stop_daemon(m_pDaemon);
    m_pDaemon = nullptr;
}

}  // namespace coopkit_fleet
