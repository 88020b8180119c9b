// The running host's reading of the alarm episodes from the files, logs and PostBox the camera
// server writes, and the event lines it shows for them.
#include "host/tovrek-host/run/episode_observer.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/tovrek-host/common/web_tree.h"
#include "host/tovrek-host/run/event_watcher.h"
#include "host/tovrek-host/run/status_display.h"
#include "server/icam.h"

namespace tovrek::host {
namespace {

namespace fs = std::filesystem;

// Check and the presence test enumerate the devices: not at every refresh.
constexpr auto kCheckInterval = std::chrono::seconds(2);
constexpr auto kPresenceInterval = std::chrono::seconds(5);
constexpr auto kPagesInterval = std::chrono::seconds(5);

size_t CountFiles(const fs::path &dir, const std::string &suffix, size_t nameLength = 0) {
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            (nameLength == 0 || name.size() == nameLength) && it->is_regular_file(error)) {
            ++count;
        }
    }
    return count;
}

// The camera an alarm message names: "KORVA Alarm 14:03:22 UTC June 05 2004 <name>, first alarm
// picture = ...". Empty when the text has another form.
std::string MessageCameraName(const std::string &text) {
    size_t at = text.find(" UTC ");
    // The blanks after "UTC", the month, the day and the year: the name follows the last.
    for (int word = 0; word < 4 && at != std::string::npos; ++word) {
        at = text.find(' ', at + 1);
    }
    const size_t end = text.find(", first alarm picture = ");
    if (at == std::string::npos || end == std::string::npos || end <= at) {
        return std::string();
    }
    return text.substr(at + 1, end - at - 1);
}

// The camera a history line confirms an alarm of: "<stamp>Alarm <name>, first alarm picture =
// NNNNNNNN.jpg". Empty for other lines.
std::string AlarmHistoryCameraName(const std::string &line) {
    const std::string text = LogLineText(line);
    const std::string kAlarm = "Alarm ";
    const size_t end = text.rfind(", first alarm picture = ");
    if (text.compare(0, kAlarm.size(), kAlarm) != 0 || end == std::string::npos ||
        end < kAlarm.size()) {
        return std::string();
    }
    return text.substr(kAlarm.size(), end - kAlarm.size());
}

}  // namespace

EpisodeObserver::EpisodeObserver(StatusDisplay &statusDisplay, const EventWatcher &eventWatcher,
                                 const std::vector<std::unique_ptr<HostCamera>> &hostCameras)
    : display(statusDisplay), watcher(eventWatcher), cameras(hostCameras) {}

void EpisodeObserver::Start(const std::string &root) {
    installRoot = root;
    history.Open(installRoot + "/Data/History.log", LogFollower::From::kEnd);
    errors.Open(installRoot + "/Data/Error.log", LogFollower::From::kEnd);
    std::error_code scanError;
    for (fs::directory_iterator it(fs::path(installRoot) / "PostBox" / "Messages", scanError), end;
         !scanError && it != end; it.increment(scanError)) {
        seenMessages.insert(it->path().filename().string());
    }
}

void EpisodeObserver::RestartRates(Clock::time_point now) {
    for (const auto &camera : cameras) {
        camera->lastFrames = 0;
        camera->fps = 0;
        camera->health.Restart(now);
    }
    lastRates = now;
}

void EpisodeObserver::RebaselineCamera(HostCamera &camera) {
    camera.lastTempJpg = CountFiles(camera.tempDir, ".jpg");
    camera.lastTempMsg = CountFiles(camera.tempDir, ".msg");
    camera.lastAlarmJpg = CountFiles(camera.jpgDir, ".jpg", 12);
}

void EpisodeObserver::Rebaseline() {
    for (const auto &camera : cameras) {
        RebaselineCamera(*camera);
    }
    // Shown, but no longer taken as a sign of the episode that just ended or started.
    for (const std::string &line : history.NewLines()) {
        // The host's own lines (who changed the mode) were shown when they were written.
        if (LogLineText(line).rfind(kHostLogPrefix, 0) != 0) {
            display.Event("history: " + line);
        }
    }
}

