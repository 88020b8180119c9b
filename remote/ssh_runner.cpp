// Runs OpenSSH's client with posix_spawn, feeds its input and collects its output within a bound.
#include "remote/ssh_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"

extern char **environ;

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kErrorsKept = 16 * 1024;
constexpr long kMaxBoundSeconds = 300;

int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Owns the spawned ssh: kills its whole process group (a ProxyCommand's children included) and
// reaps it, so that no run leaves a process or a zombie behind whatever way it ends.
class SpawnedSsh {
public:
    explicit SpawnedSsh(pid_t spawned) : pid(spawned) {}
    SpawnedSsh(const SpawnedSsh &) = delete;
    SpawnedSsh &operator=(const SpawnedSsh &) = delete;
    ~SpawnedSsh() {
        if (!reaped) {
            Kill();
            int status = 0;
            WaitBlocking(&status);
        }
    }
    void Kill() {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    // Waits until the deadline; false when ssh is still running then.
    bool WaitUntil(Clock::time_point deadline, int *status) {
        for (;;) {
            const pid_t done = ::waitpid(pid, status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) {
                reaped = true;
                return done == pid;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // After SIGKILL the wait is short: the kernel ends the process at once.
    bool WaitBlocking(int *status) {
        pid_t done = -1;
        do {
            done = ::waitpid(pid, status, 0);
        } while (done < 0 && errno == EINTR);
        reaped = true;
        return done == pid;
    }

private:
    pid_t pid;
    bool reaped = false;
};

std::string LastNonEmptyLine(const std::string &text) {
    size_t end = text.size();
    while (end > 0) {
        while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
            --end;
        }
        const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        std::string line = text.substr(from, end - from);
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            return line;
        }
        end = from;
    }
    return std::string();
}

}  // namespace

bool IsAcceptableHostName(const std::string &name) {
    constexpr size_t kMaxLength = 259;
    if (name.empty() || name.size() > kMaxLength || name[0] == '-') {
        return false;
    }
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

std::chrono::milliseconds SlaveRunBound() {
    constexpr std::chrono::milliseconds kDefault(30000);
    const char *value = std::getenv("TOVREK_SLAVE_TIMEOUT");
    if (value == nullptr || *value == '\0') {
        return kDefault;
    }
    char *end = nullptr;
    errno = 0;
    const long seconds = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || seconds < 1 || seconds > kMaxBoundSeconds) {
        return kDefault;
    }
    return std::chrono::seconds(seconds);
}

std::string OneLine(const std::string &text, size_t maxLength) {
    std::string line = text.substr(0, maxLength);
    for (char &c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return line;
}

SshRun RunSsh(const std::string &host, const std::string &remoteCommand, const std::string &input,
              std::chrono::milliseconds bound, size_t outputLimit) {
    SshRun run;
    const Clock::time_point deadline = Clock::now() + bound;

    std::vector<std::string> argv = {"ssh"};
    if (const char *config = std::getenv("TOVREK_SLAVE_SSH_CONFIG");
        config != nullptr && *config != '\0') {
        argv.insert(argv.end(), {"-F", config});
    }
    // BatchMode: no password or host-key question on a terminal that is not there. The server
    // alive checks end a connection whose peer vanished within about ten seconds.
    argv.insert(argv.end(), {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                             "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2", "--", host,
                             remoteCommand});
    std::vector<char *> args;
    for (std::string &arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    // The input goes through a socket rather than a pipe: a peer that stops reading then gives
    // EPIPE to send(MSG_NOSIGNAL) instead of a SIGPIPE that would end this whole process.
    int inputPair[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0) {
        run.problem = std::string("no socket for its input: ") + std::strerror(errno);
        return run;
    }
    UniqueFd inputOurs(inputPair[0]), inputTheirs(inputPair[1]);
    if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
        run.problem = std::string("no pipe for its output: ") + std::strerror(errno);
        return run;
    }
    UniqueFd outputOurs(outputPipe[0]), outputTheirs(outputPipe[1]);
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        run.problem = std::string("no pipe for its errors: ") + std::strerror(errno);
        return run;
    }
    UniqueFd errorsOurs(errorPipe[0]), errorsTheirs(errorPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, inputTheirs.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputTheirs.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorsTheirs.Get(), STDERR_FILENO);
    // Descriptors of this process that lack close-on-exec (a library's) stay here.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // A group of its own, so that a kill at the bound reaches what ssh started. The caller's
    // blocked and ignored signals are not ssh's business.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawnError = ::posix_spawnp(&pid, "ssh", &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        run.problem = std::string("ssh could not be started: ") + std::strerror(spawnError);
        return run;
    }
    SpawnedSsh ssh(pid);
    inputTheirs.Reset();
    outputTheirs.Reset();
    errorsTheirs.Reset();

    for (int fd : {inputOurs.Get(), outputOurs.Get(), errorsOurs.Get()}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    size_t written = 0;
    if (input.empty()) {
        ::shutdown(inputOurs.Get(), SHUT_WR);
        inputOurs.Reset();
    }
    bool outputOpen = true;
    bool errorsOpen = true;
    while (outputOpen || errorsOpen) {
        const int wait = RemainingMs(deadline);
        if (wait == 0) {
            ssh.Kill();
            int status = 0;
            ssh.WaitBlocking(&status);
            run.outcome = SshRun::Outcome::kTimedOut;
            return run;
        }
        pollfd fds[3] = {{inputOurs.Get(), POLLOUT, 0},
                         {outputOpen ? outputOurs.Get() : -1, POLLIN, 0},
                         {errorsOpen ? errorsOurs.Get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 3, wait);
        if (ready < 0 && errno != EINTR) {
            run.problem = std::string("poll failed: ") + std::strerror(errno);
            return run;
        }
        if (ready <= 0) {
            continue;
        }
        if (inputOurs.IsValid() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t sent = ::send(inputOurs.Get(), input.data() + written,
                                        input.size() - written, MSG_NOSIGNAL);
            if (sent > 0) {
                written += static_cast<size_t>(sent);
            }
            // A peer that stopped reading has its answer to give; what it did not take shows
            // there, not here.
            if (written == input.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
                ::shutdown(inputOurs.Get(), SHUT_WR);
                inputOurs.Reset();
            }
        }
        char buffer[8192];
        if (outputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::read(outputOurs.Get(), buffer, sizeof buffer);
            if (got > 0) {
                run.output.append(buffer, static_cast<size_t>(got));
                if (run.output.size() > outputLimit) {
                    ssh.Kill();
                    int status = 0;
                    ssh.WaitBlocking(&status);
                    run.output.resize(outputLimit);
                    run.outcome = SshRun::Outcome::kOutputTooLarge;
                    return run;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                outputOpen = false;
            }
        }
        if (errorsOpen && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::read(errorsOurs.Get(), buffer, sizeof buffer);
            if (got > 0) {
                run.errors.append(buffer, static_cast<size_t>(got));
                if (run.errors.size() > 2 * kErrorsKept) {
                    run.errors.erase(0, run.errors.size() - kErrorsKept);
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                errorsOpen = false;
            }
        }
    }
    int status = 0;
    if (!ssh.WaitUntil(deadline, &status)) {
        ssh.Kill();
        ssh.WaitBlocking(&status);
        run.outcome = SshRun::Outcome::kTimedOut;
        return run;
    }
    if (WIFEXITED(status)) {
        run.outcome = SshRun::Outcome::kExited;
        run.exitStatus = WEXITSTATUS(status);
    } else {
        run.outcome = SshRun::Outcome::kKilled;
        run.exitStatus = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    return run;
}

std::string RunFailureText(const SshRun &run, std::chrono::milliseconds bound) {
    const std::string said = OneLine(LastNonEmptyLine(run.errors));
    switch (run.outcome) {
        case SshRun::Outcome::kNotStarted:
            return run.problem;
        case SshRun::Outcome::kTimedOut:
            return "no answer within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                   " s; the run was stopped";
        case SshRun::Outcome::kOutputTooLarge:
            return "the answer passed " + std::to_string(run.output.size()) +
                   " bytes; the run was stopped";
        case SshRun::Outcome::kKilled:
            return "ssh ended by signal " + std::to_string(run.exitStatus);
        case SshRun::Outcome::kExited:
            break;
    }
    if (run.exitStatus == 0) {
        return std::string();
    }
    if (run.exitStatus == 255) {
        return said.empty() ? "ssh failed (exit status 255)" : said;
    }
    if (run.exitStatus == 126 || run.exitStatus == 127) {
        return "no usable tovrek-host there (exit status " + std::to_string(run.exitStatus) +
               (said.empty() ? std::string(")") : "): " + said);
    }
    return "tovrek-host there failed (exit status " + std::to_string(run.exitStatus) +
           (said.empty() ? std::string(")") : "): " + said);
}

}  // namespace remote
