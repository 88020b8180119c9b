// Fixture of the V4L2 provider tests: a fake kernel over a node directory of the test's own,
// the device-error lines, and helpers to enumerate, bind and stream devices.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/media.h"
#include "platform/v4l2/device_io.h"
#include "tests/platform/v4l2/fake_v4l2.h"
#include "tests/support/media_support.h"
#include "tests/support/test_support.h"

namespace tovrek::test {

using tovrek::test::FrameRecorder;
using tovrek::test::PinOf;

// Puts a fake kernel under the media layer for one test and offers the steps by which a test
// reaches a device. SetUp installs the fake and an error hook; TearDown checks that nothing was
// left open or unreleased and then takes both away. The free functions follow the path of the
// capture code: ListDevices or Parse gives a moniker, Bind a filter, StreamConfigOf its format
// interface, and CaptureChain joins it all into a graph ready to run. Tests share the fake through
// the member of that name and read device errors with Errors.
class V4l2Test : public tovrek::test::IsolatedTest {
protected:
    // The base class goes first because platformDir is used right after it. The node directory is
    // created and made known before the fake is installed over it.
    void SetUp() override {
        IsolatedTest::SetUp();
        nodeDirectory = platformDir + "/dev";
        ASSERT_EQ(::mkdir(nodeDirectory.c_str(), 0700), 0);
        ASSERT_EQ(v4l2::WriteDeviceDirectory(nodeDirectory), 0);
        fake = std::make_unique<FakeV4l2>(nodeDirectory);
        // The media layer gets a plain pointer; the fixture keeps ownership and has to take the
        // pointer back before it destroys the fake.
        v4l2::SetDeviceIo(fake.get());
        // Each report becomes one line, "device name: text". The lambda holds this, so the hook
        // must be cleared before the fixture goes away. The lock lets a report come from another
        // thread while the test reads the lines.
        MediaSetDeviceErrorHook([this](LPCWSTR device, const char *text) {
            std::lock_guard<std::mutex> guard(errorLock);
            errors.push_back(Narrow(device) + ": " + text);
        });
    }

    // Order matters: the hooks go first, the leak checks run while the fake still exists to be
    // asked, and the media layer lets go of the fake before it is destroyed. Locals of the test
    // body are gone by now, but a derived fixture has to release its own media objects before
    // calling this, as ProviderContract does with fakeDevice.
    void TearDown() override {
        MediaSetDeviceErrorHook(nullptr);
        MediaSetStreamEndHook(nullptr);
        EXPECT_EQ(MediaLiveObjectCount(), 0) << "a reference of the media layer was not released";
        EXPECT_EQ(fake->OpenDescriptors(), 0u) << "a device node was left open";
        v4l2::SetDeviceIo(nullptr);
        fake.reset();
        IsolatedTest::TearDown();
    }

    // Keeps the low byte of each UTF-16 unit, which is exact for the ASCII names and paths used in
    // these tests. Null gives an empty string.
    static std::string Narrow(LPCWSTR text) {
        std::string result;
        for (; text != nullptr && *text != 0; ++text) {
            result.push_back(static_cast<char>(*text));
        }
        return result;
    }

    // Returns a copy made under the lock, so the caller can search it while further errors are
    // being added.
    std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> guard(errorLock);
        return errors;
    }

    std::string nodeDirectory;
    std::unique_ptr<FakeV4l2> fake;

private:
    std::mutex errorLock;
    std::vector<std::string> errors;  // guarded by errorLock
};

// Matches any part of a line, so a test can give the device name and the start of the message
// without the rest.
inline bool ContainsLine(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &line : lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct ListedDevice {
    ComPtr<IMoniker> moniker;
    std::u16string displayName;
    std::u16string friendlyName;
    std::u16string devicePath;
};

// A missing bag, a missing property and a value that is not a string all read as an empty string,
// so a test sees the failure as a wrong value.
inline std::u16string ReadProperty(IMoniker *moniker, const char16_t *name) {
    ComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()))) {
        return u"";
    }
    MediaVariant value;
    MediaVariantInit(&value);
    std::u16string result;
    if (SUCCEEDED(bag->Read(name, &value, nullptr)) && value.vt == MediaVariant::kString) {
        // The text is copied before MediaVariantClear releases the variant's own string.
        result = value.bstrVal;
    }
    MediaVariantClear(&value);
    return result;
}

// The system device enumerator's video input devices, as the capture code lists them.
inline std::vector<ListedDevice> ListDevices() {
    std::vector<ListedDevice> result;
    ComPtr<ICreateDevEnum> enumerator;
    EXPECT_EQ(MediaCreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, enumerator.PutVoid()),
              S_OK);
    ComPtr<IEnumMoniker> monikers;
    // Compared with S_OK rather than tested with FAILED, because DirectShow answers an empty
    // category with S_FALSE, a success code, and gives no enumerator to walk.
    if (enumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0) !=
        S_OK) {
        return result;
    }
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.Put(), nullptr) == S_OK) {
        ListedDevice device;
        device.moniker = moniker;
        // The caller owns the returned name, so it is copied into the entry and then freed.
        LPWSTR name = nullptr;
        EXPECT_EQ(moniker->GetDisplayName(nullptr, nullptr, &name), S_OK);
        device.displayName = name;
        CoTaskMemFree(name);
        device.friendlyName = ReadProperty(moniker.Get(), u"FriendlyName");
        device.devicePath = ReadProperty(moniker.Get(), u"DevicePath");
        result.push_back(device);
    }
    return result;
}

