// Whether the broker lets a bridge act as another device. The bridge asks at each
// connection by publishing once where it is not the source; `coopkit bridge --check
// --probe` also asks whether the broker names the session by the user name.
#ifndef COOPKIT_BRIDGE_ACCESS_PROBE_H_
#define COOPKIT_BRIDGE_ACCESS_PROBE_H_

#include <string>

#include "coopkit/bridge.h"

namespace coopkit_bridge {

// A data topic on which this bridge is not the source: "<prefix>/<other>/~check/0",
// with other the first routed device that is not this one, else "~check". No bridge
// reads it: "~" is in no device's name.
std::string BridgeProbeTopic(const STBridgeConfig_& stConfig);

// The warning when the broker took an empty QoS 1 publish on strTopic from this login.
std::string BridgeProbePublishWarning(const STBridgeConfig_& stConfig, const std::string& strTopic);

// The warning when a login without a client identifier was given strAssigned ("" when
// the broker assigned none) rather than the user name: another client can then take
// this device's session over by sending its client identifier.
std::string BridgeProbeSessionWarning(const STBridgeConfig_& stConfig,
                                      const std::string& strAssigned);

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_ACCESS_PROBE_H_
