// The capture graph: base and stream stages, running and stopping, the frame-size notice and
// the error reports of the capture path.
#include "capture/capture_graph.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <string>

#include "alarm/logs.h"
#include "alarm/motion_detector.h"
#include "capture/ansi_text.h"
#include "capture/media_helpers.h"
#include "capture/windows_format.h"
#include "platform/base/mutex.h"
#include "platform/windowing/windowing.h"

namespace tovrek::capture {

namespace {

// Longest display name handed to the moniker parser, in UTF-16 units.
constexpr size_t kMaxDisplayNameUnits = 1024;
// The frame-size notice to the preview window.
constexpr ULONG_PTR kFrameSizeNotice = 0x800C;
constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;
// Buffer sizes of the driver description line, in bytes.
constexpr int kVersionBytes = 40;
constexpr int kDescriptionBytes = 80;

// Which camera a running graph belongs to, so that what its streaming thread reports names
// the camera ("Cam0: ..."), the form the host's status picks up. Two cameras may use devices of
// the same name, so the graph, not the device, tells them apart.
platform::Mutex runningCamerasLock;
std::map<const IFilterGraph *, uint32_t> runningCameras GUARDED_BY(runningCamerasLock);

void NoteRunningCamera(const IFilterGraph *graph, uint32_t camera) {
    platform::MutexLocker guard(runningCamerasLock);
    runningCameras[graph] = camera;
}

void ForgetRunningCamera(const IFilterGraph *graph) {
    platform::MutexLocker guard(runningCamerasLock);
    runningCameras.erase(graph);
}

// "Cam<number>: " for a graph of a camera, else empty.
std::string CameraPrefix(const IFilterGraph *graph) {
    platform::MutexLocker guard(runningCamerasLock);
    auto found = runningCameras.find(graph);
    return found == runningCameras.end() ? std::string()
                                         : "Cam" + std::to_string(found->second) + ": ";
}

// Device names and clip paths come from devices and users: a control character in them must
// not make a line of its own or look like another camera's.
std::string Printable(const std::string &text) {
    std::string result;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            result += escaped;
        } else {
            result.push_back(static_cast<char>(c));
        }
    }
    return result;
}

// The stream of a running device ended on its own: the device was unplugged or failed. Runs on
// the streaming thread once per ended stream; the graph stays "running" until it is stopped,
// so only the log learns of it here.
void ReportLostDevice(IFilterGraph *graph, HRESULT reason, LPCWSTR deviceName) {
    const std::string name = Printable(WideToAnsi(deviceName));
    const std::string prefix = CameraPrefix(graph);
    CaptureGraph::ReportCaptureError(
        "%sError %x: Video capture device %s stopped delivering frames", prefix.c_str(), reason,
        name.c_str());
}

// A device problem that ends nothing by itself (a refused ioctl, a frame it cannot convert)
// still belongs in the error log, named after the device.
void ReportDeviceProblem(LPCWSTR deviceName, const char *text) {
    const std::string name = Printable(WideToAnsi(deviceName));
    CaptureGraph::ReportCaptureError("Video capture device %s: %s", name.c_str(),
                                     Printable(text).c_str());
}

// A running source that cannot deliver (or delivers again), once per episode, named after its
// camera; a graph that is no camera's is named after its device.
void ReportSourceProblem(IFilterGraph *graph, LPCWSTR deviceName, bool /*failing*/,
                         const char *text) {
    std::string prefix = CameraPrefix(graph);
    if (prefix.empty()) {
        prefix = "Video capture device " + Printable(WideToAnsi(deviceName)) + ": ";
    }
    CaptureGraph::ReportCaptureError("%s%s", prefix.c_str(), Printable(text).c_str());
}

}  // namespace

CaptureGraph::CaptureGraph(CaptureCameraLink &cameraLink, alarm::MotionDetector &frameDetector)
    : camera(cameraLink), detector(frameDetector) {}

