// run: the resident host. It creates the host's events and the global record, loads CAM through
// COM, starts preview and detection, shows one status line per camera and the events of the
// alarm episodes, answers the control channel, and stops cleanly on SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/tovrek-host/camera_catalog.h"
#include "host/tovrek-host/cli.h"
#include "host/tovrek-host/commands.h"
#include "host/tovrek-host/control_channel.h"
#include "host/tovrek-host/delivery/alarm_delivery.h"
#include "host/tovrek-host/event_watcher.h"
#include "host/tovrek-host/phase_tracker.h"
#include "host/tovrek-host/status_display.h"
#include "host/tovrek-host/system_mode.h"
#include "host/tovrek-host/web_tree.h"
#include "platform/base/unique_fd.h"
#include "platform/com/com_base.h"
#include "platform/kernel/kernel.h"
#include "server/icam.h"
#include "system/object_names.h"
#include "system/os_version.h"
#include "system/settings_store.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the resident host: Run sets everything up in a fixed order, ServeLoop works until a signal
// arrives, and Shutdown takes things down again. The loop polls three descriptors, for signals,
// control requests and wake-ups from the event watcher, and calls Observe at least at every
// refresh. Observe derives what the cameras are doing from file counts, logs and the camera
// server, and feeds a PhaseTracker per camera. ReportPhaseChanges turns tracker changes into
// events and passes them to the alarm delivery. Requests such as arm or reload change the camera
// server, the stored mode and the trackers together.
const char kRunHelp[] =
    "usage: tovrek-host run [--no-preview] [--no-detect] [--demo-camera]\n"
    "\n"
    "The resident host: loads the camera server, starts the cameras and shows one status line\n"
    "per camera (frames analysed per second, alarm phase, pictures written, messages released)\n"
    "and the events of each alarm episode. It runs until Ctrl+C or SIGTERM. Only one host runs\n"
    "at a time; control it from another shell with arm, disarm, mode N and status.\n"
    "\n"
    "Detection starts armed (a new leave time) unless the stored mode is 'disarmed'.\n"
    "  --no-preview    do not switch live capture on (cameras then run only while detecting)\n"
    "  --no-detect     do not switch detection on at start\n"
    "  --demo-camera   with no camera configured, add a synthetic camera with a scripted\n"
    "                  intruder (leave and enter time 10 s, intruder from second 15 to 30)\n";

// Upper limit for the pause between two looks at the files and two status updates.
constexpr auto kRefreshInterval = std::chrono::milliseconds(500);
// Check and the presence test enumerate the devices: not at every refresh.
constexpr auto kCheckInterval = std::chrono::seconds(2);
constexpr auto kPresenceInterval = std::chrono::seconds(5);
// Minimum distance between two publications of the web tree from Observe, however often pictures
// arrive.
constexpr auto kPagesInterval = std::chrono::seconds(5);

struct RunOptions {
    bool preview = true;
    bool detect = true;
    bool demoCamera = false;
};

// Counts regular files directly in `dir`, not in its subdirectories, so JPG does not include
// JPG/Temp. A nameLength of 12 admits names like "00000012.jpg", and 0 admits any length. A
// directory that cannot be read counts as empty.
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

