// Child processes: spawned with posix_spawn, their streams pumped with poll, their end seen through
// a pidfd; and the detached start of a server program.
#include "platform/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

// Runs child programs in two ways. Subprocess::Start sets up the streams, spawns the child and
// returns an object that owns it. Nothing moves by itself afterwards: Wait, ReadOutput and a Kill
// with grace turn PumpOnce, which sends input and collects output and errors. Finish alone reaps
// such a child: it kills what is left, stores the exit and drains the streams, and the reaped flag
// then keeps Signal from using the old pid. StartDetached shares none of that state; it forks
// twice and learns the outcome through a pipe.
extern char **environ;

namespace tovrek::platform {}  // namespace tovrek::platform

namespace tovrek::platform {
namespace {

using Clock = Subprocess::Clock;

// A child that ended leaves at most a pipe's worth in each stream; this bounds the reading of
// streams that a process outside the group keeps writing into.
constexpr int kMaxDrainReads = 256;
// Without a pidfd (kernels before 5.3) the end of the child is looked for this often.
constexpr std::chrono::milliseconds kEndTick{10};
// Setting the stop flag does not wake poll, so Wait sleeps at most this long at a time when it was
// given one.
constexpr std::chrono::milliseconds kStopTick{50};

class SpawnSetup {
public:
    SpawnSetup() {
        error = posix_spawn_file_actions_init(&actions);
        if (error == 0) {
            error = posix_spawnattr_init(&attributes);
            attributesMade = error == 0;
        }
        actionsMade = true;
    }
    ~SpawnSetup() {
        if (actionsMade) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributesMade) {
            posix_spawnattr_destroy(&attributes);
        }
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
    // Keeps the first failure of a setup call.
    void Check(int result) {
        if (error == 0) {
            error = result;
        }
    }

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    int error = 0;

private:
    bool actionsMade = false;
    bool attributesMade = false;
};

// Rounds up, so 0.3 ms left gives 1 and not a 0 that would make callers spin until the deadline. A
// past point gives 0, because poll takes a negative timeout as "for ever"; a far one is cut to
// INT32_MAX.
int MillisecondsUntil(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// One thread serves all the streams in turn: a send that blocked on a full socket would stop the
// reading the child may be waiting for.
void MakeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// A child that calls exit(3) gives exited true and code 3; one ended by SIGKILL gets signal 9 and
// leaves exited as it was constructed.
ProcessExit ExitFromStatus(int status) {
    ProcessExit exit;
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

}  // namespace

// Failure is reported in the returned object, through failedStep and startError. The input bytes
// are only stored here; pumping sends them, so a child that needs its input gets nowhere until the
// caller waits or reads.
Subprocess Subprocess::Start(SubprocessOptions options) {
    Subprocess child;
    child.ownGroup = options.ownGroup;
    child.outputLimit = options.outputLimit;
    child.stopAtOutputLimit = options.stopAtOutputLimit;
    child.errorsLimit = options.errorsLimit;
    auto fail = [&child](StartStep step, int error) {
        child.failedStep = step;
        child.startError = error;
        return std::move(child);
    };
    if (options.argv.empty()) {
        return fail(StartStep::kSpawn, EINVAL);
    }

    // The input goes through a socket rather than a pipe: a child that stops reading then gives
    // EPIPE to send(MSG_NOSIGNAL) instead of a SIGPIPE that would end the caller.
    UniqueFd inputTheirs;
    // The child's ends are locals, so this process's copies go when Start returns. A writing end
    // kept open here would hold back the end of file on the pipe.
    UniqueFd outputTheirs;
    UniqueFd errorsTheirs;
    int pair[2] = {-1, -1};
    if (options.input == SubprocessOptions::Input::kBytes) {
        // Close-on-exec is set at creation, so that a program another thread starts meanwhile does
        // not inherit an end. The dup2 actions below give the child copies without the flag.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return fail(StartStep::kInputChannel, errno);
        }
        child.inputFd.Reset(pair[0]);
        inputTheirs.Reset(pair[1]);
    }
    if (options.output == SubprocessOptions::Stream::kCapture) {
        if (::pipe2(pair, O_CLOEXEC) != 0) {
            return fail(StartStep::kOutputPipe, errno);
        }
        child.outputFd.Reset(pair[0]);
        outputTheirs.Reset(pair[1]);
    }
    if (options.errors == SubprocessOptions::Stream::kCapture) {
        if (::pipe2(pair, O_CLOEXEC) != 0) {
            return fail(StartStep::kErrorsPipe, errno);
        }
        child.errorsFd.Reset(pair[0]);
        errorsTheirs.Reset(pair[1]);
    }

    SpawnSetup setup;
    if (options.input == SubprocessOptions::Input::kNull) {
        setup.Check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null",
                                                     O_RDONLY, 0));
    } else if (inputTheirs.IsValid()) {
        setup.Check(
            posix_spawn_file_actions_adddup2(&setup.actions, inputTheirs.Get(), STDIN_FILENO));
    }
    if (outputTheirs.IsValid()) {
        setup.Check(
            posix_spawn_file_actions_adddup2(&setup.actions, outputTheirs.Get(), STDOUT_FILENO));
    }
    if (errorsTheirs.IsValid()) {
        setup.Check(
            posix_spawn_file_actions_adddup2(&setup.actions, errorsTheirs.Get(), STDERR_FILENO));
    } else if (options.errors == SubprocessOptions::Stream::kIntoOutput) {
        // File actions run in the order they were added, so this must follow the one for
        // STDOUT_FILENO; before it, errors would go to the caller's own standard output.
        setup.Check(posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO));
    }
    // Descriptors of this process that lack close-on-exec (a library's) stay here.
    setup.Check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));
    // The caller's blocked and ignored signals are not the child's business.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, signal);
    }
    setup.Check(posix_spawnattr_setsigmask(&setup.attributes, &none));
    setup.Check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults));
    // The mask, the default set and the group stored in the attributes take effect only when their
    // flags are set as well.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownGroup) {
        // Group 0 means a new group whose id is the child's pid; Signal and Finish rely on it when
        // they address -pid.
        setup.Check(posix_spawnattr_setpgroup(&setup.attributes, 0));
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    setup.Check(posix_spawnattr_setflags(&setup.attributes, flags));
    if (setup.error != 0) {
        return fail(StartStep::kSpawn, setup.error);
    }

    // The pointers lead into options.argv, which this function owns and leaves alone until the
    // spawn is done.
    std::vector<char *> argv;
    for (std::string &word : options.argv) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        options.searchPath
            ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ)
            : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    // posix_spawn returns the error number itself; errno is not the place to look.
    if (spawned != 0) {
        return fail(StartStep::kSpawn, spawned);
    }
    child.pid = pid;
    // Failing to get a pidfd is not a failed start: PumpOnce then wakes every kEndTick instead.
    child.endFd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // O_NONBLOCK belongs to the open file description, and each end has its own, so the child's
    // ends stay blocking as ordinary programs expect.
    for (const UniqueFd *ours : {&child.inputFd, &child.outputFd, &child.errorsFd}) {
        if (ours->IsValid()) {
            MakeNonBlocking(ours->Get());
        }
    }
    child.input = std::move(options.inputBytes);
    // Without bytes to send, the end of input is given at once, so a child that reads to the end
    // does not hang.
    if (child.inputFd.IsValid() && child.input.empty()) {
        ::shutdown(child.inputFd.Get(), SHUT_WR);
        child.inputFd.Reset();
    }
    return child;
}

