// Helpers for the IPC tests: raw TCP peers on the loopback address, frame building,
// and recorders for the receive callback (which has no context pointer).
#ifndef COOPKIT_IPC_IPC_TEST_UTIL_H_
#define COOPKIT_IPC_IPC_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

extern char** environ;

namespace ipc_test {

// Valgrind runs one thread at a time and switches between them seldom, so a test of the
// wire's 15 ms timing rules cannot hold there; such a test runs natively and under the
// sanitizers, and the memory check covers the same code through the other tests.
inline bool UnderValgrind() {
    return RUNNING_ON_VALGRIND != 0;
}

// Starts strCommand (words separated by '|': the program, with the emulator in front
// of it on a cross build) with the arguments; the child's pid, or -1.
inline pid_t SpawnCommand(const std::string& strCommand, const std::vector<std::string>& vecArgs) {
    std::vector<std::string> vecAll;
    std::stringstream ss(strCommand);
    std::string strWord;
    while (std::getline(ss, strWord, '|')) {
        if (!strWord.empty()) vecAll.push_back(strWord);
    }
    vecAll.insert(vecAll.end(), vecArgs.begin(), vecArgs.end());
    std::vector<char*> vecArgv;
    for (std::string& str : vecAll) vecArgv.push_back(&str[0]);
    vecArgv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, vecArgv[0], nullptr, nullptr, vecArgv.data(), environ) != 0) return -1;
    return pid;
}

using Clock = std::chrono::steady_clock;

inline long long MsSince(Clock::time_point tStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count();
}

