// install and uninstall: the module's self-registration, the published program directory and
// the directories the pages need.
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/help_pages.h"
#include "host/tovrek-host/common/host_paths.h"
#include "host/tovrek-host/common/web_tree.h"
#include "platform/com/camera_slave.h"
#include "platform/com/com_base.h"
#include "platform/com/registration.h"
#include "platform/registry/registry.h"
#include "platform/registry/unique_hkey.h"
#include "server/icam.h"
#include "system/install_paths.h"

namespace tovrek::host {
namespace {

// Sets up and takes down an installation by working on two places: the directory tree on disk and
// the machine's registry settings. Installing checks its arguments, makes the tree private,
// registers the module and the slave server, publishes the program directory, writes the pages and
// then closes the tree a second time. A failed step ends the install with a message and leaves
// earlier steps in place, so a later run simply goes over them again. Uninstalling touches the
// registrations and the published value, and carries on after a failure so that as much as
// possible is removed.
const char kInstallHelp[] =
    "usage: tovrek-host install --root DIR [--group GROUP] [--module PATH]\n"
    "\n"
    "Registers the camera server module (its self-registration), publishes DIR as the install\n"
    "root (the program directory DIR/BIN as \"korRoot\"), and creates DIR/Data, DIR/PostBox,\n"
    "DIR/PostBox/Messages and DIR/Alarm with the images and pages of the alarm web tree, and\n"
    "DIR/help with the help pages of the setup windows. Registers tovrek-slave beside this\n"
    "program, the server through which the camera windows set up cameras of other computers.\n"
    "Run it again after moving the module; existing data is kept.\n"
    "\n"
    "The tree belongs to you and nobody else may write in it: its directories are 0700, or\n"
    "0750 with --group (set-group-id, so that pictures, index files, messages and pages,\n"
    "written 0640, belong to that group). An existing tree that others may write, or that\n"
    "belongs to someone else, is reported; what is yours is put right.\n"
    "\n"
    "  --root DIR     install root; no directory of its path may be named \"bin\" in any\n"
    "                 letter case, because the system cuts the install root there\n"
    "  --group GROUP  the group that may read the pictures, messages and pages (the web\n"
    "                 server's or the senders'); you must be a member\n"
    "  --module PATH  the module (default: ../lib/libtovrek.so beside this program, or\n"
    "                 server/libtovrek.so of the build tree)\n";

const char kUninstallHelp[] =
    "usage: tovrek-host uninstall [--module PATH]\n"
    "\n"
    "Unregisters the camera server module and the camera slave server and removes the\n"
    "published \"korRoot\". Pictures, logs, messages, pages and camera settings are kept.\n"
    "\n"
    "  --module PATH  the module to unregister (default: the registered one)\n";

// Masks off the file type bits that stat puts in the same field, so a directory's 040755 prints as
// "0755" and a set-group-id one as "2750".
std::string OctalMode(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// An owner without an account entry, as on files from another machine, is shown by number, for
// example "uid 1005".
std::string UserName(uid_t uid) {
    const passwd *entry = ::getpwuid(uid);
    return entry != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

// The group named (or numbered) by text, for the tree; false with *error when there is none.
bool ResolveGroup(const std::string &text, gid_t *gid, std::string *error) {
    // The name lookup comes first, so a group whose name consists of digits wins over the group
    // with that number.
    if (const group *entry = ::getgrnam(text.c_str())) {
        *gid = entry->gr_gid;
        return true;
    }
    // At most nine digits are taken: 999999999 still fits a 32-bit gid, and std::stoul can neither
    // throw nor overflow. The number need not belong to an existing group.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
        text.size() < 10) {
        *gid = static_cast<gid_t>(std::stoul(text));
        return true;
    }
    *error = "no group named '" + text + "'";
    return false;
}

// Makes the install tree ours and closed to others: every directory `directoryMode` with the
// group (when given), every file without write access for others and without any access for
// those the directory mode leaves out. Links are never followed. What belongs to someone else
// cannot be put right here: it is reported and fails the install, because whoever owns a
// directory of the tree can plant links where the cameras write.
class InstallTree {
public:
    // quiet: the pass after our own writes, which has nothing to report.
    InstallTree(std::optional<gid_t> sharedGroup, bool quietPass)
        : group(sharedGroup), quiet(quietPass) {}

    // Creates the missing directories, then walks the whole tree from the root and corrects modes
    // and groups. Problems are gathered during the walk and printed together, so one run shows all
    // that it found; a single one makes the result false. Running it on a finished tree changes
    // nothing.
    bool Prepare(const std::string &root, std::string *error) {
        namespace fs = std::filesystem;
        // The error code keeps create_directories from throwing. Its value is not looked at,
        // because a missing parent makes the mkdir of the root below fail, and that failure is
        // reported.
        std::error_code code;
        const fs::path parent = fs::path(root).parent_path();
        fs::create_directories(parent, code);
        WarnAboutAncestors(parent);
        // Parents stand before their children in this list, since mkdir creates one level only;
        // the empty string is the root itself.
        for (const char *relative : {"", "/Data", "/PostBox", "/PostBox/Messages", "/Alarm"}) {
            const std::string dir = root + relative;
            // A new directory starts at 0700, so it is never open to others before the walk gives
            // it its final mode. EEXIST is accepted so that the install can be repeated.
            if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
                *error = "cannot create " + dir + ": " + std::strerror(errno);
                return false;
            }
        }
        Visit(root, 0);
        for (const std::string &problem : problems) {
            std::cerr << "tovrek-host install: " << problem << "\n";
        }
        if (!problems.empty()) {
            *error = "the install tree " + root +
                     " is not safe for the cameras' evidence (see above); give it to the user "
                     "who runs the host (chown -R) or choose another --root";
            return false;
        }
        return true;
    }

private:
    // The leading 2 is the set-group-id bit: files created later in such a directory inherit its
    // group instead of the creator's primary group.
    mode_t DirectoryMode() const { return group ? 02750 : 0700; }
    mode_t FileMask() const { return group ? 0750 : 0700; }

    // Checks one entry, corrects it, then descends into it if it is a directory. An entry that
    // cannot be accepted is recorded and not entered, so a foreign subtree gives one line rather
    // than one for each file in it.
    void Visit(const std::string &path, int depth) {
        // The root itself may be reached through a link of the administrator's; nothing below.
        struct stat st {};
        // An entry that cannot be examined, for instance because it vanished after the listing, is
        // skipped without a problem being recorded.
        if ((depth == 0 ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            problems.push_back(path + " is a symbolic link; the tree must hold none");
            return;
        }
        // The effective user counts, because chmod and the new directories act with its identity.
        // Even root is refused a tree that belongs to another user.
        if (st.st_uid != ::geteuid()) {
            problems.push_back(path + " belongs to " + UserName(st.st_uid) + ", not to you (" +
                               UserName(::geteuid()) + ")");
            return;
        }
        const bool directory = S_ISDIR(st.st_mode);
        const mode_t have = st.st_mode & 07777;
        // A directory gets a fixed mode, while a file only ever loses bits: 0666 becomes 0640 with
        // a group and 0600 without one, and a file at 0600 stays as it is. The mask also drops
        // set-user-id and set-group-id from files.
        const mode_t want = directory ? DirectoryMode() : (have & FileMask() & ~mode_t{0022});
        if (group && st.st_gid != *group) {
            // An owner of -1 leaves the owner unchanged. An unprivileged user can hand files only
            // to a group they belong to, which is why the help asks for membership.
            if (::chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
                problems.push_back("cannot give " + path +
                                   " to the group: " + std::strerror(errno));
                return;
            }
            // Changing the group clears the set-group-id bit: the mode below puts it back.
            ::lstat(path.c_str(), &st);
        }
        // Compares against the mode as read again after a change of group, whereas `have` keeps
        // the mode found at first, which is the one the message should show.
        if ((st.st_mode & 07777) != want) {
            if (::chmod(path.c_str(), want) != 0) {
                problems.push_back("cannot change the mode of " + path + ": " +
                                   std::strerror(errno));
                return;
            }
            // A new tree is not worth a line; a tree that was open to others is.
            if (!quiet && (have & ~want & 0077) != 0) {
                std::cout << "fixed " << path << ": mode " << OctalMode(have) << " -> "
                          << OctalMode(want) << "\n";
            }
        }
        // The depth limit bounds the recursion. A directory beyond it still has its own mode
        // corrected, but its contents are not visited.
        if (!directory || depth > 64) {
            return;
        }
        std::error_code code;
        // Listing comes after the chmod, so a directory that its owner could not read before can
        // be read now. With the error code, one that cannot be opened yields an empty range
        // instead of an exception.
        for (const auto &entry : std::filesystem::directory_iterator(path, code)) {
            Visit(entry.path().string(), depth + 1);
        }
    }

    // Whoever may write a directory above the root can move the whole tree aside and put
    // their own in its place; nothing here can change that, so it is only said.
    static void WarnAboutAncestors(const std::filesystem::path &start) {
        for (std::filesystem::path dir = start; !dir.empty(); dir = dir.parent_path()) {
            struct stat st {};
            // Write access for group or others is enough for a warning, unless the sticky bit is
            // set: in a directory such as /tmp with mode 1777, others cannot rename or remove what
            // is not theirs.
            if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 0022) != 0 &&
                (st.st_mode & S_ISVTX) == 0) {
                std::cerr << "tovrek-host install: warning: " << dir.string()
                          << " may be written by others, who could replace the install tree\n";
            }
            // The parent path of "/" is "/" again, so without this check the loop would never end
            // for an absolute path.
            if (dir == dir.root_path()) {
                break;
            }
        }
    }

