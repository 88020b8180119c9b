// What a new user meets first at the command line: names, sizes, clips and modes that are
// refused with the reason, the status and history lines a Linux user can read, all through
// tovrek-host in child processes.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/camera_settings.h"
#include "tests/host/host_fixture.h"
#include "tests/support/test_support.h"

namespace tovrek::host {
namespace {

using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;

using Result = tovrek::test::ProgramResult;

struct Refusal {
    std::vector<std::string> args;
    int code;
    const char *says;
};

class CliSanityTest : public tovrek::test::HostFixture {
protected:
    void Run(const std::vector<std::string> &args) {
        const Result result = Host(args);
        ASSERT_EQ(result.code, 0) << result.output;
    }

    void ExpectRefusals(const std::vector<Refusal> &cases) {
        for (const Refusal &c : cases) {
            const Result result = Host(c.args);
            EXPECT_EQ(result.code, c.code) << c.args.back() << ": " << result.output;
            EXPECT_NE(result.output.find(c.says), std::string::npos)
                << c.args.back() << ": " << result.output;
        }
    }

    static std::string UserText() {
        const passwd *entry = ::getpwuid(::getuid());
        return std::string(entry != nullptr ? entry->pw_name : "") + " (uid " +
               std::to_string(::getuid()) + ")";
    }
};

TEST_F(CliSanityTest, ANewCameraTakesItsDevicesSizeAndSizesAreHeldToTheDevice) {
    Install();
    Run({"synthetic", "add", "--name", "Yard", "--scene", "still", "--size", "320x240"});
    // The record's default size (352x288) is one the device is not in.
    Run({"cameras", "add", "--device", "Yard"});
    EXPECT_NE(Host({"cameras", "show", "0"}).output.find("size            320x240"),
              std::string::npos);

    ExpectRefusals({
        {{"cameras", "set", "0", "name="}, 2, "name must not be empty"},
        {{"cameras", "set", "0", "name=   "}, 2, "name must not be empty"},
        // A synthetic camera scales to any even size in its range, and nothing else.
        {{"cameras", "set", "0", "size=321x240"}, 2, "does not take 321x240"},
    });
    Result result = Host({"cameras", "set", "0", "size=640x480"});
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("scales its picture to it"), std::string::npos) << result.output;
    EXPECT_NE(Host({"cameras", "show", "0"}).output.find("size            640x480"),
              std::string::npos);

    // An absent device cannot be asked: the size is stored and the user is told what happens.
    Run({"synthetic", "delete", "0"});
    result = Host({"cameras", "set", "0", "size=800x600"});
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("is not present, so 800x600 was not checked"), std::string::npos)
        << result.output;
}

// The record's name as the setup dialog and the alarm files read it.
std::string StoredName(int32_t number) {
    server::CameraSettings settings;
    settings.SetCameraNumber(number);
    return settings.LoadSettings() == system::RecordState::kStored ? settings.GetCameraName() : "?";
}

