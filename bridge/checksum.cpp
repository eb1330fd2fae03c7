// CRC-32C by table (a frame is at most a megabyte; speed is not the point) and the
// fixed-width hex the wire writes numbers of no decimal meaning in.
#include "bridge/checksum.h"

#include <array>

namespace coopkit_bridge {

namespace {

// Each entry is the remainder one byte value leaves after eight shifts, low bit first, which is
// why the polynomial stands in its bit-reversed form. For i = 0x80 seven shifts bring the value
// down to 1, and the eighth drops that bit and leaves 0x82F63B78.
std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> aTable{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t un32Crc = i;
        for (int nBit = 0; nBit < 8; ++nBit) {
            un32Crc = (un32Crc & 1) ? (un32Crc >> 1) ^ 0x82F63B78u : un32Crc >> 1;
        }
        aTable[i] = un32Crc;
    }
    return aTable;
}

// Bytes go out lowest first whatever the machine's own byte order, so both ends sum the same
// bytes. Bits above nBytes are dropped.
void PutLe(std::string* pstrOut, uint64_t un64Value, int nBytes) {
    for (int i = 0; i < nBytes; ++i) {
        pstrOut->push_back(static_cast<char>((un64Value >> (8 * i)) & 0xFF));
    }
}

template <typename T>
bool ParseHex(const std::string& strText, size_t unDigits, T* pValue) {
    // The exact length also keeps the shifts below from pushing digits out of T: the callers pair
    // 8 digits with 32 bits and 16 with 64. On failure *pValue stays as it was.
    if (strText.size() != unDigits) return false;
    T value = 0;
    for (char c : strText) {
        int nDigit;
        if (c >= '0' && c <= '9') {
            nDigit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nDigit = c - 'a' + 10;
        } else {
            return false;
        }
        value = static_cast<T>((value << 4) | static_cast<T>(nDigit));
    }
    *pValue = value;
    return true;
}

template <typename T>
std::string FormatHex(T value, size_t unDigits) {
    static const char kDigits[] = "0123456789abcdef";
    std::string strText(unDigits, '0');
    for (size_t i = 0; i < unDigits; ++i) {
        // Fills from the right, lowest digit first, so 0x1f in 8 digits gives "0000001f".
        strText[unDigits - 1 - i] = kDigits[(value >> (4 * i)) & 0xF];
    }
    return strText;
}

}  // namespace

uint32_t BridgeCrc32c(uint32_t un32Crc, const void* pData, size_t unLen) {
    static const std::array<uint32_t, 256> s_aTable = MakeTable();
    const auto* pByte = static_cast<const unsigned char*>(pData);
    // This inversion undoes the one at the return, so summing two pieces in turn equals summing
    // them joined. BridgeFrameChecksum relies on that to go from head to payload without copying
    // the payload.
    un32Crc = ~un32Crc;
    for (size_t i = 0; i < unLen; ++i)
        un32Crc = s_aTable[(un32Crc ^ pByte[i]) & 0xFF] ^ (un32Crc >> 8);
    return ~un32Crc;
}

uint32_t BridgeFrameChecksum(const STFrameHead_& stHead, const std::string& strPayload) {
    // Device names are length-prefixed so that no two heads serialise alike.
    std::string strHead;
    PutLe(&strHead, stHead.strSrcDevice.size(), 1);
    strHead += stHead.strSrcDevice;
    PutLe(&strHead, stHead.strDstDevice.size(), 1);
    strHead += stHead.strDstDevice;
    PutLe(&strHead, stHead.un32Target, 4);
    PutLe(&strHead, stHead.un64Incarnation, 8);
    PutLe(&strHead, stHead.un64Seq, 8);
    PutLe(&strHead, stHead.un32MsgId, 4);
    PutLe(&strHead, stHead.un32SrcId, 4);
    PutLe(&strHead, strPayload.size(), 4);
    uint32_t un32Crc = BridgeCrc32c(0, strHead.data(), strHead.size());
    return BridgeCrc32c(un32Crc, strPayload.data(), strPayload.size());
}

std::string BridgeHex32(uint32_t un32Value) {
    return FormatHex(un32Value, 8);
}

bool BridgeParseHex32(const std::string& strText, uint32_t* pun32Value) {
    return ParseHex(strText, 8, pun32Value);
}

std::string BridgeHex64(uint64_t un64Value) {
    return FormatHex(un64Value, 16);
}

bool BridgeParseHex64(const std::string& strText, uint64_t* pun64Value) {
    return ParseHex(strText, 16, pun64Value);
}

}  // namespace coopkit_bridge
