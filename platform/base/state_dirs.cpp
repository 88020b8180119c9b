// State directories of the platform layer, derived from TOVREK_PLATFORM_DIR or the XDG rules.
#include "platform/base/state_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tovrek::platform {
namespace {

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Where the namespaces and window endpoints live. Not one directory shared by every account:
// whoever could open it could hold its lock. /run is writable by root alone; in /dev/shm
// (sticky, shared) another user can create the name first, which is then refused, not used.
std::string RuntimeBase() {
    std::string dir = Env("TOVREK_PLATFORM_DIR");
    if (!dir.empty()) {
        return dir;
    }
    if (::geteuid() == 0) {
        return "/run/tovrek";
    }
    return "/dev/shm/tovrek-" + std::to_string(::geteuid());
}

std::string OctalMode(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string ProblemOf(const struct stat &st, const std::string &path) {
    if (S_ISLNK(st.st_mode)) {
        return path + " is a symbolic link, not a directory of yours";
    }
    if (!S_ISDIR(st.st_mode)) {
        return path + " is not a directory";
    }
    if (st.st_uid != ::geteuid()) {
        return path + " belongs to user " + std::to_string(st.st_uid) + ", not to you (user " +
               std::to_string(::geteuid()) + "); remove it or set TOVREK_PLATFORM_DIR";
    }
    if ((st.st_mode & 0077) != 0) {
        return path + " is open to other users (mode " + OctalMode(st.st_mode) +
               "); it must be 0700 (chmod 0700 " + path + ")";
    }
    return std::string();
}

// Makes one directory 0700 (explicitly: a umask such as 0277 would leave it unusable) and
// checks it, whoever made it.
std::string MakeOnePrivateDirectory(const std::string &path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        if (::chmod(path.c_str(), 0700) != 0) {
            return "cannot set the mode of " + path + ": " + std::strerror(errno);
        }
    } else if (errno != EEXIST) {
        return "cannot create " + path + ": " + std::strerror(errno);
    }
    return PrivateDirectoryProblem(path);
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

std::string PrivateDirectoryProblem(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return "cannot use " + path + ": " + std::strerror(errno);
    }
    return ProblemOf(st, path);
}

std::string PrivateDirectoryProblem(int dirFd, const std::string &path) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) {
        return "cannot use " + path + ": " + std::strerror(errno);
    }
    return ProblemOf(st, path);
}

std::string MakePrivateDirectory(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = path.substr(0, slash);
        const std::string base = RuntimeBase();
        if (parent == base && Env("TOVREK_PLATFORM_DIR").empty()) {
            // The runtime base holds every namespace of the user: it must be theirs alone too.
            if (std::string problem = MakeOnePrivateDirectory(base); !problem.empty()) {
                return problem;
            }
        } else if (!MakeDirectories(parent, 0700)) {
            return "cannot create " + parent + ": " + std::strerror(errno);
        }
    }
    return MakeOnePrivateDirectory(path);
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
