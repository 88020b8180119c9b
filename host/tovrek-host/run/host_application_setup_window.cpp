// The host's side of a camera setup in another process: the cameras released while its window is
// open, and started again when it closes.
#include "host/tovrek-host/run/host_application.h"

#include "platform/windowing/windowing.h"
#include "system/object_names.h"

namespace tovrek::host {
namespace {

// How long a "release" waits for the setup's window.
constexpr auto kSetupWindowWait = std::chrono::seconds(30);
// How long the cameras wait for the setup's "restart" after its window is gone.
constexpr auto kSetupEndGrace = std::chrono::seconds(5);

}  // namespace

std::string HostApplication::ReleaseForSetup() {
    if (setupRelease != SetupRelease::kNone) {
        return "the running host's cameras are already released for a camera setup\n";
    }
    setupRelease = SetupRelease::kWaitingForWindow;
    setupWindowDeadline = Clock::now() + kSetupWindowWait;
    return "the running host releases its cameras once the camera setup window is open\n";
}

std::string HostApplication::RestartAfterSetup() {
    if (setupRelease == SetupRelease::kNone) {
        return "the running host's cameras were not released\n";
    }
    if (setupRelease == SetupRelease::kWaitingForWindow) {
        setupRelease = SetupRelease::kNone;
        return "the running host kept its cameras running\n";
    }
    // A second setup that ends first must not start the cameras under the first one.
    if (FindWindowA(nullptr, system::kCamerasSetupWindowTitle) != nullptr) {
        return "the running host keeps its cameras released while a camera setup window is "
               "open\n";
    }
    setupRelease = SetupRelease::kNone;
    // Reload starts what was on before the setup, from the records the setup stored.
    detectOn = detectBeforeSetup;
    previewOn = previewBeforeSetup;
    return RestartAllCameras();
}

// The setup's window is found by its title from any process. Once it is open the cameras are
// stopped, which tells the window (through the camera server) that the list may be edited;
// once it is gone they start again, also when the setup ended without saying so.
void HostApplication::FollowSetupWindow() {
    if (setupRelease == SetupRelease::kNone) {
        return;
    }
    const bool windowOpen = FindWindowA(nullptr, system::kCamerasSetupWindowTitle) != nullptr;
    if (setupRelease == SetupRelease::kWaitingForWindow) {
        if (windowOpen) {
            detectBeforeSetup = detectOn;
            previewBeforeSetup = previewOn;
            if (detectOn) {
                cam->StartDetect(0);
                detectOn = false;
            }
            if (previewOn) {
                cam->Preview(0);
                previewOn = false;
            }
            setupRelease = SetupRelease::kReleased;
            setupWindowGone = Clock::time_point{};
            display.Event("cameras released for the camera setup");
        } else if (Clock::now() >= setupWindowDeadline) {
            setupRelease = SetupRelease::kNone;
            display.Event("no camera setup window opened; the cameras keep running");
        }
    } else if (windowOpen) {
        setupWindowGone = Clock::time_point{};
    } else if (setupWindowGone == Clock::time_point{}) {
        setupWindowGone = Clock::now();
    } else if (Clock::now() - setupWindowGone >= kSetupEndGrace) {
        // The setup's own "restart" normally comes first; this starts the cameras after a
        // setup that ended without one.
        display.Event(RestartAfterSetup());
    }
}

}  // namespace tovrek::host
