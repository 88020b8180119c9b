// Many cameras in one real host: the CPU and resident memory each camera costs, and how long
// an intruder is on camera before its first pre-alarm picture is on disk.
//
// The host of this build tree runs in a private platform directory and install root with its
// web server off. A first run without cameras gives the memory baseline; then N synthetic
// 640x480 cameras with the intruder scene, all detecting, are added and the host runs again.
// Once every camera delivers, the process CPU and the resident memory are taken over a window
// that ends before the intruder enters; then the intruder crosses every picture and the time
// from its first frame to the camera's first pre-alarm picture is taken.
//
// When the intruder appears is read from the frames themselves: the synthetic scene places it
// by the stream time at which the frame was rendered, so its position in a published live frame
// says when that frame was rendered on the camera's stream clock; the clock's start follows from
// the frame published with the least delay after rendering. The first frame with the intruder is
// the first one rendered after its entry second.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alarm/live_frame_buffer.h"
#include "platform/media/synthetic_cameras.h"

extern char **environ;

namespace tovrek::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrameRate = 10;
// The intruder's crossing: short, so that its position tells the stream time finely (about
// 2.7 ms per pixel over 640 + 106 pixels).
constexpr int kCrossingSeconds = 2;
// The intruder's colour in the synthetic scene (blue, green, red).
constexpr int kIntruderBgr[3] = {40, 30, 120};

struct Options {
    int cameras = 16;
    int settleSeconds = 5;
    int windowSeconds = 10;
    // Stream second at which the intruder enters: after the host has started every camera,
    // settled and measured.
    int enterSecond = 40;
    bool showMappings = false;
};

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A directory removed with everything in it when the bench ends.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &pattern) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) != nullptr) {
            path = name.data();
        }
    }
    ~ScratchDir() {
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &Path() const { return path; }

private:
    std::string path;
};

std::vector<char *> Argv(std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Runs one host command to its end; its output lands in *output.
bool RunHostCommand(std::vector<std::string> args, std::string *output) {
    args.insert(args.begin(), TOVREK_HOST_PROGRAM);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *output = std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<char *> argv = Argv(args);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        *output = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return false;
    }
    output->clear();
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            output->append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A running `tovrek-host run`, stopped with SIGTERM (SIGKILL after 30 s) when it goes.
class RunningHost {
public:
    RunningHost() = default;
    ~RunningHost() { Stop(); }
    RunningHost(const RunningHost &) = delete;
    RunningHost &operator=(const RunningHost &) = delete;

    bool Start(std::string *error) {
        std::vector<std::string> args = {TOVREK_HOST_PROGRAM, "run"};
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
        std::vector<char *> argv = Argv(args);
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (spawned != 0) {
            ::close(pipeFds[0]);
            pid = -1;
            *error = std::string("cannot start the host: ") + std::strerror(spawned);
            return false;
        }
        outputFd = pipeFds[0];
        // The host's status display is drained on a thread of its own, so that it never blocks
        // on a full pipe while it is measured.
        reader = std::thread([this] { Drain(); });
        if (!WaitForOutput("control from another shell", seconds(60))) {
            *error = "the host did not come up within 60 s:\n" + Output();
            return false;
        }
        return true;
    }

    bool WaitForOutput(const std::string &text, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        std::unique_lock<std::mutex> guard(outputLock);
        return outputGrew.wait_until(guard, deadline, [&] {
            return output.find(text) != std::string::npos || ended;
        }) && output.find(text) != std::string::npos;
    }

    std::string Output() {
        std::lock_guard<std::mutex> guard(outputLock);
        return output;
    }

    pid_t Pid() const { return pid; }

    // False when the host did not end by itself on SIGTERM within 30 s or ended with an error.
    bool Stop() {
        if (pid < 0) {
            return true;
        }
        ::kill(pid, SIGTERM);
        int status = 0;
        bool clean = false;
        const auto deadline = Clock::now() + seconds(30);
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                break;
            }
            if (Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        pid = -1;
        if (reader.joinable()) {
            reader.join();
        }
        ::close(outputFd);
        outputFd = -1;
        return clean;
    }

private:
    void Drain() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(outputFd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard<std::mutex> guard(outputLock);
            if (n <= 0) {
                ended = true;
                outputGrew.notify_all();
                return;
            }
            // The status lines repeat twice a second; what a failure needs is the start and the
            // latest part.
            output.append(chunk, static_cast<size_t>(n));
            if (output.size() > (1u << 20)) {
                output.erase(64 * 1024, output.size() - (512 * 1024));
            }
            outputGrew.notify_all();
        }
    }

    pid_t pid = -1;
    int outputFd = -1;
    std::thread reader;
    std::mutex outputLock;  // guards output and ended
    std::condition_variable outputGrew;
    std::string output;
    bool ended = false;
};

