// The media layer: devices and monikers, intelligent connect, upstream search, streaming to the
// grabber callback, stopping, vanishing devices and released references.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/thread_checker.h"
#include "platform/media/media.h"
#include "platform/media/synthetic_cameras.h"
#include "platform/media/testing/fake_devices.h"
#include "tests/support/media_support.h"
#include "tests/support/test_support.h"

namespace tovrek::media {
namespace {

using tovrek::test::FrameRecorder;
using tovrek::test::PinOf;

// The moniker allocates the name and the caller owns it, so it is copied into a string before
// CoTaskMemFree. A null name comes back as an empty string.
std::u16string DisplayNameOf(IMoniker *moniker) {
    LPWSTR name = nullptr;
    EXPECT_EQ(moniker->GetDisplayName(nullptr, nullptr, &name), S_OK);
    std::u16string result = name == nullptr ? u"" : name;
    CoTaskMemFree(name);
    return result;
}

// Returns the devices in the enumerator's order, which is why tests can take at(0) as the device
// they set up.
std::vector<ComPtr<IMoniker>> EnumerateVideoDevices() {
    ComPtr<ICreateDevEnum> devices;
    EXPECT_EQ(MediaCreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, devices.PutVoid()),
              S_OK);
    ComPtr<IEnumMoniker> monikers;
    std::vector<ComPtr<IMoniker>> result;
    // An empty category answers S_FALSE, a success code, and leaves the enumerator null. A FAILED
    // check would let it through to the Next call below.
    if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0) != S_OK) {
        return result;
    }
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.Put(), nullptr) == S_OK) {
        // The vector's copy holds a reference of its own, so the loop can reuse the same pointer
        // for the next device.
        result.push_back(moniker);
    }
    return result;
}

// A failed creation is recorded but does not stop the test, so the returned pointer can be empty
// in a test that has already failed.
ComPtr<IBaseFilter> Create(REFCLSID classId) {
    ComPtr<IBaseFilter> filter;
    EXPECT_EQ(MediaCreateInstance(classId, IID_IBaseFilter, filter.PutVoid()), S_OK);
    return filter;
}

// The capture chain the capture code builds: device -> Smart Tee (preview output) -> Sample
// Grabber (RGB24, BufferCB) -> Null Renderer.
struct CaptureChain {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> device;
    ComPtr<ISampleGrabber> grabber;
    // Filled by the last step of Build, so it stays empty in a fresh chain when Build returns
    // early.
    ComPtr<IMediaControl> control;

    // Returns a failure to bind the device or to connect the tee to the grabber, so a test can
    // expect either one; the other connections are checked in place. The grabber keeps a reference
    // to the callback, so the callback object has to outlive the chain. Tests get this by
    // declaring the recorder before the chain.
    HRESULT Build(IMoniker *moniker, ISampleGrabberCB *callback) {
        HRESULT hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, device.PutVoid());
        if (FAILED(hr)) {
            return hr;
        }
        MediaCreateInstance(CLSID_FilterGraph, IID_IGraphBuilder, graph.PutVoid());
        graph->AddFilter(device.Get(), nullptr);
        ComPtr<IBaseFilter> tee = Create(CLSID_SmartTee);
        ComPtr<IBaseFilter> grab = Create(CLSID_SampleGrabber);
        ComPtr<IBaseFilter> nuller = Create(CLSID_NullRenderer);
        graph->AddFilter(tee.Get(), u"SmartTee");
        graph->AddFilter(grab.Get(), u"Grabber");
        graph->AddFilter(nuller.Get(), u"Nuller");
        grab.As(IID_ISampleGrabber, &grabber);
        // Only the major type, subtype and format type are filled in; size and format block stay
        // zero. Set before connecting, this limits the grabber's input to RGB24, which is what
        // forces a converter in front of it when the device delivers another format.
        AM_MEDIA_TYPE type{};
        type.majortype = MEDIATYPE_Video;
        type.subtype = MEDIASUBTYPE_RGB24;
        type.formattype = FORMAT_VideoInfo;
        EXPECT_EQ(grabber->SetMediaType(&type), S_OK);
        EXPECT_EQ(graph->Connect(PinOf(device.Get(), PINDIR_OUTPUT).Get(),
                                 PinOf(tee.Get(), PINDIR_INPUT).Get()),
                  S_OK);
        // Index 1 picks the tee's second output, the preview one. The RGB24 demand meets the
        // device's format at this connection, so its result goes to the caller instead of being
        // expected to succeed.
        hr = graph->Connect(PinOf(tee.Get(), PINDIR_OUTPUT, 1).Get(),
                            PinOf(grab.Get(), PINDIR_INPUT).Get());
        if (FAILED(hr)) {
            return hr;
        }
        EXPECT_EQ(graph->Connect(PinOf(grab.Get(), PINDIR_OUTPUT).Get(),
                                 PinOf(nuller.Get(), PINDIR_INPUT).Get()),
                  S_OK);
        // The 1 selects BufferCB, which gets the bytes of a frame; 0 would select SampleCB.
        grabber->SetCallback(callback, 1);
        return graph.As(IID_IMediaControl, &control);
    }
};