TEST_F(CliSanityTest, ANameIsTypedAndShownInUtf8AndStoredInLatin1) {
    Install();
    Run({"synthetic", "add", "--name", "Yard", "--scene", "still"});

    // A name Latin-1 cannot hold stores nothing, not even the new camera.
    ExpectRefusals({{{"cameras", "add", "--device", "Yard", "--name", "\xE2\x82\xAC"},
                     2,
                     "name holds \"\xE2\x82\xAC\" (U+20AC), which ISO 8859-1 (Latin-1) cannot "
                     "store; nothing was stored"}});
    EXPECT_EQ(Host({"cameras", "list"}).output.find("Yard"), std::string::npos);

    Result result = Host({"cameras", "add", "--device", "Yard", "--name",
                          "K\xC3\xBC"
                          "che"});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("added camera 0 \"K\xC3\xBC"
                                 "che\" for Yard"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(StoredName(0),
              "K\xFC"
              "che");
    // Padded by characters, so the columns after the name stay in line.
    EXPECT_NE(Host({"cameras", "list"})
                  .output.find("  0  K\xC3\xBC"
                               "che" +
                               std::string(15, ' ') + " enabled"),
              std::string::npos)
        << Host({"cameras", "list"}).output;
    EXPECT_NE(Host({"cameras", "show", "0"})
                  .output.find("name            K\xC3\xBC"
                               "che\n"),
              std::string::npos);
    EXPECT_NE(Host({"status"})
                  .output.find("K\xC3\xBC"
                               "che"),
              std::string::npos);

    ExpectRefusals({
        {{"cameras", "set", "0",
          "name=Stra\xC3\x9F"
          "e \xE2\x82\xAC"},
         2,
         "(U+20AC)"},
        {{"cameras", "set", "0",
          "name=K\xFC"
          "che"},
         2,
         "is not valid UTF-8 (byte 0xFC at position 2)"},
        // A C1 control, which some terminals obey, as the setup dialog refuses it.
        {{"cameras", "set", "0",
          "name=a\xC2\x9B"
          "b"},
         2,
         "must not contain control characters"},
        {{"cameras", "set", "0", "name=" + std::string(260, 'a')}, 2, "at most 259 characters"},
    });
    EXPECT_EQ(StoredName(0),
              "K\xFC"
              "che");

    // The limit counts characters, not the bytes a terminal sends: 259 letters of two bytes.
    std::string wide;
    for (int i = 0; i < 259; ++i) {
        wide += "\xC3\xBC";
    }
    Run({"cameras", "set", "0", "name=" + wide});
    EXPECT_EQ(StoredName(0), std::string(259, '\xFC'));
    // Letters whose Latin-1 bytes look like UTF-8 are two characters each way.
    Run({"cameras", "set", "0", "name=\xC3\x83\xC2\xBC"});
    EXPECT_EQ(StoredName(0), "\xC3\xBC");
    EXPECT_NE(Host({"cameras", "show", "0"}).output.find("name            \xC3\x83\xC2\xBC\n"),
              std::string::npos);
}

TEST_F(CliSanityTest, SyntheticAddChecksItsClipAndTheOptionsOfItsScene) {
    Install();
    const std::string raw = installRoot + "/clip.raw";
    std::ofstream(raw) << std::string(32 * 32 * 3 * 2, '\x40');
    const std::string fakeY4m = installRoot + "/clip.y4m";
    std::ofstream(fakeY4m) << "not a stream";

    ExpectRefusals({
        {{"synthetic", "add", "--name", "A", "--file", installRoot + "/absent.raw"},
         2,
         "No such file or directory"},
        {{"synthetic", "add", "--name", "A", "--file", raw, "--size", "40x40"},
         2,
         "not a whole number of 40x40 frames"},
        {{"synthetic", "add", "--name", "A", "--file", fakeY4m}, 2, "not a Y4M stream"},
        {{"synthetic", "add", "--name", "A", "--scene", "still", "--enter", "3"},
         2,
         "--enter is only for the intruder scene, not still"},
        {{"synthetic", "add", "--name", "A", "--scene", "noise", "--leave", "9"},
         2,
         "--leave is only for the intruder scene"},
        {{"synthetic", "add", "--name", "A", "--scene", "intruder", "--file", raw},
         2,
         "--file is only for the file scene"},
    });
    EXPECT_NE(Host({"synthetic", "list"}).output.find("no synthetic camera"), std::string::npos);

    // --file alone means the file scene.
    const Result result =
        Host({"synthetic", "add", "--name", "A", "--file", raw, "--size", "32x32"});
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("\"A\", file 32x32"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("the clip holds 2 frame(s)"), std::string::npos) << result.output;
}

TEST_F(CliSanityTest, ModesAreTheHostsOwnAndEachChangeIsInTheHistoryLog) {
    Install();
    ExpectRefusals({
        {{"mode", "7"}, 2, "mode must be 1 (disarmed), 3 (armed), 4 (alarm forced) or 5"},
        {{"mode", "0"}, 2, "got 0"},
    });
    Result result = Host({"mode", "4"});
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("alarms in mode 4 are not delivered"), std::string::npos)
        << result.output;
    result = Host({"mode", "3"});
    EXPECT_EQ(result.output.find("not delivered"), std::string::npos) << result.output;
    Run({"arm"});

    const std::string history = ReadFileBytes(installRoot + "/Data/History.log");
    for (const std::string &line :
         {"Host: set mode 4 (alarm forced) by " + UserText() + " without a running host",
          "Host: set mode 3 (armed) by " + UserText() + " without a running host",
          "Host: armed (mode 3) by " + UserText() + " without a running host"}) {
        EXPECT_NE(history.find(line), std::string::npos) << line << "\n" << history;
    }
    EXPECT_EQ(history.find("mode 7"), std::string::npos) << history;
    // Alarm lines go to Ahistory.log as well; the host's lines are not alarm lines.
    EXPECT_EQ(ReadFileBytes(installRoot + "/Data/Ahistory.log").find("Host: "), std::string::npos);
}

