// In-process fake capture devices and fault injection, for tests: devices of any shape
// (crossbars, legacy dialogs, property pages, refused sizes, failing steps) whose frames the test
// pushes. They are listed by the system device enumerator after every other device.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/media.h"

namespace tovrek::media {

// A video format a device can deliver. Sizes are in pixels; the bitmap rows of RGB formats are
// bottom-up (positive biHeight).
struct VideoFormat {
    GUID subtype = MEDIASUBTYPE_RGB24;  // RGB24, RGB32, YUY2 or I420
    LONG width = 320;
    LONG height = 240;
    REFERENCE_TIME frameInterval = 333333;  // 100 ns units
    // FORMAT_VideoInfo, or another type whose format block (a VIDEOINFOHEADER all the same)
    // the device keeps as it is.
    GUID formatType = FORMAT_VideoInfo;
};

// Bytes of one frame of the format (no row padding; 4:2:0 planes for I420).
size_t FrameBytes(const VideoFormat &format);

// One input of a fake crossbar.
struct FakeCrossbarInput {
    LONG physicalType = PhysConn_Video_Composite;
    LONG related = -1;  // the index of the related (audio/video) input, -1 if none
    // Index (in FakeDeviceSpec::crossbars) of the crossbar whose output 0 feeds this input, or
    // -1. A chained crossbar must have a higher index than the one it feeds.
    int upstreamCrossbar = -1;
    // A tuner filter (no crossbar) feeds this input.
    bool tunerUpstream = false;
    // CanRoute answers S_FALSE for this input.
    bool refuseRoute = false;
};

struct FakeCrossbar {
    std::vector<FakeCrossbarInput> inputs;
    // Output 0 leads downstream; its type is the first entry.
    std::vector<LONG> outputTypes{PhysConn_Video_VideoDecoder};
    std::vector<LONG> outputRelated{-1};
    std::vector<CLSID> pages;  // property pages of the crossbar filter
    // Route answers this result (and changes nothing) when it is a failure.
    HRESULT routeResult = S_OK;
};

// Steps of a device that can be made to fail.
enum FakeFailure : unsigned {
    kFailNone = 0,
    kFailBindToObject = 1u << 0,   // the moniker cannot create the capture filter
    kFailBindToStorage = 1u << 1,  // the moniker has no property bag
    kFailFriendlyName = 1u << 2,   // the property bag has no readable "FriendlyName"
    kFailJoinGraph = 1u << 3,      // AddFilter of the capture filter fails
    kFailConnect = 1u << 4,        // the capture pin refuses every connection
    kFailRun = 1u << 5,            // the filter's Run fails
    kFailStop = 1u << 6,           // the filter's Stop fails (the graph still stops streaming)
    kFailGetFormat = 1u << 7,      // IAMStreamConfig::GetFormat fails
    kFailFrameRate = 1u << 8,      // SetFormat refuses any change of the frame interval
};

struct FakeDeviceSpec {
    std::u16string friendlyName = u"Fake Camera";
    // Empty: "@fake:<n>" with n the registration number.
    std::u16string displayName;
    // Capture pin formats; the first is current. SetFormat takes a size listed here, or any
    // size when anySize is set, never a size in refusedSizes.
    std::vector<VideoFormat> formats{VideoFormat{}};
    bool anySize = true;
    std::vector<std::pair<LONG, LONG>> refusedSizes;
    std::u16string capturePinName = u"Capture";
    bool previewPin = false;  // a second output pin "Preview" of PIN_CATEGORY_PREVIEW
    // The capture pin carries MEDIATYPE_Interleaved (a DV-like device) instead of Video.
    bool interleaved = false;
    bool streamConfig = true;  // the capture pin offers IAMStreamConfig
    // IAMVideoCompression::GetInfo answers these (version, description) when set.
    bool compression = false;
    std::u16string compressionVersion;
    std::u16string compressionDescription;
    // Legacy driver dialogs offered (VfwCaptureDialog_* mask); 0: no IAMVfwCaptureDialogs.
    int legacyDialogs = 0;
    // What the format dialog does when no presenter is installed: switch to this format when
    // set (as a user picking it would).
    bool formatDialogChangesFormat = false;
    VideoFormat formatDialogResult;
    std::vector<CLSID> filterPages;  // ISpecifyPropertyPages of the capture filter
    std::vector<CLSID> pinPages;     // of the capture pin's IAMStreamConfig object
    // What the pin property pages do without a presenter, like the format dialog.
    bool pinPagesChangeFormat = false;
    VideoFormat pinPagesResult;
    // crossbars[0] feeds the capture filter's analog video input pin; see FakeCrossbarInput.
    std::vector<FakeCrossbar> crossbars;
    unsigned failures = kFailNone;
};

// Created on the test's thread; frames pushed from any thread reach the running graph's
// streaming thread. Every method may be called from any thread.
class FakeDevice {
public:
    virtual ~FakeDevice() = default;
    virtual std::u16string DisplayName() const = 0;
    // Queues one frame in the current format (exactly FrameBytes long, else false); it is
    // delivered when a graph with this device runs. At most 8 frames wait: older ones are
    // dropped, as a device drops frames nobody reads.
    virtual bool PushFrame(const std::vector<BYTE> &bytes) = 0;
    // Frames delivered downstream so far.
    virtual LONG DeliveredFrames() const = 0;
    // Unplugs the device: it is no longer enumerated or bound, and a running stream of it ends
    // (reported through the stream-end hook).
    virtual void Vanish() = 0;
    virtual VideoFormat CurrentFormat() const = 0;
    // How often a legacy dialog (VfwCaptureDialog_*) was shown.
    virtual int DialogRequests(int dialog) const = 0;
    // Input routed to an output of a crossbar (-1 when none), and the Route calls made.
    virtual LONG RoutedInput(int crossbar, LONG output) const = 0;
    virtual std::vector<std::pair<LONG, LONG>> RouteCalls(int crossbar) const = 0;
    // Filters bound from the device's monikers that are still alive.
    virtual int LiveFilters() const = 0;
};

std::shared_ptr<FakeDevice> AddFakeDevice(const FakeDeviceSpec &blueprint);

// A call of OleCreatePropertyFrame, as recorded while no presenter is installed.
struct PropertyFrameRequest {
    ULONG objectCount;
    std::vector<CLSID> pages;
};
std::vector<PropertyFrameRequest> PropertyFrameRequests();

// Faults of the built-in filters and the graph manager.
enum class GraphFault {
    kCreateClass,          // MediaCreateInstance of `classId` fails with the result
    kSetFiltergraph,       // ICaptureGraphBuilder2::SetFiltergraph
    kGrabberSetMediaType,  // ISampleGrabber::SetMediaType
    kConnectGrabber,       // connecting any pin to a Sample Grabber input
    kConnectNullRenderer,  // connecting any pin to a Null Renderer input
    kQueryMediaControl,    // QueryInterface of the graph for IMediaControl
};
void SetGraphFault(GraphFault fault, HRESULT result, REFCLSID classId = GUID_NULL);

// Removes every fake device, fault and recorded request (between tests).
void ResetFakeMedia();

}  // namespace tovrek::media