CaptureGraph::~CaptureGraph() {
    StopGraph();
    TearDownStream();
    ReleaseBase();
    selectedDevice.Reset();
    for (ComPtr<IMoniker> &slot : deviceTable) {
        slot.Reset();
    }
}

IMoniker *CaptureGraph::DeviceSlot(int slot) const {
    if (slot < 0 || slot >= kDeviceSlots) {
        return nullptr;
    }
    return deviceTable[static_cast<size_t>(slot)].Get();
}

int CaptureGraph::ReportCaptureError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatWindowsMessage(format, args);
    va_end(args);
    alarm::ErrorLog().Write(text.c_str());
    return 0;
}

void CaptureGraph::SelectDeviceByName(const char *displayName) {
    TOVREK_CHECK_THREAD(cameraThread);
    const std::u16string wideName =
        AnsiToWide(displayName != nullptr ? displayName : "", kMaxDisplayNameUnits);
    ComPtr<IMoniker> parsed;
    {
        ComPtr<IBindCtx> context;
        if (SUCCEEDED(CreateBindCtx(0, context.Put())) && context) {
            ULONG eaten = 0;
            if (FAILED(MkParseDisplayName(context.Get(), wideName.c_str(), &eaten, parsed.Put()))) {
                parsed.Reset();
            }
        }
    }
    if (parsed) {
        for (const ComPtr<IMoniker> &slot : deviceTable) {
            if (slot && parsed->IsEqual(slot.Get()) == S_OK) {
                UseDevice(parsed.Get());
                return;
            }
        }
    }
    // The stored count, not the table: a settings record loaded after the enumeration decides
    // whether the first device stands in for a missing one.
    if (camera.GetDeviceCount() > 0 && deviceTable[0]) {
        UseDevice(deviceTable[0].Get());
    }
}

void CaptureGraph::UseDevice(IMoniker *moniker) {
    TOVREK_CHECK_THREAD(cameraThread);
    // Identity, not IsEqual: a freshly parsed moniker is a new object, so selecting by name
    // always rebuilds.
    if (moniker != selectedDevice.Get()) {
        selectedDevice = ComPtr<IMoniker>(moniker);
        if (running) {
            StopGraph();
        }
        if (built) {
            TearDownStream();
        }
        ReleaseBase();
        if (!BuildBase()) {
            camera.SetEnabled(0);
            return;
        }
        if ((previewWanted || detectWanted) && BuildStream()) {
            RunGraph();
        }
        ProbeDialogs();
    }
    ReportDriverDescription();
}

void CaptureGraph::ReportDriverDescription() {
    if (!compression) {
        return;
    }
    WCHAR version[kVersionBytes / sizeof(WCHAR)] = {};
    WCHAR description[kDescriptionBytes / sizeof(WCHAR)] = {};
    int versionBytes = kVersionBytes;
    int descriptionBytes = kDescriptionBytes;
    const HRESULT result = compression->GetInfo(
        version, &versionBytes, description, &descriptionBytes, nullptr, nullptr, nullptr, nullptr);
    // A driver may fill a buffer to the brim; the texts end inside their buffers regardless.
    version[std::size(version) - 1] = 0;
    description[std::size(description) - 1] = 0;
    if (result == S_OK && version[0] != 0 && description[0] != 0) {
        const std::string versionText = WideToAnsi(version);
        const std::string descriptionText = WideToAnsi(description);
        ReportCaptureError("%s - %s", descriptionText.c_str(), versionText.c_str());
    }
}

