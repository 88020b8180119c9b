// The companion programs' paths, the registered module and the install root.
#include "host/tovrek-host/common/host_paths.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <iostream>

#include "platform/com/com_base.h"
#include "platform/registry/registry.h"
#include "server/icam.h"
#include "system/install_paths.h"

namespace tovrek::host {

// Works out where the companion files, the registered module and the install root are.
// CompanionPath joins its relative paths to ProgramDirectory, so they hold whatever the current
// directory is, unless /proc/self/exe cannot be read and "." stands in. The registered module
// comes from the registry instead, and may differ from the default one.
std::string ProgramDirectory() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return ".";
    }
    // readlink writes no terminator, which is why one byte of the buffer was held back.
    buffer[n] = '\0';
    return std::filesystem::path(buffer).parent_path().string();
}

std::string CompanionPath(const std::string &installedRelative, const std::string &buildRelative) {
    const std::filesystem::path dir = ProgramDirectory();
    // Resolves the dots on the text alone: /opt/x/bin with ../lib/libtovrek.so gives
    // /opt/x/lib/libtovrek.so.
    const std::filesystem::path installed = (dir / installedRelative).lexically_normal();
    const std::filesystem::path built = (dir / buildRelative).lexically_normal();
    std::error_code error;
    // With an error_code a path that cannot be examined counts as absent and does not throw.
    if (std::filesystem::exists(installed, error)) {
        return installed.string();
    }
    if (std::filesystem::exists(built, error)) {
        return built.string();
    }
    return installed.string();
}

std::string DefaultModulePath() {
    return CompanionPath("../lib/libtovrek.so", "../../server/libtovrek.so");
}

std::string DefaultBremlintPath() {
    return CompanionPath("bremlint", "../../admin/bremlint");
}

std::string RegisteredModulePath() {
    char buffer[MAX_PATH] = {};
    LONG size = sizeof buffer;
    const std::string key = "CLSID\\" + GuidToString(server::CLSID_CAM) + "\\InprocServer32";
    if (RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), buffer, &size) != ERROR_SUCCESS) {
        return std::string();
    }
    return buffer;
}

std::string RequireInstallRoot() {
    const std::string root = system::InstallRoot();
    // The empty root is still returned after the message, so the caller has to test for it and
    // stop.
    if (root.empty()) {
        std::cerr << "tovrek-host: no install root is published; run 'tovrek-host install "
                     "--root DIR' first\n";
    }
    return root;
}

}  // namespace tovrek::host
