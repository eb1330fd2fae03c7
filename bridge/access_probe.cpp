// The probe topic and the warnings of the access probe.
#include "bridge/access_probe.h"

#include "bridge/bridge_internal.h"

namespace coopkit_bridge {

// Builds the topic a bridge publishes on to test the broker's access rules, and the warning texts
// for what such a test finds. The functions only read the configuration and return strings;
// publishing and printing are left to the caller. For device north with routes to north and then
// south, under prefix coopkit, the loop skips north and the topic is coopkit/south/~check/0.
std::string BridgeProbeTopic(const STBridgeConfig_& stConfig) {
    std::string strOther = "~check";
    for (const STBridgeRoute_& stRoute : stConfig.vecRoutes) {
        if (stRoute.strDevice == stConfig.strDevice) continue;
        strOther = stRoute.strDevice;
        break;
    }
    return stConfig.strPrefix + "/" + strOther + "/~check/0";
}

std::string BridgeProbePublishWarning(const STBridgeConfig_& stConfig,
                                      const std::string& strTopic) {
    const std::string strLogin =
        stConfig.strUser.empty() ? std::string("an anonymous login") : "user " + stConfig.strUser;
    // The "%u" is meant for the broker's rule file, where it stands for the user name, so this
    // text must not be passed on as a printf format.
    return "warning: the broker lets " + strLogin + " publish on " + strTopic +
           ", where this device is not the source: any device with such a login can speak as "
           "another (an access rule like \"pattern write " +
           stConfig.strPrefix + "/%u/#\" holds each to its own name)";
}

std::string BridgeProbeSessionWarning(const STBridgeConfig_& stConfig,
                                      const std::string& strAssigned) {
    // Tested first because the text below names the user, and without one the assigned identifier
    // makes no difference to the advice.
    if (stConfig.strUser.empty()) {
        return "warning: the bridge logs in without a user name, so the broker cannot tell it "
               "from another device: any client that sends client identifier coopkit-" +
               stConfig.strDevice + " takes its session over";
    }
    return "warning: the broker does not name this login's session by its user name (it "
           "assigned " +
           (strAssigned.empty() ? std::string("no client identifier")
                                : "client identifier \"" + strAssigned + "\"") +
           "): any client that sends client identifier coopkit-" + stConfig.strDevice +
           " takes the session of user " + stConfig.strUser +
           " over (use_username_as_clientid true after each listener line)";
}

}  // namespace coopkit_bridge
