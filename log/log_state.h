// State of the log module, shared by the configuration and the writer. None of
// it is exported; tests reach it through this header.
#ifndef COOPKIT_LOG_LOG_STATE_H_
#define COOPKIT_LOG_LOG_STATE_H_

#include <stdio.h>

#include <atomic>
#include <string>

#include "coopkit/log.h"

// The configuration, then the log directory, constructed in this order when the
// library loads (both are defined in log_writer.cpp to fix that order).
extern CLogCfg g_objLogCfg;
extern std::string g_szLogPath;

extern unsigned int g_unOutputMode;  // output-mode bits; the file is written only at exactly 1
extern unsigned int m_eType;         // level mask; a call passes when its type shares a bit
// Logging on. Read by the writers before they take the lock and again under it,
// so that TULOLogUninit can switch logging off while threads are logging.
extern std::atomic<bool> g_bLogCtrl;
extern void* m_mutexLog;  // serialises TULOLogType and TULOLogDetail
extern FILE* fp;          // the current log file
extern char* szContext;   // the formatted message
extern char* tmpContext;  // the assembled line of TULOLogDetail

namespace coopkit_log {

constexpr unsigned int kContextSize = 0x200000;   // message buffer
constexpr unsigned int kLineSize = 0x200100;      // line buffer of TULOLogDetail
constexpr unsigned int kRollOverSize = 0xa00000;  // a file larger than this is replaced
constexpr int kConfigBufferSize = 102400;         // a configuration file holds fewer bytes
constexpr int kConfigPathLimit = 260;             // configuration paths are shorter
constexpr int kLogPathSize = 256;                 // full log file path with its NUL

}  // namespace coopkit_log

#endif  // COOPKIT_LOG_LOG_STATE_H_
