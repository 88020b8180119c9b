// tovrek-host as a user runs it: the real program in child processes, with the camera server
// module and bremlint it loads and starts, against a private platform directory.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarm/logs.h"
#include "platform/base/state_dirs.h"
#include "platform/registry/registry.h"
#include "server/camera_settings.h"
#include "system/settings_store.h"
#include "tests/host/host_fixture.h"
#include "tests/support/test_support.h"

namespace tovrek::host {
namespace {

namespace fs = std::filesystem;
using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;
using tovrek::test::WaitForLine;

using tovrek::test::HostPath;

// The program on a "full disk": no file it writes may grow (pipes are not limited).
TOVREK_CHILD(HostOnFullDisk) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    ::signal(SIGXFSZ, SIG_IGN);
    // A limit of zero bytes makes a write that would lengthen a regular file fail with EFBIG, but
    // only because SIGXFSZ is ignored. The signal's default action would end the process, and the
    // test would see a death by signal instead of the program's own exit code 1.
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    // The setup above has to come first: ignored signals, resource limits and open descriptors
    // survive exec, so the program starts with them in place and its error messages arrive in the
    // same stream as its normal output.
    return tovrek::test::ExecProgram(HostPath(), args);
}

using Result = tovrek::test::ProgramResult;

// Copies four bytes in the machine's own byte order; memcpy because the offset into a string need
// not be aligned for a uint32_t. Nothing is range-checked here: offset + 4 must not exceed the
// size, which the caller ensures by asserting the record length first.
uint32_t ReadU32(const std::string &bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Building from c_str() stops at the first NUL, so a fixed-width field yields its text without the
// caller knowing the width. At offset 0 of an index record this gives the 12 characters
// "00000000.jpg", whatever follows the NUL. The offset must lie within the string.
std::string TextAt(const std::string &bytes, size_t offset) {
    return std::string(bytes.c_str() + offset);
}

// "KORVA Alarm hh:mm:ss UTC Month dd yyyy " and then the recorder's text, CR LF.
bool IsAlarmMessage(const std::string &message, const std::string &text) {
    // consumed receives the position where the recorder's text begins, through %n, which does not
    // count towards sscanf's result: six conversions are expected, not seven. It stays 0 if
    // scanning ends before %n is reached.
    int hour = -1, minute = -1, second = -1, day = -1, year = -1, consumed = 0;
    char month[32] = {};
    if (std::sscanf(message.c_str(), "KORVA Alarm %2d:%2d:%2d UTC %31[A-Za-z] %2d %4d %n", &hour,
                    &minute, &second, month, &day, &year, &consumed) != 6 ||
        consumed == 0) {
        // Leaving here keeps the substr below from comparing against a prefix that was not fully
        // parsed.
        return false;
    }
    // The comparison is for equality, so a second message or stray bytes after the CR LF fail it.
    // A second of 60 is accepted, as a leap second is written that way.
    return message.substr(static_cast<size_t>(consumed)) == text + "\r\n" && hour < 24 &&
           minute < 60 && second < 61 && day >= 1 && day <= 31 && year >= 2000;
}

// Eight characters from 0-9 and a-z, then ".msg": 8 + 4 = 12. The length is tested first, so the
// compare at position 8 and the range of eight below stay inside the string.
bool IsMessageName(const std::string &name) {
    if (name.size() != 12 || name.compare(8, 4, ".msg") != 0) {
        return false;
    }
    return std::all_of(name.begin(), name.begin() + 8,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Lists one directory without descending into its subdirectories; the extension is given with its
// dot. A directory that cannot be opened gives an empty list instead of an exception, so the
// caller's check on the count is what fails.
std::vector<fs::path> FilesIn(const fs::path &dir, const std::string &extension) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
        if (entry.path().extension() == extension) {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// Child processes inherit this process's environment, so a variable set by one test would still
// steer the programs started by the next. The fixture therefore clears what the tests set, working
// inside the base class's set-up and tear-down: after the first, before the second.
class HostTest : public tovrek::test::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ::unsetenv("TOVREK_WINDOWS_VERSION");
    }
    void TearDown() override {
        ::unsetenv("TOVREK_WINDOWS_VERSION");
        ::unsetenv("TOVREK_TEST_ADMINISTRATOR");
        HostFixture::TearDown();
    }
};

// Camera records stored directly, each named after an identity that moves with it.
void StoreCamera(int32_t number, const std::string &name) {
    server::CameraSettings settings;
    settings.SetCameraNumber(number);
    settings.SetCameraName(name.c_str());
    settings.SetDeviceDisplayName(("@synthetic:" + name).c_str());
    // A failed ASSERT returns from this helper alone, which is also why it must return void. The
    // test is marked as failed, but its body goes on with the next statement.
    ASSERT_TRUE(settings.SaveSettings());
}

// Takes the key as text, not as a number, so that a test can address "03" and "3" as two different
// records.
std::string RecordPath(const std::string &key) {
    return std::string(system::kSettingsRootKey) + server::kCameraRecordsKey + "\\" + key;
}

// Reads the stored bytes as they are, past CameraSettings and its checks, so that tests can
// damage, copy or compare them. A missing key or value gives an empty vector; a caller that needs
// content has to check the size.
std::vector<uint8_t> RawValue(const std::string &path, const char *name) {
    HKEY key = nullptr;
    std::vector<uint8_t> data;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return data;
    }
    // The first query passes no buffer and only asks for the size; the second fills a vector of
    // just that size.
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        RegQueryValueExA(key, name, nullptr, nullptr, data.data(), &size);
    }
    RegCloseKey(key);
    return data;
}

// The counterpart of RawValue: it puts bytes in place without any check of their content, which is
// how the tests plant damaged and duplicate records. RegCreateKeyExA opens the key if it exists
// and creates it otherwise, so it serves for both.
void SetRawValue(const std::string &path, const char *name, const std::vector<uint8_t> &data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExA(key, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

// The stored cameras as key -> name; a record that is not intact, or whose number differs from
// its key, shows as "?".
std::map<std::string, std::string> StoredNames() {
    std::map<std::string, std::string> names;
    system::SettingsStore store;
    char key[MAX_PATH];
    // Goes through the subkeys by index until the store reports no more. The map sorts its keys as
    // text, so "10" comes before "2"; code that needs numeric order must look the numbers up one
    // by one.
    for (DWORD i = 0; store.EnumSubkey(server::kCameraRecordsKey, i, key); ++i) {
        server::CameraSettings settings;
        settings.SetCameraNumber(std::atoi(key));
        // The number is compared only after a successful load, and as text against the key. For
        // key "03", atoi gives 3 and to_string gives "3", which differs from "03", so such a
        // record shows as "?" even if its content is whole.
        const bool intact = settings.LoadSettings() == system::RecordState::kStored &&
                            std::to_string(settings.GetCameraNumber()) == key;
        names[key] = intact ? settings.GetCameraName() : "?";
    }
    return names;
}

// Follows one alarm from end to end: a synthetic device becomes camera 0, the host starts with
// detection off, and a second process arms it. The resulting picture, index record, message and
// history entries are then checked against each other before the host is disarmed and stopped.
TEST_F(HostTest, AnIntruderOnAnArmedCameraLeavesTheAlarmFilesAndTheHostStopsCleanly) {
    Install();
    Result result = Host({"synthetic", "add", "--name", "Test Porch", "--scene", "intruder",
                          "--enter", "3", "--leave", "12", "--rate", "10"});
    ASSERT_EQ(result.code, 0) << result.output;
    // An enterTime of 5 is the lowest the setup accepts, which keeps the wait between the motion
    // and the alarm short.
    result = Host({"cameras", "add", "--device", "Test Porch", "--name", "Porch",
                   "leaveImmediate=1", "enterTime=5"});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("added camera 0 \"Porch\""), std::string::npos) << result.output;

    // Detection only from the arm on, so the episode below is the only one.
    std::string seen;
    // The host keeps running in this child while the Host() calls below talk to it from processes
    // of their own; seen is handed on to each wait so that its output can be searched afterwards.
    ChildProcess run = StartRunningHost({"--no-detect"}, &seen);
    result = Host({"arm"});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("armed (mode 3)"), std::string::npos) << result.output;

    ASSERT_TRUE(WaitForLine(run, "ALARM confirmed", &seen)) << seen;
    ASSERT_TRUE(WaitForLine(run, "message released to the PostBox", &seen)) << seen;
    EXPECT_NE(seen.find("camera 0 \"Porch\": armed"), std::string::npos) << seen;
    EXPECT_NE(seen.find(".msg (camera 0 \"Porch\")"), std::string::npos) << seen;

    const fs::path jpg = fs::path(installRoot) / "Alarm" / "Cam0" / "JPG";
    const fs::path firstPicture = jpg / "00000000.jpg";
    const fs::path ftpIndex = jpg / "Ftp" / "00000000.ipr";
    // Polls every 100 ms for up to 20 seconds, since the files are written by another process and
    // need not be there the moment its message line appears.
    tovrek::test::Eventually([&] { return fs::exists(ftpIndex); }, std::chrono::seconds(20),
                             std::chrono::milliseconds(100));
    // The first picture of the episode is the promoted pre-alarm picture: a progressive JPEG.
    const std::string picture = ReadFileBytes(firstPicture.string());
    ASSERT_GT(picture.size(), 4u);
    EXPECT_EQ(picture.substr(0, 2), "\xFF\xD8");
    // FF D8 opens a JPEG, and FF C2 is the frame header of a progressive one; a baseline picture
    // would carry FF C0 instead.
    EXPECT_NE(picture.find("\xFF\xC2"), std::string::npos);
    // Its index record, once for upload and once for the host.
    const std::string record = ReadFileBytes(ftpIndex.string());
    // The length is asserted before any field is read, as the helpers do not check their offsets.
    // The size field at 804 takes four bytes, so the path starts at 808, and 1068 - 808 leaves it
    // 260 bytes with its NUL.
    ASSERT_EQ(record.size(), 1068u);
    EXPECT_EQ(TextAt(record, 0), "00000000.jpg");
    EXPECT_EQ(TextAt(record, 520), "Porch");
    EXPECT_EQ(ReadU32(record, 804), fs::file_size(firstPicture));
    EXPECT_EQ(TextAt(record, 808), firstPicture.string());
    // The host's copy is named after the camera as well as the picture, and has to match the
    // upload record byte for byte, full path included.
    EXPECT_EQ(ReadFileBytes(installRoot + "/PostBox/Porch_00000000.ipr"), record);

    // One message, released to "Messages" with its copy in the PostBox.
    const std::vector<fs::path> messages =
        FilesIn(fs::path(installRoot) / "PostBox" / "Messages", ".msg");
    // Exactly one, because detection began with the arm and the scene has a single intruder; two
    // would mean that one episode had been reported twice.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(IsMessageName(messages[0].filename().string())) << messages[0];
    const std::string message = ReadFileBytes(messages[0].string());
    EXPECT_TRUE(IsAlarmMessage(message, "Porch, first alarm picture = 00000000.jpg")) << message;
    EXPECT_EQ(ReadFileBytes(installRoot + "/PostBox/" + messages[0].filename().string()), message);
    EXPECT_NE(ReadFileBytes(installRoot + "/Data/History.log")
                  .find("...........Alarm Porch, first alarm picture = 00000000.jpg\r\n"),
              std::string::npos);
    EXPECT_NE(ReadFileBytes(installRoot + "/Alarm/History.html")
                  .find("Alarm Porch, first alarm picture = 00000000.jpg"),
              std::string::npos);

    result = Host({"disarm"});
    EXPECT_EQ(result.code, 0) << result.output;
    result = Host({"status"});
    EXPECT_EQ(result.code, 0) << result.output;
    // Disarming ends detection but not the host: it still answers the status command and keeps its
    // preview on.
    EXPECT_NE(result.output.find("mode 1 (disarmed), detection off, preview on"), std::string::npos)
        << result.output;

    // SIGTERM asks for an orderly stop. The last line is awaited before the exit code is
    // collected, so a host that hangs and one that exits with an error fail in different places.
    run.Kill(SIGTERM);
    EXPECT_TRUE(WaitForLine(run, "stopped", &seen)) << seen;
    EXPECT_EQ(run.Wait(), 0) << seen;
    // Read only after the host has exited, so these are the values it left behind: no cameras
    // active, and the mode set by the disarm.
    system::SettingsStore store;
    EXPECT_EQ(store.GetCamerasActive(), 0);
    EXPECT_EQ(store.GetSystemMode(), 1);
}

TEST_F(HostTest, ASecondRunIsRefusedWhileTheFirstRuns) {
    Install();
    std::string seen;
    ChildProcess first = StartRunningHost({}, &seen);
    // A host without cameras starts all the same, so this test needs no device.
    EXPECT_NE(seen.find("no camera is configured"), std::string::npos) << seen;

    const Result second = Host({"run"});
    // Exit code 1 stands for a well-formed command that could not be carried out; the tests below
    // expect 2 where the arguments themselves are refused.
    EXPECT_EQ(second.code, 1) << second.output;
    EXPECT_NE(second.output.find("another tovrek-host is already running"), std::string::npos)
        << second.output;

    first.Kill(SIGTERM);
    EXPECT_EQ(first.Wait(), 0) << seen;
}

TEST_F(HostTest, AHostKilledWithSigkillDoesNotStopTheNextRun) {
    Install();
    std::string seen;
    ChildProcess first = StartRunningHost({}, &seen);
    // SIGKILL cannot be caught, so the host gets no chance to clean up, and whatever it held or
    // created for its running state is left for the next run to deal with.
    first.Kill(SIGKILL);
    // Death by a signal is reported the way a shell does it, as 128 plus the signal number: 128 +
    // 9 = 137.
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);

