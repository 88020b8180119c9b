// Child processes: how they end, what is kept of their streams, and that nothing they started
// outlives them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/base/subprocess.h"
#include "tests/support/test_support.h"

namespace tovrek::platform {
namespace {

using Clock = Subprocess::Clock;
using namespace std::chrono_literals;

SubprocessOptions Shell(const std::string &script) {
    SubprocessOptions options;
    options.argv = {"/bin/sh", "-c", script};
    options.output = SubprocessOptions::Stream::kCapture;
    options.errors = SubprocessOptions::Stream::kCapture;
    return options;
}

// Whether pid names a process that still runs (a zombie waiting for init does not).
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Not a child of ours any more: reaped, no zombie left.
bool Reaped(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Subprocess, EndsWithItsExitCodeOrTheSignalThatKilledIt) {
    struct EndCase {
        const char *script;
        bool exited;
        int code;
        int signal;
    };
    for (const EndCase &c : {EndCase{"exit 3", true, 3, 0}, EndCase{"exit 0", true, 0, 0},
                             EndCase{"kill -TERM $$", false, -1, SIGTERM}}) {
        SCOPED_TRACE(c.script);
        Subprocess child = Subprocess::Start(Shell(c.script));
        ASSERT_TRUE(child.Started()) << std::strerror(child.StartError());
        ASSERT_EQ(child.Wait(Clock::now() + 20s), Subprocess::WaitResult::kEnded);
        EXPECT_EQ(child.Exit().exited, c.exited);
        EXPECT_EQ(child.Exit().code, c.code);
        EXPECT_EQ(child.Exit().signal, c.signal);
        EXPECT_TRUE(Reaped(child.Pid()));
    }
}

TEST(Subprocess, AMissingProgramIsNotStartedWithTheReason) {
    for (bool searchPath : {false, true}) {
        SubprocessOptions options;
        options.argv = {searchPath ? "tovrek-no-such-program" : "/nonexistent/program"};
        options.searchPath = searchPath;
        Subprocess child = Subprocess::Start(options);
        EXPECT_FALSE(child.Started());
        EXPECT_EQ(child.FailedStep(), Subprocess::StartStep::kSpawn);
        EXPECT_EQ(child.StartError(), ENOENT);
        EXPECT_EQ(child.Wait(Clock::now() + 1s), Subprocess::WaitResult::kFailed);
    }
}

// A child that sleeps: the wait ends at its bound, and the kill ends it, gently when it lets
// itself be ended, by force after the grace when it ignores SIGTERM.
TEST(Subprocess, AWaitIsBoundedAndAKillEndsTheChild) {
    struct KillCase {
        const char *script;
        std::chrono::milliseconds grace;
        int signal;
    };
    for (const KillCase &c :
         {KillCase{"sleep 30", 0ms, SIGKILL}, KillCase{"sleep 30", 5000ms, SIGTERM},
          KillCase{"trap '' TERM; sleep 30", 300ms, SIGKILL}}) {
        SCOPED_TRACE(c.script);
        Subprocess child = Subprocess::Start(Shell(c.script));
        ASSERT_TRUE(child.Started());
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(child.Wait(start + 200ms), Subprocess::WaitResult::kTimedOut);
        EXPECT_GE(Clock::now() - start, 200ms);
        EXPECT_FALSE(child.Ended());
        child.Kill(c.grace);
        EXPECT_LT(Clock::now() - start, 4s);
        ASSERT_TRUE(child.Ended());
        EXPECT_FALSE(child.Exit().exited);
        EXPECT_EQ(child.Exit().signal, c.signal);
        EXPECT_TRUE(Reaped(child.Pid()));
    }
}

TEST(Subprocess, ARaisedStopEndsTheWait) {
    Subprocess child = Subprocess::Start(Shell("sleep 30"));
    std::atomic<bool> stop{false};
    std::thread raiser([&stop] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(child.Wait(start + 20s, &stop), Subprocess::WaitResult::kStopped);
    EXPECT_LT(Clock::now() - start, 2s);
    raiser.join();
}

// Output past the bound is dropped while the child runs on (it never blocks on a full pipe), or
// ends the wait when asked; standard error keeps its end; input of several pipe buffers goes in.
TEST(Subprocess, StreamsAreFedAndKeptWithinTheirBounds) {
    SubprocessOptions drop = Shell(
        "head -c 1000000 /dev/zero; i=0; while [ $i -lt 500 ]; do "
        "echo line$i >&2; i=$((i+1)); done");
    drop.outputLimit = 1000;
    drop.errorsLimit = 100;
    Subprocess dropping = Subprocess::Start(drop);
    ASSERT_EQ(dropping.Wait(Clock::now() + 20s), Subprocess::WaitResult::kEnded);
    EXPECT_EQ(dropping.Exit().code, 0);
    EXPECT_EQ(dropping.Output(), std::string(1000, '\0'));
    EXPECT_EQ(dropping.Errors().size(), 100u);
    EXPECT_EQ(dropping.Errors().substr(dropping.Errors().size() - 8), "line499\n");

    SubprocessOptions stop = Shell("head -c 1000000 /dev/zero; sleep 30");
    stop.outputLimit = 1000;
    stop.stopAtOutputLimit = true;
    Subprocess stopping = Subprocess::Start(stop);
    EXPECT_EQ(stopping.Wait(Clock::now() + 20s), Subprocess::WaitResult::kOutputTooLarge);
    EXPECT_EQ(stopping.Output().size(), 1000u);
    EXPECT_FALSE(stopping.Ended());

    SubprocessOptions echo = Shell("cat; echo done >&2");
    echo.input = SubprocessOptions::Input::kBytes;
    for (size_t i = 0; echo.inputBytes.size() < 300000; ++i) {
        echo.inputBytes += std::to_string(i) + "\n";
    }
    echo.outputLimit = 1 << 20;
    echo.errors = SubprocessOptions::Stream::kIntoOutput;
    const std::string sent = echo.inputBytes;
    Subprocess echoing = Subprocess::Start(echo);
    ASSERT_EQ(echoing.Wait(Clock::now() + 20s), Subprocess::WaitResult::kEnded);
    EXPECT_EQ(echoing.Output(), sent + "done\n");
}

// The child holds nothing of ours beyond its three streams, and reads output as it comes.
TEST(Subprocess, TheChildGetsNoOtherDescriptorAndItsOutputIsReadAsItComes) {
    const int inherited = ::open("/dev/null", O_RDONLY);  // no close-on-exec, as a library's
    ASSERT_GE(inherited, 0);
    const std::string fd = std::to_string(inherited);
    Subprocess child = Subprocess::Start(
        Shell("[ -e /proc/self/fd/" + fd + " ] && echo open || echo closed; sleep 30"));
    ::close(inherited);
    std::string line;
    while (line.find('\n') == std::string::npos) {
        ASSERT_EQ(child.ReadOutput(Clock::now() + 20s), Subprocess::ReadResult::kRead);
        line += child.TakeOutput();
    }
    EXPECT_EQ(line, "closed\n");
    EXPECT_EQ(child.ReadOutput(Clock::now() + 100ms), Subprocess::ReadResult::kTimedOut);
}

// A grandchild in the group dies with the child, whether the child ended by itself, was
// killed or was simply forgotten (the owner's end).
TEST(Subprocess, NothingTheChildStartedOutlivesIt) {
    enum class End { kExits, kKilled, kDestroyed };
    for (End end : {End::kExits, End::kKilled, End::kDestroyed}) {
        SCOPED_TRACE(static_cast<int>(end));
        pid_t leader = -1;
        pid_t grandchild = -1;
        {
            Subprocess child = Subprocess::Start(
                Shell(end == End::kExits ? "sleep 60 & echo $!; exec >&- 2>&-; sleep 0.3"
                                         : "sleep 60 & echo $!; sleep 60"));
            leader = child.Pid();
            while (child.Output().find('\n') == std::string::npos) {
                ASSERT_EQ(child.ReadOutput(Clock::now() + 20s), Subprocess::ReadResult::kRead);
            }
            grandchild = std::stoi(child.Output());
            ASSERT_TRUE(Running(grandchild));
            if (end == End::kExits) {
                ASSERT_EQ(child.Wait(Clock::now() + 20s), Subprocess::WaitResult::kEnded);
                EXPECT_EQ(child.Exit().code, 0);
            } else if (end == End::kKilled) {
                child.Kill();
            }
        }
        EXPECT_TRUE(Reaped(leader));
        EXPECT_TRUE(tovrek::test::Eventually([&] { return !Running(grandchild); }, 5s));
    }
}

TEST(Subprocess, ADetachedProgramRunsInASessionOfItsOwn) {
    const DetachedStart started = StartDetached({"/bin/sleep", "30"}, std::chrono::seconds(10));
    ASSERT_EQ(started.error, 0) << std::strerror(started.error);
    ASSERT_GT(started.pid, 0);
    EXPECT_NE(::getsid(started.pid), ::getsid(0));
    EXPECT_TRUE(Reaped(started.pid));  // not ours to reap: init adopted it
    ::kill(started.pid, SIGKILL);

    EXPECT_EQ(StartDetached({"/nonexistent/server"}, std::chrono::seconds(10)).error, ENOENT);
}

}  // namespace
}  // namespace tovrek::platform
