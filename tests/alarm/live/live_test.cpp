// Live frame sharing, read by another process as the preview window and the host read it.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alarm/live_frame_buffer.h"
#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace tovrek::alarm {
namespace {

using tovrek::test::ChildProcess;
using tovrek::test::IsolatedTest;

// A frame whose every byte says where it is, so a shifted or cut copy shows.
std::vector<BYTE> PatternFrame(size_t bytes, int seed) {
    std::vector<BYTE> frame(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        frame[i] = static_cast<BYTE>((i * 31 + i / 997 + seed) & 0xFF);
    }
    return frame;
}

uint64_t Checksum(const BYTE *bytes, size_t size) {
    uint64_t sum = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) {
        sum = (sum ^ bytes[i]) * 1099511628211ull;
    }
    return sum;
}

// Child: opens camera N's section with the preview event, says "ready", waits for one frame and
// prints "width height pixelBytes checksum".
TOVREK_CHILD(LiveReader) {
    const uint32_t camera = static_cast<uint32_t>(std::stoul(args.at(0)));
    LiveFrameReader reader;
    if (!reader.Open(camera, PreviewWindowEventName(camera))) {
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (!reader.WaitForFrame(30000)) {
        return 3;
    }
    LiveFrame frame;
    if (!reader.Copy(&frame)) {
        return 4;
    }
    std::printf(
        "%d %d %zu %llu\n", frame.header.biWidth, frame.header.biHeight, frame.pixels.size(),
        static_cast<unsigned long long>(Checksum(frame.pixels.data(), frame.pixels.size())));
    std::fflush(stdout);
    return 0;
}

class LiveSharing : public IsolatedTest {};

struct FrameCase {
    int32_t width;
    int32_t height;
    size_t sharedBytes;  // pixel bytes that reach the section
};

void PrintTo(const FrameCase &c, std::ostream *out) {
    *out << c.width << "x" << c.height;
}

class LiveFrames : public LiveSharing, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(LiveFrames, AnotherProcessReadsHeaderAndPixels) {
    const FrameCase c = GetParam();
    ChildProcess reader = ChildProcess::Start("LiveReader", {"1"});
    std::string line;
    ASSERT_TRUE(reader.ReadOutputLine(&line));
    ASSERT_EQ(line, "ready");

    // The grabber's buffer holds the whole frame; the length handed on is capped.
    const size_t full = static_cast<size_t>(c.width) * c.height * 3;
    const std::vector<BYTE> frame = PatternFrame(full, 5);
    LiveFrameBuffer buffer;
    buffer.SetCameraNumber(1);
    const int32_t length = static_cast<int32_t>(std::min(full, kLivePixelBytes));
    EXPECT_EQ(buffer.PublishFrame(frame.data(), length, MakeLiveFrameHeader(c.width, c.height)), 1);

    ASSERT_TRUE(reader.ReadOutputLine(&line));
    EXPECT_EQ(line, std::to_string(c.width) + " " + std::to_string(c.height) + " " +
                        std::to_string(c.sharedBytes) + " " +
                        std::to_string(Checksum(frame.data(), c.sharedBytes)));
    EXPECT_EQ(reader.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LiveFrames,
                         ::testing::Values(FrameCase{320, 240, 230400},
                                           FrameCase{800, 600, 1440000},
                                           FrameCase{1024, 768, 1440000}));

TEST_F(LiveSharing, SectionLayoutAndSeparateCameras) {
    LiveFrameBuffer camera1;
    LiveFrameBuffer camera2;
    camera1.SetCameraNumber(1);
    camera2.SetCameraNumber(2);
    // A reader holds both sections, so they outlive each publication.
    LiveFrameReader reader1;
    LiveFrameReader reader2;
    ASSERT_TRUE(reader1.Open(1, LiveWindowEventName(1)));
    ASSERT_TRUE(reader2.Open(2, LiveWindowEventName(2)));

    const std::vector<BYTE> frame1 = PatternFrame(320 * 240 * 3, 1);
    const std::vector<BYTE> frame2 = PatternFrame(160 * 120 * 3, 2);
    camera1.PublishFrame(frame1.data(), static_cast<int32_t>(frame1.size()),
                         MakeLiveFrameHeader(320, 240));
    camera2.PublishFrame(frame2.data(), static_cast<int32_t>(frame2.size()),
                         MakeLiveFrameHeader(160, 120));
    EXPECT_NE(LiveSectionName(1), LiveSectionName(2));
    EXPECT_EQ(LiveSectionName(1), "Global\\KORVABufferCamera1");

    LiveFrame got1;
    LiveFrame got2;
    ASSERT_TRUE(reader1.Copy(&got1));
    ASSERT_TRUE(reader2.Copy(&got2));
    const BYTE expectedHeader[40] = {40, 0, 0, 0, 0x40, 1, 0, 0, 240, 0, 0, 0, 1, 0, 24, 0};
    EXPECT_EQ(std::memcmp(&got1.header, expectedHeader, sizeof expectedHeader), 0);
    EXPECT_EQ(got1.pixels, frame1);
    EXPECT_EQ(got2.header.biWidth, 160);
    EXPECT_EQ(got2.pixels, frame2);
}

TEST_F(LiveSharing, OnlyEventsThatReadersHoldAreSetAndPublishingWorksWithoutReaders) {
    LiveFrameBuffer buffer;
    buffer.SetCameraNumber(4);
    const std::vector<BYTE> frame = PatternFrame(64 * 48 * 3, 3);
    const LiveFrameHeader header = MakeLiveFrameHeader(64, 48);
    // Nobody listening: the section is still filled, and the events it made vanish again.
    EXPECT_EQ(buffer.PublishFrame(frame.data(), static_cast<int32_t>(frame.size()), header), 1);
    EXPECT_TRUE(buffer.IsMapped());
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, PreviewWindowEventName(4).c_str()), nullptr);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, LiveWindowEventName(4).c_str()), nullptr);

    // Only the preview window present: its event is set for each frame, the others skipped.
    LiveFrameReader preview;
    ASSERT_TRUE(preview.Open(4, PreviewWindowEventName(4)));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(preview.WaitForFrame(0));
        buffer.PublishFrame(frame.data(), static_cast<int32_t>(frame.size()), header);
        EXPECT_TRUE(preview.WaitForFrame(0)) << i;
        EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, LiveWindowEventName(4).c_str()), nullptr);
    }
    LiveFrame got;
    ASSERT_TRUE(preview.Copy(&got));
    EXPECT_EQ(got.pixels, frame);
}

