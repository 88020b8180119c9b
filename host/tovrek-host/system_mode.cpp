// The host's system modes and its accesses to the global record.
#include "host/tovrek-host/system_mode.h"

#include "system/settings_store.h"

namespace host {

std::string DescribeMode(int32_t mode) {
    switch (mode) {
        case kModeDisarmed:
            return "disarmed";
        case kModeArmed:
            return "armed";
        case kModeForceAlarm:
            return "alarm forced";
        case kModeRestart:
            return "restart leave time";
        default:
            return "restart leave time (host value " + std::to_string(mode) + ")";
    }
}

bool StoreSystemMode(SettingsStore &store, int32_t mode) {
    store.LockAndLoadGlobal();
    store.Global().systemMode = mode;
    return store.SaveAndUnlockGlobal();
}

bool EnsureGlobalRecord(SettingsStore &store) {
    store.LockAndLoadGlobal();
    return store.SaveAndUnlockGlobal();
}

WaitRequest ReadWaitRequest(SettingsStore &store) {
    store.LockAndLoadGlobal();
    WaitRequest request{store.Global().waitSignal, store.Global().waitSeconds};
    store.ReleaseGlobal();
    return request;
}

}  // namespace host
