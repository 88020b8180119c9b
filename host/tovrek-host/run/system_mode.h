// The host's accesses to the system mode and the wait request of the global record; the codes
// themselves are system/global_codes.h.
#pragma once

#include <cstdint>
#include <string>

#include "system/global_codes.h"

namespace tovrek::system {
class SettingsStore;
}  // namespace tovrek::system

namespace tovrek::host {}  // namespace tovrek::host

namespace tovrek::host {

// The host's own lines in the error log; the observer does not show them again.
inline constexpr char kHostLogPrefix[] = "Host: ";

std::string DescribeMode(int32_t mode);

// The modes a user may ask for: 1, 3, 4 and 5. Other values mean nothing to the camera server
// beyond "restart the leave time", which 5 says already.
bool IsKnownMode(int32_t mode);
// "mode must be 1 (disarmed), 3 (armed), ..." for an error.
std::string KnownModesText();
// For a mode in which the camera server releases no alarm message (every mode but 3), a line
// that says so; "" for 3.
std::string ModeDeliveryNote(int32_t mode);
// "Check 1 (all cameras ok)": the camera server's Check result with what it means.
std::string CheckText(long check);

// Who changed the mode, for the history log: "alice (uid 1000)". Control characters are left
// out, and a name holding "Alarm" is given by its uid alone, so that no line of the host is
// taken for an alarm line by what reads the history log.
std::string UserText(uint32_t uid);
// Appends "Host: <what> by <user>[ <how>]" to the history log, so that the owner can see who
// armed, disarmed or changed the mode, and when. False when the history log did not take it;
// the command then says kUnrecordedChange and fails, as the change is not accounted for.
[[nodiscard]] bool RecordModeChange(const std::string &what, uint32_t uid, const std::string &how);
inline constexpr char kUnrecordedChange[] =
    "the history log (Data/History.log) did not take the line saying who made this change";

// Stores systemMode under the global mutex, keeping every other byte of the record; false when
// it could not be stored.
[[nodiscard]] bool StoreSystemMode(system::SettingsStore &store, int32_t mode);
// Loads the record and writes it back, which creates it with its defaults when none is stored;
// false when it could not be stored.
[[nodiscard]] bool EnsureGlobalRecord(system::SettingsStore &store);
struct WaitRequest {
    int32_t waitSignal = 0;
    int32_t waitSeconds = 0;
};
WaitRequest ReadWaitRequest(system::SettingsStore &store);

}  // namespace tovrek::host
