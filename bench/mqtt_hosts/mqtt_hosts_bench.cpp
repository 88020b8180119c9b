// N simulated hosts of 16 cameras each publishing to one mosquitto on loopback what the
// home-automation link publishes (retained camera and host states, alarm snapshots), with a hub
// subscribed to everything: the broker's CPU and the publish-to-receive latency, to plan a site
// of more PCs than one. Usage: mqtt_hosts_bench [--hosts N,N,...] [--seconds S]
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovrek::bench {
namespace {

using Clock = std::chrono::steady_clock;
// Starts a fresh broker process for each requested host count, connects one subscriber and one
// publishing client per host, paces their messages over the run and prints one row of CPU share,
// latency percentiles and messages received against sent. Publishers and subscriber share this
// process, so a steady clock reading written into a payload can be subtracted from one taken on
// arrival. Arrivals are recorded on the subscriber's network thread while the main thread
// publishes and polls the count. The exit status is 0 only when every row received exactly as many
// messages as it sent.
constexpr int kCameras = 16;
constexpr char kMosquitto[] = "/usr/sbin/mosquitto";
// Every camera's state once a second (its fps moves, a phase changes), one host state a second
// and, per host, one alarm picture of 60 kB every 2 seconds: a busy site, not a quiet one.
constexpr size_t kSnapshotBytes = 60 * 1024;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The broker's processor time so far, seconds (utime + stime of /proc/<pid>/stat).
double ProcessCpu(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last one. Skipping ") " lands on field 3, which is why the loop starts at
    // 3.
    const size_t end = text.rfind(')');
    if (end == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // The fields are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A port of 127.0.0.1 that was free a moment ago (the kernel's pick for port 0).
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    // Binding to port 0 leaves the choice to the kernel, so getsockname has to read the number
    // back; if either call fails the result stays -1.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Filled by OnMessage on the subscriber's network thread. The count covers every message, the
// latencies only those with a readable stamp, so the vector can be shorter than the count.
struct Hub {
    std::mutex lock;
    std::vector<double> latenciesMs;
    std::atomic<uint64_t> received{0};
};

// The publish time travels in the payload: {"t":<ns>,...} or, for a picture, its first bytes.
void OnMessage(mosquitto *, void *self, const mosquitto_message *message) {
    auto *hub = static_cast<Hub *>(self);
    const int64_t now = NowNs();
    hub->received++;
    if (message->payloadlen < 24) {
        return;
    }
    // The payload has no terminating zero, so a bounded copy is searched instead. Of its 24
    // characters {"t": takes 5, leaving 19 for digits, enough for the largest int64_t; atoll stops
    // at whatever follows them.
    const std::string head(static_cast<const char *>(message->payload), 24);
    const size_t at = head.find("\"t\":");
    if (at == std::string::npos) {
        return;
    }
    const int64_t sent = std::atoll(head.c_str() + at + 4);
    std::lock_guard<std::mutex> guard(hub->lock);
    hub->latenciesMs.push_back(static_cast<double>(now - sent) / 1e6);
}

// Tries for up to 5 s: the broker may still be starting.
mosquitto *Connect(const std::string &id, int port, void *self) {
    mosquitto *client = mosquitto_new(id.c_str(), true, self);
    int result = MOSQ_ERR_NO_CONN;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (client != nullptr &&
           (result = mosquitto_connect(client, "127.0.0.1", port, 30)) != MOSQ_ERR_SUCCESS &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The started loop thread does the network traffic and runs the callbacks. Failure ends the
    // whole process, so callers need not test for null.
    if (client == nullptr || result != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "mqtt_hosts_bench: cannot connect %s\n", id.c_str());
        std::exit(1);
    }
    return client;
}

// Takes a copy because sorting reorders it. Ten values at p 0.5 give index 5, the sixth smallest;
// the min keeps p 1.0 on the last element.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// One row: N hosts for `seconds`.
bool RunRow(int hosts, int seconds) {
    const int port = FreePort();
    // A writable array, since mkstemp replaces the X's in place; the resulting name is then handed
    // to the broker and removed at the end.
    char conf[] = "/tmp/tovrek-mqtt-bench-XXXXXX";
    const int fd = ::mkstemp(conf);
    // The high queue limit keeps the broker from dropping QoS 1 messages while the subscriber
    // lags, which would show up as lost; without persistence no database writes enter the CPU
    // figure.
    const std::string text = "listener " + std::to_string(port) +
                             " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                             "log_dest none\nmax_queued_messages 100000\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return false;
    }
    ::close(fd);
    const pid_t broker = ::fork();
    if (broker == 0) {
        ::execl(kMosquitto, kMosquitto, "-c", conf, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    Hub hub;
    mosquitto *subscriber = Connect("bench-hub", port, &hub);
    // Set before subscribing, so that no message can arrive without being counted.
    mosquitto_message_callback_set(subscriber, OnMessage);
    mosquitto_subscribe(subscriber, nullptr, "bench/#", 1);
    std::vector<mosquitto *> clients;
    for (int h = 0; h < hosts; ++h) {
        clients.push_back(Connect("bench-host-" + std::to_string(h), port, nullptr));
    }
    // Lets connections and subscription settle, so their cost falls before the first CPU reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const double cpuBefore = ProcessCpu(broker);
    const auto start = Clock::now();
    uint64_t sent = 0;
    std::string picture(kSnapshotBytes, 'x');
    for (int second = 0; second < seconds; ++second) {
        const auto tickEnd = start + std::chrono::seconds(second + 1);
        // Spread over the second as hosts would be.
        for (int h = 0; h < hosts; ++h) {
            const std::string base = "bench/host" + std::to_string(h);
            for (int c = 0; c < kCameras; ++c) {
                const std::string state = "{\"t\":" + std::to_string(NowNs()) +
                                          ",\"phase\":\"armed\",\"problem\":\"\",\"fps\":" +
                                          std::to_string(10 + (second + c) % 2) + "}";
                mosquitto_publish(clients[h], nullptr,
                                  (base + "/camera/" + std::to_string(c) + "/state").c_str(),
                                  static_cast<int>(state.size()), state.data(), 1, true);
                ++sent;
            }
            const std::string host = "{\"t\":" + std::to_string(NowNs()) + ",\"s\":\"armed\"}";
            mosquitto_publish(clients[h], nullptr, (base + "/state").c_str(),
                              static_cast<int>(host.size()), host.data(), 1, true);
            ++sent;
            // Even hosts send a picture in even seconds and odd hosts in odd ones, which spreads
            // the large payloads over both.
            if ((second + h) % 2 == 0) {
                const std::string stamp = "{\"t\":" + std::to_string(NowNs()) + "}";
                // Overwrites the front in place, so the picture keeps its 61440 bytes.
                picture.replace(0, stamp.size(), stamp);
                mosquitto_publish(
                    clients[h], nullptr,
                    (base + "/camera/" + std::to_string(second % kCameras) + "/snapshot").c_str(),
                    static_cast<int>(picture.size()), picture.data(), 1, true);
                ++sent;
            }
            // Each host gets an equal slice: with 4 hosts the waits end at 250, 500, 750 and 1000
            // ms. Deadlines count from the start of the run, so a late wake-up does not add up.
            std::this_thread::sleep_until(start + std::chrono::seconds(second) +
                                          std::chrono::milliseconds(1000 * (h + 1) / hosts));
        }
        std::this_thread::sleep_until(tickEnd);
    }
    // What is still on its way, for at most 5 s more.
    const auto drainEnd = Clock::now() + std::chrono::seconds(5);
    while (hub.received.load() < sent && Clock::now() < drainEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Taken after the drain, like the CPU reading next to it, so both cover the same span.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ProcessCpu(broker) - cpuBefore;

    // Disconnect comes first: an unforced loop_stop waits for the network thread, which ends only
    // once the client has disconnected. Destroy must follow both.
    for (mosquitto *client : clients) {
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
    }
    mosquitto_disconnect(subscriber);
    mosquitto_loop_stop(subscriber, false);
    mosquitto_destroy(subscriber);
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    ::unlink(conf);

    std::vector<double> latencies;
    {
        std::lock_guard<std::mutex> guard(hub.lock);
        latencies = hub.latenciesMs;
    }
    char label[96];
    // The rate is messages sent over the nominal seconds, without the drain. One host for 5 s
    // sends 5 x 17 states and 3 pictures, 88 in all, shown as 18.
    std::snprintf(label, sizeof label, "%d host(s) x %d cameras, %.0f messages/s", hosts, kCameras,
                  static_cast<double>(sent) / seconds);
    std::printf("%-46s %6.1f %% %8.2f ms %8.2f ms  %llu/%llu received\n", label,
                100.0 * cpu / elapsed, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                static_cast<unsigned long long>(hub.received.load()),
                static_cast<unsigned long long>(sent));
    return hub.received.load() == sent;
}

}  // namespace

int Main(int argc, char **argv) {
    std::vector<int> rows = {1, 10, 50};
    int seconds = 5;
    // Arguments are read in pairs: an unknown flag is skipped with its value, and a last flag
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds") {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--hosts") {
            rows.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string n; std::getline(list, n, ',');) {
                // atoi turns text that is no number into 0; raising it to 1 keeps the division by
                // hosts in RunRow valid.
                rows.push_back(std::max(1, std::atoi(n.c_str())));
            }
        }
    }
    // Checked up front, because a failed exec in the child would only surface as a connection
    // timeout.
    if (::access(kMosquitto, X_OK) != 0) {
        std::fprintf(stderr, "mqtt_hosts_bench: %s is not installed\n", kMosquitto);
        return 1;
    }
    mosquitto_lib_init();
    std::printf("%-46s %8s %11s %11s\n", "hosts on one mosquitto (loopback)", "broker CPU", "p50",
                "p99");
    bool all = true;
    for (int hosts : rows) {
        // RunRow stands left of the && so that later rows still run after one has failed.
        all = RunRow(hosts, seconds) && all;
    }
    mosquitto_lib_cleanup();
    return all ? 0 : 1;
}

}  // namespace tovrek::bench

int main(int argc, char **argv) {
    return tovrek::bench::Main(argc, argv);
}
