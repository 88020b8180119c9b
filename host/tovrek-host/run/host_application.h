// The resident host's application: it creates the host's events and the global record, loads
// CAM through COM, starts preview and detection, answers the control channel and refreshes the
// status until SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/tovrek-host/delivery/alarm_delivery.h"
#include "host/tovrek-host/delivery/home_link.h"
#include "host/tovrek-host/retention/retention_keeper.h"
#include "host/tovrek-host/run/control_channel.h"
#include "host/tovrek-host/run/episode_observer.h"
#include "host/tovrek-host/run/event_watcher.h"
#include "host/tovrek-host/run/host_camera.h"
#include "host/tovrek-host/run/status_display.h"
#include "host/tovrek-host/upload/picture_uploader.h"
#include "host/tovrek-host/web/web_server.h"
#include "platform/base/thread_checker.h"
#include "platform/base/unique_fd.h"
#include "platform/com/com_base.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unique_handle.h"
#include "server/camera_restart.h"
#include "server/camera_settings.h"
#include "server/icam.h"
#include "system/os_version.h"
#include "system/settings_store.h"

namespace tovrek::host {

struct StoredCamera;

struct RunOptions {
    bool preview = true;
    bool detect = true;
    bool demoCamera = false;
};

// Created and run on the process's main thread, which owns every field; the event watcher's
// thread reaches the application only through the wake pipe and the watcher's atomics.
class HostApplication {
public:
    explicit HostApplication(const RunOptions &options);
    ~HostApplication();
    HostApplication(const HostApplication &) = delete;
    HostApplication &operator=(const HostApplication &) = delete;

    // Runs until SIGINT or SIGTERM; the command's exit code.
    int Run();

private:
    using Clock = std::chrono::steady_clock;

    // host_application.cpp: set-up, the loop and the clean stop.
    bool SetUpSignalsAndWakePipe();
    bool CreateHostEvents();
    bool LoadCam();
    int Observe() { return observer.Observe(cam.Get(), CamerasDeliver()); }
    bool CamerasDeliver() const { return previewOn || detectOn; }
    void ServeLoop();
    void Shutdown();

    // host_application_cameras.cpp: the camera views, reload and restarts.
    void LoadCameraViews();
    std::unique_ptr<HostCamera> MakeCameraView(const server::CameraSettings &settings);
    void CloseCameraViews();
    void StartWatcher();
    std::string Reload();
    // Every camera stopped and started again (what a setup's end needs, or a camera server
    // without ICAMCameraRestart).
    std::string RestartAllCameras();
    // The cameras of these numbers, whose stored records changed, each restarted from its
    // record; one in its enter time or alarm waits for the end of that episode. A line each.
    std::string RestartCameras(const std::set<int32_t> &numbers);
    // One camera of RestartCameras: restarted (its phase after, kOff when it does not run, into
    // restarted) or left to wait for the end of its episode; its reply line.
    std::string RestartCamera(int32_t number, Clock::time_point now,
                              std::map<int32_t, Phase> *restarted);
    void ReplaceCameraViews(const std::vector<StoredCamera> &stored,
                            const std::map<int32_t, Phase> &restarted, Clock::time_point now);
    HostCamera *FindCameraView(int32_t number);
    // The cameras whose restart waited and whose episode has ended.
    void RestartWaitingCameras();

    // host_application_mode_store.cpp: the system mode in the settings store.
    // Stores the mode; when it cannot, the host keeps the mode asked, says so and retries.
    bool SetSystemMode(int32_t mode);
    void RetryStoringMode();
    void ReportModeStore();
    // The history log's line of a mode change (with ", not stored" while the store refuses the
    // mode); when the log does not take it, says so on the console and in the error log.
    bool RecordModeChangeOrSay(const std::string &change, uint32_t uid, const std::string &how);
    std::string NotStoredReply(const std::string &reply) const;