class MediaTest : public tovrek::test::IsolatedTest {
protected:
    // Runs after the test's locals are destroyed, so a nonzero count means a reference was leaked
    // and not merely still in scope. The stream end hook is removed because a test's hook can
    // capture such locals by reference.
    void TearDown() override {
        ResetFakeMedia();
        MediaSetStreamEndHook(nullptr);
        EXPECT_EQ(MediaLiveObjectCount(), 0) << "a reference of the media layer was not released";
        IsolatedTest::TearDown();
    }
};

TEST_F(MediaTest, EnumeratesSyntheticThenFakeDevicesWithStableNamesThatParseBack) {
    SyntheticCameraConfig porch;
    porch.friendlyName = "Porch";
    // Index 1 is written before index 0, so the expected order below shows that synthetic cameras
    // are listed by index and not by time of writing.
    ASSERT_EQ(WriteSyntheticCamera(1, porch), ERROR_SUCCESS);
    SyntheticCameraConfig hall;
    hall.friendlyName = "Hall";
    ASSERT_EQ(WriteSyntheticCamera(0, hall), ERROR_SUCCESS);
    FakeDeviceSpec nameless;
    // This device fails only when its friendly name is read. It must still be enumerated and keep
    // a display name; the nullptr in expectedFriendly stands for that failure.
    nameless.failures = kFailFriendlyName;
    AddFakeDevice(FakeDeviceSpec{});
    AddFakeDevice(nameless);

    std::vector<ComPtr<IMoniker>> devices = EnumerateVideoDevices();
    ASSERT_EQ(devices.size(), 4u);
    const std::u16string expectedNames[] = {u"@synthetic:0", u"@synthetic:1", u"@fake:1",
                                            u"@fake:2"};
    const char16_t *expectedFriendly[] = {u"Hall", u"Porch", u"Fake Camera", nullptr};
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(DisplayNameOf(devices[i].Get()), expectedNames[i]);
        ComPtr<IPropertyBag> bag;
        ASSERT_EQ(devices[i]->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()),
                  S_OK);
        MediaVariant value;
        // Initialised before Read so that MediaVariantClear below is valid in both branches, even
        // when the read failed and stored no string.
        MediaVariantInit(&value);
        HRESULT hr = bag->Read(u"FriendlyName", &value, nullptr);
        if (expectedFriendly[i] == nullptr) {
            EXPECT_TRUE(FAILED(hr));
        } else {
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(std::u16string(value.bstrVal), expectedFriendly[i]);
        }
        MediaVariantClear(&value);

        ComPtr<IBindCtx> context;
        ASSERT_EQ(CreateBindCtx(0, context.Put()), S_OK);
        ComPtr<IMoniker> parsed;
        ULONG eaten = 0;
        ASSERT_EQ(MkParseDisplayName(context.Get(), expectedNames[i].c_str(), &eaten, parsed.Put()),
                  S_OK);
        // The whole name must be consumed: 12 characters for @synthetic:0 and 7 for @fake:1.
        EXPECT_EQ(eaten, expectedNames[i].size());
        EXPECT_EQ(parsed->IsEqual(devices[i].Get()), S_OK);
        // Comparing with the next device, wrapping from index 3 to 0, shows that IsEqual tells
        // devices apart and does not accept just any moniker.
        EXPECT_EQ(parsed->IsEqual(devices[(i + 1) % devices.size()].Get()), S_FALSE);
    }

    // A name of a device that is gone still parses, but binds to nothing.
    ComPtr<IMoniker> gone;
    // The bind context and the count of consumed characters are optional here: both are passed as
    // null and the parse still succeeds.
    ASSERT_EQ(MkParseDisplayName(nullptr, u"@synthetic:7", nullptr, gone.Put()), S_OK);
    ComPtr<IBaseFilter> filter;
    EXPECT_TRUE(FAILED(gone->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid())));
    EXPECT_TRUE(FAILED(MkParseDisplayName(nullptr, u"not a device", nullptr, gone.Put())));
}

TEST_F(MediaTest, NoDeviceGivesAnEmptyCategory) {
    ComPtr<ICreateDevEnum> devices;
    ASSERT_EQ(MediaCreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, devices.PutVoid()),
              S_OK);
    ComPtr<IEnumMoniker> monikers;
    // The empty category is a success code with a null enumerator, so callers have to compare with
    // S_OK before they use the pointer.
    EXPECT_EQ(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0),
              S_FALSE);
    EXPECT_FALSE(monikers);
}

