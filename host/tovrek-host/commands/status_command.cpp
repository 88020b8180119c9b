// status: what the running host shows, asked over its control channel; without a running host
// the stored mode and cameras.
#include <iostream>
#include <string>

#include "host/tovrek-host/commands/commands.h"
#include "host/tovrek-host/common/camera_catalog.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/run/control_channel.h"
#include "host/tovrek-host/run/system_mode.h"
#include "system/settings_store.h"

namespace tovrek::host {
namespace {

// Prints a live status or a stored one, and lets the exit code tell them apart. The control
// request comes first: a reply goes to standard output with success, and a refusal goes to
// standard error with failure. Without either, the global record and the camera records are read
// from the settings store and printed, again with failure.
const char kStatusHelp[] =
    "usage: tovrek-host status\n"
    "\n"
    "Shows what the running host shows: the mode, detection, Check (1: all cameras ok; 0: a\n"
    "camera is in alarm or missing) and one line per camera.\n"
    "Exits with 1 when no host runs (the stored mode and cameras are shown then).\n";

}  // namespace

int StatusCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kStatusHelp;
        return kExitOk;
    }
    ParsedArgs(args, {}, {}).ExpectPositional(0, 0);
    std::string reply;
    bool refused = false;
    if (SendControlRequest("status", &reply, &refused)) {
        std::cout << reply;
        return kExitOk;
    }
    // A refusal must be handled before the fallback, which would otherwise claim that no host is
    // running. The reply then holds the reason.
    if (refused) {
        std::cerr << "tovrek-host status: " << reply << "\n";
        return kExitFailure;
    }
    system::SettingsStore store;
    const system::RecordState state = store.LockAndLoadGlobal();
    const int32_t mode = store.Global().systemMode;
    store.ReleaseGlobal();
    std::cout << "no tovrek-host is running\n";
    // A missing record is not reported as damaged: it takes the other branch, which prints the
    // mode the store holds after the load.
    if (state == system::RecordState::kDamaged || state == system::RecordState::kUnreadable) {
        std::cout << "the stored mode cannot be read: " << system::kSettingsRootKey
                  << system::kGlobalRecordKey << "\\" << system::kGlobalRecordValue
                  << " is damaged\n";
    } else {
        std::cout << "stored mode " << mode << " (" << DescribeMode(mode) << ")\n";
    }
    PrintCameraLines(std::cout, LoadStoredCameras());
    return kExitFailure;
}

}  // namespace tovrek::host