    std::optional<gid_t> group;
    bool quiet;
    // Filled by the walk and read once it is over. The list is never cleared, so each pass uses an
    // object of its own.
    std::vector<std::string> problems;
};

// Loads the module and runs one of its registration entry points.
bool CallRegistrationEntry(const std::string &modulePath, const char *entry, std::string *error) {
    // RTLD_NOW resolves every symbol here, so a module with a missing dependency fails with a
    // message instead of halfway through its registration. RTLD_LOCAL keeps its symbols away from
    // libraries loaded later.
    void *module = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        *error = std::string("cannot load ") + modulePath + ": " + ::dlerror();
        return false;
    }
    auto function = reinterpret_cast<DllRegisterServerFunction>(::dlsym(module, entry));
    if (function == nullptr) {
        *error = modulePath + " has no " + entry;
        return false;
    }
    // Only S_OK counts as success; other codes are treated as failure, even those such as S_FALSE
    // that COM regards as successful.
    const HRESULT hr = function();
    // The module stays loaded until this short command ends: it keeps per-process state (its
    // registry connection) for the life of the process, which an early unload would strand.
    if (hr != S_OK) {
        char text[96];
        std::snprintf(text, sizeof text, "%s failed: 0x%08X", entry, static_cast<unsigned>(hr));
        *error = text;
        return false;
    }
    return true;
}

}  // namespace