TEST_F(MediaTest, ConnectInsertsAConverterForAFormatTheGrabberRefuses) {
    FakeDeviceSpec blueprint;
    // YUY2 is not the RGB24 the grabber demands, so the tee's output cannot be joined to the
    // grabber directly.
    blueprint.formats = {VideoFormat{MEDIASUBTYPE_YUY2, 4, 2}};
    std::shared_ptr<FakeDevice> device = AddFakeDevice(blueprint);
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(EnumerateVideoDevices().at(0).Get(), &recorder), S_OK);

    ComPtr<IBaseFilter> converter;
    // Build never adds this filter. Finding it by name proves that Connect inserted it by itself.
    EXPECT_EQ(chain.graph->FindFilterByName(u"Format Converter", converter.Put()), S_OK);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(chain.grabber->GetConnectedMediaType(&connected), S_OK);
    EXPECT_TRUE(connected.subtype == MEDIASUBTYPE_RGB24);
    // The size is checked before the cast, because the format block is only raw bytes of length
    // cbFormat.
    ASSERT_GE(connected.cbFormat, sizeof(VIDEOINFOHEADER));
    auto *info = reinterpret_cast<VIDEOINFOHEADER *>(connected.pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, 4);
    EXPECT_EQ(info->bmiHeader.biHeight, 2);
    EXPECT_EQ(info->bmiHeader.biBitCount, 24);
    // GetConnectedMediaType hands out a format block that the caller owns, so it has to be freed
    // here.
    FreeMediaType(connected);

    EXPECT_FALSE(device->PushFrame({1, 2, 3})) << "a frame of the wrong length is refused";

    // A device format the grabber refuses outright, with no converter either, cannot connect.
    SetGraphFault(GraphFault::kConnectGrabber, E_FAIL);
    FrameRecorder other;
    CaptureChain refused;
    EXPECT_TRUE(FAILED(refused.Build(EnumerateVideoDevices().at(0).Get(), &other)));
}

TEST_F(MediaTest, GrabberReceivesBottomUpBgrFramesFromAPushingDevice) {
    FakeDeviceSpec blueprint;
    blueprint.formats = {VideoFormat{MEDIASUBTYPE_YUY2, 4, 2}};
    std::shared_ptr<FakeDevice> device = AddFakeDevice(blueprint);
    FrameRecorder recorder;
    {
        CaptureChain chain;
        ASSERT_EQ(chain.Build(EnumerateVideoDevices().at(0).Get(), &recorder), S_OK);
        ASSERT_EQ(chain.control->Run(), S_OK);
        // YUY2 packs two pixels into four bytes as Y, U, Y, V, so a row of 4 pixels takes 8 bytes
        // and the frame 16. Luma 16 is black and 235 is white in video range; chroma 128 carries
        // no colour.
        ASSERT_TRUE(device->PushFrame({16, 128, 16, 128, 16, 128, 16, 128,         // top: black
                                       235, 128, 235, 128, 235, 128, 235, 128}));  // white
        ASSERT_TRUE(recorder.WaitFor(1));
        std::vector<BYTE> frame = recorder.Frame(0);
        ASSERT_EQ(frame.size(), 4u * 2u * 3u);
        // A row of 4 RGB24 pixels is 12 bytes and needs no padding, as 12 is a multiple of 4.
        // Bytes 0 to 11 are therefore the bottom row and bytes 12 to 23 the top one.
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(frame[i], 255) << "bottom row first: white, byte " << i;
            EXPECT_EQ(frame[12 + i], 0) << "top row last: black, byte " << i;
        }
        EXPECT_EQ(chain.control->Stop(), S_OK);
        EXPECT_EQ(device->DeliveredFrames(), 1);
    }
    // The chain has left its scope while the recorder and the device still live, so both can be
    // asked whether anything holds on to them.
    EXPECT_EQ(recorder.References(), 0u) << "the grabber releases its callback";
    EXPECT_EQ(device->LiveFilters(), 0);
}

TEST_F(MediaTest, SyntheticStillSceneStreamsInRealTimeWithAKnownPattern) {
    SyntheticCameraConfig config;
    config.width = 64;
    config.height = 48;
    config.frameRate = 30;
    ASSERT_EQ(WriteSyntheticCamera(0, config), ERROR_SUCCESS);
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(EnumerateVideoDevices().at(0).Get(), &recorder), S_OK);
    ASSERT_EQ(chain.control->Run(), S_OK);
    ASSERT_TRUE(recorder.WaitFor(3));
    ASSERT_EQ(chain.control->Stop(), S_OK);
    size_t stopped = recorder.Count();
    // At 30 frames a second, 100 ms is time for about three more frames, enough for a thread that
    // is still streaming to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.Count(), stopped) << "no frame after Stop returned";

    std::vector<BYTE> frame = recorder.Frame(0);
    ASSERT_EQ(frame.size(), 64u * 48u * 3u);
    // Bottom-up: the buffer starts with the grey ramp (black on the left, white on the right)
    // and ends with the top row of colour bars (white first, black last).
    EXPECT_EQ(frame[0], 0);
    // Pixel 63 is the last of the first row; this is its blue byte, at offset 189.
    EXPECT_EQ(frame[63 * 3], 255);
    // With 48 rows stored bottom-up, row 47 of the buffer is the top of the picture. It starts at
    // 47 * 64 * 3 = 9024.
    const size_t topRow = 47u * 64u * 3u;
    EXPECT_EQ(frame[topRow], 255);
    EXPECT_EQ(frame[topRow + 63 * 3 + 2], 0);
    // Yellow bar (blue 0, green 255, red 255) is the second of eight.
    EXPECT_EQ(frame[topRow + 8 * 3 + 0], 0);
    EXPECT_EQ(frame[topRow + 8 * 3 + 1], 255);
    EXPECT_EQ(frame[topRow + 8 * 3 + 2], 255);
}

