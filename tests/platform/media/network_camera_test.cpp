// Network cameras as capture devices, against real servers on loopback: an RTSP server
// (GStreamer's), an HTTP MJPEG and JPEG camera and a server that misbehaves below any protocol.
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

TEST(ShownUrl, LeavesNoCredentialInTheText) {
    struct Case {
        const char *url;
        const char *shown;
    };
    const Case cases[] = {
        {"rtsp://gate.lan/stream1", "rtsp://gate.lan/stream1"},
        {"rtsp://admin:s3cret@gate.lan:554/stream1", "rtsp://gate.lan:554/stream1"},
        {"rtsp://admin@gate.lan/stream1", "rtsp://gate.lan/stream1"},
        // An unencoded "/" or "@" in the password must not leave part of it behind.
        {"rtsp://admin:se/cr@et@gate.lan/s", "rtsp://gate.lan/s"},
        {"http://cam/snap.jpg?user=admin&pwd=x&channel=1", "http://cam/snap.jpg?channel=1"},
        {"http://cam/video.cgi?Password=x&Token=y", "http://cam/video.cgi"},
        {"http://cam/a?size=2#top", "http://cam/a?size=2#top"},
        {"http://cam/a\r\nX: y", "http://cam/a__X: y"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(ShownUrl(test.url), test.shown) << test.url;
    }
}

TEST_F(NetworkCameraTest, ListsDefinitionsAfterLocalDevicesWithShownUrls) {
    Define("rtsp://gate.lan/stream1", "admin", "s3cret");
    std::vector<ComPtr<IMoniker>> devices = EnumerateVideoDevices();
    ASSERT_FALSE(devices.empty());
    const ComPtr<IMoniker> &last = devices.back();
    LPOLESTR name = nullptr;
    ASSERT_EQ(last->GetDisplayName(nullptr, nullptr, &name), S_OK);
    EXPECT_EQ(std::u16string(name), u"@network:7");
    CoTaskMemFree(name);
    ComPtr<IPropertyBag> bag;
    ASSERT_EQ(last->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()), S_OK);
    for (const auto &[property, expected] :
         {std::pair{u"FriendlyName", u"Gate"},
          std::pair{u"DevicePath", u"rtsp://gate.lan/stream1"}}) {
        MediaVariant value;
        MediaVariantInit(&value);
        ASSERT_EQ(bag->Read(property, &value, nullptr), S_OK);
        EXPECT_EQ(std::u16string(value.bstrVal), expected);
        MediaVariantClear(&value);
    }
}

struct StreamCase {
    const char *name;
    const char *script;
    std::vector<std::string> serverArgs;
    const char *scheme;
    const char *path;
    const char *user;
    const char *password;
    const char *transport;
    bool bandedPicture;  // the HTTP camera's red top and blue bottom bands
};

void PrintTo(const StreamCase &test, std::ostream *out) {
    *out << test.name;
}

class NetworkCameraStream : public NetworkCameraTest,
                            public ::testing::WithParamInterface<StreamCase> {};

