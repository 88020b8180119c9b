// Building, running and stopping the capture graph; the capture format; the frame-size notice.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windowing/windowing.h"
#include "tests/capture/capture_fixture.h"

namespace tovrek::capture {
namespace {

using tovrek::media::FakeDeviceSpec;
using tovrek::media::VideoFormat;

// Names of the filters in the graph, in the graph's enumeration order.
std::vector<std::string> FilterNames(IGraphBuilder *graph) {
    std::vector<std::string> names;
    ComPtr<IEnumFilters> filters;
    if (graph == nullptr || FAILED(graph->EnumFilters(filters.Put()))) {
        return names;
    }
    for (;;) {
        ComPtr<IBaseFilter> filter;
        ULONG fetched = 0;
        if (filters->Next(1, filter.Put(), &fetched) != S_OK) {
            return names;
        }
        // QueryFilterInfo hands out a counted reference to the graph; unless it is released here,
        // the graph cannot be freed. Zeroing info first keeps pGraph null should the call fill
        // nothing in.
        FILTER_INFO info{};
        filter->QueryFilterInfo(&info);
        if (info.pGraph != nullptr) {
            info.pGraph->Release();
        }
        std::string name;
        for (const WCHAR *c = info.achName; *c != 0; ++c) {
            name.push_back(static_cast<char>(*c));
        }
        names.push_back(name);
    }
}

bool Contains(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &n : names) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

// A preview window stand-in that records frame-size notices.
struct PreviewWindow {
    // The procedure captures this, so the object has to stay where it is while the window exists;
    // the destructor destroys the window before the fields go away. The fields with initializers
    // are set before this body runs, so they cannot wipe out a notice that has already come.
    explicit PreviewWindow(const char *title) {
        window = CreateTopLevelWindow(title, [this](HWND, UINT message, WPARAM, LPARAM lParam) {
            if (message != WM_COPYDATA) {
                return LRESULT{0};
            }
            const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
            dwData = data->dwData;
            cbData = data->cbData;
            if (data->cbData == sizeof payload) {
                std::memcpy(payload, data->lpData, sizeof payload);
            }
            ++notices;
            // A value unlike the 0 that is returned without a window, so that a test can tell that
            // NotifyFrameSize() passes on this procedure's own answer.
            return LRESULT{77};
        });
    }
    ~PreviewWindow() { DestroyWindow(window); }
    HWND window;
    ULONG_PTR dwData = 0;
    DWORD cbData = 0;
    int32_t payload[4] = {};
    int notices = 0;
};

class Graph : public CaptureTest {};

TEST_F(Graph, StreamStageHasTheTeeGrabberAndNullRendererAndNoProbe) {
    auto device = AddDevice();
    StartWith(*device);
    ASSERT_TRUE(graph->built);
    ASSERT_TRUE(graph->running);
    const std::vector<std::string> names = FilterNames(graph->Graph());
    EXPECT_TRUE(Contains(names, "SmartTee"));
    EXPECT_TRUE(Contains(names, "Grabber"));
    EXPECT_TRUE(Contains(names, "Nuller"));
    EXPECT_FALSE(Contains(names, "testwin"));
    EXPECT_EQ(graph->ProbeRenderer(), nullptr);
    // An RGB24 device connects directly: the capture filter itself feeds the tee.
    EXPECT_EQ(graph->Feeder(), graph->CaptureFilter());
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(camera->applied, 1);
    EXPECT_EQ(camera->enabled, 1);
    EXPECT_TRUE(ErrorLines().empty());
}

// The device offers YUY2 alone, so connecting it brings in one more filter, which makes five
// instead of the four of an RGB24 device and becomes the tee's feeder. A teardown that forgot it
// would leave two filters behind instead of one.
TEST_F(Graph, ADecoderInsertedByTheConnectionFeedsTheTee) {
    FakeDeviceSpec blueprint;
    blueprint.formats = {media::VideoFormat{MEDIASUBTYPE_YUY2, 320, 240}};
    auto device = AddDevice(blueprint);
    StartWith(*device);
    ASSERT_TRUE(graph->built);
    ASSERT_NE(graph->Feeder(), nullptr);
    EXPECT_NE(graph->Feeder(), graph->CaptureFilter());
    EXPECT_EQ(FilterNames(graph->Graph()).size(), 5u);

    // Tearing the stream down removes everything downstream of the capture filter, the
    // decoder included, and keeps the capture filter.
    graph->StopGraph();
    graph->TearDownStream();
    EXPECT_FALSE(graph->built);
    EXPECT_EQ(graph->Feeder(), nullptr);
    EXPECT_EQ(FilterNames(graph->Graph()).size(), 1u);
    // And it builds again from there.
    ASSERT_TRUE(graph->BuildStream());
    EXPECT_EQ(FilterNames(graph->Graph()).size(), 5u);
    EXPECT_TRUE(graph->RunGraph());
}

// Selecting a device builds the base by itself; the stream waits for a wish such as detectWanted,
// which this test does not set. RunGraph() then refuses, since built is false.
TEST_F(Graph, NoWishBuildsTheBaseOnly) {
    auto device = AddDevice();
    graph->EnumerateDevices();
    const std::u16string wide = device->DisplayName();
    graph->SelectDeviceByName(std::string(wide.begin(), wide.end()).c_str());
    EXPECT_NE(graph->CaptureFilter(), nullptr);
    EXPECT_FALSE(graph->built);
    EXPECT_FALSE(graph->running);
    EXPECT_FALSE(graph->RunGraph());  // not built
}

// The two calls are not symmetrical: running again counts as success, while stopping again returns
// false. Neither writes to the log, and a stop keeps built set, so the next run needs no new
// build.
TEST_F(Graph, RunAndStopFollowTheStateMachine) {
    auto device = AddDevice();
    StartWith(*device);
    ASSERT_TRUE(graph->running);
    EXPECT_TRUE(graph->RunGraph());  // already running
    EXPECT_TRUE(graph->StopGraph());
    EXPECT_FALSE(graph->running);
    EXPECT_FALSE(graph->StopGraph());  // not running: nothing to do
    EXPECT_TRUE(graph->built);
    EXPECT_TRUE(graph->RunGraph());
    EXPECT_TRUE(graph->running);
    EXPECT_TRUE(ErrorLines().empty());
}

// A zero width is enough to ask for the device's size. The 5, 6 and 123 show that the rest of the
// stored rectangle is then dropped, offset included, and the detector gets the same 640 x 480.
TEST_F(Graph, FrameRectWidthZeroAdoptsTheDeviceSize) {
    FakeDeviceSpec blueprint;
    blueprint.formats = {media::VideoFormat{MEDIASUBTYPE_RGB24, 640, 480}};
    auto device = AddDevice(blueprint);
    camera->frameRect = CaptureRect{5, 6, 0, 123};
    StartWith(*device);
    EXPECT_EQ(camera->frameRect, (CaptureRect{0, 0, 640, 480}));
    EXPECT_EQ(detector->FrameWidth(), 640);
    EXPECT_EQ(detector->FrameHeight(), 480);
    EXPECT_EQ(device->CurrentFormat().width, 640);
}

TEST_F(Graph, TheStoredSizeIsSetOnTheDevice) {
    auto device = AddDevice();  // 320 x 240, any size accepted
    camera->frameRect = CaptureRect{0, 0, 176, 144};
    StartWith(*device);
    EXPECT_EQ(device->CurrentFormat().width, 176);
    EXPECT_EQ(device->CurrentFormat().height, 144);
    EXPECT_EQ(detector->FrameWidth(), 176);
    EXPECT_EQ(camera->frameRect, (CaptureRect{0, 0, 176, 144}));
}

// A refused size is not fatal: the device's own 320 x 240 goes back into frameRect and on to the
// detector, so all three agree on the size of a frame.
TEST_F(Graph, ARefusedSizeRestoresTheOldOneAndIsReported) {
    FakeDeviceSpec blueprint;
    blueprint.refusedSizes = {{352, 288}};
    auto device = AddDevice(blueprint);
    StartWith(*device);  // the default frameRect asks for 352 x 288
    EXPECT_EQ(camera->frameRect, (CaptureRect{0, 0, 320, 240}));
    EXPECT_EQ(device->CurrentFormat().width, 320);
    EXPECT_EQ(detector->FrameWidth(), 320);
    EXPECT_EQ(detector->FrameHeight(), 240);
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"80041e01: Cannot set capture size"});
    EXPECT_TRUE(graph->running);
}

