// The stage trace: one stdio stream with a large buffer, written under its own lock by
// whichever thread reaches a stage; flushed and closed when the last bridge detaches.
#include "bridge/trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>

#include "bridge/bridge_internal.h"

namespace coopkit_bridge {

std::atomic<bool> g_bBridgeTraceOn{false};

namespace {

std::mutex g_mutexTrace;
FILE* g_pTrace = nullptr;
int g_nTraceUsers = 0;

}  // namespace

void BridgeTraceOpen(const std::string& strDevice) {
    const char* lpszDir = getenv("COOPKIT_BRIDGE_TRACE");
    if (lpszDir == nullptr || *lpszDir == 0) return;
    std::lock_guard<std::mutex> lock(g_mutexTrace);
    ++g_nTraceUsers;
    if (g_pTrace != nullptr) return;
    const std::string strPath = std::string(lpszDir) + "/" + strDevice + ".trace";
    g_pTrace = fopen(strPath.c_str(), "a");
    if (g_pTrace == nullptr) return;
    // Lines reach the file in large writes: the trace must not add a system call per
    // stage to the latency it measures.
    setvbuf(g_pTrace, nullptr, _IOFBF, 1 << 20);
    g_bBridgeTraceOn.store(true, std::memory_order_relaxed);
}

void BridgeTraceClose() {
    std::lock_guard<std::mutex> lock(g_mutexTrace);
    if (g_nTraceUsers == 0 || --g_nTraceUsers > 0) return;
    g_bBridgeTraceOn.store(false, std::memory_order_relaxed);
    if (g_pTrace != nullptr) fclose(g_pTrace);
    g_pTrace = nullptr;
}

void BridgeTrace(const char* lpszStage, const char* lpszFormat, ...) {
    char szLine[256];
    int nHead = snprintf(szLine, sizeof(szLine), "%s %lld ", lpszStage,
                         static_cast<long long>(BridgeNowUs()));
    if (nHead <= 0 || nHead >= static_cast<int>(sizeof(szLine)) - 2) return;
    va_list args;
    va_start(args, lpszFormat);
    int nBody = vsnprintf(szLine + nHead, sizeof(szLine) - static_cast<size_t>(nHead) - 1,
                          lpszFormat, args);
    va_end(args);
    if (nBody < 0) return;
    size_t unLen = std::min(sizeof(szLine) - 2, static_cast<size_t>(nHead + nBody));
    szLine[unLen] = '\n';
    std::lock_guard<std::mutex> lock(g_mutexTrace);
    if (g_pTrace != nullptr) fwrite(szLine, 1, unLen + 1, g_pTrace);
}

}  // namespace coopkit_bridge