TEST_F(MediaTest, VanishingDeviceEndsItsStreamOnceAndStopStillReturns) {
    std::shared_ptr<FakeDevice> device = AddFakeDevice(FakeDeviceSpec{});
    std::mutex lock;
    std::vector<HRESULT> ends;
    std::condition_variable ended;
    // The hook may be called off the test's thread, so ends is touched only under the lock and the
    // wait below depends on the notification. Once vanished, the device must cause one call only.
    MediaSetStreamEndHook([&](IFilterGraph *, HRESULT reason, LPCWSTR name) {
        std::lock_guard<std::mutex> guard(lock);
        ends.push_back(reason);
        // Build adds the device filter with a null name, so the name reported here is the device's
        // friendly name.
        EXPECT_EQ(std::u16string(name), u"Fake Camera");
        ended.notify_all();
    });
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(EnumerateVideoDevices().at(0).Get(), &recorder), S_OK);
    ASSERT_EQ(chain.control->Run(), S_OK);
    // A frame of the default fake device takes 320 * 240 * 3 = 230400 bytes.
    std::vector<BYTE> frame(320 * 240 * 3, 7);
    ASSERT_TRUE(device->PushFrame(frame));
    ASSERT_TRUE(recorder.WaitFor(1));
    device->Vanish();
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate also covers an end that was reported before this wait began, whose
        // notification would otherwise be missed.
        ASSERT_TRUE(ended.wait_for(guard, std::chrono::seconds(20), [&] { return !ends.empty(); }));
    }
    // Pushed after the device is gone, so it must not reach the recorder; the count of 1 below
    // checks that.
    device->PushFrame(frame);
    EXPECT_EQ(chain.control->Stop(), S_OK);
    // Taken only after Stop has returned. Holding it during Stop could deadlock if Stop waited for
    // a thread that was itself waiting for this lock in the hook.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(ends, std::vector<HRESULT>{VFW_E_DEVICE_LOST});
    EXPECT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(EnumerateVideoDevices().size(), 0u);
}

TEST_F(MediaTest, FindInterfaceSearchesUpstreamThroughChainedCrossbars) {
    FakeDeviceSpec blueprint;
    FakeCrossbar near;
    // The two crossbars differ in their number of inputs, two for near and one for far. The test
    // uses that below to tell which one a search has returned.
    near.inputs = {FakeCrossbarInput{PhysConn_Video_Composite},
                   FakeCrossbarInput{PhysConn_Video_SVideo, -1, 1}};
    FakeCrossbar far;
    far.inputs = {FakeCrossbarInput{PhysConn_Video_Tuner, -1, -1, true}};
    blueprint.crossbars = {near, far};
    AddFakeDevice(blueprint);
    ComPtr<IBaseFilter> capture;
    ASSERT_EQ(EnumerateVideoDevices().at(0)->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                          capture.PutVoid()),
              S_OK);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(MediaCreateInstance(CLSID_FilterGraph, IID_IGraphBuilder, graph.PutVoid()), S_OK);
    ComPtr<ICaptureGraphBuilder2> builder;
    ASSERT_EQ(MediaCreateInstance(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2,
                                  builder.PutVoid()),
              S_OK);
    ASSERT_EQ(builder->SetFiltergraph(graph.Get()), S_OK);
    ASSERT_EQ(graph->AddFilter(capture.Get(), nullptr), S_OK);

    // The analog input pin tells its category through its property set.
    ComPtr<IPin> analog = PinOf(capture.Get(), PINDIR_INPUT);
    ComPtr<IKsPropertySet> properties;
    ASSERT_EQ(analog.As(IID_IKsPropertySet, &properties), S_OK);
    GUID category{};
    DWORD returned = 0;
    ASSERT_EQ(properties->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                              sizeof(category), &returned),
              S_OK);
    EXPECT_TRUE(category == PIN_CATEGORY_ANALOGVIDEOIN);

    ComPtr<IAMCrossbar> first;
    // The search starts at the capture filter, which is no crossbar itself, and goes upstream to
    // the nearest one. Two inputs identify it as near.
    ASSERT_EQ(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, capture.Get(),
                                     IID_IAMCrossbar, first.PutVoid()),
              S_OK);
    LONG outputs = 0;
    LONG inputs = 0;
    first->get_PinCounts(&outputs, &inputs);
    EXPECT_EQ(inputs, 2);
    ComPtr<IBaseFilter> firstFilter;
    ASSERT_EQ(first.As(IID_IBaseFilter, &firstFilter), S_OK);
    ComPtr<IAMCrossbar> second;
    // Starting from the first crossbar, the search skips the filter it starts from and goes on to
    // the next one up. Returning the start again would give two inputs instead of one.
    ASSERT_EQ(builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, firstFilter.Get(),
                                     IID_IAMCrossbar, second.PutVoid()),
              S_OK);
    second->get_PinCounts(&outputs, &inputs);
    EXPECT_EQ(inputs, 1);
    ComPtr<IAMCrossbar> none;
    // The capture device does offer IAMStreamConfig, as the last search shows. An upstream-only
    // search must still fail, because it does not look at the starting filter.
    EXPECT_TRUE(FAILED(builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, capture.Get(),
                                              IID_IAMStreamConfig, none.PutVoid())));
    EXPECT_FALSE(none);
    ComPtr<IAMStreamConfig> config;
    EXPECT_EQ(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, capture.Get(),
                                     IID_IAMStreamConfig, config.PutVoid()),
              S_OK);
}

