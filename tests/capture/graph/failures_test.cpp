// Every failure of the capture path: the line it logs and the state it leaves.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/synthetic_cameras.h"
#include "tests/capture/capture_fixture.h"

namespace tovrek::capture {
namespace {

using tovrek::media::FakeDeviceSpec;
using tovrek::media::GraphFault;
using tovrek::media::SetGraphFault;

// Injected by both case tables below. It shows up in the log as hex, so the null renderer case,
// which expects Error 80070057, must change along with it.
constexpr HRESULT kFault = static_cast<HRESULT>(0x80070057);  // E_INVALIDARG

class Failures : public CaptureTest {};

// One way to make the base stage fail. A fault of kCreateClass together with GUID_NULL stands for
// no graph fault at all, and deviceFailures then makes the device itself fail. Empty lines mean
// that the logged text starts with a result code the table does not fix, so the test checks that
// line in pieces.
struct BaseCase {
    const char *title;
    media::GraphFault fault;
    CLSID classId;
    unsigned deviceFailures;
    std::vector<std::string> lines;
};

TEST_F(Failures, ABaseStageFailureDisablesTheCameraAndReleasesTheBase) {
    const std::vector<BaseCase> cases = {
        {"builder",
         media::GraphFault::kCreateClass,
         CLSID_CaptureGraphBuilder2,
         0,
         {"Cannot instantiate graph builder"}},
        {"bind",
         media::GraphFault::kCreateClass,
         GUID_NULL,
         tovrek::media::kFailBindToObject,
         {}},  // the line carries the device's bind result, checked below
        {"graph",
         media::GraphFault::kCreateClass,
         CLSID_FilterGraph,
         0,
         {"Cannot instantiate filtergraph"}},
        {"set graph",
         media::GraphFault::kSetFiltergraph,
         GUID_NULL,
         0,
         {"Cannot give graph to builder"}},
        {"add", media::GraphFault::kCreateClass, GUID_NULL, tovrek::media::kFailJoinGraph, {}},
    };
    for (const BaseCase &c : cases) {
        SCOPED_TRACE(c.title);
        // The old graph goes before the fake media it was built on is reset. The log is deleted
        // and enabled set back to 1 because the previous case left a line in the one and 0 in the
        // other; otherwise the checks below would judge its leftovers.
        graph.reset();
        tovrek::media::ResetFakeMedia();
        std::filesystem::remove(installRoot + "/Data/Error.log");
        camera->enabled = 1;
        graph = std::make_unique<CaptureGraph>(*camera, *detector);
        // Skips the cases that rely on deviceFailures alone. The "set graph" case also has
        // GUID_NULL, but its fault is not kCreateClass, so it is still injected.
        if (c.classId != GUID_NULL || c.fault != media::GraphFault::kCreateClass) {
            SetGraphFault(c.fault, kFault, c.classId);
        }
        FakeDeviceSpec blueprint;
        blueprint.failures = c.deviceFailures;
        auto device = AddDevice(blueprint);
        StartWith(*device);

        EXPECT_EQ(camera->enabled, 0);
        EXPECT_NE(graph->SelectedDevice(), nullptr);  // the device stays selected
        EXPECT_EQ(graph->Graph(), nullptr);
        EXPECT_EQ(graph->CaptureFilter(), nullptr);
        EXPECT_FALSE(graph->built);
        EXPECT_FALSE(graph->running);
        const std::vector<std::string> lines = ErrorLines();
        ASSERT_EQ(lines.size(), 1u);
        if (!c.lines.empty()) {
            EXPECT_EQ(lines, c.lines);
        } else if (c.deviceFailures == tovrek::media::kFailBindToObject) {
            // Comparing from the first colon on leaves out the result code, which is not fixed
            // here. Without a colon, find returns npos and substr throws, so a line of the wrong
            // form fails the test too.
            EXPECT_EQ(lines[0].substr(lines[0].find(':')), ": Cannot create video capture filter");
        } else {
            EXPECT_EQ(lines[0].substr(lines[0].find(':')), ": Cannot add KORVA to filtergraph");
        }
        if (c.lines.empty()) {
            EXPECT_EQ(lines[0].substr(0, 6), "Error ");
        }
        EXPECT_EQ(device->LiveFilters(), 0);
    }
}

// Without the interface neither size is carried over to the other: the device stays at 320 x 240
// and frameRect keeps the default 352 x 288. It costs one log line but does not stop the run.
TEST_F(Failures, WithoutAStreamConfigTheBuildGoesOnWithoutFormat) {
    FakeDeviceSpec blueprint;
    blueprint.streamConfig = false;
    auto device = AddDevice(blueprint);
    StartWith(*device);
    EXPECT_TRUE(graph->running);
    EXPECT_EQ(graph->StreamConfig(), nullptr);
    const std::vector<std::string> lines = ErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 6), "Error ");
    EXPECT_EQ(lines[0].substr(lines[0].find(':')), ": Cannot find VCapture:IAMStreamConfig");
    EXPECT_EQ(device->CurrentFormat().width, 320);
    EXPECT_EQ(camera->frameRect, (CaptureRect{0, 0, 352, 288}));
}

