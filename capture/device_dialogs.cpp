// The capture device's own dialogs: which ones it offers, and showing them with the stop,
// tear-down and rebuild that a format change needs.
#include <cstdlib>
#include <limits>

#include "alarm/motion_detector.h"
#include "capture/capture_graph.h"
#include "capture/media_helpers.h"

namespace tovrek::capture {

namespace {

// Finds out which dialogs and property pages a capture device offers and shows them around a live
// preview. ProbeDialogs sets the flags, from the legacy dialog interface first and, when that has
// no format dialog, from the filter, its capture pin and up to two crossbars. The methods that
// disturb the stream stop the graph, show the dialog and then restart or rebuild, with
// previewWanted deciding both ends. Where the format may have changed, the device's frame size is
// copied to the camera before the stream is built again.
constexpr UINT kPropertyFrameX = 30;
constexpr UINT kPropertyFrameY = 30;

// Shows the object's pages in a property frame; false when it offers none to show.
bool ShowPagesOf(HWND owner, IUnknown *object) {
    ComPtr<ISpecifyPropertyPages> pages;
    if (object == nullptr ||
        FAILED(object->QueryInterface(IID_ISpecifyPropertyPages, pages.PutVoid())) || !pages) {
        return false;
    }
    // Zeroed so that pElems is null when GetPages fails without filling it; CoTaskMemFree accepts
    // null.
    CAUUID list{};
    const bool listed = SUCCEEDED(pages->GetPages(&list));
    if (listed) {
        IUnknown *objects[1] = {object};
        // The frame is modal, so this returns once the user has closed it. Its result is not
        // looked at: true from this function means that the pages were listed, not that a setting
        // was changed.
        OleCreatePropertyFrame(owner, kPropertyFrameX, kPropertyFrameY, nullptr, 1, objects,
                               list.cElems, list.pElems, 0, 0, nullptr);
    }
    CoTaskMemFree(list.pElems);
    return listed;
}

// |value| that stays representable: a height of INT32_MIN becomes INT32_MAX.
int32_t Magnitude(int32_t value) {
    // std::abs of INT32_MIN is undefined, because +2147483648 does not fit in 32 bits; this case
    // has to be caught before the call.
    if (value == std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::max();
    }
    return std::abs(value);
}

}  // namespace

// All flags are cleared first, so an early return leaves the ones not reached at 0 rather than at
// the values of an earlier probe.
void CaptureGraph::ProbeDialogs() {
    hasFormatDialog = 0;
    hasSourceDialog = 0;
    hasDisplayDialog = 0;
    hasFilterPages = 0;
    hasCapturePinPages = 0;
    hasCrossbarPages = 0;
    hasSecondCrossbarPages = 0;
    if (vfwDialogs) {
        // Compared with S_OK because S_FALSE, the answer for a dialog the driver lacks, also
        // counts as success.
        hasFormatDialog = vfwDialogs->HasDialog(VfwCaptureDialog_Format) == S_OK;
        hasSourceDialog = vfwDialogs->HasDialog(VfwCaptureDialog_Source) == S_OK;
        hasDisplayDialog = vfwDialogs->HasDialog(VfwCaptureDialog_Display) == S_OK;
    }
    // A device with the legacy format dialog is configured through it alone.
    if (!captureFilter || hasFormatDialog) {
        return;
    }
    hasFilterPages = HasPropertyPages(captureFilter.Get());
    if (builder) {
        ComPtr<IAMStreamConfig> pinConfig;
        FindOnCapturePin(builder.Get(), captureFilter.Get(), IID_IAMStreamConfig, &pinConfig);
        hasCapturePinPages = HasPropertyPages(pinConfig.Get());

        ComPtr<IAMCrossbar> firstCrossbar;
        FindOnCapturePin(builder.Get(), captureFilter.Get(), IID_IAMCrossbar, &firstCrossbar);
        ComPtr<IBaseFilter> firstCrossbarFilter;
        if (firstCrossbar) {
            firstCrossbar.As(IID_IBaseFilter, &firstCrossbarFilter);
        }
        hasCrossbarPages = HasPropertyPages(firstCrossbarFilter.Get());
        if (firstCrossbarFilter) {
            ComPtr<IAMCrossbar> secondCrossbar;
            // The second crossbar is looked for upstream of the first one's filter, so it can be
            // found only when the first exposes IBaseFilter.
            if (builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, firstCrossbarFilter.Get(),
                                       IID_IAMCrossbar, secondCrossbar.PutVoid()) != S_OK) {
                secondCrossbar.Reset();
            }
            ComPtr<IBaseFilter> secondCrossbarFilter;
            if (secondCrossbar) {
                secondCrossbar.As(IID_IBaseFilter, &secondCrossbarFilter);
            }
            hasSecondCrossbarPages = HasPropertyPages(secondCrossbarFilter.Get());
        }
    }
    // Applies the camera's stored input to the crossbars again. A device with the legacy format
    // dialog has already returned above and does not get here.
    if (router && inputCount > 0) {
        router->RouteInput(camera.GetSelectedInput());
    }
}

