// The camera's lifecycle on fake devices: wishes to capture, settings to the detector, and the
// order of destruction.
#include <atomic>
#include <thread>

#include "platform/media/media.h"
#include "server/camera.h"
#include "tests/server/server_fixture.h"

namespace tovrek::server {
namespace {

using tovrek::media::AddFakeDevice;
using tovrek::media::FakeDevice;
using tovrek::media::FakeDeviceSpec;

// Drives a Camera from its stored record through capture, detection, alarm and destruction, with a
// fake device in place of hardware. The fixture adds the device and stores camera 1 with matching
// names; a test then loads the camera, sets preview or detect, and looks at the capture side, the
// detector and the state of the graph. The state helper counts a missing graph as stopped and
// gives -1 when the graph has no media control.
OAFilterState GraphState(Camera &camera) {
    IGraphBuilder *graph = camera.Capture().Graph();
    if (graph == nullptr) {
        return State_Stopped;
    }
    ComPtr<IMediaControl> control;
    if (FAILED(graph->QueryInterface(IID_IMediaControl, control.PutVoid()))) {
        return -1;
    }
    // GetState waits up to 1000 milliseconds for a change of state to finish, so a graph that is
    // still starting is not misread.
    OAFilterState state = -1;
    control->GetState(1000, &state);
    return state;
}

class CameraTest : public tovrek::test::ServerTest {
protected:
    void SetUp() override {
        // The base set-up clears the fake devices, so it has to run before this one is added.
        ServerTest::SetUp();
        FakeDeviceSpec blueprint;
        blueprint.friendlyName = u"Fake Hall";
        blueprint.displayName = u"@fake:hall";
        device = AddFakeDevice(blueprint);
        tovrek::test::StoreCamera({1, "Hall", "Fake Hall", "@fake:hall"});
    }
    void TearDown() override {
        device.reset();
        ServerTest::TearDown();
    }

    std::unique_ptr<Camera> LoadedCamera(int number) {
        auto camera = std::make_unique<Camera>();
        // The number goes in first because it selects the record that LoadSettings reads.
        camera->SetCameraNumber(number);
        camera->LoadSettings();
        return camera;
    }

