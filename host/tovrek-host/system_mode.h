// The host's accesses to the system mode and the wait request of the global record; the codes
// themselves are system/global_codes.h.
#pragma once

#include <cstdint>
#include <string>

#include "system/global_codes.h"

class SettingsStore;

namespace host {

std::string DescribeMode(int32_t mode);

// Stores systemMode under the global mutex, keeping every other byte of the record; false when
// it could not be stored.
[[nodiscard]] bool StoreSystemMode(SettingsStore &store, int32_t mode);
// Loads the record and writes it back, which creates it with its defaults when none is stored;
// false when it could not be stored.
[[nodiscard]] bool EnsureGlobalRecord(SettingsStore &store);
struct WaitRequest {
    int32_t waitSignal = 0;
    int32_t waitSeconds = 0;
};
WaitRequest ReadWaitRequest(SettingsStore &store);

}  // namespace host
