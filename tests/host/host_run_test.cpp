// The running host tells the truth about each camera: the mode it could not store, detection
// after each mode, the phase of each camera from its own evidence, and the problems the camera
// server logged about it. The real program in child processes, and its reading of camera health.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "alarm/logs.h"
#include "host/tovrek-host/run/camera_health.h"
#include "platform/base/state_dirs.h"
#include "platform/kernel/kernel.h"
#include "system/settings_store.h"
#include "tests/host/host_fixture.h"
#include "tests/support/test_support.h"

namespace tovrek::host {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;
using tovrek::test::WaitForLine;

// ---- The host's reading of camera health

struct ProblemLineCase {
    const char *line;
    bool matches;
    int32_t camera;
    const char *problem;
};

class CameraProblemLine : public ::testing::TestWithParam<ProblemLineCase> {};

TEST_P(CameraProblemLine, OnlyCamAndANumberAtTheStartOfTheTextNameACamera) {
    const ProblemLineCase &c = GetParam();
    int32_t camera = -1;
    std::string problem;
    ASSERT_EQ(ParseCameraProblem(c.line, &camera, &problem), c.matches) << c.line;
    if (c.matches) {
        EXPECT_EQ(camera, c.camera);
        EXPECT_EQ(problem, c.problem);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CameraProblemLine,
    ::testing::Values(
        ProblemLineCase{"14:03:22 UTC June 05 2004 ...........Cam0: source failed", true, 0,
                        "source failed"},
        ProblemLineCase{"14:03:22 UTC June 05 2004 ...........Cam12: picture x.jpg not written",
                        true, 12, "picture x.jpg not written"},
        // The text after the stamp, and only at its start.
        ProblemLineCase{"14:03:22 UTC June 05 2004 ...........Picture of Cam0: x", false, 0, ""},
        ProblemLineCase{"14:03:22 UTC June 05 2004 ...........Camera 0: x", false, 0, ""},
        ProblemLineCase{"14:03:22 UTC June 05 2004 ...........Cam: x", false, 0, ""},
        ProblemLineCase{"14:03:22 UTC June 05 2004 ...........Cam3:x", false, 0, ""},
        ProblemLineCase{"14:03:22 UTC June 05 2004 ...........Cam99999999999: x", false, 0, ""},
        // A camera name that looks like a stamp does not move the start of the text.
        ProblemLineCase{"14:03:22 UTC June 05 2004 ...........Alarm Cam1: ..........., first",
                        false, 0, ""}),
    [](const ::testing::TestParamInfo<ProblemLineCase> &testCase) {
        return "Line" + std::to_string(testCase.index);
    });

TEST(CameraHealth, AProblemLastsUntilWhatFailedWorksAgain) {
    const auto t0 = CameraHealth::Clock::now();
    CameraHealth health;
    health.Restart(t0);
    health.Update(t0, 10, 3, true);
    EXPECT_EQ(health.Describe(t0), "");

    // A source problem ends with frames; one frame may still be from before it.
    health.SawProblem("source \"a.y4m\" is truncated", 10, 3);
    health.Update(t0 + seconds(1), 11, 3, true);
    EXPECT_EQ(health.Describe(t0 + seconds(1)), "source \"a.y4m\" is truncated");
    health.Update(t0 + seconds(2), 12, 3, true);
    EXPECT_EQ(health.Describe(t0 + seconds(2)), "");

    // A picture problem ends only with a new picture: frames go on while pictures fail.
    health.SawProblem("Picture /x/00000231.jpg not written: No space left on device", 12, 3);
    health.Update(t0 + seconds(3), 40, 3, true);
    EXPECT_EQ(health.Problem(), "Picture /x/00000231.jpg not written: No space left on device");
    health.Update(t0 + seconds(4), 41, 4, true);
    EXPECT_EQ(health.Problem(), "");

    // A later problem replaces an earlier one.
    health.SawProblem("first", 41, 4);
    health.SawProblem("second", 41, 4);
    EXPECT_EQ(health.Problem(), "second");
}

TEST(CameraHealth, ARunningCameraWithoutFramesIsSilentUntilFramesCome) {
    const auto t0 = CameraHealth::Clock::now();
    CameraHealth health;
    health.Restart(t0);
    health.Update(t0, 0, 0, true);
    health.Update(t0 + seconds(4), 0, 0, true);
    EXPECT_FALSE(health.NoFrames(t0 + seconds(4)));
    health.Update(t0 + seconds(7), 0, 0, true);
    EXPECT_EQ(health.Describe(t0 + seconds(7)), "no frames for 7 s");
    health.SawProblem("device gone", 0, 0);
    EXPECT_EQ(health.Describe(t0 + seconds(7)), "no frames for 7 s | device gone");
    health.Update(t0 + seconds(8), 2, 0, true);
    EXPECT_EQ(health.Describe(t0 + seconds(8)), "");

    // A stopped camera is not expected to deliver; started again it gets the full time.
    health.Update(t0 + seconds(30), 2, 0, false);
    EXPECT_FALSE(health.NoFrames(t0 + seconds(30)));
    health.Update(t0 + seconds(31), 2, 0, true);
    EXPECT_FALSE(health.NoFrames(t0 + seconds(35)));
    EXPECT_TRUE(health.NoFrames(t0 + seconds(36)));
}

// ---- The running host, end to end

using Result = tovrek::test::ProgramResult;

size_t CountOf(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The status line of one camera in a status reply.
std::string CameraLine(const std::string &status, int number) {
    const size_t start = status.find("camera " + std::to_string(number) + " \"");
    return start == std::string::npos ? std::string()
                                      : status.substr(start, status.find('\n', start) - start);
}

class HostRunTest : public tovrek::test::HostFixture {
protected:
    // A synthetic device and a camera on it, leave time skipped.
    void AddCamera(const std::string &name, const std::vector<std::string> &scene,
                   const std::vector<std::string> &settings = {}) {
        std::vector<std::string> args = {"synthetic",    "add",    "--name",
                                         "Test " + name, "--rate", "10"};
        args.insert(args.end(), scene.begin(), scene.end());
        Result result = Host(args);
        ASSERT_EQ(result.code, 0) << result.output;
        args = {"cameras", "add", "--device", "Test " + name, "--name", name, "leaveImmediate=1"};
        args.insert(args.end(), settings.begin(), settings.end());
        result = Host(args);
        ASSERT_EQ(result.code, 0) << result.output;
    }

    // Asks for the status until it satisfies `done` (the host refreshes twice a second).
    template <typename Done>
    std::string StatusWhen(Done done, int timeoutMs = 20000) {
        std::string status;
        tovrek::test::Eventually(
            [&] {
                status = Host({"status"}).output;
                return done(status);
            },
            std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(250));
        return status;
    }

    void Stop(ChildProcess &run, std::string *seen) {
        run.Kill(SIGTERM);
        EXPECT_TRUE(WaitForLine(run, "stopped", seen)) << *seen;
        EXPECT_EQ(run.Wait(), 0) << *seen;
    }
};

// A file size limit on the running host (which ulimit -f or prlimit give any user, root too)
// fails every write of its settings store past the first page, as a full disk would, while the
// test's own processes still read and write the store.
bool LimitFileSize(pid_t pid, rlim_t limit) {
    rlimit current{};
    if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &current) != 0) {
        return false;
    }
    const rlimit wanted{limit, current.rlim_max};
    return ::prlimit(pid, RLIMIT_FSIZE, &wanted, nullptr) == 0;
}

TEST_F(HostRunTest, AModeTheStoreRefusesIsReportedKeptAndStoredOnceItCanBe) {
    Install();
    std::string seen;
    ChildProcess run = StartRunningHost({"--no-detect"}, &seen);
    ASSERT_EQ(Host({"disarm"}).code, 0);
    ASSERT_EQ(system::SettingsStore().GetSystemMode(), 1);
    const std::string errorLog = installRoot + "/Data/Error.log";
    // The error log must still take the host's lines under the limit below.
    ASSERT_LT(ReadFileBytes(errorLog).size(), 1024u);
    ASSERT_TRUE(LimitFileSize(run.Pid(), 4096)) << std::strerror(errno);

    Result result = Host({"arm"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_EQ(result.output.rfind("error: system mode 3 was not stored in the settings store (the "
                                  "camera server still reads mode 1); the host keeps mode 3",
                                  0),
              0u)
        << result.output;
    EXPECT_EQ(system::SettingsStore().GetSystemMode(), 1);
    // Several refreshes retry it, and the error log tells of the failure once.
    std::this_thread::sleep_for(seconds(2));
    result = Host({"status"});
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("mode 3 NOT STORED: the settings store refuses it, the camera "
                                 "server still reads mode 1; retrying, detection on"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(CountOf(ReadFileBytes(errorLog), "Host: system mode 3 cannot be stored"), 1u)
        << ReadFileBytes(errorLog);

    // The host keeps what it was asked: once the store takes writes again, mode 3 is stored
    // without a new request, and the status and the log say so.
    ASSERT_TRUE(LimitFileSize(run.Pid(), RLIM_INFINITY)) << std::strerror(errno);
    const std::string status = StatusWhen(
        [](const std::string &text) { return text.find("mode 3 (armed)") != std::string::npos; });
    EXPECT_NE(status.find("mode 3 (armed), detection on"), std::string::npos) << status;
    EXPECT_EQ(system::SettingsStore().GetSystemMode(), 3);
    const std::string log = ReadFileBytes(errorLog);
    EXPECT_EQ(CountOf(log, "Host: system mode 3 stored in the settings store after "), 1u) << log;
    EXPECT_EQ(CountOf(log, "Host: system mode 3 cannot be stored"), 1u) << log;
    Stop(run, &seen);
}

// A process of the user's that holds the object namespace's lock (stopped, hung) makes the
// lookups of every process give up after their bound: the host says so in its status and once
// in the error log, however many give up in that episode.
TEST_F(HostRunTest, LookupsStalledByAHeldNamespaceLockAreReportedOncePerEpisode) {
    Install();
    std::string seen;
    ChildProcess run = StartRunningHost({"--no-detect"}, &seen);
    const std::string errorLog = installRoot + "/Data/Error.log";
    const int holder =
        ::open(platform::GlobalNamespaceDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    for (int stall = 0; stall < 2; ++stall) {
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\NobodyMadeThis"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
        ASSERT_EQ(::flock(holder, LOCK_UN), 0);
        const std::string lookups = std::to_string(stall + 1) + " lookup(s) gave up waiting";
        const std::string status = StatusWhen(
            [&](const std::string &text) { return text.find(lookups) != std::string::npos; });
        EXPECT_NE(status.find("object namespace locked by another process: " + lookups),
                  std::string::npos)
            << status;
    }
    ::close(holder);
    const std::string log = ReadFileBytes(errorLog);
    EXPECT_EQ(CountOf(log, "Host: a lookup of the cameras' named objects gave up waiting"), 1u)
        << log;
    Stop(run, &seen);
}

// A namespace directory others may open is refused, never used or loosened: 'run' stops at
// once and says which directory and why.
TEST_F(HostRunTest, ANamespaceOpenToOthersStopsTheHostWithTheReason) {
    Install();
    const std::string dir = platform::GlobalNamespaceDir();
    std::error_code error;
    fs::create_directories(dir, error);  // 'install' may have made it already
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const Result result = Host({"run"}, 30000);
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find(dir + " is open to other users (mode 0777)"), std::string::npos)
        << result.output;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

class DisarmingRequest : public HostRunTest,
                         public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(DisarmingRequest, SwitchesDetectionOffOnARunningHost) {
    Install();
    // The intruder comes at second 3 of the stream; armed at once, an armed camera would record
    // it by second 5.
    AddCamera("Porch", {"--scene", "intruder", "--enter", "3", "--leave", "12"}, {"enterTime=5"});
    std::string seen;
    ChildProcess run = StartRunningHost({}, &seen);
    const Result result = Host(GetParam());
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("disarmed (mode 1): detection is off"), std::string::npos)
        << result.output;
    std::this_thread::sleep_for(seconds(6));
    const std::string status = Host({"status"}).output;
    EXPECT_NE(status.find("mode 1 (disarmed), detection off"), std::string::npos) << status;
    EXPECT_NE(CameraLine(status, 0).find("| off |"), std::string::npos) << status;
    // The camera server stopped detecting too: no pre-alarm picture, message or alarm.
    const fs::path jpg = fs::path(installRoot) / "Alarm" / "Cam0" / "JPG";
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(jpg / "Temp", error) || error) << seen;
    EXPECT_FALSE(fs::exists(jpg / "00000000.jpg")) << seen;
    Stop(run, &seen);
}

INSTANTIATE_TEST_SUITE_P(DisarmAndModeOne, DisarmingRequest,
                         ::testing::Values(std::vector<std::string>{"disarm"},
                                           std::vector<std::string>{"mode", "1"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>> &testCase) {
                             return testCase.param.size() == 1 ? "Disarm" : "ModeOne";
                         });

TEST_F(HostRunTest, WithTwoCamerasTheStillOneStaysArmedThroughTheOthersAlarm) {
    Install();
    AddCamera("Porch", {"--scene", "intruder", "--enter", "3", "--leave", "12"}, {"enterTime=5"});
    AddCamera("Hall", {"--scene", "still"}, {"enterTime=5"});
    std::string seen;
    ChildProcess run = StartRunningHost({"--no-detect"}, &seen);
    ASSERT_EQ(Host({"arm"}).code, 0);
    ASSERT_TRUE(WaitForLine(run, "camera 0 \"Porch\": motion: enter time", &seen)) << seen;
    ASSERT_TRUE(WaitForLine(run, "camera 0 \"Porch\": ALARM confirmed", &seen)) << seen;
    ASSERT_TRUE(WaitForLine(run, "message released to the PostBox", &seen)) << seen;
    EXPECT_NE(seen.find("sound: enter time of 5 s started"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("camera 1 \"Hall\": motion"), std::string::npos) << seen;
    const std::string status = Host({"status"}).output;
    EXPECT_NE(CameraLine(status, 0).find("| ALARM |"), std::string::npos) << status;
    EXPECT_NE(CameraLine(status, 1).find("| armed |"), std::string::npos) << status;
    Stop(run, &seen);
    EXPECT_EQ(seen.find("camera 1 \"Hall\": motion"), std::string::npos) << seen;
}

TEST_F(HostRunTest, ACameraSetOnAnArmedHostRestartsThatCameraArmedAndSparesTheOthersEpisode) {
    Install();
    AddCamera("Porch", {"--scene", "intruder", "--enter", "3", "--leave", "12"}, {"enterTime=8"});
    AddCamera("Hall", {"--scene", "still"}, {"enterTime=5"});
    std::string seen;
    ChildProcess run = StartRunningHost({"--no-detect"}, &seen);
    ASSERT_EQ(Host({"arm"}).code, 0);
    ASSERT_TRUE(WaitForLine(run, "camera 0 \"Porch\": motion: enter time", &seen)) << seen;

    // The hall's new settings would give it a leave time of 20 s; restarted while armed, it is
    // armed at once. The porch's enter time goes on.
    Result result = Host({"cameras", "set", "1", "leaveImmediate=0", "leaveTime=20"});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("camera 1 restarted with its new settings: armed"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("camera 0"), std::string::npos) << result.output;
    std::string status = Host({"status"}).output;
    EXPECT_NE(CameraLine(status, 1).find("| armed |"), std::string::npos) << status;
    EXPECT_NE(CameraLine(status, 0).find("| enter time"), std::string::npos) << status;
    ASSERT_TRUE(WaitForLine(run, "camera 0 \"Porch\": ALARM confirmed", &seen)) << seen;
    ASSERT_TRUE(WaitForLine(run, "message released to the PostBox", &seen)) << seen;

    // The porch in its alarm keeps its settings until the episode ends, then it is restarted
    // with the new ones. (Ended by 'disarm': after mode 3 the intruder, still in the picture,
    // would start the next episode at once.)
    result = Host({"cameras", "set", "0", "jpegQuality=80"});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("camera 0 is in its alarm: it goes on with its old settings; "
                                 "the new ones apply once that episode ends"),
              std::string::npos)
        << result.output;
    EXPECT_NE(CameraLine(Host({"status"}).output, 0).find("| ALARM |"), std::string::npos);
    ASSERT_EQ(Host({"disarm"}).code, 0);
    ASSERT_TRUE(WaitForLine(run, "camera 0 restarted with its new settings", &seen)) << seen;
    EXPECT_EQ(seen.find("leave time of 20 s"), std::string::npos) << seen;

    // 'arm' gives a new leave time, now with the hall's new length.
    ASSERT_EQ(Host({"arm"}).code, 0);
    status = Host({"status"}).output;
    EXPECT_NE(CameraLine(status, 1).find("| leave time, "), std::string::npos) << status;
    ASSERT_TRUE(WaitForLine(run, "sound: leave time of 20 s started", &seen, 10000)) << seen;
    Stop(run, &seen);
}

TEST_F(HostRunTest, ACameraProblemInTheErrorLogShowsOnItsLineUntilFramesFlow) {
    Install();
    AddCamera("Porch", {"--scene", "still"});
    AddCamera("Hall", {"--scene", "still"});
    std::string seen;
    // Nothing runs yet, so no frame can end the problem before the status shows it.
    ChildProcess run = StartRunningHost({"--no-preview", "--no-detect"}, &seen);
    alarm::ErrorLog().Write("Camera 0: not a line about camera 0");
    alarm::ErrorLog().Write("Cam1: source \"hall.y4m\" cannot be read");
    std::string status = StatusWhen([](const std::string &text) {
        return CameraLine(text, 1).find("cannot be read") != std::string::npos;
    });
    EXPECT_NE(CameraLine(status, 1).find("messages 0 | source \"hall.y4m\" cannot be read"),
              std::string::npos)
        << status;
    EXPECT_EQ(CameraLine(status, 0).find("not a line"), std::string::npos) << status;

    ASSERT_EQ(Host({"arm"}).code, 0);
    status = StatusWhen([](const std::string &text) {
        return CameraLine(text, 1).find("cannot be read") == std::string::npos;
    });
    EXPECT_EQ(CameraLine(status, 1).find("cannot be read"), std::string::npos) << status;
    EXPECT_NE(CameraLine(status, 1).find("armed"), std::string::npos) << status;
    Stop(run, &seen);
    EXPECT_NE(seen.find("camera 1 \"Hall\": working again"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("camera 0 \"Porch\": working again"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tovrek::host