bool CaptureGraph::BuildBase() {
    TOVREK_CHECK_THREAD(cameraThread);
    if (!builder) {
        if (FAILED(CreateMediaObject(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2,
                                     &builder)) ||
            !builder) {
            builder.Reset();
            ReportCaptureError("Cannot instantiate graph builder");
            return false;
        }
    }
    HRESULT bindResult = 0;
    if (selectedDevice) {
        bindResult = selectedDevice->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                                  captureFilter.PutVoid());
    }
    if (!captureFilter) {
        ReportCaptureError("Error %x: Cannot create video capture filter", bindResult);
        ReleaseBase();
        return false;
    }
    if (FAILED(CreateMediaObject(CLSID_FilterGraph, IID_IGraphBuilder, &graph)) || !graph) {
        graph.Reset();
        ReportCaptureError("Cannot instantiate filtergraph");
        ReleaseBase();
        return false;
    }
    if (builder->SetFiltergraph(graph.Get()) != S_OK) {
        ReportCaptureError("Cannot give graph to builder");
        ReleaseBase();
        return false;
    }
    const HRESULT addResult = graph->AddFilter(captureFilter.Get(), nullptr);
    if (addResult != S_OK) {
        ReportCaptureError("Error %x: Cannot add KORVA to filtergraph", addResult);
        ReleaseBase();
        return false;
    }

    FindOnCapturePin(builder.Get(), captureFilter.Get(), IID_IAMVideoCompression, &compression);
    const HRESULT configResult =
        FindOnCapturePin(builder.Get(), captureFilter.Get(), IID_IAMStreamConfig, &streamConfig);
    if (!streamConfig) {
        ReportCaptureError("Error %x: Cannot find VCapture:IAMStreamConfig", configResult);
    }
    if (builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, captureFilter.Get(),
                               IID_IAMVfwCaptureDialogs, vfwDialogs.PutVoid()) != S_OK) {
        vfwDialogs.Reset();
    }

    // The router starts at the first analog video input pin: the crossbars sit upstream of it.
    if (ComPtr<IPin> analogIn = FindAnalogVideoInputPin(captureFilter.Get())) {
        router = std::make_unique<CrossbarRouter>(analogIn.Get());
        router->GetInputCount(&inputCount);
    }
    return true;
}

bool CaptureGraph::BuildStream() {
    TOVREK_CHECK_THREAD(cameraThread);
    if (built) {
        return true;
    }
    if (!captureFilter || !graph) {
        return false;
    }
    // Pins are taken in enumeration order: a pin named "capture", else one named "preview",
    // else the first output pin.
    ComPtr<IPin> capturePin;
    ComPtr<IPin> previewPin;
    {
        ComPtr<IEnumPins> pins;
        if (SUCCEEDED(captureFilter->EnumPins(pins.Put())) && pins) {
            pins->Reset();
            for (;;) {
                ComPtr<IPin> pin;
                ULONG fetched = 0;
                if (pins->Next(1, pin.Put(), &fetched) != S_OK || !pin) {
                    break;
                }
                const std::string name = AsciiLower(PinName(pin.Get()));
                if (name == "capture") {
                    capturePin = pin;
                    break;
                }
                if (name == "preview" && !previewPin) {
                    previewPin = pin;
                }
            }
        }
    }
    if (!capturePin) {
        capturePin = previewPin ? previewPin : FirstPin(captureFilter.Get(), PINDIR_OUTPUT);
    }
    if (!BuildStreamFrom(capturePin.Get())) {
        DiscardPartialStream();
        return false;
    }
    built = 1;
    return true;
}

