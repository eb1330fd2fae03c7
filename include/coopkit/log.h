// (being written) public interface of the log subsystem.
#ifndef COOPKIT_LOG_H_
#define COOPKIT_LOG_H_

#include "coopkit/export.h"

#endif  // COOPKIT_LOG_H_
