// The resident host's application loop: set-up, the wait for signals, requests and events, and
// the clean stop. The other jobs of the class have files of their own (host_application_*.cpp).
#include "host/tovrek-host/run/host_application.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "alarm/alarm_messages.h"
#include "alarm/logs.h"
#include "host/tovrek-host/common/camera_catalog.h"
#include "host/tovrek-host/common/cli.h"
#include "host/tovrek-host/common/host_paths.h"
#include "host/tovrek-host/common/synthetic_cameras.h"
#include "host/tovrek-host/common/web_tree.h"
#include "host/tovrek-host/run/system_mode.h"
#include "platform/base/state_dirs.h"
#include "platform/windowing/windowing.h"
#include "system/object_names.h"

namespace tovrek::host {
namespace {

constexpr auto kRefreshInterval = std::chrono::milliseconds(500);
// How often the loop looks for the setup's window while a "release" follows it.
constexpr int kSetupWindowPollMs = 100;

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
    const EventSpec specs[] = {{system::kIsPreviewEventName, FALSE},
                               {system::kIsNoPreviewEventName, FALSE},
                               {system::kStateChangeEventName, FALSE},
                               {system::kStartAdminEventName, TRUE}};
    for (const EventSpec &wanted : specs) {
        const std::string name = system::SharedObjectName(osVersion, wanted.name);
        HANDLE event = CreateEventA(nullptr, wanted.manualReset, FALSE, name.c_str());
        if (event == nullptr) {
            const DWORD error = GetLastError();
            std::cerr << "tovrek-host run: cannot create the event " << name;
            const std::string dir = platform::GlobalNamespaceDir();
            if (error == ERROR_ACCESS_DENIED) {
                const std::string problem = platform::PrivateDirectoryProblem(dir);
                std::cerr << ": " << (problem.empty() ? dir + " refused it" : problem);
            } else if (error == ERROR_TIMEOUT) {
                std::cerr << ": another process holds the lock of " << dir;
            }
            std::cerr << "\n";
            return false;
        }
        if (osVersion.IsNtFamily()) {
            SetKernelObjectSharedAccess(event);
        }
        hostEvents.emplace_back(event);
        if (std::string(wanted.name) == system::kStateChangeEventName) {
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
    const HRESULT hr = CoCreateInstance(server::CLSID_CAM, nullptr, CLSCTX_INPROC_SERVER,
                                        server::IID_ICAM, cam.PutVoid());
    if (FAILED(hr) || !cam) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
        std::cerr << "tovrek-host run: the camera server cannot be created (" << text
                  << "); is it installed? run 'tovrek-host install --root DIR'\n";
        return false;
    }
    // Without it (an older camera server) a changed record restarts every camera.
    if (FAILED(cam.As(server::IID_ICAMCameraRestart, &cameraRestart))) {
        cameraRestart.Reset();
    }
    return true;
}

void HostApplication::ServeLoop() {
    auto nextRefresh = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= nextRefresh) {
            RetryStoringMode();
            ObserveNamespaceLock(now);
            Observe();
            RestartWaitingCameras();
            display.Status(StatusLines());
            if (webServer) {
                webServer->SetStatus(WebStatusNow());
            }
            if (homeLink) {
                homeLink->SetState(HomeStateNow());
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
        pollfd fds[5] = {{signalFd.Get(), POLLIN, 0},
                         {control.Fd(), POLLIN, 0},
                         {wakeRead.Get(), POLLIN, 0},
                         {webServer ? webServer->ControlFd() : -1, POLLIN, 0},
                         {homeLink ? homeLink->RequestFd() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 5, timeout < 0 ? 0 : timeout);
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
        if ((fds[4].revents & POLLIN) != 0) {
            // Checked by the link (code, TLS, form); the history line names the broker client.
            ServeHomeRequests();
        }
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
    // Stalls before this host began are not this host's to report.
    namespaceStalls = platform::NamespaceLockStalls();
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
        if (systemMode == system::kModeDisarmed) {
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

}  // namespace tovrek::host
