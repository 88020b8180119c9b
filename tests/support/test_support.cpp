// Fixtures shared by all tests.
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tovrek::test {
namespace {

// Supports the tests with private temporary directories, child processes, deadline polling, a free
// port and the killing of leftover servers. Registrars put named child entry points into one map
// while static objects are built; ChildProcess::Start then runs this same binary again with
// --tovrek-child=name, and RunChildIfAsked looks the name up there and calls it. The child's
// standard output comes back through a pipe that ReadOutputLine cuts into lines, and the other
// readers are built on it. A ChildProcess owns its pid and the pipe's read end until it is moved
// from or destroyed.
std::map<std::string, ChildMain> &Children() {
    // Built on first use, because registrars in other test files may run before any static object
    // of this file is constructed.
    static std::map<std::string, ChildMain> children;
    return children;
}

}  // namespace

// An empty TMPDIR counts as unset. The name ends in six X characters, which mkdtemp replaces to
// form a directory that did not exist before.
TempDir::TempDir(const std::string &prefix) {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the final name into its argument, so it gets a writable copy with its own
    // terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    path = buffer.data();
}

TempDir::~TempDir() {
    RemoveTree(path);
}

// The error_code overload keeps remove_all from reporting failures by exception, which matters
// because the destructor of TempDir calls this.
void RemoveTree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Streams to the end instead of asking for the size first: files under /proc, which
// KillServersOfPlatform reads this way, report a size of zero.
std::string ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces what the file held. The directory must already exist, and a file that cannot be opened
// gives no error here.
void WriteFileBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Derived fixtures call this before their own setup, so that the variable is set before they touch
// platform state or start children, which copy the environment when they start.
void IsolatedTest::SetUp() {
    platformTree = new TempDir("tovrek-platform");
    platformDir = platformTree->Path();
    installRoot = platformDir + "/install";
    std::filesystem::create_directories(installRoot);
    ::setenv("TOVREK_PLATFORM_DIR", platformDir.c_str(), 1);
}

// Derived fixtures call this last: it deletes the directory that their own cleanup may still need.
void IsolatedTest::TearDown() {
    ::unsetenv("TOVREK_PLATFORM_DIR");
    delete platformTree;
    platformTree = nullptr;
}

// Registering a name twice keeps the later entry point.
ChildRegistrar::ChildRegistrar(const char *name, ChildMain main) {
    Children()[name] = main;
}

ChildProcess ChildProcess::Start(const std::string &name, const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/proc/self/exe", "--tovrek-child=" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child must run this binary, not whatever /proc/self/exe means after exec.
    char self[4096];
    // readlink adds no terminating zero, so one byte of the buffer is kept back for it. If the
    // call fails, argv[0] stays "/proc/self/exe".
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        argv[0] = self;
    }
    return StartProgram(argv);
}

// execv does not search PATH, so argv[0] must be a path. A program that cannot be run shows up as
// exit code 127 from Wait, not as an exception here.
ChildProcess ChildProcess::StartProgram(const std::vector<std::string> &argv) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the started program and of children started later.
    // dup2 clears the flag on the copy, so standard output stays open across execv.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // These pointers refer to the strings of argv, which outlive the execv call; the null entry
    // ends the list.
    std::vector<char *> raw;
    for (const std::string &a : argv) {
        raw.push_back(const_cast<char *>(a.c_str()));
    }
    raw.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execv(raw[0], raw.data());
        // _exit skips atexit handlers and stdio flushing, which would otherwise repeat output
        // buffered in the parent before the fork.
        _exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its write end by now; with it open, reading would never meet end of
    // output after the child ended.
    ChildProcess child;
    child.pid = pid;
    child.outputFd = pipeFds[0];
    return child;
}

// Leaves -1 for pid and descriptor in the source, so its destructor neither kills the child nor
// closes the pipe.
ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : pid(std::exchange(other.pid, -1)),
      outputFd(std::exchange(other.outputFd, -1)),
      exitStatus(other.exitStatus),
      reaped(other.reaped),
      pending(std::move(other.pending)) {}

// Destroying the old value first kills and reaps a child it still owns. The object is then rebuilt
// in place, which relies on the move constructor not throwing.
ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
    if (this != &other) {
        this->~ChildProcess();
        new (this) ChildProcess(std::move(other));
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (outputFd >= 0) {
        ::close(outputFd);
    }
}

// Polls without blocking every 2 ms, and checks at least once even with a timeout of 0. A status
// can be collected from the kernel only once, so it is stored and later calls answer from there.
int ChildProcess::Wait(int timeoutMilliseconds) {
    if (reaped) {
        return exitStatus;
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        ::usleep(2000);
    }
}

