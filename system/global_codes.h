// The codes the global record carries between the host and the camera server: the host's system
// mode and the sound the alarm recorder asks the host for. Stored as they stand; both sides read
// them, so they are defined here once.
#pragma once

#include <cstdint>

namespace tovrek::system {

// systemMode. The camera server acts on 3 and 4 itself (and releases alarm messages only in 3);
// the others are the host's choice, and any mode other than 3 and 4 restarts the leave time at
// ResetDetect.
// Detection is off; the host does not start it. Messages of a running episode would be dropped.
inline constexpr int32_t kModeDisarmed = 1;
// Armed: alarm messages are released to the PostBox. Stored with ResetDetect it ends the current
// episode and the cameras stay armed, waiting for a new first motion.
inline constexpr int32_t kModeArmed = 3;
// Forces every running camera into the alarm phase at once (no new history line or message).
inline constexpr int32_t kModeForceAlarm = 4;
// The value a fresh installation reads; the host stores it to restart the leave time.
inline constexpr int32_t kModeRestart = 5;

// waitSignal: the recorder asks the host to play the leave or the enter sound of waitSeconds.
inline constexpr int32_t kWaitSignalLeave = 6;
inline constexpr int32_t kWaitSignalEnter = 7;

}  // namespace tovrek::system
