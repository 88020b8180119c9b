// 'tovrek-host network' as a user meets it, in child processes: which URLs it takes, what it
// stores and numbers, and that a camera's password shows up nowhere a user or another local
// user can read it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/camera_settings.h"
#include "tests/host/host_fixture.h"
#include "tests/support/network_servers/loopback_server.h"
#include "tests/support/test_support.h"

namespace tovrek::test {

// tovrek-host with args[0] as its standard input (the rest are its arguments).
TOVREK_CHILD(HostWithInput) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return 120;
    }
    const std::string input = args.at(0);
    if (::write(pipeFds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        return 121;
    }
    ::close(pipeFds[1]);
    ::dup2(pipeFds[0], STDIN_FILENO);
    ::close(pipeFds[0]);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    return ExecProgram(HostPath(), std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace tovrek::test

namespace tovrek::host {
namespace {

using tovrek::test::ChildProcess;
using tovrek::test::ReadFileBytes;
using Result = tovrek::test::ProgramResult;

constexpr char kPassword[] = "Pw-7f3kQ9zz";

class NetworkTest : public tovrek::test::HostFixture {
protected:
    Result HostWithInput(const std::string &input, const std::vector<std::string> &args) {
        std::vector<std::string> all = {input};
        all.insert(all.end(), args.begin(), args.end());
        return tovrek::test::RunChild("HostWithInput", all);
    }
    // The number of definitions 'network list' shows.
    int Definitions() {
        const Result list = Host({"network", "list"});
        EXPECT_EQ(list.code, 0) << list.output;
        int count = 0;
        for (size_t at = list.output.find("(@network:"); at != std::string::npos;
             at = list.output.find("(@network:", at + 1)) {
            ++count;
        }
        return count;
    }
};

TEST_F(NetworkTest, UrlsAreTakenOrRefusedWithTheReasonAndNothingStored) {
    struct UrlCase {
        std::string url;
        const char *reason;  // nullptr: taken
    };
    const std::vector<UrlCase> cases = {
        {"rtsp://gate.lan/stream1", nullptr},
        {"RTSPS://10.0.0.2:8554/live/ch0", nullptr},
        {"http://cam.local:8080/video.mjpg", nullptr},
        {"https://[fe80::1]:443/snapshot.jpg", nullptr},
        {"rtsp://gate.lan:554/Streaming/Channels/101?transportmode=unicast", nullptr},
        {"", "the URL is empty"},
        {"ftp://gate.lan/x", "must start with rtsp://, rtsps://, http:// or https://"},
        {"file:///etc/shadow", "must start with rtsp://"},
        {"/dev/video0", "must start with rtsp://"},
        {"rtsp:/gate.lan/x", "must start with rtsp://"},
        {"rtsp://admin:Hunter2x@gate.lan/s", "holds a user or password"},
        {"rtsp://admin@gate.lan/s", "holds a user or password"},
        {"rtsp://gate.lan/a\tb", "control character"},
        {"rtsp://gate.lan/a\nCam1: source fine", "control character"},
        {"rtsp://gate.lan/\x1b[2J", "control character"},
        {"rtsp://gate lan/s", "space or a character outside ASCII"},
        {"http://caf\xC3\xA9.lan/s", "space or a character outside ASCII"},
        {"http:///path", "names no host"},
        {"http://ga$te/path", "not a host name or address"},
        {"rtsp://[fe80::1/s", "no closing ]"},
        {"rtsp://gate.lan:0/s", "port must be 1 to 65535"},
        {"rtsp://gate.lan:65536/s", "port must be 1 to 65535"},
        {"rtsp://gate.lan:/s", "port must be 1 to 65535"},
        {"rtsp://gate.lan:80x/s", "port must be 1 to 65535"},
        {"rtsp://gate.lan/" + std::string(1007, 'a'), nullptr},  // 1023 bytes: the most kept
        {"rtsp://gate.lan/" + std::string(1008, 'a'), "longer than 1023 bytes"},
    };
    int taken = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const UrlCase &test = cases[i];
        SCOPED_TRACE("URL " + std::to_string(i) + ": " + test.url.substr(0, 60));
        const Result result =
            Host({"network", "add", "--name", "Cam " + std::to_string(i), "--url", test.url});
        if (test.reason == nullptr) {
            EXPECT_EQ(result.code, 0) << result.output;
            // An rtsps:// camera's certificate goes unchecked, and the user is told so.
            EXPECT_EQ(result.output.find("does not check an rtsps:// camera's certificate") !=
                          std::string::npos,
                      test.url.rfind("RTSPS://", 0) == 0)
                << result.output;
            ++taken;
            continue;
        }
        EXPECT_EQ(result.code, 2) << result.output;
        EXPECT_NE(result.output.find(test.reason), std::string::npos) << result.output;
        // A refused URL is never repeated: it may carry a password.
        EXPECT_EQ(result.output.find("Hunter2x"), std::string::npos) << result.output;
    }
    EXPECT_EQ(Definitions(), taken);
}

// A camera that accepts and never answers costs the listing nothing; adding it asks it once,
// within the open limit, and says that its size is not known.
TEST_F(NetworkTest, ADeadCameraIsListedAtOnce) {
    tovrek::test::LoopbackServer silent("tcp_fault_server.py", {"--mode", "silent"});
    ASSERT_EQ(Host({"network", "add", "--name", "Dead", "--url", silent.Url("rtsp", "/h264")}).code,
              0);
    const auto listing = std::chrono::steady_clock::now();
    const Result devices = Host({"devices"});
    const auto listed = std::chrono::steady_clock::now() - listing;
    EXPECT_EQ(devices.code, 0) << devices.output;
    EXPECT_NE(devices.output.find("Dead"), std::string::npos) << devices.output;
    EXPECT_LT(listed, std::chrono::milliseconds(2500)) << devices.output;

    const auto adding = std::chrono::steady_clock::now();
    const Result added = Host({"cameras", "add", "--device", "Dead"});
    EXPECT_LT(std::chrono::steady_clock::now() - adding, std::chrono::seconds(8));
    EXPECT_EQ(added.code, 0) << added.output;
    EXPECT_NE(added.output.find("the camera did not answer (no answer within 5 s)"),
              std::string::npos)
        << added.output;
    EXPECT_NE(added.output.find("added camera"), std::string::npos) << added.output;
}

TEST_F(NetworkTest, OptionsAndThePasswordLineAreCheckedBeforeAnythingIsStored) {
    struct OptionCase {
        std::vector<std::string> args;
        std::string input;
        const char *reason;
    };
    const std::string rtsp = "rtsp://gate.lan/s";
    const std::vector<OptionCase> cases = {
        {{"--url", rtsp}, "", "--name NAME is required"},
        {{"--name", "A"}, "", "--url URL is required"},
        {{"--name", "A\nB", "--url", rtsp}, "", "without control characters"},
        {{"--name", "A", "--url", rtsp, "--transport", "sctp"}, "", "must be tcp or udp"},
        {{"--name", "A", "--url", "http://cam/v.mjpg", "--transport", "udp"},
         "",
         "--transport is for RTSP cameras only"},
        {{"--name", "A", "--url", rtsp, "--user", "ad\tmin"}, "", "--user holds a control"},
        {{"--name", "A", "--url", rtsp, "--password-stdin"}, "", "held no password"},
        {{"--name", "A", "--url", rtsp, "--password-stdin"}, "\n", "held no password"},
        {{"--name", "A", "--url", rtsp, "--password-stdin"},
         std::string(128, 'p') + "\n",
         "longer than 127 bytes"},
        {{"--name", "A", "--url", rtsp, "--password-stdin"}, "pa\x1bss\n", "control character"},
    };
    for (const OptionCase &test : cases) {
        std::vector<std::string> args = {"network", "add"};
        args.insert(args.end(), test.args.begin(), test.args.end());
        const Result result = HostWithInput(test.input, args);
        EXPECT_EQ(result.code, 2) << result.output;
        EXPECT_NE(result.output.find(test.reason), std::string::npos) << result.output;
    }
    EXPECT_EQ(Definitions(), 0);

    // The longest password that fits, with the line end of a Windows editor.
    const Result longest = HostWithInput(
        std::string(127, 'p') + "\r\n",
        {"network", "add", "--name", "A", "--url", rtsp, "--user", "u", "--password-stdin"});
    EXPECT_EQ(longest.code, 0) << longest.output;
    EXPECT_EQ(Definitions(), 1);
    const Result taken = Host({"network", "add", "--name", "A", "--url", rtsp});
    EXPECT_EQ(taken.code, 2) << taken.output;
    EXPECT_NE(taken.output.find("a capture device named 'A' already exists"), std::string::npos)
        << taken.output;
}

// A deleted definition's number is never given again, so a camera record left on it does not
// start showing another camera.
TEST_F(NetworkTest, NumbersStayWithTheirDefinitions) {
    for (const char *name : {"Gate", "Yard", "Shed"}) {
        const Result added = Host({"network", "add", "--name", name, "--url",
                                   std::string("http://127.0.0.1:9/") + name + ".jpg"});
        ASSERT_EQ(added.code, 0) << added.output;
    }
    Result result = Host({"network", "delete", "2"});
    EXPECT_EQ(result.code, 0) << result.output;
    result = Host({"network", "delete", "0"});
    EXPECT_EQ(result.code, 0) << result.output;
    result = Host({"network", "add", "--name", "Porch", "--url", "http://127.0.0.1:9/p.jpg"});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("network camera 3  \"Porch\""), std::string::npos)
        << result.output;
    result = Host({"network", "list"});
    EXPECT_NE(result.output.find("1  \"Yard\"  http://127.0.0.1:9/Yard.jpg  user (none), "
                                 "password (none)  (@network:1)"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("3  \"Porch\""), std::string::npos) << result.output;
    EXPECT_EQ(Definitions(), 2);
    result = Host({"network", "delete", "0"});
    EXPECT_EQ(result.code, 2) << result.output;
    EXPECT_NE(result.output.find("no network camera 0 is defined"), std::string::npos)
        << result.output;
}

// The password goes in on standard input and comes out nowhere: not in what the commands print,
// not in the running host's arguments, its logs, its status or the exported settings; the IP
// record of the camera added with it carries the address and the user, never the password.
TEST_F(NetworkTest, ThePasswordAppearsNowhere) {
    Install();
    // A port nobody listens on: the camera fails at once, with a problem line to check.
    const int port = tovrek::test::FreeLoopbackPort();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/stream1";
    Result result = HostWithInput(std::string(kPassword) + "\n",
                                  {"network", "add", "--name", "Gate", "--url", url, "--user",
                                   "admin", "--password-stdin", "--add-camera"});
    ASSERT_EQ(result.code, 0) << result.output;
    EXPECT_NE(result.output.find("user admin, password (set), tcp  (@network:0)"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("added camera 0"), std::string::npos) << result.output;
    std::string everything = result.output;

    server::CameraSettings settings;
    settings.SetCameraNumber(0);
    ASSERT_EQ(settings.LoadSettings(), system::RecordState::kStored);
    EXPECT_EQ(settings.GetDeviceDisplayName(), "@network:0");
    EXPECT_EQ(settings.GetIpAddress(), "127.0.0.1");
    EXPECT_EQ(settings.GetIpPort(), port);
    EXPECT_EQ(settings.GetIpUserName(), "admin");
    EXPECT_EQ(settings.GetIpPassword(), "");
    EXPECT_EQ(settings.GetIpLoginRequired(), 1);

    for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
             {"network", "list"}, {"devices"}, {"cameras", "list"}, {"cameras", "show", "0"}}) {
        result = Host(command);
        EXPECT_EQ(result.code, 0) << result.output;
        everything += result.output;
    }

    std::string seen;
    ChildProcess run = StartRunningHost(&seen);
    const std::string cmdline = ReadFileBytes("/proc/" + std::to_string(run.Pid()) + "/cmdline");
    EXPECT_FALSE(cmdline.empty());
    everything += cmdline;
    // The source's problem reaches the status, with the URL as it may be shown.
    std::string status;
    EXPECT_TRUE(tovrek::test::Eventually(
        [&] {
            status = Host({"status"}).output;
            return status.find("source " + url) != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(250)))
        << status;
    everything += status;
    run.Kill(SIGTERM);
    everything += seen + run.ReadAllOutput(20000);
    EXPECT_EQ(run.Wait(20000), 0);

    everything += ReadFileBytes(installRoot + "/Data/Error.log");
    everything += ReadFileBytes(installRoot + "/Data/History.log");
    const std::string exported = installRoot + "/settings.reg";
    result =
        tovrek::test::RunChild("Reg", {"export", "HKEY_LOCAL_MACHINE\\Software\\KORVA", exported});
    EXPECT_EQ(result.code, 0) << result.output;
    everything += ReadFileBytes(exported);
    EXPECT_NE(everything.find("admin"), std::string::npos) << "the checks saw the user";
    EXPECT_EQ(everything.find(kPassword), std::string::npos) << everything;
}

}  // namespace
}  // namespace tovrek::host

namespace tovrek::test {

TOVREK_CHILD(Reg) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    return ExecProgram(BuiltProgram("host/reg/tovrek-reg"), args);
}

}  // namespace tovrek::test
