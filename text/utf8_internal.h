// Inline steps shared by the UTF-8 and GBK converters, so that each conversion
// runs as one pass without going through a UCS-2 copy.
#ifndef COOPKIT_TEXT_UTF8_INTERNAL_H_
#define COOPKIT_TEXT_UTF8_INTERNAL_H_

#include <stdint.h>

// Outcome of decoding the sequence at a byte that is neither NUL nor 01..7F.
enum EUtf8Step_ {
    kUtf8Unit,       // a two- or three-byte sequence gave a unit
    kUtf8Stop,       // a byte 80..BF or F0..FF: conversion ends here, no error
    kUtf8Malformed,  // a missing or wrong continuation byte (the NUL included)
};

// Decodes the sequence at pBytes (lead byte 80..FF) into un16Unit and advances
// pBytes past it. Overlong and surrogate forms are accepted as they come; a
// continuation byte is read only after the one before it passed, so a text's
// NUL is never read past.
inline EUtf8Step_ Utf8DecodeMulti(const unsigned char*& pBytes, uint16_t& un16Unit) {
    const uint32_t un32Lead = pBytes[0];
    if (un32Lead < 0xC0 || un32Lead > 0xEF) return kUtf8Stop;
    const uint32_t un32C1 = pBytes[1];
    if ((un32C1 & 0xC0) != 0x80) return kUtf8Malformed;
    if (un32Lead < 0xE0) {
        un16Unit = static_cast<uint16_t>(((un32Lead & 0x1F) << 6) | (un32C1 & 0x3F));
        pBytes += 2;
        return kUtf8Unit;
    }
    const uint32_t un32C2 = pBytes[2];
    if ((un32C2 & 0xC0) != 0x80) return kUtf8Malformed;
    un16Unit =
        static_cast<uint16_t>(((un32Lead & 0x0F) << 12) | ((un32C1 & 0x3F) << 6) | (un32C2 & 0x3F));
    pBytes += 3;
    return kUtf8Unit;
}

// Writes the UTF-8 bytes of un16Unit at pOut (no NUL) and returns the pointer behind them.
inline char* Utf8EncodeUnit(uint32_t un32Unit, char* pOut) {
    if (un32Unit < 0x80) {
        *pOut++ = static_cast<char>(un32Unit);
    } else if (un32Unit < 0x800) {
        *pOut++ = static_cast<char>(0xC0 | (un32Unit >> 6));
        *pOut++ = static_cast<char>(0x80 | (un32Unit & 0x3F));
    } else {
        *pOut++ = static_cast<char>(0xE0 | (un32Unit >> 12));
        *pOut++ = static_cast<char>(0x80 | ((un32Unit >> 6) & 0x3F));
        *pOut++ = static_cast<char>(0x80 | (un32Unit & 0x3F));
    }
    return pOut;
}

#endif  // COOPKIT_TEXT_UTF8_INTERNAL_H_
