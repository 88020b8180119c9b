// The home-automation link's thread: connect with a last will, keep the retained messages in
// step with the host, take and check commands, answer them.
#include "host/tovrek-host/delivery/home_link.h"

#include <mosquitto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "alarm/live_frame_buffer.h"
#include "alarm/logs.h"
#include "host/tovrek-host/common/versioned_record.h"
#include "host/tovrek-host/delivery/channels.h"
#include "host/tovrek-host/web/live_view.h"
#include "platform/base/text_forms.h"
#include "system/settings_store.h"

namespace tovrek::host::delivery {
namespace {

// Connect gives up after this long without an answer from the broker. It waits in turns of 100 ms,
// so that Stop need not sit out the whole time.
constexpr auto kConnectTime = std::chrono::seconds(15);
// Bounds the wait in Disconnect for the broker to acknowledge "offline"; Stop joins the thread, so
// this also adds to the time a shutdown can take.
constexpr auto kOfflineTime = std::chrono::seconds(2);
// Each read is a cipher use of the settings store, as in alarm delivery.
constexpr auto kSettingsInterval = std::chrono::seconds(30);
constexpr auto kMaxBackoff = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 30;
// How long one mosquitto_loop call may wait for the socket. It paces Loop while connected, so new
// states, answers and due snapshots go out about this much later at worst when nothing else delays
// the turn.
constexpr int kLoopMs = 50;
// Retained configs and states read back only to find what is stale; a bigger one is not ours.
constexpr int kMaxReadBack = 16 * 1024;
constexpr char kLogPrefix[] = "Home automation: ";
constexpr auto kReopenTime = std::chrono::seconds(5);
constexpr int kSnapshotQuality = 70;

// The record's fields the link is made from.
bool SameLink(const DeliveryRecord &a, const DeliveryRecord &b) {
    // Compares the whole fixed-size array, so bytes behind the terminating zero count as well.
    auto same = [](const auto &x, const auto &y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    return same(a.mqttHost, b.mqttHost) && a.mqttPort == b.mqttPort && a.mqttTls == b.mqttTls &&
           same(a.mqttCaFile, b.mqttCaFile) && same(a.mqttUser, b.mqttUser) &&
           same(a.mqttPassword, b.mqttPassword) && same(a.mqttTopicPrefix, b.mqttTopicPrefix) &&
           same(a.mqttClientId, b.mqttClientId) && same(a.mqttHostId, b.mqttHostId) &&
           a.mqttCommands == b.mqttCommands && same(a.mqttCode, b.mqttCode) &&
           a.mqttDiscovery == b.mqttDiscovery && same(a.mqttDiscoveryPrefix, b.mqttDiscoveryPrefix);
}

// Compares what decides which discovery topics belong to this host and what they refer to. When it
// is false, Loop clears the old ones before the link goes down.
bool SameDiscovery(const HomeOptions &a, const HomeOptions &b) {
    return a.discoveryPrefix == b.discoveryPrefix && a.hostId == b.hostId && a.prefix == b.prefix;
}

std::string ClientIdOf(const DeliveryRecord &record) {
    // Beside the delivery passes' own connection, which must not throw this one off.
    return MqttClientId(record) + "-home";
}

// A refused "arm" with the text "wrong code" becomes
// {"action":"arm","result":"refused","reason":"wrong code"}; an accepted one carries "reply" in
// place of "reason".
std::string ResultPayload(const std::string &action, bool accepted, const std::string &text) {
    return "{\"action\":" + platform::JsonString(action) + ",\"result\":\"" +
           (accepted ? "accepted" : "refused") + "\"," + (accepted ? "\"reply\":" : "\"reason\":") +
           platform::JsonString(text) + "}";
}

}  // namespace

HomeLink::HomeLink() = default;

// The thread uses this object, and destroying a std::thread that is still joinable ends the
// process, so it has to be joined first.
HomeLink::~HomeLink() {
    Stop();
}

// Starting a running link does nothing and succeeds. On failure no thread exists, and Start may be
// called again.
bool HomeLink::Start(std::string *error) {
    if (thread.joinable()) {
        return true;
    }
    // Non-blocking, so that the read in TakeRequests returns at once when no request has been
    // signalled.
    requestEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!requestEvent.IsValid()) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    InitialiseChannelLibraries();
    // Reset before the thread exists, since an earlier Stop leaves it true and Loop would end at
    // once.
    stopping = false;
    thread = std::thread([this] { Loop(); });
    return true;
}

void HomeLink::Stop() {
    if (!thread.joinable()) {
        return;
    }
    {
        // The flag is set under the lock although it is atomic: otherwise it could change between
        // a waiter's test of its condition and its going to sleep, and the notification would be
        // lost.
        platform::MutexLocker lock(sharedLock);
        stopping = true;
    }
    wakeUp.notify_all();
    thread.join();
}

// Only the latest state is kept. The thread compares it with what it has published, so states
// replaced between two turns are never sent, and no wake-up is needed while the loop is turning.
void HomeLink::SetState(HomeState next) {
    platform::MutexLocker lock(sharedLock);
    state = std::move(next);
}

// Hands the queued commands to the caller and counts them as in progress until Answer is called.
// One Answer is owed for each request taken; without it the count stays up and OnCommand ends up
// refusing new commands.
std::vector<HomeRequest> HomeLink::TakeRequests() {
    uint64_t count = 0;
    // The event is reset before the queue is emptied. A command arriving in between is taken now
    // and leaves the event set, which costs one empty call; the other order could swallow the
    // signal of a command still in the queue.
    [[maybe_unused]] ssize_t n = ::read(requestEvent.Get(), &count, sizeof count);
    platform::MutexLocker lock(sharedLock);
    std::vector<HomeRequest> taken(requests.begin(), requests.end());
    inProgress += taken.size();
    requests.clear();
    return taken;
}

// Turns the host's text reply into a result for the hub. "error: not ready" with a line end
// becomes a refusal with the reason "not ready"; a text without that prefix counts as accepted.
// The link's thread sends it from PublishChanges.
void HomeLink::Answer(const HomeRequest &request, const std::string &reply) {
    std::string text = reply;
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    constexpr char kError[] = "error: ";
    const bool failed = text.rfind(kError, 0) == 0;
    if (failed) {
        // sizeof counts the terminating zero, so 8 - 1 = 7 characters are removed.
        text.erase(0, sizeof kError - 1);
    }
    platform::MutexLocker lock(sharedLock);
    // An answer to nothing taken must not carry the count below zero.
    if (inProgress > 0) {
        --inProgress;
    }
    // With the queue full the answer is dropped, but the request has already stopped counting as
    // in progress.
    if (answers.size() < kMaxWaitingAnswers) {
        answers.push_back(ResultPayload(request.action, !failed, text));
    }
}

std::string HomeLink::StatusLine() const {
    platform::MutexLocker lock(sharedLock);
    return status;
}

// The flag stays set until the thread picks it up, so a call made while it is busy publishing is
// not lost.
void HomeLink::ReadSettingsSoon() {
    {
        platform::MutexLocker lock(sharedLock);
        settingsWanted = true;
    }
    wakeUp.notify_all();
}

// One turn reads the settings when due, connects when there is no client, publishes what changed
// and then lets the MQTT library work. The client, record, options, published and stale are used
// by this thread without a lock, the library's callbacks included, because they run inside the
// calls made here; what other threads touch is guarded by sharedLock.
void HomeLink::Loop() {
    const auto woken = [this]() REQUIRES(sharedLock) { return stopping.load() || settingsWanted; };
    while (!stopping.load()) {
        const auto now = Clock::now();
        bool readNow = !settingsRead || now >= nextSettingsRead;
        {
            platform::MutexLocker lock(sharedLock);
            readNow = readNow || settingsWanted;
            // Cleared before the settings are read, so a request that comes in during the reading
            // causes another one.
            settingsWanted = false;
        }
        if (readNow) {
            DeliveryRecord next{};
            // ReadSettings has to run even without a client, as it fills next and sets the time of
            // the next reading; hence its place first in the condition.
            if (ReadSettings(&next) && client != nullptr) {
                // With the settings the link was made from: the hub forgets entities whose
                // discovery messages this host no longer publishes.
                if (connected && !SameDiscovery(HomeOptionsFromRecord(next), options)) {
                    ClearDiscovery();
                }
                // Must come before record and options are replaced, since "offline" goes to the
                // old host's topic.
                Disconnect(true);
            }
            // Taken over even when the link stays up, so that fields outside SameLink, such as the
            // snapshot period, are current.
            record = next;
            options = HomeOptionsFromRecord(record);
        }
        // With no broker or no host id there is nothing to connect to, so the thread sleeps until
        // the next settings reading, Stop or ReadSettingsSoon.
        if (record.mqttHost[0] == '\0' || options.hostId.empty()) {
            {
                platform::MutexLocker lock(sharedLock);
                status = record.mqttHost[0] == '\0'
                             ? std::string()
                             : std::string("home automation: waiting for a host id");
                wakeUp.wait_until(lock, nextSettingsRead, woken);
            }
            continue;
        }
        if (client == nullptr && now >= nextAttempt) {
            std::string error;
            if (!Connect(&error)) {
                Fail(error);
                continue;
            }
        }
        if (client == nullptr) {
            platform::MutexLocker lock(sharedLock);
            // Sleeps until the retry or the next settings reading, whichever is earlier. Right
            // after a Disconnect the retry time has already come, so the wait ends at once and the
            // following turn connects.
            wakeUp.wait_until(lock, std::min(nextAttempt, nextSettingsRead), woken);
            continue;
        }
        std::string error;
        HomeState current;
        {
            // A copy, so that the lock is not held while pictures are encoded and sent.
            platform::MutexLocker lock(sharedLock);
            current = state;
        }
        if (!PublishChanges(&error) || !PublishSnapshots(current, &error)) {
            Fail(error);
            continue;
        }
        const int result = mosquitto_loop(client, kLoopMs, 1);
        // The disconnect callback may have cleared connected during the call, so a successful
        // result alone does not mean the link is up.
        if (!connected || result != MOSQ_ERR_SUCCESS) {
            Fail(result == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                          : "the broker closed the connection");
        }
    }
    if (client != nullptr) {
        Disconnect(true);
    }
}

// Returns whether the link has to be made anew, which is so on the first reading. The time of the
// next reading is set before the host id is stored, so a store that refuses is tried again at the
// usual interval.
bool HomeLink::ReadSettings(DeliveryRecord *next) {
    system::SettingsStore store;
    *next = LoadDeliveryRecord(store);
    nextSettingsRead = Clock::now() + kSettingsInterval;
    // A record stored before host ids existed gets one here, once.
    if (AssignMqttHostId(*next) && !SaveDeliveryRecord(store, *next)) {
        alarm::ErrorLog().Write((std::string(kLogPrefix) +
                                 "the host id cannot be stored in the settings store; retrying")
                                    .c_str());
        // An id that was not stored is not used: the next reading would make another with new
        // random digits, and the hub would see a second host. Loop waits while it is empty.
        SetFieldText(next->mqttHostId, "");
    }
    const bool changed = !settingsRead || !SameLink(record, *next);
    settingsRead = true;
    return changed;
}

// Must run while options still hold the old prefix. An empty retained message makes the broker
// drop the one it keeps for that topic.
void HomeLink::ClearDiscovery() {
    if (options.discoveryPrefix.empty()) {
        return;
    }
    const std::string start = options.discoveryPrefix + "/";
    std::string error;
    for (auto it = published.begin(); it != published.end();) {
        if (it->first.rfind(start, 0) != 0) {
            ++it;
            continue;
        }
        if (!Publish(it->first, std::string(), true, &error)) {
            return;  // the link is failing; reconnecting says everything again
        }
        it = published.erase(it);
    }
}

// Works from record and options, and returns true only once the broker has accepted the connection
// and the subscriptions have been handed to the library. On false a half-made client may remain;
// the caller passes the error to Fail, which destroys it.
bool HomeLink::Connect(std::string *error) {
    Destroy();
    // Clean session: the broker keeps no subscriptions between connections, so they are made again
    // below. The last argument is what the callbacks get back as self.
    client = mosquitto_new(ClientIdOf(record).c_str(), true, this);
    if (client == nullptr) {
        *error = "cannot create an MQTT client";
        return false;
    }
    mosquitto_connect_callback_set(client, OnConnectCallback);
    mosquitto_disconnect_callback_set(client, OnDisconnectCallback);
    mosquitto_message_callback_set(client, OnMessageCallback);
    mosquitto_publish_callback_set(client, OnPublishCallback);
    if (!ConfigureMqttClient(client, record, error)) {
        return false;
    }
    const HomeTopics topics(options.prefix, options.hostId);
    const std::string offline = "offline";
    // The will is part of the connect message and so has to be set before connecting. It is
    // retained, so a hub that starts after the host was lost still finds "offline".
    if (mosquitto_will_set(client, topics.Availability().c_str(), static_cast<int>(offline.size()),
                           offline.data(), 1, true) != MOSQ_ERR_SUCCESS) {
        *error = "cannot set the last will";
        return false;
    }
    const std::string host = FieldText(record.mqttHost);
    const std::string where = host + ":" + std::to_string(record.mqttPort);
    // Both flags are reset before the attempt, because the callbacks set them and values from an
    // earlier connection would end the wait below too soon.
    connectAnswered = false;
    connected = false;
    int result = mosquitto_connect_async(client, host.c_str(), record.mqttPort, kKeepAliveSeconds);
    if (result != MOSQ_ERR_SUCCESS) {
        *error = "cannot connect to " + where + ": " +
                 (result == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                           : std::string(mosquitto_strerror(result)));
        return false;
    }
    const auto deadline = Clock::now() + kConnectTime;
    while (!connectAnswered && !stopping.load() && Clock::now() < deadline) {
        result = mosquitto_loop(client, 100, 1);
        // If the broker has answered, its refusal code says more than the socket error that
        // follows when it closes the connection, so the error is left to the check of
        // connectResult.
        if (result != MOSQ_ERR_SUCCESS && !connectAnswered) {
            *error = "connecting to " + where + ": " +
                     (result == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                               : std::string(mosquitto_strerror(result)));
            return false;
        }
    }
    if (!connectAnswered) {
        *error = "connecting to " + where + ": no answer from the broker in time";
        return false;
    }
    if (connectResult != 0) {
        *error = "the broker at " + where +
                 " refused the connection: " + MqttRefusalReason(connectResult);
        return false;
    }
    connected = true;
    // Everything is said again: a broker restarted without persistence has forgotten it, and
    // a hub that came up meanwhile reads the retained messages.
    published.clear();
    // The subscriptions below find leftovers again, so nothing is lost by forgetting the old list.
    stale.clear();
    std::vector<std::string> subscriptions;
    if (options.commands) {
        subscriptions.push_back(topics.Set());
    }
    // What this host left on the broker before: states and discovery messages of cameras
    // since removed are cleared.
    subscriptions.push_back(topics.Base() + "/camera/+/state");
    // While discovery is off, what it published before is looked for to be cleared.
    if (!options.storedDiscoveryPrefix.empty()) {
        HomeOptions stored = options;
        stored.discoveryPrefix = options.storedDiscoveryPrefix;
        subscriptions.push_back(DiscoveryWildcard(stored));
    }
    // The retained messages arrive in later turns through OnMessage. Loop calls PublishChanges
    // first, so the topics in use are already in published and are not taken for leftovers.
    for (const std::string &topic : subscriptions) {
        result = mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
        if (result != MOSQ_ERR_SUCCESS) {
            *error = "subscribe: " + std::string(mosquitto_strerror(result));
            return false;
        }
    }
    std::string line = "home automation: online as " + options.hostId + " at " + where +
                       " | commands " +
                       (!options.commands                         ? "off"
                        : !MqttCommandLinkProblem(record).empty() ? "refused (no TLS)"
                        : options.codeRequired                    ? "on, with a code"
                                                                  : "on");
    // Written only after a failure was logged, so the log has one line for the start of an outage
    // and one for its end.
    if (failing) {
        alarm::ErrorLog().Write((std::string(kLogPrefix) + "the broker link works again").c_str());
    }
    failing = false;
    backoff = std::chrono::seconds(0);
    platform::MutexLocker lock(sharedLock);
    status = line;
    return true;
}

// Drops the connection without a goodbye, which lets the broker send the will, and sets the time
// of the next attempt.
void HomeLink::Fail(const std::string &error) {
    Destroy();
    // Stop also interrupts a connection attempt, which then reports a missing answer; that is no
    // failure worth logging.
    if (stopping.load()) {
        return;
    }
    if (!failing) {
        alarm::ErrorLog().Write(
            (std::string(kLogPrefix) + "the broker link failed: " + error + "; trying again")
                .c_str());
        failing = true;
        backoff = std::chrono::seconds(1);
    } else {
        // Failures in a row wait 1, 2, 4, 8, 16 and then 30 seconds, as 32 is cut to the limit. A
        // successful Connect starts the row anew.
        backoff = std::min(backoff * 2, std::chrono::seconds(kMaxBackoff));
    }
    nextAttempt = Clock::now() + backoff;
    platform::MutexLocker lock(sharedLock);
    status = "home automation: failing: " + error;
}

void HomeLink::Destroy() {
    if (client != nullptr) {
        mosquitto_destroy(client);
        client = nullptr;
    }
    connected = false;
}

// Ends the link in an orderly way: "offline" is published and its acknowledgement awaited for a
// limited time before the disconnect. Without the wait the message could still be unsent when the
// client is destroyed.
void HomeLink::Disconnect(bool sayOffline) {
    if (client != nullptr && connected && sayOffline) {
        // A clean disconnect does not fire the will: the host says it itself.
        const HomeTopics topics(options.prefix, options.hostId);
        std::string error;
        if (Publish(topics.Availability(), "offline", true, &error)) {
            const int wanted = lastMessageId;
            const auto deadline = Clock::now() + kOfflineTime;
            // Acknowledgements of earlier messages may come first, so the loop goes on until the
            // id of this one is seen.
            while (connected && lastAcknowledged != wanted && Clock::now() < deadline) {
                mosquitto_loop(client, 50, 1);
            }
        }
        mosquitto_disconnect(client);
        // Up to three short turns let the disconnect message leave.
        for (int i = 0; i < 3 && connected; ++i) {
            mosquitto_loop(client, 20, 1);
        }
    }
    Destroy();
    // No backoff here: this is a wanted disconnect, and new settings are to be used straight away.
    nextAttempt = Clock::now();
}

// Sends at QoS 1. True means the library took the message, not that the broker has it; the
// acknowledgement comes later through OnPublishCallback. An empty retained payload clears the
// topic.
bool HomeLink::Publish(const std::string &topic, const std::string &payload, bool retained,
                       std::string *error) {
    int messageId = 0;
    const int result =
        mosquitto_publish(client, &messageId, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retained);
    if (result != MOSQ_ERR_SUCCESS) {
        *error = std::string("publish: ") + mosquitto_strerror(result);
        return false;
    }
    lastMessageId = messageId;
    return true;
}

// Brings the broker's retained messages in step with the state: new or changed ones are sent,
// those no longer wanted are cleared, and waiting answers go last, after the states of the same
// pass. After a false the link is rebuilt and Connect empties published, so everything is sent
// again.
bool HomeLink::PublishChanges(std::string *error) {
    HomeState now;
    std::deque<std::string> results;
    {
        platform::MutexLocker lock(sharedLock);
        now = state;
        // The answers are taken out under the lock and sent after it is released, so Answer never
        // waits for the network.
        results.swap(answers);
    }
    const HomeTopics topics(options.prefix, options.hostId);
    const std::map<std::string, std::string> wanted = RetainedMessages(options, now);
    for (const auto &[topic, payload] : wanted) {
        const auto found = published.find(topic);
        if (found != published.end() && found->second == payload) {
            continue;
        }
        if (!Publish(topic, payload, true, error)) {
            return false;
        }
        // Noted only once the library has taken it, so an unsent message is not mistaken for a
        // published one.
        published[topic] = payload;
    }
    for (auto it = published.begin(); it != published.end();) {
        if (wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        stale.insert(it->first);
        // A camera removed while the link runs takes its last picture with it.
        const int32_t camera = topics.CameraOf(it->first, "state");
        if (camera >= 0) {
            stale.insert(topics.Camera(camera, "snapshot"));
        }
        it = published.erase(it);
    }
    for (const std::string &topic : stale) {
        // A topic may have become wanted again since it was marked, for instance when a camera is
        // added back; clearing it would then delete the message just sent.
        if (wanted.count(topic) == 0 && !Publish(topic, std::string(), true, error)) {
            return false;
        }
    }
    stale.clear();
    for (const std::string &payload : results) {
        // Not retained: a hub that connects later must not read an old result as the answer to its
        // own command.
        if (!Publish(topics.SetResult(), payload, false, error)) {
            return false;
        }
    }
    return true;
}

// Publishes at most one camera picture per call, from the live frames. With cameras 1, 2 and 3 all
// due, three turns picture them in that order, so encoding does not hold up commands and
// keep-alive for long.
bool HomeLink::PublishSnapshots(const HomeState &now, std::string *error) {
    if (record.mqttSnapshotSeconds <= 0) {
        // The sections are let go while snapshots are off.
        snapshotSources.clear();
        return true;
    }
    const auto period = std::chrono::seconds(record.mqttSnapshotSeconds);
    const auto time = Clock::now();
    std::set<int32_t> present;
    std::set<int32_t> streaming;
    for (const HomeCamera &camera : now.cameras) {
        present.insert(camera.number);
        if (camera.fps > 0) {
            streaming.insert(camera.number);
        }
    }
    // Cameras no longer in the state lose their source, and with it the open reader.
    for (auto it = snapshotSources.begin(); it != snapshotSources.end();) {
        it = present.count(it->first) != 0 ? std::next(it) : snapshotSources.erase(it);
    }
    bool encoded = false;
    for (const int32_t number : present) {
        // A negative number would turn into a huge one in the cast below.
        if (number < 0) {
            continue;
        }
        SnapshotSource &source = snapshotSources[number];
        const auto camera = static_cast<uint32_t>(number);
        if (!source.reader) {
            if (time < source.nextOpen) {
                continue;
            }
            // Held open while snapshots are on; the frame is copied at each period, so the
            // event (one the web's live view does not use) is never waited on.
            source.reader = std::make_unique<alarm::LiveFrameReader>();
            if (!source.reader->Open(camera, alarm::LiveWindowEventName(camera))) {
                source.reader.reset();
                // A camera without a live section is tried again after kReopenTime rather than at
                // each turn.
                source.nextOpen = time + kReopenTime;
                continue;
            }
        }
        // Only a camera the host sees streaming is pictured: the section keeps the last frame
        // of a camera that died, which is not a picture of now. Nothing here waits on it.
        if (encoded || time < source.due || !streaming.count(number)) {
            continue;
        }
        alarm::LiveFrame frame;
        std::string jpeg;
        std::string why;
        if (!source.reader->Copy(&frame) ||
            !web::EncodeLiveJpeg(frame.header.biWidth, frame.header.biHeight, frame.pixels.data(),
                                 frame.pixels.size(), kSnapshotQuality, &jpeg, &why)) {
            // Tried again at the next period, not at every turn of the loop.
            source.due = time + period;
            continue;
        }
        // Set only after a successful encoding, so a camera whose frame cannot be used does not
        // take the turn from the next one.
        encoded = true;
        source.due = time + period;
        const HomeTopics topics(options.prefix, options.hostId);
        // The snapshot topic is not entered in published, where PublishChanges would clear it as a
        // topic RetainedMessages does not list. That is why it is cleared along with the camera's
        // state topic instead.
        if (!Publish(topics.Camera(number, "snapshot"), jpeg, true, error)) {
            return false;
        }
    }
    return true;
}

// Sorts what the subscriptions bring: a message on the set topic is a command, and the rest is
// checked for leftovers of this host. Leftovers are only marked in stale here; PublishChanges
// clears them in the next turn.
void HomeLink::OnMessage(const mosquitto_message &message) {
    if (message.topic == nullptr || message.payloadlen < 0) {
        return;
    }
    const std::string topic = message.topic;
    const HomeTopics topics(options.prefix, options.hostId);
    if (topic == topics.Set()) {
        // Checked before the payload is copied or parsed.
        if (static_cast<size_t>(message.payloadlen) > kMaxCommandBytes) {
            Refuse("", "the command is longer than " + std::to_string(kMaxCommandBytes) + " bytes");
            return;
        }
        OnCommand(std::string(static_cast<const char *>(message.payload),
                              static_cast<size_t>(message.payloadlen)));
        return;
    }
    // Only a retained message left by this host before; our own publishes come back too.
    if (message.payloadlen == 0 || message.payloadlen > kMaxReadBack ||
        stale.size() >= kMaxStaleTopics || published.count(topic) != 0) {
        return;
    }
    // With discovery off no discovery message of this host is wanted, whether or not its camera
    // still exists.
    if (options.discoveryPrefix.empty() && IsOwnDiscoveryTopic(options, topic)) {
        stale.insert(topic);
        return;
    }
    int32_t camera = topics.CameraOf(topic, "state");
    if (camera < 0) {
        camera = DiscoveryCameraOf(options, topic);
    }
    if (camera < 0) {
        return;
    }
    HomeState now;
    {
        platform::MutexLocker lock(sharedLock);
        now = state;
    }
    // A camera the host still has keeps its messages, even if they are not published in this
    // connection yet.
    for (const HomeCamera &present : now.cameras) {
        if (present.number == camera) {
            return;
        }
    }
    stale.insert(topic);
    if (topics.CameraOf(topic, "state") >= 0) {
        stale.insert(topics.Camera(camera, "snapshot"));
    }
}

// Checks a command in order: its form, whether the link may carry commands, the code, and room in
// the queue. A command that passes is only queued; whoever calls TakeRequests carries it out and
// replies through Answer.
void HomeLink::OnCommand(const std::string &payload) {
    HomeCommand command;
    std::string error;
    if (!ParseHomeCommand(payload, &command, &error)) {
        // The action is not known yet when parsing fails, so it is left empty.
        Refuse("", error);
        return;
    }
    const std::string linkProblem = MqttCommandLinkProblem(record);
    if (!linkProblem.empty()) {
        Refuse(command.action, linkProblem);
        return;
    }
    const std::string code = FieldText(record.mqttCode);
    // An empty code in the settings means none is asked for, and one sent anyway is ignored.
    if (!code.empty() && (!command.hasCode || !SameCode(command.code, code))) {
        Refuse(command.action, command.hasCode ? "wrong code" : "a code is required");
        return;
    }
    HomeRequest request;
    request.id = nextRequestId++;
    request.action = command.action;
    request.request = command.request;
    request.how = "through MQTT (client id \"" + ClientIdOf(record) + "\" at broker " +
                  FieldText(record.mqttHost) + ":" + std::to_string(record.mqttPort) +
                  ", host id " + options.hostId + ", " + command.action + ")";
    bool full = false;
    {
        platform::MutexLocker lock(sharedLock);
        // Requests taken but not yet answered count too, so emptying the queue quickly does not
        // lift the limit.
        full = requests.size() + inProgress >= kMaxWaitingRequests;
        if (!full) {
            requests.push_back(std::move(request));
        }
    }
    // Outside the block above, because Refuse takes sharedLock itself and would otherwise wait for
    // its own thread.
    if (full) {
        Refuse(command.action, "too many commands at once; try again");
        return;
    }
    const uint64_t one = 1;
    // Signalled after the request is in the queue, so a reader woken by it finds the request
    // there.
    [[maybe_unused]] ssize_t n = ::write(requestEvent.Get(), &one, sizeof one);
}

// Logs the refusal and queues it as a result for the hub. When the answer queue is full only the
// log line remains.
void HomeLink::Refuse(const std::string &action, const std::string &reason) {
    // Neither the payload nor a code given is logged.
    alarm::ErrorLog().Write((std::string(kLogPrefix) + "command " +
                             (action.empty() ? std::string("from the broker") : action) +
                             " refused: " + reason)
                                .c_str());
    platform::MutexLocker lock(sharedLock);
    if (answers.size() < kMaxWaitingAnswers) {
        answers.push_back(ResultPayload(action, false, reason));
    }
}

// Records that the broker has answered and how; 0 means accepted. Connect, waiting in its loop on
// the same thread, judges the result.
void HomeLink::OnConnectCallback(struct mosquitto *, void *self, int result) {
    auto *link = static_cast<HomeLink *>(self);
    link->connectAnswered = true;
    link->connectResult = result;
}

// Only clears the flag, as the client must not be destroyed inside its own callback. Loop sees it
// after mosquitto_loop returns and calls Fail.
void HomeLink::OnDisconnectCallback(struct mosquitto *, void *self, int) {
    static_cast<HomeLink *>(self)->connected = false;
}

void HomeLink::OnMessageCallback(struct mosquitto *, void *self,
                                 const struct mosquitto_message *message) {
    if (message != nullptr) {
        static_cast<HomeLink *>(self)->OnMessage(*message);
    }
}

// At QoS 1 this is called when the broker's acknowledgement arrives, which is what Disconnect
// waits for.
void HomeLink::OnPublishCallback(struct mosquitto *, void *self, int messageId) {
    static_cast<HomeLink *>(self)->lastAcknowledged = messageId;
}

}  // namespace tovrek::host::delivery
