// CaptureGraph: one local camera's filter graph from its capture device to its detector, with
// the device table, input routing and the device's own configuration dialogs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "capture/capture_camera_link.h"
#include "capture/crossbar_router.h"
#include "platform/base/thread_checker.h"
#include "platform/media/media.h"

namespace tovrek::alarm {
class MotionDetector;
}  // namespace tovrek::alarm

namespace tovrek::capture {

// Each camera selects its device among these; a device enumerated past them is counted but can
// never be selected, so its camera falls back to the first device (which another camera holds).
// Ten slots left cameras 11 to 16 of a sixteen-camera host without frames.
constexpr int kDeviceSlots = 64;
constexpr size_t kInputNameChars = 64;

// Created, used and destroyed on the camera's thread; no operation may overlap another of the
// same object. Frames flow on the graph's streaming thread straight into the detector, which
// never touches these fields. The camera and the detector must outlive the graph.
class CaptureGraph {
public:
    CaptureGraph(CaptureCameraLink &camera, alarm::MotionDetector &detector);
    // Stops the graph, tears the stream down, releases the base, the selected device and the
    // device table.
    ~CaptureGraph();
    CaptureGraph(const CaptureGraph &) = delete;
    CaptureGraph &operator=(const CaptureGraph &) = delete;

    // Device table: the video input devices, once per object.
    void EnumerateDevices();

    void SelectDeviceByName(const char *displayName);
    void UseDevice(IMoniker *moniker);
    bool BuildBase();
    bool BuildStream();
    bool RunGraph();
    bool StopGraph();
    void TearDownStream();
    void RemoveDownstream(IBaseFilter *filter);
    void ReleaseBase();
    // Tells the preview window titled with the camera's name the frame size; 0 without one.
    LRESULT NotifyFrameSize(int32_t width, int32_t height);
    // Appends a wvsprintf-formatted line to the error log; always 0.
    static int ReportCaptureError(const char *format, ...);

    // Inputs of the device's crossbars.
    const char *InputName(uint32_t index);
    HRESULT SelectInput(int32_t index);
    int32_t SelectedInput();

    // The device's own dialogs.
    void ProbeDialogs();
    void ShowFormatDialog(HWND owner);
    void ShowSourceDialog(HWND owner);
    void ShowDisplayDialog(HWND owner);
    void ShowFilterPages(HWND owner);
    void ShowCapturePinPages(HWND owner);

    // Flags, read and written on the camera's thread. `running` also records the camera's
    // capture wish (the camera sets it after selecting the device).
    int32_t devicesEnumerated = 0;
    int32_t built = 0;
    int32_t running = 0;
    int32_t previewWanted = 0;
    int32_t detectWanted = 0;
    int32_t hasFormatDialog = 0;
    int32_t hasSourceDialog = 0;
    int32_t hasDisplayDialog = 0;
    int32_t hasFilterPages = 0;
    int32_t hasCapturePinPages = 0;
    int32_t hasCrossbarPages = 0;
    int32_t hasSecondCrossbarPages = 0;

    // Borrowed views of the held references, for the camera and for tests.
    IMoniker *SelectedDevice() const { return selectedDevice.Get(); }
    IMoniker *DeviceSlot(int slot) const;
    IGraphBuilder *Graph() const { return graph.Get(); }
    ICaptureGraphBuilder2 *Builder() const { return builder.Get(); }
    IBaseFilter *CaptureFilter() const { return captureFilter.Get(); }
    IAMStreamConfig *StreamConfig() const { return streamConfig.Get(); }
    IAMVideoCompression *Compression() const { return compression.Get(); }
    IAMVfwCaptureDialogs *VfwDialogs() const { return vfwDialogs.Get(); }
    IBaseFilter *Feeder() const { return feeder.Get(); }
    IBaseFilter *SmartTee() const { return smartTee.Get(); }
    ISampleGrabber *Grabber() const { return grabber.Get(); }
    IBaseFilter *NullRenderer() const { return nullRenderer.Get(); }
    IBaseFilter *ProbeRenderer() const { return probeRenderer.Get(); }
    CrossbarRouter *Router() const { return router.get(); }
    int32_t InputCount() const { return inputCount; }

private:
    // Steps of BuildStream after the capture pin is known; false after a reported failure.
    bool BuildStreamFrom(IPin *capturePin);
    void ApplyCaptureFormat();
    // Removes what a failed stream build left in the graph, so a later build starts clean.
    void DiscardPartialStream();
    // After a format change: the device's current size to the preview window and frameRect.
    void UpdateSizeFromDevice();
    void StopIfPreviewing();
    void RebuildIfPreviewing();
    void ReportDriverDescription();

    CaptureCameraLink &camera;
    alarm::MotionDetector &detector;

    ComPtr<IMoniker> selectedDevice;
    std::array<ComPtr<IMoniker>, kDeviceSlots> deviceTable;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> captureFilter;
    ComPtr<IAMStreamConfig> streamConfig;
    ComPtr<IAMVideoCompression> compression;
    ComPtr<IAMVfwCaptureDialogs> vfwDialogs;
    std::unique_ptr<CrossbarRouter> router;
    int32_t inputCount = 0;
    ComPtr<IBaseFilter> feeder;
    ComPtr<IBaseFilter> probeRenderer;
    ComPtr<IBaseFilter> smartTee;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<IBaseFilter> nullRenderer;
    char inputNameBuffer[kInputNameChars] = {};
    TOVREK_THREAD_CHECKER(cameraThread);
};

// Whether a present video input device has exactly this friendly name (the low byte of each
// UTF-16 unit of the device's name, compared case-sensitively). Any thread.
int IsDevicePresent(const char *friendlyName);
// The friendly names of the present video input devices, narrowed as IsDevicePresent compares
// them: one enumeration for a question about many cameras. Any thread.
std::set<std::string> PresentDeviceNames();
// 1 when the device's capture filter binds and offers no legacy driver dialogs, else 0.
int IsWdmDevice(IMoniker *moniker);

}  // namespace tovrek::capture