// The camera slave server beside this program: the camera windows and `cameras find-remote`
// start it through the COM layer to reach the cameras of other computers.
platform::LocalServerClassRegistration CameraSlaveRegistration() {
    return {platform::CLSID_CameraSlave, "tovrek camera slave",
            ProgramDirectory() + "/tovrek-slave"};
}

// Arguments are checked in full before anything is written, so a usage error leaves disk and
// registry as they were. After that the order matters: the tree must be accepted before the module
// is registered, and the program directory is published only once the registration has succeeded.
int InstallCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kInstallHelp;
        return kExitOk;
    }
    ParsedArgs parsed(args, {}, {"root", "module", "group"});
    parsed.ExpectPositional(0, 0);
    if (!parsed.Value("root") || parsed.Value("root")->empty()) {
        throw UsageError("--root DIR is required");
    }
    const std::string root = AbsolutePath(*parsed.Value("root"));
    const std::string binDirectory = root + "/BIN";
    // Does the system's own cut in advance and requires the same root back. With --root
    // /opt/bin/cams the program directory is /opt/bin/cams/BIN, the first match is the earlier
    // "/bin", and the result would be /opt.
    if (system::InstallRootOf(binDirectory) != root) {
        throw UsageError("the install root " + root +
                         " contains \"/bin\" as a directory (in some letter case): the system "
                         "finds the install root by cutting the program directory " +
                         binDirectory + " at its first \"/BIN\" directory, which would give " +
                         system::InstallRootOf(binDirectory) + "; choose a directory without it");
    }
    std::optional<gid_t> group;
    if (parsed.Value("group")) {
        gid_t gid = 0;
        std::string problem;
        if (!ResolveGroup(*parsed.Value("group"), &gid, &problem)) {
            throw UsageError("--group: " + problem);
        }
        group = gid;
    }
    // A length equal to MAX_PATH is refused too, because that limit includes the terminating null
    // character.
    if (binDirectory.size() >= MAX_PATH) {
        throw UsageError("the install root is too long (the program directory " + binDirectory +
                         " must stay below " + std::to_string(MAX_PATH) + " characters)");
    }
    // Made absolute because dlopen searches the library directories for a name without a slash
    // instead of looking in the current directory.
    const std::string module = AbsolutePath(parsed.Value("module").value_or(DefaultModulePath()));
    if (::access(module.c_str(), R_OK) != 0) {
        std::cerr << "tovrek-host install: the module " << module
                  << " does not exist; build it or give --module PATH\n";
        return kExitFailure;
    }

    std::string error;
    // The second call runs only if the first accepted the tree, so nothing more is created in a
    // tree that others control.
    if (!InstallTree(group, false).Prepare(root, &error) ||
        !CreateInstallDirectories(root, &error)) {
        std::cerr << "tovrek-host install: " << error << "\n";
        return kExitFailure;
    }
    if (!CallRegistrationEntry(module, "DllRegisterServer", &error)) {
        std::cerr << "tovrek-host install: " << error
                  << "\ntovrek-host install: the module is not registered: the machine's "
                     "settings could not be written (no write access, or the disk is full?)\n";
        return kExitFailure;
    }
    const platform::LocalServerClassRegistration slave = CameraSlaveRegistration();
    // A missing slave server is only reported and the install goes on, since local cameras work
    // without it. If it is present but cannot be registered, the install fails.
    if (::access(slave.programPath.c_str(), X_OK) != 0) {
        std::cerr << "tovrek-host install: the camera slave server " << slave.programPath
                  << " is missing; cameras of other computers cannot be set up until it is "
                     "installed beside tovrek-host\n";
    } else if (platform::RegisterLocalServerClass(slave) != S_OK) {
        std::cerr << "tovrek-host install: the camera slave server is not registered: the "
                     "machine's settings could not be written\n";
        return kExitFailure;
    }
    if (!system::PublishBinDirectory(binDirectory)) {
        std::cerr << "tovrek-host install: the install root is not published: the machine's "
                     "settings refused \"korRoot\" (no write access, or the disk is full?)\n";
        return kExitFailure;
    }
    PublishWebTree(root);
    if (!InstallHelpPages(root, &error)) {
        std::cerr << "tovrek-host install: " << error << "\n";
        return kExitFailure;
    }
    // What the pages need was written with the umask's modes: closed like the rest.
    if (!InstallTree(group, true).Prepare(root, &error)) {
        std::cerr << "tovrek-host install: " << error << "\n";
        return kExitFailure;
    }
    std::cout << "registered " << RegisteredModulePath() << "\n"
              << "install root " << root << "\n"
              << "published in the settings store as \"korRoot\" = " << binDirectory
              << " (a program directory by name only: the system takes the install root from "
                 "the part before \"BIN\"; it need not exist)\n";
    // Reads the root back the way the rest of the system will. A different answer gives a note,
    // not a failure, because the registration itself has succeeded.
    const std::string found = system::InstallRoot();
    if (found != root) {
        std::cout << "note: another component of the product is registered; the system uses "
                     "the install root "
                  << found << "\n";
    }
    std::cout << "next: tovrek-host devices, then tovrek-host cameras add --device NAME\n";
    return kExitOk;
}

