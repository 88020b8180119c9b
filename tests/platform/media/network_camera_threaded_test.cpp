// Network cameras across their reading thread and the graph's streaming thread: a server that
// goes away and comes back, the rate pictures are handed on at, and Stop while connecting.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/network_cameras.h"
#include "tests/platform/media/network_camera_fixture.h"
#include "tests/support/network_servers/loopback_server.h"

namespace tovrek::media {

namespace {

struct RestartCase {
    const char *name;
    const char *script;
    const char *scheme;
    const char *path;
};

void PrintTo(const RestartCase &test, std::ostream *out) {
    *out << test.name;
}

class NetworkCameraRestart : public NetworkCameraTest,
                             public ::testing::WithParamInterface<RestartCase> {};

// A camera that goes away mid-stream is said once however many reconnections fail, and once
// again when it delivers after it came back.
TEST_P(NetworkCameraRestart, SaysOnceAndResumesWhenTheServerComesBack) {
    const RestartCase &test = GetParam();
    test::LoopbackServer server(test.script, {});
    Hooks hooks;
    test::FrameRecorder recorder;
    Chain chain;
    ASSERT_EQ(chain.Build(Define(server.Url(test.scheme, test.path)), &recorder), S_OK);
    ASSERT_TRUE(recorder.WaitFor(2));
    server.Kill();
    ASSERT_TRUE(hooks.WaitFor(1, std::chrono::seconds(10)));
    // Several reconnections fail (200, 400, 800 ms apart) before the server is back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t before = recorder.Count();
    server.Start();
    ASSERT_TRUE(hooks.WaitFor(2, std::chrono::seconds(15)));
    EXPECT_TRUE(recorder.WaitFor(before + 2));
    chain.Stop();
    const std::string shown = "source " + server.Url(test.scheme, test.path);
    const std::vector<std::string> problems = hooks.Problems();
    ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
    EXPECT_EQ(problems[0].rfind("failing " + shown + ": ", 0), 0u) << problems[0];
    EXPECT_EQ(problems[1], "delivering " + shown + ": delivering frames again");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NetworkCameraRestart,
    ::testing::Values(RestartCase{"RtspH264", "rtsp_server.py", "rtsp", "/h264"},
                      RestartCase{"HttpMjpeg", "http_camera.py", "http", "/mjpeg"}),
    [](const ::testing::TestParamInfo<RestartCase> &param) { return param.param.name; });

// Pictures of a stream whose size changes are scaled to the camera's format, and the change is
// reported once.

TEST_F(NetworkCameraTest, DeliversAtTheCamerasRateNotTheStreams) {
    test::LoopbackServer server("http_camera.py", {"--fps", "30"});
    test::FrameRecorder recorder;
    Chain chain;
    ASSERT_EQ(chain.Build(Define(server.Url("http", "/mjpeg")), &recorder, 5), S_OK);
    ASSERT_TRUE(recorder.WaitFor(1));
    const size_t first = recorder.Count();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t delivered = recorder.Count() - first;
    chain.Stop();
    EXPECT_GE(delivered, 6u);
    EXPECT_LE(delivered, 12u);
}

// A camera that stops sending but keeps the connection is noticed within the read limit.
TEST_F(NetworkCameraTest, StopsAtOnceWhileConnecting) {
    test::LoopbackServer server("tcp_fault_server.py", {"--mode", "silent"});
    NetworkTimeLimits limits = CurrentNetworkTimeLimits();
    limits.open = std::chrono::milliseconds(200);  // the format probe of the bind
    SetNetworkTimeLimits(limits);
    Hooks hooks;
    test::FrameRecorder recorder;
    Chain chain;
    ASSERT_EQ(chain.Build(Define(server.Url("rtsp", "/h264")), &recorder), S_OK);
    limits.open = std::chrono::seconds(30);
    SetNetworkTimeLimits(limits);
    ASSERT_EQ(chain.control->Stop(), S_OK);
    ASSERT_EQ(chain.control->Run(), S_OK);  // connecting, with a 30 s limit
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopping = Clock::now();
    EXPECT_EQ(chain.control->Stop(), S_OK);
    EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(1000));
    chain.Stop();
    EXPECT_TRUE(hooks.Problems().empty()) << ::testing::PrintToString(hooks.Problems());
}

}  // namespace

}  // namespace tovrek::media
