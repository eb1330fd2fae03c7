// (being written) public interface of the xml subsystem.
#ifndef COOPKIT_XML_H_
#define COOPKIT_XML_H_

#include "coopkit/export.h"

#endif  // COOPKIT_XML_H_
