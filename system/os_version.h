// The Windows version class of the running system and the kernel-object rules that follow from
// it: the naming rule (object_names.h) and the identity and security helpers (rights.h).
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"
#include "system/object_names.h"
#include "system/rights.h"

namespace tovrek::system {

// Probed once when constructed and never refreshed; copies are cheap. Read from any thread.
class OsVersion {
public:
    // Classifies the version GetVersionExA reports; code 0 when that call fails.
    OsVersion();
    // Classifies a version given explicitly (version numbers from another source, tests).
    OsVersion(DWORD platformId, DWORD majorVersion, DWORD minorVersion);

    // Codes 1, 2, 3, 6: plain kernel-object names.
    bool IsWin9xFamily() const;
    // Codes 4, 5, 7, 8: shared objects are secured and the host's access gate applies.
    bool IsNtFamily() const;
    // Codes 5, 7, 8: decides only the admin-start program's mapping name.
    bool HasGlobalNamespace() const;

    static constexpr size_t kNameCapacity = 32;

    // Version code of the table: 1 "win 3.11", 2 "win 95", 3 "win 98", 4 "win NT4",
    // 5 "win 2000", 6 "win Me", 7 "win XP", 8 "server 2003"; 0 for any other version.
    int32_t code = 0;
    // The version's name, NUL-terminated; empty when code is 0.
    char name[kNameCapacity] = {};

private:
    void Classify(DWORD platformId, DWORD majorVersion, DWORD minorVersion);
};

}  // namespace tovrek::system
