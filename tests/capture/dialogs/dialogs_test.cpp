// The device's own dialogs: which are offered, and the stop, tear-down, rebuild and size
// update around each.
#include <string>
#include <vector>

#include "platform/windowing/windowing.h"
#include "tests/capture/capture_fixture.h"

namespace tovrek::capture {
namespace {

using tovrek::media::FakeCrossbar;
using tovrek::media::FakeCrossbarInput;
using tovrek::media::FakeDeviceSpec;
using tovrek::media::VideoFormat;

constexpr int kAllLegacyDialogs =
    VfwCaptureDialog_Format | VfwCaptureDialog_Source | VfwCaptureDialog_Display;

// upstream is an index into the blueprint's crossbars, so CrossbarWithPages(1) builds a crossbar
// fed by the second one in the list; with -1 no other crossbar feeds the input.
FakeCrossbar CrossbarWithPages(int upstream = -1) {
    FakeCrossbar crossbar;
    FakeCrossbarInput composite;
    composite.physicalType = PhysConn_Video_Composite;
    composite.upstreamCrossbar = upstream;
    crossbar.inputs = {composite};
    crossbar.pages = {CLSID_CrossbarPropertyPage};
    return crossbar;
}

// The seven flags in their order: format, source, display, filter, pin, crossbar, second.
std::vector<int32_t> Flags(const CaptureGraph &g) {
    return {g.hasFormatDialog,    g.hasSourceDialog,  g.hasDisplayDialog,      g.hasFilterPages,
            g.hasCapturePinPages, g.hasCrossbarPages, g.hasSecondCrossbarPages};
}

size_t FilterCount(IGraphBuilder *graph) {
    ComPtr<IEnumFilters> filters;
    size_t count = 0;
    if (graph != nullptr && SUCCEEDED(graph->EnumFilters(filters.Put()))) {
        ComPtr<IBaseFilter> filter;
        ULONG fetched = 0;
        // Next answers S_FALSE at the end of the list, and that is a success code too, so the loop
        // must compare with S_OK; a SUCCEEDED test would not end it.
        while (filters->Next(1, filter.Put(), &fetched) == S_OK) {
            ++count;
        }
    }
    return count;
}

class Dialogs : public CaptureTest {};

TEST_F(Dialogs, ProbeSetsTheFlagsOfWhatTheDeviceOffers) {
    struct Case {
        const char *title;
        FakeDeviceSpec blueprint;
        std::vector<int32_t> flags;
    };
    FakeDeviceSpec plain;
    FakeDeviceSpec pages;
    pages.filterPages = {CLSID_VideoProcAmpPropertyPage};
    pages.pinPages = {CLSID_StreamFormatPropertyPage};
    pages.crossbars = {CrossbarWithPages(1), CrossbarWithPages()};
    FakeDeviceSpec legacyWithPages = pages;
    legacyWithPages.legacyDialogs = kAllLegacyDialogs;
    FakeDeviceSpec legacySourceOnly = pages;
    legacySourceOnly.legacyDialogs = VfwCaptureDialog_Source;
    const std::vector<Case> cases = {
        {"plain", plain, {0, 0, 0, 0, 0, 0, 0}},
        {"pages", pages, {0, 0, 0, 1, 1, 1, 1}},
        // The legacy format dialog hides every page, whatever the device has.
        {"legacy", legacyWithPages, {1, 1, 1, 0, 0, 0, 0}},
        {"legacy source", legacySourceOnly, {0, 1, 0, 1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        // The graph is destroyed before the fake devices are reset so that it gives back its
        // references first. Each case needs a new graph, because EnumerateDevices fills its table
        // only once and a kept graph would not see the new device.
        graph.reset();
        tovrek::media::ResetFakeMedia();
        graph = std::make_unique<CaptureGraph>(*camera, *detector);
        auto device = AddDevice(c.blueprint);
        StartWith(*device);
        EXPECT_EQ(Flags(*graph), c.flags);
    }
}

TEST_F(Dialogs, ProbeRoutesTheStoredInput) {
    FakeDeviceSpec blueprint;
    FakeCrossbar crossbar;
    for (LONG type : {PhysConn_Video_Composite, PhysConn_Video_SVideo}) {
        FakeCrossbarInput input;
        input.physicalType = type;
        crossbar.inputs.push_back(input);
    }
    blueprint.crossbars = {crossbar};
    auto device = AddDevice(blueprint);
    // The input is stored before the device starts, and SelectInput is not called in this test, so
    // the routing seen below comes from the stored value.
    camera->selectedInput = 1;
    StartWith(*device, /*preview=*/false);
    EXPECT_EQ(device->RoutedInput(0, 0), 1);
    const size_t calls = device->RouteCalls(0).size();
    // Input 1 is already routed, yet the probe routes it again. The pin has no related audio, so
    // that is one more call and not two.
    graph->ProbeDialogs();
    EXPECT_EQ(device->RouteCalls(0).size(), calls + 1);
}

TEST_F(Dialogs, FormatDialogThatBreaksTheStreamRebuildsOnlyForPreview) {
    FakeDeviceSpec blueprint;
    blueprint.legacyDialogs = kAllLegacyDialogs;
    blueprint.formatDialogChangesFormat = true;
    // A format the connected stream cannot take: the driver answers that it could not
    // connect, and the stream has to be torn down.
    blueprint.formatDialogResult = media::VideoFormat{MEDIASUBTYPE_YUY2, 640, 480};
    camera->cameraName = "Yard";
    int notices = 0;
    // The window has the camera's name as its title, and the graph's notices reach it as
    // WM_COPYDATA. The comparison adds 1 for such a message and 0 for any other.
    HWND preview = CreateTopLevelWindow("Yard", [&](HWND, UINT message, WPARAM, LPARAM) {
        notices += message == WM_COPYDATA;
        return LRESULT{1};
    });

    for (bool previewing : {true, false}) {
        SCOPED_TRACE(previewing ? "preview" : "detection only");
        graph.reset();
        tovrek::media::ResetFakeMedia();
        graph = std::make_unique<CaptureGraph>(*camera, *detector);
        // The first pass leaves 640 by 480 in the camera, so the old size is put back; otherwise
        // the size check of the second pass would succeed without any update.
        camera->frameRect = CaptureRect{0, 0, 320, 240};
        auto device = AddDevice(blueprint);
        StartWith(*device, previewing);
        ASSERT_TRUE(graph->running);
        if (!previewing) {
            // A driver shows no dialog while its graph runs, and only a previewing graph is
            // stopped for it.
            graph->ShowFormatDialog(nullptr);
            EXPECT_EQ(device->DialogRequests(VfwCaptureDialog_Format), 0);
            EXPECT_TRUE(graph->built);
            // Once the graph is stopped by hand, the same call gets its dialog, so the count of
            // requests below is 1 in both passes.
            ASSERT_TRUE(graph->StopGraph());
        }
        // Starting the stream for preview can already send a notice, so the count begins just
        // before the dialog.
        notices = 0;
        graph->ShowFormatDialog(nullptr);
        EXPECT_EQ(device->DialogRequests(VfwCaptureDialog_Format), 1);
        EXPECT_EQ(camera->frameRect, (CaptureRect{0, 0, 640, 480}));
        EXPECT_EQ(notices, previewing ? 2 : 1);  // the size update, then the rebuilt stream
        EXPECT_EQ(graph->built != 0, previewing);
        EXPECT_EQ(graph->running != 0, previewing);
    }
    DestroyWindow(preview);
}

TEST_F(Dialogs, FormatDialogIsShownOnlyWhenOffered) {
    FakeDeviceSpec blueprint;
    blueprint.legacyDialogs = VfwCaptureDialog_Source;
    auto device = AddDevice(blueprint);
    StartWith(*device);
    graph->ShowFormatDialog(nullptr);
    EXPECT_EQ(device->DialogRequests(VfwCaptureDialog_Format), 0);
    EXPECT_TRUE(graph->running);
}

TEST_F(Dialogs, SourceDialogAlwaysTearsDownAndDisplayDialogNever) {
    FakeDeviceSpec blueprint;
    blueprint.legacyDialogs = kAllLegacyDialogs;
    for (bool previewing : {true, false}) {
        SCOPED_TRACE(previewing ? "preview" : "detection only");
        graph.reset();
        tovrek::media::ResetFakeMedia();
        graph = std::make_unique<CaptureGraph>(*camera, *detector);
        auto device = AddDevice(blueprint);
        StartWith(*device, previewing);
        ASSERT_TRUE(graph->built);
        // Detection alone keeps the graph running, so the driver refuses its dialogs.
        const int shown = previewing ? 1 : 0;

        // The display dialog comes first because the source dialog tears the stream down, and this
        // part needs a running graph in both passes. With preview the graph has to stop for the
        // dialog, so finding it running afterwards means it was started again.
        graph->ShowDisplayDialog(nullptr);
        EXPECT_EQ(device->DialogRequests(VfwCaptureDialog_Display), shown);
        EXPECT_TRUE(graph->built);
        EXPECT_TRUE(graph->running);

        graph->ShowSourceDialog(nullptr);
        EXPECT_EQ(device->DialogRequests(VfwCaptureDialog_Source), shown);
        // The stream is always torn down (a running graph is stopped first) and rebuilt only
        // for preview.
        EXPECT_EQ(graph->built != 0, previewing);
        EXPECT_EQ(graph->running != 0, previewing);
        // A rebuilt preview stream has four filters. After the tear-down one is left, which also
        // shows that the graph object itself is kept, since FilterCount gives 0 for a null graph.
        EXPECT_EQ(FilterCount(graph->Graph()), previewing ? 4u : 1u);
    }
}

TEST_F(Dialogs, FilterPagesLeaveARunningGraphRunning) {
    FakeDeviceSpec blueprint;
    blueprint.filterPages = {CLSID_VideoProcAmpPropertyPage, CLSID_CaptureFilterPropertyPage};
    auto device = AddDevice(blueprint);
    StartWith(*device);
    graph->ShowFilterPages(nullptr);
    const auto frames = tovrek::media::PropertyFrameRequests();
    // Requests are counted per property frame and not per page: both pages belong to one object
    // and open together in one frame.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].objectCount, 1u);
    EXPECT_EQ(frames[0].pages.size(), 2u);
    EXPECT_TRUE(graph->running);
    EXPECT_TRUE(graph->built);
}

TEST_F(Dialogs, CapturePinPagesRebuildWithTheNewSize) {
    FakeDeviceSpec blueprint;
    blueprint.pinPages = {CLSID_StreamFormatPropertyPage};
    blueprint.pinPagesChangeFormat = true;
    blueprint.pinPagesResult = media::VideoFormat{MEDIASUBTYPE_RGB24, 160, 120};
    auto device = AddDevice(blueprint);
    // The position 7, 8 differs from 0, 0 so that a dialog replacing the whole rectangle, and not
    // just its width and height, would show.
    camera->frameRect = CaptureRect{7, 8, 320, 240};
    StartWith(*device);
    ASSERT_TRUE(graph->running);
    graph->ShowCapturePinPages(nullptr);
    ASSERT_EQ(tovrek::media::PropertyFrameRequests().size(), 1u);
    // x and y stay, the size is the device's new one, and the rebuilt stream applies it.
    EXPECT_EQ(camera->frameRect, (CaptureRect{7, 8, 160, 120}));
    EXPECT_TRUE(graph->built);
    EXPECT_TRUE(graph->running);
    // The size 160 by 120 goes from the device into the camera's rectangle, and the rebuild
    // carries it on: the device keeps it, and ApplySettingsToDetector hands frameRect to the
    // detector, whose width becomes 160.
    EXPECT_EQ(device->CurrentFormat().width, 160);
    EXPECT_EQ(detector->FrameWidth(), 160);
}

}  // namespace
}  // namespace tovrek::capture
