// A real mosquitto on loopback for the tests, and a subscriber to everything on it in the
// test process.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tovrek::test {

// Starts a broker from a generated configuration file, waits until its port accepts connections,
// and records what it delivers to a test. The recording client's callback runs on mosquitto's
// network thread and appends each message to a list guarded by a mutex. The waiting methods poll
// copies of that list from the test's thread.
inline constexpr char kMosquitto[] = "/usr/sbin/mosquitto";

inline bool PortOpen(int port, const std::string &ipv4 = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A completed TCP handshake is the whole probe; no MQTT is spoken, so credentials and TLS
    // settings play no part.
    const bool open = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// A broker listening on 127.0.0.1:port with `settings` (who may connect, TLS), its
// configuration in dir.
inline ChildProcess StartMosquitto(const std::string &dir, int port,
                                   const std::string &settings = "allow_anonymous true\n",
                                   const std::string &address = "127.0.0.1") {
    // The port in the name keeps the configurations of several brokers in one dir apart, for
    // example mosquitto-1883.conf and mosquitto-1884.conf.
    const std::string conf = dir + "/mosquitto-" + std::to_string(port) + ".conf";
    // `settings` must end with a newline, because the persistence line is appended directly to it.
    WriteFileBytes(conf, "listener " + std::to_string(port) + " " + address + "\n" + settings +
                             "persistence false\nlog_dest none\n");
    ::chmod(conf.c_str(), 0644);
    ChildProcess broker = ChildProcess::StartProgram({kMosquitto, "-c", conf});
    // Polls every 20 ms for at most 4 s, since the process exists before its listener does.
    Eventually([&] { return PortOpen(port, address); }, std::chrono::seconds(4),
               std::chrono::milliseconds(20));
    return broker;
}

// A subscriber to everything on the broker, in the test process.
class Subscriber {
public:
    struct Received {
        std::string topic;
        std::string payload;
        // True for a message the broker had stored before the subscription, false for one passed
        // on live.
        bool retained;
        std::chrono::system_clock::time_point at;
    };
    explicit Subscriber(int port, const char *pattern = "#", const std::string &user = "",
                        const std::string &password = "",
                        const std::string &address = "127.0.0.1") {
        mosquitto_lib_init();
        // With no client id the library generates one, which it permits only with a clean session
        // (true). `this` comes back to the callback as `self`.
        client = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(
            client, [](mosquitto *, void *self, const mosquitto_message *message) {
                auto *me = static_cast<Subscriber *>(self);
                std::lock_guard<std::mutex> guard(me->lock);
                // The payload is copied by its length, as it may hold zero bytes and the library
                // frees the message after the callback.
                me->received.push_back({message->topic,
                                        std::string(static_cast<const char *>(message->payload),
                                                    static_cast<size_t>(message->payloadlen)),
                                        message->retain, std::chrono::system_clock::now()});
            });
        // An empty user means an anonymous connection, and the password is then ignored.
        if (!user.empty()) {
            mosquitto_username_pw_set(client, user.c_str(), password.c_str());
        }
        mosquitto_connect(client, address.c_str(), port, 30);
        mosquitto_subscribe(client, nullptr, pattern, 1);
        mosquitto_loop_start(client);
    }
    ~Subscriber() {
        mosquitto_disconnect(client);
        // Ends the network thread before the client and the members its callback uses go away.
        mosquitto_loop_stop(client, true);
        mosquitto_destroy(client);
    }
    void Publish(const std::string &topic, const std::string &payload) {
        // QoS 1, not retained. The call does not wait for the broker's acknowledgement.
        mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    }
    // The last payload of each topic received so far.
    std::map<std::string, std::string> Latest() {
        std::map<std::string, std::string> latest;
        for (const Received &r : Snapshot()) {
            // Messages are in order of arrival, so a later one overwrites: "a" then "b" on one
            // topic leaves "b".
            latest[r.topic] = r.payload;
        }
        return latest;
    }
    // Waits until the last payload of the topic is `payload`.
    bool WaitForLatest(const std::string &topic, const std::string &payload, int seconds = 20) {
        // Only the state at each poll counts: a payload replaced within 20 ms can go unnoticed.
        return Eventually(
            [&] {
                const auto latest = Latest();
                const auto found = latest.find(topic);
                return found != latest.end() && found->second == payload;
            },
            std::chrono::seconds(seconds), std::chrono::milliseconds(20));
    }
    std::vector<Received> Snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return received;
    }
    // Waits until `count` messages of the topic arrived.
    std::vector<Received> WaitFor(const std::string &topic, size_t count, int seconds = 30) {
        std::vector<Received> matching;
        Eventually(
            [&] {
                // Each poll recounts from the full list; without clearing, one message seen in
                // three polls would count as three.
                matching.clear();
                for (const Received &r : Snapshot()) {
                    if (r.topic == topic) {
                        matching.push_back(r);
                    }
                }
                return matching.size() >= count;
            },
            std::chrono::seconds(seconds), std::chrono::milliseconds(20));
        // After a timeout this holds fewer than `count`, and it can hold more if others arrived,
        // so callers check the size.
        return matching;
    }

private:
    mosquitto *client = nullptr;
    // Guards `received`, which the network thread writes and the test's thread reads.
    std::mutex lock;
    std::vector<Received> received;
};

}  // namespace tovrek::test
