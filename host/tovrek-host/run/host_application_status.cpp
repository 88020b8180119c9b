// What the host shows of itself: the status lines of the console, the 'status' reply and the
// web server's status.
#include "host/tovrek-host/run/host_application.h"

#include <unistd.h>

#include <cstdio>

#include "alarm/logs.h"
#include "host/tovrek-host/run/system_mode.h"
#include "system/latin1_text.h"

namespace tovrek::host {

// Builds the host's description of itself from the mode, the cameras, the services and the object
// namespace's lock. StatusLines makes pairs of a text to show and a key that tells plain output
// when the block has changed; StatusText joins the texts for the 'status' reply, and WebStatusNow
// gathers much the same facts as fields for the web server. ObserveNamespaceLock turns a running
// count of given-up lookups into episodes, which NamespaceLockLine then adds to both views. The
// lock line is only as fresh as the last ObserveNamespaceLock call.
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
    // The text is its own key, so a change of mode, detection, preview or check result repeats the
    // block.
    lines.push_back({header, header});
    // The count is part of this key too, so the block repeats whenever more lookups give up during
    // an episode.
    if (const std::string stalled = NamespaceLockLine(); !stalled.empty()) {
        lines.push_back({stalled, stalled});
    }
    if (cameras.empty()) {
        std::string hint = "no camera configured: tovrek-host cameras add --device NAME";
        lines.push_back({hint, hint});
    }
    // A service that does not exist gives an empty string and is skipped below. The web server
    // differs: without an object, the reason kept in webProblem is shown, if there is one.
    for (const std::string &service :
         {alarmDelivery ? alarmDelivery->StatusLine() : std::string(),
          homeLink ? homeLink->StatusLine() : std::string(),
          uploader ? uploader->StatusLine() : std::string(),
          retention ? retention->StatusLine() : std::string(),
          webServer            ? webServer->StatusLine()
          : webProblem.empty() ? std::string()
                               : "web server not listening: " + webProblem}) {
        if (!service.empty()) {
            lines.push_back({service, service});
        }
    }
    // One time for the whole loop, so that a camera's text and its key describe the same moment.
    const auto now = Clock::now();
    for (const auto &camera : cameras) {
        std::string state;
        if (!camera->enabled) {
            state = "disabled";
        } else if (!camera->present) {
            state = "device \"" + system::Latin1ToUtf8(camera->device) + "\" not connected";
        } else {
            state = camera->tracker.Describe(now) + " | pictures " +
                    std::to_string(camera->lastAlarmJpg + camera->lastTempJpg) + " | messages " +
                    std::to_string(camera->messages);
        }
        // Added whatever the state is, so a disabled or unconnected camera can show a health
        // problem as well.
        const std::string health = camera->health.Describe(now);
        if (!health.empty()) {
            state += " | " + health;
        }
        char rate[32];
        // The width of 4 keeps the columns steady: 12.5 gives "12.5 fps | " and 7.0 gives " 7.0
        // fps | ".
        std::snprintf(rate, sizeof rate, "%4.1f fps | ", camera->fps);
        const std::string title = camera->Title() + ": ";
        // Plain output repeats the block when a phase, the messages or a problem change, not
        // for every frame, picture or second counted.
        std::string key =
            camera->Title() + " " + PhaseName(camera->tracker.Current(now)) + " " +
            std::to_string(camera->messages) + " " + (camera->Running() ? "" : state) +
            (camera->health.NoFrames(now) ? " no frames " : " ") + camera->health.Problem();
        // A running camera going from 12.5 to 12.6 fps gets a new text under the same key. A
        // camera that is not running has its whole state in the key, so "disabled" turning into
        // "not connected" does repeat the block.
        lines.push_back({title + (camera->Running() ? rate : "") + state, key});
    }
    return lines;
}

// Uses the texts only; the keys matter just to output that repeats itself.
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
    // This is the mode asked for, with modeStored beside it to tell whether the store took it;
    // HomeStateNow reports the stored mode instead.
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
        shown.pictures = camera->lastAlarmJpg + camera->lastTempJpg;
        shown.messages = camera->messages;
        shown.problem = camera->health.Describe(now);
        status.cameras.push_back(std::move(shown));
    }
    for (const std::string &service : {NamespaceLockLine(),
                                       alarmDelivery ? alarmDelivery->StatusLine() : std::string(),
                                       uploader ? uploader->StatusLine() : std::string(),
                                       retention ? retention->StatusLine() : std::string()}) {
        if (!service.empty()) {
            status.services.push_back(service);
        }
    }
    return status;
}

namespace {

// An episode ends when no lookup has given up for this long: a stall costs each waiter the
// lookup's bound (2 s), so a lock still held shows again well within it.
constexpr auto kNamespaceStallQuiet = std::chrono::seconds(30);

}  // namespace

// Must be called again and again, also when nothing stalls: the end of an episode is noticed only
// by a call that finds no new stalls after the quiet time.
void HostApplication::ObserveNamespaceLock(Clock::time_point now) {
    const uint64_t count = platform::NamespaceLockStalls();
    // A namespace made afresh (the count went back) starts counting from there.
    const uint64_t added = count >= namespaceStalls ? count - namespaceStalls : count;
    namespaceStalls = count;
    if (added > 0) {
        // Zero means no episode is open, so only the first stall of an episode is logged; the sum
        // must therefore grow after this test.
        if (episodeStalls == 0) {
            const std::string text =
                "a lookup of the cameras' named objects gave up waiting for the object "
                "namespace's lock: a process of this user holds it (stopped, or hung); camera "
                "frames and alarms may be delayed until it lets go";
            alarm::ErrorLog().Write((kHostLogPrefix + text).c_str());
            display.Event(text);
        }
        episodeStalls += added;
        // Each new stall starts the quiet time again: with stalls seen at 0 s and 20 s, the
        // episode ends at 50 s at the earliest.
        lastNamespaceStall = now;
    } else if (episodeStalls > 0 && now - lastNamespaceStall >= kNamespaceStallQuiet) {
        const std::string text = "the object namespace's lock is free again after " +
                                 std::to_string(episodeStalls) + " lookup(s) gave up waiting";
        alarm::ErrorLog().Write((kHostLogPrefix + text).c_str());
        display.Event(text);
        // Cleared only after the text has used the sum. This also empties NamespaceLockLine and
        // lets the next stall be reported as a new episode.
        episodeStalls = 0;
    }
}

// The line stays through the quiet time, so it can still show for about 30 s after the last stall.
std::string HostApplication::NamespaceLockLine() const {
    if (episodeStalls == 0) {
        return std::string();
    }
    return "object namespace locked by another process: " + std::to_string(episodeStalls) +
           " lookup(s) gave up waiting";
}

}  // namespace tovrek::host