// Leaves other with pid -1, so that its destructor finds no child to kill; with the pid in both
// objects, the first to go would end the child under the second.
Subprocess::Subprocess(Subprocess &&other) noexcept
    : pid(std::exchange(other.pid, -1)),
      failedStep(other.failedStep),
      startError(other.startError),
      waitError(other.waitError),
      ownGroup(other.ownGroup),
      reaped(other.reaped),
      exit(other.exit),
      endFd(std::move(other.endFd)),
      inputFd(std::move(other.inputFd)),
      outputFd(std::move(other.outputFd)),
      errorsFd(std::move(other.errorsFd)),
      input(std::move(other.input)),
      inputSent(other.inputSent),
      output(std::move(other.output)),
      errors(std::move(other.errors)),
      outputLimit(other.outputLimit),
      stopAtOutputLimit(other.stopAtOutputLimit),
      outputTooLarge(other.outputTooLarge),
      errorsLimit(other.errorsLimit) {}

// Kills and reaps the child held so far before taking the new one, or it would be left without an
// owner. The self check keeps an object moved onto itself from killing its own child.
Subprocess &Subprocess::operator=(Subprocess &&other) noexcept {
    if (this != &other) {
        Release();
        pid = std::exchange(other.pid, -1);
        failedStep = other.failedStep;
        startError = other.startError;
        waitError = other.waitError;
        ownGroup = other.ownGroup;
        reaped = other.reaped;
        exit = other.exit;
        endFd = std::move(other.endFd);
        inputFd = std::move(other.inputFd);
        outputFd = std::move(other.outputFd);
        errorsFd = std::move(other.errorsFd);
        input = std::move(other.input);
        inputSent = other.inputSent;
        output = std::move(other.output);
        errors = std::move(other.errors);
        outputLimit = other.outputLimit;
        stopAtOutputLimit = other.stopAtOutputLimit;
        outputTooLarge = other.outputTooLarge;
        errorsLimit = other.errorsLimit;
    }
    return *this;
}

