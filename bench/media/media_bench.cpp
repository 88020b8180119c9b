// Frames per second one core pushes from a 640x480 source through Smart Tee and Sample Grabber
// to a callback that does nothing, beside a plain loop that renders and copies the same frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/media/media.h"
#include "platform/media/synthetic_cameras.h"
#include "platform/media/testing/fake_devices.h"

namespace tovrek::bench {

namespace {

// Measures how fast 640x480 frames get through a capture, tee, grabber and null renderer graph,
// one at a time, against a loop that only renders and copies them. Both benchmarks render inside
// the timed loop with the same scene and frame numbers, so rendering weighs on both and the gap
// between them comes from the graph and its thread handoff. In the graph run the callback's atomic
// counter is the signal back to the pushing loop, which waits for it to move before rendering the
// next frame.
class NothingCallback : public ISampleGrabberCB {
public:
    HRESULT QueryInterface(REFIID, void **object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Constant counts, because the object lives on the benchmark's stack: its scope ends it, and a
    // Release must not delete it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT SampleCB(double, IMediaSample *) override { return S_OK; }
    HRESULT BufferCB(double, BYTE *buffer, LONG) override {
        benchmark::DoNotOptimize(buffer);
        ++frames;
        return S_OK;
    }
    std::atomic<int64_t> frames{0};
};

// The index counts only pins of the wanted direction, since the decrement runs only after the
// direction matches. With index 1 the first output fails the test and lowers it to 0, and the
// second output is returned. Too few pins give null.
ComPtr<IPin> PinOf(IBaseFilter *filter, PIN_DIRECTION direction, int index = 0) {
    ComPtr<IEnumPins> pins;
    filter->EnumPins(pins.Put());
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

// The graph path: frames rendered by the scene renderer, pushed into a fake 640x480 device and
// carried by the streaming thread through tee and grabber.
void BM_GraphToCallback(benchmark::State &state) {
    media::SyntheticCameraConfig config;
    config.width = 640;
    config.height = 480;
    config.scene = "intruder";
    media::SceneRenderer renderer(config);
    media::FakeDeviceSpec blueprint;
    blueprint.formats = {media::VideoFormat{MEDIASUBTYPE_RGB24, 640, 480}};
    auto device = AddFakeDevice(blueprint);
    // Declared outside the block below, so it is destroyed only after the graph's pointers are
    // released.
    NothingCallback callback;
    {
        ComPtr<ICreateDevEnum> devices;
        MediaCreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, devices.PutVoid());
        ComPtr<IEnumMoniker> monikers;
        devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0);
        ComPtr<IMoniker> moniker;
        monikers->Next(1, moniker.Put(), nullptr);
        ComPtr<IBaseFilter> capture, tee, grab, nuller;
        moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, capture.PutVoid());
        MediaCreateInstance(CLSID_SmartTee, IID_IBaseFilter, tee.PutVoid());
        MediaCreateInstance(CLSID_SampleGrabber, IID_IBaseFilter, grab.PutVoid());
        MediaCreateInstance(CLSID_NullRenderer, IID_IBaseFilter, nuller.PutVoid());
        ComPtr<IGraphBuilder> graph;
        MediaCreateInstance(CLSID_FilterGraph, IID_IGraphBuilder, graph.PutVoid());
        graph->AddFilter(capture.Get(), nullptr);
        graph->AddFilter(tee.Get(), u"SmartTee");
        graph->AddFilter(grab.Get(), u"Grabber");
        graph->AddFilter(nuller.Get(), u"Nuller");
        graph->Connect(PinOf(capture.Get(), PINDIR_OUTPUT).Get(),
                       PinOf(tee.Get(), PINDIR_INPUT).Get());
        graph->Connect(PinOf(tee.Get(), PINDIR_OUTPUT, 1).Get(),
                       PinOf(grab.Get(), PINDIR_INPUT).Get());
        graph->Connect(PinOf(grab.Get(), PINDIR_OUTPUT).Get(),
                       PinOf(nuller.Get(), PINDIR_INPUT).Get());
        ComPtr<ISampleGrabber> grabber;
        grab.As(IID_ISampleGrabber, &grabber);
        // The 1 selects BufferCB, the method that counts; with 0 the grabber would call SampleCB
        // and the wait below would not end.
        grabber->SetCallback(&callback, 1);
        ComPtr<IMediaControl> control;
        graph.As(IID_IMediaControl, &control);
        control->Run();
        std::vector<BYTE> frame;
        uint64_t number = 0;
        for (auto _ : state) {
            renderer.Render(static_cast<double>(number) / 30.0, number, &frame);
            ++number;
            // Read before the push: the streaming thread may deliver the frame at once, and a
            // count taken afterwards would already include it, leaving the wait without an end.
            int64_t before = callback.frames.load();
            device->PushFrame(frame);
            while (callback.frames.load() == before) {
            }
        }
        control->Stop();
        grabber->SetCallback(nullptr, 1);
    }
    // Divided by wall time because of UseRealTime: 3000 iterations in 2 s give 1500.
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    media::ResetFakeMedia();
}
BENCHMARK(BM_GraphToCallback)->UseRealTime();

// The same frames rendered and copied once, with no graph.
void BM_RenderAndCopy(benchmark::State &state) {
    media::SyntheticCameraConfig config;
    config.width = 640;
    config.height = 480;
    config.scene = "intruder";
    media::SceneRenderer renderer(config);
    std::vector<BYTE> frame;
    // Three bytes a pixel, 921600 in all; the copy below reads that many, so a rendered frame must
    // not be smaller.
    std::vector<BYTE> copy(640 * 480 * 3);
    uint64_t number = 0;
    for (auto _ : state) {
        renderer.Render(static_cast<double>(number) / 30.0, number, &frame);
        ++number;
        std::memcpy(copy.data(), frame.data(), copy.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderAndCopy)->UseRealTime();

}  // namespace

}  // namespace tovrek::bench

BENCHMARK_MAIN();
