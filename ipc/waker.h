// Wake-ups for endpoint threads: a thread that sends queued frames polls an eventfd
// beside its socket, and queuing a frame signals every thread that sends frames for
// its destination, so a message leaves at once instead of at the end of a poll turn.
#ifndef COOPKIT_IPC_WAKER_H_
#define COOPKIT_IPC_WAKER_H_

#include <stdint.h>

#include <atomic>

class CGBaseSocket;

namespace coopkit_ipc {

// One endpoint thread's wake-up, registered with its endpoint for its whole life.
// The endpoint classes keep no field for it (hosts are compiled against their layout),
// so wakers are found through a process-wide table keyed by the endpoint.
class CEndpointWaker {
  public:
    // bAnyId: the thread sends frames for every destination (a client's thread);
    // otherwise only those for the identifier given here or by SetId.
    CEndpointWaker(const CGBaseSocket* pEndpoint, uint32_t un32Id, bool bAnyId);
    ~CEndpointWaker();
    CEndpointWaker(const CEndpointWaker&) = delete;
    CEndpointWaker& operator=(const CEndpointWaker&) = delete;

    void SetId(uint32_t un32Id) { m_un32Id = un32Id; }
    // Waits up to nTimeoutMs for the socket to become readable (or, with pbWritable,
    // writable) or for a wake-up, and consumes the wake-up. Without a wake-up descriptor
    // (none could be made) it only waits for the socket, as a plain poll turn does.
    void Wait(int nSocket, int nTimeoutMs, bool* pbReadable, bool* pbWoken,
              bool* pbWritable = nullptr);

  private:
    friend void WakeFor(const CGBaseSocket* pEndpoint, uint32_t un32DstId);
    friend void WakeAll(const CGBaseSocket* pEndpoint);
    void Signal();

    const CGBaseSocket* m_pEndpoint;
    int m_nFd;
    bool m_bRegistered;
    bool m_bAnyId;
    std::atomic<uint32_t> m_un32Id;
};

// Wakes the endpoint's threads that send frames for un32DstId. Takes only the table's
// own lock, never while a queue or client-table mutex is held.
void WakeFor(const CGBaseSocket* pEndpoint, uint32_t un32DstId);
// Wakes every thread of the endpoint (a stop is seen at once).
void WakeAll(const CGBaseSocket* pEndpoint);

// Monotonic time in microseconds.
int64_t NowUs();

}  // namespace coopkit_ipc

#endif  // COOPKIT_IPC_WAKER_H_