Subprocess::~Subprocess() {
    Release();
}

// An object that goes away with its child unreaped kills it, without grace; for a gentler end,
// call Kill first.
void Subprocess::Release() {
    if (pid > 0 && !reaped) {
        Finish();
    }
}

// Asks without reaping: WNOWAIT keeps an ended child as a zombie, so its pid cannot pass to
// another process before Finish signals it. While the child runs, WNOHANG returns 0 and si_pid
// stays 0, which differs from pid.
bool Subprocess::LeaderEnded() {
    siginfo_t info{};
    int rc = 0;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    // ECHILD: reaped by somebody else (SIGCHLD ignored); there is nothing left to wait for.
    return rc < 0 ? errno == ECHILD : info.si_pid == pid;
}

// Sends once per wake-up. If 60000 of 100000 bytes fit, inputSent becomes 60000 and the next
// POLLOUT goes on from there; EAGAIN and EINTR leave the channel open for another try.
void Subprocess::SendInput() {
    const ssize_t sent =
        ::send(inputFd.Get(), input.data() + inputSent, input.size() - inputSent, MSG_NOSIGNAL);
    if (sent > 0) {
        inputSent += static_cast<size_t>(sent);
    }
    // A child that stopped reading has its answer to give; what it did not take shows there.
    if (inputSent == input.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
        ::shutdown(inputFd.Get(), SHUT_WR);
        inputFd.Reset();
    }
}

// Does one read. End of file or a real error closes the channel, which takes it out of PumpOnce's
// set and tells ReadOutput that the stream is over.
void Subprocess::ReadChannel(UniqueFd *channel, bool isOutput) {
    char buffer[8192];
    const ssize_t got = ::read(channel->Get(), buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        channel->Reset();  // the child may still run with it closed
        return;
    }
    if (got < 0) {
        return;
    }
    const auto count = static_cast<size_t>(got);
    if (isOutput) {
        // Output keeps its first bytes. With a limit of 10000 and 8000 held, room is 2000: a read
        // of 8192 appends 2000 and, under stopAtOutputLimit, marks the output too large. Otherwise
        // the rest is dropped and reading goes on, so the child does not block on a full pipe.
        // Filling the limit exactly is not too large.
        const size_t room = outputLimit - std::min(outputLimit, output.size());
        output.append(buffer, std::min(count, room));
        outputTooLarge = outputTooLarge || (stopAtOutputLimit && count > room);
    } else {
        errors.append(buffer, count);
        // Errors keep their last bytes instead: with a limit of 4096 and 5000 held, the oldest 904
        // go.
        if (errors.size() > errorsLimit) {
            errors.erase(0, errors.size() - errorsLimit);
        }
    }
}

// True means carry on, also after a timeout or an interrupted poll, so callers check their own
// deadline. False means poll failed, with the reason in waitError.
bool Subprocess::PumpOnce(Clock::time_point until, bool watchEnd) {
    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](const UniqueFd &fd, short events) {
        if (fd.IsValid()) {
            fds[count++] = pollfd{fd.Get(), events, 0};
        }
    };
    watch(inputFd, POLLOUT);
    watch(outputFd, POLLIN);
    watch(errorsFd, POLLIN);
    if (watchEnd) {
        // A pidfd turns readable when the process ends. No branch below serves it: waking poll is
        // enough, since Wait and Kill then ask LeaderEnded.
        watch(endFd, POLLIN);
        if (!endFd.IsValid()) {
            until = std::min(until, Clock::now() + kEndTick);
        }
    }
    const int ready = ::poll(fds, count, MillisecondsUntil(until));
    if (ready < 0) {
        if (errno == EINTR) {
            return true;
        }
        waitError = errno;
        return false;
    }
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
        // Looks at every event, not just those asked for: POLLHUP and POLLERR come unrequested,
        // and the read or send that follows closes the channel.
        if (fds[i].revents == 0) {
            continue;
        }
        if (fds[i].fd == inputFd.Get() && inputFd.IsValid()) {
            SendInput();
        } else if (fds[i].fd == outputFd.Get() && outputFd.IsValid()) {
            ReadChannel(&outputFd, true);
        } else if (fds[i].fd == errorsFd.Get() && errorsFd.IsValid()) {
            ReadChannel(&errorsFd, false);
        }
    }
    return true;
}

