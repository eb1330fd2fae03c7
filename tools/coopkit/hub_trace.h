// What `coopkit hub --trace` and `--stats N` show: one line per hub event, and a
// periodic table of the connected clients with their traffic and queued frames.
#ifndef COOPKIT_TOOLS_HUB_TRACE_H_
#define COOPKIT_TOOLS_HUB_TRACE_H_

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>

#include "coopkit/ipc.h"

namespace coopkit_cli {

// Payload bytes a trace line shows at most.
constexpr unsigned int kTracePreviewBytes = 48;

// The trace line of one event, without line end and time, e.g.
//   route    src=2 dst=3 msg=7 len=5 text="hello"
// or, with bJson, "event":"route","src":2,"dst":3,"msg":7,"len":5,"text":"hello"
// (the members of the JSON object, which the caller completes).
std::string FormatHubEvent(const STIpcHubEvent_& stEvent, bool bJson);

// Observes one hub: prints trace lines when asked and counts each identified client's
// frames and payload bytes in and out, for the statistics table.
class CHubTrace {
  public:
    CHubTrace(bool bTrace, bool bJson) : m_bTrace(bTrace), m_bJson(bJson) {}

    // Installs the observer on a stopped hub; 1 on success (as SetHooks).
    int Install(CCommSocketS* pHub);
    // Prints the table of the connected clients, with the frames queued for each.
    void PrintStats(CCommSocketS* pHub);

  private:
    struct STClientStats_ {
        unsigned int unConnections = 0;  // connections that identified with this identifier
        uint64_t un64FramesIn = 0;
        uint64_t un64BytesIn = 0;
        uint64_t un64FramesOut = 0;
        uint64_t un64BytesOut = 0;
    };

    static void OnHubEvent(const STIpcHubEvent_* pEvent, void* pUser);
    void Record(const STIpcHubEvent_& stEvent);

    const bool m_bTrace;
    const bool m_bJson;
    std::mutex m_mutexStats;
    std::map<uint32_t, STClientStats_> m_mapClients;
};

}  // namespace coopkit_cli

#endif  // COOPKIT_TOOLS_HUB_TRACE_H_
