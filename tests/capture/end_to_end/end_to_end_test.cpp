// A synthetic intruder camera streaming through the whole capture graph into a real detector:
// frames reach the detector at the ticker's pace, whatever the camera's rate.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "alarm/live_frame_buffer.h"
#include "platform/media/synthetic_cameras.h"
#include "tests/capture/capture_fixture.h"

namespace tovrek::capture {
namespace {

using Clock = std::chrono::steady_clock;

class EndToEnd : public CaptureTest {};

TEST_F(EndToEnd, IntruderCameraFramesReachTheDetectorAtTheTickersPace) {
    tovrek::media::SyntheticCameraConfig config;
    config.friendlyName = "Synthetic Hall";
    config.width = 320;
    config.height = 240;
    config.frameRate = 25;
    config.scene = "intruder";
    ASSERT_EQ(tovrek::media::WriteSyntheticCamera(0, config), 0);

    ASSERT_EQ(IsDevicePresent("Synthetic Hall"), 1);
    graph->EnumerateDevices();
    ASSERT_EQ(camera->deviceCount, 1);
    LPWSTR displayName = nullptr;
    ASSERT_EQ(graph->DeviceSlot(0)->GetDisplayName(nullptr, nullptr, &displayName), S_OK);
    std::string name;
    for (const WCHAR *c = displayName; *c != 0; ++c) {
        name.push_back(static_cast<char>(*c));
    }
    CoTaskMemFree(displayName);

    camera->frameRect = CaptureRect{0, 0, 0, 0};  // take the camera's own size
    camera->captureRate = 25;
    camera->detectFps = 5;  // one frame every 200 ms
    camera->installRoot = installRoot;
    alarm::LiveFrameReader reader;
    ASSERT_TRUE(
        reader.Open(camera->cameraNumber, alarm::LiveWindowEventName(camera->cameraNumber)));

    graph->detectWanted = 1;
    graph->SelectDeviceByName(name.c_str());
    ASSERT_TRUE(graph->running);
    EXPECT_EQ(camera->frameRect, (CaptureRect{0, 0, 320, 240}));

    // Count the frames the detector passes on during a few seconds of a 25 frames per second
    // stream. The ticker lets at most one through per tick, so the count stays at or below the
    // number of ticks however fast or slow the machine is.
    int processed = 0;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(3) || processed < 3) {
        if (reader.WaitForFrame(100)) {
            ++processed;
        }
        if (Clock::now() - start > std::chrono::seconds(60)) {
            break;
        }
    }
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(processed, 3);
    EXPECT_LE(processed, elapsedMs / 200 + 2);

    alarm::LiveFrame frame;
    ASSERT_TRUE(reader.Copy(&frame));
    EXPECT_EQ(frame.header.biWidth, 320);
    EXPECT_EQ(frame.header.biHeight, 240);
    EXPECT_EQ(frame.pixels.size(), 320u * 240u * 3u);

    // Stopping ends the pacing: no frame is passed on afterwards.
    ASSERT_TRUE(graph->StopGraph());
    reader.WaitForFrame(0);
    EXPECT_FALSE(reader.WaitForFrame(500));
}

// Pushes frames of a 320 x 240 device for a while and counts those the detector passed on to
// the live buffer.
int PublishedWhilePushing(tovrek::media::FakeDevice &device, alarm::LiveFrameReader &reader,
                          std::chrono::milliseconds duration) {
    const std::vector<BYTE> frame(320 * 240 * 3, 0x40);
    int published = 0;
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < duration) {
        device.PushFrame(frame);
        if (reader.WaitForFrame(50)) {
            ++published;
        }
    }
    return published;
}

TEST_F(EndToEnd, FramesOfAnotherLengthNeverReachTheDetector) {
    auto device = AddDevice();  // 320 x 240, 24-bit
    camera->frameRect = CaptureRect{0, 0, 0, 0};
    camera->installRoot = installRoot;
    alarm::LiveFrameReader reader;
    ASSERT_TRUE(
        reader.Open(camera->cameraNumber, alarm::LiveWindowEventName(camera->cameraNumber)));
    StartWith(*device, /*preview=*/false);
    ASSERT_TRUE(graph->running);
    ASSERT_GE(PublishedWhilePushing(*device, reader, std::chrono::seconds(2)), 1);

    // 1024 x 4,194,379 x 3 wraps round to exactly 230,400 in 32 bits: such a frame size must
    // not admit the small frame (the analysis would read far beyond it).
    for (const auto &[width, height] :
         {std::pair{1024, 4194379}, std::pair{321, 240}, std::pair{320, 239}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        detector->SetFrameRect(0, 0, width, height);
        reader.WaitForFrame(500);  // a frame that was already on its way
        EXPECT_EQ(PublishedWhilePushing(*device, reader, std::chrono::seconds(1)), 0);
    }
    detector->SetFrameRect(0, 0, 320, 240);
    EXPECT_GE(PublishedWhilePushing(*device, reader, std::chrono::seconds(2)), 1);
    EXPECT_GT(device->DeliveredFrames(), 0);
}

}  // namespace
}  // namespace tovrek::capture