    // host_application_requests.cpp: the control requests.
    // peerUid and how: who asked and through what, for the history log's line of a mode change.
    std::string HandleRequest(const std::string &request, uint32_t peerUid,
                              const std::string &how = "through the control socket");
    std::string Arm();
    std::string Disarm();
    std::string ApplyMode(int32_t mode);

    // host_application_setup_window.cpp: a camera setup of another process: the cameras are
    // released once its window is open and started again when it closes (or on "restart").
    std::string ReleaseForSetup();
    std::string RestartAfterSetup();
    void FollowSetupWindow();

    // host_application_status.cpp: the console's status, the 'status' reply, the web status.
    std::string StatusText();
    std::vector<StatusLine> StatusLines();
    web::WebStatus WebStatusNow();
    // Follows the lookups of the user's processes that gave up waiting for the object
    // namespace's lock: one error-log line when that begins and one when it has stopped.
    void ObserveNamespaceLock(Clock::time_point now);
    std::string NamespaceLockLine() const;

    // host_application_services.cpp: the host's own services, each on a thread of its own,
    // never in a camera's path.
    void StartServices();
    void StopServices();
    void StartWebServer();
    // What the home-automation hub sees now, and the commands it sent.
    delivery::HomeState HomeStateNow();
    void ServeHomeRequests();

    const RunOptions options;
    StatusDisplay display;
    system::OsVersion osVersion;
    system::SettingsStore store;
    std::string installRoot;
    SingleInstanceLock instanceLock;
    ControlServer control;
    platform::UniqueFd signalFd;
    platform::UniqueFd wakeRead;
    platform::UniqueFd wakeWrite;

    std::vector<platform::UniqueHandle> hostEvents;
    HANDLE stateChangeEvent = nullptr;  // one of hostEvents
    bool comInitialised = false;
    ComPtr<server::ICAM> cam;
    ComPtr<server::ICAMCameraRestart> cameraRestart;  // null when the camera server lacks it
    // The stored records the running cameras were started from, by camera number.
    std::map<int32_t, std::string> startedRecords;
    // Cameras with a changed record that wait for the end of their enter time or alarm.
    std::set<int32_t> waitingRestarts;
    bool previewOn = false;
    bool detectOn = false;

    std::vector<std::unique_ptr<HostCamera>> cameras;
    EventWatcher watcher;
    EpisodeObserver observer{display, watcher, cameras};
    std::unique_ptr<delivery::AlarmDelivery> alarmDelivery;
    std::unique_ptr<delivery::HomeLink> homeLink;
    std::unique_ptr<upload::PictureUploader> uploader;
    std::unique_ptr<retention::RetentionKeeper> retention;
    std::unique_ptr<web::WebServer> webServer;
    // Why the web server does not listen ("" when it does or is switched off).
    std::string webProblem;
    // The host owns the system mode; it is read once and then only written by the host, so
    // the status does not cost a cipher use at every refresh.
    int32_t systemMode = system::kModeRestart;
    bool modeStored = true;
    // While the asked mode is not stored: what the camera server reads instead, and the
    // attempts that failed since the failure began.
    int32_t storedMode = system::kModeRestart;
    int failedModeStores = 0;
    bool modeFailureReported = false;
    // The camera setup a "release" asked for: waiting for its window until the deadline, then
    // released with the wishes that were on.
    enum class SetupRelease { kNone, kWaitingForWindow, kReleased };
    SetupRelease setupRelease = SetupRelease::kNone;
    Clock::time_point setupWindowDeadline{};
    // When the released setup's window was first seen gone; zero while it is open.
    Clock::time_point setupWindowGone{};
    bool previewBeforeSetup = false;
    bool detectBeforeSetup = false;
    // Stalled namespace lookups: the count last read, those of the episode under way, and when
    // the count last moved (zero while there is no episode).
    uint64_t namespaceStalls = 0;
    uint64_t episodeStalls = 0;
    Clock::time_point lastNamespaceStall{};
    TOVREK_THREAD_CHECKER(hostThread);
};

}  // namespace tovrek::host