    ChildProcess second = StartRunningHost({}, &seen);
    // Its control channel answers, in place of the one the killed host left behind.
    const Result status = Host({"status"});
    EXPECT_EQ(status.code, 0) << status.output;
    EXPECT_NE(status.output.find("tovrek-host running (pid "), std::string::npos) << status.output;
    second.Kill(SIGTERM);
    EXPECT_EQ(second.Wait(), 0) << seen;
}

TEST_F(HostTest, CamerasFollowTheNumberingRulesAndSetKeepsToTheSetupRanges) {
    Install();
    // Two devices, added in this order, so that the second can be addressed below by its display
    // name "@synthetic:1" as well as by its friendly name.
    for (const char *name : {"Synthetic A", "Synthetic B"}) {
        const Result result = Host({"synthetic", "add", "--name", name, "--scene", "still"});
        ASSERT_EQ(result.code, 0) << result.output;
    }
    Result result = Host({"cameras", "add", "--device", "Synthetic A"});
    ASSERT_EQ(result.code, 0) << result.output;
    // Without --name the camera is called after its number plus one: camera 0 becomes "Camera 1"
    // and camera 1 "Camera 2".
    EXPECT_NE(result.output.find("added camera 0 \"Camera 1\""), std::string::npos);
    result = Host({"cameras", "add", "--device", "@synthetic:1"});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("added camera 1 \"Camera 2\""), std::string::npos);
    // A configured device is not added twice.
    result = Host({"cameras", "add", "--device", "Synthetic A"});
    EXPECT_EQ(result.code, 2);
    EXPECT_NE(result.output.find("already camera 0"), std::string::npos) << result.output;

    struct Refused {
        const char *assignment;
        const char *message;
    };
    // Mostly values one step outside a range, such as 0 and 11 for 1 to 10, or 1 and 65 for 2 to
    // 64. The others cover a number with trailing text, a pair whose width fails, and a field that
    // does not exist.
    const Refused refused[] = {
        {"detectFps=0", "detectFps must be between 1 and 10, got 0"},
        {"detectFps=11", "detectFps must be between 1 and 10, got 11"},
        {"matrixSize=1", "matrixSize must be between 2 and 64"},
        {"matrixSize=65", "matrixSize must be between 2 and 64"},
        {"noiseFactor=33", "noiseFactor must be between 2 and 32"},
        {"jpegQuality=4", "jpegQuality must be between 5 and 100"},
        {"leaveTime=4", "leaveTime must be between 5 and 60"},
        {"enterTime=61", "enterTime must be between 5 and 60"},
        {"enabled=2", "enabled must be between 0 and 1"},
        {"leaveTime=10s", "leaveTime must be a whole number"},
        {"size=8x8", "size width must be between 16 and 4096"},
        {"colour=red", "unknown field 'colour'"},
    };
    for (const Refused &bad : refused) {
        SCOPED_TRACE(bad.assignment);
        // With a valid assignment first: nothing of a refused command is stored.
        result = Host({"cameras", "set", "1", "leaveTime=7", bad.assignment});
        EXPECT_EQ(result.code, 2) << result.output;
        EXPECT_NE(result.output.find(bad.message), std::string::npos) << result.output;
    }
    // A valid assignment to a number that no camera has: the number is refused, and no record is
    // created for it.
    result = Host({"cameras", "set", "5", "leaveTime=7"});
    EXPECT_EQ(result.code, 2);
    EXPECT_NE(result.output.find("no camera 5"), std::string::npos) << result.output;

    // Both limits belong to their ranges: 5 is the lowest leaveTime and 10 the highest detectFps.
    // The three changed fields then serve to recognise this camera after it has been renumbered.
    result = Host({"cameras", "set", "1", "leaveTime=5", "detectFps=10", "name=Back door"});
    ASSERT_EQ(result.code, 0) << result.output;
    // Deleting camera 0 renumbers the other to 0 with its settings.
    result = Host({"cameras", "delete", "0"});
    ASSERT_EQ(result.code, 0) << result.output;
    result = Host({"cameras", "show", "0"});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("name            Back door"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("leaveTime       5 "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("detectFps       10 "), std::string::npos) << result.output;
    // One camera is left and it has number 0, so its old number must no longer lead to a record.
    EXPECT_EQ(Host({"cameras", "show", "1"}).code, 2);
    // The next camera takes the free number 1 and the first free name.
    result = Host({"cameras", "add", "--device", "Synthetic A"});
    // Here name and number part ways. The remaining camera is called "Back door", which leaves
    // "Camera 1" free although the new camera has number 1, where number plus one would have given
    // "Camera 2".
    EXPECT_NE(result.output.find("added camera 1 \"Camera 1\""), std::string::npos)
        << result.output;
}