TEST_F(CliSanityTest, ARunningHostNamesWhoChangedTheModeAndWhatCheckMeans) {
    Install();
    Run({"synthetic", "add", "--name", "Hall", "--scene", "still", "--add-camera"});
    ChildProcess run = ChildProcess::Start("Host", {"run"});
    std::string seen;
    ASSERT_TRUE(tovrek::test::WaitForLine(run, "control from another shell", &seen)) << seen;

    Result result = Host({"mode", "9"});
    EXPECT_EQ(result.code, 2) << result.output;
    result = Host({"disarm"});
    EXPECT_EQ(result.code, 0) << result.output;
    // Check is asked every 2 s; until then it is -1.
    std::string status;
    tovrek::test::Eventually(
        [&] {
            status = Host({"status"}).output;
            return status.find("Check 1 (all cameras ok)") != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
    EXPECT_NE(status.find("Check 1 (all cameras ok)"), std::string::npos) << status;

    run.Kill(SIGTERM);
    run.ReadAllOutput(20000);
    EXPECT_EQ(run.Wait(20000), 0);
    const std::string history = ReadFileBytes(installRoot + "/Data/History.log");
    EXPECT_NE(history.find("Host: armed (mode 3) by " + UserText() + " as the host started"),
              std::string::npos)
        << history;
    EXPECT_NE(
        history.find("Host: disarmed (mode 1) by " + UserText() + " through the control socket"),
        std::string::npos)
        << history;
}

// Who changed the mode belongs to the change: when the history log cannot take that line, the
// change stands, and the command says so and fails, with a host running and without one.
TEST_F(CliSanityTest, AModeChangeTheHistoryLogDoesNotTakeIsSaidAndFails) {
    Install();
    Run({"synthetic", "add", "--name", "Hall", "--scene", "still", "--add-camera"});
    // A directory where the log should be: no line can be appended to it.
    std::filesystem::create_directories(installRoot + "/Data/History.log");
    const std::string unrecorded = "did not take the line saying who made this change";

    Result result = Host({"arm"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("stored system mode 3"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(unrecorded), std::string::npos) << result.output;

    ChildProcess run = ChildProcess::Start("Host", {"run"});
    std::string seen;
    ASSERT_TRUE(tovrek::test::WaitForLine(run, "control from another shell", &seen)) << seen;
    EXPECT_NE(seen.find(unrecorded), std::string::npos) << seen;  // armed as it started
    result = Host({"disarm"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_EQ(result.output.rfind("error: ", 0), 0u) << result.output;
    EXPECT_NE(result.output.find(unrecorded), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("disarmed (mode 1)"), std::string::npos) << result.output;
    EXPECT_NE(Host({"status"}).output.find("mode 1 (disarmed)"), std::string::npos);

    run.Kill(SIGTERM);
    run.ReadAllOutput(20000);
    EXPECT_EQ(run.Wait(20000), 0);
    const std::string errors = ReadFileBytes(installRoot + "/Data/Error.log");
    EXPECT_NE(errors.find("Host: the history log (Data/History.log) " + unrecorded),
              std::string::npos)
        << errors;
}

}  // namespace
}  // namespace tovrek::host
