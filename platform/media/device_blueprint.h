// What a capture device is: its formats, pins, dialogs, crossbars and the steps it refuses. Every
// provider describes its devices with a blueprint, and the capture filter is built from it.
#pragma once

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

// One input of a crossbar.
struct CrossbarInputBlueprint {
    LONG physicalType = PhysConn_Video_Composite;
    LONG related = -1;  // the index of the related (audio/video) input, -1 if none
    // Index (in DeviceBlueprint::crossbars) of the crossbar whose output 0 feeds this input, or
    // -1. A chained crossbar must have a higher index than the one it feeds.
    int upstreamCrossbar = -1;
    // A tuner filter (no crossbar) feeds this input.
    bool tunerUpstream = false;
    // CanRoute answers S_FALSE for this input.
    bool refuseRoute = false;
};

struct CrossbarBlueprint {
    std::vector<CrossbarInputBlueprint> inputs;
    // Output 0 leads downstream; its type is the first entry.
    std::vector<LONG> outputTypes{PhysConn_Video_VideoDecoder};
    std::vector<LONG> outputRelated{-1};
    std::vector<CLSID> pages;  // property pages of the crossbar filter
    // A device whose driver refuses every route of this crossbar (a fake device only): Route
    // answers this result and changes nothing when it is a failure.
    HRESULT routeResult = S_OK;
};

struct DeviceBlueprint {
    std::u16string friendlyName = u"Fake Camera";
    // Set by the provider: the name the device is enumerated and bound under.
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
    // crossbars[0] feeds the capture filter's analog video input pin; see CrossbarInputBlueprint.
    std::vector<CrossbarBlueprint> crossbars;
};

}  // namespace tovrek::media
