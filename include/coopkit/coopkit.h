// coopkit: support library for cooperating processes. One include for everything:
// portability layer, local IPC, XML toolkit, text encoding and logging.
// Link with -lcoopkit -pthread.
#ifndef COOPKIT_COOPKIT_H_
#define COOPKIT_COOPKIT_H_

#include "coopkit/ipc.h"
#include "coopkit/log.h"
#include "coopkit/portability.h"
#include "coopkit/text.h"
#include "coopkit/xml.h"

#endif  // COOPKIT_COOPKIT_H_
