// The detector as the capture graph drives it: the frame callback's checks and turn, the
// processed frames with their motion, the frame ticker, and the COM identity.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alarm/live_frame_buffer.h"
#include "alarm/motion_detector.h"
#include "tests/alarm/detector/detector_peer.h"
#include "tests/support/test_support.h"

namespace tovrek::alarm {
namespace {

using tovrek::test::Eventually;

constexpr uint32_t kCamera = 3;

// A detector configured as a camera would configure it, with frames made due by the test.
class DetectorTest : public tovrek::test::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        detector = std::make_unique<MotionDetector>();
        peer = std::make_unique<MotionDetectorTestPeer>(*detector);
        detector->SetCameraNumber(kCamera);
        detector->PrepareDirectories(installRoot.c_str());
        detector->SetMatrixSize(2);
        detector->SetNoiseFactor(2);
        detector->SetDetectFps(5);
        detector->SetFrameRect(0, 0, 4, 4);
        ASSERT_TRUE(reader.Open(kCamera, PreviewWindowEventName(kCamera)));
    }
    void TearDown() override {
        peer.reset();
        detector.reset();
        IsolatedTest::TearDown();
    }

    // Processes one frame through the callback; true when the detector took it.
    bool Feed(std::vector<BYTE> &frame) {
        peer->MakeFrameDue();
        detector->BufferCB(0.0, frame.data(), static_cast<LONG>(frame.size()));
        return peer->FrameDue() == 0;
    }
    bool Published() { return reader.WaitForFrame(0); }

    std::unique_ptr<MotionDetector> detector;
    std::unique_ptr<MotionDetectorTestPeer> peer;
    LiveFrameReader reader;
};

// A 4 x 4 frame of 2 x 2 cells with the given cell values.
std::vector<BYTE> CellFrame(std::array<BYTE, 4> cells) {
    std::vector<BYTE> frame(4 * 4 * 3);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            std::memset(&frame[(y * 4 + x) * 3], cells[(y / 2) * 2 + x / 2], 3);
        }
    }
    return frame;
}

// The source asks the detector's demand face before it decodes a frame: it answers yes for
// exactly the frames the callback would analyse.
TEST_F(DetectorTest, FramesThatAreNotDueAreDroppedUnseenAndNotAskedFor) {
    void *face = nullptr;
    ASSERT_EQ(detector->QueryInterface(IID_IFrameDemand, &face), S_OK);
    auto *demand = static_cast<IFrameDemand *>(face);
    void *callback = nullptr;
    ASSERT_EQ(demand->QueryInterface(IID_ISampleGrabberCB, &callback), S_OK);
    EXPECT_EQ(callback, static_cast<ISampleGrabberCB *>(detector.get()));
    detector->Release();
    std::vector<BYTE> frame = CellFrame({9, 9, 9, 9});
    // No ticker: even a due frame is dropped, by the callback and by ProcessFrame.
    peer->MakeFrameDue();
    EXPECT_EQ(demand->WantsNextFrame(), FALSE);
    EXPECT_EQ(detector->BufferCB(0.0, frame.data(), 48), S_OK);
    EXPECT_EQ(detector->ProcessFrame(0.0, frame.data(), 48), 0);
    EXPECT_EQ(peer->FrameDue(), 1);
    // A ticker, but the frame is not due.
    peer->InstallIdleTicker();
    peer->ClearFrameDue();
    EXPECT_EQ(demand->WantsNextFrame(), FALSE);
    detector->BufferCB(0.0, frame.data(), 48);
    detector->ProcessFrame(0.0, frame.data(), 48);
    EXPECT_EQ(peer->NoiseFloor(), kStartNoiseFloor);
    EXPECT_EQ(peer->LastMean(0), 0u);
    EXPECT_FALSE(Published());
    // Due: asked for, analysed and published; then no longer asked for.
    peer->MakeFrameDue();
    EXPECT_EQ(demand->WantsNextFrame(), TRUE);
    EXPECT_TRUE(Feed(frame));
    EXPECT_EQ(demand->WantsNextFrame(), FALSE);
    demand->Release();
    EXPECT_EQ(peer->LastMean(0), 9u);
    EXPECT_TRUE(Published());
    LiveFrame live;
    ASSERT_TRUE(reader.Copy(&live));
    EXPECT_EQ(live.header.biWidth, 4);
    EXPECT_EQ(live.pixels, frame);
}

