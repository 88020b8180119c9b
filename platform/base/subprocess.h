// A child process owned by whoever started it: started without a shell, in a process group of
// its own, fed and read within bounds, waited for within a bound, never left running or unreaped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace tovrek::platform {

struct SubprocessOptions {
    // The program and its arguments. argv[0] is a path, or with searchPath a name looked up in
    // PATH. No shell reads any of it.
    std::vector<std::string> argv;
    bool searchPath = false;

    enum class Input {
        kInherit,  // the caller's standard input
        kNull,     // /dev/null
        kBytes,    // inputBytes, then the end of input
    };
    Input input = Input::kNull;
    std::string inputBytes;

    enum class Stream {
        kInherit,     // the caller's stream
        kCapture,     // read into the owner's buffer
        kIntoOutput,  // standard error only: wherever standard output goes
    };
    Stream output = Stream::kInherit;
    Stream errors = Stream::kInherit;
    // The first outputLimit bytes of standard output are kept; what follows is read and dropped,
    // or with stopAtOutputLimit ends the wait (kOutputTooLarge).
    size_t outputLimit = 64 * 1024;
    bool stopAtOutputLimit = false;
    // The last errorsLimit bytes of standard error are kept: a program says why it failed last.
    size_t errorsLimit = 16 * 1024;

    // A group of its own, so that a kill reaches whatever the child started. Off for a child that
    // should get the terminal's Ctrl-C with its caller; kills then reach the child alone.
    bool ownGroup = true;
};

// How a child ended.
struct ProcessExit {
    bool exited = false;  // ended by itself, with code; otherwise killed by signal
    int code = -1;
    int signal = 0;  // 0 when the status is unknown (someone else reaped it)

    // The shell's convention: the code, or 128 + the signal.
    [[nodiscard]] int ShellStatus() const { return exited ? code : 128 + signal; }
};

// Created, used and destroyed on one thread. The child starts with an empty signal mask, the
// default action for the signals a caller usually blocks or ignores (SIGPIPE, SIGINT, SIGQUIT,
// SIGTERM, SIGHUP, SIGCHLD), and no descriptor of the caller's beyond its three streams.
// When the child ends, what is left of its group is killed before it is reaped (until then its
// id keeps naming the group, so the kill reaches no stranger).
class Subprocess {
public:
    using Clock = std::chrono::steady_clock;

    enum class StartStep { kNone, kInputChannel, kOutputPipe, kErrorsPipe, kSpawn };
    enum class WaitResult {
        kEnded,           // the child ended and was reaped; Exit() says how
        kTimedOut,        // still running at the deadline
        kStopped,         // the stop flag was raised while it ran
        kOutputTooLarge,  // its output passed outputLimit (with stopAtOutputLimit)
        kFailed,          // poll failed; WaitError() holds errno
    };
    enum class ReadResult { kRead, kEnd, kTimedOut };

    // Starts the child. A failure leaves a Subprocess that is not Started(), with the step and
    // errno that failed (a missing program: kSpawn, ENOENT).
    static Subprocess Start(SubprocessOptions options);

    // Owns no process (not Started()), until a started one is moved in.
    Subprocess() = default;
    Subprocess(Subprocess &&other) noexcept;
    Subprocess &operator=(Subprocess &&other) noexcept;
    Subprocess(const Subprocess &) = delete;
    Subprocess &operator=(const Subprocess &) = delete;
    // Kills the child's group with SIGKILL and reaps the child when it still runs. Waits without
    // a bound for the reap, which after SIGKILL is immediate unless the kernel holds the
    // process in an uninterruptible wait.
    ~Subprocess();

    [[nodiscard]] bool Started() const { return pid > 0; }
    [[nodiscard]] StartStep FailedStep() const { return failedStep; }
    [[nodiscard]] int StartError() const { return startError; }
    [[nodiscard]] pid_t Pid() const { return pid; }

    // Feeds the input and reads the captured streams until the child ends (it is then reaped),
    // the deadline passes, stop is raised (looked at every 50 ms) or the output passes its limit.
    // A child that is not ended is left running: Kill() ends it, or the destructor does.
    WaitResult Wait(Clock::time_point deadline, const std::atomic<bool> *stop = nullptr);
    [[nodiscard]] int WaitError() const { return waitError; }
    // Reads until new standard output arrived (kRead), its end (kEnd) or the deadline.
    ReadResult ReadOutput(Clock::time_point deadline);

    // Sends signal to the child's group (to the child alone without ownGroup).
    void Signal(int signal);
    // SIGTERM to the group and up to grace for the child to end, then SIGKILL to what is left,
    // and the reap. A grace of 0 kills at once.
    void Kill(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

    [[nodiscard]] bool Ended() const { return reaped; }
    [[nodiscard]] const ProcessExit &Exit() const { return exit; }
    [[nodiscard]] const std::string &Output() const { return output; }
    // The output kept so far, handed over; the limit then counts from what comes next.
    std::string TakeOutput();
    [[nodiscard]] const std::string &Errors() const { return errors; }

private:
    bool LeaderEnded();
    // Polls the open channels (and the child's end, when watchEnd) once, until something is
    // ready or until; false when poll failed.
    bool PumpOnce(Clock::time_point until, bool watchEnd);
    void SendInput();
    void ReadChannel(UniqueFd *channel, bool isOutput);
    // Kills what is left of the group, reaps the child and reads what its streams still hold.
    void Finish();
    void Release();

    pid_t pid = -1;
    StartStep failedStep = StartStep::kNone;
    int startError = 0;
    int waitError = 0;
    bool ownGroup = true;
    bool reaped = false;
    ProcessExit exit;
    UniqueFd endFd;  // a pidfd: readable when the child has ended
    UniqueFd inputFd;
    UniqueFd outputFd;
    UniqueFd errorsFd;
    std::string input;
    size_t inputSent = 0;
    std::string output;
    std::string errors;
    size_t outputLimit = 0;
    bool stopAtOutputLimit = false;
    bool outputTooLarge = false;
    size_t errorsLimit = 0;
};

// A program started detached from its caller, for a server that outlives it.
struct DetachedStart {
    pid_t pid = 0;  // 0 when unknown
    int error = 0;  // errno of a failed start; ETIMEDOUT when it did not get as far as exec
};

// Starts argv[0] (a path) with argv detached from the caller: a session of its own (a terminal's
// signals do not reach it), standard streams on /dev/null (a pipe of the caller's would stay
// open as long as the program lives), the environment inherited, no other descriptor. Two
// forks, so that init adopts it and the caller is never left with a zombie to reap. Waits at
// most startBound for exec to happen.
DetachedStart StartDetached(const std::vector<std::string> &argv,
                            std::chrono::milliseconds startBound);

}  // namespace tovrek::platform