// New complete lines of a growing text file with CR LF line ends.
class LogFollower {
public:
    // Starts at the present end, so old lines are not reported. If the file does not exist yet,
    // the offset is 0 and its first lines will count as new.
    void Open(const std::string &filePath) {
        path = filePath;
        std::error_code error;
        const auto size = fs::file_size(path, error);
        offset = error ? 0 : size;
    }
    std::vector<std::string> NewLines() {
        std::vector<std::string> lines;
        std::error_code error;
        const auto size = fs::file_size(path, error);
        if (error) {
            return lines;
        }
        if (size < offset) {
            offset = 0;  // the log was cut or replaced
        }
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0;
        // Takes complete lines only. With "ab\r\ncd" it returns "ab" and leaves start at 4; "cd"
        // is read again next time, when its line end may have arrived.
        for (size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = chunk.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        // Advances past the last complete line, not past all that was read, or the beginning of an
        // unfinished line would be lost.
        offset += start;
        return lines;
    }

private:
    std::string path;
    // Position of the first byte not yet returned as part of a line.
    uintmax_t offset = 0;
};

// The camera an alarm message names: "KORVA Alarm 14:03:22 UTC June 05 2004 <name>, first alarm
// picture = ...". Empty when the text has another form.
std::string MessageCameraName(const std::string &text) {
    size_t at = text.find(" UTC ");
    // The blanks after "UTC", the month, the day and the year: the name follows the last.
    for (int word = 0; word < 4 && at != std::string::npos; ++word) {
        at = text.find(' ', at + 1);
    }
    // This search starts at the beginning of the text, so the marker could stand before the name.
    // The test end <= at catches that and keeps the length below from wrapping around.
    const size_t end = text.find(", first alarm picture = ");
    if (at == std::string::npos || end == std::string::npos || end <= at) {
        return std::string();
    }
    return text.substr(at + 1, end - at - 1);
}

// One configured camera as the host follows it.
struct HostCamera {
    int32_t number = 0;
    std::string name;
    std::string device;
    bool enabled = true;
    bool present = true;
    bool leaveSound = true;
    bool enterSound = true;
    PhaseTimes times;
    fs::path jpgDir;
    fs::path tempDir;
    // Owned by the host and closed by CloseCameraViews. The watcher waits on it, so it must be
    // stopped before that.
    HANDLE liveEvent = nullptr;

    PhaseTracker tracker;
    // The phase name last reported. ReportPhaseChanges compares with it, so each change is told
    // once.
    std::string shownPhase = "off";
    // Frame count at the last rate calculation. It belongs to the current watcher run and is set
    // to 0 by StartWatcher.
    uint64_t lastFrames = 0;
    double fps = 0;
    // The three counts are baselines: growth beyond them is a sign of motion or alarm, and a
    // smaller count merely becomes the new baseline.
    size_t lastTempJpg = 0;
    size_t lastTempMsg = 0;
    size_t lastAlarmJpg = 0;
    // Sum of the growth that Observe saw, so it does not fall when pictures are removed from the
    // directory.
    uint64_t alarmPictures = 0;
    int messages = 0;

    // Only running cameras have their tracker moved by Arm, ApplyMode and Reload.
    bool Running() const { return enabled && present; }
    std::string Title() const { return "camera " + std::to_string(number) + " \"" + name + "\""; }
};

class HostApplication {
public:
    // Whether standard output is a terminal decides how StatusDisplay works.
    explicit HostApplication(const RunOptions &options)
        : options(options), display(::isatty(STDOUT_FILENO) != 0) {}
    ~HostApplication();
    int Run();

private:
    bool SetUpSignalsAndWakePipe();
    bool CreateHostEvents();
    bool LoadCam();
    void LoadCameraViews();
    void CloseCameraViews();
    void StartWatcher();
    void Rebaseline();
    void SetSystemMode(int32_t mode);

    std::string HandleRequest(const std::string &request);
    std::string Arm();
    std::string Disarm();
    std::string ApplyMode(int32_t mode);
    std::string Reload();
    std::string StatusText();
    std::vector<StatusLine> StatusLines();

    // Looks at files, logs and the camera server; returns the number of new released messages.
    int Observe();
    void OnStateChange();
    void ReportPhaseChanges();
    void ServeLoop();
    void Shutdown();

    const RunOptions options;
    StatusDisplay display;
    OsVersion osVersion;
    SettingsStore store;
    std::string installRoot;
    SingleInstanceLock instanceLock;
    ControlServer control;
    UniqueFd signalFd;
    UniqueFd wakeRead;
    UniqueFd wakeWrite;