struct LengthCase {
    std::string name;
    int32_t width, height;
    size_t bufferBytes;
    bool handedOn;
};

class CallbackLength : public DetectorTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(CallbackLength, OnlyFramesOfExactlyWidthTimesHeightTimesThreeBytesPass) {
    const LengthCase &c = GetParam();
    detector->SetFrameRect(0, 0, c.width, c.height);
    peer->InstallIdleTicker();
    std::vector<BYTE> frame(c.bufferBytes + 1, 77);  // never empty, so data() is a real buffer
    peer->MakeFrameDue();
    EXPECT_EQ(detector->BufferCB(0.0, frame.data(), static_cast<LONG>(c.bufferBytes)), S_OK);
    EXPECT_EQ(peer->FrameDue() == 0, c.handedOn);
    EXPECT_EQ(Published(), c.handedOn);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CallbackLength,
    ::testing::Values(LengthCase{"Exact", 320, 240, 230400, true},
                      LengthCase{"OneByteLonger", 320, 240, 230401, false},
                      LengthCase{"OneByteShorter", 320, 240, 230399, false},
                      // Rows padded to four bytes are never handed on.
                      LengthCase{"PaddedRows", 5, 2, 32, false},
                      // 65536 * 65536 * 3 wraps to 0 in 32 bits; it must not match length 0.
                      LengthCase{"ProductWouldWrap", 65536, 65536, 0, false},
                      // Two negative sides multiply to the right length but are no frame.
                      LengthCase{"NegativeSides", -320, -240, 230400, false}),
    [](const auto &testCase) { return testCase.param.name; });

TEST_F(DetectorTest, LargeFrameIsTurnedWholeAndHandedOnCapped) {
    const int32_t width = 1024, height = 768;
    const size_t bytes = size_t(width) * height * 3;  // 2,359,296
    std::vector<BYTE> frame(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        frame[i] = BYTE((i / 3) * 7 + (i % 3));
    }
    std::vector<BYTE> turned(bytes);
    const size_t pixels = bytes / 3;
    for (size_t p = 0; p < pixels; ++p) {
        std::memcpy(&turned[p * 3], &frame[(pixels - 1 - p) * 3], 3);
    }
    detector->SetFrameRect(0, 0, width, height);
    detector->SetRotate(1);
    peer->InstallIdleTicker();
    ASSERT_TRUE(Feed(frame));
    EXPECT_TRUE(frame == turned);  // even height: every pixel moved, beyond the cap too
    ASSERT_TRUE(Published());
    LiveFrame live;
    ASSERT_TRUE(reader.Copy(&live));
    EXPECT_EQ(live.header.biWidth, width);
    EXPECT_EQ(live.header.biHeight, height);
    ASSERT_EQ(live.pixels.size(), size_t(kMaxFrameBytes));
    EXPECT_TRUE(std::equal(live.pixels.begin(), live.pixels.end(), turned.begin()));
}

TEST_F(DetectorTest, TurnHappensOnlyWhenAskedAndInPlace) {
    detector->SetFrameRect(0, 0, 2, 2);
    peer->InstallIdleTicker();
    std::vector<BYTE> frame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<BYTE> original = frame;
    ASSERT_TRUE(Feed(frame));
    EXPECT_EQ(frame, original);
    detector->SetRotate(1);
    ASSERT_TRUE(Feed(frame));
    EXPECT_EQ(frame, (std::vector<BYTE>{10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3}));
}

