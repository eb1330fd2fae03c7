// Internal to the XML parser: the tokenizer entry the parser calls directly.
#ifndef COOPKIT_XML_TOKENIZER_INTERNAL_H_
#define COOPKIT_XML_TOKENIZER_INTERNAL_H_

#include "coopkit/xml.h"

namespace GNS_COMMSOCKET {
namespace xml_internal {

// True for the four white-space bytes: TAB, LF, CR, space.
bool IsWhiteSpace(char c);

// The body of THRD_TvkGetNextToken.
THRD_TvkNextToken ReadToken(THRD_TvkXML* pXML, int* pnTokenLength, THRD_TvkTokenType* peType);

}  // namespace xml_internal
}  // namespace GNS_COMMSOCKET

#endif  // COOPKIT_XML_TOKENIZER_INTERNAL_H_
