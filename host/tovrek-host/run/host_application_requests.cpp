// The control requests (status, arm, disarm, mode, reload, release, restart) from the control
// socket and the web server, and the history line of each mode change.
#include "host/tovrek-host/run/host_application.h"

#include <sstream>

#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/run/system_mode.h"

namespace tovrek::host {

std::string HostApplication::Arm() {
    SetSystemMode(system::kModeRestart);
    cam->StartDetect(1);
    cam->ResetDetect();
    SetSystemMode(system::kModeArmed);
    detectOn = true;
    const auto now = Clock::now();
    int running = 0;
    for (const auto &camera : cameras) {
        if (camera->Running()) {
            camera->tracker.StartLeave(now);
            ++running;
        }
    }
    observer.Rebaseline();
    if (running == 0) {
        return NotStoredReply("armed (mode 3), but no camera is running\n");
    }
    return NotStoredReply("armed (mode 3): the leave time started on " + std::to_string(running) +
                          " camera(s)\n");
}

std::string HostApplication::Disarm() {
    // Stored first: switching detection off resets each camera's alarm state from the mode, so
    // a camera in a forced alarm (mode 4) comes out of it.
    SetSystemMode(system::kModeDisarmed);
    cam->StartDetect(0);
    detectOn = false;
    for (const auto &camera : cameras) {
        camera->tracker.Stop();
    }
    return NotStoredReply(std::string("disarmed (mode 1): detection is off") +
                          (previewOn ? ", live capture goes on\n" : "\n"));
}

std::string HostApplication::ApplyMode(int32_t mode) {
    // Mode 1 means detection off to this host (a restarted host does not start it); stored
    // without switching detection off, the running cameras would go on detecting.
    if (mode == system::kModeDisarmed) {
        return Disarm();
    }
    SetSystemMode(mode);
    cam->ResetDetect();
    const auto now = Clock::now();
    for (const auto &camera : cameras) {
        if (!detectOn || !camera->Running()) {
            continue;
        }
        if (mode == system::kModeArmed) {
            camera->tracker.EndEpisode();
        } else if (mode == system::kModeForceAlarm) {
            camera->tracker.ForceAlarm();
        } else {
            camera->tracker.StartLeave(now);
        }
    }
    observer.Rebaseline();
    std::string effect = mode == system::kModeArmed ? "the episode ended, the cameras stay armed"
                         : mode == system::kModeForceAlarm ? "the cameras are in the alarm phase"
                                                           : "the leave time restarts";
    if (!detectOn) {
        effect = "stored; detection is off";
    }
    return NotStoredReply("mode " + std::to_string(mode) + ": " + effect + "\n");
}

std::string HostApplication::HandleRequest(const std::string &request, uint32_t peerUid,
                                           const std::string &how) {
    TOVREK_CHECK_THREAD(hostThread);
    std::istringstream words(request);
    std::string verb;
    words >> verb;
    std::string argument;
    words >> argument;
    std::string extra;
    words >> extra;
    if (!extra.empty()) {
        return "error: unexpected '" + extra + "'\n";
    }
    // What happened up to now belongs to the episode before the request.
    Observe();
    std::string reply;
    // A change of the mode goes to the history log with who asked, so that the owner can see
    // what happened at night.
    std::string change;
    if (verb == "status" && argument.empty()) {
        return StatusText();
    } else if (verb == "arm" && argument.empty()) {
        reply = Arm();
        change = "armed (mode 3)";
    } else if (verb == "disarm" && argument.empty()) {
        reply = Disarm();
        change = "disarmed (mode 1)";
    } else if (verb == "reload" && argument.empty()) {
        reply = Reload();
    } else if (verb == "settings" && argument.empty()) {
        // After `comm set`: the home-automation link follows at once instead of at its next
        // periodic read; alarm delivery reads the record at each pass anyway.
        if (homeLink) {
            homeLink->ReadSettingsSoon();
        }
        return "the communication settings are read again\n";
    } else if (verb == "release" && argument.empty()) {
        reply = ReleaseForSetup();
    } else if (verb == "restart" && argument.empty()) {
        reply = RestartAfterSetup();
    } else if (verb == "mode" && !argument.empty()) {
        int32_t mode = 0;
        try {
            mode = static_cast<int32_t>(ParseInteger(argument, "mode", INT32_MIN, INT32_MAX));
        } catch (const UsageError &error) {
            return std::string("error: ") + error.what() + "\n";
        }
        if (!IsKnownMode(mode)) {
            return "error: mode must be " + KnownModesText() + ", got " + std::to_string(mode) +
                   "\n";
        }
        reply = ApplyMode(mode);
        change = "set mode " + std::to_string(mode) + " (" + DescribeMode(mode) + ")";
    } else {
        return "error: unknown request '" + request + "'\n";
    }
    ReportModeStore();
    std::string line = reply;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    display.Event(line);
    if (!change.empty() && !RecordModeChangeOrSay(change, peerUid, how)) {
        // First, so that the asking command and the web page see a failure; the change stands.
        reply = std::string("error: ") + kUnrecordedChange + "\n" + reply;
    }
    return reply;
}

}  // namespace tovrek::host
