// The host's system modes and its accesses to the global record.
#include "host/tovrek-host/run/system_mode.h"

#include <pwd.h>

#include <vector>

#include "alarm/logs.h"
#include "system/settings_store.h"

namespace tovrek::host {

std::string DescribeMode(int32_t mode) {
    switch (mode) {
        case system::kModeDisarmed:
            return "disarmed";
        case system::kModeArmed:
            return "armed";
        case system::kModeForceAlarm:
            return "alarm forced";
        case system::kModeRestart:
            return "restart leave time";
        default:
            return "restart leave time (host value " + std::to_string(mode) + ")";
    }
}

bool IsKnownMode(int32_t mode) {
    return mode == system::kModeDisarmed || mode == system::kModeArmed ||
           mode == system::kModeForceAlarm || mode == system::kModeRestart;
}

std::string KnownModesText() {
    std::string text;
    for (int32_t mode : {system::kModeDisarmed, system::kModeArmed, system::kModeForceAlarm,
                         system::kModeRestart}) {
        text += (text.empty()                   ? ""
                 : mode == system::kModeRestart ? " or "
                                                : ", ") +
                std::to_string(mode) + " (" + DescribeMode(mode) + ")";
    }
    return text;
}

std::string ModeDeliveryNote(int32_t mode) {
    if (mode == system::kModeArmed) {
        return std::string();
    }
    return "note: alarms in mode " + std::to_string(mode) +
           " are not delivered: alarm messages are released only in mode 3 ('tovrek-host "
           "arm')\n";
}

std::string CheckText(long check) {
    const char *meaning = check == 1   ? "all cameras ok"
                          : check == 0 ? "a camera is in alarm or missing"
                                       : "not asked yet";
    return "Check " + std::to_string(check) + " (" + meaning + ")";
}

std::string UserText(uint32_t uid) {
    const std::string id = "uid " + std::to_string(uid);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return id;
    }
    std::string name;
    for (const char *c = found->pw_name; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7F) {
            name.push_back(*c);
        }
    }
    if (name.empty() || name.find("Alarm") != std::string::npos) {
        return id;
    }
    return name + " (" + id + ")";
}

bool RecordModeChange(const std::string &what, uint32_t uid, const std::string &how) {
    const std::string line =
        kHostLogPrefix + what + " by " + UserText(uid) + (how.empty() ? "" : " ") + how;
    return alarm::HistoryLog().Write(line.c_str());
}

bool StoreSystemMode(system::SettingsStore &store, int32_t mode) {
    store.LockAndLoadGlobal();
    store.Global().systemMode = mode;
    return store.SaveAndUnlockGlobal();
}

bool EnsureGlobalRecord(system::SettingsStore &store) {
    store.LockAndLoadGlobal();
    return store.SaveAndUnlockGlobal();
}

WaitRequest ReadWaitRequest(system::SettingsStore &store) {
    store.LockAndLoadGlobal();
    WaitRequest request{store.Global().waitSignal, store.Global().waitSeconds};
    store.ReleaseGlobal();
    return request;
}

}  // namespace tovrek::host
