// A test aid preloaded into a bridge process: while the file named by
// COOPKIT_FULL_DISK_FLAG exists, every write to a file of its store (a path holding
// ".db") fails with ENOSPC, as on a full disk; once the flag is gone, writes go
// through again.
// pwrite and pwrite64 are both interposed, each under its own name.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

template <typename T>
T Next(const char* lpszName) {
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, lpszName));
}

bool DiskFull(int nFd) {
    static const char* s_lpszFlag = getenv("COOPKIT_FULL_DISK_FLAG");
    if (s_lpszFlag == nullptr || access(s_lpszFlag, F_OK) != 0) return false;
    char szLink[64], szPath[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", nFd);
    const ssize_t nLen = readlink(szLink, szPath, sizeof(szPath) - 1);
    if (nLen <= 0) return false;
    szPath[nLen] = 0;
    return strstr(szPath, ".db") != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int nFd, const void* pData,
                                                                size_t unLen) {
    static const auto s_pfnReal = Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (DiskFull(nFd)) {
        errno = ENOSPC;
        return -1;
    }
    return s_pfnReal(nFd, pData, unLen);
}

extern "C" __attribute__((visibility("default"))) ssize_t pwrite(int nFd, const void* pData,
                                                                 size_t unLen, off_t nOffset) {
    static const auto s_pfnReal = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (DiskFull(nFd)) {
        errno = ENOSPC;
        return -1;
    }
    return s_pfnReal(nFd, pData, unLen, nOffset);
}

extern "C" __attribute__((visibility("default"))) ssize_t pwrite64(int nFd, const void* pData,
                                                                   size_t unLen, off64_t nOffset) {
    static const auto s_pfnReal = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (DiskFull(nFd)) {
        errno = ENOSPC;
        return -1;
    }
    return s_pfnReal(nFd, pData, unLen, nOffset);
}
