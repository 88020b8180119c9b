// Classification of the reported Windows version into version codes and names.
#include "admin/admin_os_version.h"

#include <cstring>

#include "platform/identity/identity.h"

namespace tovrek::admin {
namespace {

// Turns the platform, major and minor numbers from GetVersionExA into one small code, and that
// code into a display name. The constructor does both once, and the family checks then only
// compare the stored code. A version outside the table, such as NT 10.0, gets code 0 and an empty
// name and belongs to neither family, so a false IsWin9xFamily does not imply NT.
int32_t CodeOf(const OSVERSIONINFOA &info) {
    switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
        return 1;
    case VER_PLATFORM_WIN32_WINDOWS:
        switch (info.dwMinorVersion) {
        case 0: return 2;
        case 10: return 3;
        case 90: return 6;
        default: return 0;
        }
    case VER_PLATFORM_WIN32_NT:
        if (info.dwMajorVersion == 4) {
            return 4;
        }
        if (info.dwMajorVersion == 5) {
            switch (info.dwMinorVersion) {
            case 0: return 5;
            case 1: return 7;
            case 2: return 8;
            default: return 0;
            }
        }
        return 0;
    default:
        return 0;
    }
}

const char *NameOf(int32_t code) {
    switch (code) {
    case 1: return "win 3.11";
    case 2: return "win 95";
    case 3: return "win 98";
    case 4: return "win NT4";
    case 5: return "win 2000";
    case 6: return "win Me";
    case 7: return "win XP";
    case 8: return "server 2003";
    default: return "";
    }
}

}  // namespace

OsVersion::OsVersion() {
    OSVERSIONINFOA info{};
    // Must be set before the call, which uses the size to tell which structure it was given.
    info.dwOSVersionInfoSize = sizeof info;
    if (GetVersionExA(&info)) {
        code = CodeOf(info);
    }
    // Copies at most 31 characters, so the last zero from the member's initialiser stays as
    // terminator.
    std::strncpy(name, NameOf(code), sizeof name - 1);
}

bool OsVersion::IsWin9xFamily() const { return code == 1 || code == 2 || code == 3 || code == 6; }

bool OsVersion::IsNtFamily() const { return code == 4 || code == 5 || code == 7 || code == 8; }

bool OsVersion::HasGlobalNamespace() const { return code == 5 || code == 7 || code == 8; }

}  // namespace tovrek::admin
