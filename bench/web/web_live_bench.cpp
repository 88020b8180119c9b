// The web server's live view: the JPEG encode shared by all viewers, and the latency from a
// frame's publication in the live buffer to its arrival at 1, 4 and 8 MJPEG viewers, with the
// process's CPU per frame (server and viewers' reading together, an upper bound for the server).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alarm/live_frame_buffer.h"
#include "host/tovrek-host/web/live_view.h"
#include "host/tovrek-host/web/web_server.h"

namespace tovrek::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Main fills this string before any benchmark runs; LiveLatency then hands it to the server as its
// directory.
std::string &WorkDir() {
    static std::string dir;
    return dir;
}

// Edges, gradients and a moving band, so each frame differs and the encoder does real work.
std::vector<BYTE> MakeFrame(int shift) {
    std::vector<BYTE> frame(static_cast<size_t>(kWidth) * kHeight * 3);
    for (size_t i = 0; i < frame.size(); ++i) {
        const size_t x = (i / 3) % kWidth;
        const size_t y = (i / 3) / kWidth;
        // i / 3 is the pixel index, so all three channels of a pixel get the same value. The sum
        // can pass 255 and wraps in the cast: at x = 639 inside the bright band, 213 + 90 = 303
        // becomes 47.
        frame[i] = static_cast<BYTE>(x / 3 + ((y + static_cast<size_t>(shift)) % 64 < 32 ? 0 : 90));
    }
    return frame;
}

