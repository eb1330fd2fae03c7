// Internal to the XML serializer: the full byte count of a tree's output, for the
// callers and tests that need it past what an int return value can say.
#ifndef COOPKIT_XML_SERIALIZER_INTERNAL_H_
#define COOPKIT_XML_SERIALIZER_INTERNAL_H_

#include <stdint.h>

#include "coopkit/xml.h"

namespace GNS_COMMSOCKET {
namespace xml_internal {

// Bytes THRD_TvkCreateXMLStringR(pElement, null, nLevel) counts, without the int limit;
// -1 when the walk's path outgrew the memory for it. 0 for a null element.
int64_t CountXMLString(THRD_TvkXMLElement* pElement, int nLevel);

}  // namespace xml_internal
}  // namespace GNS_COMMSOCKET

#endif  // COOPKIT_XML_SERIALIZER_INTERNAL_H_