// What sources say about delivering, as the capture layer's hook hears it.
class ProblemLog {
public:
    // The hook captures this, so the destructor has to remove it before the members go away.
    // Setting a hook replaces the one before, so only one log can listen at a time. Create it
    // before the graph runs, or the first report can be missed.
    ProblemLog() {
        MediaSetSourceProblemHook([this](IFilterGraph *, LPCWSTR, bool failing, const char *text) {
            std::lock_guard<std::mutex> guard(lock);
            // The prefix records the direction of the change, so one list of strings can check
            // state, text and order together.
            lines.push_back(std::string(failing ? "failing " : "delivering ") + text);
            said.notify_all();
        });
    }
    ~ProblemLog() { MediaSetSourceProblemHook(nullptr); }
    // Waits for at least count lines, counting those already there, and returns false when the
    // limit passes first.
    bool WaitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> guard(lock);
        return said.wait_for(guard, limit, [&] { return lines.size() >= count; });
    }
    // Returns a copy made under the lock, so a test can compare it while sources may still be
    // reporting.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }

private:
    std::mutex lock;
    std::condition_variable said;
    std::vector<std::string> lines;
};

// A 4:2:0 Y4M stream of `frames` grey frames of its header's size; `planeBytes` overrides the
// bytes written per frame.
std::string Y4m(int width, int height, int frames, size_t planeBytes = 0) {
    std::string text = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                       " F10:1 Ip A1:1 C420jpeg\n";
    // 4:2:0 has one luma byte per pixel and two chroma planes of a quarter of the size. A 32x16
    // frame is 512 + 128 + 128 = 768 bytes. The formula fits even sizes only, as odd ones round
    // the chroma planes up.
    const size_t bytes = planeBytes != 0 ? planeBytes : static_cast<size_t>(width) * height * 3 / 2;
    for (int i = 0; i < frames; ++i) {
        // Luma and both chroma planes get the same value 128, so the plane borders do not matter
        // and the picture is a plain grey.
        text += "FRAME\n" + std::string(bytes, '\x80');
    }
    return text;
}

constexpr DWORD kClipWidth = 32;
constexpr DWORD kClipHeight = 16;
// Raw clips hold packed 24-bit pixels: 32 * 16 * 3 = 1536 bytes a frame.
constexpr size_t kRawFrame = kClipWidth * kClipHeight * 3;

class SyntheticClipTest : public MediaTest {
protected:
    // Starts a file camera on `path` streaming into the recorder.
    void StartClip(const std::string &path, FrameRecorder &recorder, CaptureChain &chain) {
        SyntheticCameraConfig config;
        config.width = kClipWidth;
        config.height = kClipHeight;
        config.frameRate = 30;
        config.scene = "file";
        config.path = path;
        // The camera must be written before the enumeration that looks for it. A failed assertion
        // leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(WriteSyntheticCamera(0, config), ERROR_SUCCESS);
        ASSERT_EQ(chain.Build(EnumerateVideoDevices().at(0).Get(), &recorder), S_OK);
        ASSERT_EQ(chain.control->Run(), S_OK);
    }

