// Portability layer: mutexes, threads, sleeps, bounded string copies,
// formatting, local time and file helpers behind one calling convention.
//
// Every pointer argument is tested for null first; results are 1 for success
// and 0 for failure (null for a failed creation) unless a contract says
// otherwise. Nine operations exist twice with identical behaviour: the G_
// family under C++ (decorated) symbols and the Yx family under plain symbols.
// A mutex or thread handle made by one family is valid in the other.
#ifndef COOPKIT_PORTABILITY_H_
#define COOPKIT_PORTABILITY_H_

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "coopkit/export.h"

// Local time as filled by G_TimeGet.
struct STTimeInfo_ {
    uint8_t un8Hour;     // 0 to 23
    uint8_t un8Minute;   // 0 to 59
    uint8_t un8Second;   // 0 to 60 (60 only in a leap second)
    uint16_t un16Year;   // full year, for example 2024
    uint8_t un8Month;    // 1 to 12
    uint8_t un8Day;      // 1 to 31
    uint8_t un8Weekday;  // 1 = Monday ... 7 = Sunday
};

// Entry of a thread started by G_ThreadCreate / YxThreadCreate.
typedef void* (*PFN_GThreadEntry)(void*);

// ---- G_ family (decorated symbols) ----------------------------------------

// BSD strlcpy: copies at most nSize-1 bytes and NUL-terminates when nSize >= 1.
// Returns strlen(lpszSrc) (a result >= nSize means the text was cut); 0 for a null pointer.
COOPKIT_CXX unsigned int G_Strlcpy(char* lpszDst, const char* lpszSrc, int nSize);
// Sleeps nMilliSec milliseconds and returns 1; returns 0 at once for a count below 1.
// Counts above 4,294,967 are capped there (the microsecond count is 32 bits wide).
COOPKIT_CXX int G_Sleep(int nMilliSec);
// New normal (non-recursive) mutex; the name is ignored. Null on failure.
COOPKIT_CXX void* G_MutexCreate(const char* lpszName);
// Destroys the mutex and releases its storage in every case; 1 if the destroy succeeded.
COOPKIT_CXX int G_MutexDelete(void* hMutex);
// Locks, blocking when bWait is nonzero, else trying once; 1 if the caller now holds it.
COOPKIT_CXX int G_MutexLock(void* hMutex, int bWait);
// Releases a mutex held by the calling thread; 1 on success.
COOPKIT_CXX int G_MutexUnlock(void* hMutex);
// Starts pfnEntry(pArg) on a new thread, detached when bDetached is nonzero.
// Returns the thread handle, null on failure. Only joinable handles go to G_ThreadDelete.
COOPKIT_CXX void* G_ThreadCreate(PFN_GThreadEntry pfnEntry, void* pArg, int bDetached);
// Waits until the joinable thread has ended and returns 1; 0 for null. Does not stop it.
COOPKIT_CXX int G_ThreadDelete(void* hThread);
// sprintf into lpszDst; the caller guarantees the text fits. 0 for a null pointer.
COOPKIT_CXX int G_SSprintf(char* lpszDst, const char* lpszFormat, ...)
    __attribute__((format(printf, 2, 3)));
// 1 if the file behind the open stream still exists under its path; 0 otherwise and for null.
COOPKIT_CXX int G_FileHandlerVerify(FILE* pFile);

// ---- Yx family (plain symbols), the same behaviour as the G_ twins --------

COOPKIT_PLAIN unsigned int YxStrlcpy(char* lpszDst, const char* lpszSrc, int nSize);
COOPKIT_PLAIN int YxSleep(int nMilliSec);
COOPKIT_PLAIN void* YxMutexCreate(const char* lpszName);
COOPKIT_PLAIN int YxMutexDelete(void* hMutex);
COOPKIT_PLAIN int YxMutexLock(void* hMutex, int bWait);
COOPKIT_PLAIN int YxMutexUnlock(void* hMutex);
COOPKIT_PLAIN void* YxThreadCreate(PFN_GThreadEntry pfnEntry, void* pArg, int bDetached);
COOPKIT_PLAIN int YxThreadDelete(void* hThread);
COOPKIT_PLAIN int YxSSprintf(char* lpszDst, const char* lpszFormat, ...)
    __attribute__((format(printf, 2, 3)));

// ---- single functions (plain symbols) -------------------------------------

// BSD strlcat: appends within nSize total bytes; returns the length the full text
// would have (a result >= nSize means it was cut); 0 for a null pointer.
COOPKIT_PLAIN unsigned int G_Strlcat(char* lpszDst, const char* lpszSrc, int nSize);
// vsnprintf with the arguments unchanged; returns the full length, negative on error.
// A null buffer is accepted only with size 0 (length query); a null format gives 0.
COOPKIT_PLAIN int G_Vsnprintf(char* lpszBuf, unsigned int unSize, const char* lpszFormat,
                              va_list args);
// Size in bytes of the file behind the stream (not the position); 0 for null, on
// failure, and for files of 2 GiB or more.
COOPKIT_PLAIN unsigned int G_FileGetSize(FILE* pFile);
// Nonzero once the stream's end-of-file indicator is set, else 0. A null stream has
// nothing left to read and gives 1, so read loops always end.
COOPKIT_PLAIN int G_FileEof(FILE* pFile);
// Fills the record with the current local time; 1 on success, 0 for null or on failure.
COOPKIT_PLAIN int G_TimeGet(STTimeInfo_* pTime);
// The calling thread's POSIX identifier, cut to 32 bits.
COOPKIT_PLAIN unsigned int G_ThreadGetCurID(void);
// Creates the last component of the path (mode 0777 less the umask) and returns 1.
// A trailing '/' is removed in the caller's buffer first. Paths of 260 or more
// characters, empty paths and existing directories give 0.
COOPKIT_PLAIN int G_DirCreate(char* lpszPath);
// Next value of the process-wide random() generator (never seeded here), 0 to 2^31-1.
COOPKIT_PLAIN int G_GetRandomNumber(void);

#endif  // COOPKIT_PORTABILITY_H_