// There is no Install() here: devices can be listed and added without an installation.
TEST_F(HostTest, DevicesShowsNamesFormatsAndInputs) {
    Result result = Host({"devices"});
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("no video capture device is present"), std::string::npos)
        << result.output;
    // The inputs are separated by a semicolon and numbered from 0 in the order given; "S-Video" is
    // listed as "Video SVideo".
    result = Host({"synthetic", "add", "--name", "Shed", "--scene", "noise", "--size", "640x480",
                   "--rate", "15", "--inputs", "Composite;S-Video"});
    ASSERT_EQ(result.code, 0) << result.output;
    result = Host({"devices"});
    EXPECT_EQ(result.code, 0) << result.output;
    for (const char *expected :
         {"Shed\n  display name: @synthetic:0\n", "format: 640x480 ", "up to 15 fps",
          "input 0: Video Composite", "input 1: Video SVideo"}) {
        EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n"
                                                                   << result.output;
    }
    // A second device of the same friendly name would make the cameras ambiguous.
    result = Host({"synthetic", "add", "--name", "Shed"});
    EXPECT_EQ(result.code, 2) << result.output;
}

TEST_F(HostTest, UninstallKeepsTheDataAndRunThenAsksForAnInstall) {
    Install();
    // Written before the uninstall, so that finding the word afterwards proves the file was kept
    // and not created anew.
    alarm::HistoryLog().Write("kept");
    const Result result = Host({"uninstall"});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("data kept in " + installRoot), std::string::npos)
        << result.output;
    // The path comes from the fixture's own installRoot, so the files can still be found once the
    // uninstall has been through the settings.
    EXPECT_NE(ReadFileBytes(installRoot + "/Data/History.log").find("kept"), std::string::npos);
    system::SettingsStore store;
    EXPECT_EQ(store.InstallRoot(), "");
    // The refusal names the command that would help, and exits with 1 because the arguments of run
    // were correct.
    const Result run = Host({"run"});
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_NE(run.output.find("tovrek-host install --root DIR"), std::string::npos) << run.output;
}

