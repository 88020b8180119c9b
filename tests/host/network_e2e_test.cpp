// Network cameras in a running host, served by real RTSP and HTTP servers on loopback: alarms,
// pictures, the live view and the status, and a host that stops while its camera is dead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/host_fixture.h"
#include "tests/support/jpeg_reading.h"
#include "tests/support/network_servers/loopback_server.h"
#include "tests/support/test_support.h"

namespace tovrek::host {

namespace {

namespace fs = std::filesystem;
using tovrek::test::ChildProcess;
using tovrek::test::LoopbackServer;
using tovrek::test::ReadFileBytes;
using Result = tovrek::test::ProgramResult;

// GET on loopback, read until the server closes or 10 s pass; the whole reply.
std::string Get(int port, const std::string &target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                reply.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return reply;
}

// The first `count` pictures of an MJPEG stream on loopback (fewer when 10 s pass first).
std::vector<std::string> StreamedJpegs(int port, const std::string &target, size_t count) {
    std::vector<std::string> pictures;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string bytes;
        size_t scanned = 0;
        while (pictures.size() < count && std::chrono::steady_clock::now() < deadline) {
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) {
                break;
            }
            if (n > 0) {
                bytes.append(buffer, static_cast<size_t>(n));
            }
            // Each part is one picture from its start marker to its end marker.
            for (;;) {
                const size_t start = bytes.find("\xFF\xD8", scanned);
                const size_t end =
                    start == std::string::npos ? start : bytes.find("\xFF\xD9", start + 2);
                if (end == std::string::npos) {
                    break;
                }
                pictures.push_back(bytes.substr(start, end + 2 - start));
                scanned = end + 2;
            }
        }
    }
    ::close(fd);
    return pictures;
}

std::string Body(const std::string &reply) {
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

bool H265EncoderPresent() {
    ChildProcess check =
        ChildProcess::StartProgram({"/usr/bin/python3", "-c",
                                    "import sys, gi\n"
                                    "gi.require_version('Gst', '1.0')\n"
                                    "from gi.repository import Gst\n"
                                    "Gst.init(None)\n"
                                    "sys.exit(0 if Gst.ElementFactory.find('x265enc') else 1)\n"});
    check.ReadAllOutput(20000);
    return check.Wait(20000) == 0;
}

class NetworkHostTest : public tovrek::test::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        Install();
        webPort = tovrek::test::FreeLoopbackPort();
        Comm({"web.port=" + std::to_string(webPort)});
    }

    // Defines the network camera and adds camera `number` for it, armed at once with the
    // shortest enter time.
    void AddNetworkCamera(int number, const std::string &name, const std::string &url) {
        Result result = Host({"network", "add", "--name", name, "--url", url, "--add-camera"});
        ASSERT_EQ(result.code, 0) << result.output;
        ASSERT_NE(result.output.find("added camera " + std::to_string(number)), std::string::npos)
            << result.output;
        result = Host({"cameras", "set", std::to_string(number), "name=" + name, "leaveImmediate=1",
                       "enterTime=5"});
        ASSERT_EQ(result.code, 0) << result.output;
    }

    int webPort = 0;
};

