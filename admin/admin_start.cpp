// Fills the host's tray record with the session and administrator flags and sets its event.
#include "admin/admin_start.h"

#include <cstring>

#include "admin/admin_rights.h"
#include "platform/kernel/kernel.h"

namespace tovrek::admin {
namespace {

constexpr char kGlobalPrefix[] = "Global\\";
constexpr char kMappingName[] = "KORVABufferTray";
constexpr char kEventName[] = "KORVAStartAdminEvent";

}  // namespace

AdminStartApp::AdminStartApp() = default;

AdminStartApp::~AdminStartApp() {
    if (view != nullptr) {
        UnmapViewOfFile(view);
    }
}

std::string AdminStartApp::MappingName() const {
    return osVersion.HasGlobalNamespace() ? std::string(kGlobalPrefix) + kMappingName
                                          : std::string(kMappingName);
}

std::string AdminStartApp::EventName() const {
    return osVersion.IsWin9xFamily() ? std::string(kEventName)
                                     : std::string(kGlobalPrefix) + kEventName;
}

int AdminStartApp::Run() {
    mapping.Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     sizeof(TrayBuffer), MappingName().c_str()));
    if (mapping.IsValid()) {
        // Exactly the record: a mapping of that name that is smaller is never read past.
        view = MapViewOfFile(mapping.Get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TrayBuffer));
        if (osVersion.IsNtFamily()) {
            SecureSharedObject(osVersion, mapping.Get());
        }
    }
    if (mapping.IsValid() && view != nullptr) {
        SignalHost();
    }
    if (view != nullptr) {
        UnmapViewOfFile(view);
        view = nullptr;
    }
    mapping.Reset();
    return 0;
}

void AdminStartApp::SignalHost() {
    const platform::UniqueHandle event(OpenEventA(EVENT_ALL_ACCESS, FALSE, EventName().c_str()));
    if (osVersion.IsWin9xFamily()) {
        Sleep(1);
    }
    if (!event.IsValid()) {
        return;  // the host is not running: nothing to tell, nothing to change
    }
    std::memcpy(&localCopy, view, sizeof localCopy);
    // Only the 9x family has neither sessions nor an Administrators group, so only there are
    // the fixed answers true. A version newer than the table (what Linux reports unless a
    // version is chosen) has both: its user is checked like the NT family's, never taken for
    // an administrator unchecked.
    if (!osVersion.IsWin9xFamily()) {
        localCopy.sessionId = GetSessionId();
        localCopy.isAdministrator = IsAdministrator() ? 1 : 0;
        localCopy.notAdministrator = IsAdministrator() ? 0 : 1;
    } else {
        localCopy.sessionId = 0;
        localCopy.isAdministrator = 1;
        localCopy.notAdministrator = 0;
    }
    std::memcpy(view, &localCopy, sizeof localCopy);
    SetEvent(event.Get());
}

}  // namespace tovrek::admin