    // Owns the handles and closes them in the destructor.
    std::vector<HANDLE> hostEvents;
    // One of the handles in hostEvents, kept for the watcher. It must not be closed separately.
    HANDLE stateChangeEvent = nullptr;
    // Set after a successful CoInitializeEx, so that Shutdown balances it exactly once.
    bool comInitialised = false;
    ComPtr<ICAM> cam;
    // What the host last asked of the camera server. Reload uses these two flags to restore the
    // same state.
    bool previewOn = false;
    bool detectOn = false;

    std::vector<std::unique_ptr<HostCamera>> cameras;
    EventWatcher watcher;
    LogFollower history;
    LogFollower errors;
    // Names of the released messages already counted. Run fills it with those present at start,
    // and Observe adds the new ones.
    std::set<std::string> seenMessages;
    // Shows -1 until the camera server's Check has filled it in.
    LONG check = -1;
    WaitRequest lastWait;
    Clock::time_point lastWaitReport{};
    Clock::time_point lastRates{};
    Clock::time_point lastPresence{};
    Clock::time_point lastCheck{};
    // The host owns the system mode; it is read once and then only written by the host, so
    // the status does not cost a cipher use at every refresh.
    int32_t systemMode = kModeRestart;
    bool modeStored = true;
    Clock::time_point lastPages{};
    // Set when pictures, history lines or cameras changed. It stays set until Observe may publish
    // again.
    bool pagesStale = false;
    // Null until Run has loaded the cameras, which is why its users test it first.
    std::unique_ptr<delivery::AlarmDelivery> alarmDelivery;
};

// Also runs after an early return from Run. The watcher stops first because it waits on the
// handles that are closed next.
HostApplication::~HostApplication() {
    watcher.Stop();
    CloseCameraViews();
    for (HANDLE event : hostEvents) {
        CloseHandle(event);
    }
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
    // Both the signal descriptor and the pipe are non-blocking: ServeLoop drains the pipe until a
    // read finds nothing, which would hang on a blocking one.
    signalFd.Reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    int pipeFds[2];
    if (!signalFd.IsValid() || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    // From here the UniqueFd members own both ends of the pipe.
    wakeRead.Reset(pipeFds[0]);
    wakeWrite.Reset(pipeFds[1]);
    return true;
}

bool HostApplication::CreateHostEvents() {
    // An auto-reset event (FALSE) lets one waiter through per signal. A manual-reset event (TRUE)
    // stays signalled until it is reset.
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
        // If an object of this name exists already, CreateEventA opens it and the state given here
        // is ignored.
        HANDLE event = CreateEventA(nullptr, wanted.manualReset, FALSE, name.c_str());
        if (event == nullptr) {
            std::cerr << "tovrek-host run: cannot create the event " << name << "\n";
            return false;
        }
        if (osVersion.IsNtFamily()) {
            SetKernelObjectSharedAccess(event);
        }
        // Stored at once, so when a later event fails the destructor still closes this one.
        hostEvents.push_back(event);
        if (std::string(wanted.name) == kStateChangeEventName) {
            stateChangeEvent = event;
        }
    }
    return true;
}

bool HostApplication::LoadCam() {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE (already initialised) counts as success too, and it also has to be balanced by
    // CoUninitialize.
    comInitialised = SUCCEEDED(init);
    if (!comInitialised) {
        std::cerr << "tovrek-host run: CoInitializeEx failed\n";
        return false;
    }
    const HRESULT hr =
        CoCreateInstance(CLSID_CAM, nullptr, CLSCTX_INPROC_SERVER, IID_ICAM, cam.PutVoid());
    // On failure COM stays initialised. Run then calls Shutdown, which undoes it.
    if (FAILED(hr) || !cam) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
        std::cerr << "tovrek-host run: the camera server cannot be created (" << text
                  << "); is it installed? run 'tovrek-host install --root DIR'\n";
        return false;
    }
    return true;
}