// Runs without Install(). That 'run extra' must give 2 and name the argument shows that arguments
// are judged before the installation is looked at; otherwise the missing installation would be
// reported, with 1.
TEST_F(HostTest, EveryCommandHasHelpAndRefusesWrongArguments) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *expected;
    };
    // The install rows are refused on their arguments, which is why they can name directories
    // under /srv without using the test's own. In the --leave row both numbers are acceptable
    // alone and only their order, 4 before 9, is wrong.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: tovrek-host COMMAND"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"install", "--root", "/srv/tovrek", "--force"}, 2, "unknown option --force"},
        {{"install"}, 2, "--root DIR is required"},
        {{"install", "--root", "/srv/bin/tovrek"}, 2, "contains \"/bin\""},
        {{"run", "extra"}, 2, "unexpected argument 'extra'"},
        {{"mode"}, 2, "missing argument"},
        {{"mode", "three"}, 2, "mode must be a whole number"},
        {{"cameras"}, 2, "missing subcommand"},
        {{"cameras", "add"}, 2, "--device NAME is required"},
        {{"cameras", "add", "--device", "Nothing"}, 2, "no capture device named 'Nothing'"},
        {{"synthetic", "add", "--name", "X", "--rate", "0"}, 2, "--rate must be between 1"},
        {{"synthetic", "add", "--name", "X", "--enter", "9", "--leave", "4"},
         2,
         "--leave must be after --enter"},
        {{"admin-start", "--timeout", "0"}, 2, "--timeout must be between 1 and 300"},
        {{"logs", "--tail"}, 2, "unknown option --tail"},
    };
    // The commands run one after the other and a failed EXPECT does not end the loop, so a single
    // run shows all the rows that differ.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Result result = Host(c.args);
        EXPECT_EQ(result.code, c.code) << result.output;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
    }
    for (const char *command : {"install", "uninstall", "devices", "cameras", "synthetic", "run",
                                "arm", "disarm", "mode", "status", "logs", "admin-start", "demo"}) {
        SCOPED_TRACE(command);
        const Result result = Host({command, "--help"});
        EXPECT_EQ(result.code, 0);
        // rfind with position 0 can match only at the very start, so this is a starts-with test:
        // nothing may be printed before the usage line.
        EXPECT_EQ(result.output.rfind(std::string("usage: tovrek-host ") + command, 0), 0u)
            << result.output;
    }
}

