// tovrek-host setup: the camera list on the desktop, opened as the host's Edit opens it. A
// running host is asked to release its cameras while the list is open and to start them again
// when it closes.
#include <sys/stat.h>

#include <iostream>
#include <string>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/host_paths.h"
#include "host/tovrek-host/run/control_channel.h"
#include "platform/com/com_base.h"
#include "platform/windowing/display.h"
#include "server/icam.h"
#include "system/settings_store.h"

namespace tovrek::host {

namespace {

constexpr char kSetupHelp[] =
    "usage: tovrek-host setup\n"
    "\n"
    "Opens the \"Cameras setup\" window on the desktop: the configured cameras, Find (adds\n"
    "every capture device of this computer), Setup (the camera's settings beside its live\n"
    "picture) and Delete. Changes are stored at once (Find, Delete) or by the setup's OK.\n"
    "\n"
    "When a tovrek-host is running, it is asked to release its cameras once the window is\n"
    "open (the list stays read-only with the wait cursor until then) and to start them again\n"
    "when the window closes. F1 in a window opens its help page in the browser.\n"
    "\n"
    "Needs a display (DISPLAY or WAYLAND_DISPLAY); QT_QPA_PLATFORM=offscreen draws the window\n"
    "where nobody sees it.\n";

// Both gates of the global record open for the time of the dialog, as Edit asks; their former
// values come back afterwards.
class OpenSetupGates {
public:
    OpenSetupGates() {
        if (store.LockAndLoadGlobal() == system::RecordState::kUnreadable) {
            store.ReleaseGlobal();
            return;
        }
        formerA = store.Global().setupGateA;
        formerB = store.Global().setupGateB;
        store.Global().setupGateA = 1;
        store.Global().setupGateB = 1;
        opened = store.SaveAndUnlockGlobal();
    }
    ~OpenSetupGates() {
        // Nothing was opened (the record could not be read or stored): nothing to close, and
        // the record's lock is not held here, so it must not be released either.
        if (!opened) {
            return;
        }
        if (store.LockAndLoadGlobal() == system::RecordState::kUnreadable) {
            store.ReleaseGlobal();
            return;
        }
        store.Global().setupGateA = formerA;
        store.Global().setupGateB = formerB;
        if (!store.SaveAndUnlockGlobal()) {
            std::cerr << "tovrek-host setup: the setup gates could not be closed again\n";
        }
    }
    OpenSetupGates(const OpenSetupGates &) = delete;
    OpenSetupGates &operator=(const OpenSetupGates &) = delete;
    bool Opened() const { return opened; }

private:
    system::SettingsStore store;
    int32_t formerA = 0;
    int32_t formerB = 0;
    bool opened = false;
};

off_t FileSize(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// What the camera server wrote to the error log about the setup since offset.
std::string SetupProblems(const std::string &errorLog, off_t offset) {
    FILE *file = std::fopen(errorLog.c_str(), "rb");
    if (file == nullptr) {
        return std::string();
    }
    std::string problems;
    if (::fseeko(file, offset, SEEK_SET) == 0) {
        char line[4096];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            if (std::string(line).find("The camera setup") != std::string::npos) {
                problems += line;
            }
        }
    }
    std::fclose(file);
    return problems;
}

}  // namespace

int SetupCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kSetupHelp;
        return kExitOk;
    }
    ParsedArgs(args, {}, {}).ExpectPositional(0, 0);
    if (!platform::DisplayAvailable()) {
        std::cerr << "tovrek-host setup: " << platform::NoDisplayText("The camera setup") << "\n";
        return kExitFailure;
    }
    const std::string installRoot = RequireInstallRoot();
    if (installRoot.empty()) {
        return kExitFailure;
    }
    OpenSetupGates gates;
    if (!gates.Opened()) {
        std::cerr << "tovrek-host setup: the settings store refuses the setup gates; nothing "
                     "opened\n";
        return kExitFailure;
    }
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ComPtr<server::ICAM> cam;
    const HRESULT created = CoCreateInstance(server::CLSID_CAM, nullptr, CLSCTX_INPROC_SERVER,
                                             server::IID_ICAM, cam.PutVoid());
    if (FAILED(created) || !cam) {
        std::cerr << "tovrek-host setup: the camera server cannot be created; is it installed? "
                     "run 'tovrek-host install --root DIR'\n";
        if (SUCCEEDED(init)) {
            CoUninitialize();
        }
        return kExitFailure;
    }

    std::string reply;
    const bool hostRunning = SendControlRequest("release", &reply);
    if (hostRunning) {
        std::cout << reply << std::flush;
    }
    const std::string errorLog = installRoot + "/Data/Error.log";
    const off_t logged = FileSize(errorLog);
    cam->Edit();
    const std::string problems = SetupProblems(errorLog, logged);
    cam.Reset();
    // The module is not unloaded: the process ends right after, and the module (with the user
    // interface library it loaded) keeps per-process state for the life of the process.
    if (SUCCEEDED(init)) {
        CoUninitialize();
    }

    int code = kExitOk;
    if (hostRunning) {
        if (SendControlRequest("restart", &reply)) {
            std::cout << reply;
        } else {
            std::cerr << "tovrek-host setup: the running host could not be asked to start its "
                         "cameras again: "
                      << reply << "\n";
            code = kExitFailure;
        }
    }
    if (!problems.empty()) {
        std::cerr << "tovrek-host setup: the camera list was not shown:\n" << problems;
        code = kExitFailure;
    }
    return code;
}

}  // namespace tovrek::host
