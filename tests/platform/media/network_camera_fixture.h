// The fixture of the network camera tests: hooks that hear what sources and devices say, a
// capture chain bound from a display name, and a test that defines one network camera.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/media.h"
#include "platform/media/network_cameras.h"
#include "tests/support/media_support.h"
#include "tests/support/test_support.h"

namespace tovrek::media {

using Clock = std::chrono::steady_clock;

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

inline std::vector<ComPtr<IMoniker>> EnumerateVideoDevices() {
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

inline ComPtr<IBaseFilter> Create(const CLSID &id) {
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
        ComPtr<IPin> output = test::PinOf(device.Get(), PINDIR_OUTPUT);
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
        hr = graph->Connect(output.Get(), test::PinOf(grab.Get(), PINDIR_INPUT).Get());
        if (FAILED(hr)) {
            return hr;
        }
        EXPECT_EQ(graph->Connect(test::PinOf(grab.Get(), PINDIR_OUTPUT).Get(),
                                 test::PinOf(nuller.Get(), PINDIR_INPUT).Get()),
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

class NetworkCameraTest : public tovrek::test::IsolatedTest {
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

}  // namespace tovrek::media
