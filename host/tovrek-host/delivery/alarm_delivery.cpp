// The delivery thread: PostBox scan, the channels in a fixed order, per-message state, backoff and
// the error log's failure episodes.
#include "host/tovrek-host/delivery/alarm_delivery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "alarm/logs.h"
#include "host/tovrek-host/common/versioned_record.h"
#include "host/tovrek-host/delivery/channels.h"
#include "host/tovrek-host/delivery/delivery_settings.h"
#include "host/tovrek-host/delivery/postbox_queue.h"
#include "platform/base/text_forms.h"
#include "server/camera_server.h"
#include "server/camera_settings.h"
#include "system/latin1_text.h"
#include "system/settings_store.h"

namespace tovrek::host::delivery {
namespace {

using Clock = std::chrono::steady_clock;
// A pass runs at least this often even with no wake; a failing channel whose retry falls sooner
// shortens the wait further.
constexpr auto kScanInterval = std::chrono::seconds(2);
constexpr auto kIdleSettingsInterval = std::chrono::seconds(30);
// When this many phase events wait, the oldest makes room for the newest, so a broker that stays
// away cannot make the queue grow without end.
constexpr size_t kMaxPhaseEvents = 256;
constexpr size_t kMaxSnapshotBytes = 8 * 1024 * 1024;

// Wall-clock time in nanoseconds, for the times written into messages. Retry and scan times use
// the steady clock instead, so setting the computer's clock does not shift them.
int64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whole seconds in UTC, the fraction cut off: 1500000000 ns gives "1970-01-01T00:00:01Z".
std::string IsoTime(int64_t ns) {
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string ClockTime() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S UTC", &utc);
    return text;
}

// Under the host id, so that the hosts of one broker never share a topic; a record of before
// host ids (until the home-automation link gives it one) keeps the old topics.
std::string CameraTopic(const DeliveryRecord &record, int32_t camera, const char *leaf) {
    // With prefix "p", host id "h", camera 3 and leaf "event" the topic is "p/h/camera/3/event"; a
    // negative camera gives "p/h/camera/unknown/event", and an empty host id leaves out the "/h"
    // part.
    std::string base = FieldText(record.mqttTopicPrefix);
    if (record.mqttHostId[0] != '\0') {
        base += "/" + FieldText(record.mqttHostId);
    }
    return base + "/camera/" + (camera >= 0 ? std::to_string(camera) : "unknown") + "/" + leaf;
}

// The phase texts are compared exactly, case included; any other text, an empty one too, is
// reported as "off".
const char *PhaseEventName(const std::string &phase) {
    if (phase == "leave time") {
        return "leave";
    }
    if (phase == "armed") {
        return "armed";
    }
    if (phase == "enter time") {
        return "enter";
    }
    if (phase == "ALARM") {
        return "alarm";
    }
    return "off";
}

// Camera names to numbers, from the stored camera records.
std::map<std::string, int32_t> StoredCameraNumbers() {
    // Built anew for each pass that has messages, so renamed or added cameras are picked up
    // without a restart.
    std::map<std::string, int32_t> numbers;
    system::SettingsStore store;
    char name[MAX_PATH] = {};
    for (DWORD index = 0; store.EnumSubkey(server::kCameraRecordsKey, index, name); ++index) {
        server::CameraSettings settings;
        settings.SetCameraNumber(server::CameraNumberFromSubkeyName(name));
        settings.LoadSettings();
        // When two cameras share a name, emplace keeps the first one enumerated, and messages
        // under that name are then filed under its number.
        numbers.emplace(settings.GetCameraName(), settings.GetCameraNumber());
    }
    return numbers;
}

// True only for a regular file: lstat does not follow links, so a link at the path counts as
// absent.
bool Exists(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

AlarmDelivery::AlarmDelivery(std::string root) : installRoot(std::move(root)) {
    // The titles are for people, in the status line and the error log. The per-message state uses
    // kStoredNames instead, so changing a title leaves stored state valid.
    channels[kMqtt].title = "MQTT";
    channels[kCommand].title = "command";
    channels[kMail].title = "e-mail";
}

AlarmDelivery::~AlarmDelivery() {
    // The thread must be joined before the members it uses go away; destroying a joinable
    // std::thread would also end the process.
    Stop();
}

void AlarmDelivery::Start() {
    // A second Start while the thread exists does nothing. After Stop the thread is no longer
    // joinable, so the delivery can be started again.
    if (thread.joinable()) {
        return;
    }
    InitialiseChannelLibraries();
    // Cleared before the thread is created, since Loop tests it first and would otherwise leave at
    // once after an earlier Stop.
    stopping = false;
    thread = std::thread([this] { Loop(); });
}

void AlarmDelivery::Stop() {
    if (!thread.joinable()) {
        return;
    }
    {
        // The flag is set under the lock although it is atomic: set between the waiter's test and
        // its sleep, it would miss the notification and Stop would wait for the timeout. The lock
        // is released before the join because Loop needs it to return from its wait.
        platform::MutexLocker lock(queueLock);
        stopping = true;
    }
    wakeUp.notify_all();
    thread.join();
}

void AlarmDelivery::Wake() {
    {
        platform::MutexLocker lock(queueLock);
        // The flag outlasts the notification, so a wake that comes while a pass is running makes
        // the next wait return at once.
        woken = true;
    }
    wakeUp.notify_all();
}

void AlarmDelivery::PhaseChanged(int32_t camera, const std::string &cameraName,
                                 const std::string &previous, const std::string &current) {
    const int64_t now = NowNs();
    {
        platform::MutexLocker lock(queueLock);
        // Both events of one change carry the same time, taken before the lock, so waiting for the
        // lock does not shift it.
        auto push = [&](const char *event) REQUIRES(queueLock) {
            if (phaseEvents.size() >= kMaxPhaseEvents) {
                phaseEvents.pop_front();
                ++droppedPhaseEvents;
            }
            phaseEvents.push_back({camera, cameraName, event, now});
        };
        // Leaving the alarm phase gives two events in this order: from "ALARM" to "armed" queues
        // "ended", then "armed".
        if (previous == "ALARM" && current != "ALARM") {
            push("ended");
        }
        push(PhaseEventName(current));
        woken = true;
    }
    wakeUp.notify_all();
}

size_t AlarmDelivery::Queued() const {
    platform::MutexLocker lock(statusLock);
    return queued;
}

// One segment per channel, such as " | e-mail ok, 5 sent (last error: ...)". The last error stays
// visible after a recovery, because Succeeded does not clear it.
std::string AlarmDelivery::StatusLine() const {
    platform::MutexLocker lock(statusLock);
    std::string line = "delivery: " + std::to_string(queued) + " queued";
    bool any = false;
    for (const ChannelState &channel : channels) {
        line += std::string(" | ") + channel.title;
        if (!channel.configured) {
            line += " off";
            continue;
        }
        any = true;
        if (channel.failing) {
            line += " failing since " + channel.failingSince + ": " + channel.lastError;
        } else {
            line += " ok, " + std::to_string(channel.delivered) + " sent";
            if (!channel.lastError.empty()) {
                line += " (last error: " + channel.lastError + ")";
            }
        }
    }
    if (!any) {
        line += " (no channel set: messages stay in the PostBox; see 'tovrek-host comm')";
    }
    return line;
}

void AlarmDelivery::Loop() {
    while (!stopping.load()) {
        Pass();
        // The wait ends at the scan interval or the earliest retry: with a retry due in 1 second
        // the next pass comes after 1 second, not 2. The status lock is given back before the
        // queue lock is taken, so the two are not nested here.
        auto next = Clock::now() + kScanInterval;
        {
            platform::MutexLocker lock(statusLock);
            for (const ChannelState &channel : channels) {
                if (channel.configured && channel.failing) {
                    next = std::min(next, channel.retryAt);
                }
            }
        }
        platform::MutexLocker lock(queueLock);
        wakeUp.wait_until(lock, next,
                          [this]() REQUIRES(queueLock) { return woken || stopping.load(); });
        // Cleared under the lock before the next pass begins, so a wake during that pass sets it
        // again and is not lost.
        woken = false;
    }
}

// A channel that is not failing is due at any time; a failing one only once its backoff has run
// out.
bool AlarmDelivery::Due(int channel) const {
    platform::MutexLocker lock(statusLock);
    return !channels[channel].failing || Clock::now() >= channels[channel].retryAt;
}

// Ends a failure episode. The error log gets one line when the channel was failing and nothing for
// ordinary successes; it is written after the status lock is released, so StatusLine need not wait
// for the log.
void AlarmDelivery::Succeeded(int channel) {
    std::string recovered;
    {
        platform::MutexLocker lock(statusLock);
        ChannelState &state = channels[channel];
        if (state.failing) {
            recovered = std::string("Alarm delivery by ") + state.title + " works again";
        }
        state.failing = false;
        state.backoff = std::chrono::seconds(0);
        ++state.delivered;
    }
    if (!recovered.empty()) {
        alarm::ErrorLog().Write(recovered.c_str());
    }
}

void AlarmDelivery::Failed(int channel, const std::string &error, int retryMin, int retryMax) {
    if (stopping.load()) {
        return;  // cut short by the host stopping, not a failure of the channel
    }
    std::string started;
    {
        platform::MutexLocker lock(statusLock);
        ChannelState &state = channels[channel];
        if (!state.failing) {
            state.failing = true;
            state.failingSince = ClockTime();
            // The wait doubles from retryMin up to retryMax: with 10 and 60 it goes 10, 20, 40,
            // 60, 60. Only this first failure of an episode is logged; later ones just replace
            // lastError and move retryAt.
            state.backoff = std::chrono::seconds(retryMin);
            started = std::string("Alarm delivery by ") + state.title + " failed: " + error +
                      "; the messages wait and delivery is tried again";
        } else {
            state.backoff = std::min(state.backoff * 2, std::chrono::seconds(retryMax));
        }
        state.lastError = error;
        state.retryAt = Clock::now() + state.backoff;
    }
    if (!started.empty()) {
        alarm::ErrorLog().Write(started.c_str());
    }
}

void AlarmDelivery::Pass() {
    const std::string postBox = installRoot + "/PostBox";
    std::vector<QueuedMessage> messages = ListPostBox(installRoot);
    RemoveOrphanStates(postBox);
    // A copy: the events stay in the queue until they are published, so a failed connection leaves
    // them for a later pass.
    const std::vector<PhaseEvent> events = PendingPhaseEvents();
    {
        platform::MutexLocker lock(statusLock);
        // Set before the early returns below, so the status shows the waiting messages even when
        // no channel is configured.
        queued = messages.size();
    }
    const bool idle = messages.empty() && events.empty();
    // Each read is a cipher use: while there is nothing to deliver the settings are read only
    // on the first pass, so that the status shows the channels from the start, and then now
    // and again, so that it follows a `comm set`.
    if (idle && settingsRead && Clock::now() < nextIdleRead) {
        return;
    }
    ChannelFlags configured{};
    const DeliveryRecord record = ReadSettings(&configured);
    if (!configured[kMqtt]) {
        // Only MQTT carries phase events, so without it they are discarded rather than sent late
        // when it is set up one day.
        DropPhaseEvents(events.size());
    }
    if (!configured[kMqtt] && !configured[kCommand] && !configured[kMail]) {
        return;  // the PostBox stays as the system left it, for whatever sender the owner runs
    }
    if (idle) {
        return;
    }

    const std::map<std::string, int32_t> cameras =
        messages.empty() ? std::map<std::string, int32_t>() : StoredCameraNumbers();
    // A blocked channel is skipped for the rest of this pass. It starts with those not configured
    // or still backing off, and a failed send adds its channel, so one dead server costs one
    // attempt per pass and not one per message.
    ChannelFlags blocked{};
    for (int i = 0; i < kChannels; ++i) {
        blocked[i] = !configured[i] || !Due(i);
    }

    // No connection is made when every message has already gone out by MQTT and waits only for
    // another channel.
    bool mqttWanted = !events.empty();
    for (const QueuedMessage &message : messages) {
        mqttWanted = mqttWanted || ReadDeliveryState(postBox, message.name).count("mqtt") == 0;
    }
    MqttSession mqtt;
    // Phase events go out before the messages. When this fails, the messages still go to the other
    // channels in the same pass.
    if (!blocked[kMqtt] && mqttWanted && !ConnectAndPublishEvents(record, events, &mqtt)) {
        blocked[kMqtt] = true;
    }

    size_t left = messages.size();
    for (const QueuedMessage &message : messages) {
        if (stopping.load()) {
            break;
        }
        // A message whose camera name is not stored keeps -1: it is delivered without pictures and
        // under the "unknown" topic.
        int32_t camera = -1;
        if (const auto found = cameras.find(message.cameraName); found != cameras.end()) {
            camera = found->second;
        }
        if (DeliverMessage(record, message, camera, configured, &blocked, &mqtt)) {
            --left;
        }
    }
    mqtt.Close();
    platform::MutexLocker lock(statusLock);
    // Messages not finished, including those passed over when stopping, stay counted: of 5 with 3
    // removed, 2 remain.
    queued = left;
}

std::vector<AlarmDelivery::PhaseEvent> AlarmDelivery::PendingPhaseEvents() const {
    platform::MutexLocker lock(queueLock);
    return std::vector<PhaseEvent>(phaseEvents.begin(), phaseEvents.end());
}

void AlarmDelivery::DropPhaseEvents(size_t count) {
    platform::MutexLocker lock(queueLock);
    while (count-- > 0 && !phaseEvents.empty()) {
        phaseEvents.pop_front();
    }
}

DeliveryRecord AlarmDelivery::ReadSettings(ChannelFlags *configured) {
    system::SettingsStore store;
    const DeliveryRecord record = LoadDeliveryRecord(store);
    settingsRead = true;
    // Counted from every read, also those of busy passes, so the first idle pass after a delivery
    // does not read again at once.
    nextIdleRead = Clock::now() + kIdleSettingsInterval;
    (*configured)[kMqtt] = record.mqttHost[0] != '\0';
    (*configured)[kCommand] = record.commandPath[0] != '\0';
    (*configured)[kMail] = record.smtpUrl[0] != '\0';
    platform::MutexLocker lock(statusLock);
    for (int i = 0; i < kChannels; ++i) {
        if (!(*configured)[i]) {
            // A channel taken out of the settings ends its failure silently, and Loop stops
            // counting its retry time. One that stays configured keeps its backoff across reads.
            channels[i].failing = false;
            channels[i].lastError.clear();
        }
        channels[i].configured = (*configured)[i];
    }
    return record;
}

bool AlarmDelivery::ConnectAndPublishEvents(const DeliveryRecord &record,
                                            const std::vector<PhaseEvent> &events,
                                            MqttSession *mqtt) {
    std::string error;
    if (!mqtt->Connect(record, stopping, &error)) {
        Failed(kMqtt, error, record.retryMinSeconds, record.retryMaxSeconds);
        return false;
    }
    // A connection alone is not counted as a delivery: a failing channel stays failing until
    // something has been published.
    if (events.empty()) {
        return true;
    }
    std::vector<MqttItem> items;
    for (const PhaseEvent &event : events) {
        items.push_back({CameraTopic(record, event.camera, "event"),
                         "{\"event\":" + platform::JsonString(event.event) +
                             ",\"camera\":" + std::to_string(event.camera) + ",\"cameraName\":" +
                             platform::JsonString(system::Latin1ToUtf8(event.cameraName)) +
                             ",\"time\":" + platform::JsonString(IsoTime(event.timeNs)) + "}",
                         false});
    }
    if (!mqtt->Publish(items, stopping, &error)) {
        Failed(kMqtt, error, record.retryMinSeconds, record.retryMaxSeconds);
        return false;
    }
    // Reached only when the whole batch was published; a failure before this keeps all of its
    // events, so some may be sent twice.
    DropPhaseEvents(events.size());
    Succeeded(kMqtt);
    return true;
}

// Sends the message on each channel that has not had it yet and removes it once all configured
// ones have. If MQTT works and mail fails, the stored state holds MQTT alone, the result is false,
// and a later pass tries only the mail.
bool AlarmDelivery::DeliverMessage(const DeliveryRecord &record, const QueuedMessage &message,
                                   int32_t camera, const ChannelFlags &configured,
                                   ChannelFlags *blocked, MqttSession *mqtt) {
    const std::string postBox = installRoot + "/PostBox";
    std::set<std::string> taken = ReadDeliveryState(postBox, message.name);
    std::vector<std::string> pictures;
    if (camera >= 0 && message.firstPicture) {
        // At least one picture is looked up even when none are to be attached, because the MQTT
        // event and snapshot use the first.
        pictures = AlarmPicturePaths(installRoot, camera, *message.firstPicture,
                                     std::max(record.attachPictures, 1));
    }
    for (int channel = 0; channel < kChannels; ++channel) {
        if ((*blocked)[channel] || taken.count(kStoredNames[channel]) != 0 ||
            (channel == kMqtt && !mqtt->Connected())) {
            continue;
        }
        std::string error;
        if (!SendOnChannel(channel, record, message, camera, pictures, mqtt, &error)) {
            Failed(channel, error, record.retryMinSeconds, record.retryMaxSeconds);
            (*blocked)[channel] = true;
            continue;
        }
        taken.insert(kStoredNames[channel]);
        Succeeded(channel);
        // Written after each channel instead of once at the end, so a stop midway does not repeat
        // the channels already noted.
        if (!WriteDeliveryState(postBox, message.name, taken, &error)) {
            // Delivered, but a restart may send it again on this channel (at least once).
            alarm::ErrorLog().Write(("Alarm delivery: " + error).c_str());
        }
    }
    // Channels that are not configured do not hold a message back. With none configured this would
    // be true at once and the message removed unsent, so Pass must return before coming here in
    // that case.
    bool all = true;
    for (int channel = 0; channel < kChannels; ++channel) {
        all = all && (!configured[channel] || taken.count(kStoredNames[channel]) != 0);
    }
    if (!all) {
        return false;
    }
    std::string error;
    if (!RemoveDelivered(postBox, message.name, &error)) {
        alarm::ErrorLog().Write(("Alarm delivery: " + error).c_str());
        // The message stays counted as queued. With its state stored, the next pass sends nothing
        // again and only retries the removal.
        return false;
    }
    return true;
}

bool AlarmDelivery::SendOnChannel(int channel, const DeliveryRecord &record,
                                  const QueuedMessage &message, int32_t camera,
                                  const std::vector<std::string> &pictures, MqttSession *mqtt,
                                  std::string *error) {
    if (channel == kMqtt) {
        std::vector<MqttItem> items;
        std::string event =
            "{\"event\":\"message\",\"camera\":" + std::to_string(camera) +
            ",\"cameraName\":" + platform::JsonString(system::Latin1ToUtf8(message.cameraName)) +
            ",\"time\":" + platform::JsonString(IsoTime(message.releasedNs)) +
            ",\"message\":" + platform::JsonString(message.name);
        if (message.firstPicture && !pictures.empty()) {
            // Only the file name is sent: "/x/JPG/00000012.jpg" becomes "00000012.jpg". Without a
            // slash, npos + 1 wraps to 0 and the whole text is kept.
            event += ",\"firstPicture\":" +
                     platform::JsonString(pictures.front().substr(pictures.front().rfind('/') + 1));
        }
        event += ",\"text\":" + platform::JsonString(system::Latin1ToUtf8(message.text)) + "}";
        items.push_back({CameraTopic(record, camera, "event"), event, false});
        if (!pictures.empty()) {
            // A snapshot that cannot be read is left out and the event still goes, so a missing
            // picture does not hold up the alarm.
            if (auto snapshot = ReadSmallFile(pictures.front(), kMaxSnapshotBytes)) {
                items.push_back({CameraTopic(record, camera, "snapshot"), *snapshot, true});
            }
        }
        return mqtt->Publish(items, stopping, error);
    }
    if (channel == kCommand) {
        const std::string kept = installRoot + "/PostBox/Messages/" + message.name;
        // The command gets the message file first, the copy in Messages when there is one, and
        // then the picture paths.
        std::vector<std::string> arguments = {Exists(kept) ? kept : message.path};
        arguments.insert(arguments.end(), pictures.begin(), pictures.end());
        return RunCommand(record, arguments, stopping, error);
    }
    MailContent mail;
    mail.messageName = message.name;
    mail.subject = message.cameraName.empty()
                       ? "KORVA Alarm"
                       : "KORVA Alarm: " + system::Latin1ToUtf8(message.cameraName);
    mail.body = system::Latin1ToUtf8(message.text);
    // Cuts the list back to the configured number, since the lookup fetches one picture even for
    // 0: with 0 configured and 1 found, the mail has none.
    const size_t attached = std::min(pictures.size(), static_cast<size_t>(record.attachPictures));
    mail.pictures.assign(pictures.begin(),
                         pictures.begin() + static_cast<std::ptrdiff_t>(attached));
    return SendMail(record, mail, stopping, error);
}

}  // namespace tovrek::host::delivery
