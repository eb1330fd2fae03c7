// Text encoding: UTF-8 and UCS-2, GBK (code page 936), Base64.
//
// A UCS-2 string is an array of 16-bit units in host byte order ended by a 0
// unit; each unit is one character of the Basic Multilingual Plane (surrogates
// are plain values, never paired). UTF-8 and GBK texts are NUL-terminated bytes.
// Every pointer argument is tested for null first. Outputs that a function
// allocates are released by the caller with free(). The functions keep no state
// and may be called from any thread.
#ifndef COOPKIT_TEXT_H_
#define COOPKIT_TEXT_H_

#include <stdint.h>

#include "coopkit/export.h"

// ---- UTF-8 and UCS-2 -------------------------------------------------------

// Bytes of the UTF-8 form of pun16Str, terminator not counted; 0 for null or "".
COOPKIT_CXX int GetUtf8Len(const uint16_t* pun16Str);
// Number of UTF-8 bytes (1, 2 or 3) of un16Char; writes them to lpszOut unless it
// is null. Never writes a NUL.
COOPKIT_CXX int unichar_to_utf8(uint16_t un16Char, char* lpszOut);
// Units before the 0 unit; 0 for null.
COOPKIT_PLAIN int G_WStrlen(const uint16_t* pun16Str);
// Decodes UTF-8 sequences of one to three bytes into a new UCS-2 string stored in
// *ppun16Out; stops without error at a byte 80-BF or F0-FF. Returns the result's
// length in bytes (2 per unit), or -1 for null, "", a failed allocation or a
// malformed sequence. Whenever *ppun16Out was written it must be freed, also with
// a result of -1 or 0; it is written unless an argument is null or the text empty.
COOPKIT_PLAIN int G_CharUtf8ToUni(const char* lpszUtf8, uint16_t** ppun16Out);
// Encodes pun16Str as new UTF-8 text in *ppszOut. 1 on success; 0 for null or an
// empty string (*ppszOut untouched) and for a failed allocation (*ppszOut null).
COOPKIT_PLAIN int G_CharUniToUtf8(const uint16_t* pun16Str, char** ppszOut);

// ---- GBK -------------------------------------------------------------------

// Converts GBK text into pun16Out, which has room for strlen(lpszGbk) + 1 units.
// Lone or badly followed lead bytes and the byte FF are dropped. 1, or 0 for null.
COOPKIT_PLAIN int G_CharGbkToUni16(const char* lpszGbk, uint16_t* pun16Out);
// Converts GBK text into new UTF-8 text in *ppszOut. 1 on success; 0 for null, ""
// or a text that yields no character (*ppszOut untouched), and for a failed
// allocation (*ppszOut null).
COOPKIT_PLAIN int G_CharGbkToUtf8(const char* lpszGbk, char** ppszOut);
// Writes the two bytes of un16Char's table entry (the second is 0 for a one-byte
// result). 0 if lpszOut is null, nRoom < 2 or the unit lies outside the six blocks.
COOPKIT_CXX int G_wctomb(char* lpszOut, uint16_t un16Char, int nRoom);
// Converts pun16Str into lpszOut (unCapacity bytes, terminator included); stops at
// the first unit outside the six blocks or when the room runs out, and always
// terminates. Returns the bytes before the NUL; 0 for null or a capacity of 0.
COOPKIT_CXX unsigned int G_wcstombs(char* lpszOut, uint32_t unCapacity, const uint16_t* pun16Str);
// Converts the whole pun16Str into lpszOut (room for 2 * units + 1 bytes).
// 1 if at least one byte was written; 0 otherwise and for null.
COOPKIT_CXX int G_CharUni16ToGbk(char* lpszOut, const uint16_t* pun16Str);
// Converts UTF-8 text into new GBK text in *ppszOut (note: out-parameter first).
// 1 with a new text, even one cut short at a character outside the six blocks;
// 0 for null, "", a malformed sequence or a text that starts at a byte 80-BF or
// F0-FF (*ppszOut untouched), and for a failed allocation (*ppszOut null).
COOPKIT_PLAIN int G_CharUtf8ToGbk(char** ppszOut, const char* lpszUtf8);

// ---- Base64 ----------------------------------------------------------------

// Encodes unLen bytes as new NUL-terminated Base64 text (RFC 4648 alphabet, '='
// padding, no line breaks). 0 on success with *ppszOut and *pnOutLen written;
// -1 for null, a length of 0, an output too long for an int, or a failed allocation.
COOPKIT_PLAIN int G_base64Encode(const unsigned char* pData, uint32_t unLen, char** ppszOut,
                                 int* pnOutLen);
// Decodes unLen Base64 characters into new bytes followed by a NUL that *pnOutLen
// does not count. The text is not validated. 0 on success; -1 for null, a length
// of 0 or not a multiple of 4, an output too long for an int, or a failed allocation.
COOPKIT_PLAIN int G_base64Decode(const char* lpszText, uint32_t unLen, unsigned char** ppOut,
                                 int* pnOutLen);

#endif  // COOPKIT_TEXT_H_