// The process CPU (user + system, all threads) of another process, from /proc/<pid>/stat.
std::optional<double> ProcessCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields counted from the last ')' do not.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
            return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    return std::nullopt;
}

// Resident bytes of a process (all its mappings, shared ones included) from smaps_rollup.
std::optional<double> ResidentBytes(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            return std::stod(line.substr(4)) * 1024.0;
        }
    }
    return std::nullopt;
}

// The largest resident mappings of a process, to see where memory goes.
void PrintLargestMappings(pid_t pid, size_t count) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> byName;
    std::string line, name;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < line.find(' ')) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields, name);
            name.erase(0, name.find_first_not_of(' '));
            if (name.empty()) {
                name = "[anonymous " + perms + "]";
            }
        } else if (line.rfind("Rss:", 0) == 0) {
            byName[name] += std::stod(line.substr(4));
        }
    }
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto &[mapping, kb] : byName) {
        sorted.emplace_back(kb, mapping);
    }
    std::sort(sorted.rbegin(), sorted.rend());
    for (size_t i = 0; i < sorted.size() && i < count; ++i) {
        std::fprintf(stderr, "  %10.0f kB  %s\n", sorted[i].first, sorted[i].second.c_str());
    }
}

// Where the synthetic scene puts the intruder: the geometry of SceneRenderer's intruder.
struct IntruderGeometry {
    int bodyWidth = std::max(kWidth / 6, 2);
    int bodyHeight = std::max(kHeight / 2, 2);
    int top = kHeight - std::max(kHeight / 2, 2) - kHeight / 8;
};

// The stream second at which a live frame (bottom-up rows) was rendered, from the intruder's
// position; nothing when the intruder is not in it.
std::optional<double> IntruderTime(const alarm::LiveFrame &frame, double enter, double leave) {
    if (frame.header.biWidth != kWidth || std::abs(frame.header.biHeight) != kHeight ||
        frame.pixels.size() < size_t{kWidth} * kHeight * 3) {
        return std::nullopt;
    }
    const IntruderGeometry body;
    const int row = body.top + body.bodyHeight / 2;
    const int storedRow = frame.header.biHeight > 0 ? kHeight - 1 - row : row;
    const uint8_t *pixels =
        frame.pixels.data() + size_t{static_cast<size_t>(storedRow)} * kWidth * 3;
    int first = -1, last = -1;
    for (int x = 0; x < kWidth; ++x) {
        const uint8_t *pixel = pixels + x * 3;
        bool match = true;
        for (int c = 0; c < 3; ++c) {
            match = match && std::abs(pixel[c] - kIntruderBgr[c]) <= 2;
        }
        if (match) {
            if (first < 0) {
                first = x;
            }
            last = x;
        }
    }
    if (first < 0) {
        return std::nullopt;
    }
    // The renderer's left edge is (progress * (width + body) - body), cut to whole pixels.
    double left;
    if (last < kWidth - 1) {
        left = last + 1 - body.bodyWidth;
    } else if (first > 0) {
        left = first;
    } else {
        return std::nullopt;
    }
    const double progress = (left + body.bodyWidth + 0.5) / (kWidth + body.bodyWidth);
    return enter + progress * (leave - enter);
}

// One camera's live frames as this bench sees them, filled by its reader thread.
struct CameraWatch {
    std::atomic<long> framesSeen{0};
    std::mutex lock;  // guards the fields below
    // Smallest (publication - stream time of rendering) over the frames with the intruder:
    // where the camera's stream clock started, on this machine's steady clock.
    std::optional<double> streamOrigin;
    // Stream time of the earliest published frame with the intruder.
    std::optional<double> firstIntruderFrame;
    std::optional<double> firstPictureAt;  // steady-clock seconds the first pre-alarm picture came
};