    // Runs a file camera on `path` until `problems` lines were said (or frames arrived), then
    // stops it, which must not take long whatever the file does.
    void RunClip(const std::string &path, size_t problems, ProblemLog &log,
                 FrameRecorder &recorder) {
        // Local to this helper, so the graph is gone when it returns, while the caller's log and
        // recorder live on to be checked.
        CaptureChain chain;
        ASSERT_NO_FATAL_FAILURE(StartClip(path, recorder, chain));
        if (problems > 0) {
            EXPECT_TRUE(log.WaitFor(problems)) << path;
            // Time for a second report of the same episode to show up, were there one.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else {
            EXPECT_TRUE(recorder.WaitFor(2));
        }
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(chain.control->Stop(), S_OK);
        // Assigning an empty chain releases the graph within the timed span, so tearing it down
        // counts towards the three seconds too.
        chain = CaptureChain{};
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
    }
};

struct ClipCase {
    const char *name;
    const char *file;     // in the test's directory
    std::string content;  // written unless `kind` says otherwise
    enum Kind { kFile, kMissing, kDirectory, kUnreadable } kind;
    // Only the end of the message; the test puts the state and the path, known only at run time,
    // in front of it.
    const char *said;  // after "source <path>: "
};

// Test failures print the parameter through this function, which keeps clip contents of thousands
// of bytes out of the output.
void PrintTo(const ClipCase &test, std::ostream *out) {
    *out << test.name;
}

class SyntheticClipFailure : public SyntheticClipTest,
                             public ::testing::WithParamInterface<ClipCase> {};

// A clip that cannot be played is said once, with why, and not one frame (black or garbage)
// goes downstream as the picture.
TEST_P(SyntheticClipFailure, IsSaidOnceAndDeliversNoFrame) {
    const ClipCase &test = GetParam();
    const std::string path = installRoot + "/" + test.file;
    switch (test.kind) {
        case ClipCase::kFile:
            tovrek::test::WriteFileBytes(path, test.content);
            break;
        case ClipCase::kMissing:
            break;
        case ClipCase::kDirectory:
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            break;
        case ClipCase::kUnreadable:
            // Root passes permission checks, so mode 0 would not keep the file from being opened
            // and the expected failure could not occur.
            if (::geteuid() == 0) {
                GTEST_SKIP() << "root reads every file";
            }
            // The content is one whole valid frame, so the missing permission is the only reason
            // left for the clip to fail.
            tovrek::test::WriteFileBytes(path, std::string(kRawFrame, 'x'));
            ASSERT_EQ(::chmod(path.c_str(), 0), 0);
            break;
    }
    ProblemLog log;
    FrameRecorder recorder;
    RunClip(path, 1, log, recorder);
    // Comparing the whole list checks the text and also that it was said once, since RunClip has
    // waited for a possible second line.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"failing source " + path + ": " + test.said});
    EXPECT_EQ(recorder.Count(), 0u);
}

// The raw cut is 1536 * 5 / 2 = 3840 bytes. A Y4M stream here has a 41-byte header and 6 + 768
// bytes per frame, so two frames end at 1589 and a cut at 2000 falls inside the third. Oversized
// frames hold 3072 bytes where the header promises 768, so grey bytes lie where the second marker
// is expected. Case names become part of the test names and have to be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyntheticClipFailure,
    ::testing::Values(
        ClipCase{"Missing", "gone.raw", "", ClipCase::kMissing,
                 "cannot open: No such file or directory"},
        ClipCase{"Empty", "empty.raw", "", ClipCase::kFile, "empty file"},
        ClipCase{"Directory", "clips", "", ClipCase::kDirectory, "is a directory"},
        ClipCase{"Unreadable", "locked.raw", "", ClipCase::kUnreadable,
                 "cannot open: Permission denied"},
        // Two and a half frames: cut short, or made for another camera size.
        ClipCase{"RawNotWholeFrames", "cut.raw", std::string(kRawFrame * 5 / 2, 'x'),
                 ClipCase::kFile,
                 "3840 bytes are not a whole number of 32x16 frames (1536 bytes each)"},
        ClipCase{"NamedY4mButIsNot", "clip.y4m", std::string(kRawFrame, 'x'), ClipCase::kFile,
                 "not a Y4M stream"},
        ClipCase{"Y4mCutInAFrame", "cut.y4m", Y4m(32, 16, 3).substr(0, 2000), ClipCase::kFile,
                 "truncated Y4M stream: frame 3 is incomplete"},
        // Frames of 64x32 under a 32x16 header: the second marker is not where it belongs.
        ClipCase{"Y4mFramesOfAnotherSize", "lying.y4m", Y4m(32, 16, 2, 64 * 32 * 3 / 2),
                 ClipCase::kFile, "damaged Y4M stream: no FRAME marker before frame 2"},
        ClipCase{"Y4mWithoutFrames", "bare.y4m", Y4m(32, 16, 0), ClipCase::kFile,
                 "Y4M stream without frames"},
        ClipCase{"Y4mNot420", "rgb.y4m", "YUV4MPEG2 W32 H16 C444\nFRAME\n", ClipCase::kFile,
                 "unsupported Y4M stream (4:2:0 of even sizes up to 8192 only)"}),
    [](const ::testing::TestParamInfo<ClipCase> &testCase) { return testCase.param.name; });

