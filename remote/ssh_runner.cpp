// Runs OpenSSH's client with posix_spawn, feeds its input and collects its output within a bound.
#include "remote/ssh_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/com/camera_slave.h"

extern char **environ;

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kErrorsKept = 16 * 1024;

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

bool ParseDestination(const std::string &text, Destination *destination, std::string *why) {
    constexpr size_t kMaxLength = 259;
    if (text.empty() || text.size() > kMaxLength) {
        *why = "empty or longer than 259 bytes";
        return false;
    }
    if (text[0] == '-') {
        *why = "it starts with '-', which ssh would read as an option";
        return false;
    }
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            *why = "it holds a blank, a control character or a byte that is not ASCII";
            return false;
        }
    }
    static const std::string kScheme = "ssh://";
    const bool uri = text.compare(0, kScheme.size(), kScheme) == 0;
    if (!uri && text.find("://") != std::string::npos) {
        *why = "ssh://[user@]host[:port] is the only address form ssh takes";
        return false;
    }
    std::string rest = uri ? text.substr(kScheme.size()) : text;
    std::string user;
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        user = rest.substr(0, at);
        rest.erase(0, at + 1);
        if (user.empty()) {
            *why = "the user before '@' is empty";
            return false;
        }
    }
    std::string host = rest;
    std::string port;
    auto isIpv6 = [](const std::string &name) {
        return std::count(name.begin(), name.end(), ':') >= 2 &&
               name.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    };
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || !isIpv6(rest.substr(1, close - 1)) ||
            (close + 1 < rest.size() && (!uri || rest[close + 1] != ':'))) {
            *why = "[...] must hold an IPv6 address" +
                   std::string(uri ? ", followed by nothing or :port" : "");
            return false;
        }
        host = rest.substr(1, close - 1);
        port = close + 1 < rest.size() ? rest.substr(close + 2) : std::string();
        if (close + 1 < rest.size() && port.empty()) {
            *why = "the port after ':' is empty";
            return false;
        }
    } else if (!isIpv6(rest) && rest.find(':') != std::string::npos) {
        if (!uri) {
            *why = "a port is written ssh://host:port, or given with --port";
            return false;
        }
        const size_t colon = rest.rfind(':');
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty()) {
            *why = "the port after ':' is empty";
            return false;
        }
    }
    auto isName = [](const std::string &name) {
        return !name.empty() && name[0] != '-' && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' ||
                   c == '-';
        });
    };
    if (!user.empty() && !isName(user)) {
        *why = "the user is not letters, digits, '.', '_' and '-' (not first)";
        return false;
    }
    if (!isIpv6(host) && !isName(host)) {
        *why = host.empty() ? std::string("the host is empty")
                            : "the host is not letters, digits, '.', '_' and '-' (not first), nor "
                              "an IPv6 address";
        return false;
    }
    int portNumber = 0;
    if (!port.empty()) {
        const bool digits =
            port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
        portNumber = digits ? std::atoi(port.c_str()) : 0;
        if (portNumber < 1 || portNumber > 65535) {
            *why = "the port " + port + " is not 1 to 65535";
            return false;
        }
    }
    destination->host = user.empty() ? host : user + "@" + host;
    destination->port = portNumber;
    return true;
}

bool DestinationWithPort(const std::string &text, int port, std::string *combined,
                         std::string *why) {
    Destination parsed;
    if (!ParseDestination(text, &parsed, why)) {
        return false;
    }
    if (port < 1 || port > 65535) {
        *why = "the port " + std::to_string(port) + " is not 1 to 65535";
        return false;
    }
    if (parsed.port != 0 && parsed.port != port) {
        *why = "it names port " + std::to_string(parsed.port) + ", --port " + std::to_string(port);
        return false;
    }
    const size_t at = parsed.host.rfind('@');
    const std::string user = at == std::string::npos ? std::string() : parsed.host.substr(0, at);
    const std::string host = at == std::string::npos ? parsed.host : parsed.host.substr(at + 1);
    *combined = "ssh://" + (user.empty() ? std::string() : user + "@") +
                (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                std::to_string(port);
    return ParseDestination(*combined, &parsed, why);
}

bool ParseRunBound(const std::string &text, std::chrono::milliseconds *bound) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long seconds = std::atol(text.c_str());
    if (seconds < 1 || seconds > kMaxRunBoundSeconds) {
        return false;
    }
    *bound = std::chrono::seconds(seconds);
    return true;
}

std::chrono::milliseconds SlaveRunBound() {
    std::chrono::milliseconds bound(30000);
    const std::string value = CameraSlaveCallerSetting("TOVREK_SLAVE_TIMEOUT");
    if (!value.empty()) {
        ParseRunBound(value, &bound);
    }
    return bound;
}

std::string BoundedRemoteCommand(const std::string &command, std::chrono::milliseconds bound) {
    const auto seconds =
        std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(bound).count());
    return "timeout -k 5 " + std::to_string(seconds) + " " + command;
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

SshRun RunSsh(const Destination &destination, const std::string &configFile,
              const std::string &remoteCommand, const std::string &input,
              std::chrono::milliseconds bound, size_t outputLimit) {
    SshRun run;
    const Clock::time_point deadline = Clock::now() + bound;

    std::vector<std::string> argv = {"ssh"};
    if (!configFile.empty()) {
        argv.insert(argv.end(), {"-F", configFile});
    }
    // BatchMode: no password or host-key question on a terminal that is not there. The server
    // alive checks end a connection whose peer vanished within about ten seconds. No terminal
    // (-T): the record travels as raw bytes on standard input.
    argv.insert(argv.end(), {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                             "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2"});
    if (destination.port != 0) {
        argv.insert(argv.end(), {"-p", std::to_string(destination.port)});
    }
    argv.insert(argv.end(), {"--", destination.host, remoteCommand});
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
    if (run.exitStatus == 124) {
        return "no answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
               " s there; the command there was stopped";
    }
    if (run.exitStatus == 126 || run.exitStatus == 127) {
        return "no usable tovrek-host there (exit status " + std::to_string(run.exitStatus) +
               (said.empty() ? std::string(")") : "): " + said);
    }
    return "tovrek-host there failed (exit status " + std::to_string(run.exitStatus) +
           (said.empty() ? std::string(")") : "): " + said);
}

}  // namespace remote