// Needs no device of that name: parsing just makes the moniker, and a missing device shows up when
// it is bound.
inline ComPtr<IMoniker> Parse(const std::u16string &displayName) {
    ComPtr<IBindCtx> context;
    EXPECT_EQ(CreateBindCtx(0, context.Put()), S_OK);
    ComPtr<IMoniker> moniker;
    ULONG eaten = 0;
    EXPECT_EQ(MkParseDisplayName(context.Get(), displayName.c_str(), &eaten, moniker.Put()), S_OK);
    return moniker;
}

// Expects nothing itself, so tests can also use it for binds that must fail; the filter is then
// null and result tells why.
inline ComPtr<IBaseFilter> Bind(IMoniker *moniker, HRESULT *result = nullptr) {
    ComPtr<IBaseFilter> filter;
    HRESULT hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.PutVoid());
    if (result != nullptr) {
        *result = hr;
    }
    return filter;
}

// The format interface belongs to the filter's output pin, not to the filter. Without such a pin
// the test is marked as failed and null is returned.
inline ComPtr<IAMStreamConfig> StreamConfigOf(IBaseFilter *filter) {
    ComPtr<IAMStreamConfig> config;
    ComPtr<IPin> pin = PinOf(filter, PINDIR_OUTPUT);
    EXPECT_TRUE(pin);
    if (pin) {
        EXPECT_EQ(pin.As(IID_IAMStreamConfig, &config), S_OK);
    }
    return config;
}

// SetFormat with a size and frame interval on the capture pin, as the capture code does.
inline HRESULT SetCaptureFormat(IAMStreamConfig *config, LONG width, LONG height,
                                REFERENCE_TIME interval) {
    // Starts from the pin's current format and changes just the size and the interval (100 ns
    // units), so the other fields stay as the pin gave them. The type is freed whether or not
    // SetFormat accepts it.
    AM_MEDIA_TYPE *type = nullptr;
    HRESULT hr = config->GetFormat(&type);
    if (FAILED(hr)) {
        return hr;
    }
    auto *header = reinterpret_cast<VIDEOINFOHEADER *>(type->pbFormat);
    header->bmiHeader.biWidth = width;
    header->bmiHeader.biHeight = height;
    header->AvgTimePerFrame = interval;
    hr = config->SetFormat(type);
    DeleteMediaType(type);
    return hr;
}

// The capture code's chain: device -> Sample Grabber (24-bit RGB, BufferCB) -> Null Renderer.
struct CaptureChain {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> device;
    ComPtr<IMediaControl> control;

    // Returns the first failure of binding, setting the format or connecting the device, so a test
    // can check for it. On success the graph is connected but not running; the caller starts it
    // through control.
    HRESULT Build(IMoniker *moniker, ISampleGrabberCB *callback, LONG width, LONG height) {
        HRESULT hr = S_OK;
        device = Bind(moniker, &hr);
        if (FAILED(hr)) {
            return hr;
        }
        // The size is set before the pins are connected, so that the connection is made with it;
        // 333333 asks for 30 frames per second.
        hr = SetCaptureFormat(StreamConfigOf(device.Get()).Get(), width, height, 333333);
        if (FAILED(hr)) {
            return hr;
        }
        MediaCreateInstance(CLSID_FilterGraph, IID_IGraphBuilder, graph.PutVoid());
        graph->AddFilter(device.Get(), nullptr);
        ComPtr<IBaseFilter> grab;
        ComPtr<IBaseFilter> nuller;
        MediaCreateInstance(CLSID_SampleGrabber, IID_IBaseFilter, grab.PutVoid());
        MediaCreateInstance(CLSID_NullRenderer, IID_IBaseFilter, nuller.PutVoid());
        graph->AddFilter(grab.Get(), u"Grabber");
        graph->AddFilter(nuller.Get(), u"Nuller");
        ComPtr<ISampleGrabber> grabber;
        grab.As(IID_ISampleGrabber, &grabber);
        AM_MEDIA_TYPE type{};
        type.majortype = MEDIATYPE_Video;
        type.subtype = MEDIASUBTYPE_RGB24;
        type.formattype = FORMAT_VideoInfo;
        // Set before Connect, so that the grabber's input takes 24-bit RGB video and nothing else.
        EXPECT_EQ(grabber->SetMediaType(&type), S_OK);
        hr = graph->Connect(PinOf(device.Get(), PINDIR_OUTPUT).Get(),
                            PinOf(grab.Get(), PINDIR_INPUT).Get());
        if (FAILED(hr)) {
            return hr;
        }
        EXPECT_EQ(graph->Connect(PinOf(grab.Get(), PINDIR_OUTPUT).Get(),
                                 PinOf(nuller.Get(), PINDIR_INPUT).Get()),
                  S_OK);
        // The 1 selects BufferCB; 0 would select SampleCB. The callback has to outlive the chain,
        // which is why the contract test declares its recorder before it.
        grabber->SetCallback(callback, 1);
        return graph.As(IID_IMediaControl, &control);
    }
};

}  // namespace tovrek::test
