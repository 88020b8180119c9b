// What the host shows of itself: the status lines of the console, the 'status' reply and the
// web server's status.
#include "host/tovrek-host/run/host_application.h"

#include <unistd.h>

#include <cstdio>

#include "host/tovrek-host/run/system_mode.h"
#include "system/latin1_text.h"

namespace tovrek::host {

std::vector<StatusLine> HostApplication::StatusLines() {
    std::vector<StatusLine> lines;
    const int32_t mode = systemMode;
    std::string header =
        "mode " + std::to_string(mode) +
        (modeStored ? " (" + DescribeMode(mode) + ")"
                    : " NOT STORED: the settings store refuses it, the camera server still "
                      "reads mode " +
                          std::to_string(storedMode) + "; retrying") +
        ", detection " + (detectOn ? "on" : "off") + ", preview " + (previewOn ? "on" : "off") +
        ", " + CheckText(observer.Check());
    lines.push_back({header, header});
    if (cameras.empty()) {
        std::string hint = "no camera configured: tovrek-host cameras add --device NAME";
        lines.push_back({hint, hint});
    }
    for (const std::string &service :
         {alarmDelivery ? alarmDelivery->StatusLine() : std::string(),
          uploader ? uploader->StatusLine() : std::string(),
          retention ? retention->StatusLine() : std::string(),
          webServer            ? webServer->StatusLine()
          : webProblem.empty() ? std::string()
                               : "web server not listening: " + webProblem}) {
        if (!service.empty()) {
            lines.push_back({service, service});
        }
    }
    const auto now = Clock::now();
    for (const auto &camera : cameras) {
        std::string state;
        if (!camera->enabled) {
            state = "disabled";
        } else if (!camera->present) {
            state = "device \"" + system::Latin1ToUtf8(camera->device) + "\" not connected";
        } else {
            state = camera->tracker.Describe(now) + " | pictures " +
                    std::to_string(camera->alarmPictures + camera->lastTempJpg) + " | messages " +
                    std::to_string(camera->messages);
        }
        const std::string health = camera->health.Describe(now);
        if (!health.empty()) {
            state += " | " + health;
        }
        char rate[32];
        std::snprintf(rate, sizeof rate, "%4.1f fps | ", camera->fps);
        const std::string title = camera->Title() + ": ";
        // Plain output repeats the block when a phase, the messages or a problem change, not
        // for every frame, picture or second counted.
        std::string key =
            camera->Title() + " " + PhaseName(camera->tracker.Current(now)) + " " +
            std::to_string(camera->messages) + " " + (camera->Running() ? "" : state) +
            (camera->health.NoFrames(now) ? " no frames " : " ") + camera->health.Problem();
        lines.push_back({title + (camera->Running() ? rate : "") + state, key});
    }
    return lines;
}

std::string HostApplication::StatusText() {
    std::string text = "tovrek-host running (pid " + std::to_string(::getpid()) +
                       "), install root " + installRoot + "\n";
    for (const StatusLine &line : StatusLines()) {
        text += line.text + "\n";
    }
    return text;
}

web::WebStatus HostApplication::WebStatusNow() {
    web::WebStatus status;
    status.mode = systemMode;
    status.modeText = DescribeMode(systemMode);
    status.modeStored = modeStored;
    status.detecting = detectOn;
    status.preview = previewOn;
    status.check = CheckText(observer.Check());
    const auto now = Clock::now();
    for (const auto &camera : cameras) {
        web::WebCameraStatus shown;
        shown.number = camera->number;
        shown.name = system::Latin1ToUtf8(camera->name);
        shown.running = camera->Running();
        shown.state = !camera->enabled ? "disabled"
                      : !camera->present
                          ? "device \"" + system::Latin1ToUtf8(camera->device) + "\" not connected"
                          : "running";
        shown.phase = PhaseName(camera->tracker.Current(now));
        shown.fps = camera->fps;
        shown.pictures = camera->alarmPictures + camera->lastTempJpg;
        shown.messages = camera->messages;
        shown.problem = camera->health.Describe(now);
        status.cameras.push_back(std::move(shown));
    }
    for (const std::string &service : {alarmDelivery ? alarmDelivery->StatusLine() : std::string(),
                                       uploader ? uploader->StatusLine() : std::string(),
                                       retention ? retention->StatusLine() : std::string()}) {
        if (!service.empty()) {
            status.services.push_back(service);
        }
    }
    return status;
}

}  // namespace tovrek::host
