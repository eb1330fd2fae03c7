// Fuzzes G_base64Decode on arbitrary text (unvalidated by design: any bytes decode),
// and checks encode then decode gives back the input bytes.
//
// Properties: decoding reads only the given length (the text is handed over in a
// heap block of exactly that size, without a terminator) and yields at most three
// bytes per group of four, followed by a NUL; a length that is 0 or not a multiple of
// 4 fails and leaves the out-parameters alone; canonical text (as the encoder writes
// it) comes back unchanged through decode and encode; encoding gives 4 characters per
// started group of three, and decoding that text restores the data.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "coopkit/text.h"
#include "fuzz/fuzz_check.h"

namespace {

int AlphabetValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Whether the text is what the encoder writes for some data: alphabet characters, '='
// only as the last one or two, and zero bits where the padding cuts a character.
bool IsCanonical(const char* lpszText, size_t nSize) {
    if (nSize == 0 || nSize % 4 != 0) return false;
    size_t nPad = 0;
    if (lpszText[nSize - 1] == '=') nPad = lpszText[nSize - 2] == '=' ? 2 : 1;
    for (size_t i = 0; i < nSize - nPad; i++) {
        if (AlphabetValue(lpszText[i]) < 0) return false;
    }
    if (nPad == 2) return (AlphabetValue(lpszText[nSize - 3]) & 0x0F) == 0;
    if (nPad == 1) return (AlphabetValue(lpszText[nSize - 2]) & 0x03) == 0;
    return true;
}

}  // namespace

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
        // Canonical text comes back unchanged through decode and encode.
        if (IsCanonical(lpszText, nSize)) {
            char* lpszAgain = nullptr;
            int nAgain = 0;
            FUZZ_CHECK(nDecoded > 0);
            FUZZ_CHECK(G_base64Encode(pDecoded, static_cast<uint32_t>(nDecoded), &lpszAgain,
                                      &nAgain) == 0);
            FUZZ_CHECK(static_cast<size_t>(nAgain) == nSize &&
                       memcmp(lpszAgain, lpszText, nSize) == 0);
            free(lpszAgain);
        }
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