TEST_F(DetectorTest, MotionFollowsThePatternOfActiveCellsAcrossFrames) {
    peer->InstallIdleTicker();
    // A still scene brings the floor from 255 down to 5: 127, 63, 31, 15, 7, 5.
    const std::vector<uint32_t> floors = {127, 63, 31, 15, 7, 5};
    std::vector<BYTE> still = CellFrame({0, 0, 0, 0});
    for (uint32_t floor : floors) {
        ASSERT_TRUE(Feed(still));
        EXPECT_EQ(peer->Motion(), 0);
        EXPECT_EQ(peer->NoiseFloor(), floor);
    }
    // Threshold now 5 * 2 = 10. Each step: the frame, its expected motion and active cells.
    struct Step {
        std::array<BYTE, 4> cells;
        int32_t motion;
        std::array<int32_t, 4> active;
    };
    const std::vector<Step> steps = {
        {{200, 0, 0, 0}, 0, {255, 0, 0, 0}},     // activity, but none in the frame before
        {{0, 200, 0, 0}, 1, {255, 255, 0, 0}},   // cell 1 becomes active after cell 0
        {{0, 200, 0, 0}, 0, {0, 0, 0, 0}},       // the scene holds still: no active cell
        {{0, 200, 10, 0}, 0, {0, 0, 0, 0}},      // a change of 10 is not above 10
        {{0, 0, 10, 200}, 0, {0, 255, 0, 255}},  // activity again after a quiet frame
        {{0, 0, 10, 200}, 0, {0, 0, 0, 0}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        std::vector<BYTE> frame = CellFrame(steps[i].cells);
        ASSERT_TRUE(Feed(frame));
        EXPECT_EQ(peer->Motion(), steps[i].motion) << "step " << i;
        for (uint32_t cell = 0; cell < 4; ++cell) {
            EXPECT_EQ(peer->LastActive(cell), steps[i].active[cell]) << "step " << i;
        }
        EXPECT_EQ(peer->AnyActivePrevious(), int32_t(steps[i].active != std::array<int32_t, 4>{}))
            << "step " << i;
        EXPECT_EQ(peer->NoiseFloor(), kMinNoiseFloor) << "step " << i;
    }
}

TEST_F(DetectorTest, MotionInRealFramesDrivesTheRecorder) {
    detector->SetLeaveImmediate(1);
    detector->SetEnterTime(60);
    detector->SetDetecting(1);
    peer->InstallIdleTicker();
    std::vector<BYTE> still = CellFrame({0, 0, 0, 0});
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(Feed(still));
    }
    ASSERT_EQ(peer->Armed(), 1);
    std::vector<BYTE> first = CellFrame({200, 0, 0, 0}), second = CellFrame({0, 200, 0, 0});
    ASSERT_TRUE(Feed(first));
    EXPECT_EQ(peer->FirstPictureNoted(), 0);
    ASSERT_TRUE(Feed(second));
    EXPECT_EQ(peer->FirstPictureNoted(), 1);
    EXPECT_TRUE(std::filesystem::exists(installRoot + "/Alarm/Cam3/JPG/Temp/00000.jpg"));
}

TEST_F(DetectorTest, FirstFrameNeverMovesEvenWithALowFloor) {
    peer->InstallIdleTicker();
    peer->SetNoiseFloor(kMinNoiseFloor);
    std::vector<BYTE> frame = CellFrame({250, 0, 250, 0});
    ASSERT_TRUE(Feed(frame));
    EXPECT_EQ(peer->LastActive(0), kActiveCell);
    EXPECT_EQ(peer->Motion(), 0);
}

