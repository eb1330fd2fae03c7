// Test helper: an outbound frame as the hub hook hands it to the store, from client 11
// with message 22.
#ifndef COOPKIT_BRIDGE_OUT_FRAME_TEST_UTIL_H_
#define COOPKIT_BRIDGE_OUT_FRAME_TEST_UTIL_H_

#include <stdint.h>

#include <string>

#include "bridge/store.h"

namespace coopkit_bridge {

inline STOutFrame_ Out(const std::string& strDevice, uint32_t un32Target,
                       const std::string& strPayload) {
    STOutFrame_ stFrame;
    stFrame.strDevice = strDevice;
    stFrame.un32Target = un32Target;
    stFrame.un32SrcId = 11;
    stFrame.un32MsgId = 22;
    stFrame.strPayload = strPayload;
    return stFrame;
}

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_OUT_FRAME_TEST_UTIL_H_
