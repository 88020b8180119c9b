// The program object of bremlint: tells the host the session and administrator membership of
// the user it runs for, then ends.
#pragma once

#include <string>

#include "admin/admin_os_version.h"
#include "admin/tray_buffer.h"
#include "platform/base/win_types.h"
#include "platform/kernel/unique_handle.h"

namespace tovrek::admin {

// Single-threaded; lives for the one run of the program.
class AdminStartApp {
public:
    AdminStartApp();  // probes the Windows version
    ~AdminStartApp();
    AdminStartApp(const AdminStartApp &) = delete;
    AdminStartApp &operator=(const AdminStartApp &) = delete;

    // Maps the record, fills it and signals the host when the host is running; the answer is
    // the program's exit code, always 0.
    int Run();

    std::string MappingName() const;
    std::string EventName() const;

private:
    void SignalHost();

    OsVersion osVersion;
    platform::UniqueHandle mapping;
    void *view = nullptr;
    TrayBuffer localCopy{};
};

}  // namespace tovrek::admin
