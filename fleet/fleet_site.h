// The viewer's web site: the page, /metrics, /api/devices and the /events stream,
// all rendered from the fleet state.
#ifndef COOPKIT_FLEET_FLEET_SITE_H_
#define COOPKIT_FLEET_FLEET_SITE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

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

class CFleetSite : public CHttpSite {
  public:
    CFleetSite(CFleetState* pFleet, const std::string& strPrefix, std::function<int64_t()> fnNowMs)
        : m_pFleet(pFleet), m_strPrefix(strPrefix), m_fnNowMs(std::move(fnNowMs)) {}

    bool Get(const std::string& strPath, STHttpReply_* pReply) override;
    std::unique_ptr<CEventSource> OpenEvents(const std::string& strPath) override;

  private:
    CFleetState* m_pFleet;
    std::string m_strPrefix;
    std::function<int64_t()> m_fnNowMs;
};

}  // namespace coopkit_fleet

#endif  // COOPKIT_FLEET_FLEET_SITE_H_