TEST_F(HostTest, AdminStartRunsBremlintAndReadsTheTrayRecord) {
    struct Case {
        const char *version;  // TOVREK_WINDOWS_VERSION, null for Linux itself
        const char *administrator;
        std::string session;
        const char *flags;
    };
    // Taken in this process and compared with what the child reports, which works because a child
    // started from here belongs to the same logon session.
    const std::string session = std::to_string(platform::CurrentLogonSession());
    // Linux itself (newer than the version table) asks the token as the NT family does.
    const Case cases[] = {
        {nullptr, "0", session, "administrator no (isAdministrator 0, notAdministrator 1)"},
        {nullptr, "1", session, "administrator yes (isAdministrator 1, notAdministrator 0)"},
        {"2.5.1", "0", session, "administrator no (isAdministrator 0, notAdministrator 1)"},
        {"2.5.1", "1", session, "administrator yes (isAdministrator 1, notAdministrator 0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // The null row has to remove the variable, not merely leave it alone, or it would depend
        // on the rows before it. Both variables must be in place before Host() runs, since a child
        // gets its environment when it starts.
        if (c.version != nullptr) {
            ::setenv("TOVREK_WINDOWS_VERSION", c.version, 1);
        } else {
            ::unsetenv("TOVREK_WINDOWS_VERSION");
        }
        ::setenv("TOVREK_TEST_ADMINISTRATOR", c.administrator, 1);
        const Result result = Host({"admin-start"});
        EXPECT_EQ(result.code, 0) << result.output;
        EXPECT_NE(result.output.find("session id " + c.session + "\n"), std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find(c.flags), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("bremlint exited with 0"), std::string::npos) << result.output;
    }
}

TEST_F(HostTest, LogsFollowPrintsTheLinesItIsNotifiedOf) {
    Install();
    // Already in the log when the follower starts, so it has to appear in the opening output,
    // before any notification.
    alarm::HistoryLog().Write("Before the follow");
    ChildProcess logs = ChildProcess::Start("Host", {"logs", "--follow"});
    std::string seen;
    // Nothing may be written before this line is seen: an entry made earlier could be taken for
    // part of the existing log, and the notification under test would not be exercised.
    ASSERT_TRUE(WaitForLine(logs, "following the logs", &seen)) << seen;
    EXPECT_NE(seen.find("...........Before the follow"), std::string::npos) << seen;

    // The system's own writers, in this process: they append and notify the windows.
    alarm::HistoryLog().Write("Alarm Porch, first alarm picture = 00000003.jpg");
    ASSERT_TRUE(WaitForLine(logs, "[history] ", &seen, 20000)) << seen;
    EXPECT_NE(seen.find("...........Alarm Porch, first alarm picture = 00000003.jpg"),
              std::string::npos)
        << seen;
    // The line break inside the text is dropped, so the entry stays on one line: "first\r\nsecond"
    // is shown as "firstsecond". The "[error] " prefix tells it apart from the history lines.
    alarm::ErrorLog().Write("first\r\nsecond");
    ASSERT_TRUE(WaitForLine(logs, "[error] ", &seen, 20000)) << seen;
    EXPECT_NE(seen.find("...........firstsecond"), std::string::npos) << seen;
    // Only the new lines, once each.
    EXPECT_EQ(seen.find("[history] ", seen.find("[history] ") + 1), std::string::npos) << seen;

    // A second follower would not be told: it is refused.
    const Result second = Host({"logs", "--follow"});
    EXPECT_EQ(second.code, 1) << second.output;

    // A follower has no end of its own; SIGTERM is its normal way out and gives exit code 0.
    logs.Kill(SIGTERM);
    EXPECT_EQ(logs.Wait(), 0);
}

TEST_F(HostTest, DemoRunsACompleteEpisodeAndKeepsItsFiles) {
    // The demo makes its own directory under TMPDIR: inside this test's, so it goes with it.
    ::setenv("TMPDIR", platformDir.c_str(), 1);
    // The limit is 110000 ms, as the demo plays a complete episode in real time. TMPDIR is removed
    // again before the result is asserted, so a failed demo does not leave it set for later tests.
    const Result result = Host({"demo"}, 110000);
    ::unsetenv("TMPDIR");
    ASSERT_EQ(result.code, 0) << result.output;
    size_t at = 0;
    for (const char *phase : {"leave time", "armed", "motion: enter time", "ALARM confirmed",
                              "message released to the PostBox", "mode 3: the episode ended",
                              "the host exited with 0", "Where everything is"}) {
        SCOPED_TRACE(phase);
        // Each search starts where the previous phase was found, so the phases must appear in this
        // order and not just somewhere in the output.
        at = result.output.find(phase, at);
        ASSERT_NE(at, std::string::npos) << result.output;
    }
    const std::string marker = "tovrek demo in ";
    const size_t start = result.output.find(marker);
    ASSERT_NE(start, std::string::npos);
    const size_t end = result.output.find('\n', start);
    // Cuts out the text between the marker and the end of its line. With the 15-character marker
    // at 0 and the newline at 21, the length is 21 - 0 - 15 = 6 characters of path.
    const fs::path root =
        fs::path(result.output.substr(start + marker.size(), end - start - marker.size())) / "root";
    EXPECT_NE(ReadFileBytes((root / "Data" / "History.log").string())
                  .find("Alarm Front door, first alarm picture = "),
              std::string::npos);
    EXPECT_FALSE(FilesIn(root / "Alarm" / "Cam0" / "JPG", ".jpg").empty());
    EXPECT_FALSE(FilesIn(root / "PostBox" / "Messages", ".msg").empty());
    EXPECT_TRUE(fs::exists(root / "Alarm" / "Cam0" / "Alarm.html"));

    // The start page the summary points to opens from a file: every page and image it links
    // to is there, relative to it.
    const std::string startMarker = "start page          file://";
    const size_t startLine = result.output.find(startMarker);
    ASSERT_NE(startLine, std::string::npos) << result.output;
    const size_t pathStart = startLine + startMarker.size();
    const fs::path startPage =
        result.output.substr(pathStart, result.output.find(' ', pathStart) - pathStart);
    const std::string page = ReadFileBytes(startPage.string());
    ASSERT_FALSE(page.empty()) << startPage;
    int links = 0;
    for (const std::string attribute : {"href=\"", "src=\""}) {
        // A plain text search is enough for a page whose attributes use double quotes. The link
        // runs from behind the opening quote to the next one; for href=" that is six characters
        // after the match.
        for (size_t found = page.find(attribute); found != std::string::npos;
             found = page.find(attribute, found + 1)) {
            const size_t begin = found + attribute.size();
            const std::string link = page.substr(begin, page.find('"', begin) - begin);
            EXPECT_TRUE(fs::exists(startPage.parent_path() / link)) << link;
            ++links;
        }
    }
    // Without a minimum, a page with no links at all would pass, because the loop above would have
    // nothing to check.
    EXPECT_GE(links, 3);
    // Nothing went wrong, so the system wrote no error log, and the summary says so.
    EXPECT_FALSE(fs::exists(root / "Data" / "Error.log"));
    EXPECT_NE(result.output.find("Error.log: none"), std::string::npos) << result.output;
}

// Every command that stores says so when the store cannot take it, and exits 1 with nothing
// changed; before, a full disk gave "updated" and exit 0.
TEST_F(HostTest, CommandsThatCannotStoreSayItAndExitOne) {
    Install();
    StoreCamera(0, "Porch");
    StoreCamera(1, "Garden");
    // The device must exist, or 'cameras add --device Spare' would be refused for its argument
    // with code 2 before it ever tried to store anything.
    ASSERT_EQ(Host({"synthetic", "add", "--name", "Spare", "--scene", "still"}).code, 0);
    const std::map<std::string, std::string> before = StoredNames();
    const std::vector<std::vector<std::string>> commands = {
        {"arm"},
        {"disarm"},
        {"mode", "4"},
        {"cameras", "set", "0", "leaveTime=7"},
        {"cameras", "add", "--device", "Spare"},
        {"cameras", "delete", "0"},
    };
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0] + " " + (command.size() > 1 ? command[1] : ""));
        // The limit applies to this child alone; the records prepared above and the checks below
        // use the normal store.
        ChildProcess child = ChildProcess::Start("HostOnFullDisk", command);
        const std::string output = child.ReadAllOutput(60000);
        EXPECT_EQ(child.Wait(60000), 1) << output;
        for (const char *claim : {"updated", "added camera", "deleted camera", "stored system"}) {
            EXPECT_EQ(output.find(claim), std::string::npos) << output;
        }
    }
    EXPECT_EQ(StoredNames(), before);
    system::SettingsStore store;
    // 'disarm' would have left 1 and 'mode 4' would have left 4, so an unchanged 5 shows that
    // neither got through.
    EXPECT_EQ(store.GetSystemMode(), 5);
    const Result show = Host({"cameras", "show", "0"});
    // The value the camera had when it was stored; the refused command asked for 7.
    EXPECT_NE(show.output.find("leaveTime       30 "), std::string::npos) << show.output;
}

