// In-process fake capture devices and fault injection, for tests and benchmarks only: devices of
// any shape (crossbars, legacy dialogs, property pages, refused sizes, failing steps) whose
// frames the test pushes. Linking this library registers the fake provider, listed after every
// other device.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/device_blueprint.h"
#include "platform/media/fault_points.h"
#include "platform/media/media.h"

namespace tovrek::media {

// Steps a device refuses (a mask in FakeDeviceSpec::failures), as a driver would
// refuse them: the fake device answers the capture filter's calls with the failure.
enum DeviceFailure : unsigned {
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

// A fake device is described by the blueprint every device has and the steps it refuses; an
// empty display name becomes "@fake:<n>" with n the registration number.
struct FakeDeviceSpec : DeviceBlueprint {
    unsigned failures = kFailNone;
};
using FakeCrossbar = CrossbarBlueprint;
using FakeCrossbarInput = CrossbarInputBlueprint;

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

// Makes a GraphFault point fail with `result` (S_OK clears it).
void SetGraphFault(GraphFault fault, HRESULT result, REFCLSID classId = GUID_NULL);

// Removes every fake device, fault and recorded request (between tests).
void ResetFakeMedia();

}  // namespace tovrek::media
