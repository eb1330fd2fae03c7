// The site: the page is static (it renders everything from JSON with text nodes, so
// nothing a device sends becomes markup), the data comes from the renderers.
#include "fleet/fleet_site.h"

#include <chrono>
#include <thread>

#include "fleet/render.h"

namespace coopkit_fleet {

namespace {

// Server-Sent Events: the first event is the last hour (when kept), the next lists
// every device, the ones after only the devices changed since (or all again after a
// device was forgotten). The history comes with the first listing, so the page draws
// both at once; it fetches /api/history for later samples.
class CFleetEvents : public CEventSource {
  public:
    CFleetEvents(CFleetState* pFleet, const CFleetHistory* pHistory, const std::string& strPrefix,
                 const std::function<int64_t()>& fnNowMs, std::atomic<unsigned>* punOpen)
        : m_pFleet(pFleet),
          m_pHistory(pHistory),
          m_strPrefix(strPrefix),
          m_fnNowMs(fnNowMs),
          m_punOpen(punOpen) {}
    ~CFleetEvents() override { --*m_punOpen; }

    bool Next(std::string* pstrChunk) override {
        using Clock = std::chrono::steady_clock;
        if (m_pFleet->Closed()) return false;
        if (m_bFirst) {
            m_bFirst = false;
            *pstrChunk = "retry: 2000\n";
            if (m_pHistory != nullptr) {
                *pstrChunk += "event: history\ndata: " + m_pHistory->Json() + "\n\n";
            }
            Render(0, pstrChunk);
            return true;
        }
        // Keep the events apart, so that a burst of heartbeats goes out as one.
        auto tSince = Clock::now() - m_tLastSent;
        if (tSince < std::chrono::milliseconds(kEventSpacingMs)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kEventSpacingMs) - tSince);
        }
        const auto tKeepAlive = m_tLastSent + std::chrono::milliseconds(kKeepAliveMs);
        while (!m_pFleet->Closed()) {
            if (m_pFleet->WaitForChange(m_un64Seen, 1000) > m_un64Seen) {
                Render(m_un64Seen, pstrChunk);
                return true;
            }
            if (Clock::now() >= tKeepAlive) {
                *pstrChunk = ": keep-alive\n\n";
                m_tLastSent = Clock::now();
                return true;
            }
        }
        return false;
    }

  private:
    void Render(uint64_t un64After, std::string* pstrChunk) {
        bool bFull = false;
        std::string strJson =
            RenderDevicesJson(*m_pFleet, m_strPrefix, m_fnNowMs(), un64After, &m_un64Seen, &bFull);
        *pstrChunk += "event: fleet\ndata: " + strJson + "\n\n";
        m_tLastSent = std::chrono::steady_clock::now();
    }

    CFleetState* m_pFleet;
    const CFleetHistory* m_pHistory;
    std::string m_strPrefix;
    std::function<int64_t()> m_fnNowMs;
    std::atomic<unsigned>* m_punOpen;
    bool m_bFirst = true;
    uint64_t m_un64Seen = 0;
    std::chrono::steady_clock::time_point m_tLastSent;
};

}  // namespace

bool CFleetSite::Get(const std::string& strPath, STHttpReply_* pReply) {
    if (strPath == "/" || strPath == "/index.html") {
        pReply->strType = "text/html; charset=utf-8";
        pReply->strBody.assign(g_lpszFleetPage, g_unFleetPageLen);
        // The page is self-contained: it may reach nothing but this server.
        pReply->vecHeaders.push_back(
            {"Content-Security-Policy",
             "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
             "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
             "frame-ancestors 'none'"});
        return true;
    }
    if (strPath == "/metrics") {
        pReply->strType = "text/plain; version=0.0.4; charset=utf-8";
        STViewerInfo_ stViewer;
        stViewer.strVersion = m_strVersion;
        stViewer.unStreams = m_unStreams;
        stViewer.unMaxStreams = m_unMaxStreams;
        stViewer.un64StreamsRefused = m_un64StreamsRefused;
        pReply->strBody = RenderMetrics(*m_pFleet, m_strPrefix, m_fnNowMs(), stViewer);
        return true;
    }
    if (strPath == "/api/history") {
        pReply->strType = "application/json";
        pReply->strBody = m_pHistory != nullptr ? m_pHistory->Json() : CFleetHistory("").Json();
        return true;
    }
    if (strPath == "/api/devices") {
        pReply->strType = "application/json";
        pReply->strBody =
            RenderDevicesJson(*m_pFleet, m_strPrefix, m_fnNowMs(), 0, nullptr, nullptr);
        return true;
    }
    return false;
}

bool CFleetSite::OpenEvents(const std::string& strPath, std::unique_ptr<CEventSource>* ppSource,
                            STHttpReply_* pRefusal) {
    if (strPath != "/events") return false;
    // Counted before the check, so two pages opening at once cannot both pass it.
    if (++m_unStreams > m_unMaxStreams) {
        --m_unStreams;
        ++m_un64StreamsRefused;
        pRefusal->nStatus = 503;
        pRefusal->strBody = "too many open pages (" + std::to_string(m_unMaxStreams) +
                            "); /metrics and /api/devices still answer\n";
        pRefusal->vecHeaders.push_back({"Retry-After", "10"});
        pRefusal->vecHeaders.push_back({"Connection", "close"});
        return true;
    }
    ppSource->reset(new CFleetEvents(m_pFleet, m_pHistory, m_strPrefix, m_fnNowMs, &m_unStreams));
    return true;
}

}  // namespace coopkit_fleet
