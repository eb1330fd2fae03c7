// Endpoint settings, the outgoing queue, the frame codec and the readiness poll.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "coopkit/ipc.h"
#include "coopkit/portability.h"
#include "ipc/ipc_internal.h"
#include "ipc/waker.h"

namespace coopkit_ipc {

void PrintStatus(const char* lpszText) {
    fputs(lpszText, stdout);
    fflush(stdout);
}

bool HasRoomFor(const std::vector<STIpcGMsg_>& vecQueue, uint32_t un32DstId,
                uint32_t un32FrameLen) {
    unsigned int un32Frames = 0;
    uint64_t un64Bytes = un32FrameLen;
    for (const STIpcGMsg_& stMsg : vecQueue) {
        if (stMsg.un32DstId != un32DstId) continue;
        ++un32Frames;
        un64Bytes += stMsg.un32DataLen;
    }
    return un32Frames < kMaxQueuedFrames && un64Bytes <= kMaxQueuedBytes;
}

int QueueMsg(CGBaseSocket* pEndpoint, void* hMutex, std::vector<STIpcGMsg_>* pQueue,
             unsigned int un32SrcId, unsigned int un32DstId, unsigned int un32MsgId,
             const void* pData, unsigned int un32Len, bool bForce, bool bFront, bool bBounded) {
    // IsConnect may take the server's client-table mutex: ask before the queue is locked.
    if (!pEndpoint->IsConnect(un32DstId) && !bForce) {
        if (!bFront) PrintStatus("client disconect\n");
        return 0;
    }
    if (hMutex == nullptr) return 0;
    STIpcGMsg_ stMsg;
    memset(&stMsg, 0, sizeof(stMsg));
    if (!pEndpoint->Data_Fill(un32DstId, un32SrcId, un32MsgId, pData, un32Len, &stMsg)) return 0;
    G_MutexLock(hMutex, 1);
    // A full queue refuses the new frame: one already accepted is never given up for it.
    bool bQueued = !bBounded || HasRoomFor(*pQueue, un32DstId, stMsg.un32DataLen);
    if (bQueued) {
        try {
            if (bFront) {
                pQueue->insert(pQueue->begin(), stMsg);
            } else {
                pQueue->push_back(stMsg);
            }
        } catch (...) {
            bQueued = false;
        }
    }
    G_MutexUnlock(hMutex);
    if (!bQueued) {
        free(stMsg.pData);
        return 0;
    }
    // After the unlock: the woken thread takes the queue mutex at once.
    WakeFor(pEndpoint, un32DstId);
    return 1;
}

}  // namespace coopkit_ipc

using coopkit_ipc::kFrameHeader;

CGBaseSocket::CGBaseSocket(bool bServer)
    : m_nPortId(8706),
      m_nIpcId(bServer ? 1 : 2),
      m_mutexMsg(nullptr),
      m_pfnReceiveDataCb(nullptr),
      m_bRun(false) {
    memset(m_szIpAddr, 0, sizeof(m_szIpAddr));
    G_Strlcpy(m_szIpAddr, "127.0.0.1", sizeof(m_szIpAddr));
    m_mutexMsg = G_MutexCreate("ipc queue");
    if (m_mutexMsg != nullptr) {
        G_MutexLock(m_mutexMsg, 1);
        m_vecMsg.clear();
        G_MutexUnlock(m_mutexMsg);
    }
}

CGBaseSocket::~CGBaseSocket() {
    if (m_mutexMsg != nullptr) G_MutexLock(m_mutexMsg, 1);
    for (STIpcGMsg_& stMsg : m_vecMsg) free(stMsg.pData);
    m_vecMsg.clear();
    if (m_mutexMsg != nullptr) {
        G_MutexUnlock(m_mutexMsg);
        G_MutexDelete(m_mutexMsg);
        m_mutexMsg = nullptr;
    }
}

int CGBaseSocket::SetIpcId(int nId) {
    m_nIpcId = nId;
    return 1;
}

int CGBaseSocket::SetPortId(int nPort) {
    if (nPort != 0) m_nPortId = nPort;
    return 1;
}

int CGBaseSocket::SetReceiveDataCb(PFN_IpcReceiveDataCb pfnCb) {
    if (pfnCb == nullptr) return 0;
    m_pfnReceiveDataCb = pfnCb;
    return 1;
}

int CGBaseSocket::SetIpAddr(const char* lpszAddr) {
    return SetIpAddr(const_cast<char*>(lpszAddr));
}

int CGBaseSocket::SetIpAddr(char* lpszAddr) {
    if (lpszAddr != nullptr) {
        // strncpy zero-fills the places behind a shorter text; byte 32 stays zero.
        strncpy(m_szIpAddr, lpszAddr, sizeof(m_szIpAddr) - 1);
        m_szIpAddr[sizeof(m_szIpAddr) - 1] = '\0';
    }
    return 0;
}

const char* CGBaseSocket::GetIpAddr() {
    return m_szIpAddr;
}

int CGBaseSocket::Start() {
    m_bRun = true;
    return 1;
}

int CGBaseSocket::Stop() {
    m_bRun = false;
    return 1;
}

