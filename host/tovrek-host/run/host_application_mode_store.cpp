// The system mode the host owns, stored in the settings store; a mode the store refuses is kept
// and retried, and said once.
#include "host/tovrek-host/run/host_application.h"

#include "alarm/logs.h"
#include "host/tovrek-host/run/system_mode.h"

namespace tovrek::host {

// After the host changed the episode, what is in the directories now belongs to the past.
bool HostApplication::SetSystemMode(int32_t mode) {
    // What the user asked is kept even when it cannot be stored: the camera server acts on the
    // stored mode (and drops a confirmed alarm's message unless it is 3), so the host must not
    // pretend, nor fall back to a mode that nobody asked for.
    systemMode = mode;
    modeStored = StoreSystemMode(store, mode);
    if (modeStored) {
        return true;
    }
    storedMode = store.GetSystemMode();
    ++failedModeStores;
    return false;
}

void HostApplication::ReportModeStore() {
    // One line when storing begins to fail and one when it works again, not one per retry; told
    // after a whole request, so that it names the mode the request ends with.
    if (!modeStored && !modeFailureReported) {
        const std::string text =
            "system mode " + std::to_string(systemMode) +
            " cannot be stored in the settings store; the camera server still reads mode " +
            std::to_string(storedMode) +
            (systemMode == system::kModeArmed && storedMode != system::kModeArmed
                 ? " and drops alarm messages until it is stored"
                 : "") +
            "; retrying";
        alarm::ErrorLog().Write((kHostLogPrefix + text).c_str());
        display.Event(text);
        modeFailureReported = true;
    } else if (modeStored && modeFailureReported) {
        const std::string text = "system mode " + std::to_string(systemMode) +
                                 " stored in the settings store after " +
                                 std::to_string(failedModeStores) + " failed attempt(s)";
        alarm::ErrorLog().Write((kHostLogPrefix + text).c_str());
        display.Event(text);
        modeFailureReported = false;
    }
    if (modeStored) {
        failedModeStores = 0;
    }
}

void HostApplication::RetryStoringMode() {
    if (modeStored) {
        return;
    }
    const bool stored = SetSystemMode(systemMode);
    ReportModeStore();
    if (!stored) {
        return;
    }
    // A forced alarm takes effect only at ResetDetect, which met the old mode when it was
    // asked. The other modes are not reset again: that would end an episode begun since.
    if (systemMode == system::kModeForceAlarm && detectOn) {
        cam->ResetDetect();
    }
}

bool HostApplication::RecordModeChangeOrSay(const std::string &change, uint32_t uid,
                                            const std::string &how) {
    if (RecordModeChange(change + (modeStored ? "" : ", not stored"), uid, how)) {
        return true;
    }
    alarm::ErrorLog().Write((kHostLogPrefix + std::string(kUnrecordedChange)).c_str());
    display.Event(kUnrecordedChange);
    return false;
}

std::string HostApplication::NotStoredReply(const std::string &reply) const {
    if (modeStored) {
        return reply;
    }
    return "error: system mode " + std::to_string(systemMode) +
           " was not stored in the settings store (the camera server still reads mode " +
           std::to_string(storedMode) + "); the host keeps mode " + std::to_string(systemMode) +
           " and retries storing it; " + reply;
}

}  // namespace tovrek::host
