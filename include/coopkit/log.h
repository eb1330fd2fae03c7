// Logging: a process-wide logger configured by an XML file that appends
// filtered, prefixed lines in GBK to dated files in the configured directory.
//
// Configuration file: an XML declaration, then the root element "opt" with the
// optional elements OutputMode (words FILE, STDOUT, DLT, ONLINE joined by "|"),
// Level (text containing NORMAL, HIGH, HEAVY, ERROR, FATAL or ALL) and Path
// (the log directory, without a trailing "/"). Lines reach the file only while
// the output mode is exactly FILE.
//
// Level bits (the type of a log call, the bits of the level mask): NORMAL 1,
// HIGH 2, HEAVY 4, ERROR 8, FATAL 0x10; ALL is 0xffff. Output-mode bits: FILE 1,
// STDOUT 2, DLT 4, ONLINE 8.
#ifndef COOPKIT_LOG_H_
#define COOPKIT_LOG_H_

#include <set>
#include <string>

#include "coopkit/export.h"

// The three texts of a log configuration file, as the XML parser delivers them.
class COOPKIT_CXX CLogCfg {
  public:
    // Three empty texts, not loaded.
    CLogCfg();
    virtual ~CLogCfg();

    // Reads and queries the configuration file once; a loaded object refuses
    // ("LoadConfig 2"). Returns 0 only when the file was refused or could not
    // be opened, else 1; LoadSuccess() tells whether values were loaded.
    // Status lines go to standard output.
    int LoadConfig(const char* lpszPath);
    // Clears the loaded flag, then LoadConfig(lpszPath). Elements missing from
    // the new file keep their earlier texts.
    int ReLoadConfig(const char* lpszPath);
    // True once a file was read, parsed and queried.
    bool LoadSuccess();

    // Copy the text of OutputMode / Level / Path into strOut and return 1;
    // return 0 and leave strOut alone when that text is empty.
    int GetOutputDst(std::string& strOut);
    int GetPrintLevel(std::string& strOut);
    int GetLogPath(std::string& strOut);

  private:
    std::string m_strOutputDst;
    std::string m_strPrintLevel;
    std::string m_strLogPath;
    bool m_bLoadSuccess;
};

// ORs the level bits named anywhere in the logger's Level text into unMask
// (ALL sets 0xffff). Returns 1 when the mask ends nonzero; 0 without a text.
COOPKIT_CXX int GetPrintLevelCfg(unsigned int& unMask);
// ORs the bits of the output words that are whole pieces of the logger's
// OutputMode text into unMode; without a text the mode becomes 5 (FILE|DLT).
// Returns 1 when the mode ends nonzero.
COOPKIT_CXX int GetOutputModeCfg(unsigned int& unMode);
// Adds the non-empty, untrimmed pieces of strText between "|" to setPieces;
// at most 100 pieces (empty ones counted) are taken.
COOPKIT_CXX void SplitString(std::set<std::string>& setPieces, std::string strText);
// Applies the logger's loaded configuration to its output mode and level mask.
// Returns 0 when no configuration was loaded.
COOPKIT_CXX int LoadCfg();

// Starts logging from the configuration file at lpszPath: loads it, creates the
// lock and opens "<Path>/<year>-<month>-<day>.log" for appending. 1 when ready.
// 0 also for a directory where a roll-over file's path would pass 255 characters.
// Call once, before any thread logs; a second call in the process fails.
COOPKIT_PLAIN int TULOLogInit(const char* lpszPath);
// Stops logging and releases the file, buffers and lock. Safe while other threads
// log: it waits for the line being written, and later log calls write nothing.
COOPKIT_PLAIN void TULOLogUninit(void);
// Logs the formatted message alone when unType shares a bit with the level mask.
// A message is cut to 2,097,151 bytes, at the last whole UTF-8 character.
COOPKIT_PLAIN void TULOLogType(unsigned int unType, const char* lpszFormat, ...)
    __attribute__((format(printf, 2, 3)));
// Logs "[LEVEL][YYYY-MM-DD hh:mm:ss.ms][0xTID][name:line]message" when unType
// shares a bit with the level mask; LEVEL is empty unless unType is one bit.
// The line is cut to 2,097,407 bytes, at the last whole UTF-8 character.
COOPKIT_PLAIN void TULOLogDetail(unsigned int unType, const char* lpszName, int nLine,
                                 const char* lpszFormat, ...) __attribute__((format(printf, 4, 5)));
// Writes lpszText as one GBK line ending in "\r\n" to the log file, replacing a
// file that has grown past 10 MiB first. No filter, no prefix and no lock: the
// caller serialises it with the logging threads.
// A log file removed while open goes on taking lines, which are lost, until it
// passes 10 MiB; the roll-over then starts a new file or, when the directory is
// gone too, stops file output for good (the directory is not made again).
COOPKIT_CXX void TULOLogName(const char* lpszText);
// Milliseconds within the current second of the system clock, 0 to 999.
COOPKIT_CXX int GetMillSec();

// Level names for the types 1, 2, 4, 8 and 16; TULOLogDetail uses at most 31
// bytes of an entry.
COOPKIT_CXX extern const char* m_szLogName[5];

#endif  // COOPKIT_LOG_H_
