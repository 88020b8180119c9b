// The host's standing link to the MQTT broker for a home-automation hub: availability with a
// last will, the retained state and discovery messages (sent again on every connect), and the
// arm and disarm commands, which the host's thread carries out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/tovrek-host/delivery/delivery_settings.h"
#include "host/tovrek-host/delivery/home_topics.h"
#include "platform/base/mutex.h"
#include "platform/base/unique_fd.h"

struct mosquitto;
struct mosquitto_message;

namespace tovrek::alarm {
class LiveFrameReader;
}  // namespace tovrek::alarm

namespace tovrek::host::delivery {

// A command taken from the broker, for the host's thread.
struct HomeRequest {
    uint64_t id = 0;
    std::string action;   // as sent: ARM_AWAY, ARM_HOME, DISARM
    std::string request;  // the control request: "arm" or "disarm"
    std::string how;      // for the history line: through MQTT, which client, which broker
};

// Created, started and stopped on the host's thread, which also calls SetState, TakeRequests
// and Answer while the link's thread runs; those touch only the `sharedLock` fields. The
// broker's client and its callbacks belong to the link's thread.
class HomeLink {
public:
    HomeLink();
    ~HomeLink();
    HomeLink(const HomeLink &) = delete;
    HomeLink &operator=(const HomeLink &) = delete;

    // After a first SetState: what the broker holds of cameras not in it is cleared.
    bool Start(std::string *error);
    // Says "offline" on the broker (bounded) and ends the link.
    void Stop();
    // What the hub should see now. Never waits on the broker.
    void SetState(HomeState state);
    // Readable while commands wait for the host's thread.
    int RequestFd() const { return requestEvent.Get(); }
    std::vector<HomeRequest> TakeRequests();
    // The host's reply to a request ("error: ..." when it failed), sent on <base>/set/result.
    void Answer(const HomeRequest &request, const std::string &reply);
    // "home automation: online as <host id> at broker:port | commands on" for the status.
    std::string StatusLine() const;
    // The settings are read again now rather than at the next periodic read (after a
    // `comm set`). Never waits on the broker.
    void ReadSettingsSoon();

    // Bounds on what the broker may send.
    static constexpr size_t kMaxWaitingRequests = 8;
    static constexpr size_t kMaxStaleTopics = 1024;
    static constexpr size_t kMaxWaitingAnswers = 64;

private:
    using Clock = std::chrono::steady_clock;

    void Loop();
    // Reads the record into *next; true when what the link was made from changed.
    bool ReadSettings(DeliveryRecord *next);
    // Empty retained messages on every discovery topic published (the current settings').
    void ClearDiscovery();
    bool Connect(std::string *error);
    // Publishes "offline" and waits a short bound for the broker to take it, then closes.
    void Disconnect(bool sayOffline);
    void Destroy();
    // What changed since the last publish, cleared topics and waiting answers.
    bool PublishChanges(std::string *error);
    bool Publish(const std::string &topic, const std::string &payload, bool retained,
                 std::string *error);
    // The cameras' pictures from their live frames, when a period is set: at most one per
    // camera per period and one encoded per call, so the broker's traffic keeps flowing.
    bool PublishSnapshots(const HomeState &now, std::string *error);
    void OnMessage(const struct mosquitto_message &message);
    void OnCommand(const std::string &payload);
    // Answers on <base>/set/result and writes the error log's line.
    void Refuse(const std::string &action, const std::string &reason);
    void Fail(const std::string &error);

    static void OnConnectCallback(struct mosquitto *, void *self, int result);
    static void OnDisconnectCallback(struct mosquitto *, void *self, int result);
    static void OnMessageCallback(struct mosquitto *, void *self,
                                  const struct mosquitto_message *message);
    static void OnPublishCallback(struct mosquitto *, void *self, int messageId);

    std::thread thread;
    std::atomic<bool> stopping{false};
    platform::UniqueFd requestEvent;

    // The link's thread only.
    DeliveryRecord record{};
    HomeOptions options;
    bool settingsRead = false;
    Clock::time_point nextSettingsRead{};
    struct mosquitto *client = nullptr;
    bool connectAnswered = false;
    int connectResult = 0;
    bool connected = false;
    bool failing = false;
    std::chrono::seconds backoff{0};
    Clock::time_point nextAttempt{};
    std::map<std::string, std::string> published;
    std::set<std::string> stale;  // retained topics of cameras gone, to clear
    int lastMessageId = 0;
    int lastAcknowledged = 0;
    uint64_t nextRequestId = 1;
    // A camera's live frames as the periodic snapshots read them.
    struct SnapshotSource {
        std::unique_ptr<alarm::LiveFrameReader> reader;
        Clock::time_point nextOpen{};  // after a failed open
        Clock::time_point due{};       // the next snapshot
    };
    std::map<int32_t, SnapshotSource> snapshotSources;

    mutable platform::Mutex sharedLock;  // guards the fields below
    platform::ConditionVariable wakeUp;
    HomeState state GUARDED_BY(sharedLock);
    std::deque<HomeRequest> requests GUARDED_BY(sharedLock);
    size_t inProgress GUARDED_BY(sharedLock) = 0;            // taken by the host, not answered yet
    std::deque<std::string> answers GUARDED_BY(sharedLock);  // set/result payloads
    std::string status GUARDED_BY(sharedLock);
    bool settingsWanted GUARDED_BY(sharedLock) = false;
};

}  // namespace tovrek::host::delivery