// Polls pred every few milliseconds for at most nMs; true once it holds.
inline bool WaitUntil(const std::function<bool()>& pred, int nMs) {
    Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(nMs);
    while (!pred()) {
        if (Clock::now() >= tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline sockaddr_in LoopbackAddr(int nPort, const char* lpszAddr = "127.0.0.1") {
    sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(nPort));
    stAddr.sin_addr.s_addr = inet_addr(lpszAddr);
    return stAddr;
}

// Connects, retrying until the server listens or nMs have passed; -1 on failure.
inline int RawConnect(int nPort, int nMs = 5000, const char* lpszAddr = "127.0.0.1") {
    sockaddr_in stAddr = LoopbackAddr(nPort, lpszAddr);
    Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(nMs);
    for (;;) {
        int nSocket = socket(AF_INET, SOCK_STREAM, 0);
        if (nSocket < 0) return -1;
        if (connect(nSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) == 0) {
            return nSocket;
        }
        close(nSocket);
        if (Clock::now() >= tEnd) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline int RawListen(int nPort) {
    int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (nSocket < 0) return -1;
    int nOn = 1;
    setsockopt(nSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in stAddr = LoopbackAddr(nPort);
    if (bind(nSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)) != 0 ||
        listen(nSocket, 5) != 0) {
        close(nSocket);
        return -1;
    }
    return nSocket;
}

inline bool Readable(int nSocket, int nMs) {
    pollfd stPoll{nSocket, POLLIN, 0};
    return poll(&stPoll, 1, nMs) == 1;
}

inline int AcceptWithin(int nListen, int nMs) {
    if (!Readable(nListen, nMs)) return -1;
    return accept(nListen, nullptr, nullptr);
}

inline bool SendAll(int nSocket, const std::string& strData) {
    size_t unSent = 0;
    while (unSent < strData.size()) {
        ssize_t n = send(nSocket, strData.data() + unSent, strData.size() - unSent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        unSent += static_cast<size_t>(n);
    }
    return true;
}

// Sends a frame header for un32Dst and then filler without pause, until a send fails
// (the peer closed the connection) or unMax bytes have gone; each send waits at most
// 5 s. Returns the number of bytes sent.
inline size_t Stream(int nSocket, uint32_t un32Dst, size_t unMax) {
    struct timeval stWait = {5, 0};
    setsockopt(nSocket, SOL_SOCKET, SO_SNDTIMEO, &stWait, sizeof(stWait));
    std::string strChunk(65536, 'f');
    memcpy(&strChunk[0], &un32Dst, 4);
    size_t unSent = 0;
    while (unSent < unMax) {
        ssize_t n = send(nSocket, strChunk.data(), strChunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        unSent += static_cast<size_t>(n);
        memset(&strChunk[0], 'f', 4);  // the header only once
    }
    return unSent;
}

// Reads exactly unWant bytes unless the stream ends or nMs pass; returns what came.
inline std::string RecvExact(int nSocket, size_t unWant, int nMs) {
    std::string strGot;
    Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(nMs);
    char szBuf[4096];
    while (strGot.size() < unWant) {
        long long nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count();
        if (nLeft <= 0 || !Readable(nSocket, static_cast<int>(nLeft))) break;
        size_t unAsk = std::min(sizeof(szBuf), unWant - strGot.size());
        ssize_t n = recv(nSocket, szBuf, unAsk, 0);
        if (n <= 0) break;
        strGot.append(szBuf, static_cast<size_t>(n));
    }
    return strGot;
}

// Whatever arrives within nMs (at most 64 KiB), for checks that nothing came.
inline std::string RecvAny(int nSocket, int nMs) {
    std::string strGot;
    char szBuf[4096];
    Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(nMs);
    for (;;) {
        long long nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count();
        if (nLeft <= 0 || !Readable(nSocket, static_cast<int>(nLeft))) break;
        ssize_t n = recv(nSocket, szBuf, sizeof(szBuf), 0);
        if (n <= 0 || strGot.size() > 65536) break;
        strGot.append(szBuf, static_cast<size_t>(n));
    }
    return strGot;
}

// Reads a socket on a thread of its own and timestamps every read, so tests can see
// how the sender spaced its frames: each read is one burst as a receiver cuts it.
class ReadLog {
  public:
    struct Read {
        Clock::time_point tAt;
        std::string strBytes;
    };
    explicit ReadLog(int nSocket) : m_nSocket(nSocket), m_thread([this] { Run(); }) {}
    ~ReadLog() {
        m_bStop = true;
        m_thread.join();
    }
    // Waits until unCount reads have been logged (bounded by nMs); returns them all.
    std::vector<Read> WaitReads(size_t unCount, int nMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::milliseconds(nMs),
                      [&] { return m_vecReads.size() >= unCount; });
        return m_vecReads;
    }

    // Waits until unBytes bytes have been read in all (bounded by nMs); returns the reads.
    std::vector<Read> WaitBytes(size_t unBytes, int nMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::milliseconds(nMs), [&] { return m_unBytes >= unBytes; });
        return m_vecReads;
    }

  private:
    void Run() {
        char szBuf[65536];
        while (!m_bStop) {
            if (!Readable(m_nSocket, 10)) continue;
            ssize_t n = recv(m_nSocket, szBuf, sizeof(szBuf), 0);
            Clock::time_point tAt = Clock::now();
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecReads.push_back(Read{tAt, std::string(szBuf, static_cast<size_t>(n))});
            m_unBytes += static_cast<size_t>(n);
            m_cv.notify_all();
        }
    }
    int m_nSocket;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Read> m_vecReads;
    size_t m_unBytes = 0;
    std::thread m_thread;
};

// Cuts logged reads into frames of unLen bytes each, timed by the read that brought
// each frame's last byte. A receiver thread that was kept from running may read two
// frames at once although they left apart: tests time the frames instead of
// requiring one frame per read.
inline std::vector<ReadLog::Read> CutFrames(const std::vector<ReadLog::Read>& vecReads,
                                            size_t unLen) {
    std::vector<ReadLog::Read> vecFrames;
    std::string strPending;
    for (const ReadLog::Read& stRead : vecReads) {
        strPending += stRead.strBytes;
        while (strPending.size() >= unLen) {
            vecFrames.push_back(ReadLog::Read{stRead.tAt, strPending.substr(0, unLen)});
            strPending.erase(0, unLen);
        }
    }
    return vecFrames;
}

inline double MsBetween(Clock::time_point tFrom, Clock::time_point tTo) {
    return std::chrono::duration<double, std::milli>(tTo - tFrom).count();
}

inline double Median(std::vector<double> vec) {
    if (vec.empty()) return 0;
    std::sort(vec.begin(), vec.end());
    return vec[vec.size() / 2];
}

inline std::string Frame(uint32_t un32Dst, uint32_t un32Src, uint32_t un32MsgId,
                         const std::string& strPayload = "") {
    std::string strFrame(12, '\0');
    memcpy(&strFrame[0], &un32Dst, 4);
    memcpy(&strFrame[4], &un32Src, 4);
    memcpy(&strFrame[8], &un32MsgId, 4);
    return strFrame + strPayload;
}

inline uint32_t Word(const std::string& strFrame, size_t unAt) {
    uint32_t un32 = 0;
    if (strFrame.size() >= unAt + 4) memcpy(&un32, strFrame.data() + unAt, 4);
    return un32;
}

// One callback invocation as the host saw it.
struct Received {
    unsigned int un32SrcId;
    unsigned int un32MsgId;
    bool bNullData;
    std::string strPayload;
    bool bTerminated;  // the byte behind the payload was zero
    Clock::time_point tAt;
};

class Recorder {
  public:
    void Add(unsigned int un32Src, unsigned int un32MsgId, void* pData, unsigned int un32Len) {
        Received stGot;
        stGot.un32SrcId = un32Src;
        stGot.un32MsgId = un32MsgId;
        stGot.bNullData = pData == nullptr;
        if (pData != nullptr) {
            stGot.strPayload.assign(static_cast<const char*>(pData), un32Len);
            stGot.bTerminated = static_cast<const char*>(pData)[un32Len] == '\0';
        } else {
            stGot.bTerminated = false;
        }
        stGot.tAt = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecGot.push_back(stGot);
        m_cv.notify_all();
    }
    // Waits until at least unCount calls have been recorded (bounded by nMs).
    bool WaitCount(size_t unCount, int nMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(nMs),
                             [&] { return m_vecGot.size() >= unCount; });
    }
    std::vector<Received> Got() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecGot;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecGot.clear();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Received> m_vecGot;
};

// True when a flood of unSent bytes was cut before it reached the host. A sender held up
// for 15 ms ends a burst by the wire's own rule, so on a busy machine (valgrind) a piece
// of the flood before such a pause may be delivered as a message of its own; what passes
// the cap never is. So every delivered piece is within the cap, and the cut burst (more
// than the cap) is missing from what was sent.
inline bool FloodCutBeforeTheHost(const std::vector<Received>& vecGot, size_t unSent,
                                  size_t unCap) {
    size_t unDelivered = 0;
    for (const Received& stGot : vecGot) {
        if (stGot.strPayload.size() > unCap) return false;
        unDelivered += stGot.strPayload.size();
    }
    return unDelivered + unCap < unSent;
}

// Recorders reached from plain callbacks: RecordTo<N> feeds Rec<N>().
template <int N>
Recorder& Rec() {
    static Recorder s_rec;
    return s_rec;
}
template <int N>
void RecordTo(unsigned int un32Src, unsigned int un32MsgId, void* pData, unsigned int un32Len) {
    Rec<N>().Add(un32Src, un32MsgId, pData, un32Len);
}

}  // namespace ipc_test

#endif  // COOPKIT_IPC_IPC_TEST_UTIL_H_
