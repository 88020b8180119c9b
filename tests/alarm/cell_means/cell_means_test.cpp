// ComputeCellMeans against a direct pixel-by-pixel reference, and the grid's border cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "alarm/cell_means.h"

namespace tovrek::alarm {
namespace {

// The plain form: every covered pixel of every cell added one byte at a time.
std::vector<uint32_t> ReferenceMeans(const std::vector<uint8_t> &frame, int32_t width,
                                     int32_t height, uint32_t n) {
    std::vector<uint32_t> means(size_t{n} * n, 0);
    const uint32_t cellWidth = static_cast<uint32_t>(width) / n;
    const uint32_t cellHeight = static_cast<uint32_t>(height) / n;
    const uint64_t cellBytes = uint64_t{3} * cellWidth * cellHeight;
    if (cellBytes == 0) {
        return means;
    }
    for (uint32_t r = 0; r < n; ++r) {
        for (uint32_t c = 0; c < n; ++c) {
            uint64_t sum = 0;
            for (uint32_t y = r * cellHeight; y < (r + 1) * cellHeight; ++y) {
                for (uint32_t x = c * cellWidth; x < (c + 1) * cellWidth; ++x) {
                    const size_t pixel = (size_t{y} * static_cast<uint32_t>(width) + x) * 3;
                    sum += frame[pixel] + frame[pixel + 1] + frame[pixel + 2];
                }
            }
            means[r * n + c] = static_cast<uint32_t>(sum / cellBytes);
        }
    }
    return means;
}

// Exactly width * height * 3 bytes, so that AddressSanitizer sees any read past the frame.
std::vector<uint8_t> RandomFrame(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> frame(size_t(width) * size_t(height) * 3);
    for (uint8_t &byte : frame) {
        byte = static_cast<uint8_t>(random());
    }
    return frame;
}

std::vector<uint32_t> Compute(const std::vector<uint8_t> &frame, int32_t width, int32_t height,
                              uint32_t n) {
    std::vector<uint32_t> means(kCellMeansCapacity, 0xDEADBEEFu);
    ComputeCellMeans(frame.data(), width, height, n, means.data());
    means.resize(size_t{n} * n);
    return means;
}

struct FrameSize {
    int32_t width, height;
};

class CellMeansMatchReference : public ::testing::TestWithParam<FrameSize> {};

// Every grid size on frames whose sides are rarely multiples of N, so that most grids leave
// columns and rows uncovered; also grids larger than the frame.
TEST_P(CellMeansMatchReference, ForEveryGridSize) {
    const FrameSize size = GetParam();
    const std::vector<uint8_t> frame =
        RandomFrame(size.width, size.height, static_cast<uint32_t>(size.width * 7919 + size.height));
    for (uint32_t n = 1; n <= 64; ++n) {
        ASSERT_EQ(Compute(frame, size.width, size.height, n),
                  ReferenceMeans(frame, size.width, size.height, n))
            << size.width << "x" << size.height << " N=" << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    OddSizes, CellMeansMatchReference,
    ::testing::Values(FrameSize{1, 1}, FrameSize{5, 5}, FrameSize{7, 3}, FrameSize{63, 65},
                      FrameSize{129, 67}, FrameSize{641, 479},
                      // Rows longer than one strip of column sums: strips end inside cells.
                      FrameSize{2731, 9},
                      // Cells taller than one 16-bit flush of the column sums.
                      FrameSize{37, 601}),
    [](const ::testing::TestParamInfo<FrameSize> &testCase) {
        return std::to_string(testCase.param.width) + "x" + std::to_string(testCase.param.height);
    });

// Saturated frames reach the largest column sums: a cell of all-255 bytes must come out as
// exactly 255 however many rows and strips it spans.
TEST(CellMeans, WhiteCellsOfManyRowsAndStripsStay255) {
    const FrameSize sizes[] = {{3, 1031}, {1500, 520}, {4100, 3}};
    for (const FrameSize &size : sizes) {
        const std::vector<uint8_t> frame(size_t(size.width) * size_t(size.height) * 3, 255);
        for (uint32_t n : {1u, 2u, 3u}) {
            const std::vector<uint32_t> means = Compute(frame, size.width, size.height, n);
            const uint32_t expected = size.width >= int32_t(n) && size.height >= int32_t(n) ? 255 : 0;
            EXPECT_EQ(means, std::vector<uint32_t>(size_t{n} * n, expected))
                << size.width << "x" << size.height << " N=" << n;
        }
    }
}

TEST(CellMeans, BordersOutsideTheGridAreIgnored) {
    // 5 x 5 with N = 2: cells of 2 x 2 pixels; the last column and the last row are bright but
    // never looked at.
    std::vector<uint8_t> frame(5 * 5 * 3, 10);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 5; ++x) {
            if (x == 4 || y == 4) {
                std::fill_n(&frame[size_t(y * 5 + x) * 3], 3, uint8_t{250});
            }
        }
    }
    EXPECT_EQ(Compute(frame, 5, 5, 2), (std::vector<uint32_t>{10, 10, 10, 10}));

    // 4 x 4 with N = 2, cell (1, 0) (second buffer row band, first column) uniformly 30, the
    // rest 0; the mean rounds down (cell (0, 1): twelve bytes summing to 11 gives 0).
    std::vector<uint8_t> small(4 * 4 * 3, 0);
    for (int y = 2; y < 4; ++y) {
        for (int x = 0; x < 2; ++x) {
            std::fill_n(&small[size_t(y * 4 + x) * 3], 3, uint8_t{30});
        }
    }
    small[(0 * 4 + 2) * 3] = 11;
    EXPECT_EQ(Compute(small, 4, 4, 2), (std::vector<uint32_t>{0, 0, 30, 0}));
}

TEST(CellMeans, EmptyCellsGiveZeroAndBadGridsWriteNothing) {
    const std::vector<uint8_t> frame = RandomFrame(10, 40, 3);
    // N above the width: cells of no pixels, every mean 0 and no division.
    EXPECT_EQ(Compute(frame, 10, 40, 11), std::vector<uint32_t>(121, 0));
    EXPECT_EQ(Compute(frame, 0, 0, 4), std::vector<uint32_t>(16, 0));
    EXPECT_EQ(Compute(frame, -10, 40, 4), std::vector<uint32_t>(16, 0));

    for (uint32_t n : {0u, 65u}) {
        std::vector<uint32_t> means(kCellMeansCapacity + 1, 7);
        ComputeCellMeans(frame.data(), 10, 40, n, means.data());
        EXPECT_EQ(means, std::vector<uint32_t>(kCellMeansCapacity + 1, 7)) << "N=" << n;
    }
}

}  // namespace
}  // namespace tovrek::alarm
