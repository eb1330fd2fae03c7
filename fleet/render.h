// What the viewer serves: the fleet as Prometheus text and as JSON. Every string that
// came from a device (its broker, version, reason) is escaped for where it goes.
#ifndef COOPKIT_FLEET_RENDER_H_
#define COOPKIT_FLEET_RENDER_H_

#include <stdint.h>

#include <string>

#include "fleet/fleet_state.h"

namespace coopkit_fleet {

// A JSON string literal, quotes included. Besides what JSON requires, '<', '>', '&'
// and U+2028/U+2029 are escaped too, so the text stays inert wherever it is pasted.
std::string JsonString(const std::string& str);
// A Prometheus label value (without the quotes): backslash, quote and line feed escaped.
std::string PromLabelValue(const std::string& str);

// What the viewer says of itself in /metrics.
struct STViewerInfo_ {
    std::string strVersion;
    unsigned unStreams = 0;
    unsigned unMaxStreams = 0;
    uint64_t un64StreamsRefused = 0;
};

// The Prometheus text exposition format (version 0.0.4) of the whole fleet, and of the
// viewer's link to the broker and its pages.
std::string RenderMetrics(const CFleetState& fleet, const std::string& strPrefix, int64_t n64NowMs,
                          const STViewerInfo_& stViewer = STViewerInfo_());

// {"prefix":..,"now":..,"link":{..},"up":..,"down":..,"stale":..,...,"devices":[...]}. Only the
// devices changed after un64After are listed (0: all); the version the listing is
// current to comes back in pun64Version, and *pbFull says whether it lists them all.
std::string RenderDevicesJson(const CFleetState& fleet, const std::string& strPrefix,
                              int64_t n64NowMs, uint64_t un64After, uint64_t* pun64Version,
                              bool* pbFull);

}  // namespace coopkit_fleet

#endif  // COOPKIT_FLEET_RENDER_H_