// Needs `cam` and installRoot to be set. The old views are closed first, so the watcher must not
// be running; StartWatcher follows with the new handles.
void HostApplication::LoadCameraViews() {
    CloseCameraViews();
    for (const StoredCamera &stored : LoadStoredCameras()) {
        const CameraSettings &settings = *stored.settings;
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
        // Starts at 0, so a device counts as missing unless the call says otherwise.
        LONG present = 0;
        cam->OnCheckCamConnected(const_cast<char *>(camera->device.c_str()), &present);
        camera->present = present != 0;
        // The host's live window: kept open so the camera's producer finds and sets it.
        const std::string eventName =
            SharedObjectName(osVersion, kLiveWindowEventPattern, camera->number);
        camera->liveEvent = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
        if (camera->liveEvent != nullptr && osVersion.IsNtFamily()) {
            SetKernelObjectSharedAccess(camera->liveEvent);
        }
        cameras.push_back(std::move(camera));
    }
    // The devices were just queried, so Observe waits a full kPresenceInterval before asking
    // again.
    lastPresence = Clock::now();
}

void HostApplication::CloseCameraViews() {
    for (const auto &camera : cameras) {
        if (camera->liveEvent != nullptr) {
            CloseHandle(camera->liveEvent);
        }
    }
    cameras.clear();
}

void HostApplication::StartWatcher() {
    // live[i] belongs to cameras[i], and Observe reads watcher.Frames(i) by the same index. The
    // order of `cameras` must therefore not change while the watcher runs.
    std::vector<HANDLE> live;
    for (const auto &camera : cameras) {
        live.push_back(camera->liveEvent);
    }
    watcher.Start(stateChangeEvent, live, wakeWrite.Get());
    for (size_t i = 0; i < cameras.size(); ++i) {
        cameras[i]->lastFrames = 0;
        cameras[i]->fps = 0;
    }
    // Restarts the measuring period together with the frame counts, or the first rate would mix
    // two watcher runs.
    lastRates = Clock::now();
}

// After the host changed the episode, what is in the directories now belongs to the past.
void HostApplication::Rebaseline() {
    // Takes the present counts as baselines without telling the trackers. Otherwise the next
    // Observe would read leftover pictures as motion or alarm in the new episode.
    for (const auto &camera : cameras) {
        camera->lastTempJpg = CountFiles(camera->tempDir, ".jpg");
        camera->lastTempMsg = CountFiles(camera->tempDir, ".msg");
        camera->lastAlarmJpg = CountFiles(camera->jpgDir, ".jpg", 12);
    }
    // Shown, but no longer taken as a sign of the episode that just ended or started.
    for (const std::string &line : history.NewLines()) {
        display.Event("history: " + line);
    }
}

void HostApplication::SetSystemMode(int32_t mode) {
    // What the user asked is kept even when it could not be stored; reporting the failure
    // loudly is the follow-up's job.
    modeStored = StoreSystemMode(store, mode);
    systemMode = mode;
}

// Detection is started and reset while kModeRestart is the mode, and kModeArmed follows once both
// calls are done. Every running camera's tracker starts its leave time at the same moment. Both
// replies end in a line break, which Run relies on when it cuts the last character.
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
    // Comes after the trackers have started, so files from the earlier episode do not push them
    // out of the leave time.
    Rebaseline();
    if (running == 0) {
        return "armed (mode 3), but no camera is running\n";
    }
    return "armed (mode 3): the leave time started on " + std::to_string(running) + " camera(s)\n";
}

// The trackers of all cameras stop, running or not. Preview is left as it was, and the reply says
// so.
std::string HostApplication::Disarm() {
    // Stored first: switching detection off resets each camera's alarm state from the mode, so
    // a camera in a forced alarm (mode 4) comes out of it.
    SetSystemMode(kModeDisarmed);
    cam->StartDetect(0);
    detectOn = false;
    for (const auto &camera : cameras) {
        camera->tracker.Stop();
    }
    return std::string("disarmed (mode 1): detection is off") +
           (previewOn ? ", live capture goes on\n" : "\n");
}