bool CaptureGraph::BuildStreamFrom(IPin *capturePin) {
    if (FAILED(CreateMediaObject(CLSID_VideoRenderer, IID_IBaseFilter, &probeRenderer)) ||
        !probeRenderer) {
        probeRenderer.Reset();
        ReportCaptureError("Could not create VideoRenderer");
        return false;
    }
    graph->AddFilter(probeRenderer.Get(), u"testwin");
    ComPtr<IPin> rendererInput = FirstPin(probeRenderer.Get(), PINDIR_INPUT);
    // Intelligent connect may insert decoders; they stay and go on to feed the Smart Tee.
    graph->Connect(capturePin, rendererInput.Get());

    // The graph lists a filter before those that feed it, so the first one that is not the
    // renderer is the one directly upstream of it.
    ComPtr<IBaseFilter> found;
    {
        ComPtr<IEnumFilters> filters;
        if (SUCCEEDED(graph->EnumFilters(filters.Put())) && filters) {
            for (;;) {
                ComPtr<IBaseFilter> filter;
                ULONG fetched = 0;
                if (filters->Next(1, filter.Put(), &fetched) != S_OK || !filter) {
                    break;
                }
                if (AsciiLower(FilterName(filter.Get())) != "testwin") {
                    found = filter;
                    break;
                }
            }
        }
    }
    ComPtr<IPin> sourcePin;
    feeder = found;
    if (!found || SameObject(found.Get(), captureFilter.Get())) {
        sourcePin = ComPtr<IPin>(capturePin);
    } else {
        sourcePin = FirstPin(found.Get(), PINDIR_OUTPUT);
    }

    if (sourcePin) {
        graph->Disconnect(sourcePin.Get());
    }
    if (rendererInput) {
        graph->Disconnect(rendererInput.Get());
    }
    rendererInput.Reset();
    graph->RemoveFilter(probeRenderer.Get());
    probeRenderer.Reset();

    if (FAILED(CreateMediaObject(CLSID_SmartTee, IID_IBaseFilter, &smartTee)) || !smartTee) {
        smartTee.Reset();
        ReportCaptureError("Could not create SmartTee");
        return false;
    }
    graph->AddFilter(smartTee.Get(), u"SmartTee");
    {
        ComPtr<IPin> teeInput = FirstPin(smartTee.Get(), PINDIR_INPUT);
        graph->Connect(sourcePin.Get(), teeInput.Get());
    }

    ComPtr<IBaseFilter> grabberFilter;
    if (FAILED(CreateMediaObject(CLSID_SampleGrabber, IID_IBaseFilter, &grabberFilter)) ||
        !grabberFilter || FAILED(grabberFilter.As(IID_ISampleGrabber, &grabber)) || !grabber) {
        grabber.Reset();
        ReportCaptureError("Could not create SampleGrabber (is qedit.dll registered?)");
        return false;
    }
    graph->AddFilter(grabberFilter.Get(), u"Grabber");

    AM_MEDIA_TYPE rgb24{};
    rgb24.majortype = MEDIATYPE_Video;
    rgb24.subtype = MEDIASUBTYPE_RGB24;
    rgb24.formattype = FORMAT_VideoInfo;
    if (FAILED(grabber->SetMediaType(&rgb24))) {
        ReportCaptureError("Could not set media type");
        return false;
    }

    ComPtr<IPin> grabberInput = FirstPin(grabberFilter.Get(), PINDIR_INPUT);
    {
        // Output 1 is the tee's preview output; output 0 stays unconnected.
        ComPtr<IPin> teePreview = NthPin(smartTee.Get(), PINDIR_OUTPUT, 1);
        if (!teePreview || !grabberInput ||
            FAILED(graph->Connect(teePreview.Get(), grabberInput.Get()))) {
            ReportCaptureError(
                "Could not connect capture pin #0 to grabber,Is the capture device being used "
                "by another application?");
            return false;
        }
    }

    const HRESULT nullResult =
        CreateMediaObject(CLSID_NullRenderer, IID_IBaseFilter, &nullRenderer);
    if (FAILED(nullResult) || !nullRenderer) {
        nullRenderer.Reset();
        ReportCaptureError("Error %x: Cannot add NullRenderer to filtergraph", nullResult);
        return false;
    }
    graph->AddFilter(nullRenderer.Get(), u"Nuller");
    {
        ComPtr<IPin> grabberOutput = FirstPin(grabberFilter.Get(), PINDIR_OUTPUT);
        ComPtr<IPin> nullInput = FirstPin(nullRenderer.Get(), PINDIR_INPUT);
        if (!grabberOutput || !nullInput ||
            FAILED(graph->Connect(grabberOutput.Get(), nullInput.Get()))) {
            ReportCaptureError("Could not render sample grabber output pin");
            return false;
        }
    }

    // Each frame is handed to the callback once, in the grabber's own buffer.
    grabber->SetBufferSamples(FALSE);
    grabber->SetOneShot(FALSE);

    camera.ApplySettingsToDetector();
    ApplyCaptureFormat();

    grabber->SetCallback(&detector, 1);
    if (router) {
        router->RouteInput(camera.GetSelectedInput());
    }
    return true;
}

