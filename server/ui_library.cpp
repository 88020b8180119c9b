// Loading the user interface library and running its camera list dialog.
#include "server/ui_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "alarm/logs.h"
#include "platform/windowing/display.h"

namespace tovrek::server {

namespace {

// Runs the camera list dialog out of a shared library that is opened only when the dialog is asked
// for. The factory hands out a runner without state of its own; its RunModal checks for a display,
// asks UiLibraryPath where the library is, opens it, looks up one entry point by name and calls
// it. A failure at one of these steps ends in an error-log line and a plain return, so the caller
// gets no result to check.
constexpr char kUiLibraryName[] = "libtovrek_ui.so";
constexpr char kCameraListEntry[] = "TovrekUiRunCameraList";
using CameraListEntry = int (*)();

class UiLibraryCameraListDialog final : public CameraListDialogRunner {
public:
    void RunModal() override {
        if (!platform::DisplayAvailable()) {
            alarm::ErrorLog().Write(platform::NoDisplayText("The camera setup").c_str());
            return;
        }
        const std::string path = UiLibraryPath();
        // Kept loaded: Qt's libraries cannot be unloaded and loaded again in one process.
        void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (library == nullptr) {
            // dlerror clears its message when read, so it is called once and the pointer kept; the
            // path stands in when it returns null.
            const char *why = ::dlerror();
            alarm::ErrorLog().Write(("The camera setup could not be loaded: " +
                                     std::string(why != nullptr ? why : path))
                                        .c_str());
            return;
        }
        auto entry = reinterpret_cast<CameraListEntry>(::dlsym(library, kCameraListEntry));
        if (entry == nullptr) {
            alarm::ErrorLog().Write(
                ("The camera setup could not be loaded: " + path + " has no " + kCameraListEntry)
                    .c_str());
            return;
        }
        // A negative result is reported as a missing display; other values are ignored.
        if (entry() < 0) {
            alarm::ErrorLog().Write(platform::NoDisplayText("The camera setup").c_str());
        }
    }
};

}  // namespace

std::string UiLibraryPath() {
    Dl_info info{};
    // Looking up this function's own address yields the file of the object it was linked into,
    // which for a loaded module is not the host program.
    if (::dladdr(reinterpret_cast<void *>(&UiLibraryPath), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::string beside = info.dli_fname;
        const size_t slash = beside.rfind('/');
        if (slash != std::string::npos) {
            // The slash is kept: /opt/a/mod.so gives /opt/a/libtovrek_ui.so.
            beside = beside.substr(0, slash + 1) + kUiLibraryName;
            struct stat st {};
            if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                return beside;
            }
        }
    }
    return kUiLibraryName;
}

std::unique_ptr<CameraListDialogRunner> MakeUiLibraryCameraListDialog() {
    return std::make_unique<UiLibraryCameraListDialog>();
}

}  // namespace tovrek::server
