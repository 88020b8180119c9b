// The grid analysis rules on small frames and arrays: cell means, classification and motion,
// the noise floor, the 180-degree turn and the configuration ranges.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "alarm/motion_detector.h"
#include "tests/support/test_support.h"

namespace tovrek::alarm {
namespace {

using Pixel = std::function<BYTE(int x, int y, int byte)>;

std::vector<BYTE> MakeFrame(int width, int height, const Pixel &pixel) {
    std::vector<BYTE> frame(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < 3; ++k) {
                frame[(size_t(y) * width + x) * 3 + k] = pixel(x, y, k);
            }
        }
    }
    return frame;
}

struct MeansCase {
    std::string name;
    int width, height;
    uint32_t n;
    Pixel pixel;
    std::vector<uint32_t> expected;
};

class CellMeans : public ::testing::TestWithParam<MeansCase> {};

TEST_P(CellMeans, AverageEveryColourByteOfTheCoveredPixels) {
    const MeansCase &c = GetParam();
    const std::vector<BYTE> frame = MakeFrame(c.width, c.height, c.pixel);
    std::vector<uint32_t> means(c.n * c.n, 0xDEADu);
    grid::ComputeCellMeans(frame.data(), c.width, c.height, c.n, means.data());
    EXPECT_EQ(means, c.expected);
}

