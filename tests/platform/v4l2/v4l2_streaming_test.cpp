// Streaming from V4L2 devices: frames of a webcam in YUYV and MJPEG reaching the grabber
// callback as bottom-up BGR, bad frames, a camera unplugged while streaming, a refused
// STREAMON, and a real camera when the machine has one.
#include <atomic>
#include <thread>

#include "tests/platform/v4l2/v4l2_fixture.h"

namespace tovrek::test {
namespace {

const std::u16string kWebcamName = u"@v4l2:uvcvideo:usb-0000:00:14.0-1";

// Checks the middle of each quadrant; `frame` is bottom-up, so the picture's top half is the
// second half of the rows.
void ExpectQuadrants(const std::vector<BYTE> &frame, LONG width, LONG height, int tolerance) {
    ASSERT_EQ(frame.size(), static_cast<size_t>(width) * height * 3);
    for (int quadrant = 0; quadrant < 4; ++quadrant) {
        const LONG x = (quadrant % 2 == 0) ? width / 4 : width * 3 / 4;
        const LONG pictureRow = (quadrant < 2) ? height / 4 : height * 3 / 4;
        const LONG bitmapRow = height - 1 - pictureRow;
        const BYTE *pixel = frame.data() + (static_cast<size_t>(bitmapRow) * width + x) * 3;
        const Bgr &colour = kQuadrantColours[quadrant];
        SCOPED_TRACE("quadrant " + std::to_string(quadrant));
        EXPECT_NEAR(pixel[0], colour.blue, tolerance);
        EXPECT_NEAR(pixel[1], colour.green, tolerance);
        EXPECT_NEAR(pixel[2], colour.red, tolerance);
    }
}

struct CaptureCase {
    const char *name;
    LONG width;
    LONG height;
    uint32_t cameraFormat;
    int tolerance;
};

class V4l2Capture : public V4l2Test, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(V4l2Capture, FramesReachTheCallbackAsBottomUpBgrAndBadFramesAreDropped) {
    const CaptureCase &test = GetParam();
    fake->AddNode("video0", UsbWebcam());
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(Parse(kWebcamName).Get(), &recorder, test.width, test.height), S_OK);
    ASSERT_EQ(fake->CurrentFormat("video0").pixelformat, test.cameraFormat);
    ASSERT_EQ(chain.control->Run(), S_OK);
    EXPECT_TRUE(fake->Streaming("video0"));

    const bool jpeg = test.cameraFormat == V4L2_PIX_FMT_MJPEG;
    const std::vector<uint8_t> good =
        jpeg ? QuadrantsJpeg(test.width, test.height) : QuadrantsYuyv(test.width, test.height);
    // A buffer the driver flags as broken, and (for MJPEG) a frame that is not a JPEG at all;
    // neither may reach the callback, and the good frame after them must.
    ASSERT_TRUE(fake->DeliverFrame("video0", good, /*error=*/true));
    if (jpeg) {
        ASSERT_TRUE(fake->DeliverFrame("video0", std::vector<uint8_t>(4000, 0x5A)));
    }
    ASSERT_TRUE(fake->DeliverFrame("video0", good));
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(chain.control->Stop(), S_OK);
    ASSERT_EQ(recorder.Count(), 1u);
    ExpectQuadrants(recorder.Frame(0), test.width, test.height, test.tolerance);