// Works through the module, the slave server and the published value independently: a failure sets
// the exit code and the next part is still tried.
int UninstallCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kUninstallHelp;
        return kExitOk;
    }
    ParsedArgs parsed(args, {}, {"module"});
    parsed.ExpectPositional(0, 0);
    // Without --module, the path comes from the registration itself, so a module that was
    // installed from another place is still found.
    std::string module = parsed.Value("module").value_or(RegisteredModulePath());
    // Read before the published value is deleted below; afterwards the closing message could no
    // longer name the directory.
    const std::string root = system::InstallRoot();
    int result = kExitOk;
    // Nothing registered is not an error, so uninstalling twice still succeeds as far as the
    // module is concerned.
    if (module.empty()) {
        std::cout << "the camera server module is not registered\n";
    } else {
        std::string error;
        if (CallRegistrationEntry(AbsolutePath(module), "DllUnregisterServer", &error)) {
            std::cout << "unregistered " << module << "\n";
        } else {
            std::cerr << "tovrek-host uninstall: " << error << "\n";
            result = kExitFailure;
        }
    }
    if (platform::UnregisterLocalServerClass(CameraSlaveRegistration()) != S_OK) {
        std::cerr << "tovrek-host uninstall: the camera slave server's registration could not "
                     "be removed\n";
        result = kExitFailure;
    }
    platform::UniqueHkey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, system::kUninstallKey, 0, KEY_ALL_ACCESS, key.Out()) ==
        ERROR_SUCCESS) {
        const LONG deleted = RegDeleteValueA(key.Get(), system::kInstallRootValue);
        key.Reset();
        // A value that is already absent counts as removed; only other errors change the exit
        // code.
        if (deleted != ERROR_SUCCESS && deleted != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
            std::cerr << "tovrek-host uninstall: \"korRoot\" could not be removed: the "
                         "machine's settings could not be written\n";
            result = kExitFailure;
        }
    }
    if (!root.empty()) {
        std::cout << "data kept in " << root << "\n";
    }
    return result;
}

}  // namespace tovrek::host
