// State directories of the platform layer, derived from TOVREK_PLATFORM_DIR or the XDG rules.
#include "platform/base/state_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace tovrek::platform {
namespace {

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string RuntimeBase() {
    std::string dir = Env("TOVREK_PLATFORM_DIR");
    if (!dir.empty()) {
        return dir;
    }
    return "/dev/shm/tovrek";
}

}  // namespace

bool MakeDirectories(const std::string &path, unsigned mode) {
    if (path.empty()) {
        return false;
    }
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool MakeOneSharedDirectory(const std::string &path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        // Only a directory this call created is opened up; one made by somebody else keeps
        // the mode its owner chose.
        return ::chmod(path.c_str(), 01777) == 0;
    }
    struct stat st {};
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool MakeSharedDirectory(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        size_t upper = parent.find_last_of('/');
        if (upper != std::string::npos && upper > 0 &&
            !MakeDirectories(parent.substr(0, upper), 0755)) {
            return false;
        }
        if (!MakeOneSharedDirectory(parent)) {
            return false;
        }
    }
    return MakeOneSharedDirectory(path);
}

std::string DurableStateDir() {
    std::string dir = Env("TOVREK_PLATFORM_DIR");
    if (!dir.empty()) {
        return dir + "/state";
    }
    // Private to the installation's owner: the hives keep the records and their cipher tables.
    if (::access("/var/lib/tovrek", W_OK) == 0 ||
        (::geteuid() == 0 && MakeDirectories("/var/lib/tovrek", 0700))) {
        return "/var/lib/tovrek";
    }
    std::string xdg = Env("XDG_STATE_HOME");
    if (xdg.empty()) {
        xdg = Env("HOME") + "/.local/state";
    }
    return xdg + "/tovrek";
}

unsigned CurrentLogonSession() {
    std::ifstream in("/proc/self/sessionid");
    unsigned long long id = 0;
    if (!(in >> id) || id == 0xFFFFFFFFULL) {
        return 0;
    }
    return static_cast<unsigned>(id);
}

std::string GlobalNamespaceDir() {
    return RuntimeBase() + "/global";
}

std::string SessionNamespaceDir() {
    return RuntimeBase() + "/session-" + std::to_string(CurrentLogonSession());
}

std::string WindowEndpointDir() {
    return RuntimeBase() + "/windows-" + std::to_string(CurrentLogonSession());
}

}  // namespace tovrek::platform
