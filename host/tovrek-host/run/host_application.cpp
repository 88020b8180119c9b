// The resident host's application loop: set-up, the control requests (arm, disarm, mode,
// reload, status), the refresh and the clean stop.
#include "host/tovrek-host/run/host_application.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "alarm/alarm_messages.h"
#include "alarm/logs.h"
#include "host/tovrek-host/common/camera_catalog.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/host_paths.h"
#include "host/tovrek-host/common/synthetic_cameras.h"
#include "host/tovrek-host/common/web_tree.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "host/tovrek-host/run/system_mode.h"
#include "platform/windowing/windowing.h"
#include "system/latin1_text.h"
#include "system/object_names.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr auto kRefreshInterval = std::chrono::milliseconds(500);
// How long a "release" waits for the setup's window, and how often it looks for it.
constexpr auto kSetupWindowWait = std::chrono::seconds(30);
constexpr int kSetupWindowPollMs = 100;
// How long the cameras wait for the setup's "restart" after its window is gone.
constexpr auto kSetupEndGrace = std::chrono::seconds(5);

// Each camera number's stored records, as bytes with the key they are kept under, so that a
// changed record is told from an unchanged one.
std::map<int32_t, std::string> StoredRecordsByNumber(const std::vector<StoredCamera> &stored) {
    std::map<int32_t, std::string> records;
    for (const StoredCamera &camera : stored) {
        DWORD mainSize = 0;
        DWORD ipSize = 0;
        const BYTE *main = camera.settings->MainRecordBytes(&mainSize);
        const BYTE *ip = camera.settings->IpRecordBytes(&ipSize);
        std::string &bytes = records[camera.settings->GetCameraNumber()];
        bytes += camera.key + '\0' + static_cast<char>(camera.state);
        bytes.append(reinterpret_cast<const char *>(main), mainSize);
        bytes.append(reinterpret_cast<const char *>(ip), ipSize);
    }
    return records;
}

}  // namespace

HostApplication::HostApplication(const RunOptions &runOptions)
    : options(runOptions), display(::isatty(STDOUT_FILENO) != 0) {}

HostApplication::~HostApplication() {
    watcher.Stop();
    // The watcher waits on the live events and the state-change event: stopped before they close.
    CloseCameraViews();
}

bool HostApplication::SetUpSignalsAndWakePipe() {
    // Blocked before any thread starts, so every thread (the camera server's too) inherits the
    // mask and the signals arrive only through the descriptor.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return false;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A file size limit (ulimit -f) then fails the write with EFBIG, which the writers report,
    // instead of killing the alarm host.
    ::signal(SIGXFSZ, SIG_IGN);
    signalFd.Reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    int pipeFds[2];
    if (!signalFd.IsValid() || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    wakeRead.Reset(pipeFds[0]);
    wakeWrite.Reset(pipeFds[1]);
    return true;
}

bool HostApplication::CreateHostEvents() {
    struct EventSpec {
        const char *name;
        BOOL manualReset;
    };
    // The start-admin event is the one the admin-start program sets; 'admin-start' waits on it.
    const EventSpec specs[] = {{kIsPreviewEventName, FALSE},
                               {kIsNoPreviewEventName, FALSE},
                               {kStateChangeEventName, FALSE},
                               {kStartAdminEventName, TRUE}};
    for (const EventSpec &wanted : specs) {
        const std::string name = SharedObjectName(osVersion, wanted.name);
        HANDLE event = CreateEventA(nullptr, wanted.manualReset, FALSE, name.c_str());
        if (event == nullptr) {
            std::cerr << "tovrek-host run: cannot create the event " << name << "\n";
            return false;
        }
        if (osVersion.IsNtFamily()) {
            SetKernelObjectSharedAccess(event);
        }
        hostEvents.emplace_back(event);
        if (std::string(wanted.name) == kStateChangeEventName) {
            stateChangeEvent = event;
        }
    }
    return true;
}

bool HostApplication::LoadCam() {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    comInitialised = SUCCEEDED(init);
    if (!comInitialised) {
        std::cerr << "tovrek-host run: CoInitializeEx failed\n";
        return false;
    }
    const HRESULT hr =
        CoCreateInstance(CLSID_CAM, nullptr, CLSCTX_INPROC_SERVER, IID_ICAM, cam.PutVoid());
    if (FAILED(hr) || !cam) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
        std::cerr << "tovrek-host run: the camera server cannot be created (" << text
                  << "); is it installed? run 'tovrek-host install --root DIR'\n";
        return false;
    }
    // Without it (an older camera server) a changed record restarts every camera.
    if (FAILED(cam.As(IID_ICAMCameraRestart, &cameraRestart))) {
        cameraRestart.Reset();
    }
    return true;
}

