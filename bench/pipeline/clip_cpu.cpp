// The clip side of the pipeline benchmark: the Y4M clip, and the process CPU one camera spends
// on it with the frame analysis running and paused.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "alarm/motion_detector.h"
#include "bench/pipeline/pipeline.h"
#include "platform/media/media.h"
#include "platform/media/synthetic_cameras.h"
#include "tests/alarm/detector/detector_peer.h"

namespace tovrek::bench {

namespace {

// Writes a Y4M test clip and measures the CPU time the process spends taking a camera's frames
// through a capture graph into a motion detector. MeasureClipCpu registers the clip as a synthetic
// camera and goes through MeasureFirstCameraCpu to MeasureCameraCpu, which does the measuring for
// both. That one finds the device, connects capture, tee, grabber and null renderer, and lets the
// grabber call CountingCallback, which counts frames and forwards them to the detector. The
// measuring thread shares only atomics with the callback: it waits for enough frames, then times
// one window with the detector's ticker on and an equal one with it off.
constexpr int kClipWidth = 640;
constexpr int kClipHeight = 480;
constexpr REFERENCE_TIME kSecond = 10000000;

// Adds user and system time of the whole process, so work on the graph's own threads is counted
// too. Only differences between two calls are meaningful here, and a sleeping thread adds next to
// nothing to them.
double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Hands every frame to the detector and counts those it will analyse (due when they arrive).
// Until the measurement settles it asks for every frame; then it passes the detector's own say,
// so frames the detector would not analyse are skipped at the source as in a camera.
class CountingCallback final : public ISampleGrabberCB, public IFrameDemand {
public:
    // The detector must outlive this object, which keeps a reference to it. If the query leaves
    // detectorDemand null, WantsNextFrame asks for every frame.
    explicit CountingCallback(alarm::MotionDetector &target) : detector(target), peer(target) {
        detector.QueryInterface(IID_IFrameDemand, reinterpret_cast<void **>(&detectorDemand));
    }
    ~CountingCallback() {
        if (detectorDemand != nullptr) {
            detectorDemand->Release();
        }
    }
    HRESULT QueryInterface(REFIID iid, void **object) override {
        if (iid == IID_IFrameDemand) {
            *object = static_cast<IFrameDemand *>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The count is constant because the object lives on the stack of MeasureCameraCpu: a Release
    // never destroys it, and a reference does not keep it alive.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT SampleCB(double, IMediaSample *) override { return S_OK; }
    HRESULT BufferCB(double time, BYTE *buffer, LONG length) override {
        ++arrived;
        // The due state is read before the frame is handed over, so the count reflects the state
        // on arrival and not what the detector makes of it.
        if (peer.HasTicker() && peer.FrameDue() != 0) {
            ++analysed;
        }
        return detector.BufferCB(time, buffer, length);
    }
    BOOL WantsNextFrame() override {
        // Until settled is set the first test decides alone, so the settling loop sees frames
        // arrive whatever the detector wants. Afterwards arrived counts only what still gets
        // through the detector's demand.
        return !settled.load() || detectorDemand == nullptr || detectorDemand->WantsNextFrame();
    }
    // Both counters run from the first frame, settling included; a window's figure is the
    // difference of two readings.
    std::atomic<long> analysed{0};
    std::atomic<long> arrived{0};
    std::atomic<bool> settled{false};

private:
    alarm::MotionDetector &detector;
    alarm::MotionDetectorTestPeer peer;
    IFrameDemand *detectorDemand = nullptr;
};

// Returns the pin at a zero-based index among those of the given direction, or null when there are
// too few.
ComPtr<IPin> PinOf(IBaseFilter *filter, PIN_DIRECTION direction, int index = 0) {
    ComPtr<IEnumPins> pins;
    filter->EnumPins(pins.Put());
    ComPtr<IPin> pin;
    while (pins->Next(1, pin.Put(), nullptr) == S_OK) {
        PIN_DIRECTION found;
        pin->QueryDirection(&found);
        // The index drops only on pins of the right direction, because && skips the decrement for
        // others. With index 1, the first output pin lowers it to 0 and the second is returned.
        if (found == direction && index-- == 0) {
            return pin;
        }
    }
    return nullptr;
}

}  // namespace

bool WriteClip(const std::string &path, int frames) {
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    std::fprintf(out, "YUV4MPEG2 W%d H%d F10:1 Ip A1:1 C420jpeg\n", kClipWidth, kClipHeight);
    std::vector<unsigned char> luma(size_t{kClipWidth} * kClipHeight);
    // 4:2:0 halves both dimensions: 320 x 240 = 76800 bytes per chroma plane, against 307200 for
    // luma.
    std::vector<unsigned char> chroma(size_t{kClipWidth / 2} * (kClipHeight / 2));
    for (int f = 0; f < frames; ++f) {
        // The figure crosses during the middle half of the clip; the rest is still.
        const int figureX = (f - frames / 4) * (kClipWidth + 80) / (frames / 2) - 80;
        // With 40 frames the figure is present from frame 10 to 29. Its left edge starts at -80,
        // just outside the picture, moves 36 pixels a frame and stands at 604 in frame 29.
        const bool present = f >= frames / 4 && f < frames * 3 / 4;
        for (int y = 0; y < kClipHeight; ++y) {
            for (int x = 0; x < kClipWidth; ++x) {
                // The texture stays between 60 and 179, so the figure's 25 is darker than any
                // background pixel.
                unsigned char value = static_cast<unsigned char>(60 + (x / 5 + y / 3) % 120);
                if (present && x >= figureX && x < figureX + 80 && y >= 120 && y < 440) {
                    value = 25;
                }
                luma[size_t(y) * kClipWidth + x] = value;
            }
        }
        for (size_t i = 0; i < chroma.size(); ++i) {
            chroma[i] = static_cast<unsigned char>(128 + (i % 7));
        }
        std::fputs("FRAME\n", out);
        std::fwrite(luma.data(), 1, luma.size(), out);
        // The same plane is written twice, once as Cb and once as Cr, since the format expects
        // both after the luma.
        std::fwrite(chroma.data(), 1, chroma.size(), out);
        std::fwrite(chroma.data(), 1, chroma.size(), out);
    }
    return std::fclose(out) == 0;
}

ClipCpu MeasureClipCpu(const std::string &clipPath, int seconds, int fps) {
    ClipCpu result;
    media::SyntheticCameraConfig config;
    config.friendlyName = "Clip";
    config.width = kClipWidth;
    config.height = kClipHeight;
    // The clip's own pace, as the peer plays it.
    config.frameRate = static_cast<DWORD>(fps);
    config.scene = "file";
    config.path = clipPath;
    // A throwaway renderer tests the clip first, so an unreadable file is reported by name and no
    // camera is registered for it.
    if (!media::SceneRenderer(config).Ok()) {
        result.error = "the synthetic camera cannot read the clip";
        return result;
    }
    WriteSyntheticCamera(0, config);
    // Interval 0 leaves the format alone, so the camera keeps the size and rate configured above.
    return MeasureFirstCameraCpu(seconds, fps, 0);
}

ClipCpu MeasureFirstCameraCpu(int seconds, int fps, REFERENCE_TIME captureInterval) {
    return MeasureCameraCpu(u"", kClipWidth, kClipHeight, seconds, fps, captureInterval);
}

ClipCpu MeasureCameraCpu(const std::u16string &device, int width, int height, int seconds, int fps,
                         REFERENCE_TIME captureInterval) {
    ClipCpu result;
    ComPtr<ICreateDevEnum> devices;
    MediaCreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, devices.PutVoid());
    ComPtr<IEnumMoniker> monikers;
    ComPtr<IMoniker> moniker;
    // CreateClassEnumerator answers S_FALSE, a success code, for an empty category, hence the
    // comparison with S_OK.
    if (devices.Get() == nullptr ||
        devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.Put(), 0) != S_OK) {
        result.error = "no camera found";
        return result;
    }
    while (monikers->Next(1, moniker.Put(), nullptr) == S_OK) {
        if (device.empty()) {
            break;
        }
        LPOLESTR name = nullptr;
        moniker->GetDisplayName(nullptr, nullptr, &name);
        // The comparison has to come before CoTaskMemFree, which releases the string.
        const bool match = name != nullptr && device == name;
        CoTaskMemFree(name);
        if (match) {
            break;
        }
        // Dropping a moniker that did not match lets the null test after the loop mean that no
        // camera was found.
        moniker = nullptr;
    }
    if (moniker.Get() == nullptr) {
        result.error = "no camera found";
        return result;
    }
    ComPtr<IBaseFilter> capture, tee, grab, nuller;
    moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, capture.PutVoid());
    if (capture.Get() != nullptr && captureInterval != 0) {
        // The camera's own rate and size, as the capture graph applies them.
        ComPtr<IAMStreamConfig> config;
        AM_MEDIA_TYPE *format = nullptr;
        if (PinOf(capture.Get(), PINDIR_OUTPUT).As(IID_IAMStreamConfig, &config) != S_OK ||
            config->GetFormat(&format) != S_OK) {
            result.error = "the camera's format cannot be read";
            return result;
        }
        // The format block is edited in place, so everything not set here stays as the device
        // reported it. The interval is in 100 ns units: 333333 is about 30 frames a second.
        auto *header = reinterpret_cast<VIDEOINFOHEADER *>(format->pbFormat);
        header->bmiHeader.biWidth = width;
        header->bmiHeader.biHeight = height;
        header->AvgTimePerFrame = captureInterval;
        const HRESULT set = config->SetFormat(format);
        // GetFormat hands over an allocated media type, so it is freed before the result is
        // examined, on success and refusal alike.
        DeleteMediaType(format);
        if (set != S_OK) {
            result.error = "the camera refused 640x480 at the capture rate";
            return result;
        }
    }
    MediaCreateInstance(CLSID_SmartTee, IID_IBaseFilter, tee.PutVoid());
    MediaCreateInstance(CLSID_SampleGrabber, IID_IBaseFilter, grab.PutVoid());
    MediaCreateInstance(CLSID_NullRenderer, IID_IBaseFilter, nuller.PutVoid());
    ComPtr<IGraphBuilder> graph;
    MediaCreateInstance(CLSID_FilterGraph, IID_IGraphBuilder, graph.PutVoid());
    ComPtr<ISampleGrabber> grabber;
    ComPtr<IMediaControl> control;
    // Creation results are checked together here, including the capture filter bound earlier; a
    // null one skipped the format step.
    if (capture.Get() == nullptr || tee.Get() == nullptr || grab.Get() == nullptr ||
        nuller.Get() == nullptr || graph.Get() == nullptr) {
        result.error = "a filter could not be created";
        return result;
    }
    AM_MEDIA_TYPE type{};
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB24;
    grab.As(IID_ISampleGrabber, &grabber);
    // The accepted type is set before connecting, because the connection is negotiated against it
    // and the detector's frames are to be RGB24.
    grabber->SetMediaType(&type);
    graph->AddFilter(capture.Get(), u"Capture");
    graph->AddFilter(tee.Get(), u"SmartTee");
    graph->AddFilter(grab.Get(), u"Grabber");
    graph->AddFilter(nuller.Get(), u"Nuller");
    // Connections run from source to sink, and the first failure ends the chain. Index 1 takes the
    // tee's second output, which on the DirectShow Smart Tee is the preview pin.
    if (graph->Connect(PinOf(capture.Get(), PINDIR_OUTPUT).Get(),
                       PinOf(tee.Get(), PINDIR_INPUT).Get()) != S_OK ||
        graph->Connect(PinOf(tee.Get(), PINDIR_OUTPUT, 1).Get(),
                       PinOf(grab.Get(), PINDIR_INPUT).Get()) != S_OK ||
        graph->Connect(PinOf(grab.Get(), PINDIR_OUTPUT).Get(),
                       PinOf(nuller.Get(), PINDIR_INPUT).Get()) != S_OK) {
        result.error = "the capture graph did not connect";
        return result;
    }