// Each kind of camera, once its stream was learnt, delivers pictures of its stream's size, the
// right way up, and says nothing about failing.
TEST_P(NetworkCameraStream, DeliversPicturesOfTheStreamsSize) {
    const StreamCase &test = GetParam();
    test::LoopbackServer server(test.script, test.serverArgs);
    Hooks hooks;
    test::FrameRecorder recorder;
    Chain chain;
    const std::u16string device =
        Define(server.Url(test.scheme, test.path), test.user, test.password, test.transport);
    std::string reason;
    ASSERT_TRUE(LearnNetworkCameraFormat(cameras.at(0), &reason)) << reason;
    ASSERT_EQ(chain.Build(device, &recorder), S_OK);
    EXPECT_EQ(chain.format.bmiHeader.biWidth, 320);
    EXPECT_EQ(chain.format.bmiHeader.biHeight, 240);
    ASSERT_TRUE(recorder.WaitFor(3)) << ::testing::PrintToString(hooks.Problems());
    chain.Stop();
    const std::vector<BYTE> frame = recorder.Frame(2);
    ASSERT_EQ(frame.size(), 320u * 240u * 3u);
    if (test.bandedPicture) {
        // Bottom-up BGR: the first row is the picture's blue bottom, the last its red top.
        const BYTE *bottom = frame.data();
        const BYTE *top = frame.data() + frame.size() - 320 * 3;
        EXPECT_GT(bottom[0], 200);
        EXPECT_LT(bottom[2], 60);
        EXPECT_LT(top[0], 60);
        EXPECT_GT(top[2], 200);
    }
    EXPECT_TRUE(hooks.Problems().empty()) << ::testing::PrintToString(hooks.Problems());
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, NetworkCameraStream,
    ::testing::Values(
        StreamCase{"RtspH264", "rtsp_server.py", {}, "rtsp", "/h264", "", "", "tcp", false},
        StreamCase{"RtspH265", "rtsp_server.py", {}, "rtsp", "/h265", "", "", "tcp", false},
        StreamCase{"RtspH264OverUdpWithLogin",
                   "rtsp_server.py",
                   {"--user", "viewer", "--password", "p@ss:w/rd"},
                   "rtsp",
                   "/h264",
                   "viewer",
                   "p@ss:w/rd",
                   "udp",
                   false},
        // The certificate is not checked (FFmpeg's RTSP client cannot): a self-signed one does.
        StreamCase{
            "RtspsH264", "rtsp_server.py", {"--tls"}, "rtsps", "/h264", "", "", "tcp", false},
        StreamCase{"HttpMjpeg", "http_camera.py", {}, "http", "/mjpeg", "", "", "tcp", true},
        StreamCase{"HttpMjpegWithLogin",
                   "http_camera.py",
                   {"--user", "viewer", "--password", "p@ss:w/rd"},
                   "http",
                   "/mjpeg",
                   "viewer",
                   "p@ss:w/rd",
                   "tcp",
                   true},
        StreamCase{"HttpJpegPictures",
                   "http_camera.py",
                   {},
                   "http",
                   "/snapshot.jpg",
                   "",
                   "",
                   "tcp",
                   true}),
    [](const ::testing::TestParamInfo<StreamCase> &param) { return param.param.name; });

struct FaultCase {
    const char *name;
    const char *script;  // null: nothing listens
    std::vector<std::string> serverArgs;
    const char *scheme;
    const char *path;
    const char *password;  // given by the camera's definition
    const char *said;      // after "source <shown URL>: "
};

void PrintTo(const FaultCase &test, std::ostream *out) {
    *out << test.name;
}

class NetworkCameraFault : public NetworkCameraTest,
                           public ::testing::WithParamInterface<FaultCase> {};

