// The three ways an alarm reaches people: e-mail (SMTP through libcurl), MQTT (libmosquitto) and
// a command of the owner's. Each call is bounded in time and gives up early when `stop` is set.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "host/tovrek-host/delivery/delivery_settings.h"

struct mosquitto;

namespace tovrek::host::delivery {}  // namespace tovrek::host::delivery

namespace tovrek::host::delivery {

// Once per process, on the thread that starts delivery, before any channel is used.
void InitialiseChannelLibraries();

struct MailContent {
    std::string messageName;  // used for a Message-ID that stays the same when a mail is resent
    std::string subject;
    std::string body;
    std::vector<std::string> pictures;  // paths, attached as image/jpeg
};

// Sends one mail to every recipient of the record; false with *error (never holding the
// password) when the server did not take it.
bool SendMail(const DeliveryRecord &record, const MailContent &mail, const std::atomic<bool> &stop,
              std::string *error);

struct MqttItem {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// The client id the broker knows this host by: mqtt.clientId, else tovrek-<host id>.
std::string MqttClientId(const DeliveryRecord &record);
// The record's protocol, login and TLS on a new client; false with *error.
bool ConfigureMqttClient(struct mosquitto *client, const DeliveryRecord &record,
                         std::string *error);
// A CONNACK's refusal code in the broker's words, with the code.
std::string MqttRefusalReason(int code);

// One connection to the broker for a delivery pass. Created on the delivery thread.
class MqttSession {
public:
    MqttSession() = default;
    ~MqttSession();
    MqttSession(const MqttSession &) = delete;
    MqttSession &operator=(const MqttSession &) = delete;

    bool Connect(const DeliveryRecord &record, const std::atomic<bool> &stop, std::string *error);
    // Publishes with QoS 1 and waits for the broker to acknowledge every item.
    bool Publish(const std::vector<MqttItem> &items, const std::atomic<bool> &stop,
                 std::string *error);
    void Close();
    bool Connected() const { return client != nullptr && connected; }

private:
    static void OnConnect(struct mosquitto *, void *self, int result);
    static void OnPublish(struct mosquitto *, void *self, int messageId);
    static void OnDisconnect(struct mosquitto *, void *self, int result);
    // Runs the client until done() or the deadline; false on timeout, stop or a lost link.
    template <typename Done>
    bool RunUntil(Done done, std::chrono::steady_clock::time_point deadline,
                  const std::atomic<bool> &stop, std::string *error);

    struct mosquitto *client = nullptr;
    bool connected = false;
    bool connectAnswered = false;
    int connectResult = 0;
    bool linkLost = false;
    std::vector<int> acknowledged;
};

// Runs the owner's command without a shell: its path, its fixed arguments, then `arguments`.
// Taken when it exits with 0 within the record's time limit; otherwise killed (with everything
// it started) and *error says why, with the start of what it printed.
bool RunCommand(const DeliveryRecord &record, const std::vector<std::string> &arguments,
                const std::atomic<bool> &stop, std::string *error);

}  // namespace tovrek::host::delivery