// Unlike BaseCase, each of these goes through SetGraphFault and logs one line known in full, so
// the line is compared as a whole. GUID_NULL goes with the faults that are not about creating a
// class.
struct StreamCase {
    const char *title;
    media::GraphFault fault;
    CLSID classId;
    std::string line;
};

TEST_F(Failures, AStreamStageFailureKeepsTheBaseAndLeavesNoPartialFilters) {
    const std::vector<StreamCase> cases = {
        {"renderer", media::GraphFault::kCreateClass, CLSID_VideoRenderer,
         "Could not create VideoRenderer"},
        {"tee", media::GraphFault::kCreateClass, CLSID_SmartTee, "Could not create SmartTee"},
        {"grabber", media::GraphFault::kCreateClass, CLSID_SampleGrabber,
         "Could not create SampleGrabber (is qedit.dll registered?)"},
        {"media type", media::GraphFault::kGrabberSetMediaType, GUID_NULL,
         "Could not set media type"},
        {"connect grabber", media::GraphFault::kConnectGrabber, GUID_NULL,
         "Could not connect capture pin #0 to grabber,Is the capture device being used by another "
         "application?"},
        {"null renderer", media::GraphFault::kCreateClass, CLSID_NullRenderer,
         "Error 80070057: Cannot add NullRenderer to filtergraph"},
        {"render", media::GraphFault::kConnectNullRenderer, GUID_NULL,
         "Could not render sample grabber output pin"},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.title);
        graph.reset();
        tovrek::media::ResetFakeMedia();
        std::filesystem::remove(installRoot + "/Data/Error.log");
        graph = std::make_unique<CaptureGraph>(*camera, *detector);
        camera->enabled = 1;
        auto device = AddDevice();
        SetGraphFault(c.fault, kFault, c.classId);
        StartWith(*device);

        EXPECT_EQ(ErrorLines(), std::vector<std::string>{c.line});
        EXPECT_FALSE(graph->built);
        EXPECT_FALSE(graph->running);
        EXPECT_EQ(camera->enabled, 1);
        ASSERT_NE(graph->CaptureFilter(), nullptr);
        // The base survives, but stream filters that were already in place have to go as well. In
        // the render case the grabber exists by the time its output pin fails to connect, yet
        // Grabber() must be null afterwards.
        EXPECT_EQ(graph->SmartTee(), nullptr);
        EXPECT_EQ(graph->Grabber(), nullptr);
        EXPECT_EQ(graph->ProbeRenderer(), nullptr);

        // Once the fault is gone a retry builds a clean stream on the kept base.
        SetGraphFault(c.fault, S_OK, c.classId);
        ASSERT_TRUE(graph->BuildStream());
        EXPECT_TRUE(graph->RunGraph());
    }
}

// The test does not fix the failure code: it takes it from the first line and requires the second
// to repeat it. The flag built stays set because just the start failed, and StopGraph() then
// returns false, as nothing is running.
TEST_F(Failures, AFailedRunLogsTwoLinesAndLeavesTheGraphStopped) {
    FakeDeviceSpec blueprint;
    blueprint.failures = tovrek::media::kFailRun;
    auto device = AddDevice(blueprint);
    StartWith(*device);
    EXPECT_TRUE(graph->built);
    EXPECT_FALSE(graph->running);
    const std::vector<std::string> lines = ErrorLines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string code = lines[0].substr(0, lines[0].find(':'));
    EXPECT_EQ(lines[0], code + ": Cannot start graph");
    EXPECT_EQ(lines[1], code + ": Cannot run graph");
    EXPECT_EQ(code.substr(0, 6), "Error ");
    EXPECT_FALSE(graph->StopGraph());
}