void EncodeLive(benchmark::State &state) {
    const std::vector<BYTE> frame = MakeFrame(0);
    std::string jpeg;
    std::string error;
    for (auto _ : state) {
        host::web::EncodeLiveJpeg(kWidth, kHeight, frame.data(), frame.size(), 70, &jpeg, &error);
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["jpeg_KiB"] = static_cast<double>(jpeg.size()) / 1024;
}
BENCHMARK(EncodeLive)->Unit(benchmark::kMillisecond);

// The zeroed address asks for port 0, so the kernel picks an unused one and getsockname writes it
// back into address. The socket is closed before returning so that the server can bind the number
// itself.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One MJPEG viewer on its own thread: counts the parts and the time the last one completed.
class Viewer {
public:
    explicit Viewer(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        const std::string request = "GET /live/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Started last, because Read uses fd as soon as the thread runs.
        reader = std::thread([this] { Read(); });
    }
    // The shutdown makes a blocked recv return, which ends Read and lets join finish. Closing
    // comes after the join, so the thread can't call recv on a descriptor number that has been
    // released.
    ~Viewer() {
        ::shutdown(fd, SHUT_RDWR);
        reader.join();
        ::close(fd);
    }
    std::atomic<uint64_t> parts{0};
    // Clock ticks since its epoch, written by the reader thread and turned back into a duration by
    // LiveLatency.
    std::atomic<int64_t> lastPartNanos{0};

private:
    // TCP chunks don't line up with parts, so bytes collect in buffer and the inner loop takes out
    // every complete part before the next recv. Whatever precedes a part's length header, such as
    // the line break after the previous image, is erased along with that part.
    void Read() {
        std::string buffer;
        char chunk[65536];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            for (;;) {
                const size_t part = buffer.find("Content-Length: ");
                // A missing length header passes npos on to start, so the one test below covers
                // both an absent header and an unfinished header block.
                const size_t start =
                    part == std::string::npos ? part : buffer.find("\r\n\r\n", part);
                if (start == std::string::npos) {
                    break;
                }
                // 16 is the length of "Content-Length: "; stoul stops at the carriage return after
                // the digits.
                const size_t length = std::stoul(buffer.substr(part + 16));
                // With the blank line found at offset 60 and a length of 50000, the part is
                // complete at 60 + 4 + 50000 = 50064 bytes.
                if (buffer.size() < start + 4 + length) {
                    break;
                }
                buffer.erase(0, start + 4 + length);
                // Stored before the count goes up, so a thread that sees the new count also sees a
                // time at least as recent as that part.
                lastPartNanos = Clock::now().time_since_epoch().count();
                parts.fetch_add(1);
            }
        }
    }
    int fd = -1;
    std::thread reader;
};

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Publish a frame, wait until every viewer has it: the time is the slowest viewer's latency.
void LiveLatency(benchmark::State &state) {
    const int viewerCount = static_cast<int>(state.range(0));
    host::web::WebConfig config;
    config.port = FreePort();
    host::web::WebServer server(WorkDir(), config);
    host::web::WebStatus status;
    // The single camera entry has index 0, matching the number the producer publishes under and
    // the /live/0 path the viewers request.
    host::web::WebCameraStatus camera;
    camera.name = "Bench";
    camera.running = true;
    status.cameras.push_back(camera);
    server.SetStatus(status);
    std::string why;
    if (!server.Start(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    alarm::LiveFrameBuffer producer;
    producer.SetCameraNumber(0);
    const alarm::LiveFrameHeader header = alarm::MakeLiveFrameHeader(kWidth, kHeight);
    std::vector<std::vector<BYTE>> frames;
    // The band pattern repeats every 64 rows, so shifts of 0 to 56 in steps of 8 give eight
    // distinct frames that cycle evenly.
    for (int i = 0; i < 8; ++i) {
        frames.push_back(MakeFrame(i * 8));
    }
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < viewerCount; ++i) {
        viewers.push_back(std::make_unique<Viewer>(config.port));
    }
    // Until every viewer streams.
    for (int warm = 0; warm < 200; ++warm) {
        // Published again each round, so a viewer that connects late still gets a frame; 200
        // rounds of 20 ms bound the wait to roughly four seconds.
        producer.PublishFrame(frames[0].data(), static_cast<int32_t>(frames[0].size()), header);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::all_of(viewers.begin(), viewers.end(),
                        [](const auto &viewer) { return viewer->parts.load() > 0; })) {
            break;
        }
    }
    // Taken after the warm-up, which keeps connection setup and the first frames out of the CPU
    // figure.
    const double cpuStart = CpuSeconds();
    uint64_t published = 0;
    int index = 0;
    for (auto _ : state) {
        std::vector<uint64_t> before;
        for (const auto &viewer : viewers) {
            before.push_back(viewer->parts.load());
        }
        // The increment comes first, so the first timed frame is frames[1] and differs from the
        // warm-up's frames[0].
        const std::vector<BYTE> &frame = frames[static_cast<size_t>(++index % 8)];
        const auto t0 = Clock::now();
        producer.PublishFrame(frame.data(), static_cast<int32_t>(frame.size()), header);
        ++published;
        bool all = false;
        while (!all && Clock::now() - t0 < std::chrono::seconds(2)) {
            all = true;
            for (size_t i = 0; i < viewers.size(); ++i) {
                all = all && viewers[i]->parts.load() > before[i];
            }
            if (!all) {
                // This polling interval doesn't blur the result, since the latency comes from the
                // readers' own time stamps.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        int64_t last = 0;
        for (const auto &viewer : viewers) {
            last = std::max(last, viewer->lastPartNanos.load());
        }
        // t0 precedes PublishFrame, so the publication itself is included. Parts completing 3, 5
        // and 4 ms after t0 report 5 ms.
        state.SetIterationTime(
            std::chrono::duration<double>(Clock::duration(last) - t0.time_since_epoch()).count());
        // A camera publishes at most a few tens of frames a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // CPU seconds become milliseconds per timed frame: 0.5 s over 100 frames gives 5.
    state.counters["cpu_ms_per_frame"] =
        (CpuSeconds() - cpuStart) * 1000 / static_cast<double>(published);
    // Destroying the viewers joins their reader threads and closes their sockets before the server
    // stops.
    viewers.clear();
    server.Stop();
}
// Manual time makes the library report the value from SetIterationTime, leaving out the 40 ms
// pause. The iteration count is fixed, so that pause alone adds about four seconds to each run.
BENCHMARK(LiveLatency)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace

int Main(int argc, char **argv) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tovrek-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    tovrek::bench::WorkDir() = pattern;
    ::setenv("TOVREK_PLATFORM_DIR", (tovrek::bench::WorkDir() + "/platform").c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(tovrek::bench::WorkDir());
    return 0;
}

}  // namespace tovrek::bench

int main(int argc, char **argv) {
    return tovrek::bench::Main(argc, argv);
}
