// The host's views of its cameras, and how a changed record reaches them: a reload restarts
// only the cameras whose records changed, or all of them.
#include "host/tovrek-host/run/host_application.h"

#include <algorithm>
#include <filesystem>

#include "host/tovrek-host/common/camera_catalog.h"
#include "host/tovrek-host/run/system_mode.h"
#include "system/object_names.h"

namespace tovrek::host {
namespace {

namespace fs = std::filesystem;

// Each camera number's stored records, as bytes with the key they are kept under, so that a
// changed record is told from an unchanged one.
std::map<int32_t, std::string> StoredRecordsByNumber(const std::vector<StoredCamera> &stored) {
    std::map<int32_t, std::string> records;
    for (const StoredCamera &camera : stored) {
        DWORD mainSize = 0;
        DWORD ipSize = 0;
        const BYTE *main = camera.settings->MainRecordBytes(&mainSize);
        const BYTE *ip = camera.settings->IpRecordBytes(&ipSize);
        // Two stored cameras with the same number share one entry and their bytes are joined, so a
        // change in either one changes the entry.
        std::string &bytes = records[camera.settings->GetCameraNumber()];
        // The key is part of the compared bytes, so a camera whose record moved to another key
        // counts as changed even when the record itself is identical. The zero byte ends the key,
        // so that its last character cannot run into the state.
        bytes += camera.key + '\0' + static_cast<char>(camera.state);
        bytes.append(reinterpret_cast<const char *>(main), mainSize);
        bytes.append(reinterpret_cast<const char *>(ip), ipSize);
    }
    return records;
}

// The stored camera records; false with the reply to give when the store cannot be read.
bool ReadCameraRecords(std::vector<StoredCamera> *stored, std::string *failure) {
    try {
        *stored = LoadStoredCameras();
        return true;
    } catch (const StoreFailure &error) {
        *failure = std::string("error: the running host cannot read the camera records (") +
                   error.what() + "); its cameras run on as they were\n";
        return false;
    }
}

}  // namespace

// Needs installRoot set and the camera server loaded, since it asks cam whether the device is
// present. The view comes back with its tracker configured but no leave time started; the callers
// decide the phase.
std::unique_ptr<HostCamera> HostApplication::MakeCameraView(
    const server::CameraSettings &settings) {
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
    // For camera 2 this gives Alarm/Cam2/JPG under the install root, with Temp below it. The path
    // depends on the number alone, so a renumbered camera gets another directory.
    camera->jpgDir =
        fs::path(installRoot) / "Alarm" / ("Cam" + std::to_string(camera->number)) / "JPG";
    camera->tempDir = camera->jpgDir / "Temp";
    LONG present = 0;
    cam->OnCheckCamConnected(const_cast<char *>(camera->device.c_str()), &present);
    camera->present = present != 0;
    // The host's live window: kept open so the camera's producer finds and sets it.
    const std::string eventName =
        system::SharedObjectName(osVersion, system::kLiveWindowEventPattern, camera->number);
    // Manual-reset and unsignalled at first: the watcher thread resets it itself before it counts
    // the frame.
    camera->liveEvent.Reset(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
    if (camera->liveEvent.IsValid() && osVersion.IsNtFamily()) {
        SetKernelObjectSharedAccess(camera->liveEvent.Get());
    }
    return camera;
}

// The watcher must not be running here, because dropping the old views closes the live events it
// waits on. Run calls this before the first StartWatcher, and RestartAllCameras stops the watcher
// first.
void HostApplication::LoadCameraViews() {
    CloseCameraViews();
    const std::vector<StoredCamera> stored = LoadStoredCameras();
    for (const StoredCamera &camera : stored) {
        cameras.push_back(MakeCameraView(*camera.settings));
    }
    // This is what Reload later compares the store with. Every view was just built from these
    // records, so no restart is left waiting.
    startedRecords = StoredRecordsByNumber(stored);
    waitingRestarts.clear();
    observer.PresenceKnown(Clock::now());
}

void HostApplication::CloseCameraViews() {
    cameras.clear();
}

// The order of the handles ties a frame counter to its camera: the watcher puts the state-change
// event at index 0, so cameras[0] is handle 1 and is counted in frames[0]. Any change to the
// cameras vector therefore needs a Stop before it and this call after it. Start also makes new
// counters at zero, which is why the rates begin afresh.
void HostApplication::StartWatcher() {
    std::vector<HANDLE> live;
    for (const auto &camera : cameras) {
        live.push_back(camera->liveEvent.Get());
    }
    watcher.Start(stateChangeEvent, live, wakeWrite.Get());
    observer.RestartRates(Clock::now());
}

// Restarting single cameras needs the restart interface and something running; otherwise all views
// are simply rebuilt.
std::string HostApplication::Reload() {
    if (!cameraRestart || (!previewOn && !detectOn)) {
        return RestartAllCameras();
    }
    std::vector<StoredCamera> stored;
    if (std::string failure; !ReadCameraRecords(&stored, &failure)) {
        return failure;
    }
    const std::map<int32_t, std::string> records = StoredRecordsByNumber(stored);
    // A number counts as changed when it is new or its bytes differ. With cameras 1 and 2 started,
    // a store holding 1 as before, 2 edited and a new 3 gives {2, 3}.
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

// Reads the store before touching a camera, so a failed read leaves them all running as they were.
// Each camera is then restarted in the camera server, and only afterwards are the host's views
// exchanged, in one step with the watcher stopped.
std::string HostApplication::RestartCameras(const std::set<int32_t> &numbers) {
    std::vector<StoredCamera> stored;
    if (std::string failure; !ReadCameraRecords(&stored, &failure)) {
        return failure;
    }
    const auto now = Clock::now();
    // What each restarted camera runs as now; the others keep their views and phases.
    std::map<int32_t, Phase> restarted;
    std::string reply;
    for (const int32_t number : numbers) {
        reply += RestartCamera(number, now, &restarted);
    }
    // Every camera was left to wait, so the views and the watcher's counters stay untouched.
    if (restarted.empty()) {
        return reply;
    }
    watcher.Stop();
    ReplaceCameraViews(stored, restarted, now);
    const std::map<int32_t, std::string> records = StoredRecordsByNumber(stored);
    // Only restarted cameras get a new baseline. One that waits keeps its old record here, so a
    // further Reload still finds it changed.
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

HostCamera *HostApplication::FindCameraView(int32_t number) {
    for (const auto &camera : cameras) {
        if (camera->number == number) {
            return camera.get();
        }
    }
    return nullptr;
}

// Settles one camera with the camera server and records the outcome, but leaves the views to
// RestartCameras. cameraRestart must not be null; Reload and RestartWaitingCameras check that
// first.
std::string HostApplication::RestartCamera(int32_t number, Clock::time_point now,
                                           std::map<int32_t, Phase> *restarted) {
    const std::string title = "camera " + std::to_string(number);
    HostCamera *view = FindCameraView(number);
    const Phase phase = view != nullptr ? view->tracker.Current(now) : Phase::kOff;
    const char *episode = phase == Phase::kEnter   ? "its enter time"
                          : phase == Phase::kAlarm ? "its alarm"
                                                   : nullptr;
    // Starting from the in-episode result lets a camera that the host already knows to be in its
    // enter time or alarm skip the call and still reach the waiting branch below.
    LONG result = server::kRestartInEpisode;
    Phase after = Phase::kOff;
    if (episode == nullptr) {
        LONG wishes =
            (previewOn ? server::kRestartPreview : 0) | (detectOn ? server::kRestartDetect : 0);
        if (detectOn) {
            // Armed stays armed: a leave time comes only with 'arm' (or a new camera).
            const bool armed = phase == Phase::kArmed && systemMode == system::kModeArmed;
            // A camera in its armed phase while the system mode is armed stays armed; one still in
            // its leave time, or without a view yet, gets kLeave and starts a leave time.
            wishes |= armed ? server::kRestartArmed : 0;
            after = armed ? Phase::kArmed : Phase::kLeave;
        }
        cameraRestart->RestartCamera(number, wishes, &result);
        // The camera server sees a first motion before the host does.
        episode = "its enter time or alarm";
    }
    if (result == server::kRestartInEpisode) {
        waitingRestarts.insert(number);
        return title + " is in " + episode +
               ": it goes on with its old settings; the new ones apply once that episode "
               "ends\n";
    }
    // Must be done before ReplaceCameraViews, which keeps the leftover views of numbers still in
    // waitingRestarts.
    waitingRestarts.erase(number);
    (*restarted)[number] = result == server::kRestartRunning ? after : Phase::kOff;
    if (result != server::kRestartRunning) {
        return title + " is not running (no record, disabled, or its device is absent)\n";
    }
    return title + " restarted with its new settings" +
           (after == Phase::kArmed   ? ": armed\n"
            : after == Phase::kLeave ? ": its leave time started\n"
                                     : "\n");
}

// The views follow the records: restarted cameras get new ones, the others keep theirs (a
// camera waiting for its episode's end too, even when its record is gone).
void HostApplication::ReplaceCameraViews(const std::vector<StoredCamera> &stored,
                                         const std::map<int32_t, Phase> &restarted,
                                         Clock::time_point now) {
    std::vector<std::unique_ptr<HostCamera>> views;
    std::set<int32_t> placed;
    for (const StoredCamera &camera : stored) {
        const int32_t number = camera.settings->GetCameraNumber();
        // When two records carry the same number, the first one gets the view.
        if (!placed.insert(number).second) {
            continue;
        }
        // Views already carried over leave null pointers behind in cameras, hence the null check.
        const auto old = std::find_if(cameras.begin(), cameras.end(), [&](const auto &view) {
            return view != nullptr && view->number == number;
        });
        const auto phase = restarted.find(number);
        // A camera that was not restarted keeps its view object, and with it its phase and its
        // open live event.
        if (phase == restarted.end() && old != cameras.end()) {
            views.push_back(std::move(*old));
            continue;
        }
        auto view = MakeCameraView(*camera.settings);
        observer.RebaselineCamera(*view);
        if (phase != restarted.end() && phase->second != Phase::kOff) {
            // A new tracker gets to the armed phase by starting a leave and ending it at once; for
            // kLeave the leave time just runs from now.
            view->tracker.StartLeave(now);
            if (phase->second == Phase::kArmed) {
                view->tracker.EndEpisode();
            }
        }
        views.push_back(std::move(view));
    }
    // What is left here has no record any more. Waiting cameras are carried over, so that their
    // phase can still be followed; the other views are destroyed by the assignment below.
    for (auto &view : cameras) {
        if (view != nullptr && waitingRestarts.count(view->number) != 0) {
            views.push_back(std::move(view));
        }
    }
    cameras = std::move(views);
}

// Called at each refresh of ServeLoop, after Observe, so the phases it reads are up to date.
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
        // A number without a view reads as off and so counts as ready, which keeps it from waiting
        // for an episode nobody follows.
        const Phase phase = view != cameras.end() ? (*view)->tracker.Current(now) : Phase::kOff;
        if (phase != Phase::kEnter && phase != Phase::kAlarm) {
            ready.insert(number);
        }
    }
    if (ready.empty()) {
        return;
    }
    // The camera server may still report an episode; the number then stays in waitingRestarts and
    // is tried again at a later refresh.
    std::string reply = RestartCameras(ready);
    while (!reply.empty() && reply.back() == '\n') {
        reply.pop_back();
    }
    display.Event(reply);
}

// previewOn and detectOn are not changed, because the same wishes are back in force at the end.
// Detection stops before preview and starts after it, and the views are exchanged in between while
// the watcher is stopped.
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
        // Unlike a single restart, this does not keep an armed camera armed: each running camera
        // goes through its leave time again.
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

}  // namespace tovrek::host