double SteadyNow() {
    return Seconds(Clock::now().time_since_epoch());
}

// Follows one camera's published frames until told to stop.
void FollowCamera(uint32_t number, CameraWatch *watch, const std::atomic<bool> *stop, double enter,
                  double leave) {
    alarm::LiveFrameReader reader;
    if (!reader.Open(number, alarm::PreviewWindowEventName(number))) {
        std::fprintf(stderr, "many_cameras_bench: cannot open the live frames of camera %u\n",
                     number);
        return;
    }
    alarm::LiveFrame frame;
    while (!stop->load()) {
        if (!reader.WaitForFrame(200)) {
            continue;
        }
        const double publishedAt = SteadyNow();
        ++watch->framesSeen;
        if (!reader.Copy(&frame)) {
            continue;
        }
        const std::optional<double> renderedAt = IntruderTime(frame, enter, leave);
        if (!renderedAt) {
            continue;
        }
        std::lock_guard<std::mutex> guard(watch->lock);
        const double origin = publishedAt - *renderedAt;
        if (!watch->streamOrigin || origin < *watch->streamOrigin) {
            watch->streamOrigin = origin;
        }
        if (!watch->firstIntruderFrame || *renderedAt < *watch->firstIntruderFrame) {
            watch->firstIntruderFrame = *renderedAt;
        }
    }
}

// Notes when each camera's first pre-alarm picture (Temp/NNNNN.jpg) is complete on disk.
class PictureWatch {
public:
    bool Watch(const std::vector<std::string> &directories, std::string *error) {
        fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd < 0) {
            *error = std::string("inotify: ") + std::strerror(errno);
            return false;
        }
        for (size_t camera = 0; camera < directories.size(); ++camera) {
            const int wd =
                ::inotify_add_watch(fd, directories[camera].c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
            if (wd < 0) {
                *error = "cannot watch " + directories[camera] + ": " + std::strerror(errno);
                return false;
            }
            cameraOf[wd] = camera;
        }
        return true;
    }
    ~PictureWatch() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Reads events until stop, writing each camera's first picture time into watches.
    void Run(std::vector<CameraWatch> *watches, const std::atomic<bool> *stop) {
        alignas(inotify_event) char buffer[16 * 1024];
        while (!stop->load()) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 200) <= 0) {
                continue;
            }
            const double now = SteadyNow();
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string name = event->len > 0 ? event->name : "";
                // A pre-alarm picture is five digits and ".jpg"; anything else (a file being
                // written under a temporary name, a message) is not one yet.
                if (name.size() != 9 || name.compare(5, 4, ".jpg") != 0 ||
                    !std::all_of(name.begin(), name.begin() + 5, ::isdigit)) {
                    continue;
                }
                const auto camera = cameraOf.find(event->wd);
                if (camera == cameraOf.end()) {
                    continue;
                }
                CameraWatch &watch = (*watches)[camera->second];
                std::lock_guard<std::mutex> guard(watch.lock);
                if (!watch.firstPictureAt) {
                    watch.firstPictureAt = now;
                }
            }
        }
    }

private:
    int fd = -1;
    std::map<int, size_t> cameraOf;
};

// Thread CPU of rendering one frame of the intruder scene, median of many: what the synthetic
// source adds to each camera and a real camera does not.
double RenderMilliseconds() {
    tovrek::media::SyntheticCameraConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.scene = "intruder";
    tovrek::media::SceneRenderer renderer(config);
    std::vector<BYTE> frame;
    std::vector<double> costs;
    for (int i = 0; i < 41; ++i) {
        const double before = ThreadCpuSeconds();
        renderer.Render(3.0 + i * 0.1, static_cast<uint64_t>(i), &frame);
        costs.push_back(ThreadCpuSeconds() - before);
    }
    std::sort(costs.begin(), costs.end());
    return costs[costs.size() / 2] * 1000.0;
}

int Fail(const std::string &text) {
    std::fprintf(stderr, "many_cameras_bench: %s\n", text.c_str());
    return 1;
}

