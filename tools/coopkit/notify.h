// Readiness, status and watchdog notes for a service manager. The protocol is one
// datagram per note on the AF_UNIX socket named by $NOTIFY_SOCKET (a path, or an
// abstract name written with a leading '@'). It takes a few lines, so the tool sends
// the datagrams itself instead of linking a service manager's client library: the
// device image needs nothing more, and a tool run by hand (no $NOTIFY_SOCKET) sends
// nothing.
#ifndef COOPKIT_TOOLS_NOTIFY_H_
#define COOPKIT_TOOLS_NOTIFY_H_

#include <stdint.h>

#include <string>

namespace coopkit_cli {

class CNotifier {
  public:
    // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID. The watchdog is on when
    // WATCHDOG_USEC is set and WATCHDOG_PID is unset or names this process.
    CNotifier();
    ~CNotifier();
    CNotifier(const CNotifier&) = delete;
    CNotifier& operator=(const CNotifier&) = delete;

    bool Enabled() const { return m_nSocket >= 0; }
    // Sends one note ("READY=1", "STATUS=...", "STOPPING=1"); false when it could not
    // be sent or nothing is listening for notes.
    bool Send(const std::string& strNote);
    // Sends WATCHDOG=1 when half the watchdog period has passed since the last one.
    // Returns the milliseconds until the next is due, or -1 when the watchdog is off.
    int PingWatchdog();

  private:
    int m_nSocket = -1;
    std::string m_strAddr;       // the socket's name, a leading NUL for an abstract one
    int64_t m_nPingEveryUs = 0;  // half WATCHDOG_USEC; 0 when off
    int64_t m_nNextPingUs = 0;
};

}  // namespace coopkit_cli

#endif  // COOPKIT_TOOLS_NOTIFY_H_
