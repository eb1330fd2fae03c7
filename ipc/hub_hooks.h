// The hooks of each server. The server class keeps no field for them (hosts are
// compiled against its layout), so they live in a process-wide table keyed by the
// server, and the service threads work from a copy taken when the server starts.
#ifndef COOPKIT_IPC_HUB_HOOKS_H_
#define COOPKIT_IPC_HUB_HOOKS_H_

#include <stdint.h>

#include "coopkit/ipc.h"

namespace coopkit_ipc {

// Stores a copy of *pHooks for the server, or forgets the server's hooks for null or
// for hooks without any function. False when the copy cannot be stored.
bool StoreHubHooks(const CCommSocketS* pServer, const STIpcHubHooks_* pHooks);
// The server's hooks; all null when it has none.
STIpcHubHooks_ LoadHubHooks(const CCommSocketS* pServer);

// Tells the observer, if there is one, about an event.
inline void NotifyHub(const STIpcHubHooks_& stHooks, int nEvent, uint32_t un32SrcId,
                      uint32_t un32DstId, uint32_t un32MsgId, const unsigned char* pData,
                      uint32_t un32DataLen) {
    if (stHooks.pfnObserver == nullptr) return;
    STIpcHubEvent_ stEvent;
    stEvent.nEvent = nEvent;
    stEvent.un32SrcId = un32SrcId;
    stEvent.un32DstId = un32DstId;
    stEvent.un32MsgId = un32MsgId;
    stEvent.pData = un32DataLen == 0 ? nullptr : pData;
    stEvent.un32DataLen = un32DataLen;
    stHooks.pfnObserver(&stEvent, stHooks.pUser);
}

}  // namespace coopkit_ipc

#endif  // COOPKIT_IPC_HUB_HOOKS_H_
