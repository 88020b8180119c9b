// Shared fixture of the capture tests: a camera stand-in with its settings, a real detector, a
// capture graph over the media layer's fake devices, and the error log's lines.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "alarm/motion_detector.h"
#include "capture/capture_graph.h"
#include "platform/media/media.h"
#include "platform/media/testing/fake_devices.h"
#include "system/install_paths.h"
#include "tests/support/test_support.h"

namespace tovrek::capture {

// The camera's side of the link: the settings fields the graph uses, kept in plain members.
class TestCamera final : public CaptureCameraLink {
public:
    explicit TestCamera(alarm::MotionDetector &target) : detector(target) {}

    int32_t GetDeviceCount() override { return deviceCount; }
    void SetDeviceCount(int32_t count) override { deviceCount = count; }
    int64_t GetCaptureRate() override { return captureRate; }
    CaptureRect GetFrameRect() override { return frameRect; }
    void SetFrameRect(const CaptureRect &rect) override { frameRect = rect; }
    int32_t GetSelectedInput() override { return selectedInput; }
    void SetSelectedInput(int32_t index) override { selectedInput = index; }
    std::string GetCameraName() override { return cameraName; }
    void SetEnabled(int32_t value) override { enabled = value; }
    // The detector settings a frame needs, as the camera applies them.
    void ApplySettingsToDetector() override {
        ++applied;
        if (enabled == 0) {
            return;
        }
        detector.SetCameraNumber(cameraNumber);
        if (!installRoot.empty()) {
            detector.PrepareDirectories(installRoot.c_str());
        }
        detector.SetMatrixSize(16);
        detector.SetCameraName(cameraName.c_str());
        detector.SetFrameRect(frameRect.x, frameRect.y, frameRect.width, frameRect.height);
        detector.SetNoiseFactor(4);
        detector.SetDetectFps(detectFps);
    }

    alarm::MotionDetector &detector;
    int32_t deviceCount = 0;
    int64_t captureRate = 100000;
    CaptureRect frameRect{0, 0, 352, 288};
    int32_t selectedInput = 0;
    std::string cameraName = "Front door";
    int32_t enabled = 1;
    uint32_t cameraNumber = 1;
    uint32_t detectFps = 5;
    std::string installRoot;  // set to prepare the detector's directories
    int applied = 0;
};

class CaptureTest : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        tovrek::media::ResetFakeMedia();
        std::filesystem::create_directories(installRoot + "/BIN");
        std::filesystem::create_directories(installRoot + "/Data");
        ASSERT_TRUE(system::PublishBinDirectory(installRoot + "/BIN"));
        detector = std::make_unique<alarm::MotionDetector>();
        camera = std::make_unique<TestCamera>(*detector);
        graph = std::make_unique<CaptureGraph>(*camera, *detector);
    }

    void TearDown() override {
        DestroyGraph();
        tovrek::media::ResetFakeMedia();
        // Every counted reference the capture code took has been given back.
        EXPECT_EQ(MediaLiveObjectCount(), 0);
        IsolatedTest::TearDown();
    }

    // The camera's destruction order: the graph goes before the detector.
    void DestroyGraph() {
        graph.reset();
        camera.reset();
        detector.reset();
    }

    std::shared_ptr<tovrek::media::FakeDevice> AddDevice(
        const tovrek::media::FakeDeviceSpec &blueprint = {}) {
        return tovrek::media::AddFakeDevice(blueprint);
    }

    // Enumerates, stores the count and selects the device by its display name with capture
    // wanted, as the camera does on its first wish.
    void StartWith(const tovrek::media::FakeDevice &device, bool preview = true) {
        graph->EnumerateDevices();
        graph->previewWanted = preview ? 1 : 0;
        graph->detectWanted = preview ? 0 : 1;
        const std::u16string wide = device.DisplayName();
        const std::string name(wide.begin(), wide.end());
        graph->SelectDeviceByName(name.c_str());
    }

    // The entry texts of the error log, time stamps cut off.
    std::vector<std::string> ErrorLines() const {
        const std::string text = tovrek::test::ReadFileBytes(installRoot + "/Data/Error.log");
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos) {
                end = text.size();
            }
            std::string line = text.substr(start, end - start);
            const size_t dots = line.find("...........");
            lines.push_back(dots == std::string::npos ? line : line.substr(dots + 11));
            start = end + 2;
        }
        return lines;
    }

    std::unique_ptr<alarm::MotionDetector> detector;
    std::unique_ptr<TestCamera> camera;
    std::unique_ptr<CaptureGraph> graph;
};

}  // namespace tovrek::capture
