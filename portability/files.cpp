// File helpers: stream checks, sizes, directory creation.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "coopkit/portability.h"

int G_FileHandlerVerify(FILE* pFile) {
    if (pFile == nullptr) return 0;
    int nFd = fileno(pFile);
    if (nFd < 0) return 0;
    char szLink[512];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", nFd);
    // The target stays NUL-terminated: at most 511 bytes go into a zeroed buffer.
    char szTarget[512] = {0};
    if (readlink(szLink, szTarget, sizeof(szTarget) - 1) < 0) szTarget[0] = '\0';
    // A pipe or socket links to a text such as "pipe:[123]", which names no file;
    // a deleted file links to "PATH (deleted)", which no longer exists.
    return (szTarget[0] != '\0' && access(szTarget, F_OK) == 0) ? 1 : 0;
}

unsigned int G_FileGetSize(FILE* pFile) {
    if (pFile == nullptr) return 0;
    int nFd = fileno(pFile);
    if (nFd < 0) return 0;
    struct stat stInfo;
    if (fstat(nFd, &stInfo) != 0) return 0;
    if (stInfo.st_size < 0 || stInfo.st_size > INT_MAX) return 0;
    return static_cast<unsigned int>(stInfo.st_size);
}

int G_FileEof(FILE* pFile) {
    if (pFile == nullptr) return 1;
    return feof(pFile);
}

int G_DirCreate(char* lpszPath) {
    if (lpszPath == nullptr) return 0;
    size_t unLen = strlen(lpszPath);
    if (unLen == 0 || unLen >= 260) return 0;
    if (lpszPath[unLen - 1] == '/') lpszPath[unLen - 1] = '\0';
    return mkdir(lpszPath, 0777) == 0 ? 1 : 0;
}
