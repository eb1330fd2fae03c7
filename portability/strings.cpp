// Bounded copies and formatting. Both families share one body per operation.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "coopkit/portability.h"

namespace {

// Returns the full source length even when the copy is cut, so a result of nSize or more means
// that text was lost. A size of 0 or less writes nothing but still returns that length.
unsigned int StrlcpyBody(char* lpszDst, const char* lpszSrc, int nSize) {
    if (lpszDst == nullptr || lpszSrc == nullptr) return 0;
    size_t unSrcLen = strlen(lpszSrc);
    if (nSize > 0) {
        // Leaves one byte for the NUL: "hello" with size 3 copies two bytes. The check above keeps
        // a negative size from becoming a huge unsigned one.
        size_t unCopy = unSrcLen < static_cast<size_t>(nSize) ? unSrcLen : nSize - 1;
        memcpy(lpszDst, lpszSrc, unCopy);
        lpszDst[unCopy] = '\0';
    }
    return static_cast<unsigned int>(unSrcLen);
}

// Takes a va_list because a variadic function cannot hand its "..." on; each caller starts and
// ends the list.
int VSSprintfBody(char* lpszDst, const char* lpszFormat, va_list args) {
    if (lpszDst == nullptr || lpszFormat == nullptr) return 0;
    return vsprintf(lpszDst, lpszFormat, args);
}

}  // namespace

unsigned int G_Strlcpy(char* lpszDst, const char* lpszSrc, int nSize) {
    return StrlcpyBody(lpszDst, lpszSrc, nSize);
}

unsigned int YxStrlcpy(char* lpszDst, const char* lpszSrc, int nSize) {
    return StrlcpyBody(lpszDst, lpszSrc, nSize);
}

int G_SSprintf(char* lpszDst, const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    int nResult = VSSprintfBody(lpszDst, lpszFormat, args);
    va_end(args);
    return nResult;
}

int YxSSprintf(char* lpszDst, const char* lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    int nResult = VSSprintfBody(lpszDst, lpszFormat, args);
    va_end(args);
    return nResult;
}

unsigned int G_Strlcat(char* lpszDst, const char* lpszSrc, int nSize) {
    if (lpszDst == nullptr || lpszSrc == nullptr) return 0;
    size_t unSize = nSize > 0 ? static_cast<size_t>(nSize) : 0;
    // Length of the existing text, counted only within the buffer.
    const char* pEnd =
        unSize != 0 ? static_cast<const char*>(memchr(lpszDst, '\0', unSize)) : nullptr;
    // Without a NUL in range the length equals the size, which also covers size 0, and the
    // function returns below before writing.
    size_t unDstLen = pEnd != nullptr ? static_cast<size_t>(pEnd - lpszDst) : unSize;
    size_t unSrcLen = strlen(lpszSrc);
    if (unDstLen == unSize) return static_cast<unsigned int>(unDstLen + unSrcLen);
    // Cannot wrap, since unDstLen is below unSize here.
    size_t unRoom = unSize - unDstLen - 1;
    size_t unCopy = unSrcLen < unRoom ? unSrcLen : unRoom;
    memcpy(lpszDst + unDstLen, lpszSrc, unCopy);
    lpszDst[unDstLen + unCopy] = '\0';
    return static_cast<unsigned int>(unDstLen + unSrcLen);
}

int G_Vsnprintf(char* lpszBuf, unsigned int unSize, const char* lpszFormat, va_list args) {
    // Null with size 0 is let through, so a caller can ask for the length before allocating.
    if (lpszFormat == nullptr || (lpszBuf == nullptr && unSize != 0)) return 0;
    return vsnprintf(lpszBuf, unSize, lpszFormat, args);
}
