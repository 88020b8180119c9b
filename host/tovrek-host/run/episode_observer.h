// The running host's view of the alarm episodes: it counts frames and pictures, reads the
// history and error logs and the PostBox, follows each camera's phase and tells what changed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/tovrek-host/common/log_follower.h"
#include "host/tovrek-host/run/host_camera.h"
#include "host/tovrek-host/run/system_mode.h"
#include "platform/base/thread_checker.h"
#include "platform/com/com_base.h"

namespace tovrek::server {
struct ICAM;
}  // namespace tovrek::server

namespace tovrek::host {}  // namespace tovrek::host

namespace tovrek::host {

class EventWatcher;
class StatusDisplay;

// Owned by the host's thread, like the cameras it reads and updates; the watcher it borrows is
// read only through its atomic counters.
class EpisodeObserver {
public:
    using Clock = std::chrono::steady_clock;

    // The cameras, the display and the watcher are borrowed and must outlive the observer.
    EpisodeObserver(StatusDisplay &display, const EventWatcher &watcher,
                    const std::vector<std::unique_ptr<HostCamera>> &cameras);

    // Follows the logs from their current end and takes the messages already in the PostBox as
    // seen, so that only what happens from now on is told.
    void Start(const std::string &root);
    // Looks at files, logs and the camera server; returns the number of new released messages.
    // cam may be null before the camera server is loaded.
    int Observe(server::ICAM *cam, bool camerasDeliver);
    // The host's state-change event: wait is the request read from the global record then.
    void OnStateChange(const WaitRequest &wait, server::ICAM *cam, bool camerasDeliver);
    // After the host changed the episode, what is in the directories now belongs to the past.
    void Rebaseline();
    // The same for one camera's files only (a camera restarted alone), leaving the logs.
    void RebaselineCamera(HostCamera &camera);
    void ReportPhaseChanges();
    // Called on the host's thread for every phase change it tells, with the phase names before
    // and after (PhaseName).
    using PhaseListener = std::function<void(const HostCamera &camera, const std::string &before,
                                             const std::string &after)>;
    void SetPhaseListener(PhaseListener listener) { phaseListener = std::move(listener); }

    // The cameras were loaded (their presence is known now) or their frames counted afresh.
    void PresenceKnown(Clock::time_point now) { lastPresence = now; }
    void RestartRates(Clock::time_point now);
    void MarkPagesStale() { pagesStale = true; }
    // The camera server's last Check result, -1 before the first.
    LONG Check() const { return check; }

private:
    void ReportCameraProblem(const std::string &line);

    StatusDisplay &display;
    const EventWatcher &watcher;
    const std::vector<std::unique_ptr<HostCamera>> &cameras;
    std::string installRoot;
    LogFollower history;
    LogFollower errors;
    std::set<std::string> seenMessages;
    LONG check = -1;
    WaitRequest lastWait;
    Clock::time_point lastWaitReport{};
    Clock::time_point lastRates{};
    Clock::time_point lastPresence{};
    Clock::time_point lastCheck{};
    Clock::time_point lastPages{};
    bool pagesStale = false;
    PhaseListener phaseListener;
    TOVREK_THREAD_CHECKER(hostThread);
};

}  // namespace tovrek::host