void CaptureGraph::StopIfPreviewing() {
    if (previewWanted) {
        StopGraph();
    }
}

void CaptureGraph::RebuildIfPreviewing() {
    // The graph is run only if the stream could be built; after a failed build it stays stopped.
    if (previewWanted && BuildStream()) {
        RunGraph();
    }
}

void CaptureGraph::UpdateSizeFromDevice() {
    if (!streamConfig) {
        return;
    }
    OwnedMediaType format;
    if (streamConfig->GetFormat(format.Put()) != S_OK) {
        return;
    }
    const VIDEOINFOHEADER *videoInfo = format.VideoInfo();
    if (videoInfo == nullptr) {
        return;
    }
    const int32_t width = videoInfo->bmiHeader.biWidth;
    // biHeight is negative for a top-down image, so -480 is reported as a height of 480.
    const int32_t height = Magnitude(videoInfo->bmiHeader.biHeight);
    NotifyFrameSize(width, height);
    // Reads the whole rectangle back so that only the size changes and its other fields are kept.
    CaptureRect rect = camera.GetFrameRect();
    rect.width = width;
    rect.height = height;
    camera.SetFrameRect(rect);
}

void CaptureGraph::ShowFormatDialog(HWND owner) {
    if (!hasFormatDialog || !vfwDialogs) {
        return;
    }
    StopIfPreviewing();
    if (vfwDialogs->ShowDialog(VfwCaptureDialog_Format, owner) == VFW_E_CANNOT_CONNECT) {
        // The new format no longer connects downstream.
        TearDownStream();
    }
    UpdateSizeFromDevice();
    RebuildIfPreviewing();
}

void CaptureGraph::ShowSourceDialog(HWND owner) {
    if (!vfwDialogs) {
        return;
    }
    StopIfPreviewing();
    vfwDialogs->ShowDialog(VfwCaptureDialog_Source, owner);
    TearDownStream();
    RebuildIfPreviewing();
}

void CaptureGraph::ShowDisplayDialog(HWND owner) {
    if (!vfwDialogs) {
        return;
    }
    StopIfPreviewing();
    vfwDialogs->ShowDialog(VfwCaptureDialog_Display, owner);
    // Unlike the format and source dialogs, this one leaves the stream built, so running the graph
    // again is enough.
    if (previewWanted) {
        RunGraph();
    }
}

void CaptureGraph::ShowFilterPages(HWND owner) {
    ShowPagesOf(owner, captureFilter.Get());
}

void CaptureGraph::ShowCapturePinPages(HWND owner) {
    StopIfPreviewing();
    // The stream comes down before the pages open, so that the pin's format is not edited under a
    // built stream; RebuildIfPreviewing puts it back afterwards, whether or not any pages were
    // shown.
    if (built) {
        TearDownStream();
    }
    if (builder && captureFilter) {
        ComPtr<IAMStreamConfig> pinConfig;
        FindOnCapturePin(builder.Get(), captureFilter.Get(), IID_IAMStreamConfig, &pinConfig);
        if (ShowPagesOf(owner, pinConfig.Get())) {
            UpdateSizeFromDevice();
        }
    }
    RebuildIfPreviewing();
}

}  // namespace tovrek::capture