bool ParseOptions(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](int *value, int least) {
            if (i + 1 >= argc) {
                return false;
            }
            char *end = nullptr;
            const long parsed = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || parsed < least || parsed > 1000) {
                return false;
            }
            *value = static_cast<int>(parsed);
            return true;
        };
        bool ok = true;
        if (arg == "--cameras") {
            ok = number(&options->cameras, 1);
        } else if (arg == "--window") {
            ok = number(&options->windowSeconds, 1);
        } else if (arg == "--settle") {
            ok = number(&options->settleSeconds, 0);
        } else if (arg == "--enter") {
            ok = number(&options->enterSecond, 5);
        } else if (arg == "--mappings") {
            options->showMappings = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr,
                         "usage: many_cameras_bench [--cameras N] [--settle S] [--window S] "
                         "[--enter S] [--mappings]\n");
            return false;
        }
    }
    return true;
}

std::string CameraTempDir(const std::string &installRoot, int camera) {
    return installRoot + "/Alarm/Cam" + std::to_string(camera) + "/JPG/Temp";
}

}  // namespace

int Main(int argc, char **argv) {
    tovrek::bench::Options options;
    if (!ParseOptions(argc, argv, &options)) {
        return 2;
    }
    // The platform directory on tmpfs, as an installation's runtime directory is; the pictures
    // where temporary files go.
    const bool shm = ::access("/dev/shm", W_OK) == 0;
    tovrek::bench::ScratchDir platform(std::string(shm ? "/dev/shm" : "/tmp") +
                                       "/tovrek-many-XXXXXX");
    const char *tmp = std::getenv("TMPDIR");
    tovrek::bench::ScratchDir install(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                                      "/tovrek-many-root-XXXXXX");
    if (platform.Path().empty() || install.Path().empty()) {
        return Fail(std::string("cannot make the scratch directories: ") + std::strerror(errno));
    }
    ::setenv("TOVREK_PLATFORM_DIR", platform.Path().c_str(), 1);

    std::string output;
    if (!tovrek::bench::RunHostCommand({"install", "--root", install.Path()}, &output) ||
        !tovrek::bench::RunHostCommand({"comm", "set", "web.port=0"}, &output)) {
        return Fail("setting up the host failed:\n" + output);
    }

    // The host without cameras: the memory every camera's share is counted from.
    double baseResident = 0;
    {
        tovrek::bench::RunningHost host;
        std::string error;
        if (!host.Start(&error)) {
            return Fail(error);
        }
        std::this_thread::sleep_for(std::chrono::seconds(options.settleSeconds));
        const std::optional<double> resident = tovrek::bench::ResidentBytes(host.Pid());
        if (!resident) {
            return Fail("cannot read the host's resident memory");
        }
        baseResident = *resident;
        if (options.showMappings) {
            std::fprintf(stderr, "== largest mappings of the host without cameras\n");
            tovrek::bench::PrintLargestMappings(host.Pid(), 12);
        }
        if (!host.Stop()) {
            return Fail("the host without cameras did not stop cleanly:\n" + host.Output());
        }
    }

    const double enter = options.enterSecond;
    const double leave = enter + tovrek::bench::kCrossingSeconds;
    for (int camera = 0; camera < options.cameras; ++camera) {
        const std::string device = "Bench " + std::to_string(camera);
        char size[32];
        std::snprintf(size, sizeof size, "%dx%d", tovrek::bench::kWidth, tovrek::bench::kHeight);
        if (!tovrek::bench::RunHostCommand(
                {"synthetic", "add", "--name", device, "--scene", "intruder", "--enter",
                 std::to_string(options.enterSecond), "--leave",
                 std::to_string(options.enterSecond + tovrek::bench::kCrossingSeconds), "--size",
                 size, "--rate", std::to_string(tovrek::bench::kFrameRate)},
                &output) ||
            // Armed at once; the enter time keeps the first picture a pre-alarm one.
            !tovrek::bench::RunHostCommand(
                {"cameras", "add", "--device", device, "--name", device, "leaveImmediate=1",
                 "enterTime=5", "detectFps=" + std::to_string(tovrek::bench::kFrameRate)},
                &output)) {
            return Fail("adding camera " + std::to_string(camera) + " failed:\n" + output);
        }
    }

    tovrek::bench::RunningHost host;
    std::string error;
    const auto started = Clock::now();
    if (!host.Start(&error)) {
        return Fail(error);
    }
    std::vector<tovrek::bench::CameraWatch> watches(static_cast<size_t>(options.cameras));
    // Declared before the joiner below, so that its thread is joined before it goes.
    tovrek::bench::PictureWatch pictures;
    std::atomic<bool> stop{false};
    std::vector<std::thread> followers;
    for (int camera = 0; camera < options.cameras; ++camera) {
        followers.emplace_back(tovrek::bench::FollowCamera, static_cast<uint32_t>(camera),
                               &watches[static_cast<size_t>(camera)], &stop, enter, leave);
    }
    struct Joiner {
        std::atomic<bool> *flag;
        std::vector<std::thread> *threads;
        ~Joiner() {
            flag->store(true);
            for (std::thread &thread : *threads) {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        }
    } joiner{&stop, &followers};

    auto allDelivering = [&] {
        return std::all_of(
            watches.begin(), watches.end(),
            [](const tovrek::bench::CameraWatch &watch) { return watch.framesSeen.load() > 0; });
    };
    while (!allDelivering()) {
        if (Clock::now() - started > std::chrono::seconds(60)) {
            return Fail("not every camera delivered frames within 60 s:\n" + host.Output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double allRunningAfter = Seconds(Clock::now() - started);

    std::vector<std::string> tempDirs;
    for (int camera = 0; camera < options.cameras; ++camera) {
        tempDirs.push_back(tovrek::bench::CameraTempDir(install.Path(), camera));
    }
    if (!pictures.Watch(tempDirs, &error)) {
        return Fail(error);
    }
    followers.emplace_back([&] { pictures.Run(&watches, &stop); });

    std::this_thread::sleep_for(std::chrono::seconds(options.settleSeconds));
    long framesBefore = 0;
    for (const tovrek::bench::CameraWatch &watch : watches) {
        framesBefore += watch.framesSeen.load();
    }
    const std::optional<double> cpuBefore = tovrek::bench::ProcessCpuSeconds(host.Pid());
    const auto windowStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.windowSeconds));
    const std::optional<double> cpuAfter = tovrek::bench::ProcessCpuSeconds(host.Pid());
    const double window = Seconds(Clock::now() - windowStart);
    long framesAfter = 0;
    for (const tovrek::bench::CameraWatch &watch : watches) {
        framesAfter += watch.framesSeen.load();
    }
    const std::optional<double> resident = tovrek::bench::ResidentBytes(host.Pid());
    if (!cpuBefore || !cpuAfter || !resident) {
        return Fail("cannot read the host's CPU or memory");
    }
    if (options.showMappings) {
        std::fprintf(stderr, "== largest mappings of the host with %d cameras\n", options.cameras);
        tovrek::bench::PrintLargestMappings(host.Pid(), 16);
    }
    // The window must end before any intruder came, or it measured an alarm, not detection.
    bool intruderInWindow = false;
    for (CameraWatch &watch : watches) {
        std::lock_guard<std::mutex> guard(watch.lock);
        intruderInWindow = intruderInWindow || watch.firstIntruderFrame.has_value();
    }
    if (intruderInWindow) {
        return Fail("the intruder came before the measurement ended: raise --enter");
    }

    // Every camera's intruder, until each has its first pre-alarm picture (or long after).
    const auto latencyDeadline = started + std::chrono::seconds(options.enterSecond + 30);
    auto allPictured = [&] {
        return std::all_of(watches.begin(), watches.end(), [](tovrek::bench::CameraWatch &watch) {
            std::lock_guard<std::mutex> guard(watch.lock);
            return watch.firstPictureAt.has_value() && watch.streamOrigin.has_value();
        });
    };
    while (!allPictured() && Clock::now() < latencyDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A little more of the crossing, for frames published with less delay.
    std::this_thread::sleep_for(milliseconds(kCrossingSeconds * 1000 / 2));
    stop.store(true);
    for (std::thread &thread : followers) {
        thread.join();
    }
    if (!host.Stop()) {
        std::fprintf(stderr, "many_cameras_bench: the host did not stop cleanly\n");
    }

    const double interval = 1.0 / tovrek::bench::kFrameRate;
    std::vector<double> latencies;
    // The share of the picture itself: the time from the last frame rendered before the
    // picture came (the one it shows) to the picture; and how many frames with the intruder
    // came before that one.
    std::vector<double> pictureDelays;
    std::vector<double> framesBeforeDetection;
    for (CameraWatch &watch : watches) {
        if (!watch.firstPictureAt || !watch.streamOrigin || !watch.firstIntruderFrame) {
            continue;
        }
        // A frame with the intruder that the detector skipped was never published: the first
        // one rendered lies whole frame intervals before the first one seen, after the entry.
        double firstFrame = *watch.firstIntruderFrame;
        while (firstFrame - interval > enter) {
            firstFrame -= interval;
        }
        const double latency = *watch.firstPictureAt - (*watch.streamOrigin + firstFrame);
        latencies.push_back(latency);
        const double earlierFrames = std::floor(latency / interval);
        framesBeforeDetection.push_back(earlierFrames);
        pictureDelays.push_back(latency - earlierFrames * interval);
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 == 1 ? values[middle]
                                      : (values[middle - 1] + values[middle]) / 2.0;
    };

    const double cameras = options.cameras;
    const double cpuPerCamera = (*cpuAfter - *cpuBefore) / window / cameras;
    const double analysedPerCamera =
        static_cast<double>(framesAfter - framesBefore) / window / cameras;
    const double memoryPerCamera = (*resident - baseResident) / cameras;
    // What a camera cannot do without: the captured frame handed to the callback, and the part
    // of its live section that the frame fills (header + pixels) in shared memory.
    const double frameBytes = double{tovrek::bench::kWidth} * tovrek::bench::kHeight * 3;
    const double mustHold = frameBytes + tovrek::alarm::kLiveHeaderBytes + frameBytes;
    const double memoryRatio = memoryPerCamera / mustHold;
    const double renderMs = tovrek::bench::RenderMilliseconds();

    char label[128];
    std::printf("%-62s %9s %9s %7s  %s\n", "", "ours", "base", "ratio", "goal");
    std::snprintf(label, sizeof label, "%d cameras 640x480 at %d frames/s, all detecting",
                  options.cameras, tovrek::bench::kFrameRate);
    std::printf("%s (host up %.1f s after start, every camera delivering)\n", label,
                allRunningAfter);
    std::printf("%-62s %9.2f %9s %7s  %s\n",
                "  CPU per camera, ms per second (process CPU / cameras)", cpuPerCamera * 1000.0,
                "-", "-", "(no goal)");
    std::printf("%-62s %9.3f %9s %7s  %.1f frames/s analysed per camera\n",
                "  CPU per analysed frame, ms", cpuPerCamera * 1000.0 / analysedPerCamera, "-", "-",
                analysedPerCamera);
    std::printf("%-62s %9.2f %9s %7s  %s\n",
                "  of which the synthetic source renders, ms per second",
                renderMs * tovrek::bench::kFrameRate, "-", "-", "(a real camera converts instead)");
    std::printf("%-62s %9.2f %9.2f %7.2f  %s\n",
                "  resident MB per camera | frame + its live section, MB", memoryPerCamera / 1e6,
                mustHold / 1e6, memoryRatio,
                memoryRatio <= 2.0 ? "<= 2.00 met" : "<= 2.00 NOT MET");
    std::printf("    host resident %.1f MB with %d cameras, %.1f MB without\n", *resident / 1e6,
                options.cameras, baseResident / 1e6);
    if (latencies.empty()) {
        std::printf("%-62s %s\n", "  first frame with the intruder to first pre-alarm picture",
                    "not measured: no camera wrote a pre-alarm picture");
        return 1;
    }
    std::snprintf(label, sizeof label, "median %.0f ms, worst %.0f ms (%zu of %d cameras)",
                  median(latencies) * 1000.0,
                  *std::max_element(latencies.begin(), latencies.end()) * 1000.0, latencies.size(),
                  options.cameras);
    std::printf("%-62s %s\n", "  first frame with the intruder to first pre-alarm picture", label);
    std::printf(
        "    median: the frame pictured is number %.0f with the intruder, on disk %.0f ms after "
        "it was rendered\n",
        median(framesBeforeDetection) + 1, median(pictureDelays) * 1000.0);
    return latencies.size() == static_cast<size_t>(options.cameras) ? 0 : 1;
}

}  // namespace tovrek::bench

int main(int argc, char **argv) {
    return tovrek::bench::Main(argc, argv);
}