    EXPECT_FALSE(fake->Streaming("video0"));
    EXPECT_EQ(fake->MappedBuffers("video0"), 0u);
    EXPECT_EQ(fake->AllocatedBuffers("video0"), 0u);
    if (jpeg) {
        EXPECT_TRUE(ContainsLine(Errors(), "USB 2.0 Camera: a MJPG frame could not be converted"));
    } else {
        EXPECT_TRUE(Errors().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, V4l2Capture,
                         ::testing::Values(CaptureCase{"Yuyv", 320, 240, V4L2_PIX_FMT_YUYV, 12},
                                           CaptureCase{"Mjpeg", 160, 120, V4L2_PIX_FMT_MJPEG, 24}),
                         [](const ::testing::TestParamInfo<CaptureCase> &testCase) {
                             return testCase.param.name;
                         });

// A callback that says whether it will look at the next frame, as the detector does.
class ChoosyRecorder final : public FrameRecorder, public IFrameDemand {
public:
    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (iid == IID_IFrameDemand) {
            *object = static_cast<IFrameDemand *>(this);
            AddRef();
            return S_OK;
        }
        return FrameRecorder::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return FrameRecorder::AddRef(); }
    ULONG Release() override { return FrameRecorder::Release(); }
    BOOL WantsNextFrame() override { return wanted.load() ? TRUE : FALSE; }
    std::atomic<bool> wanted{false};
};

// Frames the callback will not look at go back to the driver undecoded: a frame that is no JPEG
// at all is not even noticed, and with four buffers, eight frames pass only if every one was
// given back. The first frame wanted is decoded and is the only one that arrives.
TEST_F(V4l2Test, FramesNobodyWillLookAtAreGivenBackUndecoded) {
    fake->AddNode("video0", UsbWebcam());
    ChoosyRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(Parse(kWebcamName).Get(), &recorder, 160, 120), S_OK);
    ASSERT_EQ(fake->CurrentFormat("video0").pixelformat, V4L2_PIX_FMT_MJPEG);
    ASSERT_EQ(chain.control->Run(), S_OK);
    const std::vector<uint8_t> good = QuadrantsJpeg(160, 120);
    const std::vector<uint8_t> garbage(4000, 0x5A);
    for (int frame = 0; frame < 8; ++frame) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fake->DeliverFrame("video0", frame % 2 == 0 ? garbage : good)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "frame " << frame;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Every frame so far was taken (and skipped) before the callback starts to want them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fake->DoneFrames("video0") != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    recorder.wanted = true;
    while (!fake->DeliverFrame("video0", good)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(chain.control->Stop(), S_OK);
    ASSERT_EQ(recorder.Count(), 1u);
    ExpectQuadrants(recorder.Frame(0), 160, 120, 24);
    EXPECT_TRUE(Errors().empty()) << Errors().front();
}

TEST_F(V4l2Test, CameraUnpluggedWhileStreamingEndsTheStreamOnceAndLeavesTheList) {
    fake->AddNode("video0", UsbWebcam());
    fake->AddNode("video1", WebcamMetadataNode(UsbWebcam()));
    std::mutex endLock;
    std::condition_variable ended;
    std::vector<std::pair<HRESULT, std::string>> ends;  // guarded by endLock
    MediaSetStreamEndHook([&](IFilterGraph *, HRESULT reason, LPCWSTR device) {
        std::lock_guard<std::mutex> guard(endLock);
        ends.push_back({reason, Narrow(device)});
        ended.notify_all();
    });
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(Parse(kWebcamName).Get(), &recorder, 320, 240), S_OK);
    ASSERT_EQ(chain.control->Run(), S_OK);
    ASSERT_TRUE(fake->DeliverFrame("video0", QuadrantsYuyv(320, 240)));
    ASSERT_TRUE(recorder.WaitFor(1));

    fake->Unplug("video0");
    fake->Unplug("video1");
    {
        std::unique_lock<std::mutex> guard(endLock);
        ASSERT_TRUE(ended.wait_for(guard, std::chrono::seconds(20), [&] { return !ends.empty(); }));
    }
    EXPECT_EQ(chain.control->Stop(), S_OK);
    {
        std::lock_guard<std::mutex> guard(endLock);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].first, VFW_E_DEVICE_LOST);
        EXPECT_EQ(ends[0].second, "USB 2.0 Camera");
    }
    EXPECT_TRUE(Errors().empty()) << "the stream end is the one report of an unplugged camera";
    EXPECT_TRUE(ListDevices().empty());
    chain = CaptureChain{};  // closes the node before the fixture counts open descriptors
}