void CaptureGraph::ApplyCaptureFormat() {
    if (!streamConfig) {
        return;
    }
    OwnedMediaType format;
    if (streamConfig->GetFormat(format.Put()) != S_OK) {
        return;
    }
    VIDEOINFOHEADER *videoInfo = format.VideoInfo();
    if (videoInfo == nullptr) {
        // Another format type is used as it is; nobody is told a size.
        return;
    }
    const int64_t captureRate = camera.GetCaptureRate();
    // A rate of 0 has no frame interval: the device keeps its own.
    if (captureRate != 0) {
        videoInfo->AvgTimePerFrame = kUnitsPerSecond / captureRate;
        const HRESULT rateResult = streamConfig->SetFormat(format.Get());
        if (rateResult != S_OK) {
            ReportCaptureError("%x: Cannot set frame rate for capture", rateResult);
        }
    }

    const LONG oldWidth = videoInfo->bmiHeader.biWidth;
    const LONG oldHeight = videoInfo->bmiHeader.biHeight;
    CaptureRect rect = camera.GetFrameRect();
    if (rect.width != 0) {
        videoInfo->bmiHeader.biWidth = rect.width;
        videoInfo->bmiHeader.biHeight = rect.height;
    } else {
        rect = CaptureRect{0, 0, oldWidth, oldHeight};
        camera.SetFrameRect(rect);
    }
    const HRESULT sizeResult = streamConfig->SetFormat(format.Get());
    if (sizeResult != S_OK) {
        ReportCaptureError("%x: Cannot set capture size", sizeResult);
        videoInfo->bmiHeader.biWidth = oldWidth;
        videoInfo->bmiHeader.biHeight = oldHeight;
        streamConfig->SetFormat(format.Get());
        rect = CaptureRect{0, 0, oldWidth, oldHeight};
        camera.SetFrameRect(rect);
    }
    detector.SetFrameRect(rect.x, rect.y, rect.width, rect.height);
    NotifyFrameSize(videoInfo->bmiHeader.biWidth, videoInfo->bmiHeader.biHeight);
}

void CaptureGraph::DiscardPartialStream() {
    if (probeRenderer && graph) {
        graph->RemoveFilter(probeRenderer.Get());
    }
    TearDownStream();
}

bool CaptureGraph::RunGraph() {
    TOVREK_CHECK_THREAD(cameraThread);
    if (running) {
        return true;
    }
    if (!built || !graph) {
        return false;
    }
    ComPtr<IMediaControl> control;
    const HRESULT queryResult = graph.As(IID_IMediaControl, &control);
    if (FAILED(queryResult) || !control) {
        ReportCaptureError("Error %x: Cannot run graph", queryResult);
        return false;
    }
    MediaSetStreamEndHook(&ReportLostDevice);
    MediaSetDeviceErrorHook(&ReportDeviceProblem);
    MediaSetSourceProblemHook(&ReportSourceProblem);
    NoteRunningCamera(graph.Get(), detector.CameraNumber());
    const HRESULT runResult = control->Run();
    running = 1;
    if (FAILED(runResult)) {
        control->Stop();
        ForgetRunningCamera(graph.Get());
        ReportCaptureError("Error %x: Cannot start graph", runResult);
        running = 0;
        ReportCaptureError("Error %x: Cannot run graph", runResult);
        return false;
    }
    detector.EnableTicker(1);
    return true;
}

