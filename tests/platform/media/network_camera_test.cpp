// Network cameras as capture devices, against real servers on loopback: an RTSP server
// (GStreamer's), an HTTP MJPEG and JPEG camera and a server that misbehaves below any protocol.
#include <csignal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/media.h"
#include "platform/media/network_cameras.h"
#include "tests/support/media_support.h"
#include "tests/support/network_servers/loopback_server.h"
#include "tests/support/test_support.h"

using namespace tovrek::media;
using tovrek::testing::FrameRecorder;
using tovrek::testing::LoopbackServer;
using tovrek::testing::PinOf;

namespace {

using Clock = std::chrono::steady_clock;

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
        {"http://cam/a\r\nX: y", "http://cam/a??X: y"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(ShownUrl(test.url), test.shown) << test.url;
    }
}

// What sources say about delivering, and what devices report, as the capture layer hears it.
class Hooks {
public:
    Hooks() {
        MediaSetSourceProblemHook([this](IFilterGraph *, LPCWSTR, bool failing, const char *text) {
            std::lock_guard<std::mutex> guard(lock);
            problems.push_back(std::string(failing ? "failing " : "delivering ") + text);
            said.notify_all();
        });
        MediaSetDeviceErrorHook([this](LPCWSTR, const char *text) {
            std::lock_guard<std::mutex> guard(lock);
            errors.emplace_back(text);
        });
    }
    ~Hooks() {
        MediaSetSourceProblemHook(nullptr);
        MediaSetDeviceErrorHook(nullptr);
    }
    bool WaitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> guard(lock);
        return said.wait_for(guard, limit, [&] { return problems.size() >= count; });
    }
    std::vector<std::string> Problems() {
        std::lock_guard<std::mutex> guard(lock);
        return problems;
    }
    std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> guard(lock);
        return errors;
    }

private:
    std::mutex lock;
    std::condition_variable said;
    std::vector<std::string> problems;
    std::vector<std::string> errors;
};

std::vector<ComPtr<IMoniker>> EnumerateVideoDevices() {
    ComPtr<ICreateDevEnum> devices;
    EXPECT_EQ(MediaCreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, devices.PutVoid()),
              S_OK);
    ComPtr<IEnumMoniker> monikers;
    std::vector<ComPtr<IMoniker>> result;
    if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0) != S_OK) {
        return result;
    }
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.Put(), nullptr) == S_OK) {
        result.push_back(moniker);
    }
    return result;
}

ComPtr<IBaseFilter> Create(const CLSID &id) {
    ComPtr<IBaseFilter> filter;
    EXPECT_EQ(MediaCreateInstance(id, IID_IBaseFilter, filter.PutVoid()), S_OK);
    return filter;
}

// A network camera bound from its moniker, streaming into a recorder through a sample grabber.
struct Chain {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> device;
    ComPtr<IMediaControl> control;
    VIDEOINFOHEADER format{};

    // `rate` 0 keeps the device's own rate.
    HRESULT Build(const std::u16string &displayName, ISampleGrabberCB *callback, int rate = 0) {
        ComPtr<IMoniker> moniker;
        for (ComPtr<IMoniker> &candidate : EnumerateVideoDevices()) {
            LPOLESTR name = nullptr;
            candidate->GetDisplayName(nullptr, nullptr, &name);
            const bool match = name != nullptr && displayName == name;
            CoTaskMemFree(name);
            if (match) {
                moniker = candidate;
            }
        }
        if (!moniker) {
            return VFW_E_NOT_FOUND;
        }
        HRESULT hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, device.PutVoid());
        if (FAILED(hr)) {
            return hr;
        }
        MediaCreateInstance(CLSID_FilterGraph, IID_IGraphBuilder, graph.PutVoid());
        graph->AddFilter(device.Get(), nullptr);
        ComPtr<IPin> output = PinOf(device.Get(), PINDIR_OUTPUT);
        ComPtr<IAMStreamConfig> config;
        EXPECT_EQ(output.As(IID_IAMStreamConfig, &config), S_OK);
        AM_MEDIA_TYPE *type = nullptr;
        EXPECT_EQ(config->GetFormat(&type), S_OK);
        auto *info = reinterpret_cast<VIDEOINFOHEADER *>(type->pbFormat);
        if (rate != 0) {
            info->AvgTimePerFrame = 10000000 / rate;
            EXPECT_EQ(config->SetFormat(type), S_OK);
        }
        format = *info;
        DeleteMediaType(type);
        ComPtr<IBaseFilter> grab = Create(CLSID_SampleGrabber);
        ComPtr<IBaseFilter> nuller = Create(CLSID_NullRenderer);
        graph->AddFilter(grab.Get(), u"Grabber");
        graph->AddFilter(nuller.Get(), u"Nuller");
        ComPtr<ISampleGrabber> grabber;
        grab.As(IID_ISampleGrabber, &grabber);
        hr = graph->Connect(output.Get(), PinOf(grab.Get(), PINDIR_INPUT).Get());
        if (FAILED(hr)) {
            return hr;
        }
        EXPECT_EQ(graph->Connect(PinOf(grab.Get(), PINDIR_OUTPUT).Get(),
                                 PinOf(nuller.Get(), PINDIR_INPUT).Get()),
                  S_OK);
        grabber->SetCallback(callback, 1);
        hr = graph.As(IID_IMediaControl, &control);
        return FAILED(hr) ? hr : control->Run();
    }

    // Stops the graph, which must never wait on the camera for long.
    void Stop() {
        if (!control) {
            return;
        }
        const auto stopping = Clock::now();
        EXPECT_EQ(control->Stop(), S_OK);
        EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(3));
        control = nullptr;
        device = nullptr;
        graph = nullptr;
    }
};