    alarm::MotionDetector detector;
    detector.SetCameraNumber(1);
    const char *root = std::getenv("TOVREK_BENCH_INSTALL_ROOT");
    detector.PrepareDirectories(root != nullptr ? root : "/tmp/");
    detector.SetMatrixSize(16);
    detector.SetNoiseFactor(4);
    detector.SetDetectFps(static_cast<uint32_t>(fps));
    detector.SetFrameRect(0, 0, width, height);
    CountingCallback callback(detector);
    // The 1 selects BufferCB; SampleCB is only there to complete the interface.
    grabber->SetCallback(&callback, 1);
    graph.As(IID_IMediaControl, &control);
    if (control.Get() == nullptr || control->Run() != S_OK) {
        result.error = "the capture graph did not run";
        return result;
    }

    // Settle first: the file is loaded and converted when the stream starts, which on a busy
    // machine takes more than a second; its CPU must not land in the measured window. Measuring
    // starts once a second's worth of frames has arrived.
    const auto settleLimit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The larger of the two rates decides. With fps 10 and an interval of 333333, 10000000 /
    // 333333 gives 30, so 30 frames are awaited; with interval 0 it is 10.
    while (callback.arrived.load() <
           std::max<long>(fps, captureInterval == 0 ? 0 : kSecond / captureInterval)) {
        if (std::chrono::steady_clock::now() > settleLimit) {
            control->Stop();
            grabber->SetCallback(nullptr, 1);
            result.error = "no frame arrived within 60 s";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The ticker starts before settled hands the choice of frames to the detector. The 300 ms
    // pause keeps the changeover out of the window.
    detector.EnableTicker(1);
    callback.settled = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long analysedBefore = callback.analysed.load();
    const long arrivedBefore = callback.arrived.load();
    double start = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    result.cpuSecondsOn = ProcessCpuSeconds() - start;
    result.analysedFrames = callback.analysed.load() - analysedBefore;
    result.deliveredFrames = callback.arrived.load() - arrivedBefore;

    // Only the ticker stops; the graph keeps running and settled stays true, so the second window
    // holds the cost that remains without analysis. PrintCpu subtracts it: 0.5 s on and 0.3 s
    // paused over 100 frames make 2 ms a frame.
    detector.EnableTicker(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    result.cpuSecondsPaused = ProcessCpuSeconds() - start;

    // The graph was declared before the detector and callback and is destroyed after them, so it
    // is stopped and the callback detached while both still exist.
    control->Stop();
    grabber->SetCallback(nullptr, 1);
    // PrintCpu divides by analysedFrames only when ok is set, so a window without analysed frames
    // must count as a failure.
    result.ok = result.analysedFrames > 0;
    if (!result.ok) {
        result.error = "no frame was analysed";
    }
    return result;
}

}  // namespace tovrek::bench