TEST_F(SyntheticClipTest, Y4mOfAnotherSizeIsScaledToTheCamerasSize) {
    const std::string path = installRoot + "/big.y4m";
    tovrek::test::WriteFileBytes(path, Y4m(64, 48, 2));
    ProblemLog log;
    FrameRecorder recorder;
    // Zero problems makes RunClip wait for two frames instead of for a report.
    RunClip(path, 0, log, recorder);
    ASSERT_GE(recorder.Count(), 2u);
    EXPECT_EQ(recorder.Frame(0).size(), kRawFrame);
    EXPECT_TRUE(log.Lines().empty());
    // Read for sizes of their own, odd ones too (chroma rows rounded up), the frames are whole
    // and of the stream's grey (Y = U = V = 128 is about 130 in every channel).
    for (const auto &[width, height] : {std::pair<DWORD, DWORD>{64, 48}, {33, 17}, {17, 9}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        // Reads the file directly, without a graph, so sizes other than the camera's can be tried
        // in the same test.
        const ClipFrames clip = ReadClip(path, width, height);
        ASSERT_EQ(clip.frames.size(), 2u) << clip.error;
        ASSERT_EQ(clip.frames[1].size(), static_cast<size_t>(width) * height * 3);
        for (BYTE value : clip.frames[1]) {
            // Video-range luma is stretched to full range: (128 - 16) * 255 / 219 is about 130.4.
            // The tolerance of 3 leaves room for rounding in conversion and scaling.
            ASSERT_NEAR(value, 130, 3);
        }
    }
}

// A FIFO never holds the streaming thread or Stop: without a writer, and with a writer that
// stalls in the middle of a frame, the camera says it gets no data and stops at once.
TEST_F(SyntheticClipTest, FifoWithoutWriterOrWithAStalledOneIsSaidAndStopsAtOnce) {
    const std::string path = installRoot + "/feed.raw";
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open on the
    // streaming thread would hang in the first half of this test.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string said =
        "failing source " + path +
        ": no data for 3 s (a FIFO without a writer, a stalled writer or a hung file system)";
    {
        ProblemLog log;
        FrameRecorder recorder;
        RunClip(path, 1, log, recorder);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{said});
        EXPECT_EQ(recorder.Count(), 0u);
    }
    // This descriptor is also a reader, so the write below works before the camera opens the FIFO,
    // and the bytes stay in the pipe. Kept open, it also denies the camera an end of file: the
    // stream stalls instead of ending.
    const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // RDWR: never waits
    ASSERT_GE(writer, 0);
    // Half a frame is 768 bytes, which fits into the pipe's buffer, so the write does not block.
    ASSERT_EQ(::write(writer, std::string(kRawFrame / 2, 'x').data(), kRawFrame / 2),
              static_cast<ssize_t>(kRawFrame / 2));
    {
        ProblemLog log;
        FrameRecorder recorder;
        RunClip(path, 1, log, recorder);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{said});
        EXPECT_EQ(recorder.Count(), 0u);
    }
    ::close(writer);
}

// A failure episode ends when the clip can be read after all: frames flow and that is said
// too; the retries in between say nothing more.
TEST_F(SyntheticClipTest, ClipThatAppearsLaterEndsTheEpisode) {
    const std::string path = installRoot + "/later.raw";
    ProblemLog log;
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_NO_FATAL_FAILURE(StartClip(path, recorder, chain));
    // The failure must be reported before the file is written, or the first attempt might already
    // find the clip and no episode would begin.
    ASSERT_TRUE(log.WaitFor(1));
    tovrek::test::WriteFileBytes(path, std::string(kRawFrame * 2, '\x40'));
    ASSERT_TRUE(recorder.WaitFor(1));  // the first retry comes after 5 s
    ASSERT_TRUE(log.WaitFor(2));
    EXPECT_EQ(chain.control->Stop(), S_OK);
    // Exactly two lines, one for each change of state. A retry that reported its own failure would
    // add a third.
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "failing source " + path + ": cannot open: No such file or directory",
                  "delivering source " + path + ": delivering frames again"}));
    // Raw frames pass through unchanged. All bytes are alike, so the check holds whichever way the
    // rows run.
    EXPECT_EQ(recorder.Frame(0), std::vector<BYTE>(kRawFrame, 0x40));
}

TEST_F(MediaTest, UnknownSceneIsSaidAndDeliversNoFrame) {
    SyntheticCameraConfig config;
    config.scene = "fireworks";
    ASSERT_EQ(WriteSyntheticCamera(0, config), ERROR_SUCCESS);
    ProblemLog log;
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(EnumerateVideoDevices().at(0).Get(), &recorder), S_OK);
    ASSERT_EQ(chain.control->Run(), S_OK);
    ASSERT_TRUE(log.WaitFor(1));
    // Leaves time for a stray frame or a repeated report to arrive before the exact checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(chain.control->Stop(), S_OK);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"failing source @synthetic:0: unknown scene \"fireworks\""});
    EXPECT_EQ(recorder.Count(), 0u);
}

