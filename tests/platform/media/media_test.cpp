// The media layer: devices and monikers, intelligent connect, upstream search, streaming to the
// grabber callback, stopping, vanishing devices and released references.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/media/fake_devices.h"
#include "platform/media/media.h"
#include "platform/media/synthetic_cameras.h"
#include "tests/support/test_support.h"

using namespace tovrek::media;

namespace {

// Records the frames handed to BufferCB (streaming thread) for the test thread.
class FrameRecorder : public ISampleGrabberCB {
public:
    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (iid == IID_IUnknown || iid == IID_ISampleGrabberCB) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT SampleCB(double, IMediaSample *) override { return S_OK; }
    HRESULT BufferCB(double, BYTE *buffer, LONG length) override {
        std::lock_guard<std::mutex> guard(lock);
        frames.emplace_back(buffer, buffer + length);
        arrived.notify_all();
        return S_OK;
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, std::chrono::seconds(20),
                                [&] { return frames.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return frames.size();
    }
    std::vector<BYTE> Frame(size_t index) {
        std::lock_guard<std::mutex> guard(lock);
        return frames.at(index);
    }
    std::atomic<ULONG> refs{0};

private:
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::vector<BYTE>> frames;
};

std::u16string DisplayNameOf(IMoniker *moniker) {
    LPWSTR name = nullptr;
    EXPECT_EQ(moniker->GetDisplayName(nullptr, nullptr, &name), S_OK);
    std::u16string result = name == nullptr ? u"" : name;
    CoTaskMemFree(name);
    return result;
}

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

ComPtr<IPin> PinOf(IBaseFilter *filter, PIN_DIRECTION direction, int index = 0) {
    ComPtr<IEnumPins> pins;
    EXPECT_EQ(filter->EnumPins(pins.Put()), S_OK);
    ComPtr<IPin> pin;
    while (pins->Next(1, pin.Put(), nullptr) == S_OK) {
        PIN_DIRECTION found;
        pin->QueryDirection(&found);
        if (found == direction && index-- == 0) {
            return pin;
        }
    }
    return nullptr;
}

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
    ComPtr<IMediaControl> control;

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
        AM_MEDIA_TYPE type{};
        type.majortype = MEDIATYPE_Video;
        type.subtype = MEDIASUBTYPE_RGB24;
        type.formattype = FORMAT_VideoInfo;
        EXPECT_EQ(grabber->SetMediaType(&type), S_OK);
        EXPECT_EQ(graph->Connect(PinOf(device.Get(), PINDIR_OUTPUT).Get(),
                                 PinOf(tee.Get(), PINDIR_INPUT).Get()),
                  S_OK);
        hr = graph->Connect(PinOf(tee.Get(), PINDIR_OUTPUT, 1).Get(),
                            PinOf(grab.Get(), PINDIR_INPUT).Get());
        if (FAILED(hr)) {
            return hr;
        }
        EXPECT_EQ(graph->Connect(PinOf(grab.Get(), PINDIR_OUTPUT).Get(),
                                 PinOf(nuller.Get(), PINDIR_INPUT).Get()),
                  S_OK);
        grabber->SetCallback(callback, 1);
        return graph.As(IID_IMediaControl, &control);
    }
};

class MediaTest : public tovrek::testing::IsolatedTest {
protected:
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
    ASSERT_EQ(WriteSyntheticCamera(1, porch), ERROR_SUCCESS);
    SyntheticCameraConfig hall;
    hall.friendlyName = "Hall";
    ASSERT_EQ(WriteSyntheticCamera(0, hall), ERROR_SUCCESS);
    FakeDeviceSpec nameless;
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
        EXPECT_EQ(eaten, expectedNames[i].size());
        EXPECT_EQ(parsed->IsEqual(devices[i].Get()), S_OK);
        EXPECT_EQ(parsed->IsEqual(devices[(i + 1) % devices.size()].Get()), S_FALSE);
    }

    // A name of a device that is gone still parses, but binds to nothing.
    ComPtr<IMoniker> gone;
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
    EXPECT_EQ(devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0),
              S_FALSE);
    EXPECT_FALSE(monikers);
}