// A camera that cannot deliver is said once, with why and without credentials, delivers no
// frame, is tried again (which says nothing more), and stops at once.
TEST_P(NetworkCameraFault, IsSaidOnceWithoutCredentialsAndDeliversNothing) {
    const FaultCase &test = GetParam();
    std::unique_ptr<test::LoopbackServer> server;
    int port = tovrek::test::FreeLoopbackPort();
    if (test.script != nullptr) {
        server = std::make_unique<test::LoopbackServer>(test.script, test.serverArgs);
        port = server->Port();
    }
    const std::string shown =
        std::string(test.scheme) + "://127.0.0.1:" + std::to_string(port) + test.path;
    Hooks hooks;
    test::FrameRecorder recorder;
    Chain chain;
    const auto started = Clock::now();
    ASSERT_EQ(chain.Build(Define(shown, "viewer", test.password), &recorder), S_OK);
    ASSERT_TRUE(hooks.WaitFor(1, std::chrono::seconds(10)));
    // Time for the retries (200 ms, then 400 ms) to run and stay quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    chain.Stop();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(12));
    const std::vector<std::string> problems = hooks.Problems();
    ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
    EXPECT_EQ(problems[0], "failing source " + shown + ": " + test.said);
    EXPECT_EQ(recorder.Count(), 0u);
    for (const std::string &line : hooks.Errors()) {
        EXPECT_EQ(line.find(test.password), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkCameraFault,
    ::testing::Values(
        FaultCase{"WrongPasswordRtsp",
                  "rtsp_server.py",
                  {"--user", "viewer", "--password", "right"},
                  "rtsp",
                  "/h264",
                  "wrong",
                  "401 Unauthorized"},
        FaultCase{"WrongPasswordHttp",
                  "http_camera.py",
                  {"--user", "viewer", "--password", "right"},
                  "http",
                  "/mjpeg",
                  "wrong",
                  "401 Unauthorized"},
        FaultCase{
            "UnknownPathRtsp", "rtsp_server.py", {}, "rtsp", "/nothing", "pw", "404 Not Found"},
        FaultCase{
            "UnknownPathHttp", "http_camera.py", {}, "http", "/nothing", "pw", "404 Not Found"},
        FaultCase{"ServerDown", nullptr, {}, "rtsp", "/h264", "pw", "connection refused"},
        FaultCase{"AcceptsAndNeverAnswers",
                  "tcp_fault_server.py",
                  {"--mode", "silent"},
                  "rtsp",
                  "/h264",
                  "pw",
                  "no answer within 2 s"},
        // Noise is no RTSP answer at all: the reader waits for one, within its limit.
        FaultCase{"GarbageInsteadOfRtsp",
                  "tcp_fault_server.py",
                  {"--mode", "garbage"},
                  "rtsp",
                  "/h264",
                  "pw",
                  "no answer within 2 s"},
        FaultCase{"GarbageInsteadOfPictures",
                  "http_camera.py",
                  {},
                  "http",
                  "/garbage",
                  "pw",
                  "not a video stream it can read (invalid data)"},
        FaultCase{"UntrustedCertificate",
                  "http_camera.py",
                  {"--tls"},
                  "https",
                  "/mjpeg",
                  "pw",
                  "the TLS connection failed (a certificate the system does not trust, or no TLS "
                  "server)"},
        FaultCase{"PictureWithoutEnd",
                  "http_camera.py",
                  {},
                  "http",
                  "/huge",
                  "pw",
                  "a picture larger than 16 MB"},
        FaultCase{"CodecNotSupported",
                  "rtsp_server.py",
                  {},
                  "rtsp",
                  "/vp8",
                  "pw",
                  "the stream is vp8, which is not supported (H.264, H.265 and MJPEG are)"}),
    [](const ::testing::TestParamInfo<FaultCase> &param) { return param.param.name; });

TEST_F(NetworkCameraTest, ScalesAStreamWhoseSizeChanges) {
    test::LoopbackServer server("http_camera.py", {});
    Hooks hooks;
    test::FrameRecorder recorder;
    Chain chain;
    Define(server.Url("http", "/resize"));
    std::string reason;
    ASSERT_TRUE(LearnNetworkCameraFormat(cameras.at(0), &reason)) << reason;
    ASSERT_EQ(chain.Build(u"@network:7", &recorder), S_OK);
    ASSERT_TRUE(recorder.WaitFor(14));
    chain.Stop();
    for (size_t i = 0; i < recorder.Count(); ++i) {
        EXPECT_EQ(recorder.Frame(i).size(), 320u * 240u * 3u) << i;
    }
    const std::vector<std::string> errors = hooks.Errors();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_NE(errors[0].find("changed from 320x240 to 640x480; scaled to 320x240"),
              std::string::npos)
        << errors[0];
    EXPECT_TRUE(hooks.Problems().empty());
}

// Only due pictures are delivered: a 30 frames/s stream read by a camera set to 5 frames/s.
TEST_F(NetworkCameraTest, SaysWhenACameraStopsSending) {
    test::LoopbackServer server("http_camera.py", {});
    Hooks hooks;
    test::FrameRecorder recorder;
    Chain chain;
    ASSERT_EQ(chain.Build(Define(server.Url("http", "/stall")), &recorder), S_OK);
    ASSERT_TRUE(hooks.WaitFor(1, std::chrono::seconds(10)));
    chain.Stop();
    EXPECT_GE(recorder.Count(), 1u);
    EXPECT_EQ(hooks.Problems().at(0),
              "failing source " + server.Url("http", "/stall") + ": no data for 1.5 s");
}

TEST_F(NetworkCameraTest, ProbeTellsCodecSizeRateAndFirstPicture) {
    test::LoopbackServer server("rtsp_server.py", {"--size", "352x288"});
    NetworkCameraConfig config;
    config.url = server.Url("rtsp", "/h264");
    NetworkProbe probe = ProbeNetworkCamera(config, std::chrono::seconds(5));
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.codec, "H.264");
    EXPECT_EQ(probe.width, 352);
    EXPECT_EQ(probe.height, 288);
    EXPECT_NEAR(probe.frameRate, 15, 0.5);
    EXPECT_GT(probe.firstFrameSeconds, 0);
    EXPECT_LT(probe.firstFrameSeconds, 5);

    config.url = "rtsp://127.0.0.1:" + std::to_string(tovrek::test::FreeLoopbackPort()) + "/x";
    probe = ProbeNetworkCamera(config, std::chrono::seconds(2));
    EXPECT_FALSE(probe.ok);
    EXPECT_EQ(probe.error, "connection refused");
}

// An MJPEG stream tells no rate (its reader's 25 frames/s is a default): it is measured from the
// pictures' arrival; a picture server has none.
TEST_F(NetworkCameraTest, ProbeMeasuresAnMjpegStreamsRate) {
    test::LoopbackServer server("http_camera.py", {"--fps", "10"});
    NetworkCameraConfig config;
    config.url = server.Url("http", "/mjpeg");
    NetworkProbe probe = ProbeNetworkCamera(config, std::chrono::seconds(5));
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.codec, "MJPEG");
    EXPECT_NEAR(probe.frameRate, 10, 1.5);

    config.url = server.Url("http", "/snapshot.jpg");
    probe = ProbeNetworkCamera(config, std::chrono::seconds(5));
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.frameRate, 0);

    // What the device learnt offers the measured rate, not 25 frames/s.
    Define(server.Url("http", "/mjpeg"));
    std::string reason;
    ASSERT_TRUE(LearnNetworkCameraFormat(cameras.at(0), &reason)) << reason;
    Chain chain;
    test::FrameRecorder recorder;
    ASSERT_EQ(chain.Build(u"@network:7", &recorder), S_OK);
    chain.Stop();
    EXPECT_NEAR(1e7 / static_cast<double>(chain.format.AvgTimePerFrame), 10, 1.5);
}

