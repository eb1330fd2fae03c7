// What `coopkit bridge --check` looks at beyond what the configuration loader reads:
// the text is well closed, and the files and the store's folder it names are there.
#ifndef COOPKIT_TOOLS_BRIDGE_CHECK_H_
#define COOPKIT_TOOLS_BRIDGE_CHECK_H_

#include <string>
#include <vector>

#include "coopkit/bridge.h"

namespace coopkit_cli {

// Checks that every element of the XML text is closed, and by its own name. The
// library's parser forgives an unclosed element, which would hide a cut or half
// edited file. Returns "" when well closed, else the fault with its line, e.g.
// "line 3: <Bridge> is not closed".
std::string CheckWellClosed(const std::string& strText);

// Every fault of the files the configuration names, one line each: a CA, certificate,
// key or password file that cannot be read, an empty password file, a store folder that
// cannot be written, a store file that cannot be written. A store folder that does not
// exist yet but could be made (below an existing directory, as the service's
// StateDirectory= makes it at the first start) goes to *pvecNotYet instead.
std::vector<std::string> CheckBridgeFiles(const coopkit_bridge::STBridgeConfig_& stConfig,
                                          std::vector<std::string>* pvecNotYet);

}  // namespace coopkit_cli

#endif  // COOPKIT_TOOLS_BRIDGE_CHECK_H_
