// What the link's files share: its bounds and time-outs, and the steady clock.
#ifndef COOPKIT_BRIDGE_LINK_INTERNAL_H_
#define COOPKIT_BRIDGE_LINK_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <string>

namespace coopkit_bridge {
namespace link_detail {

inline constexpr int kConnackWaitMs = 10000;
// A broker's name must resolve within this; a stop is looked for this often meanwhile.
inline constexpr int kResolveWaitMs = 15000;
inline constexpr int kResolveStopLookMs = 100;
// The longest poll is a quarter of the keep-alive (libmosquitto sends its PINGREQ from
// the loop, and the broker allows 1.5 keep-alives), within these bounds.
inline constexpr int kIdleWakeMinMs = 1000;
inline constexpr int kIdleWakeMaxMs = 15000;
// The sender core may name a time that has passed while nothing can go (copies that
// wait for their receiver to be heard): it is asked again after this.
inline constexpr int64_t kNothingDueUs = 250000;
// Passes of libmosquitto's loop after one wake-up while each pass still runs callbacks
// (TLS can hold a whole packet in its buffer where poll does not see it).
inline constexpr int kLoopPassesMax = 64;
// Room for the topic, the user properties and MQTT's own header around a payload of
// the configured maximum (receipts, which are not frames, fit in it as well).
inline constexpr uint32_t kPacketHeaderRoom = 65536;
inline constexpr uint32_t kMqttMaxPacket = 268435455u;
// Bounds of what waits for the broker's PUBACK.
inline constexpr size_t kWindowMessages = 64;
inline constexpr uint64_t kWindowBytes = 4u << 20;
// Streams one receipt may confirm.
inline constexpr size_t kReceiptStreamsMax = 100000;
// After a message arrived the link looks this often whether receipts are due (they
// go out once arrivals pause or at least every 150 ms), for a second.
inline constexpr int kReceiptLookMs = 20;
inline constexpr int64_t kReceiptLookForUs = 1000000;
// Thirty days: the broker keeps what arrives for a device that is away that long.
inline constexpr uint32_t kSessionExpirySec = 30u * 24 * 3600;

inline int64_t SteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::string Hex(int nCode) {
    char szHex[16];
    snprintf(szHex, sizeof(szHex), "0x%02X", static_cast<unsigned>(nCode) & 0xFFu);
    return szHex;
}

}  // namespace link_detail
}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_LINK_INTERNAL_H_
