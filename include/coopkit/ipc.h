// (being written) public interface of the ipc subsystem.
#ifndef COOPKIT_IPC_H_
#define COOPKIT_IPC_H_

#include "coopkit/export.h"

#endif  // COOPKIT_IPC_H_