std::string HostApplication::ApplyMode(int32_t mode) {
    // The mode is stored before ResetDetect, so the reset takes place under the new mode.
    SetSystemMode(mode);
    cam->ResetDetect();
    const auto now = Clock::now();
    for (const auto &camera : cameras) {
        // With detection off, or for a camera that is not running, the tracker stays as it is; the
        // mode itself is still stored.
        if (!detectOn || !camera->Running()) {
            continue;
        }
        // Mode 3 ends the episode, a forced alarm jumps straight to the alarm phase, and any other
        // value starts the leave time again.
        if (mode == kModeArmed) {
            camera->tracker.EndEpisode();
        } else if (mode == kModeForceAlarm) {
            camera->tracker.ForceAlarm();
        } else {
            camera->tracker.StartLeave(now);
        }
    }
    Rebaseline();
    std::string effect = mode == kModeArmed        ? "the episode ended, the cameras stay armed"
                         : mode == kModeForceAlarm ? "the cameras are in the alarm phase"
                                                   : "the leave time restarts";
    if (!detectOn) {
        effect = "stored; detection is off";
    }
    return "mode " + std::to_string(mode) + ": " + effect + "\n";
}

// Restarts the cameras with their current settings while keeping preview, detection and the system
// mode as they were. Things go down as detection, preview, watcher, and come back in the reverse
// order.
std::string HostApplication::Reload() {
    const bool detect = detectOn;
    const bool preview = previewOn;
    if (detect) {
        cam->StartDetect(0);
    }
    if (preview) {
        cam->Preview(0);
    }
    // Must come before LoadCameraViews, which closes the live event handles the watcher is waiting
    // on.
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
                // The trackers are new objects after the reload, so the leave time has to be
                // started for each running camera.
                camera->tracker.StartLeave(now);
            }
        }
    }
    // The new camera objects have zero baselines. Without this, all pictures already on disk would
    // count as a fresh alarm.
    Rebaseline();
    pagesStale = true;
    display.Event("cameras reloaded: " + std::to_string(cameras.size()) + " configured");
    return "the running host restarted its cameras (" + std::to_string(cameras.size()) +
           " configured)\n";
}

// A request is one verb and at most one argument; a third word is refused before anything is done.
// Errors return early and leave the mode and the cameras unchanged.
std::string HostApplication::HandleRequest(const std::string &request) {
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
    // Returns directly: asking for the status is not shown as an event on the host's own display.
    if (verb == "status" && argument.empty()) {
        return StatusText();
    } else if (verb == "arm" && argument.empty()) {
        reply = Arm();
    } else if (verb == "disarm" && argument.empty()) {
        reply = Disarm();
    } else if (verb == "reload" && argument.empty()) {
        reply = Reload();
    } else if (verb == "mode" && !argument.empty()) {
        int32_t mode = 0;
        // Text that is not a number, or does not fit 32 bits, becomes an error reply and does not
        // end the host.
        try {
            mode = static_cast<int32_t>(ParseInteger(argument, "mode", INT32_MIN, INT32_MAX));
        } catch (const UsageError &error) {
            return std::string("error: ") + error.what() + "\n";
        }
        reply = ApplyMode(mode);
    } else {
        return "error: unknown request '" + request + "'\n";
    }
    // The display gets the line without its line break, while the caller gets the reply as it is.
    std::string line = reply;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    display.Event(line);
    return reply;
}