// A camera that stops answering (no frame, no error, no unplug) is not waited for in silence:
// said once after its limit, and again when it delivers once more.
TEST_F(V4l2Test, CameraThatStopsDeliveringIsSaidOnceAndAgainWhenItResumes) {
    fake->AddNode("video0", UsbWebcam());
    std::mutex lock;
    std::condition_variable said;
    std::vector<std::string> lines;  // guarded by lock
    MediaSetSourceProblemHook([&](IFilterGraph *, LPCWSTR, bool failing, const char *text) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(std::string(failing ? "failing " : "delivering ") + text);
        said.notify_all();
    });
    auto waitForLines = [&](size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return said.wait_for(guard, std::chrono::seconds(20),
                             [&] { return lines.size() >= count; });
    };
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(Parse(kWebcamName).Get(), &recorder, 320, 240), S_OK);
    ASSERT_EQ(chain.control->Run(), S_OK);
    ASSERT_TRUE(fake->DeliverFrame("video0", QuadrantsYuyv(320, 240)));
    ASSERT_TRUE(recorder.WaitFor(1));
    ASSERT_TRUE(waitForLines(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // no second line of it
    ASSERT_TRUE(fake->DeliverFrame("video0", QuadrantsYuyv(320, 240)));
    ASSERT_TRUE(recorder.WaitFor(2));
    ASSERT_TRUE(waitForLines(2));
    EXPECT_EQ(chain.control->Stop(), S_OK);
    MediaSetSourceProblemHook(nullptr);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "failing source USB 2.0 Camera: no frame for 3 s",
                         "delivering source USB 2.0 Camera: delivering frames again"}));
    EXPECT_TRUE(Errors().empty());
    chain = CaptureChain{};
}

TEST_F(V4l2Test, RefusedStreamOnFailsRunReportsWhyAndGivesTheBuffersBack) {
    FakeNodeSpec webcam = UsbWebcam();
    webcam.streamOnError = ENOSPC;  // USB bandwidth already taken by another camera
    fake->AddNode("video0", webcam);
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(Parse(kWebcamName).Get(), &recorder, 640, 480), S_OK);
    EXPECT_TRUE(FAILED(chain.control->Run()));
    chain.control->Stop();
    EXPECT_TRUE(
        ContainsLine(Errors(), "USB 2.0 Camera: VIDIOC_STREAMON failed: No space left on device"));
    EXPECT_FALSE(fake->Streaming("video0"));
    EXPECT_EQ(fake->MappedBuffers("video0"), 0u);
    EXPECT_EQ(fake->AllocatedBuffers("video0"), 0u);
    EXPECT_EQ(recorder.Count(), 0u);
}

// Runs only where a camera is attached: the same path over the kernel's own calls.
TEST_F(V4l2Test, RealCameraDeliversAFrameWhenOneIsPresent) {
    v4l2::SetDeviceIo(nullptr);
    ASSERT_EQ(v4l2::WriteDeviceDirectory("/dev"), 0);
    std::vector<ListedDevice> devices = ListDevices();
    auto real = std::find_if(devices.begin(), devices.end(), [](const ListedDevice &device) {
        return device.displayName.rfind(u"@v4l2:", 0) == 0;
    });
    if (real == devices.end()) {
        GTEST_SKIP() << "no video capture device on this machine";
    }
    FrameRecorder recorder;
    CaptureChain chain;
    ComPtr<IBaseFilter> probe = Bind(real->moniker.Get());
    ASSERT_TRUE(probe);
    AM_MEDIA_TYPE *current = nullptr;
    ASSERT_EQ(StreamConfigOf(probe.Get())->GetFormat(&current), S_OK);
    const auto header = *reinterpret_cast<const VIDEOINFOHEADER *>(current->pbFormat);
    DeleteMediaType(current);
    probe = ComPtr<IBaseFilter>();
    ASSERT_EQ(chain.Build(real->moniker.Get(), &recorder, header.bmiHeader.biWidth,
                          header.bmiHeader.biHeight),
              S_OK);
    ASSERT_EQ(chain.control->Run(), S_OK);
    EXPECT_TRUE(recorder.WaitFor(1));
    chain.control->Stop();
    EXPECT_EQ(recorder.Frame(0).size(),
              static_cast<size_t>(header.bmiHeader.biWidth) * header.bmiHeader.biHeight * 3);
    devices.clear();
    chain = CaptureChain{};
    SetDeviceIo(fake.get());
}

}  // namespace
}  // namespace tovrek::test
