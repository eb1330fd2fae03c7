// The checksum a frame carries from the sending bridge's store to the receiving
// bridge's delivery: CRC-32C over every field that decides where and what a frame
// is, so that a changed byte anywhere on the way is caught before a client sees it.
#ifndef COOPKIT_BRIDGE_CHECKSUM_H_
#define COOPKIT_BRIDGE_CHECKSUM_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace coopkit_bridge {

// CRC-32C (Castagnoli), continued from un32Crc (0 to start).
uint32_t BridgeCrc32c(uint32_t un32Crc, const void* pData, size_t unLen);

// The identity of a frame on the wire and in both stores.
struct STFrameHead_ {
    std::string strSrcDevice;
    std::string strDstDevice;
    uint32_t un32Target = 0;
    uint64_t un64Incarnation = 0;
    uint64_t un64Seq = 0;
    uint32_t un32MsgId = 0;
    uint32_t un32SrcId = 0;
};

uint32_t BridgeFrameChecksum(const STFrameHead_& stHead, const std::string& strPayload);
// Eight lower-case hex digits, and back (exactly eight, nothing else).
std::string BridgeHex32(uint32_t un32Value);
bool BridgeParseHex32(const std::string& strText, uint32_t* pun32Value);
// Sixteen lower-case hex digits, and back.
std::string BridgeHex64(uint64_t un64Value);
bool BridgeParseHex64(const std::string& strText, uint64_t* pun64Value);

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_CHECKSUM_H_