// A receiver that blocks holds the streaming thread; Stop still returns after its limit, says
// so, and that graph refuses to run again. The thread ends when the receiver lets go.
TEST_F(MediaTest, StopGivesUpOnAStreamingThreadThatDoesNotEnd) {
    class BlockingRecorder : public FrameRecorder {
    public:
        HRESULT BufferCB(double time, BYTE *buffer, LONG length) override {
            // Recorded before blocking, so WaitFor(1) in the test returns once the streaming
            // thread is about to be held in this callback.
            FrameRecorder::BufferCB(time, buffer, length);
            std::unique_lock<std::mutex> guard(gate);
            // The flag is the condition, not the notification, so a callback that comes after Open
            // does not block at all.
            opened.wait(guard, [&] { return open; });
            return S_OK;
        }
        void Open() {
            std::lock_guard<std::mutex> guard(gate);
            open = true;
            opened.notify_all();
        }

    private:
        std::mutex gate;
        std::condition_variable opened;
        bool open = false;
    };
    std::shared_ptr<FakeDevice> device = AddFakeDevice(FakeDeviceSpec{});
    ProblemLog log;
    BlockingRecorder recorder;
    // The setter returns the limit it replaces, which is put back at the end so that later tests
    // do not run with 300 ms.
    const auto previous = MediaSetStreamStopLimit(std::chrono::milliseconds(300));
    {
        CaptureChain chain;
        ASSERT_EQ(chain.Build(EnumerateVideoDevices().at(0).Get(), &recorder), S_OK);
        ASSERT_EQ(chain.control->Run(), S_OK);
        ASSERT_TRUE(device->PushFrame(std::vector<BYTE>(320 * 240 * 3, 7)));
        ASSERT_TRUE(recorder.WaitFor(1));
        const auto stopping = std::chrono::steady_clock::now();
        // Stop reports success even though the thread is left behind; only the log and the refused
        // Run below tell the difference.
        EXPECT_EQ(chain.control->Stop(), S_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{
                      "failing streaming thread did not stop within 300 ms; left behind"});
        EXPECT_EQ(chain.control->Run(), E_UNEXPECTED);
        recorder.Open();
        // Open only lets the callback return; the thread ends some time later. Run is therefore
        // tried every 50 ms, for up to 20 s, until it stops answering E_UNEXPECTED.
        HRESULT again = E_UNEXPECTED;
        tovrek::test::Eventually(
            [&] {
                again = chain.control->Run();
                return again != E_UNEXPECTED;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(50));
        EXPECT_EQ(again, S_OK) << "the graph runs again once the thread has ended";
        EXPECT_EQ(chain.control->Stop(), S_OK);
    }
    MediaSetStreamStopLimit(previous);
    // One frame was pushed, so the restarted graph must not have delivered it a second time.
    EXPECT_EQ(recorder.Count(), 1u);
}

// A graph is built, run and stopped on the thread that made it; a call from another thread
// would race the filter list, so the checking builds stop at the first one.
class MediaDeathTest : public MediaTest {};

TEST_F(MediaDeathTest, BuildingAGraphOffTheThreadThatMadeItIsReportedAndStops) {
    if (!TOVREK_THREAD_CHECKS_ON) {
        GTEST_SKIP() << "thread checks are compiled out in this build (NDEBUG without "
                        "TOVREK_THREAD_CHECKS)";
    }
    // The threadsafe style starts the test program anew for each death check instead of only
    // forking, which matters when other threads may exist in the process. The child runs this test
    // from its start up to the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(MediaCreateInstance(CLSID_FilterGraph, IID_IGraphBuilder, graph.PutVoid()), S_OK);
    ComPtr<IBaseFilter> renderer = Create(CLSID_NullRenderer);
    ASSERT_EQ(graph->AddFilter(renderer.Get(), u"Nuller"), S_OK);
    // The statement runs in the child process, where the failed check ends the program. The graph
    // of the parent is untouched and still holds the renderer, so the last line can remove it.
    EXPECT_DEATH(std::thread([&] { graph->RemoveFilter(renderer.Get()); }).join(),
                 "thread check failed: RemoveFilter called off its owner's thread");
    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph.As(IID_IMediaControl, &control), S_OK);
    // IMediaControl comes from the same graph object, so the owner's thread is checked through
    // this interface as well.
    EXPECT_DEATH(std::thread([&] { control->Run(); }).join(),
                 "thread check failed: Run called off its owner's thread");
    EXPECT_EQ(graph->RemoveFilter(renderer.Get()), S_OK) << "its own thread builds on";
}

}  // namespace
}  // namespace tovrek::media