// A damaged record, or another kind of record copied into a camera's place, is named and never
// taken for a blank camera; it is replaced only when asked.
TEST_F(HostTest, DamagedCameraRecordsAreNamedAndNeverOverwrittenUnlessForced) {
    Install();
    StoreCamera(0, "Porch");
    StoreCamera(1, "Garden");
    StoreCamera(2, "Shed");
    std::vector<uint8_t> flipped = RawValue(RecordPath("1"), "Binary1");
    ASSERT_EQ(flipped.size(), 1280u);
    // Flips a single bit in the middle of the value: the length stays at 1280, so the damage has
    // to be noticed from the content.
    flipped[700] ^= 0x10;
    SetRawValue(RecordPath("1"), "Binary1", flipped);
    // The global record deciphers and passes its checksum: only its length gives it away.
    {
        system::SettingsStore store;
        // Storing a value makes sure that the global record exists before its bytes are copied
        // below.
        ASSERT_TRUE(store.SetCamerasActive(0));
    }
    SetRawValue(RecordPath("2"), "Binary1",
                RawValue(std::string(system::kSettingsRootKey) + system::kGlobalRecordKey,
                         system::kGlobalRecordValue));

    Result result = Host({"cameras", "list"});
    // The damage does not hide the intact camera, which is still listed, but the exit code tells a
    // script that the list is not whole.
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("Porch"), std::string::npos) << result.output;
    for (const char *key : {"1", "2"}) {
        EXPECT_NE(result.output.find("DAMAGED: " + RecordPath(key) + "\\Binary1"),
                  std::string::npos)
            << result.output;
    }
    result = Host({"cameras", "show", "1"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find(RecordPath("1") + "\\Binary1"), std::string::npos);

    result = Host({"cameras", "set", "1", "leaveTime=7"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("--force"), std::string::npos) << result.output;
    // Compares raw bytes, since a record that was loaded and saved again could differ even if no
    // field had changed.
    EXPECT_EQ(RawValue(RecordPath("1"), "Binary1"), flipped);

    // The error log names each damaged value once per process however often it is read.
    const std::string log = ReadFileBytes(installRoot + "/Data/Error.log");
    EXPECT_NE(log.find("Crypt CheckSum Error ! (" + RecordPath("1") + "\\Binary1)"),
              std::string::npos)
        << log;
    // 280 and 1136 are lengths of records, not of the raw values, which take 1280 bytes for a
    // camera.
    EXPECT_NE(log.find(RecordPath("2") + "\\Binary1: a record of 280 bytes where 1136 belong"),
              std::string::npos)
        << log;

    // With --force the assignments go through, and the show that follows has to find an intact
    // record again.
    result = Host({"cameras", "set", "--force", "1", "leaveTime=7", "name=Garden again"});
    EXPECT_EQ(result.code, 0) << result.output;
    result = Host({"cameras", "show", "1"});
    EXPECT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("Garden again"), std::string::npos) << result.output;

    // A hive file that is not a database is an error, and it is left as it was.
    const std::string hive = platformDir + "/state/registry/machine.db";
    // Contains no SQLite file header, so it cannot be opened as a database. The side files are
    // removed first because SQLite would otherwise consult the old write-ahead log together with
    // the new content.
    const std::string garbage(8192, 'x');
    for (const char *suffix : {"-wal", "-shm"}) {
        ::unlink((hive + suffix).c_str());
    }
    tovrek::test::WriteFileBytes(hive, garbage);
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"cameras", "list"}, {"status"}}) {
        result = Host(command);
        EXPECT_EQ(result.code, 1) << result.output;
        EXPECT_NE(result.output.find("is not a registry database"), std::string::npos)
            << result.output;
        // An unreadable store must not look like an empty one, or a user might set up the cameras
        // afresh over it.
        EXPECT_EQ(result.output.find("no camera is configured"), std::string::npos);
    }
    EXPECT_EQ(ReadFileBytes(hive), garbage);
}

