// A deterministic simulator of the delivery protocol: several devices, each running
// the real sender and receiver cores, against a model broker and model stores, under
// a seeded schedule of faults. Every step checks the safety invariants; once the
// faults stop, every frame must be delivered or given up within the stated bound.
// The same seed and options replay the same run exactly.
#ifndef COOPKIT_BRIDGE_SIM_SIM_H_
#define COOPKIT_BRIDGE_SIM_SIM_H_

#include <stdint.h>

#include <string>

#include "bridge/proto/types.h"

namespace coopkit_bridge {

// Which faults the schedule draws (all on by default).
struct STSimFaults_ {
    bool bDrop = true;        // the broker loses a message on its way
    bool bDuplicate = true;   // the broker hands a message twice
    bool bRefuse = true;      // PUBACK with a reason >= 0x80 (a quota: passes)
    bool bOversize = true;    // frames beyond the receiver's or the broker's limit
    bool bBrokerLoss = true;  // the broker restarts without its sessions and queues
    bool bCrash = true;       // a device's process dies and starts again
    bool bRollback = true;    // a store comes back as an earlier committed state
    bool bCommitFail = true;  // commits fail for a while (a full disk)
    bool bClockJump = true;   // wall clocks jump forward and back
    bool bForgery = true;     // forged receipts and data from other clients
    bool bAcl = true;         // the broker holds each client to its own name
    bool bAway = true;        // a receiver stays away while its senders restart
    // A sender store rolled back while its wall clock stands behind the run it lost:
    // the next run may take an incarnation already used (outside the guarantee, off;
    // without it the model's incarnations never repeat).
    bool bRollbackClockBack = false;
};

struct STSimOptions_ {
    uint64_t un64Seed = 1;
    int nDevices = 3;
    int nTargets = 2;
    int nFrames = 150;              // frames the applications hand over
    int64_t n64FaultUs = 60000000;  // faults and traffic during this
    int64_t n64BoundUs = 15000000;  // then everything delivered or given up within this
    STSimFaults_ stFaults;
    STProtoEarlier_ stEarlier;      // the earlier logic, switch per fault
    bool bWallClockTimers = false;  // the earlier logic: gap ages on the wall clock
    bool bTrace = false;            // keep the whole trace, not only its tail
    bool bCheckCopies = true;       // the bound on copies queued per frame
};

struct STSimResult_ {
    bool bOk = true;
    std::string strViolation;  // what failed, at which simulated time
    std::string strTrace;      // the last events before it (all with bTrace)
    uint64_t un64Events = 0, un64Frames = 0, un64Delivered = 0, un64GivenUp = 0,
             un64LostToRollback = 0, un64Faults = 0;
    int64_t n64LastDeliveryAfterFaultsUs = 0;  // the slowest backlog once faults stopped
};

STSimResult_ SimRun(const STSimOptions_& stOptions);

// The switches of the earlier logic by name (for a replay from the command line):
// sets the one named and what it needs; false for a name not known.
bool SimEarlier(const std::string& strName, STSimOptions_* pOptions);
// Their names, in one line, for a usage text.
const char* SimEarlierNames();

}  // namespace coopkit_bridge

#endif  // COOPKIT_BRIDGE_SIM_SIM_H_
