// The viewer's web site: the page, /metrics, /api/devices and the /events stream,
// all rendered from the fleet state.
#ifndef COOPKIT_FLEET_FLEET_SITE_H_
#define COOPKIT_FLEET_FLEET_SITE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "fleet/fleet_history.h"
#include "fleet/fleet_state.h"
#include "fleet/http_server.h"

namespace coopkit_fleet {

// The page, embedded at build time from fleet/page.html.
extern const char* const g_lpszFleetPage;
extern const unsigned long g_unFleetPageLen;

// Events are sent at most this often per stream, so a burst of heartbeats becomes one
// update; a comment keeps a quiet stream open through proxies.
constexpr int kEventSpacingMs = 100;
constexpr int kKeepAliveMs = 15000;
// Open pages (event streams) at once; one more is answered 503. Each holds a thread and
// one listing, so this bounds what pages cost; the HTTP server's connection budget is
// larger, and /metrics, /api/devices and the page are served from the rest.
constexpr unsigned kDefaultMaxStreams = 32;

class CFleetSite : public CHttpSite {
  public:
    // strVersion: the viewer's own version, for /metrics (coopkit_fleet_build_info).
    CFleetSite(CFleetState* pFleet, const std::string& strPrefix, std::function<int64_t()> fnNowMs,
               unsigned unMaxStreams = kDefaultMaxStreams, const std::string& strVersion = "")
        : m_pFleet(pFleet),
          m_strPrefix(strPrefix),
          m_fnNowMs(std::move(fnNowMs)),
          m_unMaxStreams(unMaxStreams),
          m_strVersion(strVersion) {}

    // Serves /api/history from it (not owned; set before the server starts).
    void SetHistory(const CFleetHistory* pHistory) { m_pHistory = pHistory; }

    bool Get(const std::string& strPath, STHttpReply_* pReply) override;
    bool OpenEvents(const std::string& strPath, std::unique_ptr<CEventSource>* ppSource,
                    STHttpReply_* pRefusal) override;
    // Streams open now, and streams refused since the start.
    unsigned OpenStreams() const { return m_unStreams; }
    uint64_t RefusedStreams() const { return m_un64StreamsRefused; }

  private:
    CFleetState* m_pFleet;
    std::string m_strPrefix;
    std::function<int64_t()> m_fnNowMs;
    const unsigned m_unMaxStreams;
    std::string m_strVersion;
    const CFleetHistory* m_pHistory = nullptr;
    std::atomic<unsigned> m_unStreams{0};
    std::atomic<uint64_t> m_un64StreamsRefused{0};
};

}  // namespace coopkit_fleet

#endif  // COOPKIT_FLEET_FLEET_SITE_H_
