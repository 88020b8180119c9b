// The owner's command: spawned without a shell, in a process group of its own so the time limit
// ends everything it started, its output kept only up to a bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/tovrek-host/delivery/channels.h"
#include "host/tovrek-host/versioned_record.h"
#include "platform/base/unique_fd.h"

extern char **environ;

namespace delivery {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kOutputKept = 4096;
constexpr size_t kOutputShown = 200;

std::string FirstOutput(const std::string &output) {
    std::string shown = output.substr(0, kOutputShown);
    for (char &c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    while (!shown.empty() && shown.back() == ' ') {
        shown.pop_back();
    }
    return shown.empty() ? std::string() : " (output: " + shown + ")";
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

bool RunCommand(const DeliveryRecord &record, const std::vector<std::string> &arguments,
                const std::atomic<bool> &stop, std::string *error) {
    const std::string path = FieldText(record.commandPath);
    std::vector<std::string> words = {path};
    for (const std::string &argument : CommandArguments(record)) {
        words.push_back(argument);
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.Get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // The host blocks SIGINT and SIGTERM and ignores SIGPIPE; the command starts with defaults.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    writeEnd.Reset();
    if (spawned != 0) {
        *error = "cannot run " + path + ": " + std::strerror(spawned);
        return false;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(record.commandTimeLimit);
    std::string output;
    bool outputOpen = true;
    bool timedOut = false;
    int status = 0;
    for (;;) {
        // Seen ended but not reaped yet: its id still names its group for the kill below.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child) {
            break;
        }
        if (stop.load() || Clock::now() >= deadline) {
            timedOut = !stop.load();
            break;
        }
        if (!outputOpen) {
            ::usleep(10000);
            continue;
        }
        pollfd waitFor{readEnd.Get(), POLLIN, 0};
        if (::poll(&waitFor, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
            if (n > 0 && output.size() < kOutputKept) {
                output.append(buffer,
                              std::min(static_cast<size_t>(n), kOutputKept - output.size()));
            } else if (n == 0) {
                outputOpen = false;  // it may still run with its output closed
            }
        }
    }
    // What it started in its group goes with it.
    ::kill(-child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        *error = path + " was stopped after its time limit of " +
                 std::to_string(record.commandTimeLimit) + " s" + FirstOutput(output);
        return false;
    }
    if (stop.load() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        *error = "stopped";
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    *error = path +
             (WIFEXITED(status) ? " exited with " + std::to_string(WEXITSTATUS(status))
                                : " was killed by signal " + std::to_string(WTERMSIG(status))) +
             FirstOutput(output);
    return false;
}

}  // namespace delivery