// Opening a camera never connects: a camera that does not answer is listed and opened at once in
// VGA, and one that failed to tell its format is not asked again for a while.
TEST_F(NetworkCameraTest, ADeadCameraCostsNoWaitToOpen) {
    test::LoopbackServer silent("tcp_fault_server.py", {"--mode", "silent"});
    Define(silent.Url("rtsp", "/h264"));
    const auto opening = Clock::now();
    ComPtr<IMoniker> moniker = EnumerateVideoDevices().back();
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid()), S_OK);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(test::PinOf(filter.Get(), PINDIR_OUTPUT).As(IID_IAMStreamConfig, &config), S_OK);
    AM_MEDIA_TYPE *type = nullptr;
    ASSERT_EQ(config->GetFormat(&type), S_OK);
    const auto *info = reinterpret_cast<const VIDEOINFOHEADER *>(type->pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, 640);
    EXPECT_EQ(std::abs(info->bmiHeader.biHeight), 480);
    DeleteMediaType(type);
    EXPECT_LT(Clock::now() - opening, std::chrono::milliseconds(500));
    config = nullptr;
    filter = nullptr;

    std::string first;
    const auto learning = Clock::now();
    EXPECT_FALSE(LearnNetworkCameraFormat(cameras.at(0), &first));
    EXPECT_GE(Clock::now() - learning, std::chrono::milliseconds(1900));  // the open limit
    EXPECT_EQ(first, "no answer within 2 s");
    std::string again;
    const auto relearning = Clock::now();
    EXPECT_FALSE(LearnNetworkCameraFormat(cameras.at(0), &again));
    EXPECT_LT(Clock::now() - relearning, std::chrono::milliseconds(100));
    EXPECT_EQ(again, first);
}

}  // namespace

}  // namespace tovrek::media
