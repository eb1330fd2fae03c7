// (being written) XML toolkit: document model, forgiving parser, file accessor
// with configuration import, serializer. Everything lives in GNS_COMMSOCKET.
#ifndef COOPKIT_XML_H_
#define COOPKIT_XML_H_

#include "coopkit/export.h"

// ==== document model and parser ==============================================

// ==== accessor, configuration import and serializer ==========================

#endif  // COOPKIT_XML_H_