// The moving cameras (a ball on RTSP H.264 and H.265, a square on HTTP MJPEG and in JPEG
// pictures fetched one by one) each raise one
// alarm; the still one none. Their pictures and live pictures are JPEGs of the stream's size.
TEST_F(NetworkHostTest, EachMovingCameraRaisesOneAlarmAndTheStillOneNone) {
    LoopbackServer moving("rtsp_server.py", {"--pattern", "ball", "--fps", "10"});
    LoopbackServer still("rtsp_server.py", {"--pattern", "smpte", "--fps", "10"});
    LoopbackServer http("http_camera.py", {"--fps", "10"});
    struct Case {
        std::string name;
        std::string url;
        bool moves;
    };
    std::vector<Case> cameras = {
        {"Gate", moving.Url("rtsp", "/h264"), true},
        {"Shed", http.Url("http", "/mjpeg"), true},
        {"Lawn", still.Url("rtsp", "/h264"), false},
        {"Porch", http.Url("http", "/snapshot.jpg"), true},
    };
    if (H265EncoderPresent()) {
        cameras.push_back({"Drive", moving.Url("rtsp", "/h265"), true});
    }
    for (size_t n = 0; n < cameras.size(); ++n) {
        AddNetworkCamera(static_cast<int>(n), cameras[n].name, cameras[n].url);
    }
    const Result devices = Host({"devices"});
    EXPECT_NE(devices.output.find("Gate\n  display name: @network:0\n"), std::string::npos)
        << devices.output;
    EXPECT_NE(devices.output.find("  network camera: " + cameras[1].url), std::string::npos)
        << devices.output;

    // Detection from the arm on, so that the episodes below are the only ones.
    std::string seen;
    ChildProcess run = StartRunningHost({"--no-detect"}, &seen);
    Result result = Host({"arm"});
    ASSERT_EQ(result.code, 0) << result.output;
    for (const Case &camera : cameras) {
        if (camera.moves) {
            EXPECT_TRUE(tovrek::test::Eventually(
                [&] {
                    std::string line;
                    if (run.ReadOutputLine(&line, 500)) {
                        seen += line + "\n";
                    }
                    return seen.find(".msg (camera ") != std::string::npos &&
                           seen.find("\"" + camera.name + "\")") != std::string::npos;
                },
                std::chrono::seconds(60), std::chrono::milliseconds(1)))
                << camera.name << ": " << seen;
        }
    }
    for (size_t n = 0; n < cameras.size(); ++n) {
        const Case &camera = cameras[n];
        SCOPED_TRACE(camera.name);
        const std::string tag = "\"" + camera.name + "\")";
        size_t released = 0;
        for (size_t at = seen.find(tag); at != std::string::npos; at = seen.find(tag, at + 1)) {
            ++released;
        }
        EXPECT_EQ(released, camera.moves ? 1u : 0u) << seen;
        if (camera.moves) {
            tovrek::test::DecodedJpeg picture;
            const std::string first =
                installRoot + "/Alarm/Cam" + std::to_string(n) + "/JPG/00000000.jpg";
            ASSERT_TRUE(tovrek::test::DecodeJpeg(ReadFileBytes(first), &picture)) << first;
            EXPECT_EQ(picture.width, 320);
            EXPECT_EQ(picture.height, 240);
        }
        const std::vector<std::string> live =
            StreamedJpegs(webPort, "/live/" + std::to_string(n), 2);
        ASSERT_EQ(live.size(), 2u);
        for (const std::string &bytes : live) {
            tovrek::test::DecodedJpeg picture;
            ASSERT_TRUE(tovrek::test::DecodeJpeg(bytes, &picture));
            EXPECT_EQ(picture.width, 320);
            EXPECT_EQ(picture.height, 240);
        }
    }
    result = Host({"status"});
    EXPECT_EQ(result.output.find("source "), std::string::npos) << result.output;

    run.Kill(SIGTERM);
    const std::string rest = run.ReadAllOutput(20000);
    EXPECT_EQ(run.Wait(20000), 0) << seen << rest;
}