// A server's queue is bounded per identifier: its clients may stop reading, and the
// frames for them must not grow without end.
int CGBaseSocket::PostMsg(unsigned int un32DstId, unsigned int un32MsgId, const void* pData,
                          unsigned int un32Len, bool bForce) {
    return coopkit_ipc::QueueMsg(this, m_mutexMsg, &m_vecMsg, static_cast<uint32_t>(m_nIpcId),
                                 un32DstId, un32MsgId, pData, un32Len, bForce, false,
                                 dynamic_cast<CCommSocketS*>(this) != nullptr);
}

int CGBaseSocket::SendMsg(unsigned int un32DstId, unsigned int un32MsgId, const void* pData,
                          unsigned int un32Len, bool bForce) {
    return coopkit_ipc::QueueMsg(this, m_mutexMsg, &m_vecMsg, static_cast<uint32_t>(m_nIpcId),
                                 un32DstId, un32MsgId, pData, un32Len, bForce, true,
                                 dynamic_cast<CCommSocketS*>(this) != nullptr);
}

int CGBaseSocket::Data_Fill(unsigned int un32DstId, unsigned int un32SrcId, unsigned int un32MsgId,
                            const void* pData, unsigned int un32Len, STIpcGMsg_* pOut) {
    if (pOut == nullptr) return 0;
    // The buffer holds header + payload + terminator and the record keeps header +
    // payload in 32 bits: a length near 4 GiB would wrap into a tiny buffer.
    if (un32Len > UINT32_MAX - (kFrameHeader + 1)) return 0;
    if (un32Len != 0 && pData == nullptr) return 0;
    auto* pFrame = static_cast<unsigned char*>(calloc(1, un32Len + kFrameHeader + 1));
    if (pFrame == nullptr) return 0;
    memcpy(pFrame, &un32DstId, 4);
    memcpy(pFrame + 4, &un32SrcId, 4);
    memcpy(pFrame + 8, &un32MsgId, 4);
    if (un32Len != 0) memcpy(pFrame + kFrameHeader, pData, un32Len);
    pOut->un32MsgId = un32MsgId;
    pOut->un32DstId = un32DstId;
    pOut->un32SrcId = un32SrcId;
    pOut->pData = pFrame;
    pOut->un32DataLen = un32Len + kFrameHeader;
    return 1;
}

int CGBaseSocket::Data_Parse(const void* pBurst, unsigned int un32Len, STIpcGMsg_* pOut) {
    if (pBurst == nullptr || pOut == nullptr || un32Len < kFrameHeader) return 0;
    // The payload is handed on as a writable view of the receiver's own buffer.
    auto* pBytes = static_cast<unsigned char*>(const_cast<void*>(pBurst));
    memcpy(&pOut->un32DstId, pBytes, 4);
    memcpy(&pOut->un32SrcId, pBytes + 4, 4);
    memcpy(&pOut->un32MsgId, pBytes + 8, 4);
    if (un32Len > kFrameHeader) {
        pOut->pData = pBytes + kFrameHeader;
        pOut->un32DataLen = un32Len - kFrameHeader;
    }
    return 1;
}

int CGBaseSocket::IsExistMsg(STIpcGMsg_* pMsg) {
    if (pMsg == nullptr || m_mutexMsg == nullptr) return -1;
    int nCount = 0;
    G_MutexLock(m_mutexMsg, 1);
    for (const STIpcGMsg_& stMsg : m_vecMsg) {
        if (stMsg.un32DataLen != pMsg->un32DataLen || stMsg.un32DstId != pMsg->un32DstId ||
            stMsg.un32MsgId != pMsg->un32MsgId || stMsg.un32SrcId != pMsg->un32SrcId) {
            continue;
        }
        // Whole frames are compared: the header nearly always holds a zero byte, so a
        // string comparison would stop before the payload.
        if (pMsg->pData != nullptr && memcmp(stMsg.pData, pMsg->pData, stMsg.un32DataLen) == 0) {
            ++nCount;
        }
    }
    G_MutexUnlock(m_mutexMsg);
    return nCount;
}

int CGBaseSocket::CheckReadWriteStatu(int nSocket, bool* pbReadable, bool* pbWritable,
                                      int nTimeoutMs) {
    if (pbReadable != nullptr) *pbReadable = false;
    if (pbWritable != nullptr) *pbWritable = false;
    // A negative wait is refused at once, as a select timeout would be.
    if (nTimeoutMs < 0) return 1;
    // poll, unlike descriptor sets, takes descriptors of any number.
    struct pollfd stPoll;
    stPoll.fd = nSocket;
    stPoll.events = 0;
    stPoll.revents = 0;
    if (pbReadable != nullptr) stPoll.events |= POLLIN;
    if (pbWritable != nullptr) stPoll.events |= POLLOUT;
    if (stPoll.events == 0) {
        poll(nullptr, 0, nTimeoutMs);
        return 1;
    }
    if (poll(&stPoll, 1, nTimeoutMs) <= 0 || (stPoll.revents & POLLNVAL) != 0) return 1;
    // A hang-up or an error makes the next read or write return at once, which is
    // what select reports as ready.
    const short nDone = POLLHUP | POLLERR;
    if (pbReadable != nullptr && (stPoll.revents & (POLLIN | nDone)) != 0) *pbReadable = true;
    if (pbWritable != nullptr && (stPoll.revents & (POLLOUT | nDone)) != 0) *pbWritable = true;
    return 1;
}

bool CGBaseSocket::NormalStatusCheck() {
    return errno != ECONNRESET && errno != ENOTCONN;
}
