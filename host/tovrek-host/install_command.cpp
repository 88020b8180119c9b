// install and uninstall: the module's self-registration, the published program directory and
// the directories the pages need.
#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>

#include "host/tovrek-host/cli.h"
#include "host/tovrek-host/commands.h"
#include "host/tovrek-host/web_tree.h"
#include "platform/com/com_base.h"
#include "platform/registry/registry.h"
#include "server/icam.h"
#include "system/install_paths.h"

namespace host {
namespace {

const char kInstallHelp[] =
    "usage: tovrek-host install --root DIR [--module PATH]\n"
    "\n"
    "Registers the camera server module (its self-registration), publishes DIR as the install\n"
    "root (the program directory DIR/BIN as \"korRoot\"), and creates DIR/Data, DIR/PostBox,\n"
    "DIR/PostBox/Messages and DIR/Alarm with the images and pages of the alarm web tree.\n"
    "Run it again after moving the module; existing data is kept.\n"
    "\n"
    "  --root DIR     install root; its path must not contain \"/bin\" in any letter case,\n"
    "                 because the system cuts the install root at the first \"/BIN\"\n"
    "  --module PATH  the module (default: ../lib/libtovrek.so beside this program, or\n"
    "                 server/libtovrek.so of the build tree)\n";

const char kUninstallHelp[] =
    "usage: tovrek-host uninstall [--module PATH]\n"
    "\n"
    "Unregisters the camera server module and removes the published \"korRoot\". Pictures,\n"
    "logs, messages, pages and camera settings are kept.\n"
    "\n"
    "  --module PATH  the module to unregister (default: the registered one)\n";

// Keeps the length unchanged, so an offset found in the uppercased copy is also valid in the
// original string; InstallCommand relies on this when it cuts binDirectory.
std::string Upper(std::string text) {
    for (char &c : text) {
        // The cast to unsigned char is required: toupper is undefined for negative values, which a
        // plain char can hold for non-ASCII bytes in a path.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Loads the module and runs one of its registration entry points.
bool CallRegistrationEntry(const std::string &modulePath, const char *entry, std::string *error) {
    // RTLD_NOW resolves the module's undefined functions here, so a missing one is reported as a
    // load error instead of ending the process halfway through registration.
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
    const HRESULT hr = function();
    // The module stays loaded until this short command ends: it keeps per-process state (its
    // registry connection) for the life of the process, which an early unload would strand.
    if (hr != S_OK) {
        // The longest entry name passed in this file, DllUnregisterServer, gives 38 characters
        // plus the terminator, so 96 bytes leave ample room; snprintf would cut anything longer.
        char text[96];
        std::snprintf(text, sizeof text, "%s failed: 0x%08X", entry, static_cast<unsigned>(hr));
        *error = text;
        return false;
    }
    return true;
}

}  // namespace

// Reads the unnamed value of the class's InprocServer32 key. Every query failure becomes an empty
// string, which UninstallCommand takes to mean that nothing is registered.
std::string RegisteredModulePath() {
    char buffer[MAX_PATH] = {};
    // In and out parameter: it carries the buffer's capacity into the query and must be set before
    // the call.
    LONG size = sizeof buffer;
    const std::string key = "CLSID\\" + GuidToString(CLSID_CAM) + "\\InprocServer32";
    if (RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), buffer, &size) != ERROR_SUCCESS) {
        return std::string();
    }
    return buffer;
}

// Prints the hint but does not stop the command: the caller must test for an empty result and exit
// by itself.
std::string RequireInstallRoot() {
    const std::string root = InstallRoot();
    if (root.empty()) {
        std::cerr << "tovrek-host: no install root is published; run 'tovrek-host install "
                     "--root DIR' first\n";
    }
    return root;
}

// Argument errors are thrown as UsageError before anything is changed. After that the steps run in
// order and the first reported failure ends the command, with nothing here rolling back the steps
// already done.
int InstallCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kInstallHelp;
        return kExitOk;
    }
    ParsedArgs parsed(args, {}, {"root", "module"});
    parsed.ExpectPositional(0, 0);
    if (!parsed.Value("root") || parsed.Value("root")->empty()) {
        throw UsageError("--root DIR is required");
    }
    const std::string root = AbsolutePath(*parsed.Value("root"));
    const std::string binDirectory = root + "/BIN";
    // Tests root rather than binDirectory, which always contains "/BIN". The match is on a prefix
    // of a name, not a whole one: /srv/Binder/tovrek is refused because the cut at offset 4 would
    // give /srv.
    if (Upper(root).find("/BIN") != std::string::npos) {
        throw UsageError("the install root " + root +
                         " contains \"/bin\" (in some letter case): the system finds the "
                         "install root by cutting the program directory " +
                         binDirectory + " at its first \"/BIN\", which would give " +
                         binDirectory.substr(0, Upper(binDirectory).find("/BIN")) +
                         "; choose a directory without it");
    }
    // Equality is refused too, since a buffer of MAX_PATH characters also needs the terminating
    // null. With "/BIN" appended, the longest accepted root has MAX_PATH - 5 characters.
    if (binDirectory.size() >= MAX_PATH) {
        throw UsageError("the install root is too long (the program directory " + binDirectory +
                         " must stay below " + std::to_string(MAX_PATH) + " characters)");
    }
    const std::string module = AbsolutePath(parsed.Value("module").value_or(DefaultModulePath()));
    // Checked ahead of CreateInstallDirectories so that a mistyped module path does not leave a
    // new directory tree behind.
    if (::access(module.c_str(), R_OK) != 0) {
        std::cerr << "tovrek-host install: the module " << module
                  << " does not exist; build it or give --module PATH\n";
        return kExitFailure;
    }

    std::string error;
    if (!CreateInstallDirectories(root, &error)) {
        std::cerr << "tovrek-host install: " << error << "\n";
        return kExitFailure;
    }
    if (!CallRegistrationEntry(module, "DllRegisterServer", &error)) {
        std::cerr << "tovrek-host install: " << error << "\n";
        return kExitFailure;
    }
    // Comes after registration, so a module that fails to load or register never gets its program
    // directory published by this run.
    if (!PublishBinDirectory(binDirectory)) {
        std::cerr << "tovrek-host install: the registry refused \"korRoot\" (no write access to "
                     "the machine's settings?)\n";
        return kExitFailure;
    }
    PublishWebTree(root);
    // The path is read back from the registry, so the output shows what registration actually
    // stored rather than what was asked for.
    std::cout << "registered " << RegisteredModulePath() << "\n"
              << "install root " << root << " (korRoot = " << binDirectory << ")\n";
    // InstallRoot is asked again because its answer can differ from the root just published; that
    // case only prints a note and still counts as success.
    const std::string found = InstallRoot();
    if (found != root) {
        std::cout << "note: another component of the product is registered; the system uses "
                     "the install root "
                  << found << "\n";
    }
    std::cout << "next: tovrek-host devices, then tovrek-host cameras add --device NAME\n";
    return kExitOk;
}

int UninstallCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kUninstallHelp;
        return kExitOk;
    }
    ParsedArgs parsed(args, {}, {"module"});
    parsed.ExpectPositional(0, 0);
    // An explicit --module wins over the registered path. The lookup has to happen before the
    // unregister call, which may remove the entry it reads.
    std::string module = parsed.Value("module").value_or(RegisteredModulePath());
    // Read before the value is deleted below, because the closing message still needs the path.
    const std::string root = InstallRoot();
    int result = kExitOk;
    if (module.empty()) {
        std::cout << "the camera server module is not registered\n";
    } else {
        std::string error;
        if (CallRegistrationEntry(AbsolutePath(module), "DllUnregisterServer", &error)) {
            std::cout << "unregistered " << module << "\n";
        } else {
            std::cerr << "tovrek-host uninstall: " << error << "\n";
            // Only records the failure and carries on, so the published root is removed even when
            // the module can no longer be loaded.
            result = kExitFailure;
        }
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_ALL_ACCESS, &key) ==
        ERROR_SUCCESS) {
        // Deletes just this one value; the key itself and any other values in it stay.
        RegDeleteValueA(key, kInstallRootValue);
        RegCloseKey(key);
    }
    if (!root.empty()) {
        std::cout << "data kept in " << root << "\n";
    }
    return result;
}

}  // namespace host