TEST_F(Graph, FrameIntervalFollowsTheCaptureRateAndRateZeroKeepsTheDevicesOwn) {
    struct Case {
        int64_t rate;
        REFERENCE_TIME interval;
    };
    // The device runs at 10 frames per second and could go up to 50; it never goes faster.
    FakeDeviceSpec blueprint;
    blueprint.formats = {media::VideoFormat{MEDIASUBTYPE_RGB24, 320, 240, 1000000},
                         media::VideoFormat{MEDIASUBTYPE_RGB24, 640, 480, 200000}};
    // Intervals count units of 100 ns, 10,000,000 to the second. Rate 25 gives 10,000,000 / 25 =
    // 400,000 and rate 4 gives 2,500,000. Rate 100000 would give 100, which is raised to the
    // device's shortest, 200,000. Rate 0 leaves the 1,000,000 the device began with.
    for (const Case &c :
         {Case{25, 400000}, Case{4, 2500000}, Case{100000, 200000}, Case{0, 1000000}}) {
        graph.reset();
        tovrek::media::ResetFakeMedia();
        graph = std::make_unique<CaptureGraph>(*camera, *detector);
        auto device = AddDevice(blueprint);
        camera->captureRate = c.rate;
        StartWith(*device);
        EXPECT_EQ(device->CurrentFormat().frameInterval, c.interval) << c.rate;
        EXPECT_TRUE(graph->running);
        graph.reset();
    }
    EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(Graph, ARefusedFrameRateIsReportedAndTheBuildGoesOn) {
    FakeDeviceSpec blueprint;
    blueprint.failures = tovrek::media::kFailFrameRate;
    auto device = AddDevice(blueprint);
    StartWith(*device);
    EXPECT_TRUE(graph->running);
    ASSERT_FALSE(ErrorLines().empty());
    EXPECT_EQ(ErrorLines()[0].substr(ErrorLines()[0].find(':')),
              ": Cannot set frame rate for capture");
}

// The window title matches the camera name, so a notice would arrive if one were sent. As the
// format is not video info, frameRect keeps its 352 x 288 and the device its own size and
// interval; 333,333 units of 100 ns are about 30 frames per second.
TEST_F(Graph, AFormatOtherThanVideoInfoIsLeftAloneAndNoSizeIsTold) {
    FakeDeviceSpec blueprint;
    media::VideoFormat other;
    other.formatType = FORMAT_AnalogVideo;
    blueprint.formats = {other};
    auto device = AddDevice(blueprint);
    camera->cameraName = "Garage";
    PreviewWindow preview("Garage");
    StartWith(*device);
    EXPECT_EQ(preview.notices, 0);
    EXPECT_EQ(camera->frameRect, (CaptureRect{0, 0, 352, 288}));
    EXPECT_EQ(device->CurrentFormat().width, 320);
    EXPECT_EQ(device->CurrentFormat().frameInterval, 333333);
}

// The window is created before the build, since the notice goes out during it and finds the window
// by its title. The payload is the rectangle as four 32-bit integers, hence 16 bytes.
TEST_F(Graph, TheStreamBuildTellsThePreviewWindowTheSize) {
    auto device = AddDevice();
    camera->cameraName = "Garage";
    PreviewWindow preview("Garage");
    camera->frameRect = CaptureRect{0, 0, 160, 120};
    StartWith(*device);
    EXPECT_EQ(preview.notices, 1);
    EXPECT_EQ(preview.dwData, 0x800Cu);
    EXPECT_EQ(preview.cbData, 16u);
    EXPECT_EQ(std::vector<int32_t>(preview.payload, preview.payload + 4),
              (std::vector<int32_t>{0, 0, 160, 120}));
}

// The rectangle 1, 2, 3, 4 is a marker: while it survives, the detector was told nothing. A
// delivered notice replaces it whole, with the origin at 0, and the negative height reaches
// detector and window with its sign.
TEST_F(Graph, NotifyFrameSizeNeedsTheWindowTitledWithTheCameraName) {
    camera->cameraName = "Porch";
    detector->SetFrameRect(1, 2, 3, 4);
    EXPECT_EQ(graph->NotifyFrameSize(640, 480), 0);
    EXPECT_EQ(detector->FrameWidth(), 3);  // nothing changed without a window
    {
        PreviewWindow other("porch");  // titles compare exactly
        EXPECT_EQ(graph->NotifyFrameSize(640, 480), 0);
    }
    PreviewWindow preview("Porch");
    EXPECT_EQ(graph->NotifyFrameSize(640, -480), 77);
    EXPECT_EQ(detector->FrameX(), 0);
    EXPECT_EQ(detector->FrameY(), 0);
    EXPECT_EQ(detector->FrameWidth(), 640);
    EXPECT_EQ(detector->FrameHeight(), -480);
    EXPECT_EQ(preview.payload[3], -480);
}

TEST_F(Graph, TheDriverDescriptionIsLoggedDescriptionFirst) {
    FakeDeviceSpec blueprint;
    blueprint.compression = true;
    blueprint.compressionVersion = u"2.1";
    blueprint.compressionDescription = u"Fake codec";
    auto device = AddDevice(blueprint);
    StartWith(*device);
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Fake codec - 2.1"});

    // An empty text gives no line.
    graph.reset();
    tovrek::media::ResetFakeMedia();
    graph = std::make_unique<CaptureGraph>(*camera, *detector);
    blueprint.compressionVersion = u"";
    auto silent = AddDevice(blueprint);
    StartWith(*silent);
    // The log still holds the line of the first build, so a count of 1 means the second added
    // none.
    EXPECT_EQ(ErrorLines().size(), 1u);
}

// No StopGraph() comes first: the destructor has to deal with a running graph itself, including
// the filter that the YUY2 connection inserted. The second device is present but not selected.
TEST_F(Graph, DestructionReleasesEverythingWhileRunning) {
    FakeDeviceSpec blueprint;
    blueprint.formats = {media::VideoFormat{MEDIASUBTYPE_YUY2, 320, 240}};
    auto device = AddDevice(blueprint);
    auto other = AddDevice();
    StartWith(*device);
    ASSERT_TRUE(graph->running);
    EXPECT_GT(MediaLiveObjectCount(), 0);
    graph.reset();
    EXPECT_EQ(device->LiveFilters(), 0);
}

// The caller may select another device without stopping first. The old device's filter has to be
// gone afterwards, while the new one has exactly one alive.
TEST_F(Graph, ChangingTheDeviceReleasesTheOldOne) {
    auto first = AddDevice();
    auto second = AddDevice();
    StartWith(*first);
    ASSERT_TRUE(graph->running);
    StartWith(*second);
    EXPECT_TRUE(graph->running);
    EXPECT_EQ(first->LiveFilters(), 0);
    EXPECT_EQ(second->LiveFilters(), 1);
}

}  // namespace
}  // namespace tovrek::capture
