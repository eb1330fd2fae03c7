// (being written) public interface of the text subsystem.
#ifndef COOPKIT_TEXT_H_
#define COOPKIT_TEXT_H_

#include "coopkit/export.h"

#endif  // COOPKIT_TEXT_H_
