// Stage timestamps for latency work: with COOPKIT_BRIDGE_TRACE set to a directory,
// each bridge appends one line per stage a frame passes to "<dir>/<device>.trace"
// (wall-clock microseconds, the clock a sender's own stamp uses, so lines of several
// processes on one machine can be joined). Unset, every call is one relaxed load.
//
// Lines: "<stage> <us> <fields...>"; the stages and their fields are listed with
// BridgeTrace's callers in bridge.cpp and mqtt_link.cpp and read by
// bench/fleet/stages.py.
#ifndef COOPKIT_BRIDGE_TRACE_H_
#define COOPKIT_BRIDGE_TRACE_H_

#include <stdint.h>

#include <atomic>
#include <string>

namespace coopkit_bridge {

extern std::atomic<bool> g_bBridgeTraceOn;

// Opens the trace file when the variable is set (once per process; the bridges of one
// process share it). Balanced by BridgeTraceClose.
void BridgeTraceOpen(const std::string& strDevice);
void BridgeTraceClose();
inline bool BridgeTraceOn() {
    return g_bBridgeTraceOn.load(std::memory_order_relaxed);
}
// Appends "<lpszStage> <now us> <fields>" (printf-style fields); call only when on.
void BridgeTrace(const char* lpszStage, const char* lpszFormat, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_TRACE_H_