// Two records of one camera number (keys "3" and "03") would share a picture directory: the
// list says which one does not run.
TEST_F(HostTest, TwoRecordsOfOneCameraNumberAreShownAsSuch) {
    Install();
    StoreCamera(3, "Porch");
    // Written raw because StoreCamera goes by the number and could not produce a second key for
    // it. Both values are copied, so the two records differ in nothing but their key.
    SetRawValue(RecordPath("03"), "Binary1", RawValue(RecordPath("3"), "Binary1"));
    SetRawValue(RecordPath("03"), "Binary2", RawValue(RecordPath("3"), "Binary2"));
    const Result result = Host({"cameras", "list"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(result.output.find("not started: " + RecordPath("3") +
                                 " holds the same camera number as " + RecordPath("03")),
              std::string::npos)
        << result.output;
}

// A kill at any moment of 'cameras delete' leaves the old or the new numbering, each record
// whole under its own number, and every camera's pictures beside it (the next command finishes
// the moves). Before, one kill in four or five lost another camera's record.
TEST_F(HostTest, KilledDeletesLoseNoOtherCameraAndKeepPicturesWithTheirCameras) {
    Install();
    constexpr int kCameras = 16;
    std::vector<std::string> names;
    for (int i = 0; i < kCameras; ++i) {
        names.push_back("Cam-" + std::to_string(i));
        StoreCamera(i, names.back());
        const fs::path dir = fs::path(installRoot) / "Alarm" / ("Cam" + std::to_string(i));
        fs::create_directories(dir);
        // The file holds the camera's name, which ties the directory to its camera: after a
        // renumbering, the name in the record and the name in the file must still agree.
        tovrek::test::WriteFileBytes((dir / "owner").string(), names.back());
    }
    // One delete left to finish shows how long a whole one takes; the kills then land
    // anywhere in it (and some rounds finish).
    const auto started = std::chrono::steady_clock::now();
    Result whole = Host({"cameras", "delete", "0"});
    ASSERT_EQ(whole.code, 0) << whole.output;
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    std::set<std::string> deletedNames = {names[0]};
    names.erase(names.begin());
    // A fixed seed gives the same sequence of numbers in each run. The delays still vary, as they
    // also depend on the measured span.
    std::mt19937 random(12345);
    int finished = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Names shrink by at most one per round: 16 cameras less the first delete and twelve
        // rounds leave at least 3, so the remainder is never taken by zero.
        const int victim = static_cast<int>(random() % names.size());
        ChildProcess child =
            ChildProcess::Start("Host", {"cameras", "delete", std::to_string(victim)});
        // Waits from 0 up to a quarter more than a whole delete took: for a span of 200 ms the
        // remainder is taken by 251, giving 0 to 250. The + 1 keeps the divisor above zero if the
        // span was measured as 0.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(random() % static_cast<unsigned>(span + span / 4 + 1)));
        child.Kill(SIGKILL);
        // The exit status is ignored on purpose, as the child may have finished before the kill;
        // the stored records decide which it was.
        child.Wait();
        // The next command completes an interrupted renumbering.
        const Result list = Host({"cameras", "list"});
        ASSERT_EQ(list.code, 0) << list.output;

        const std::map<std::string, std::string> stored = StoredNames();
        std::vector<std::string> now;
        // Asks for "0", "1" and so on instead of walking the map, whose text order would put "10"
        // before "2". A gap in the numbering ends the test here.
        for (size_t i = 0; i < stored.size(); ++i) {
            auto found = stored.find(std::to_string(i));
            ASSERT_NE(found, stored.end()) << "numbers are 0..n-1";
            now.push_back(found->second);
        }
        std::vector<std::string> expectedAfter = names;
        expectedAfter.erase(expectedAfter.begin() + victim);
        // Only two states are allowed. With names A, B, C and victim 1, that is A, B, C or A, C; a
        // lost neighbour, a swapped pair or a damaged record shown as "?" matches neither.
        ASSERT_TRUE(now == names || now == expectedAfter) << list.output;
        if (now != names) {
            deletedNames.insert(names[victim]);
            ++finished;
        }
        // The next round starts from what is actually stored, whichever way this one went.
        names = now;
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(ReadFileBytes(installRoot + "/Alarm/Cam" + std::to_string(i) + "/owner"),
                      names[i]);
        }
        // With n cameras the directories end at n - 1, so one numbered n would be a move left
        // undone.
        EXPECT_FALSE(fs::exists(installRoot + "/Alarm/Cam" + std::to_string(names.size())));
    }
    // Every deleted camera's pictures are kept aside, none mixed into another camera's.
    std::set<std::string> aside;
    std::error_code error;
    for (const fs::directory_entry &entry :
         fs::directory_iterator(installRoot + "/Alarm/Deleted", error)) {
        aside.insert(ReadFileBytes((entry.path() / "owner").string()));
    }
    // Equal in both directions: a missing name means lost pictures, and an extra one means that a
    // camera which still exists had its pictures put aside.
    EXPECT_EQ(aside, deletedNames);
    // Not a check, but a help in judging the run: if none or all twelve had finished, the kills
    // hardly hit the middle of a delete.
    std::printf("whole delete %lld ms; %d of 12 killed deletes had finished\n",
                static_cast<long long>(span), finished);
}

