// Fuzzes G_base64Decode on arbitrary text (unvalidated by design: any bytes decode),
// and checks encode then decode gives back the input bytes.
//
// Properties: decoding reads only the given length (the text is handed over in a
// heap block of exactly that size, without a terminator) and yields at most three
// bytes per group of four, followed by a NUL; a length that is 0 or not a multiple of
// 4 fails and leaves the out-parameters alone; encoding gives 4 characters per started
// group of three, and decoding that text restores the data.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "coopkit/text.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    char* lpszText = static_cast<char*>(malloc(nSize > 0 ? nSize : 1));
    FUZZ_CHECK(lpszText != nullptr);
    memcpy(lpszText, pData, nSize);
    unsigned char* pDecoded = nullptr;
    int nDecoded = -7;
    const int nResult =
        G_base64Decode(lpszText, static_cast<uint32_t>(nSize), &pDecoded, &nDecoded);
    if (nSize == 0 || nSize % 4 != 0) {
        FUZZ_CHECK(nResult == -1 && pDecoded == nullptr && nDecoded == -7);
    } else {
        FUZZ_CHECK(nResult == 0 && pDecoded != nullptr);
        FUZZ_CHECK(nDecoded >= 0 && static_cast<size_t>(nDecoded) <= nSize / 4 * 3);
        FUZZ_CHECK(pDecoded[nDecoded] == 0);
    }
    free(pDecoded);
    free(lpszText);

    char* lpszEncoded = nullptr;
    int nEncoded = -7;
    const int nEncodeResult =
        G_base64Encode(pData, static_cast<uint32_t>(nSize), &lpszEncoded, &nEncoded);
    if (nSize == 0) {
        FUZZ_CHECK(nEncodeResult == -1 && lpszEncoded == nullptr && nEncoded == -7);
        return 0;
    }
    FUZZ_CHECK(nEncodeResult == 0 && lpszEncoded != nullptr);
    FUZZ_CHECK(static_cast<size_t>(nEncoded) == (nSize + 2) / 3 * 4);
    FUZZ_CHECK(strlen(lpszEncoded) == static_cast<size_t>(nEncoded));
    unsigned char* pBack = nullptr;
    int nBack = -7;
    FUZZ_CHECK(G_base64Decode(lpszEncoded, static_cast<uint32_t>(nEncoded), &pBack, &nBack) == 0);
    FUZZ_CHECK(static_cast<size_t>(nBack) == nSize && memcmp(pBack, pData, nSize) == 0);
    FUZZ_CHECK(pBack[nBack] == 0);
    free(pBack);
    free(lpszEncoded);
    return 0;
}