void ChildProcess::Kill(int signal) {
    // Once a child is reaped the kernel may give its pid to another process, so no signal is sent
    // after that.
    if (pid > 0 && !reaped) {
        ::kill(pid, signal);
    }
}

// Bytes after the newline stay in pending for the next call: "READY\nab" yields "READY" and keeps
// "ab". A timeout also leaves a partial line there, and a complete buffered line is returned even
// when no time is left.
bool ChildProcess::ReadOutputLine(std::string *line, int timeoutMilliseconds) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            *line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || outputFd < 0) {
            return false;
        }
        pollfd pfd{outputFd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            // A timeout or an interrupting signal goes back to the top, where the remaining time
            // decides.
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(outputFd, buffer, sizeof buffer);
        if (n <= 0) {
            // At end of output a last line without a newline is still delivered; the following
            // call then answers false.
            if (!pending.empty()) {
                *line = std::exchange(pending, {});
                return true;
            }
            return false;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}

// The timeout starts anew for each line. Every line gets a newline, also a last one that the child
// ended without.
std::string ChildProcess::ReadAllOutput(int timeoutMilliseconds) {
    std::string all;
    std::string line;
    while (ReadOutputLine(&line, timeoutMilliseconds)) {
        all += line;
        all += '\n';
    }
    return all;
}

ProgramResult RunChild(const std::string &name, const std::vector<std::string> &args,
                       int timeoutMilliseconds) {
    ChildProcess child = ChildProcess::Start(name, args);
    ProgramResult result;
    // Output is drained before waiting, because a child that fills the pipe would block and never
    // exit.
    result.output = child.ReadAllOutput(timeoutMilliseconds);
    result.code = child.Wait(timeoutMilliseconds);
    return result;
}

bool WaitForLine(ChildProcess &child, const std::string &text, std::string *seen,
                 int timeoutMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops the fraction of a millisecond; adding 1 keeps the last read from getting
        // less time than is left.
        if (!child.ReadOutputLine(&line, static_cast<int>(left.count()) + 1)) {
            return false;
        }
        *seen += line + "\n";
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The condition is tested before the clock, so it runs at least once and gets another try after
// each sleep.
bool Eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

std::string BuiltProgram(const std::string &relativePath) {
    const char *build = std::getenv("TOVREK_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/" + relativePath;
}

int ExecProgram(const std::string &program, const std::vector<std::string> &args) {
    // execv takes pointers to non-const characters, so the arguments are copied into strings this
    // function owns.
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    std::string path = program;
    argv.push_back(path.data());
    for (std::string &arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 127;
}

int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 from initialization, so bind lets the kernel choose; getsockname then
    // writes the chosen port into address.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : -1;
}

int KillServersOfPlatform(const std::string &program, const std::string &platformDir) {
    // Whether pid still runs: an orphan that nobody reaped (a zombie) has ended.
    auto running = [](const std::string &pid) {
        const std::string stat = ReadFileBytes("/proc/" + pid + "/stat");
        // The program name stands in parentheses and may itself contain spaces or ")", so the last
        // ")" is searched. In "42 (a) b) S 1" the state letter S is two characters after it.
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
               stat[close + 2] != 'X';
    };
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a sum of temporaries.
    std::string mark(1, '\0');
    // Entries of environ end in a zero byte. With one on both sides the mark matches whole entries
    // only, so /tmp/a does not match /tmp/ab.
    mark.append("TOVREK_PLATFORM_DIR=").append(platformDir).push_back('\0');
    int killed = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename();
        // Only all-digit names under /proc are processes. The test itself is passed over, as its
        // own command line could contain the program's name.
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(::getpid())) {
            continue;
        }
        const std::string command = ReadFileBytes(entry.path() / "cmdline");
        // The leading zero byte lets the mark match the first entry too, which has none before it.
        std::string environment(1, '\0');
        environment += ReadFileBytes(entry.path() / "environ");
        if (command.find(program) == std::string::npos ||
            environment.find(mark) == std::string::npos || !running(pid)) {
            continue;
        }
        ::kill(std::stoi(pid), SIGKILL);
        Eventually([&] { return !running(pid); }, std::chrono::seconds(10));
        ++killed;
    }
    return killed;
}

}  // namespace tovrek::test

namespace tovrek::test::internal {

// Runs a registered child when the binary was started in child mode; -1 otherwise.
int RunChildIfAsked(int argc, char **argv) {
    const std::string flag = "--tovrek-child=";
    if (argc < 2 || std::strncmp(argv[1], flag.c_str(), flag.size()) != 0) {
        return -1;
    }
    std::string name = argv[1] + flag.size();
    auto it = Children().find(name);
    if (it == Children().end()) {
        return 126;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    // Standard output is a pipe here and would be fully buffered; line buffering lets the parent
    // see each line while the child still runs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return it->second(args);
}

}  // namespace tovrek::test::internal
