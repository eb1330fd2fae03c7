// Local IPC: framed messages between cooperating processes over TCP.
//
// One process runs a server endpoint (CCommSocketS), the hub of a star; the
// others run client endpoints (CCommSocketC). A frame on the wire is three
// 32-bit words in native byte order (destination, source, message identifier)
// followed by the payload. There is no length field: a receiver takes one read
// burst as one message, so senders space their frames (the server pauses 5 ms
// after each frame, a client sends at most one frame per 20 ms poll turn).
//
// Queuing a message wakes the endpoint thread that sends it, so a message queued on
// a quiet connection leaves at once instead of at the end of a poll turn. The spacing
// still holds: a client's frame leaves no sooner than 20 ms after its previous frame,
// its first frame no sooner than 100 ms after its identification text, and the server
// keeps reading a connection while it pauses behind each frame it sends to it.
//
// A burst of 1024 bytes or more ends only after 15 ms of silence, so behind a frame of
// that size both endpoints wait 50 ms before the next frame on that connection.
//
// A burst is capped at 16 MiB (16777216 bytes, header included). A peer whose burst
// grows past that is taken to be broken: the burst is discarded and the connection
// closed. The server treats it as the end of that connection; a client treats it as
// a lost connection and connects again.
//
// A server never drops or cuts a frame it has accepted without saying so. A frame waits
// in the queue until its client's connection takes its first bytes; once begun it is
// written whole, and a client that then takes no byte of it for 10 s is cut off: that
// connection ends (the stream can no longer be cut into messages; the client connects
// again), the line "send to client N cut off, connection closed" goes to standard
// output, and that one frame is lost with the connection. Frames not yet begun stay
// queued, in order, for the identifier. What a server queues for one identifier is
// bounded: at most 1024 frames and 32 MiB (33554432 bytes, headers included); past
// that, PostMsg and SendMsg refuse the new frame with 0 and drop nothing already
// queued. A frame a client sends for a client whose queue is full is dropped as one for
// an absent client would be (without the line). A client's queue is not bounded.
//
// Endpoint threads call the receive callback with no IPC mutex held; it may
// queue messages but must not stop or destroy the endpoint that called it.
#ifndef COOPKIT_IPC_H_
#define COOPKIT_IPC_H_

#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "coopkit/export.h"

// A message: queued for sending, or parsed from a received burst.
struct STIpcGMsg_ {
    uint32_t un32MsgId;  // third word of the frame header
    uint32_t un32DstId;  // first word
    uint32_t un32SrcId;  // second word
    // Queued: the owned frame buffer (header, payload, one zero byte), freed with free().
    // Parsed: the payload inside the receive buffer (borrowed), null when there is none.
    unsigned char* pData;
    // Queued: frame length on the wire (12 + payload). Parsed: payload length.
    uint32_t un32DataLen;
};

class CCommSocketS;

// One accepted connection of a server.
struct STIpcClientInfo_ {
    uint32_t un32IpcId;     // 4294967295 until the client has identified itself
    void* pThread;          // the connection's service thread
    bool bConnect;          // false once the service thread has seen the connection end
    int32_t nSocket;        // the accepted socket
    CCommSocketS* pServer;  // owning server
};

// Receive callback: (source identifier, message identifier, payload or null, payload
// length). The payload is valid only during the call and is followed by one zero byte.
typedef void (*PFN_IpcReceiveDataCb)(unsigned int un32SrcId, unsigned int un32MsgId, void* pData,
                                     unsigned int un32DataLen);

// Settings, outgoing queue and frame codec shared by both endpoint kinds.
// Configure an endpoint while it is stopped; Start and Stop come from one host thread.
class COOPKIT_CXX CGBaseSocket {
  public:
    // server selects the default identifier: 1 for a server, 2 for a client.
    explicit CGBaseSocket(bool bServer);
    CGBaseSocket(const CGBaseSocket&) = delete;
    CGBaseSocket& operator=(const CGBaseSocket&) = delete;