// Three deletes of camera 0 at once, all within a second or two: each deletes the camera 0 of
// its moment, and each deleted camera's pictures are kept aside under a name of their own
// (before, a second delete could write its journal over the first one's unfinished moves, and
// a third in the same second found its aside name taken and failed).
TEST_F(HostTest, ConcurrentDeletesEachKeepTheirOwnPicturesAside) {
    Install();
    constexpr int kCameras = 6;
    for (int i = 0; i < kCameras; ++i) {
        StoreCamera(i, "Cam-" + std::to_string(i));
        const fs::path dir = fs::path(installRoot) / "Alarm" / ("Cam" + std::to_string(i));
        fs::create_directories(dir);
        tovrek::test::WriteFileBytes((dir / "owner").string(), "Cam-" + std::to_string(i));
    }
    std::vector<ChildProcess> children;
    for (int i = 0; i < 3; ++i) {
        // All three are started before any is waited for, so that they really overlap.
        children.push_back(ChildProcess::Start("Host", {"cameras", "delete", "0"}));
    }
    for (ChildProcess &child : children) {
        // Output is drained before the exit is awaited, as a child blocked on a full pipe would
        // not exit.
        const std::string output = child.ReadAllOutput(60000);
        EXPECT_EQ(child.Wait(60000), 0) << output;
    }
    const std::map<std::string, std::string> stored = StoredNames();
    // Whatever the order of the three, each takes the camera that is number 0 at its turn and
    // moves the others down by one: Cam-0, Cam-1 and Cam-2 go, and Cam-3 moves from 3 to 0.
    const std::map<std::string, std::string> expected = {
        {"0", "Cam-3"}, {"1", "Cam-4"}, {"2", "Cam-5"}};
    EXPECT_EQ(stored, expected);
    for (const auto &[number, name] : expected) {
        EXPECT_EQ(ReadFileBytes(installRoot + "/Alarm/Cam" + number + "/owner"), name);
    }
    // A multiset, so that a directory kept twice would show as well; in a set the two would count
    // as one.
    std::multiset<std::string> aside;
    for (const fs::directory_entry &entry :
         fs::directory_iterator(installRoot + "/Alarm/Deleted")) {
        aside.insert(ReadFileBytes((entry.path() / "owner").string()));
    }
    EXPECT_EQ(aside, (std::multiset<std::string>{"Cam-0", "Cam-1", "Cam-2"}));
}

// Three 'cameras set' of different fields at once: each is a read-modify-write under the
// camera's mutex, so none is lost (before, 18 rounds in 20 lost one).
TEST_F(HostTest, ConcurrentSetsOfOneCameraLoseNoUpdate) {
    Install();
    StoreCamera(0, "Porch");
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // New values in each round, within the setup ranges: 10 to 15, 20 to 25 and 60 to 65. An
        // update lost in a later round therefore shows as the value of the round before.
        const std::string leave = std::to_string(10 + round);
        const std::string enter = std::to_string(20 + round);
        const std::string quality = std::to_string(60 + round);
        std::vector<ChildProcess> children;
        children.push_back(
            ChildProcess::Start("Host", {"cameras", "set", "0", "leaveTime=" + leave}));
        children.push_back(
            ChildProcess::Start("Host", {"cameras", "set", "0", "enterTime=" + enter}));
        children.push_back(
            ChildProcess::Start("Host", {"cameras", "set", "0", "jpegQuality=" + quality}));
        for (ChildProcess &child : children) {
            const std::string output = child.ReadAllOutput(60000);
            EXPECT_EQ(child.Wait(60000), 0) << output;
        }
        // Loaded afresh after all three children have exited, so the record has to hold the three
        // changes together.
        server::CameraSettings settings;
        settings.SetCameraNumber(0);
        ASSERT_EQ(settings.LoadSettings(), system::RecordState::kStored);
        EXPECT_EQ(std::to_string(settings.GetLeaveTime()), leave);
        EXPECT_EQ(std::to_string(settings.GetEnterTime()), enter);
        EXPECT_EQ(std::to_string(settings.GetJpegQuality()), quality);
    }
}

}  // namespace
}  // namespace tovrek::host
