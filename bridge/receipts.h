// A receipt: what a receiving bridge has committed of each stream from one sender,
// as the stream's mark plus the ranges received above it. One receipt covers any
// number of streams and frames; the sender deletes every frame it covers.
//
// Payload: one line per stream, "<incarnation 16 hex> <target> <mark> [ranges]",
// lines ended by '\n'.
#ifndef COOPKIT_BRIDGE_RECEIPTS_H_
#define COOPKIT_BRIDGE_RECEIPTS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "bridge/window.h"

namespace coopkit_bridge {

struct STReceiptStream_ {
    uint64_t un64Incarnation = 0;
    uint32_t un32Target = 0;
    uint64_t un64Mark = 0;
    VecRanges_ vecAbove;
};

std::string BridgeEncodeReceipt(const std::vector<STReceiptStream_>& vecStreams);
// False (and nothing filled) unless every line is well formed; at most unMaxStreams.
bool BridgeDecodeReceipt(const std::string& strPayload, size_t unMaxStreams,
                         std::vector<STReceiptStream_>* pvecStreams);
// Whether the receipt line confirms frame un64Seq of its stream.
bool BridgeReceiptCovers(const STReceiptStream_& stStream, uint64_t un64Seq);

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_RECEIPTS_H_
