// Pieces shared by the endpoint threads that are no part of the public classes.
#ifndef COOPKIT_IPC_IPC_INTERNAL_H_
#define COOPKIT_IPC_IPC_INTERNAL_H_

#include <stdint.h>

#include <atomic>
#include <vector>

#include "coopkit/ipc.h"
#include "coopkit/portability.h"

namespace coopkit_ipc {

// Size of one read and of the fixed receive buffer (one more for the terminator).
constexpr unsigned int kReadChunk = 1024;
constexpr unsigned int kRecvBufSize = kReadChunk + 1;
// Header words in front of every payload.
constexpr unsigned int kFrameHeader = 12;
// The pause behind a frame of a full read chunk or more, on both endpoints. The
// receiver takes such a burst to go on while bytes follow within 15 ms; the rest is
// room for a receiver thread that reads late on a busy machine.
constexpr int kAfterLongFrameMs = 50;
// Pause of a client behind its identification text, before its first frame.
constexpr int kAfterIdentificationMs = 100;
// A client's send (and connect) that cannot proceed for this long fails, so a server
// that stops reading cannot hold the client's queue mutex for ever.
constexpr int kSendTimeoutMs = 1000;
// A server writes a frame it has begun until the client has taken it whole, reading
// the connection meanwhile; a client that takes no byte of it for this long is cut off.
// Tests lower it to see the cut in reasonable time.
extern std::atomic<int> g_nSendStallLimitMs;
constexpr int kSendStallLimitMs = 10000;
// What a server queues for one identifier: frames not yet begun, and their bytes on the
// wire. The bytes leave room for two frames of the longest burst a receiver takes.
constexpr unsigned int kMaxQueuedFrames = 1024;
constexpr uint64_t kMaxQueuedBytes = 32u * 1024u * 1024u;

// One received message as cut from the stream. pData points either into the
// caller's fixed buffer or to pHeap; one zero byte follows the un32Len bytes.
struct STBurst_ {
    unsigned char* pData;
    unsigned int un32Len;
    unsigned char* pHeap;  // released by ReleaseBurst
};

// The longest burst a receiver holds. The stream has no length field, so without a
// cap a peer that sends without pause would grow the receive buffer without end.
constexpr unsigned int kMaxBurst = 16u * 1024u * 1024u;
// Data_Receive's result for a burst that passed the cap: it was discarded, and the
// rest of the stream cannot be cut into messages again, so the connection must end.
constexpr int kBurstTooLong = -2;

// Reads one burst from a socket reported readable. Returns the burst length, 0 at
// the end of the stream, -1 when the first read failed (errno tells why), or
// kBurstTooLong when more than un32MaxBurst bytes kept coming. A read of a full chunk
// continues the burst for as long as more bytes follow within 15 ms.
int Data_Receive(int nSocket, unsigned char* pRecvBuf, STBurst_* pBurst,
                 unsigned int un32MaxBurst = kMaxBurst);
void ReleaseBurst(STBurst_* pBurst);

// Sends the whole frame, resuming after partial sends; a send that cannot proceed
// for kSendTimeoutMs fails. Returns true when every byte went out.
bool SendFrame(int nSocket, const unsigned char* pFrame, unsigned int un32Len);
// Readies a connection: frames leave as soon as they are written (no coalescing),
// and every blocking send (and connect) gives up after kSendTimeoutMs.
void PrepareStream(int nSocket);

// True when a connect to a local port nobody listens on has met itself: a port in
// the system's ephemeral range can be handed to the connecting socket, and TCP then
// joins the socket to itself. Such a link would echo the client's frames back to it.
bool IsSelfConnected(int nSocket);

// Queues a frame for un32DstId at the front or the back of an endpoint's queue. With
// bBounded (a server's queue) a frame past the identifier's bound is refused.
int QueueMsg(CGBaseSocket* pEndpoint, void* hMutex, std::vector<STIpcGMsg_>* pQueue,
             unsigned int un32SrcId, unsigned int un32DstId, unsigned int un32MsgId,
             const void* pData, unsigned int un32Len, bool bForce, bool bFront, bool bBounded);
// Whether the queue has room within the bound for one more frame of un32FrameLen
// bytes for un32DstId. Called with the queue's mutex held.
bool HasRoomFor(const std::vector<STIpcGMsg_>& vecQueue, uint32_t un32DstId, uint32_t un32FrameLen);

// How the listener starts a service thread: G_ThreadCreate, unless a test puts in a
// stand-in that fails as a system at its thread limit would.
typedef void* (*PFN_ServiceThreadCreate)(PFN_GThreadEntry pfnEntry, void* pArg, int bDetached);
extern std::atomic<PFN_ServiceThreadCreate> g_pfnServiceThreadCreate;

// Prints one status line on standard output at once (threads print them too).
void PrintStatus(const char* lpszText);

}  // namespace coopkit_ipc

#endif  // COOPKIT_IPC_IPC_INTERNAL_H_
