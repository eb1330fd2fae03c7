// The table of servers' hooks.
#include "ipc/hub_hooks.h"

#include <mutex>
#include <unordered_map>

namespace coopkit_ipc {

namespace {

struct STHookTable_ {
    std::mutex mutex;
    std::unordered_map<const CCommSocketS*, STIpcHubHooks_> mapByServer;
};

// Never destroyed: a server that is itself a static object may be destroyed after
// the library's other statics are gone.
STHookTable_& Table() {
    static STHookTable_* s_pTable = new STHookTable_;
    return *s_pTable;
}

}  // namespace

bool StoreHubHooks(const CCommSocketS* pServer, const STIpcHubHooks_* pHooks) {
    STHookTable_& stTable = Table();
    std::lock_guard<std::mutex> lock(stTable.mutex);
    if (pHooks == nullptr || (pHooks->pfnObserver == nullptr && pHooks->pfnUnrouted == nullptr)) {
        stTable.mapByServer.erase(pServer);
        return true;
    }
    try {
        stTable.mapByServer[pServer] = *pHooks;
    } catch (...) {
        return false;
    }
    return true;
}

STIpcHubHooks_ LoadHubHooks(const CCommSocketS* pServer) {
    STIpcHubHooks_ stHooks = {nullptr, nullptr, nullptr};
    STHookTable_& stTable = Table();
    std::lock_guard<std::mutex> lock(stTable.mutex);
    auto it = stTable.mapByServer.find(pServer);
    if (it != stTable.mapByServer.end()) stHooks = it->second;
    return stHooks;
}

}  // namespace coopkit_ipc
