// Classification of the reported Windows version into the system's version codes.
#include "system/os_version.h"

#include <cstring>

#include "platform/identity/identity.h"

namespace tovrek::system {

namespace {

// Reduces a platform id with its major and minor version to one small code and looks up that
// code's name. Both constructors can end in Classify, which sets the code and the name together.
// The family predicates read nothing but the code, so code 0 makes all three of them false.
struct VersionName {
    int32_t code;
    const char *name;
};

constexpr VersionName kNames[] = {
    {1, "win 3.11"}, {2, "win 95"},  {3, "win 98"}, {4, "win NT4"},
    {5, "win 2000"}, {6, "win Me"}, {7, "win XP"}, {8, "server 2003"},
};

// The same minor number means different things per platform, so the platform is tested first:
// minor 0 gives 2 on the 9x platform, but 5 on NT with major 5. NT 6.0 reaches the final return
// and gives 0.
int32_t CodeOf(DWORD platformId, DWORD majorVersion, DWORD minorVersion) {
    switch (platformId) {
    case VER_PLATFORM_WIN32s:
        return 1;
    case VER_PLATFORM_WIN32_WINDOWS:
        switch (minorVersion) {
        case 0: return 2;
        case 10: return 3;
        case 90: return 6;
        default: return 0;
        }
    case VER_PLATFORM_WIN32_NT:
        if (majorVersion == 4) {
            return 4;
        }
        if (majorVersion == 5) {
            switch (minorVersion) {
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

}  // namespace

OsVersion::OsVersion() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (GetVersionExA(&info)) {
        Classify(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion);
    }
}

OsVersion::OsVersion(DWORD platformId, DWORD majorVersion, DWORD minorVersion) {
    Classify(platformId, majorVersion, minorVersion);
}

// Clearing the whole array first leaves the name empty for code 0 and guarantees the NUL, because
// strncpy may fill at most 31 of the 32 bytes.
void OsVersion::Classify(DWORD platformId, DWORD majorVersion, DWORD minorVersion) {
    code = CodeOf(platformId, majorVersion, minorVersion);
    std::memset(name, 0, sizeof name);
    for (const VersionName &entry : kNames) {
        if (entry.code == code) {
            std::strncpy(name, entry.name, sizeof name - 1);
        }
    }
}

bool OsVersion::IsWin9xFamily() const { return code == 1 || code == 2 || code == 3 || code == 6; }

bool OsVersion::IsNtFamily() const { return code == 4 || code == 5 || code == 7 || code == 8; }

bool OsVersion::HasGlobalNamespace() const { return code == 5 || code == 7 || code == 8; }

}  // namespace tovrek::system
