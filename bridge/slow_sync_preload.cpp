// A test aid preloaded into a bridge process: every fsync and fdatasync takes 50 ms
// longer, as on slow storage, so a test can show what a slow commit holds up.
#include <dlfcn.h>
#include <time.h>

namespace {

void Linger() {
    struct timespec stWait = {0, 50 * 1000 * 1000};
    nanosleep(&stWait, nullptr);
}

template <typename T>
T Next(const char* lpszName) {
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, lpszName));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int nFd) {
    static const auto s_pfnReal = Next<int (*)(int)>("fsync");
    Linger();
    return s_pfnReal(nFd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int nFd) {
    static const auto s_pfnReal = Next<int (*)(int)>("fdatasync");
    Linger();
    return s_pfnReal(nFd);
}
