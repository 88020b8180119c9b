// The host's alarm delivery: one thread that takes each released message of the PostBox to every
// channel that is set (MQTT, the owner's command, e-mail), remembers per message which channels
// took it, and removes the PostBox copy once all did. It also publishes the cameras' phase
// changes on MQTT.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"

namespace tovrek::host::delivery {

struct DeliveryRecord;
struct QueuedMessage;
class MqttSession;

// Started and stopped on the host's thread; Wake, PhaseChanged and StatusLine may be called from
// it while the delivery thread runs (they touch only `queueLock` and `statusLock` fields).
class AlarmDelivery {
public:
    explicit AlarmDelivery(std::string installRoot);
    ~AlarmDelivery();
    AlarmDelivery(const AlarmDelivery &) = delete;
    AlarmDelivery &operator=(const AlarmDelivery &) = delete;

    void Start();
    // Ends a delivery under way within about a second; what it had not finished stays queued.
    void Stop();
    // A message may have been released: look at the PostBox now. Never waits.
    void Wake();
    // A camera's phase as the host reads it changed (names of host::PhaseName). Never waits;
    // past a bound the oldest events are dropped. cameraName as stored (Latin-1); the JSON
    // carries it in UTF-8.
    void PhaseChanged(int32_t camera, const std::string &cameraName, const std::string &previous,
                      const std::string &current);
    // The messages waiting for delivery as the last pass counted them.
    size_t Queued() const;
    // "delivery: 2 queued | mqtt ok | e-mail failing since 12:03:04: ... | command off".
    std::string StatusLine() const;

private:
    struct PhaseEvent {
        int32_t camera;
        std::string cameraName;
        std::string event;
        int64_t timeNs;
    };
    struct ChannelState {
        const char *title;  // as shown and logged
        bool configured = false;
        bool failing = false;
        std::string lastError;
        std::string failingSince;
        std::chrono::seconds backoff{0};
        std::chrono::steady_clock::time_point retryAt{};
        uint64_t delivered = 0;
    };
    enum { kMqtt, kCommand, kMail, kChannels };
    // Each channel's name as stored in the state files: fixed, so read without statusLock.
    static constexpr const char *kStoredNames[kChannels] = {"mqtt", "command", "smtp"};
    using ChannelFlags = std::array<bool, kChannels>;

    void Loop();
    void Pass();
    // The steps of a pass, on the delivery thread.
    std::vector<PhaseEvent> PendingPhaseEvents() const;
    // Only the ones a pass took: others may have been dropped for room meanwhile.
    void DropPhaseEvents(size_t count);
    // The delivery record as stored now, and which channels it sets (shown in the status).
    DeliveryRecord ReadSettings(ChannelFlags *configured);
    // Connects to the broker and publishes the phase events; false when MQTT failed.
    bool ConnectAndPublishEvents(const DeliveryRecord &record,
                                 const std::vector<PhaseEvent> &events, MqttSession *mqtt);
    // The message to every channel that is not blocked and has not taken it yet; true when every
    // configured channel has it and its PostBox copy is gone.
    bool DeliverMessage(const DeliveryRecord &record, const QueuedMessage &message, int32_t camera,
                        const ChannelFlags &configured, ChannelFlags *blocked, MqttSession *mqtt);
    bool SendOnChannel(int channel, const DeliveryRecord &record, const QueuedMessage &message,
                       int32_t camera, const std::vector<std::string> &pictures, MqttSession *mqtt,
                       std::string *error);
    void Succeeded(int channel);
    void Failed(int channel, const std::string &error, int retryMin, int retryMax);
    bool Due(int channel) const;

    const std::string installRoot;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Delivery thread only: when the settings were last read while there was nothing to do.
    bool settingsRead = false;
    std::chrono::steady_clock::time_point nextIdleRead{};

    mutable platform::Mutex queueLock;  // guards woken and the phase events
    platform::ConditionVariable wakeUp;
    bool woken GUARDED_BY(queueLock) = false;
    std::deque<PhaseEvent> phaseEvents GUARDED_BY(queueLock);
    uint64_t droppedPhaseEvents GUARDED_BY(queueLock) = 0;

    mutable platform::Mutex statusLock;  // guards channels and queued
    ChannelState channels[kChannels] GUARDED_BY(statusLock);
    size_t queued GUARDED_BY(statusLock) = 0;
};

}  // namespace tovrek::host::delivery
