// Fuzzes Data_Parse on arbitrary bursts and rebuilds each parsed message with Data_Fill.
//
// Properties: a burst below the 12-byte header is refused and the record left as it
// was; otherwise the header words are the burst's first three native words, the
// payload is the rest of the burst (borrowed, not copied), and Data_Fill of the parsed
// message gives back the burst byte for byte, followed by one zero byte.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "coopkit/ipc.h"
#include "fuzz/fuzz_check.h"

namespace {

// The codec is a member of the abstract endpoint base; this endpoint only adds the
// missing answer and never starts.
class CCodecOnly : public CGBaseSocket {
  public:
    CCodecOnly() : CGBaseSocket(false) {}
    bool IsConnect(unsigned int) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static CCodecOnly s_oCodec;
    // The burst in a heap block of its exact size, so that a read past it is caught.
    unsigned char* pBurst = static_cast<unsigned char*>(malloc(nSize > 0 ? nSize : 1));
    FUZZ_CHECK(pBurst != nullptr);
    memcpy(pBurst, pData, nSize);
    const uint32_t un32Len = static_cast<uint32_t>(nSize);

    STIpcGMsg_ stMsg;
    memset(&stMsg, 0, sizeof(stMsg));
    const int nResult = s_oCodec.Data_Parse(pBurst, un32Len, &stMsg);
    if (nSize < 12) {
        FUZZ_CHECK(nResult == 0);
        STIpcGMsg_ stZero;
        memset(&stZero, 0, sizeof(stZero));
        FUZZ_CHECK(memcmp(&stMsg, &stZero, sizeof(stMsg)) == 0);
        free(pBurst);
        return 0;
    }
    FUZZ_CHECK(nResult == 1);
    uint32_t aun32Words[3];
    memcpy(aun32Words, pData, sizeof(aun32Words));
    FUZZ_CHECK(stMsg.un32DstId == aun32Words[0]);
    FUZZ_CHECK(stMsg.un32SrcId == aun32Words[1]);
    FUZZ_CHECK(stMsg.un32MsgId == aun32Words[2]);
    if (nSize == 12) {
        FUZZ_CHECK(stMsg.pData == nullptr && stMsg.un32DataLen == 0);
    } else {
        FUZZ_CHECK(stMsg.pData == pBurst + 12 && stMsg.un32DataLen == un32Len - 12);
    }

    STIpcGMsg_ stFrame;
    memset(&stFrame, 0, sizeof(stFrame));
    FUZZ_CHECK(s_oCodec.Data_Fill(stMsg.un32DstId, stMsg.un32SrcId, stMsg.un32MsgId, stMsg.pData,
                                  stMsg.un32DataLen, &stFrame) == 1);
    FUZZ_CHECK(stFrame.un32DataLen == un32Len);
    FUZZ_CHECK(memcmp(stFrame.pData, pData, nSize) == 0 && stFrame.pData[nSize] == 0);
    free(stFrame.pData);
    free(pBurst);
    return 0;
}