bool CaptureGraph::StopGraph() {
    TOVREK_CHECK_THREAD(cameraThread);
    if (!running || !graph) {
        return false;
    }
    ComPtr<IMediaControl> control;
    const HRESULT queryResult = graph.As(IID_IMediaControl, &control);
    if (FAILED(queryResult) || !control) {
        ReportCaptureError("Error %x: Cannot stop graph", queryResult);
        return false;
    }
    const HRESULT stopResult = control->Stop();
    running = 0;
    if (FAILED(stopResult)) {
        ReportCaptureError("Error %x: Cannot stop graph", stopResult);
        running = 1;
        return false;
    }
    // After Stop: what the streaming thread says while stopping still names the camera.
    ForgetRunningCamera(graph.Get());
    detector.EnableTicker(0);
    return true;
}

void CaptureGraph::TearDownStream() {
    TOVREK_CHECK_THREAD(cameraThread);
    // Filters are never pulled out of a graph that still streams: its thread would be left
    // delivering into them.
    if (running && graph) {
        StopGraph();
    }
    smartTee.Reset();
    nullRenderer.Reset();
    grabber.Reset();
    feeder.Reset();
    if (probeRenderer) {
        probeRenderer.Reset();
    }
    RemoveDownstream(captureFilter.Get());
    built = 0;
}

void CaptureGraph::RemoveDownstream(IBaseFilter *filter) {
    if (filter == nullptr || !graph) {
        return;
    }
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.Put())) || !pins) {
        return;
    }
    pins->Reset();
    for (;;) {
        ComPtr<IPin> pin;
        ULONG fetched = 0;
        // Removals may put the enumerator out of step; it then answers something else than
        // S_OK and the walk ends.
        if (pins->Next(1, pin.Put(), &fetched) != S_OK || !pin) {
            return;
        }
        ComPtr<IPin> peer;
        if (pin->ConnectedTo(peer.Put()) != S_OK || !peer ||
            !PinHasDirection(peer.Get(), PINDIR_INPUT)) {
            continue;
        }
        ComPtr<IBaseFilter> peerFilter = PinOwner(peer.Get());
        if (!peerFilter) {
            continue;
        }
        RemoveDownstream(peerFilter.Get());
        graph->Disconnect(peer.Get());
        graph->Disconnect(pin.Get());
        graph->RemoveFilter(peerFilter.Get());
    }
}

void CaptureGraph::ReleaseBase() {
    TOVREK_CHECK_THREAD(cameraThread);
    if (graph) {
        ForgetRunningCamera(graph.Get());
    }
    graph.Reset();
    builder.Reset();
    captureFilter.Reset();
    streamConfig.Reset();
    compression.Reset();
    vfwDialogs.Reset();
    feeder.Reset();
    nullRenderer.Reset();
    probeRenderer.Reset();
    smartTee.Reset();
    grabber.Reset();
    router.reset();
    inputCount = 0;
    // Nothing of a stream survives its graph.
    built = 0;
}

namespace {
constexpr UINT kNoticeAnswerLimitMs = 5000;
}  // namespace

LRESULT CaptureGraph::NotifyFrameSize(int32_t width, int32_t height) {
    const std::string title = camera.GetCameraName();
    HWND window = FindWindowA(nullptr, title.c_str());
    if (window == nullptr) {
        return 0;
    }
    detector.SetFrameRect(0, 0, width, height);
    // Four little-endian 32-bit values: x, y, width, height.
    int32_t payload[4] = {0, 0, width, height};
    COPYDATASTRUCT notice{};
    notice.dwData = kFrameSizeNotice;
    notice.cbData = sizeof payload;
    notice.lpData = payload;
    // The window may be another process's; a stopped or hung one must not hold up the host's
    // thread while it builds graphs.
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&notice),
                            SMTO_ABORTIFHUNG, kNoticeAnswerLimitMs, &answer) == 0) {
        return 0;
    }
    return static_cast<LRESULT>(answer);
}

}  // namespace tovrek::capture