// 'network check' connects as the camera will and tells the stream, or why there is none,
// with the password it was given and never printed.
TEST_F(NetworkHostTest, CheckTellsTheStreamOrWhyNot) {
    LoopbackServer rtsp("rtsp_server.py", {"--user", "viewer", "--password", "Pw-Right-81"});
    LoopbackServer http("http_camera.py", {"--fps", "10"});
    struct CheckCase {
        std::string url;
        const char *password;
        int code;
        std::vector<std::string> said;
        const char *notSaid = nullptr;
    };
    const std::vector<CheckCase> cases = {
        {rtsp.Url("rtsp", "/h264"),
         "Pw-Right-81",
         0,
         {"codec: H.264\nsize: 320x240\nrate: 15.00 fps\nfirst frame after: "}},
        // An MJPEG stream's rate is measured (its reader's own is a made-up 25 frames/s); a
        // picture server has none.
        {http.Url("http", "/mjpeg"), "", 0, {"codec: MJPEG\nsize: 320x240\nrate: "}, "rate: 25"},
        {http.Url("http", "/snapshot.jpg"), "", 0, {"size: 320x240\nrate: unknown\n"}},
        {rtsp.Url("rtsp", "/h264"), "Pw-Wrong-17", 1, {"401 Unauthorized"}},
        {http.Url("http", "/nothing"), "", 1, {"404 Not Found"}},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const CheckCase &test = cases[n];
        SCOPED_TRACE(test.url + " " + test.password);
        std::string command = "'" + tovrek::test::HostPath() + "' network add --name 'Cam " +
                              std::to_string(n) + "' --url " + test.url;
        if (*test.password != 0) {
            command = "echo '" + std::string(test.password) + "' | " + command +
                      " --user viewer --password-stdin";
        }
        ChildProcess add = ChildProcess::StartProgram({"/bin/sh", "-c", command + " 2>&1"});
        const std::string added = add.ReadAllOutput(30000);
        ASSERT_EQ(add.Wait(30000), 0) << added;
        const Result result = Host({"network", "check", std::to_string(n), "--timeout", "5"});
        EXPECT_EQ(result.code, test.code) << result.output;
        for (const std::string &text : test.said) {
            EXPECT_NE(result.output.find(text), std::string::npos) << result.output;
        }
        if (test.notSaid != nullptr) {
            EXPECT_EQ(result.output.find(test.notSaid), std::string::npos) << result.output;
        }
        EXPECT_EQ(result.output.find("Pw-"), std::string::npos) << result.output;
    }
}

struct DeadCase {
    const char *name;
    std::vector<std::string> server;  // tcp_fault_server.py's arguments; empty: nobody listens
    bool waitForProblem;              // stop after the problem is told, else while opening
};

void PrintTo(const DeadCase &test, std::ostream *out) {
    *out << test.name;
}

class NetworkDeadCamera : public NetworkHostTest, public ::testing::WithParamInterface<DeadCase> {};

// A camera that cannot deliver is told in the status and on the web status without its
// password, and SIGTERM ends the host within the stop limit whatever the camera is doing.
TEST_P(NetworkDeadCamera, IsToldWithoutItsPasswordAndNeverHoldsTheHost) {
    const DeadCase &test = GetParam();
    std::unique_ptr<LoopbackServer> server;
    int port = tovrek::test::FreeLoopbackPort();
    if (!test.server.empty()) {
        server = std::make_unique<LoopbackServer>("tcp_fault_server.py", test.server);
        port = server->Port();
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/h264";
    const std::string command = "echo 'Pw-Dead-5511' | '" + tovrek::test::HostPath() +
                                "' network add --name Dead --url " + url +
                                " --user admin --password-stdin --add-camera 2>&1";
    ChildProcess add = ChildProcess::StartProgram({"/bin/sh", "-c", command});
    const std::string added = add.ReadAllOutput(30000);
    ASSERT_EQ(add.Wait(30000), 0) << added;

    std::string seen = added;
    ChildProcess run = StartRunningHost(&seen);
    if (test.waitForProblem) {
        std::string status;
        EXPECT_TRUE(tovrek::test::Eventually(
            [&] {
                status = Body(Get(webPort, "/status.json"));
                return status.find("source " + url) != std::string::npos;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(250)))
            << status;
        const std::string page = Get(webPort, "/status");
        EXPECT_NE(page.find("source " + url), std::string::npos) << page;
        seen += status + page;
    }
    const auto stopping = std::chrono::steady_clock::now();
    run.Kill(SIGTERM);
    const std::string output = run.ReadAllOutput(20000);
    EXPECT_EQ(run.Wait(20000), 0) << seen << output;
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10))
        << seen << output;
    seen += output + ReadFileBytes(installRoot + "/Data/Error.log");
    EXPECT_NE(seen.find("user admin, password (set)"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Pw-Dead-5511"), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    States, NetworkDeadCamera,
    ::testing::Values(DeadCase{"SilentServerWhileOpening", {"--mode", "silent"}, false},
                      DeadCase{"SilentServerAfterTheProblem", {"--mode", "silent"}, true},
                      DeadCase{"NobodyListeningBetweenRetries", {}, true}));

}  // namespace

}  // namespace tovrek::host