    // Stores the endpoint's IPC identifier; returns 1.
    virtual int SetIpcId(int nId);
    // Stores the TCP port unless it is 0 (then unchanged); returns 1.
    virtual int SetPortId(int nPort);
    // Stores the receive callback and returns 1; a null callback is refused with 0.
    virtual int SetReceiveDataCb(PFN_IpcReceiveDataCb pfnCb);
    // Copies at most 31 characters of dotted IPv4 text, zero-filling the rest; returns 0.
    // A client connects to this address; a server listens on it only (default
    // "127.0.0.1"), so a server that must serve other machines sets "0.0.0.0". Names are
    // not resolved: a server whose address is no IPv4 text does not start (see Start).
    // The text is only read.
    virtual int SetIpAddr(char* lpszAddr);
    // The stored address text.
    virtual const char* GetIpAddr();
    // Sets the running flag; returns 1. Endpoints override it to start their threads.
    virtual int Start();
    // Clears the running flag; returns 1. Endpoints override it to join their threads.
    virtual int Stop();
    // Frees every message still queued.
    virtual ~CGBaseSocket();
    // Queues a message at the back; 1 if queued. Unless bForce, a destination that
    // IsConnect denies is refused with 0 and the line "client disconect". A server also
    // refuses (0, silently) a frame past the bound of its destination's queue.
    virtual int PostMsg(unsigned int un32DstId, unsigned int un32MsgId, const void* pData,
                        unsigned int un32Len, bool bForce);
    // Queues a message at the front; 1 if queued. Unless bForce, a destination that
    // IsConnect denies is refused silently with 0, and so is a frame past a server's bound.
    virtual int SendMsg(unsigned int un32DstId, unsigned int un32MsgId, const void* pData,
                        unsigned int un32Len, bool bForce);
    // Whether a message for the identifier can go out now.
    virtual bool IsConnect(unsigned int un32Id) = 0;

    // The same as SetIpAddr(char*), for hosts that hold the text as const (non-virtual:
    // it calls the virtual one, so an override sees these calls too). A bare NULL is
    // ambiguous between the two; nullptr is taken here.
    int SetIpAddr(const char* lpszAddr);
    int SetIpAddr(std::nullptr_t) { return SetIpAddr(static_cast<char*>(nullptr)); }

    // Builds a frame buffer (12-byte header, payload, one zero byte) into *pOut; 1 on
    // success, 0 if the buffer cannot be allocated, its size would overflow 32 bits, or a
    // payload length comes without payload.
    int Data_Fill(unsigned int un32DstId, unsigned int un32SrcId, unsigned int un32MsgId,
                  const void* pData, unsigned int un32Len, STIpcGMsg_* pOut);
    // Reads a received burst into *pOut; the payload points into the burst. 0 (with
    // *pOut untouched) for fewer than 12 bytes; a 12-byte burst leaves the payload fields.
    int Data_Parse(const void* pBurst, unsigned int un32Len, STIpcGMsg_* pOut);
    // Number of queued messages whose header words and whole frame equal *pMsg's;
    // -1 for null (or an endpoint without a queue mutex).
    int IsExistMsg(STIpcGMsg_* pMsg);
    // Waits up to nTimeoutMs for the socket to become readable and/or writable (a null
    // flag is not asked for; with both null it only waits). Flags stay false on timeout
    // or failure; returns 1.
    static int CheckReadWriteStatu(int nSocket, bool* pbReadable, bool* pbWritable, int nTimeoutMs);
    // After a failed socket call: false when errno says the connection is gone
    // (ECONNRESET, ENOTCONN), true otherwise.
    static bool NormalStatusCheck();

  protected:
    std::atomic<int32_t> m_nPortId;
    std::atomic<int32_t> m_nIpcId;
    char m_szIpAddr[32];
    void* m_mutexMsg;
    std::vector<STIpcGMsg_> m_vecMsg;
    std::atomic<PFN_IpcReceiveDataCb> m_pfnReceiveDataCb;
    std::atomic<bool> m_bRun;
};

// ---- Hub hooks --------------------------------------------------------------------
// An optional extension of the server endpoint: an observer that sees what the hub
// does (for tracing and statistics) and a taker for frames whose destination has no
// connected client (for bridges). Without hooks the hub behaves exactly as described
// above, and an unset hook costs nothing on any path. A server's service threads take
// the hooks when the server starts; they are set while it is stopped.

// What an observer is told. Identifiers are IPC identifiers; 4294967295 stands for a
// connection that has not identified itself. Each connection's events come in the
// order they happened. A routed frame's ROUTE is told as it is queued, before its SENT;
// should the queue then refuse it (its client gone meanwhile, or the queue full), DROP
// follows.
enum EIpcHubEvent_ {
    IPC_HUB_IDENT = 1,     // a connection identified itself as un32SrcId
    IPC_HUB_END = 2,       // the connection of un32SrcId ended (also at a server stop)
    IPC_HUB_HOST = 3,      // a frame from un32SrcId is handed to the receive callback (told
                           // just before the call; not when no callback is set)
    IPC_HUB_ROUTE = 4,     // a frame from un32SrcId is queued for connected client un32DstId
    IPC_HUB_SENT = 5,      // a frame was written whole to the connection of un32DstId
    IPC_HUB_DROP = 6,      // a frame from un32SrcId for un32DstId was dropped: not connected
                           // (or its queue full)
    IPC_HUB_UNROUTED = 7,  // such a frame was taken by the unrouted hook instead
    IPC_HUB_CUT = 8,       // a send to un32DstId was cut part-way; that connection was ended
};