TEST_F(LiveSharing, ReadersNeverReadPastTheSectionWhateverTheHeaderSays) {
    struct HeaderCase {
        LiveFrameHeader header;
        size_t bytes;
    };
    LiveFrameHeader hostile = MakeLiveFrameHeader(0x7FFFFFFF, -0x7FFFFFFF);
    LiveFrameHeader notAFrame = MakeLiveFrameHeader(10, 10);
    notAFrame.biBitCount = 32;
    for (const HeaderCase &c : {HeaderCase{MakeLiveFrameHeader(10, -10), 300},
                                HeaderCase{MakeLiveFrameHeader(1024, 768), kLivePixelBytes},
                                HeaderCase{hostile, kLivePixelBytes}, HeaderCase{notAFrame, 0}}) {
        EXPECT_EQ(LivePixelBytes(c.header), c.bytes) << c.header.biWidth;
    }

    // A section whose header lies: the copy stops at the end of the section.
    LiveFrameBuffer buffer;
    buffer.SetCameraNumber(6);
    LiveFrameReader reader;
    ASSERT_TRUE(reader.Open(6, PreviewWindowEventName(6)));
    const std::vector<BYTE> frame = PatternFrame(kLivePixelBytes + 4096, 9);
    // A length above the section is capped as well.
    buffer.PublishFrame(frame.data(), static_cast<int32_t>(frame.size()), hostile);
    LiveFrame got;
    ASSERT_TRUE(reader.Copy(&got));
    EXPECT_EQ(got.pixels.size(), kLivePixelBytes);
    EXPECT_TRUE(std::equal(got.pixels.begin(), got.pixels.end(), frame.begin()));
}

// The publication keeps the events readers hold open between frames, but only for its hold:
// after the last reader has closed its event, the event vanishes with the first frame after
// the hold, and a reader that comes back later gets every set again.
TEST_F(LiveSharing, AnEventOutlivesItsLastReaderOnlyForTheHold) {
    LiveFrameBuffer buffer;
    buffer.SetCameraNumber(7);
    buffer.SetEventHold(std::chrono::milliseconds(50));
    const std::vector<BYTE> frame = PatternFrame(32 * 24 * 3, 4);
    const LiveFrameHeader header = MakeLiveFrameHeader(32, 24);
    auto publish = [&] {
        buffer.PublishFrame(frame.data(), static_cast<int32_t>(frame.size()), header);
    };
    auto exists = [] {
        HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, LiveWindowEventName(7).c_str());
        if (event == nullptr) {
            return false;
        }
        CloseHandle(event);
        return true;
    };
    for (int round = 0; round < 2; ++round) {
        {
            LiveFrameReader reader;
            ASSERT_TRUE(reader.Open(7, LiveWindowEventName(7)));
            for (int i = 0; i < 3; ++i) {
                EXPECT_FALSE(reader.WaitForFrame(0));
                publish();
                EXPECT_TRUE(reader.WaitForFrame(0)) << round << " " << i;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        publish();
        EXPECT_FALSE(exists()) << round;
    }
}

}  // namespace
}  // namespace tovrek::alarm