TEST_F(DetectorTest, OutOfRangeSettingsNeverReachTheAnalysis) {
    peer->InstallIdleTicker();
    std::vector<BYTE> frame(64 * 64 * 3, 90);
    detector->SetFrameRect(0, 0, 64, 64);
    // A grid of 0 cells would divide by zero; one of 1000 would run past the cell arrays.
    detector->SetMatrixSize(0);
    EXPECT_EQ(detector->MatrixSize(), 1u);
    ASSERT_TRUE(Feed(frame));
    EXPECT_EQ(peer->LastMean(0), 90u);
    detector->SetMatrixSize(1000);
    EXPECT_EQ(detector->MatrixSize(), kMaxMatrixSize);
    ASSERT_TRUE(Feed(frame));
    EXPECT_EQ(peer->LastMean(kMaxCells - 1), 90u);
    detector->SetDetectFps(0);
    EXPECT_EQ(detector->DetectFps(), kMinDetectFps);
    EXPECT_EQ(peer->TickerInterval(), 1000u);
}

TEST_F(DetectorTest, TickerRunsWithTheGraphAndFollowsTheRate) {
    EXPECT_FALSE(peer->HasTicker());
    detector->EnableTicker(1);
    ASSERT_TRUE(peer->HasTicker());
    EXPECT_EQ(peer->TickerInterval(), 200u);
    ASSERT_TRUE(Eventually([&] { return peer->FrameDue() == 1; }));
    detector->SetDetectFps(4);
    EXPECT_EQ(peer->TickerInterval(), 250u);
    // A processed frame sets the interval again from the rate.
    peer->SetTickerInterval(999);
    std::vector<BYTE> frame = CellFrame({1, 2, 3, 4});
    Feed(frame);  // the running ticker may make the next frame due at once
    EXPECT_EQ(peer->TickerInterval(), 250u);
    EXPECT_TRUE(Published());
    detector->EnableTicker(0);
    EXPECT_FALSE(peer->HasTicker());
    EXPECT_EQ(peer->FrameDue(), 0);
    // Frames after the stop are dropped.
    detector->BufferCB(0.0, frame.data(), 48);
    EXPECT_FALSE(Published());
}

TEST_F(DetectorTest, QueryInterfaceGivesTheTwoFacesAndNothingElse) {
    void *object = nullptr;
    ASSERT_EQ(detector->QueryInterface(IID_ISampleGrabberCB, &object), S_OK);
    EXPECT_EQ(object, static_cast<ISampleGrabberCB *>(detector.get()));
    void *unknown = nullptr;
    ASSERT_EQ(detector->QueryInterface(IID_IUnknown, &unknown), S_OK);
    // The own unknown answers for the same object.
    void *again = nullptr;
    ASSERT_EQ(static_cast<IUnknown *>(unknown)->QueryInterface(IID_ISampleGrabberCB, &again), S_OK);
    EXPECT_EQ(again, object);
    void *unknownAgain = nullptr;
    ASSERT_EQ(detector->QueryInterface(IID_IUnknown, &unknownAgain), S_OK);
    EXPECT_EQ(unknownAgain, unknown);
    EXPECT_EQ(detector->Release(), 3u);

    const IID made_up = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (const IID &iid : {IID_IDispatch, IID_IClassFactory, made_up}) {
        void *other = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(detector->QueryInterface(iid, &other), E_NOINTERFACE);
        EXPECT_EQ(other, nullptr);
    }
    EXPECT_EQ(detector->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(detector->AddRef(), 4u);  // the failed queries counted nothing
}

TEST_F(DetectorTest, ReleasingTheLastReferenceLeavesTheObjectWorking) {
    EXPECT_EQ(detector->AddRef(), 1u);
    EXPECT_EQ(detector->AddRef(), 2u);
    EXPECT_EQ(detector->Release(), 1u);
    EXPECT_EQ(detector->Release(), 0u);
    EXPECT_EQ(detector->Release(), 0u);  // a surplus release does not go below 0
    EXPECT_EQ(detector->AddRef(), 1u);
    EXPECT_EQ(detector->SampleCB(0.0, nullptr), S_OK);
    peer->InstallIdleTicker();
    std::vector<BYTE> frame = CellFrame({5, 5, 5, 5});
    EXPECT_TRUE(Feed(frame));
    EXPECT_TRUE(Published());
}

}  // namespace
}  // namespace tovrek::alarm
