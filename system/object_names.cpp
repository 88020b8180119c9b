// The naming rule of shared kernel objects.
#include "system/object_names.h"

#include "system/os_version.h"

namespace tovrek::system {

// Builds the names under which kernel objects are shared: a camera number is put into the pattern
// first, and the Windows version then decides whether the result keeps its plain form or gets the
// "Global\\" prefix.
std::string FormatObjectName(std::string_view pattern, int cameraNumber) {
    std::string name(pattern);
    size_t at = name.find("%d");
    if (at != std::string::npos) {
        name.replace(at, 2, std::to_string(cameraNumber));
    }
    return name;
}

std::string SharedObjectName(const OsVersion &version, std::string_view plainName) {
    if (version.IsWin9xFamily()) {
        return std::string(plainName);
    }
    return kGlobalNamePrefix + std::string(plainName);
}

std::string SharedObjectName(const OsVersion &version, std::string_view pattern,
                             int cameraNumber) {
    return SharedObjectName(version, FormatObjectName(pattern, cameraNumber));
}

// HasGlobalNamespace is false for code 0 as well, so an unclassified version gets the plain
// mapping name here while AdminStartEventName still prefixes its event.
std::string AdminStartMappingName(const OsVersion &version) {
    if (version.HasGlobalNamespace()) {
        return kGlobalNamePrefix + std::string(kTrayBufferName);
    }
    return kTrayBufferName;
}

std::string AdminStartEventName(const OsVersion &version) {
    return SharedObjectName(version, kStartAdminEventName);
}

}  // namespace tovrek::system
