// MQTT through libmosquitto: one connection per delivery pass, QoS 1, every publish confirmed.
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "host/tovrek-host/common/versioned_record.h"
#include "host/tovrek-host/delivery/channels.h"

namespace tovrek::host::delivery {
namespace {

using Clock = std::chrono::steady_clock;
// The connect and publish limits each cover one RunUntil wait: 15 seconds for the broker's answer
// to a connect, 30 seconds for the acknowledgements of a whole Publish call, however many items it
// has.
constexpr auto kConnectTime = std::chrono::seconds(15);
constexpr auto kPublishTime = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 60;

// The broker's own reason, as its CONNACK gave it: "not authorised", "bad user name or
// password". MQTT v5 reason codes start at 128, below that it is a v3.1.1 return code.
std::string RefusalReason(int code) {
    std::string text = code >= 128 ? mosquitto_reason_string(code) : mosquitto_connack_string(code);
    constexpr char kPrefix[] = "Connection Refused: ";
    // "Connection Refused: not authorised." with code 5 becomes "not authorised (code 5)": the
    // prefix and the final full stop go, and the number is added.
    if (text.rfind(kPrefix, 0) == 0) {
        text.erase(0, sizeof kPrefix - 1);
    }
    while (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text + " (code " + std::to_string(code) + ")";
}

}  // namespace

std::string MqttClientId(const DeliveryRecord &record) {
    std::string id = FieldText(record.mqttClientId);
    if (!id.empty()) {
        return id;
    }
    // Hosts on one computer (or of one name) each have their own host id; two clients of one
    // id would throw each other off the broker.
    if (record.mqttHostId[0] != '\0') {
        return "tovrek-" + FieldText(record.mqttHostId);
    }
    // The array starts as "host" with zeros behind it, and its last byte is not offered to
    // gethostname, so the text stays terminated even when a long name is cut.
    char hostName[64] = "host";
    ::gethostname(hostName, sizeof hostName - 1);
    return std::string("tovrek-") + hostName;
}

bool ConfigureMqttClient(struct mosquitto *client, const DeliveryRecord &record,
                         std::string *error) {
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Without a user the client connects anonymously and a stored password is not used. An empty
    // password is passed as nullptr, which sends the user name alone.
    if (record.mqttUser[0] != '\0') {
        const std::string user = FieldText(record.mqttUser);
        const std::string password = FieldText(record.mqttPassword);
        if (mosquitto_username_pw_set(client, user.c_str(),
                                      password.empty() ? nullptr : password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
            *error = "cannot set the MQTT user";
            return false;
        }
    }
    // libmosquitto needs a CA file or a CA directory: the record's file is used when set, else the
    // system's directory. No client certificate is given.
    if (record.mqttTls != 0) {
        const std::string caFile = FieldText(record.mqttCaFile);
        // The broker's name is checked against its certificate (libmosquitto's default).
        const int result = mosquitto_tls_set(client, caFile.empty() ? nullptr : caFile.c_str(),
                                             caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr,
                                             nullptr, nullptr);
        if (result != MOSQ_ERR_SUCCESS) {
            *error = std::string("TLS set-up: ") + mosquitto_strerror(result);
            return false;
        }
    }
    return true;
}

std::string MqttRefusalReason(int code) {
    return RefusalReason(code);
}

MqttSession::~MqttSession() {
    Close();
}

// The callbacks run inside mosquitto_loop, on the thread that called it, so RunUntil sees their
// changes between loops. A refusal also counts as answered, which ends the wait; result 0 alone
// means connected.
void MqttSession::OnConnect(struct mosquitto *, void *self, int result) {
    auto *session = static_cast<MqttSession *>(self);
    session->connectAnswered = true;
    session->connectResult = result;
    session->connected = result == 0;
}

// At QoS 1 this is called when the broker's PUBACK arrives, so the list holds confirmed messages,
// not merely sent ones.
void MqttSession::OnPublish(struct mosquitto *, void *self, int messageId) {
    static_cast<MqttSession *>(self)->acknowledged.push_back(messageId);
}

void MqttSession::OnDisconnect(struct mosquitto *, void *self, int) {
    auto *session = static_cast<MqttSession *>(self);
    session->connected = false;
    session->linkLost = true;
}

template <typename Done>
bool MqttSession::RunUntil(Done done, Clock::time_point deadline, const std::atomic<bool> &stop,
                           std::string *error) {
    // done is tested first, so an answer that came in during the last loop wins over a stop, a
    // lost link or a passed deadline.
    while (!done()) {
        if (stop.load()) {
            *error = "stopped";
            return false;
        }
        if (linkLost) {
            *error = "the broker closed the connection";
            return false;
        }
        if (Clock::now() >= deadline) {
            *error = "no answer from the broker in time";
            return false;
        }
        const int result = mosquitto_loop(client, 100, 1);
        if (result != MOSQ_ERR_SUCCESS && result != MOSQ_ERR_NO_CONN) {
            *error = result == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                              : std::string(mosquitto_strerror(result));
            return false;
        }
        // Having no connection is tolerated while the connect is still unanswered, when the
        // deadline ends the wait; after an answer it means the link is gone.
        if (result == MOSQ_ERR_NO_CONN && connectAnswered) {
            *error = "the broker closed the connection";
            return false;
        }
    }
    return true;
}

bool MqttSession::Connect(const DeliveryRecord &record, const std::atomic<bool> &stop,
                          std::string *error) {
    Close();
    const std::string problem = MqttConfigurationProblem(record);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    // true asks for a clean session, so the broker keeps no session for this id between
    // connections. The callbacks receive this as self, so the object must stay at its address
    // while the client exists. On the failures below the client is left for the next Close, from
    // Connect or the destructor.
    client = mosquitto_new(MqttClientId(record).c_str(), true, this);
    if (client == nullptr) {
        *error = "cannot create an MQTT client";
        return false;
    }
    mosquitto_connect_callback_set(client, OnConnect);
    mosquitto_publish_callback_set(client, OnPublish);
    mosquitto_disconnect_callback_set(client, OnDisconnect);
    if (!ConfigureMqttClient(client, record, error)) {
        return false;
    }
    const std::string host = FieldText(record.mqttHost);
    // Left over from an earlier connection, a set linkLost would end RunUntil at once, and a set
    // connectAnswered would pass for the new broker's answer.
    connectAnswered = false;
    linkLost = false;
    const int result =
        mosquitto_connect_async(client, host.c_str(), record.mqttPort, kKeepAliveSeconds);
    if (result != MOSQ_ERR_SUCCESS) {
        *error = "cannot connect to " + host + ":" + std::to_string(record.mqttPort) + ": " +
                 (result == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                           : std::string(mosquitto_strerror(result)));
        return false;
    }
    const bool answered =
        RunUntil([this] { return connectAnswered; }, Clock::now() + kConnectTime, stop, error);
    // A refusal reaches the connect callback first; the loop then fails with a bare "refused",
    // so the callback's code is what names the reason.
    if (connectAnswered && connectResult != 0) {
        *error = "the broker at " + host + ":" + std::to_string(record.mqttPort) +
                 " refused the connection: " + RefusalReason(connectResult);
        return false;
    }
    if (!answered) {
        *error = "connecting to " + host + ":" + std::to_string(record.mqttPort) + ": " + *error;
        return false;
    }
    return true;
}

bool MqttSession::Publish(const std::vector<MqttItem> &items, const std::atomic<bool> &stop,
                          std::string *error) {
    if (!Connected()) {
        *error = "not connected";
        return false;
    }
    std::vector<int> pending;
    for (const MqttItem &item : items) {
        int messageId = 0;
        // The call returns before the broker has confirmed the message. When a later item fails,
        // earlier ones may already have been sent, so false does not mean that nothing arrived.
        const int result = mosquitto_publish(client, &messageId, item.topic.c_str(),
                                             static_cast<int>(item.payload.size()),
                                             item.payload.data(), 1, item.retained);
        if (result != MOSQ_ERR_SUCCESS) {
            *error = std::string("publish: ") + mosquitto_strerror(result);
            return false;
        }
        pending.push_back(messageId);
    }
    // Acknowledgements may come in any order, so each id is searched for. An empty list of items
    // is satisfied at once and Publish returns true.
    auto allAcknowledged = [&] {
        return std::all_of(pending.begin(), pending.end(), [&](int id) {
            return std::find(acknowledged.begin(), acknowledged.end(), id) != acknowledged.end();
        });
    };
    if (!RunUntil(allAcknowledged, Clock::now() + kPublishTime, stop, error)) {
        return false;
    }
    // Message ids are 16-bit and come round again; an old one left here could confirm a later
    // message too early.
    acknowledged.clear();
    return true;
}

void MqttSession::Close() {
    if (client == nullptr) {
        return;
    }
    // OnDisconnect clears connected during these loops and ends them early; otherwise they wait
    // about 3 * 20 = 60 ms before the client is destroyed.
    if (connected) {
        mosquitto_disconnect(client);
        // Lets the DISCONNECT leave; the broker closes the link at once.
        for (int i = 0; i < 3 && connected; ++i) {
            mosquitto_loop(client, 20, 1);
        }
    }
    mosquitto_destroy(client);
    client = nullptr;
    connected = false;
    acknowledged.clear();
}

}  // namespace tovrek::host::delivery