// Each entry pairs the text to show with a key that tells plain output whether the block has
// changed.
std::vector<StatusLine> HostApplication::StatusLines() {
    std::vector<StatusLine> lines;
    const int32_t mode = systemMode;
    std::string header = "mode " + std::to_string(mode) + " (" + DescribeMode(mode) + "), " +
                         "detection " + (detectOn ? "on" : "off") + ", preview " +
                         (previewOn ? "on" : "off") + ", Check " + std::to_string(check);
    // The header is its own key, so a change of mode, detection, preview or Check repeats the
    // block.
    lines.push_back({header, header});
    if (cameras.empty()) {
        std::string hint = "no camera configured: tovrek-host cameras add --device NAME";
        lines.push_back({hint, hint});
    }
    if (alarmDelivery) {
        const std::string line = alarmDelivery->StatusLine();
        lines.push_back({line, line});
    }
    const auto now = Clock::now();
    for (const auto &camera : cameras) {
        std::string state;
        if (!camera->enabled) {
            state = "disabled";
        } else if (!camera->present) {
            state = "device \"" + camera->device + "\" not connected";
        } else {
            // Adds the pictures still waiting in Temp to the alarm pictures counted so far: 12
            // counted and 3 in Temp show as 15.
            state = camera->tracker.Describe(now) + " | pictures " +
                    std::to_string(camera->alarmPictures + camera->lastTempJpg) + " | messages " +
                    std::to_string(camera->messages);
        }
        char rate[32];
        std::snprintf(rate, sizeof rate, "%4.1f fps | ", camera->fps);
        const std::string title = camera->Title() + ": ";
        // Plain output repeats the block when a phase or the messages change, not for every
        // frame, picture or second counted.
        std::string key = camera->Title() + " " + PhaseName(camera->tracker.Current(now)) + " " +
                          std::to_string(camera->messages) + " " + (camera->Running() ? "" : state);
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

// Runs at each refresh, before a request and on a state change, so every step must bear being
// repeated at once. Work is done on differences from the last call: counts, log offsets and seen
// names. The slower queries have their own intervals.
int HostApplication::Observe() {
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - lastRates).count();
    // Rates cover at least one second, so calls in quick succession do not make them jump: 30
    // frames in 1.5 s give 20.0 fps.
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
            // Only a change is reported. The state read in LoadCameraViews is the starting point.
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
        // A new picture or message in Temp is the sign of first motion, that is, of the enter
        // time.
        if (tempJpg > camera->lastTempJpg || tempMsg > camera->lastTempMsg) {
            camera->tracker.SawFirstMotion(now);
        }
        // A new picture in JPG itself means a confirmed alarm. With a baseline of 10, a count of
        // 14 adds 4 to the total; a later count of 9 adds nothing and becomes the baseline.
        if (alarmJpg > camera->lastAlarmJpg) {
            camera->alarmPictures += alarmJpg - camera->lastAlarmJpg;
            camera->tracker.SawAlarm();
            pagesStale = true;
        }
        camera->lastTempJpg = tempJpg;
        camera->lastTempMsg = tempMsg;
        camera->lastAlarmJpg = alarmJpg;
    }

    for (const std::string &line : history.NewLines()) {
        display.Event("history: " + line);
        // The log line is a second sign of the alarm, matched by the camera's name together with
        // the text that follows it.
        for (const auto &camera : cameras) {
            if (line.find("Alarm " + camera->name + ", first alarm picture = ") !=
                std::string::npos) {
                camera->tracker.SawAlarm();
            }
        }
        pagesStale = true;
    }
    for (const std::string &line : errors.NewLines()) {
        display.Event("error log: " + line);
    }
    // The alarm is told before the message it releases.
    ReportPhaseChanges();

    int released = 0;
    std::error_code error;
    const fs::path messagesDir = fs::path(installRoot) / "PostBox" / "Messages";
    for (fs::directory_iterator it(messagesDir, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // insert reports false for a name already in the set, so each message counts once. The
        // extension is tested first, which keeps other files out of the set.
        if (it->path().extension() != ".msg" || !seenMessages.insert(name).second) {
            continue;
        }
        ++released;
        std::ifstream in(it->path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string owner;
        const std::string sender = MessageCameraName(text);
        // Messages name the camera but not its number, so with equal names the first camera gets
        // the count. Without a match the message is still reported, just without an owner.
        for (const auto &camera : cameras) {
            if (camera->name == sender) {
                ++camera->messages;
                owner = " (" + camera->Title() + ")";
                break;
            }
        }
        display.Event("message released to the PostBox: " + (messagesDir / name).string() + owner);
    }

    if (cam && now - lastCheck >= kCheckInterval) {
        cam->Check(&check);
        lastCheck = now;
    }
    ReportPhaseChanges();
    // After a change 2 s behind the last publication, the pages wait about 3 s more. pagesStale
    // remains set meanwhile, so the change is not lost.
    if (pagesStale && now - lastPages >= kPagesInterval) {
        PublishWebTree(installRoot);
        pagesStale = false;
        lastPages = now;
    }
    return released;
}

// Compares each tracker's phase with the one last shown. Since Current depends on the time, a
// phase that simply ran out is noticed here as well.
void HostApplication::ReportPhaseChanges() {
    const auto now = Clock::now();
    for (const auto &camera : cameras) {
        const Phase phase = camera->tracker.Current(now);
        const std::string name = PhaseName(phase);
        if (name == camera->shownPhase) {
            continue;
        }
        // Called before shownPhase is overwritten, because the delivery gets both the old and the
        // new phase.
        if (alarmDelivery) {
            alarmDelivery->PhaseChanged(camera->number, camera->name, camera->shownPhase, name);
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

// Handles the state change event, which stands for a release or for the start of a wait. The wait
// fields are compared with the previous ones to tell the two apart.
void HostApplication::OnStateChange() {
    if (alarmDelivery) {
        alarmDelivery->Wake();
    }
    const WaitRequest wait = ReadWaitRequest(store);
    const int released = Observe();
    const auto now = Clock::now();
    const bool sameWait =
        wait.waitSignal == lastWait.waitSignal && wait.waitSeconds == lastWait.waitSeconds;
    // A release signals too, and leaves the wait fields as they were; a wait is also signalled
    // twice when its seconds change, so one report per second is enough.
    if ((released > 0 && sameWait) ||
        (sameWait && now - lastWaitReport < std::chrono::seconds(1))) {
        return;
    }
    // Remembered even when the signal is neither 6 nor 7, so the next comparison is with the
    // latest record.
    lastWait = wait;
    if (wait.waitSignal != 6 && wait.waitSignal != 7) {
        return;
    }
    lastWaitReport = now;
    // Of the two values let through above, 6 is the leave time and 7 the enter time.
    const bool leave = wait.waitSignal == 6;
    display.Event(std::string("sound: ") + (leave ? "leave" : "enter") + " time of " +
                  std::to_string(wait.waitSeconds) + " s started");
    display.Bell();
    std::vector<HostCamera *> candidates;
    for (const auto &camera : cameras) {
        const Phase phase = camera->tracker.Current(now);
        // A leave signal concerns every camera in its leave time with the leave sound on, so all
        // of those trackers are told.
        if (leave && phase == Phase::kLeave && camera->leaveSound) {
            camera->tracker.SawLeaveWait(now);
        }
        if (!leave && (phase == Phase::kArmed || phase == Phase::kLeave) && camera->enterSound &&
            camera->Running()) {
            candidates.push_back(camera.get());
        }
    }
    // The record does not say which camera asked; with one candidate it is that one.
    if (candidates.size() == 1) {
        candidates[0]->tracker.SawFirstMotion(now);
    }
    ReportPhaseChanges();
}

// Works through signals, then state changes, then control requests, so a reply already takes
// account of a state change that arrived with it.
void HostApplication::ServeLoop() {
    auto nextRefresh = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= nextRefresh) {
            Observe();
            display.Status(StatusLines());
            // Counted from before Observe ran: if Observe and the display took 120 ms, poll waits
            // at most about 380 ms.
            nextRefresh = now + kRefreshInterval;
        }
        const int timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextRefresh - Clock::now())
                .count());
        pollfd fds[3] = {
            {signalFd.Get(), POLLIN, 0}, {control.Fd(), POLLIN, 0}, {wakeRead.Get(), POLLIN, 0}};
        // A negative timeout would make poll wait without limit, so an overdue refresh is turned
        // into 0.
        const int ready = ::poll(fds, 3, timeout < 0 ? 0 : timeout);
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
            // Several wake-ups may have piled up. The bytes carry no meaning of their own; the
            // watcher knows whether the state changed.
            while (::read(wakeRead.Get(), drain, sizeof drain) > 0) {
            }
            if (watcher.TakeStateChange()) {
                OnStateChange();
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            control.ServeOne([this](const std::string &request) { return HandleRequest(request); });
            // A request may have changed the mode or a phase, so the status is shown at once
            // instead of at the next refresh.
            display.Status(StatusLines());
        }
    }
}

// Also called when LoadCam failed, so each part is tested before it is stopped.
void HostApplication::Shutdown() {
    if (cam) {
        cam->StartDetect(0);
        cam->Preview(0);
        detectOn = false;
        previewOn = false;
        // The reference must be released before CoUninitialize, since the object must not be used
        // after COM is closed.
        cam.Reset();
    }
    if (alarmDelivery) {
        alarmDelivery->Stop();
    }
    // The module is not unloaded (CoFreeUnusedLibraries): the process ends right after, and
    // the module keeps per-process state for the life of the process.
    watcher.Stop();
    if (comInitialised) {
        CoUninitialize();
        comInitialised = false;
    }
    // Published once more at the end, without regard to pagesStale or the interval, so the pages
    // include the last changes.
    PublishWebTree(installRoot);
}

// The order matters: the lock comes first, so a second host stops before it touches events,
// records or directories. Signals are blocked before the camera server, the watcher and the
// delivery are started. Failures before LoadCam return directly and leave the clean-up to the
// destructor.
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
    // The demo camera is added only when no camera is stored, so the option does not alter an
    // existing configuration.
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
    // The logs are followed from their present end, so this run reports only lines written from
    // now on.
    history.Open(installRoot + "/Data/History.log");
    errors.Open(installRoot + "/Data/Error.log");
    std::error_code scanError;
    for (fs::directory_iterator it(fs::path(installRoot) / "PostBox" / "Messages", scanError), end;
         !scanError && it != end; it.increment(scanError)) {
        // Messages from earlier runs are marked as seen, or the first Observe would announce them
        // all as new.
        seenMessages.insert(it->path().filename().string());
    }
    // Runs before preview and detection are switched on, so the watcher is already there for the
    // first frames.
    StartWatcher();
    alarmDelivery = std::make_unique<delivery::AlarmDelivery>(installRoot);
    alarmDelivery->Start();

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
        // A stored disarmed mode outlasts a restart: detection stays off until somebody arms the
        // host.
        if (systemMode == kModeDisarmed) {
            display.Event("disarmed (stored mode 1): 'tovrek-host arm' starts detection");
        } else {
            std::string reply = Arm();
            reply.pop_back();
            display.Event(reply);
        }
    }
    // Needed for the paths that did not go through Arm, where the baselines would still be zero.
    Rebaseline();
    display.Event(
        "control from another shell: tovrek-host arm | disarm | mode N | status; "
        "stop with Ctrl+C");
    ServeLoop();
    Shutdown();
    display.Event("stopped");
    display.Finish();
    return kExitOk;
}

}  // namespace

int RunCommand(const Args &args) {
    if (WantsHelp(args)) {
        std::cout << kRunHelp;
        return kExitOk;
    }
    // The three flags are the only options, and the next line refuses positional arguments.
    ParsedArgs parsed(args, {"no-preview", "no-detect", "demo-camera"}, {});
    parsed.ExpectPositional(0, 0);
    RunOptions options;
    options.preview = !parsed.Flag("no-preview");
    options.detect = !parsed.Flag("no-detect");
    options.demoCamera = parsed.Flag("demo-camera");
    // A local object, so its destructor closes the events and camera handles however Run ends.
    HostApplication application(options);
    return application.Run();
}

}  // namespace host