// Cell index of a pixel in a grid of 2 x 2 pixel cells, two cells wide.
int QuadrantOf(int x, int y) {
    return (y / 2) * 2 + (x / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CellMeans,
    ::testing::Values(
        // Each 2 x 2 cell of a 4 x 4 frame holds twelve equal bytes.
        MeansCase{"FourByFour",
                  4,
                  4,
                  2,
                  [](int x, int y, int) { return BYTE(30 + 10 * QuadrantOf(x, y)); },
                  {30, 40, 50, 60}},
        // Blue, green and red count alike: (0 + 30 + 60) / 3 = 30, and sums round down.
        MeansCase{"ColourBytesAlike",
                  4,
                  4,
                  2,
                  [](int x, int y, int k) {
                      return QuadrantOf(x, y) == 0 ? BYTE(30 * k) : BYTE(x == 2 && y == 0);
                  },
                  {30, 0, 0, 0}},
        // The last column and the last row of a 5 x 5 frame are not looked at.
        MeansCase{"FiveByFiveIgnoresTheEdge",
                  5,
                  5,
                  2,
                  [](int x, int y, int) {
                      return x == 4 || y == 4 ? BYTE(255) : BYTE(20 * (QuadrantOf(x, y) + 1));
                  },
                  {20, 40, 60, 80}},
        // More cells than pixels across: cells of no pixels have mean 0, nothing divides by 0.
        MeansCase{"GridWiderThanFrame", 4, 4, 8, [](int, int, int) { return BYTE(200); },
                  std::vector<uint32_t>(64, 0)},
        // One cell covering a whole frame.
        MeansCase{"SingleCell", 3, 2, 1, [](int x, int, int) { return BYTE(x * 100); }, {100}}),
    [](const auto &testCase) { return testCase.param.name; });

TEST(CellMeansLargeFrame, WideCellsMatchTheByteByByteMean) {
    // Cells 17 pixels wide: 51 bytes per cell row, so whole words and a tail are summed; the
    // bytes vary in every position of a word.
    const int width = 53, height = 41;
    const uint32_t n = 3;
    const std::vector<BYTE> frame = MakeFrame(
        width, height, [](int x, int y, int k) { return BYTE(x * 37 + y * 11 + k * 97); });
    std::vector<uint32_t> means(n * n);
    grid::ComputeCellMeans(frame.data(), width, height, n, means.data());
    const int cellWidth = width / n, cellHeight = height / n;
    for (uint32_t cell = 0; cell < n * n; ++cell) {
        uint64_t sum = 0;
        for (int y = 0; y < cellHeight; ++y) {
            for (int x = 0; x < cellWidth * 3; ++x) {
                sum +=
                    frame[(size_t((cell / n) * cellHeight + y) * width + (cell % n) * cellWidth) *
                              3 +
                          x];
            }
        }
        EXPECT_EQ(means[cell], sum / (3 * cellWidth * cellHeight)) << cell;
    }
}

TEST(CellMeansLargeFrame, WholeFrameCellDoesNotWrap) {
    // A single cell over 3840 x 2160 white pixels sums to 6.3e9, beyond 32 bits.
    const int width = 3840, height = 2160;
    std::vector<BYTE> frame(size_t(width) * height * 3, 255);
    uint32_t mean = 0;
    grid::ComputeCellMeans(frame.data(), width, height, 1, &mean);
    EXPECT_EQ(mean, 255u);
}

// Classification on a 4 x 4 grid: changed cells get a difference, every other cell none.
struct ClassifyCase {
    std::string name;
    std::set<uint32_t> previouslyActive;
    std::vector<std::pair<uint32_t, uint32_t>> changes;  // cell, difference from previous
    int32_t anyActivePrevious;
    uint32_t floor, factor;
    std::set<uint32_t> expectActive;
    int32_t expectMotion;
    uint32_t expectQuietSum;
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, MarksActiveCellsAndRaisesMotionOnAPatternChange) {
    const ClassifyCase &c = GetParam();
    constexpr uint32_t kCells = 16;
    std::vector<uint32_t> previous(kCells, 100), current(kCells, 100);
    std::vector<int32_t> previousActive(kCells, 0), active(kCells, -1);
    for (uint32_t cell : c.previouslyActive) {
        previousActive[cell] = kActiveCell;
    }
    for (auto [cell, difference] : c.changes) {
        current[cell] = 100 + difference;
    }
    const grid::Classification result =
        grid::ClassifyCells(previous.data(), current.data(), previousActive.data(), active.data(),
                            kCells, c.floor, c.factor, c.anyActivePrevious);
    std::set<uint32_t> activeCells;
    for (uint32_t i = 0; i < kCells; ++i) {
        ASSERT_TRUE(active[i] == 0 || active[i] == kActiveCell) << i;
        if (active[i] == kActiveCell) {
            activeCells.insert(i);
        }
    }
    EXPECT_EQ(activeCells, c.expectActive);
    EXPECT_EQ(result.anyActive, c.expectActive.empty() ? 0 : 1);
    EXPECT_EQ(result.motion, c.expectMotion);
    EXPECT_EQ(result.quietCount, kCells - c.expectActive.size());
    EXPECT_EQ(result.quietSum, c.expectQuietSum);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Classify,
    ::testing::Values(
        // Cell 0 turned quiet before any active cell was met; cell 5 stayed active.
        ClassifyCase{"ChangeBeforeFirstActiveCellIgnored", {0, 5}, {{5, 100}}, 1, 5, 2, {5}, 0, 0},
        ClassifyCase{"NewActiveCellAfterQuietOne", {0}, {{5, 100}}, 1, 5, 2, {5}, 1, 0},
        ClassifyCase{"SamePatternTwice", {3, 7}, {{3, 90}, {7, 90}}, 1, 5, 2, {3, 7}, 0, 0},
        // A first frame (or one after a quiet frame) never moves, whatever changed.
        ClassifyCase{"NoActivityBefore", {}, {{2, 200}, {9, 200}}, 0, 5, 2, {2, 9}, 0, 0},
        // All activity gone: the pattern changed, but no cell of this frame is active.
        ClassifyCase{"ActivityEnds", {4}, {}, 1, 5, 2, {}, 0, 0},
        // Threshold noiseFloor * noiseFactor = 20: a change of 20 is quiet, 21 is active.
        ClassifyCase{"ThresholdIsExclusive", {}, {{1, 20}, {2, 21}}, 0, 5, 4, {2}, 0, 20},
        // A stored factor so large that a 32-bit product would wrap to 0 keeps every cell quiet.
        ClassifyCase{"HugeFactorDoesNotWrap", {}, {{1, 50}}, 0, 16, 0x10000000u, {}, 0, 50}),
    [](const auto &testCase) { return testCase.param.name; });

struct FloorCase {
    uint32_t floor, quietSum, quietCount, expected;
};

class NoiseFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(NoiseFloor, HalvesTowardQuietMeanWithLowerBound) {
    const FloorCase &c = GetParam();
    EXPECT_EQ(grid::NextNoiseFloor(c.floor, c.quietSum, c.quietCount), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoiseFloor,
                         ::testing::Values(FloorCase{7, 4, 2, 5},        // (7 + 2) / 2 = 4 -> 5
                                           FloorCase{20, 27, 3, 14},     // (20 + 9) / 2
                                           FloorCase{255, 0, 0, 127},    // every cell active
                                           FloorCase{10, 0, 0, 5},       // halves, never below 5
                                           FloorCase{100, 10, 4, 51}));  // quiet mean rounds down

TEST(TurnHalfway, TwoByTwoExchangesPixelsAndKeepsTheirByteOrder) {
    std::vector<BYTE> frame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // P0 P1 / P2 P3
    grid::TurnHalfway(frame.data(), 2, 2);
    EXPECT_EQ(frame, (std::vector<BYTE>{10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3}));
}

TEST(TurnHalfway, OddHeightKeepsTheMiddleRow) {
    // 2 x 3 pixels: rows A B / C D / E F; the middle row C D is not walked.
    std::vector<BYTE> frame;
    for (BYTE p = 0; p < 6; ++p) {
        frame.insert(frame.end(), {BYTE(p * 3), BYTE(p * 3 + 1), BYTE(p * 3 + 2)});
    }
    grid::TurnHalfway(frame.data(), 2, 3);
    const std::vector<BYTE> expected = {15, 16, 17, 12, 13, 14,  // F E
                                        6,  7,  8,  9,  10, 11,  // C D unchanged
                                        3,  4,  5,  0,  1,  2};  // B A
    EXPECT_EQ(frame, expected);
}

TEST(ConfigurationRanges, MatrixSizeAndRateAreBroughtIntoTheirRanges) {
    const std::vector<std::pair<uint32_t, uint32_t>> matrix = {
        {0, 1}, {1, 1}, {2, 2}, {64, 64}, {65, 64}, {0xFFFFFFFFu, 64}};
    for (auto [given, kept] : matrix) {
        EXPECT_EQ(ClampMatrixSize(given), kept) << given;
    }
    const std::vector<std::pair<uint32_t, uint32_t>> rates = {
        {0, 1}, {1, 1}, {5, 5}, {10, 10}, {11, 10}, {0xFFFFFFFFu, 10}};
    for (auto [given, kept] : rates) {
        EXPECT_EQ(ClampDetectFps(given), kept) << given;
    }
    const std::vector<std::pair<uint32_t, DWORD>> intervals = {{0, 1000}, {1, 1000}, {3, 333},
                                                               {4, 250},  {5, 200},  {10, 100}};
    for (auto [fps, ms] : intervals) {
        EXPECT_EQ(TickerIntervalMs(fps), ms) << fps;
    }
}

}  // namespace
}  // namespace tovrek::alarm
