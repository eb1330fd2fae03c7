// Trace lines and the client table of `coopkit hub --trace` / `--stats N`, fed by the
// hub's observer hook.
#include "tools/coopkit/hub_trace.h"

#include <stdio.h>
#include <time.h>

#include <chrono>
#include <vector>

#include "tools/coopkit/cli.h"

namespace coopkit_cli {

namespace {

// Receives each hub event through a static callback, updates a per-client table under a mutex and,
// when tracing is on, prints the event as a text or JSON line. PrintStats copies that table under
// the same mutex and adds the queue lengths, which it asks the hub for. Counting goes on whether
// or not tracing is on, so the table does not depend on the trace. Install has to succeed before
// either output has anything to show.
const char* EventName(int nEvent) {
    switch (nEvent) {
        case IPC_HUB_IDENT:
            return "ident";
        case IPC_HUB_END:
            return "end";
        case IPC_HUB_HOST:
            return "host";
        case IPC_HUB_ROUTE:
            return "route";
        case IPC_HUB_SENT:
            return "sent";
        case IPC_HUB_DROP:
            return "drop";
        case IPC_HUB_UNROUTED:
            return "unrouted";
        case IPC_HUB_CUT:
            return "cut";
        default:
            return "unknown";
    }
}

// A connection that has not identified itself has no identifier to show.
std::string IdText(uint32_t un32Id, bool bJson) {
    // The largest 32-bit value marks a missing identifier. JSON gets a bare null, so the member is
    // either a number or null and never a string.
    if (un32Id == 4294967295u) return bJson ? "null" : "?";
    return std::to_string(un32Id);
}

// Local wall-clock time with milliseconds, as the log lines show it.
std::string NowText() {
    auto tNow = std::chrono::system_clock::now();
    time_t tSeconds = std::chrono::system_clock::to_time_t(tNow);
    // The remainder is the part within the current second: 1700000000123 ms gives 123.
    auto nMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(tNow.time_since_epoch()).count() %
        1000;
    struct tm stTm;
    // Writes into a local buffer; localtime would use a shared one that another thread could
    // overwrite.
    localtime_r(&tSeconds, &stTm);
    char szTime[32];
    snprintf(szTime, sizeof(szTime), "%02d:%02d:%02d.%03d", stTm.tm_hour, stTm.tm_min, stTm.tm_sec,
             static_cast<int>(nMs));
    return szTime;
}

}  // namespace

std::string FormatHubEvent(const STIpcHubEvent_& stEvent, bool bJson) {
    const std::string strName = EventName(stEvent.nEvent);
    // These two events concern a connection and not a frame, so their lines stop after the source.
    const bool bConnection = stEvent.nEvent == IPC_HUB_IDENT || stEvent.nEvent == IPC_HUB_END;
    std::string strLine;
    if (bJson) {
        strLine = "\"event\":\"" + strName + "\",\"src\":" + IdText(stEvent.un32SrcId, true);
        if (bConnection) return strLine;
        strLine += ",\"dst\":" + IdText(stEvent.un32DstId, true) +
                   ",\"msg\":" + std::to_string(stEvent.un32MsgId) +
                   ",\"len\":" + std::to_string(stEvent.un32DataLen) + ",";
    } else {
        // Pads the name to 8 columns so that the fields line up: "end" gets 5 spaces, "unrouted"
        // none. The size test keeps the unsigned subtraction from wrapping for a longer name.
        strLine = strName + std::string(strName.size() < 8 ? 8 - strName.size() : 0, ' ') +
                  " src=" + IdText(stEvent.un32SrcId, false);
        if (bConnection) return strLine;
        strLine += " dst=" + IdText(stEvent.un32DstId, false) +
                   " msg=" + std::to_string(stEvent.un32MsgId) +
                   " len=" + std::to_string(stEvent.un32DataLen) + " ";
    }
    // The full length is passed along with the limit, and len above also stays the full length
    // when the preview is shorter.
    strLine += FormatPreview(stEvent.pData, stEvent.un32DataLen, kTracePreviewBytes, bJson);
    return strLine;
}

// The hub is given this object's address, so the object must stay alive for as long as the hub can
// report events.
int CHubTrace::Install(CCommSocketS* pHub) {
    STIpcHubHooks_ stHooks = {};
    stHooks.pfnObserver = OnHubEvent;
    stHooks.pfnUnrouted = nullptr;
    stHooks.pUser = this;
    return pHub->SetHooks(&stHooks);
}

void CHubTrace::OnHubEvent(const STIpcHubEvent_* pEvent, void* pUser) {
    static_cast<CHubTrace*>(pUser)->Record(*pEvent);
}

// Updates the counts first and prints after the lock is released, so slow output does not hold up
// PrintStats.
void CHubTrace::Record(const STIpcHubEvent_& stEvent) {
    {
        std::lock_guard<std::mutex> lock(m_mutexStats);
        switch (stEvent.nEvent) {
            case IPC_HUB_IDENT:
                ++m_mapClients[stEvent.un32SrcId].unConnections;
                break;
            case IPC_HUB_END: {
                auto it = m_mapClients.find(stEvent.un32SrcId);
                // Several connections may share an identifier. With two, the first end leaves 1
                // and keeps the row; the second erases it along with its counts, so a client that
                // returns later starts from zero.
                if (it != m_mapClients.end() && --it->second.unConnections == 0) {
                    m_mapClients.erase(it);
                }
                break;
            }
            case IPC_HUB_HOST:
            case IPC_HUB_ROUTE:
            case IPC_HUB_DROP:
            case IPC_HUB_UNROUTED: {
                // A frame counts as received even if it was dropped or unrouted. find is used
                // instead of [] so that a source without a row does not get one.
                auto it = m_mapClients.find(stEvent.un32SrcId);
                if (it != m_mapClients.end()) {
                    ++it->second.un64FramesIn;
                    it->second.un64BytesIn += stEvent.un32DataLen;
                }
                break;
            }
            case IPC_HUB_SENT: {
                // Looked up by destination, because a sent frame counts for the client that
                // receives it. Three frames of 5 bytes add 3 frames and 15 bytes out.
                auto it = m_mapClients.find(stEvent.un32DstId);
                if (it != m_mapClients.end()) {
                    ++it->second.un64FramesOut;
                    it->second.un64BytesOut += stEvent.un32DataLen;
                }
                break;
            }
            default:  // a cut frame did not reach its client
                break;
        }
    }
    if (!m_bTrace) return;
    if (m_bJson) {
        // FormatHubEvent returns only the members, so the comma and the closing brace are added
        // here.
        PrintLine(JsonHead("trace") + "," + FormatHubEvent(stEvent, true) + "}");
    } else {
        PrintLine(NowText() + " " + FormatHubEvent(stEvent, false));
    }
}

void CHubTrace::PrintStats(CCommSocketS* pHub) {
    std::vector<std::pair<uint32_t, STClientStats_>> vecClients;
    {
        // Copies the table so that the hub is queried without the mutex held; otherwise Record
        // would have to wait for those calls. The queued numbers are therefore slightly newer than
        // the counts beside them.
        std::lock_guard<std::mutex> lock(m_mutexStats);
        vecClients.assign(m_mapClients.begin(), m_mapClients.end());
    }
    std::string strOut;
    if (m_bJson) {
        strOut = JsonHead("stats") + ",\"clients\":[";
    } else {
        strOut = NowText() + " clients: " + std::to_string(vecClients.size());
        if (!vecClients.empty()) {
            strOut += "\n        id   frames-in    bytes-in  frames-out   bytes-out    queued";
        }
    }
    bool bFirst = true;
    for (const auto& stEntry : vecClients) {
        const STClientStats_& stStats = stEntry.second;
        const unsigned int unQueued = pHub->QueuedMsgCount(stEntry.first);
        char szRow[160];
        if (m_bJson) {
            snprintf(szRow, sizeof(szRow),
                     "%s{\"id\":%u,\"frames_in\":%llu,\"bytes_in\":%llu,\"frames_out\":%llu,"
                     "\"bytes_out\":%llu,\"queued\":%u}",
                     bFirst ? "" : ",", stEntry.first,
                     static_cast<unsigned long long>(stStats.un64FramesIn),
                     static_cast<unsigned long long>(stStats.un64BytesIn),
                     static_cast<unsigned long long>(stStats.un64FramesOut),
                     static_cast<unsigned long long>(stStats.un64BytesOut), unQueued);
        } else {
            // The widths match the column heads above. Each row begins with its line break, so the
            // text ends without one.
            snprintf(szRow, sizeof(szRow), "\n%10u %11llu %11llu %11llu %11llu %9u", stEntry.first,
                     static_cast<unsigned long long>(stStats.un64FramesIn),
                     static_cast<unsigned long long>(stStats.un64BytesIn),
                     static_cast<unsigned long long>(stStats.un64FramesOut),
                     static_cast<unsigned long long>(stStats.un64BytesOut), unQueued);
        }
        strOut += szRow;
        bFirst = false;
    }
    if (m_bJson) strOut += "]}";
    PrintLine(strOut);
}

}  // namespace coopkit_cli