    std::shared_ptr<FakeDevice> device;
};

TEST_F(CameraTest, WishesStartCaptureOnceAndStopItWithTheLast) {
    auto camera = LoadedCamera(1);
    EXPECT_EQ(camera->Capture().running, 0);

    EXPECT_EQ(camera->SetPreview(1), 1);
    EXPECT_EQ(camera->Capture().running, 1);
    // The pointer is kept so that the comparison below can show that a second wish does not build
    // another graph.
    IGraphBuilder *graph = camera->Capture().Graph();
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(GraphState(*camera), State_Running);
    EXPECT_EQ(camera->Detector().Detecting(), 0);

    // Already running: the device is not selected again, only detection comes on.
    EXPECT_EQ(camera->SetDetect(1), 1);
    EXPECT_EQ(camera->Capture().Graph(), graph);
    EXPECT_EQ(camera->Detector().Detecting(), 1);

    // One wish withdrawn, the other stays: the graph keeps running.
    camera->SetPreview(0);
    EXPECT_EQ(camera->Capture().running, 1);
    EXPECT_EQ(GraphState(*camera), State_Running);

    // The last one withdrawn: stopped, and the detector off.
    camera->SetDetect(0);
    EXPECT_EQ(camera->Capture().running, 0);
    EXPECT_EQ(GraphState(*camera), State_Stopped);
    EXPECT_EQ(camera->Detector().Detecting(), 0);
}

TEST_F(CameraTest, AWishForAMissingDeviceIsRecordedAndWithdrawnWithoutAGraph) {
    tovrek::test::StoreCamera({2, "Gone", "Nobody", "@fake:nowhere"});
    auto camera = LoadedCamera(2);
    camera->Settings().SetDeviceCount(0);  // no stand-in device either
    EXPECT_EQ(camera->SetDetect(1), 1);
    // The running flag follows the wishes and not the device, so it is 1 although there is no
    // graph.
    EXPECT_EQ(camera->Capture().running, 1);
    EXPECT_EQ(camera->Capture().Graph(), nullptr);
    EXPECT_EQ(camera->UpdateCapture(0), 1) << "a wish is still set";
    camera->SetDetect(0);
    EXPECT_EQ(camera->Capture().running, 0);
}

TEST_F(CameraTest, SettingsReachTheDetectorOnlyWhileEnabledAndInRange) {
    CameraSettings record;
    record.SetCameraNumber(1);
    record.LoadSettings();
    record.SetMatrixSize(8);
    record.SetDetectFps(3);
    record.SetRotate180(1);
    record.SaveSettings();
    // The record and the camera are separate objects: a change in the first reaches the second
    // through the registry, by a save and then a load.
    auto camera = LoadedCamera(1);
    EXPECT_EQ(camera->Detector().CameraNumber(), 1u);
    EXPECT_EQ(camera->Detector().MatrixSize(), 8u);
    EXPECT_EQ(camera->Detector().DetectFps(), 3u);
    EXPECT_EQ(camera->Detector().Rotate(), 1);
    EXPECT_EQ(camera->Detector().FrameWidth(), 352);

    // A disabled record leaves the detector as it was.
    record.SetEnabled(0);
    record.SetMatrixSize(32);
    record.SetDetectFps(7);
    record.SaveSettings();
    camera->LoadSettings();
    EXPECT_EQ(camera->Settings().GetMatrixSize(), 32);
    EXPECT_EQ(camera->Detector().MatrixSize(), 8u);
    EXPECT_EQ(camera->Detector().DetectFps(), 3u);

    // Stored values the detector cannot use are brought into range; the record keeps them.
    struct Case {
        int32_t matrix, fps;
        uint32_t detectorMatrix, detectorFps;
    };
    // The detector gets matrix sizes from 1 to 64 and rates from 1 to 10, so 65 and 11 become 64
    // and 10 while 64 and 10 pass unchanged. Negative values must be limited while still signed:
    // -3 converted to uint32_t first would be 4294967293 and end up at 64 instead of 1.
    for (const Case &c :
         {Case{0, 0, 1, 1}, Case{-3, -1, 1, 1}, Case{65, 11, 64, 10}, Case{64, 10, 64, 10}}) {
        record.SetEnabled(1);
        record.SetMatrixSize(c.matrix);
        record.SetDetectFps(c.fps);
        record.SaveSettings();
        camera->LoadSettings();
        EXPECT_EQ(camera->Settings().GetMatrixSize(), c.matrix);
        EXPECT_EQ(camera->Settings().GetDetectFps(), c.fps);
        EXPECT_EQ(camera->Detector().MatrixSize(), c.detectorMatrix) << c.matrix;
        EXPECT_EQ(camera->Detector().DetectFps(), c.detectorFps) << c.fps;
    }
}

TEST_F(CameraTest, ResetAlarmTakesTheSystemModeAndIsInAlarmReportsIt) {
    auto camera = LoadedCamera(1);
    camera->SetDetect(1);
    EXPECT_FALSE(camera->IsInAlarm());
    system::SettingsStore store;
    // The global record is changed between the lock and the unlock. The camera takes over the new
    // mode when ResetAlarm runs, and a mode of 4 then counts as alarm.
    store.LockAndLoadGlobal();
    store.Global().systemMode = 4;
    store.SaveAndUnlockGlobal();
    camera->ResetAlarm();
    EXPECT_TRUE(camera->IsInAlarm());
    camera->SetDetect(0);
}

// Frames keep arriving while the camera goes: the graph must stop before the detector they are
// delivered to is destroyed (the sanitizer builds see any frame that arrives later).
TEST_F(CameraTest, DestroyingACapturingCameraStopsItsGraphFirst) {
    auto camera = LoadedCamera(1);
    camera->SetDetect(1);
    camera->SetPreview(1);
    ASSERT_EQ(GraphState(*camera), State_Running);
    std::atomic<bool> stop{false};
    const auto format = device->CurrentFormat();
    std::thread feeder([&] {
        std::vector<BYTE> frame(tovrek::media::FrameBytes(format), 0x40);
        while (!stop) {
            frame[0] ^= 0xFF;
            device->PushFrame(frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // This is an EXPECT because a failure must not leave the test early: destroying a std::thread
    // that is still joinable ends the program, so the join below has to be reached.
    EXPECT_TRUE(tovrek::test::Eventually([&] { return device->DeliveredFrames() >= 3; }))
        << device->DeliveredFrames() << " frames delivered";
    EXPECT_GT(device->LiveFilters(), 0);
    camera.reset();
    // Read after the reset, while the feeder still pushes a frame about every 2 milliseconds. Up
    // to some 25 more are pushed during the 50 millisecond wait, so an equal count at the end
    // shows that the graph had stopped.
    const LONG delivered = device->DeliveredFrames();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    feeder.join();
    EXPECT_EQ(device->DeliveredFrames(), delivered);
    EXPECT_EQ(device->LiveFilters(), 0);
    EXPECT_EQ(tovrek::server::LiveCameras(), 0);
}

}  // namespace
}  // namespace tovrek::server