class NetworkCameraTest : public tovrek::testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // Short enough for tests of a few seconds; the back-off keeps its doubling.
        NetworkTimeLimits limits;
        limits.open = std::chrono::milliseconds(2000);
        limits.read = std::chrono::milliseconds(1500);
        limits.noPicture = std::chrono::milliseconds(3000);
        limits.firstRetry = std::chrono::milliseconds(200);
        limits.longestRetry = std::chrono::milliseconds(800);
        SetNetworkTimeLimits(limits);
        SetNetworkCameraSource([this] {
            std::lock_guard<std::mutex> guard(camerasLock);
            return cameras;
        });
    }
    void TearDown() override {
        SetNetworkCameraSource(nullptr);
        EXPECT_EQ(MediaLiveObjectCount(), 0) << "a reference of the media layer was not released";
        IsolatedTest::TearDown();
    }

    // Defines camera 7 on `url`; answers its display name.
    std::u16string Define(const std::string &url, const std::string &user = "",
                          const std::string &password = "", const std::string &transport = "tcp") {
        NetworkCameraConfig config;
        config.number = 7;
        config.name = "Gate";
        config.url = url;
        config.user = user;
        config.password = password;
        config.transport = transport;
        std::lock_guard<std::mutex> guard(camerasLock);
        cameras = {config};
        return u"@network:7";
    }

    std::mutex camerasLock;
    std::vector<NetworkCameraConfig> cameras;
};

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

// Each kind of camera delivers pictures of its stream's size, the right way up, and says nothing
// about failing.
TEST_P(NetworkCameraStream, DeliversPicturesOfTheStreamsSize) {
    const StreamCase &test = GetParam();
    LoopbackServer server(test.script, test.serverArgs);
    Hooks hooks;
    FrameRecorder recorder;
    Chain chain;
    ASSERT_EQ(chain.Build(Define(server.Url(test.scheme, test.path), test.user, test.password,
                                 test.transport),
                          &recorder),
              S_OK);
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
    std::unique_ptr<LoopbackServer> server;
    int port = tovrek::testing::FreeLoopbackPort();
    if (test.script != nullptr) {
        server = std::make_unique<LoopbackServer>(test.script, test.serverArgs);
        port = server->Port();
    }
    const std::string shown =
        std::string(test.scheme) + "://127.0.0.1:" + std::to_string(port) + test.path;
    Hooks hooks;
    FrameRecorder recorder;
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

}  // namespace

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
    LoopbackServer server(test.script, {});
    Hooks hooks;
    FrameRecorder recorder;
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
TEST_F(NetworkCameraTest, ScalesAStreamWhoseSizeChanges) {
    LoopbackServer server("http_camera.py", {});
    Hooks hooks;
    FrameRecorder recorder;
    Chain chain;
    ASSERT_EQ(chain.Build(Define(server.Url("http", "/resize")), &recorder), S_OK);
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
TEST_F(NetworkCameraTest, DeliversAtTheCamerasRateNotTheStreams) {
    LoopbackServer server("http_camera.py", {"--fps", "30"});
    FrameRecorder recorder;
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
TEST_F(NetworkCameraTest, SaysWhenACameraStopsSending) {
    LoopbackServer server("http_camera.py", {});
    Hooks hooks;
    FrameRecorder recorder;
    Chain chain;
    ASSERT_EQ(chain.Build(Define(server.Url("http", "/stall")), &recorder), S_OK);
    ASSERT_TRUE(hooks.WaitFor(1, std::chrono::seconds(10)));
    chain.Stop();
    EXPECT_GE(recorder.Count(), 1u);
    EXPECT_EQ(hooks.Problems().at(0),
              "failing source " + server.Url("http", "/stall") + ": no data for 1.5 s");
}

// Stop ends a connection that is still waiting for the camera at once, not at its time limit.
TEST_F(NetworkCameraTest, StopsAtOnceWhileConnecting) {
    LoopbackServer server("tcp_fault_server.py", {"--mode", "silent"});
    NetworkTimeLimits limits = CurrentNetworkTimeLimits();
    limits.open = std::chrono::milliseconds(200);  // the format probe of the bind
    SetNetworkTimeLimits(limits);
    Hooks hooks;
    FrameRecorder recorder;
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

TEST_F(NetworkCameraTest, ProbeTellsCodecSizeRateAndFirstPicture) {
    LoopbackServer server("rtsp_server.py", {"--size", "352x288"});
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

    config.url = "rtsp://127.0.0.1:" + std::to_string(tovrek::testing::FreeLoopbackPort()) + "/x";
    probe = ProbeNetworkCamera(config, std::chrono::seconds(2));
    EXPECT_FALSE(probe.ok);
    EXPECT_EQ(probe.error, "connection refused");
}

}  // namespace