TEST_F(MediaTest, ConnectInsertsAConverterForAFormatTheGrabberRefuses) {
    FakeDeviceSpec blueprint;
    blueprint.formats = {VideoFormat{MEDIASUBTYPE_YUY2, 4, 2}};
    std::shared_ptr<FakeDevice> device = AddFakeDevice(blueprint);
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(EnumerateVideoDevices().at(0).Get(), &recorder), S_OK);

    ComPtr<IBaseFilter> converter;
    EXPECT_EQ(chain.graph->FindFilterByName(u"Format Converter", converter.Put()), S_OK);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(chain.grabber->GetConnectedMediaType(&connected), S_OK);
    EXPECT_TRUE(connected.subtype == MEDIASUBTYPE_RGB24);
    ASSERT_GE(connected.cbFormat, sizeof(VIDEOINFOHEADER));
    auto *info = reinterpret_cast<VIDEOINFOHEADER *>(connected.pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, 4);
    EXPECT_EQ(info->bmiHeader.biHeight, 2);
    EXPECT_EQ(info->bmiHeader.biBitCount, 24);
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
        ASSERT_TRUE(device->PushFrame({16, 128, 16, 128, 16, 128, 16, 128,         // top: black
                                       235, 128, 235, 128, 235, 128, 235, 128}));  // white
        ASSERT_TRUE(recorder.WaitFor(1));
        std::vector<BYTE> frame = recorder.Frame(0);
        ASSERT_EQ(frame.size(), 4u * 2u * 3u);
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(frame[i], 255) << "bottom row first: white, byte " << i;
            EXPECT_EQ(frame[12 + i], 0) << "top row last: black, byte " << i;
        }
        EXPECT_EQ(chain.control->Stop(), S_OK);
        EXPECT_EQ(device->DeliveredFrames(), 1);
    }
    EXPECT_EQ(recorder.refs.load(), 0u) << "the grabber releases its callback";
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
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.Count(), stopped) << "no frame after Stop returned";

    std::vector<BYTE> frame = recorder.Frame(0);
    ASSERT_EQ(frame.size(), 64u * 48u * 3u);
    // Bottom-up: the buffer starts with the grey ramp (black on the left, white on the right)
    // and ends with the top row of colour bars (white first, black last).
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[63 * 3], 255);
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
    MediaSetStreamEndHook([&](IFilterGraph *, HRESULT reason, LPCWSTR name) {
        std::lock_guard<std::mutex> guard(lock);
        ends.push_back(reason);
        EXPECT_EQ(std::u16string(name), u"Fake Camera");
        ended.notify_all();
    });
    FrameRecorder recorder;
    CaptureChain chain;
    ASSERT_EQ(chain.Build(EnumerateVideoDevices().at(0).Get(), &recorder), S_OK);
    ASSERT_EQ(chain.control->Run(), S_OK);
    std::vector<BYTE> frame(320 * 240 * 3, 7);
    ASSERT_TRUE(device->PushFrame(frame));
    ASSERT_TRUE(recorder.WaitFor(1));
    device->Vanish();
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(ended.wait_for(guard, std::chrono::seconds(20), [&] { return !ends.empty(); }));
    }
    device->PushFrame(frame);
    EXPECT_EQ(chain.control->Stop(), S_OK);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(ends, std::vector<HRESULT>{VFW_E_DEVICE_LOST});
    EXPECT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(EnumerateVideoDevices().size(), 0u);
}

TEST_F(MediaTest, FindInterfaceSearchesUpstreamThroughChainedCrossbars) {
    FakeDeviceSpec blueprint;
    FakeCrossbar near;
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
    ASSERT_EQ(builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, firstFilter.Get(),
                                     IID_IAMCrossbar, second.PutVoid()),
              S_OK);
    second->get_PinCounts(&outputs, &inputs);
    EXPECT_EQ(inputs, 1);
    ComPtr<IAMCrossbar> none;
    EXPECT_TRUE(FAILED(builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, capture.Get(),
                                              IID_IAMStreamConfig, none.PutVoid())));
    EXPECT_FALSE(none);
    ComPtr<IAMStreamConfig> config;
    EXPECT_EQ(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, capture.Get(),
                                     IID_IAMStreamConfig, config.PutVoid()),
              S_OK);
}

}  // namespace