struct STIpcHubEvent_ {
    int nEvent;          // an EIpcHubEvent_
    uint32_t un32SrcId;  // the frame's source: for a received frame the sender's identifier,
                         // for SENT and CUT the frame's source word
    uint32_t un32DstId;  // the frame's destination; the hub's own identifier for IDENT and END
    uint32_t un32MsgId;  // the frame's message identifier; 0 for IDENT and END
    const unsigned char* pData;  // payload, valid only during the call; null when none
    uint32_t un32DataLen;        // payload length
};

// Called on hub threads with no IPC mutex held, possibly on several threads at once; it
// may queue messages (PostMsg, SendMsg, PostMsgFrom) and ask IsConnect and
// QueuedMsgCount, but must not stop or destroy the server, and should return quickly.
typedef void (*PFN_IpcHubObserver)(const STIpcHubEvent_* pEvent, void* pUser);
// Offered each frame a client sends to an identifier that has no connected client
// (source: the sender's identifier; the payload is valid only during the call), under
// the same rules as the observer. Nonzero: the hook has taken the frame, and the hub
// neither drops it nor prints "client disconect". 0: the hub drops it as usual. Frames
// the host queues itself are never offered.
typedef int (*PFN_IpcHubUnrouted)(unsigned int un32SrcId, unsigned int un32DstId,
                                  unsigned int un32MsgId, const void* pData,
                                  unsigned int un32DataLen, void* pUser);

struct STIpcHubHooks_ {
    PFN_IpcHubObserver pfnObserver;  // null: no events
    PFN_IpcHubUnrouted pfnUnrouted;  // null: such frames are dropped
    void* pUser;                     // handed to both
};

// The hub: listens on the address and port, learns each client's identifier from its
// identification text, delivers frames for its own identifier to the callback (source:
// the sender's identifier, 4294967295 before it identified) and passes others on.
class COOPKIT_CXX CCommSocketS : public CGBaseSocket {
  public:
    CCommSocketS();
    // Binds and listens on the address, then starts the listener thread; 1 once the
    // server listens. 0 if the endpoint lacks a mutex or no thread could be made; 0
    // with the line "bad server address TEXT" on standard error (nothing listens) when
    // the address is no IPv4 text (names are not resolved); 0 with the line "bind error
    // errno = N" on standard error, and errno left at N, when the bind fails (a port
    // that is taken). Starting a started server does nothing and returns 1.
    int Start() override;
    // Stops and joins the listener and every service thread; returns 1.
    int Stop() override;
    ~CCommSocketS() override;
    // Whether a connected client has identified itself with this identifier.
    bool IsConnect(unsigned int un32Id) override;

    // Extension (non-virtual; the layout and virtual table are unchanged):
    // Installs a copy of the hooks, or removes them with null; 1. Set them while the
    // server is stopped; 0 while it runs (or when the copy cannot be stored).
    int SetHooks(const STIpcHubHooks_* pHooks);
    // Queues a frame as PostMsg does (at the back, the same refusals and line), but with
    // un32SrcId in the source word, so a bridge delivers with the identifier a reply
    // should go to; 1 if queued.
    int PostMsgFrom(unsigned int un32SrcId, unsigned int un32DstId, unsigned int un32MsgId,
                    const void* pData, unsigned int un32Len, bool bForce);
    // Number of frames queued for the identifier and not yet begun (at most 1024).
    unsigned int QueuedMsgCount(unsigned int un32DstId);

    static void* ThreadIpcServer(void* pServer);
    static void* ThreadIpcClient(void* pStart);

  protected:
    void* m_pThread;
    void* m_mutexClient;
    std::vector<STIpcClientInfo_> m_vecClient;
};

// A process's link to the hub: connects (retrying every 100 ms), identifies itself,
// delivers arriving frames to the callback and reconnects when the link is lost. It
// waits 100 ms before reconnecting, and while connections keep ending within a second
// of standing (a peer that accepts and closes) the wait doubles up to 3.2 s; a
// connection that lasted a second or more resets it.
class COOPKIT_CXX CCommSocketC : public CGBaseSocket {
  public:
    CCommSocketC();
    // Starts the connection thread; 1. 0 if the endpoint lacks a mutex or no thread
    // could be made. Starting a started client does nothing and returns 1.
    int Start() override;
    // Stops and joins the connection thread; returns 1.
    int Stop() override;
    ~CCommSocketC() override;
    // Whether the client is connected (the identifier is not looked at). A client
    // stopped while connected answers true until its next connection attempt.
    bool IsConnect(unsigned int un32Id) override;

    static void* ThreadIpcClient(void* pClient);

  protected:
    void* m_pThread;
    std::atomic<bool> m_bConnect;
};

#endif  // COOPKIT_IPC_H_
