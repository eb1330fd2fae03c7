// Internal to the XML parser: the tokenizer entry the parser calls directly.
#ifndef COOPKIT_XML_TOKENIZER_INTERNAL_H_
#define COOPKIT_XML_TOKENIZER_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "coopkit/xml.h"

namespace GNS_COMMSOCKET {
namespace xml_internal {

// Longest text a parse takes, in bytes: every read position, the final NUL's included,
// must fit the signed 32-bit index of THRD_TvkXML.
const size_t m_nMaxXMLText = INT32_MAX;

// True for the four white-space bytes: TAB, LF, CR, space.
bool IsWhiteSpace(char c);

// The body of THRD_TvkGetNextToken.
THRD_TvkNextToken ReadToken(THRD_TvkXML* pXML, int* pnTokenLength, THRD_TvkTokenType* peType);

}  // namespace xml_internal
}  // namespace GNS_COMMSOCKET

#endif  // COOPKIT_XML_TOKENIZER_INTERNAL_H_