int EpisodeObserver::Observe(server::ICAM *cam, bool camerasDeliver) {
    TOVREK_CHECK_THREAD(hostThread);
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - lastRates).count();
    if (seconds >= 1.0) {
        for (size_t i = 0; i < cameras.size(); ++i) {
            const uint64_t frames = watcher.Frames(i);
            cameras[i]->fps = static_cast<double>(frames - cameras[i]->lastFrames) / seconds;
            cameras[i]->lastFrames = frames;
        }
        lastRates = now;
    }
    if (now - lastPresence >= kPresenceInterval) {
        for (const auto &camera : cameras) {
            LONG present = 0;
            cam->OnCheckCamConnected(const_cast<char *>(camera->device.c_str()), &present);
            if ((present != 0) != camera->present) {
                display.Event(camera->Title() + (present != 0 ? ": device connected again"
                                                              : ": device disconnected"));
            }
            camera->present = present != 0;
        }
        lastPresence = now;
    }

    for (const auto &camera : cameras) {
        const size_t tempJpg = CountFiles(camera->tempDir, ".jpg");
        const size_t tempMsg = CountFiles(camera->tempDir, ".msg");
        const size_t alarmJpg = CountFiles(camera->jpgDir, ".jpg", 12);
        if (tempJpg > camera->lastTempJpg || tempMsg > camera->lastTempMsg) {
            camera->tracker.SawFirstMotion(now);
        }
        if (tempJpg > camera->lastTempJpg) {
            camera->picturesSeen += tempJpg - camera->lastTempJpg;
        }
        if (alarmJpg > camera->lastAlarmJpg) {
            camera->picturesSeen += alarmJpg - camera->lastAlarmJpg;
            camera->tracker.SawAlarm();
            pagesStale = true;
        }
        camera->lastTempJpg = tempJpg;
        camera->lastTempMsg = tempMsg;
        camera->lastAlarmJpg = alarmJpg;
    }

    for (const std::string &line : history.NewLines()) {
        // The host's own lines (who changed the mode) were shown when they were written.
        if (LogLineText(line).rfind(kHostLogPrefix, 0) != 0) {
            display.Event("history: " + line);
        }
        const std::string alarmOf = AlarmHistoryCameraName(line);
        for (const auto &camera : cameras) {
            if (!alarmOf.empty() && alarmOf == camera->name) {
                camera->tracker.SawAlarm();
            }
        }
        pagesStale = true;
    }
    for (const std::string &line : errors.NewLines()) {
        // The host's own lines were shown when they were written.
        if (LogLineText(line).rfind(kHostLogPrefix, 0) != 0) {
            display.Event("error log: " + line);
        }
        ReportCameraProblem(line);
    }
    for (size_t i = 0; i < cameras.size(); ++i) {
        HostCamera &camera = *cameras[i];
        camera.health.Update(now, watcher.Frames(i), camera.picturesSeen,
                             camera.Running() && camerasDeliver);
        const bool silent = camera.health.NoFrames(now);
        if (silent != camera.shownSilent) {
            display.Event(camera.Title() + (silent ? ": no frames" : ": frames again"));
            camera.shownSilent = silent;
        }
        if (camera.health.Problem() != camera.shownProblem) {
            if (camera.health.Problem().empty()) {
                display.Event(camera.Title() + ": working again");
            }
            camera.shownProblem = camera.health.Problem();
        }
    }
    // The alarm is told before the message it releases.
    ReportPhaseChanges();

    int released = 0;
    std::error_code error;
    const fs::path messagesDir = fs::path(installRoot) / "PostBox" / "Messages";
    for (fs::directory_iterator it(messagesDir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (it->path().extension() != ".msg" || !seenMessages.insert(name).second) {
            continue;
        }
        ++released;
        std::ifstream in(it->path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string owner;
        const std::string sender = MessageCameraName(text);
        for (const auto &camera : cameras) {
            if (camera->name == sender) {
                ++camera->messages;
                owner = " (" + camera->Title() + ")";
                break;
            }
        }
        display.Event("message released to the PostBox: " + (messagesDir / name).string() + owner);
    }

    if (cam != nullptr && now - lastCheck >= kCheckInterval) {
        cam->Check(&check);
        lastCheck = now;
    }
    ReportPhaseChanges();
    if (pagesStale && now - lastPages >= kPagesInterval) {
        PublishWebTree(installRoot);
        pagesStale = false;
        lastPages = now;
    }
    return released;
}

void EpisodeObserver::ReportCameraProblem(const std::string &line) {
    int32_t number = -1;
    std::string problem;
    if (!ParseCameraProblem(line, &number, &problem)) {
        return;
    }
    for (size_t i = 0; i < cameras.size(); ++i) {
        if (cameras[i]->number == number) {
            cameras[i]->health.SawProblem(problem, watcher.Frames(i), cameras[i]->picturesSeen);
            return;
        }
    }
}

void EpisodeObserver::ReportPhaseChanges() {
    const auto now = Clock::now();
    for (const auto &camera : cameras) {
        const Phase phase = camera->tracker.Current(now);
        const std::string name = PhaseName(phase);
        if (name == camera->shownPhase) {
            continue;
        }
        if (phaseListener) {
            phaseListener(*camera, camera->shownPhase, name);
        }
        camera->shownPhase = name;
        std::string text = camera->Title() + ": ";
        switch (phase) {
            case Phase::kOff:
                text += "detection off";
                break;
            case Phase::kLeave:
                text += "leave time, " + std::to_string(camera->tracker.SecondsLeft(now)) + " s";
                break;
            case Phase::kArmed:
                text += "armed";
                break;
            case Phase::kEnter:
                text += "motion: enter time, " + std::to_string(camera->tracker.SecondsLeft(now)) +
                        " s (pre-alarm pictures)";
                break;
            case Phase::kAlarm:
                text += "ALARM confirmed";
                break;
        }
        display.Event(text);
    }
}

void EpisodeObserver::OnStateChange(const WaitRequest &wait, server::ICAM *cam,
                                    bool camerasDeliver) {
    const int released = Observe(cam, camerasDeliver);
    const auto now = Clock::now();
    const bool sameWait =
        wait.waitSignal == lastWait.waitSignal && wait.waitSeconds == lastWait.waitSeconds;
    // A release signals too, and leaves the wait fields as they were; a wait is also signalled
    // twice when its seconds change, so one report per second is enough.
    if ((released > 0 && sameWait) ||
        (sameWait && now - lastWaitReport < std::chrono::seconds(1))) {
        return;
    }
    lastWait = wait;
    if (wait.waitSignal != system::kWaitSignalLeave &&
        wait.waitSignal != system::kWaitSignalEnter) {
        return;
    }
    lastWaitReport = now;
    const bool leave = wait.waitSignal == system::kWaitSignalLeave;
    display.Event(std::string("sound: ") + (leave ? "leave" : "enter") + " time of " +
                  std::to_string(wait.waitSeconds) + " s started");
    display.Bell();
    // The record does not say which camera asked, so the request only plays the sound: each
    // camera's phase follows its own pictures, messages and history. The leave request only
    // times the leave time of cameras that are in one of that length; all of them started it
    // together, with the host's arm or reset.
    if (leave) {
        for (const auto &camera : cameras) {
            if (camera->tracker.Current(now) == Phase::kLeave && camera->leaveSound &&
                !camera->times.leaveImmediate && camera->times.leaveSeconds == wait.waitSeconds) {
                camera->tracker.SawLeaveWait(now);
            }
        }
    }
    ReportPhaseChanges();
}

}  // namespace tovrek::host