std::unique_ptr<HostCamera> HostApplication::MakeCameraView(const CameraSettings &settings) {
    auto camera = std::make_unique<HostCamera>();
    camera->number = settings.GetCameraNumber();
    camera->name = settings.GetCameraName();
    camera->device = settings.GetDeviceFriendlyName();
    camera->enabled = settings.GetEnabled() != 0;
    camera->leaveSound = settings.GetLeaveSound() != 0;
    camera->enterSound = settings.GetEnterSound() != 0;
    camera->times = PhaseTimes{settings.GetLeaveTime(), settings.GetLeaveImmediate() != 0,
                               settings.GetEnterTime(), settings.GetEnterImmediate() != 0};
    camera->tracker.Configure(camera->times);
    camera->jpgDir =
        fs::path(installRoot) / "Alarm" / ("Cam" + std::to_string(camera->number)) / "JPG";
    camera->tempDir = camera->jpgDir / "Temp";
    LONG present = 0;
    cam->OnCheckCamConnected(const_cast<char *>(camera->device.c_str()), &present);
    camera->present = present != 0;
    // The host's live window: kept open so the camera's producer finds and sets it.
    const std::string eventName =
        SharedObjectName(osVersion, kLiveWindowEventPattern, camera->number);
    camera->liveEvent.Reset(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
    if (camera->liveEvent.IsValid() && osVersion.IsNtFamily()) {
        SetKernelObjectSharedAccess(camera->liveEvent.Get());
    }
    return camera;
}

void HostApplication::LoadCameraViews() {
    CloseCameraViews();
    const std::vector<StoredCamera> stored = LoadStoredCameras();
    for (const StoredCamera &camera : stored) {
        cameras.push_back(MakeCameraView(*camera.settings));
    }
    startedRecords = StoredRecordsByNumber(stored);
    waitingRestarts.clear();
    observer.PresenceKnown(Clock::now());
}

void HostApplication::CloseCameraViews() {
    cameras.clear();
}

void HostApplication::StartWatcher() {
    std::vector<HANDLE> live;
    for (const auto &camera : cameras) {
        live.push_back(camera->liveEvent.Get());
    }
    watcher.Start(stateChangeEvent, live, wakeWrite.Get());
    observer.RestartRates(Clock::now());
}

// After the host changed the episode, what is in the directories now belongs to the past.
bool HostApplication::SetSystemMode(int32_t mode) {
    // What the user asked is kept even when it cannot be stored: the camera server acts on the
    // stored mode (and drops a confirmed alarm's message unless it is 3), so the host must not
    // pretend, nor fall back to a mode that nobody asked for.
    systemMode = mode;
    modeStored = StoreSystemMode(store, mode);
    if (modeStored) {
        return true;
    }
    storedMode = store.GetSystemMode();
    ++failedModeStores;
    return false;
}

void HostApplication::ReportModeStore() {
    // One line when storing begins to fail and one when it works again, not one per retry; told
    // after a whole request, so that it names the mode the request ends with.
    if (!modeStored && !modeFailureReported) {
        const std::string text =
            "system mode " + std::to_string(systemMode) +
            " cannot be stored in the settings store; the camera server still reads mode " +
            std::to_string(storedMode) +
            (systemMode == kModeArmed && storedMode != kModeArmed
                 ? " and drops alarm messages until it is stored"
                 : "") +
            "; retrying";
        ErrorLog().Write((kHostLogPrefix + text).c_str());
        display.Event(text);
        modeFailureReported = true;
    } else if (modeStored && modeFailureReported) {
        const std::string text = "system mode " + std::to_string(systemMode) +
                                 " stored in the settings store after " +
                                 std::to_string(failedModeStores) + " failed attempt(s)";
        ErrorLog().Write((kHostLogPrefix + text).c_str());
        display.Event(text);
        modeFailureReported = false;
    }
    if (modeStored) {
        failedModeStores = 0;
    }
}

void HostApplication::RetryStoringMode() {
    if (modeStored) {
        return;
    }
    const bool stored = SetSystemMode(systemMode);
    ReportModeStore();
    if (!stored) {
        return;
    }
    // A forced alarm takes effect only at ResetDetect, which met the old mode when it was
    // asked. The other modes are not reset again: that would end an episode begun since.
    if (systemMode == kModeForceAlarm && detectOn) {
        cam->ResetDetect();
    }
}

bool HostApplication::RecordModeChangeOrSay(const std::string &change, uint32_t uid,
                                            const std::string &how) {
    if (RecordModeChange(change + (modeStored ? "" : ", not stored"), uid, how)) {
        return true;
    }
    ErrorLog().Write((kHostLogPrefix + std::string(kUnrecordedChange)).c_str());
    display.Event(kUnrecordedChange);
    return false;
}

std::string HostApplication::NotStoredReply(const std::string &reply) const {
    if (modeStored) {
        return reply;
    }
    return "error: system mode " + std::to_string(systemMode) +
           " was not stored in the settings store (the camera server still reads mode " +
           std::to_string(storedMode) + "); the host keeps mode " + std::to_string(systemMode) +
           " and retries storing it; " + reply;
}

std::string HostApplication::Arm() {
    SetSystemMode(kModeRestart);
    cam->StartDetect(1);
    cam->ResetDetect();
    SetSystemMode(kModeArmed);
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
    SetSystemMode(kModeDisarmed);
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
    if (mode == kModeDisarmed) {
        return Disarm();
    }
    SetSystemMode(mode);
    cam->ResetDetect();
    const auto now = Clock::now();
    for (const auto &camera : cameras) {
        if (!detectOn || !camera->Running()) {
            continue;
        }
        if (mode == kModeArmed) {
            camera->tracker.EndEpisode();
        } else if (mode == kModeForceAlarm) {
            camera->tracker.ForceAlarm();
        } else {
            camera->tracker.StartLeave(now);
        }
    }
    observer.Rebaseline();
    std::string effect = mode == kModeArmed        ? "the episode ended, the cameras stay armed"
                         : mode == kModeForceAlarm ? "the cameras are in the alarm phase"
                                                   : "the leave time restarts";
    if (!detectOn) {
        effect = "stored; detection is off";
    }
    return NotStoredReply("mode " + std::to_string(mode) + ": " + effect + "\n");
}

std::string HostApplication::Reload() {
    if (!cameraRestart || (!previewOn && !detectOn)) {
        return RestartAllCameras();
    }
    std::vector<StoredCamera> stored;
    try {
        stored = LoadStoredCameras();
    } catch (const StoreFailure &failure) {
        return std::string("error: the running host cannot read the camera records (") +
               failure.what() + "); its cameras run on as they were\n";
    }
    const std::map<int32_t, std::string> records = StoredRecordsByNumber(stored);
    std::set<int32_t> changed;
    for (const auto &[number, bytes] : records) {
        const auto started = startedRecords.find(number);
        if (started == startedRecords.end() || started->second != bytes) {
            changed.insert(number);
        }
    }
    for (const auto &[number, bytes] : startedRecords) {
        if (records.count(number) == 0) {
            // A camera was deleted and the ones above it renumbered: their picture folders have
            // moved, so a camera left running in its episode would write where nothing is kept.
            // Every camera restarts then, as it always did for a delete.
            return RestartAllCameras();
        }
    }
    if (changed.empty()) {
        return "the running host's cameras are unchanged\n";
    }
    return RestartCameras(changed);
}

std::string HostApplication::RestartCameras(const std::set<int32_t> &numbers) {
    std::vector<StoredCamera> stored;
    try {
        stored = LoadStoredCameras();
    } catch (const StoreFailure &failure) {
        return std::string("error: the running host cannot read the camera records (") +
               failure.what() + "); its cameras run on as they were\n";
    }
    const auto now = Clock::now();
    auto viewOf = [this](int32_t number) -> HostCamera * {
        for (const auto &camera : cameras) {
            if (camera->number == number) {
                return camera.get();
            }
        }
        return nullptr;
    };
    // What each restarted camera runs as now; the others keep their views and phases.
    std::map<int32_t, Phase> restarted;
    std::string reply;
    for (const int32_t number : numbers) {
        const std::string title = "camera " + std::to_string(number);
        HostCamera *view = viewOf(number);
        const Phase phase = view != nullptr ? view->tracker.Current(now) : Phase::kOff;
        const char *episode = phase == Phase::kEnter   ? "its enter time"
                              : phase == Phase::kAlarm ? "its alarm"
                                                       : nullptr;
        LONG result = kRestartInEpisode;
        Phase after = Phase::kOff;
        if (episode == nullptr) {
            LONG wishes = (previewOn ? kRestartPreview : 0) | (detectOn ? kRestartDetect : 0);
            if (detectOn) {
                // Armed stays armed: a leave time comes only with 'arm' (or a new camera).
                const bool armed = phase == Phase::kArmed && systemMode == kModeArmed;
                wishes |= armed ? kRestartArmed : 0;
                after = armed ? Phase::kArmed : Phase::kLeave;
            }
            cameraRestart->RestartCamera(number, wishes, &result);
            // The camera server sees a first motion before the host does.
            episode = "its enter time or alarm";
        }
        if (result == kRestartInEpisode) {
            waitingRestarts.insert(number);
            reply += title + " is in " + episode +
                     ": it goes on with its old settings; the new ones apply once that episode "
                     "ends\n";
            continue;
        }
        waitingRestarts.erase(number);
        restarted[number] = result == kRestartRunning ? after : Phase::kOff;
        if (result != kRestartRunning) {
            reply += title + " is not running (no record, disabled, or its device is absent)\n";
        } else {
            reply += title + " restarted with its new settings" +
                     (after == Phase::kArmed   ? ": armed\n"
                      : after == Phase::kLeave ? ": its leave time started\n"
                                               : "\n");
        }
    }
    if (restarted.empty()) {
        return reply;
    }
    // The views follow the records: restarted cameras get new ones, the others keep theirs
    // (a camera waiting for its episode's end too, even when its record is gone).
    watcher.Stop();
    std::vector<std::unique_ptr<HostCamera>> views;
    std::set<int32_t> placed;
    for (const StoredCamera &camera : stored) {
        const int32_t number = camera.settings->GetCameraNumber();
        if (!placed.insert(number).second) {
            continue;
        }
        const auto old = std::find_if(cameras.begin(), cameras.end(), [&](const auto &view) {
            return view != nullptr && view->number == number;
        });
        const auto phase = restarted.find(number);
        if (phase == restarted.end() && old != cameras.end()) {
            views.push_back(std::move(*old));
            continue;
        }
        auto view = MakeCameraView(*camera.settings);
        observer.RebaselineCamera(*view);
        if (phase != restarted.end() && phase->second != Phase::kOff) {
            view->tracker.StartLeave(now);
            if (phase->second == Phase::kArmed) {
                view->tracker.EndEpisode();
            }
        }
        views.push_back(std::move(view));
    }
    for (auto &view : cameras) {
        if (view != nullptr && waitingRestarts.count(view->number) != 0) {
            views.push_back(std::move(view));
        }
    }
    cameras = std::move(views);
    const std::map<int32_t, std::string> records = StoredRecordsByNumber(stored);
    for (const auto &[number, phase] : restarted) {
        if (const auto record = records.find(number); record != records.end()) {
            startedRecords[number] = record->second;
        } else {
            startedRecords.erase(number);
        }
    }
    observer.PresenceKnown(now);
    StartWatcher();
    observer.MarkPagesStale();
    return reply;
}

void HostApplication::RestartWaitingCameras() {
    if (waitingRestarts.empty() || !cameraRestart) {
        return;
    }
    const auto now = Clock::now();
    std::set<int32_t> ready;
    for (const int32_t number : waitingRestarts) {
        const auto view = std::find_if(cameras.begin(), cameras.end(), [&](const auto &camera) {
            return camera->number == number;
        });
        const Phase phase = view != cameras.end() ? (*view)->tracker.Current(now) : Phase::kOff;
        if (phase != Phase::kEnter && phase != Phase::kAlarm) {
            ready.insert(number);
        }
    }
    if (ready.empty()) {
        return;
    }
    std::string reply = RestartCameras(ready);
    while (!reply.empty() && reply.back() == '\n') {
        reply.pop_back();
    }
    display.Event(reply);
}

std::string HostApplication::RestartAllCameras() {
    const bool detect = detectOn;
    const bool preview = previewOn;
    if (detect) {
        cam->StartDetect(0);
    }
    if (preview) {
        cam->Preview(0);
    }
    watcher.Stop();
    LoadCameraViews();
    StartWatcher();
    if (preview) {
        cam->Preview(1);
    }
    if (detect) {
        cam->StartDetect(1);
        const auto now = Clock::now();
        for (const auto &camera : cameras) {
            if (camera->Running()) {
                camera->tracker.StartLeave(now);
            }
        }
    }
    observer.Rebaseline();
    observer.MarkPagesStale();
    display.Event("cameras reloaded: " + std::to_string(cameras.size()) + " configured");
    return "the running host restarted its cameras (" + std::to_string(cameras.size()) +
           " configured)\n";
}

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
    if (FindWindowA(nullptr, kCamerasSetupWindowTitle) != nullptr) {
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
    const bool windowOpen = FindWindowA(nullptr, kCamerasSetupWindowTitle) != nullptr;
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
            state = "device \"" + Latin1ToUtf8(camera->device) + "\" not connected";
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

void HostApplication::ServeLoop() {
    auto nextRefresh = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= nextRefresh) {
            RetryStoringMode();
            Observe();
            RestartWaitingCameras();
            display.Status(StatusLines());
            if (webServer) {
                webServer->SetStatus(WebStatusNow());
            }
            nextRefresh = now + kRefreshInterval;
        }
        FollowSetupWindow();
        int timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextRefresh - Clock::now())
                .count());
        if (setupRelease != SetupRelease::kNone) {
            timeout = std::min(timeout, kSetupWindowPollMs);
        }
        pollfd fds[4] = {{signalFd.Get(), POLLIN, 0},
                         {control.Fd(), POLLIN, 0},
                         {wakeRead.Get(), POLLIN, 0},
                         {webServer ? webServer->ControlFd() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 4, timeout < 0 ? 0 : timeout);
        if (ready < 0) {
            continue;  // EINTR
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            [[maybe_unused]] ssize_t n = ::read(signalFd.Get(), &info, sizeof info);
            display.Event(std::string("stopping (") +
                          (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") + ")");
            return;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            char drain[64];
            while (::read(wakeRead.Get(), drain, sizeof drain) > 0) {
            }
            if (watcher.TakeStateChange()) {
                // A release signals too: the services look at the PostBox at once.
                if (alarmDelivery) {
                    alarmDelivery->Wake();
                }
                if (uploader) {
                    uploader->Wake();
                }
                observer.OnStateChange(ReadWaitRequest(store), cam.Get(), CamerasDeliver());
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            control.ServeOne([this](const std::string &request, uint32_t peerUid) {
                return HandleRequest(request, peerUid);
            });
            display.Status(StatusLines());
        }
        if ((fds[3].revents & POLLIN) != 0) {
            // A web request is asked by the host's own user on behalf of a web user; the
            // history line names both.
            webServer->ServeControl([this](const std::string &request, const std::string &how) {
                return HandleRequest(request, ::geteuid(), how);
            });
            display.Status(StatusLines());
            webServer->SetStatus(WebStatusNow());
        }
    }
}

void HostApplication::StartServices() {
    alarmDelivery = std::make_unique<delivery::AlarmDelivery>(installRoot);
    alarmDelivery->Start();
    observer.SetPhaseListener(
        [this](const HostCamera &camera, const std::string &before, const std::string &after) {
            alarmDelivery->PhaseChanged(camera.number, camera.name, before, after);
        });

    // Always started: it reads the stored FTP settings as it goes, so that `comm set ftp.*`
    // (upload switched on or off included) counts without a restart.
    uploader = std::make_unique<PictureUploader>([root = installRoot] {
        FtpSettings ftp;
        return UploadConfigFromFtpRecord(ftp.record, root);
    });
    std::string why;
    if (!uploader->Start(&why)) {
        display.Event("picture upload not started: " + why);
        ErrorLog().Write(
            (std::string(kHostLogPrefix) + "picture upload not started: " + why).c_str());
        uploader.reset();
    }

    const delivery::DeliveryRecord limits = delivery::LoadDeliveryRecord(store);
    RetentionConfig config;
    config.installRoot = installRoot;
    config.policy = RetentionPolicy{limits.retentionFloorMiB, limits.retentionFloorPercent,
                                    limits.retentionMaxAgeDays};
    retention = std::make_unique<RetentionKeeper>(config);
    retention->Start();

    StartWebServer();
}

void HostApplication::StartWebServer() {
    const web::WebConfig config = web::LoadWebConfig(store);
    if (config.port == 0) {
        display.Event("web server off (web.port=0)");
        return;
    }
    webServer = std::make_unique<web::WebServer>(installRoot, config);
    webServer->SetStatus(WebStatusNow());
    std::string why;
    if (!webServer->Start(&why)) {
        webServer.reset();
        webProblem = why;
        display.Event("web server not listening: " + why);
        ErrorLog().Write(
            (std::string(kHostLogPrefix) + "web server not listening: " + why).c_str());
        return;
    }
    display.Event("web server on " + webServer->Url());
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
        shown.name = Latin1ToUtf8(camera->name);
        shown.running = camera->Running();
        shown.state = !camera->enabled ? "disabled"
                      : !camera->present
                          ? "device \"" + Latin1ToUtf8(camera->device) + "\" not connected"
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

void HostApplication::StopServices() {
    observer.SetPhaseListener(nullptr);
    if (alarmDelivery) {
        alarmDelivery->Stop();
    }
    if (uploader) {
        uploader->Stop();
    }
    if (retention) {
        retention->Stop();
    }
    if (webServer) {
        webServer->Stop();
    }
}

void HostApplication::Shutdown() {
    cameraRestart.Reset();
    if (cam) {
        cam->StartDetect(0);
        cam->Preview(0);
        detectOn = false;
        previewOn = false;
        cam.Reset();
    }
    StopServices();
    // The module is not unloaded (CoFreeUnusedLibraries): the process ends right after, and
    // the module keeps per-process state for the life of the process.
    watcher.Stop();
    if (comInitialised) {
        CoUninitialize();
        comInitialised = false;
    }
    PublishWebTree(installRoot);
}

int HostApplication::Run() {
    std::string error;
    if (!instanceLock.Acquire(&error)) {
        std::cerr << "tovrek-host run: " << error << "\n";
        return kExitFailure;
    }
    installRoot = RequireInstallRoot();
    if (installRoot.empty()) {
        return kExitFailure;
    }
    if (!control.Listen(&error)) {
        std::cerr << "tovrek-host run: " << error << "\n";
        return kExitFailure;
    }
    if (!SetUpSignalsAndWakePipe()) {
        std::cerr << "tovrek-host run: cannot set up signal handling\n";
        return kExitFailure;
    }
    if (!CreateHostEvents()) {
        return kExitFailure;
    }
    if (!EnsureGlobalRecord(store)) {
        std::cerr << "tovrek-host run: the global record cannot be stored in the settings store\n";
        return kExitFailure;
    }
    systemMode = store.GetSystemMode();
    if (!CreateInstallDirectories(installRoot, &error)) {
        std::cerr << "tovrek-host run: " << error << "\n";
        return kExitFailure;
    }
    try {
        // A renumbering killed half way leaves picture directories to move: the cameras must
        // not start writing into the wrong ones.
        CompletePendingRenumber();
    } catch (const StoreFailure &failure) {
        std::cerr << "tovrek-host run: " << failure.what() << "\n";
        return kExitFailure;
    }
    if (options.demoCamera && LoadStoredCameras().empty()) {
        std::string description;
        if (!AddDemoCamera(&description)) {
            std::cerr << "tovrek-host run: " << description << "\n";
            return kExitFailure;
        }
        display.Event(description);
    }
    PublishWebTree(installRoot);
    if (!LoadCam()) {
        Shutdown();
        return kExitFailure;
    }
    LoadCameraViews();
    observer.Start(installRoot);
    StartWatcher();
    StartServices();

    display.Event("tovrek-host running (pid " + std::to_string(::getpid()) + "), install root " +
                  installRoot);
    if (cameras.empty()) {
        display.Event(
            "no camera is configured: 'tovrek-host devices' lists the devices, "
            "'tovrek-host cameras add --device NAME' adds one (or run with "
            "--demo-camera)");
    }
    if (options.preview) {
        cam->Preview(1);
        previewOn = true;
    }
    if (options.detect) {
        if (systemMode == kModeDisarmed) {
            display.Event("disarmed (stored mode 1): 'tovrek-host arm' starts detection");
        } else {
            std::string reply = Arm();
            reply.pop_back();
            display.Event(reply);
            ReportModeStore();
            RecordModeChangeOrSay("armed (mode 3)", ::geteuid(), "as the host started");
        }
    }
    observer.Rebaseline();
    display.Event(
        "control from another shell: tovrek-host arm | disarm | mode N | status; "
        "stop with Ctrl+C");
    ServeLoop();
    Shutdown();
    display.Event("stopped");
    display.Finish();
    return kExitOk;
}

}  // namespace host
