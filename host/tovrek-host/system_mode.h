// What the host means by the system mode it stores in the global record. The camera server acts
// on 3 and 4 itself (and releases alarm messages only in 3); the others are the host's choice.
#pragma once

#include <cstdint>
#include <string>

class SettingsStore;

namespace host {

// Detection is off; `run` does not start it. Messages of a running episode would be dropped.
constexpr int32_t kModeDisarmed = 1;
// Armed: alarm messages are released to the PostBox. Stored with ResetDetect it ends the current
// episode and the cameras stay armed, waiting for a new first motion.
constexpr int32_t kModeArmed = 3;
// Forces every running camera into the alarm phase at once (no new history line or message).
constexpr int32_t kModeForceAlarm = 4;
// The value a fresh installation reads. Any mode other than 3 and 4 restarts the leave time at
// ResetDetect; `arm` stores this one for the restart and then 3.
constexpr int32_t kModeRestart = 5;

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
