// A test aid preloaded into a bridge process: SSL_connect returns only once the
// handshake has ended (it waits for the socket instead of returning "want read"), as
// when the broker answers before the client's connect call is over. The library's own
// symbols are looked up at run time, so no TLS headers are needed.
#include <dlfcn.h>
#include <poll.h>

namespace {

constexpr int kWantRead = 2;   // SSL_ERROR_WANT_READ
constexpr int kWantWrite = 3;  // SSL_ERROR_WANT_WRITE
// Bounds the wait: 100 turns of at most 100 ms.
constexpr int kTurnsMax = 100;
constexpr int kTurnMs = 100;

template <typename T>
T Next(const char* lpszName) {
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, lpszName));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int SSL_connect(void* pSsl) {
    static const auto s_pfnConnect = Next<int (*)(void*)>("SSL_connect");
    static const auto s_pfnError = Next<int (*)(const void*, int)>("SSL_get_error");
    static const auto s_pfnFd = Next<int (*)(const void*)>("SSL_get_fd");
    int nRet = s_pfnConnect(pSsl);
    for (int nTurn = 0; nRet != 1 && nTurn < kTurnsMax; ++nTurn) {
        const int nError = s_pfnError(pSsl, nRet);
        if (nError != kWantRead && nError != kWantWrite) break;
        struct pollfd stPoll = {s_pfnFd(pSsl),
                                static_cast<short>(nError == kWantRead ? POLLIN : POLLOUT), 0};
        poll(&stPoll, 1, kTurnMs);
        nRet = s_pfnConnect(pSsl);
    }
    return nRet;
}
