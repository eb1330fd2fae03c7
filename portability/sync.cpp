// Mutexes, threads and sleeps over POSIX threads. Both families share one body
// per operation, so a handle from one family is valid in the other.
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "coopkit/portability.h"

namespace {

// Every POSIX result passes through one rule: 0 is success (1), anything else 0.
inline int PosixOk(int nErr) {
    return nErr == 0 ? 1 : 0;
}

// The mutex lives on the heap because POSIX ties it to its address; callers hold that address as
// the handle. MutexDeleteBody releases it.
void* MutexCreateBody() {
    auto* pMutex = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (pMutex == nullptr) return nullptr;
    if (pthread_mutex_init(pMutex, nullptr) != 0) {
        free(pMutex);
        return nullptr;
    }
    return pMutex;
}

int MutexDeleteBody(void* hMutex) {
    if (hMutex == nullptr) return 0;
    auto* pMutex = static_cast<pthread_mutex_t*>(hMutex);
    // The memory is freed whatever the destroy call reports, so the handle is dead even when the
    // result is 0.
    int nResult = PosixOk(pthread_mutex_destroy(pMutex));
    free(pMutex);
    return nResult;
}

// With bWait at zero the call returns at once, giving 0 if the mutex is held; otherwise it blocks
// until the mutex is free.
int MutexLockBody(void* hMutex, int bWait) {
    if (hMutex == nullptr) return 0;
    auto* pMutex = static_cast<pthread_mutex_t*>(hMutex);
    return PosixOk(bWait ? pthread_mutex_lock(pMutex) : pthread_mutex_trylock(pMutex));
}

int MutexUnlockBody(void* hMutex) {
    if (hMutex == nullptr) return 0;
    return PosixOk(pthread_mutex_unlock(static_cast<pthread_mutex_t*>(hMutex)));
}

static_assert(sizeof(pthread_t) <= sizeof(void*), "a thread handle carries the pthread_t");

// The handle is the thread id itself, so nothing is allocated for it. A joinable thread needs one
// ThreadDeleteBody call to release its resources; a detached one releases its own and must not be
// passed there.
void* ThreadCreateBody(PFN_GThreadEntry pfnEntry, void* pArg, int bDetached) {
    if (pfnEntry == nullptr) return nullptr;
    pthread_t tid;
    if (!bDetached) {
        if (pthread_create(&tid, nullptr, pfnEntry, pArg) != 0) return nullptr;
    } else {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return nullptr;
        int nErr = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (nErr == 0) nErr = pthread_create(&tid, &attr, pfnEntry, pArg);
        // Runs after success and failure alike; the attributes matter only during creation, so the
        // new thread does not depend on them.
        pthread_attr_destroy(&attr);
        if (nErr != 0) return nullptr;
    }
    return reinterpret_cast<void*>(tid);
}

// Waits for the thread to finish and does not stop it, so the entry function must return by
// itself.
int ThreadDeleteBody(void* hThread) {
    if (hThread == nullptr) return 0;
    pthread_join(reinterpret_cast<pthread_t>(hThread), nullptr);
    return 1;
}

// The microsecond count is 32 bits wide: a longer request is capped at the
// longest sleep that fits instead of wrapping into a short one.
constexpr int kMaxSleepMs = 4294967;

int SleepBody(int nMilliSec) {
    if (nMilliSec < 1) return 0;
    if (nMilliSec > kMaxSleepMs) nMilliSec = kMaxSleepMs;
    // At the cap this gives 4294967000, just under the 32-bit limit of 4294967295; one more
    // millisecond would wrap.
    unsigned int unMicro = static_cast<unsigned int>(nMilliSec) * 1000u;
    struct timespec tsWait;
    // Splits the count because nanosleep rejects a nanosecond part of a full second or more: 1500
    // ms becomes 1 s and 500000000 ns.
    tsWait.tv_sec = unMicro / 1000000u;
    tsWait.tv_nsec = static_cast<long>(unMicro % 1000000u) * 1000L;
    nanosleep(&tsWait, nullptr);
    return 1;
}

}  // namespace

// The name is not used, so two calls with the same name give two separate mutexes.
void* G_MutexCreate(const char*) {
    return MutexCreateBody();
}
void* YxMutexCreate(const char*) {
    return MutexCreateBody();
}
int G_MutexDelete(void* hMutex) {
    return MutexDeleteBody(hMutex);
}
int YxMutexDelete(void* hMutex) {
    return MutexDeleteBody(hMutex);
}
int G_MutexLock(void* hMutex, int bWait) {
    return MutexLockBody(hMutex, bWait);
}
int YxMutexLock(void* hMutex, int bWait) {
    return MutexLockBody(hMutex, bWait);
}
int G_MutexUnlock(void* hMutex) {
    return MutexUnlockBody(hMutex);
}
int YxMutexUnlock(void* hMutex) {
    return MutexUnlockBody(hMutex);
}

void* G_ThreadCreate(PFN_GThreadEntry pfnEntry, void* pArg, int bDetached) {
    return ThreadCreateBody(pfnEntry, pArg, bDetached);
}
void* YxThreadCreate(PFN_GThreadEntry pfnEntry, void* pArg, int bDetached) {
    return ThreadCreateBody(pfnEntry, pArg, bDetached);
}
int G_ThreadDelete(void* hThread) {
    return ThreadDeleteBody(hThread);
}
int YxThreadDelete(void* hThread) {
    return ThreadDeleteBody(hThread);
}

int G_Sleep(int nMilliSec) {
    return SleepBody(nMilliSec);
}
int YxSleep(int nMilliSec) {
    return SleepBody(nMilliSec);
}

// Keeps only the part of the id that fits an unsigned int, so the result is no handle for
// G_ThreadDelete.
unsigned int G_ThreadGetCurID(void) {
    return static_cast<unsigned int>(pthread_self());
}

// random() yields 0 to 2147483647, which fits an int without turning negative. Its state belongs
// to the whole process, so srandom called anywhere changes the sequence.
int G_GetRandomNumber(void) {
    return static_cast<int>(random());
}