// The child's end is checked before the stop flag and the deadline, so a child that has ended
// counts as ended even when the caller comes late. After kStopped, kTimedOut or kOutputTooLarge
// from the loop's first check, the child is not yet reaped and the caller may wait again or call
// Kill.
Subprocess::WaitResult Subprocess::Wait(Clock::time_point deadline, const std::atomic<bool> *stop) {
    if (!Started()) {
        waitError = startError;
        return WaitResult::kFailed;
    }
    for (;;) {
        if (outputTooLarge) {
            return WaitResult::kOutputTooLarge;
        }
        if (reaped || LeaderEnded()) {
            Finish();
            // Finish drains the streams and may pass the limit only then, hence the second look at
            // the flag.
            return outputTooLarge ? WaitResult::kOutputTooLarge : WaitResult::kEnded;
        }
        if (stop != nullptr && stop->load()) {
            return WaitResult::kStopped;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return WaitResult::kTimedOut;
        }
        if (!PumpOnce(stop != nullptr ? std::min(deadline, now + kStopTick) : deadline, true)) {
            return WaitResult::kFailed;
        }
    }
}

// Waits for output beyond what is already held, so take the held bytes first with TakeOutput. Once
// the output is at its limit it cannot grow, and the call lasts until the stream ends or the
// deadline passes.
Subprocess::ReadResult Subprocess::ReadOutput(Clock::time_point deadline) {
    const size_t before = output.size();
    for (;;) {
        if (output.size() != before) {
            return ReadResult::kRead;
        }
        if (!outputFd.IsValid()) {
            return ReadResult::kEnd;
        }
        if (Clock::now() >= deadline) {
            return ReadResult::kTimedOut;
        }
        // A failed poll is turned into the end of the stream, which the next turn reports as kEnd.
        if (!PumpOnce(deadline, false)) {
            outputFd.Reset();
        }
    }
}

// Also makes room again: the limit counts the bytes held, not all that were ever read.
std::string Subprocess::TakeOutput() {
    return std::exchange(output, std::string());
}

void Subprocess::Signal(int signal) {
    if (pid > 0 && !reaped) {
        ::kill(ownGroup ? -pid : pid, signal);
    }
}

// With a grace, sends SIGTERM and keeps pumping, so that a child writing its last output is not
// stuck on a full pipe. Finish follows in either case and kills what remains of the group.
void Subprocess::Kill(std::chrono::milliseconds grace) {
    if (pid <= 0 || reaped) {
        return;
    }
    if (grace.count() > 0) {
        Signal(SIGTERM);
        const Clock::time_point deadline = Clock::now() + grace;
        while (!LeaderEnded() && Clock::now() < deadline && PumpOnce(deadline, true)) {
        }
    }
    Finish();
}