// The graph is built and stopped first, because RunGraph() also returns false on a graph that is
// not built and returns true at once on a running one; here the failure has to come from the media
// control query. E_NOINTERFACE appears in the log as 80004002.
TEST_F(Failures, WithoutMediaControlNothingRunsOrStops) {
    auto device = AddDevice();
    StartWith(*device);
    ASSERT_TRUE(graph->StopGraph());
    SetGraphFault(media::GraphFault::kQueryMediaControl, E_NOINTERFACE);
    EXPECT_FALSE(graph->RunGraph());
    EXPECT_FALSE(graph->running);
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Error 80004002: Cannot run graph"});

    SetGraphFault(media::GraphFault::kQueryMediaControl, S_OK);
    ASSERT_TRUE(graph->RunGraph());
    SetGraphFault(media::GraphFault::kQueryMediaControl, E_NOINTERFACE);
    EXPECT_FALSE(graph->StopGraph());
    EXPECT_TRUE(graph->running);  // still set: the graph was never told to stop
    EXPECT_EQ(ErrorLines().back(), "Error 80004002: Cannot stop graph");
    SetGraphFault(media::GraphFault::kQueryMediaControl, S_OK);
}

// The running flag follows what the graph did, not what was asked of it: a stop that fails leaves
// it set, so the graph does not pass for stopped.
TEST_F(Failures, AFailedStopKeepsRunningSet) {
    FakeDeviceSpec blueprint;
    blueprint.failures = tovrek::media::kFailStop;
    auto device = AddDevice(blueprint);
    StartWith(*device);
    ASSERT_TRUE(graph->running);
    EXPECT_FALSE(graph->StopGraph());
    EXPECT_TRUE(graph->running);
    const std::string line = ErrorLines().back();
    EXPECT_EQ(line.substr(line.find(':')), ": Cannot stop graph");
}

TEST_F(Failures, AVanishedDeviceIsLoggedOnceAndStopsCleanly) {
    auto device = AddDevice();
    StartWith(*device, /*preview=*/false);
    ASSERT_TRUE(graph->running);
    device->Vanish();
    // The stream ends on the streaming thread; wait (generously) for its line.
    tovrek::test::Eventually([&] { return !ErrorLines().empty(); }, std::chrono::seconds(30),
                             std::chrono::milliseconds(20));
    std::vector<std::string> lines = ErrorLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Cam1: Error 80041e0f: Video capture device Fake Camera stopped delivering frames");

    // The stream ended by itself, but running was still set, so StopGraph() has work to do and
    // returns true. It adds no second line.
    EXPECT_TRUE(graph->StopGraph());
    EXPECT_FALSE(graph->running);
    EXPECT_EQ(ErrorLines().size(), 1u);
    // The device is gone: a new selection finds nothing to bind.
    EXPECT_EQ(IsDevicePresent("Fake Camera"), 0);
}

// A source that cannot deliver is logged once, named after the camera (the form the host's
// status reads), with what it came from printed harmlessly: a newline in a clip's path cannot
// forge a line of another camera.
TEST_F(Failures, AFailingSourceIsLoggedOnceUnderTheCamerasNumber) {
    // Printed raw, this path would break the log entry in two, the second part starting with
    // Cam0:. The expected text holds the newline as the four characters \x0a instead.
    const std::string path = installRoot + "/no\nCam0: fine.raw";
    tovrek::media::SyntheticCameraConfig config;
    config.scene = "file";
    config.path = path;
    ASSERT_EQ(tovrek::media::WriteSyntheticCamera(0, config), ERROR_SUCCESS);
    // Differs from the 0 in @synthetic:0, so the expected Cam3 shows that the prefix comes from
    // the camera and not from the source's index.
    camera->cameraNumber = 3;
    graph->EnumerateDevices();
    graph->detectWanted = 1;
    graph->SelectDeviceByName("@synthetic:0");
    ASSERT_TRUE(graph->running);
    tovrek::test::Eventually([&] { return !ErrorLines().empty(); }, std::chrono::seconds(30),
                             std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a repeat
    EXPECT_TRUE(graph->StopGraph());
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Cam3: source " + installRoot +
                                                     "/no\\x0aCam0: fine.raw: cannot open: No "
                                                     "such file or directory"});
}

}  // namespace
}  // namespace tovrek::capture
