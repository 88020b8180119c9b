// tovrek-host view N: the live picture of camera N in a preview window, read from the frames a
// running host publishes. The window comes from libtovrek_ui.so, loaded only here, so the
// command line never loads Qt for anything else.
#include <dlfcn.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/host_paths.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"
#include "platform/windowing/display.h"
#include "system/object_names.h"
#include "system/os_version.h"

namespace tovrek::host {

namespace {

constexpr char kUiLibraryName[] = "libtovrek_ui.so";
constexpr char kPreviewEntry[] = "TovrekUiRunPreview";
using PreviewEntry = int (*)(int);

// Beside the module the host would load, else the dynamic loader's search.
std::string UiLibraryBesideModule() {
    std::string module = RegisteredModulePath();
    if (module.empty()) {
        module = DefaultModulePath();
    }
    const size_t slash = module.rfind('/');
    return slash == std::string::npos ? kUiLibraryName
                                      : module.substr(0, slash + 1) + kUiLibraryName;
}

}  // namespace

int ViewCommand(const Args &args) {
    if (args.size() != 1 || args[0] == "--help" || args[0].empty() ||
        args[0].find_first_not_of("0123456789") != std::string::npos || args[0].size() > 9) {
        std::cerr << "usage: tovrek-host view N\n"
                     "  shows camera N's live picture as the running host publishes it; close "
                     "the window to end\n";
        return args.size() == 1 && args[0] == "--help" ? 0 : 2;
    }
    const int camera = std::atoi(args[0].c_str());
    if (!platform::DisplayAvailable()) {
        std::cerr << "tovrek-host view: " << platform::NoDisplayText("The preview window") << "\n";
        return 1;
    }
    const std::string hostEventName =
        system::SharedObjectName(system::OsVersion(), system::kStateChangeEventName);
    // Only looked at, and closed at once: a view held open would keep the event, and with it
    // "the host is running", alive after the host ended.
    if (!platform::UniqueHandle(OpenEventA(SYNCHRONIZE, FALSE, hostEventName.c_str())).IsValid()) {
        std::cerr << "tovrek-host view: no host is running; the window shows the picture once "
                     "one runs the camera\n";
    }
    std::string path = UiLibraryBesideModule();
    void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        library = ::dlopen(kUiLibraryName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
    if (library == nullptr) {
        const char *why = ::dlerror();
        std::cerr << "tovrek-host view: the preview window cannot be loaded: "
                  << (why != nullptr ? why : path) << "\n";
        return 1;
    }
    auto entry = reinterpret_cast<PreviewEntry>(::dlsym(library, kPreviewEntry));
    if (entry == nullptr) {
        std::cerr << "tovrek-host view: " << path << " has no " << kPreviewEntry << "\n";
        return 1;
    }
    switch (entry(camera)) {
        case 0:
            return 0;
        case -2:
            std::cerr << "tovrek-host view: no camera " << camera << " is stored\n";
            return 1;
        default:
            std::cerr << "tovrek-host view: " << platform::NoDisplayText("The preview window")
                      << "\n";
            return 1;
    }
}

}  // namespace tovrek::host