// Kills first, so the blocking waitpid has an end to collect. A leader that had already ended
// keeps its real status, as signals do not change a zombie.
void Subprocess::Finish() {
    if (pid <= 0 || reaped) {
        return;
    }
    // Not reaped yet, so the id still names this child and its group.
    if (ownGroup) {
        ::kill(-pid, SIGKILL);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t done = -1;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    exit = done == pid ? ExitFromStatus(status) : ProcessExit{};
    // Set even when waitpid failed, so that the pid is not used again.
    reaped = true;
    endFd.Reset();
    inputFd.Reset();
    // What the child wrote before it ended is still in the streams.
    for (UniqueFd *channel : {&outputFd, &errorsFd}) {
        // The zero timeout matters when a process outside the group still holds the stream open:
        // an empty pipe ends the loop instead of blocking it.
        for (int reads = 0; channel->IsValid() && reads < kMaxDrainReads; ++reads) {
            pollfd ready{channel->Get(), POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0) {
                break;
            }
            ReadChannel(channel, channel == &outputFd);
        }
        channel->Reset();
    }
}

// ---- Detached start.

namespace {

// What the middle process and the program report on the start pipe: the program's pid, or the
// errno of a step that failed. Eight bytes, so that each report is one atomic pipe write.
struct StartReport {
    int32_t kind;  // 'P': the program's pid; 'E': an errno
    int32_t value;
};

void Report(int fd, int32_t kind, int32_t value) {
    StartReport report{kind, value};
    ssize_t ignored = ::write(fd, &report, sizeof report);
    (void)ignored;
}

}  // namespace

// Starts argv[0] as given, without a PATH search. Returns once exec has succeeded, a step has
// failed or startBound has passed while waiting on the pipe.
DetachedStart StartDetached(const std::vector<std::string> &argv,
                            std::chrono::milliseconds startBound) {
    DetachedStart started;
    if (argv.empty()) {
        started.error = EINVAL;
        return started;
    }
    // Everything the child needs is made here: only async-signal-safe calls run between fork
    // and exec.
    std::vector<const char *> words;
    for (const std::string &word : argv) {
        words.push_back(word.c_str());
    }
    words.push_back(nullptr);
    int startPipe[2];
    if (::pipe2(startPipe, O_CLOEXEC) != 0) {
        started.error = errno;
        return started;
    }
    UniqueFd readEnd(startPipe[0]);
    UniqueFd writeEnd(startPipe[1]);
    UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullFd.IsValid()) {
        started.error = errno;
        return started;
    }
    pid_t middle = ::fork();
    if (middle < 0) {
        started.error = errno;
        return started;
    }
    if (middle == 0) {
        ::setsid();
        // The second fork lets the middle process exit at once: the program is adopted elsewhere,
        // so the caller has no zombie to reap, and not leading its session it cannot gain a
        // controlling terminal by opening one.
        pid_t program = ::fork();
        if (program != 0) {
            Report(writeEnd.Get(), program > 0 ? 'P' : 'E', program > 0 ? program : errno);
            ::_exit(0);
        }
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Handlers are reset by exec, but ignored signals stay ignored, so the defaults are
        // restored by hand.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signalNumber : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) {
            ::sigaction(signalNumber, &standard, nullptr);
        }
        // The start pipe moves to descriptor 3 and keeps its close-on-exec flag, so that its
        // end tells the starter that exec succeeded; everything else above 2 is closed.
        if (::dup2(nullFd.Get(), STDIN_FILENO) < 0 || ::dup2(nullFd.Get(), STDOUT_FILENO) < 0 ||
            ::dup2(nullFd.Get(), STDERR_FILENO) < 0 || ::dup2(writeEnd.Get(), 3) < 0 ||
            ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
            Report(writeEnd.Get(), 'E', errno);
            ::_exit(127);
        }
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        ::execve(words[0], const_cast<char *const *>(words.data()), environ);
        Report(3, 'E', errno);
        ::_exit(127);
    }
    // With this copy left open, the read below would not see the end of the pipe.
    writeEnd.Reset();
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The pipe reaches its end when exec succeeded (close-on-exec) or the program gave up;
    // exec itself is quick, but a bound keeps a stuck file system from holding the caller.
    const Clock::time_point deadline = Clock::now() + startBound;
    for (;;) {
        pollfd entry{readEnd.Get(), POLLIN, 0};
        const int left = MillisecondsUntil(deadline);
        const int ready = left <= 0 ? 0 : ::poll(&entry, 1, left);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            // The program is not killed on a timeout; pid may already be filled in beside
            // ETIMEDOUT.
            started.error = ready == 0 ? ETIMEDOUT : errno;
            return started;
        }
        StartReport report{};
        const ssize_t n = ::read(readEnd.Get(), &report, sizeof report);
        if (n == 0) {
            // Reports are read until the end because the two processes write in either order. If
            // exec fails for a missing file, 'P' with the pid and 'E' with ENOENT both arrive, so
            // a set pid alone does not mean success.
            return started;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof report)) {
            started.error = n < 0 ? errno : EIO;
            return started;
        }
        if (report.kind == 'P') {
            started.pid = report.value;
        } else {
            started.error = report.value != 0 ? report.value : EIO;
        }
    }
}

}  // namespace tovrek::platform
