// Cell means computed column-wise: the rows of a band of cells are first added up byte by byte
// into a strip of 16-bit column sums (one long, branch-free loop that the compiler turns into
// vector adds whatever the cell width), then each cell's span of column sums is added once.
#include "alarm/cell_means.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr uint32_t kMaxGrid = 64;
// Column sums per strip: 8 KiB of 16-bit sums stays in the first-level cache next to the rows.
constexpr size_t kStripBytes = 4096;
// 257 * 255 = 65535: at most this many rows fit in a 16-bit column sum.
constexpr size_t kRowsPerFlush = 257;
// Fixed-length chunks let the compiler vectorise at -O2, where it leaves loops of unknown length
// scalar to avoid the remainder code.
constexpr size_t kChunk = 32;

[[gnu::always_inline]] inline void AddRow(uint16_t *__restrict columns,
                                          const uint8_t *__restrict row, size_t bytes) {
    size_t i = 0;
    for (; i + kChunk <= bytes; i += kChunk) {
        for (size_t k = 0; k < kChunk; ++k) {
            columns[i + k] = static_cast<uint16_t>(columns[i + k] + row[i + k]);
        }
    }
    for (; i < bytes; ++i) {
        columns[i] = static_cast<uint16_t>(columns[i] + row[i]);
    }
}

// Two rows per pass halve the loads and stores of the column sums.
[[gnu::always_inline]] inline void AddTwoRows(uint16_t *__restrict columns,
                                              const uint8_t *__restrict first,
                                              const uint8_t *__restrict second, size_t bytes) {
    size_t i = 0;
    for (; i + kChunk <= bytes; i += kChunk) {
        for (size_t k = 0; k < kChunk; ++k) {
            columns[i + k] = static_cast<uint16_t>(columns[i + k] + first[i + k] + second[i + k]);
        }
    }
    for (; i < bytes; ++i) {
        columns[i] = static_cast<uint16_t>(columns[i] + first[i] + second[i]);
    }
}

// Several rows per pass where a band has them: the loads and stores of the sums are shared
// by all of them. However the rows are grouped, no more than kRowsPerFlush of them go into a
// sum between flushes.
template <size_t kRows>
[[gnu::always_inline]] inline void AddRows(uint16_t *__restrict columns,
                                           const uint8_t *__restrict row, size_t rowBytes,
                                           size_t bytes) {
    size_t i = 0;
    for (; i + kChunk <= bytes; i += kChunk) {
        for (size_t k = 0; k < kChunk; ++k) {
            // 16-bit lanes throughout: twice the lanes of a vector of 32-bit sums.
            uint16_t sum = columns[i + k];
            for (size_t r = 0; r < kRows; ++r) {
                sum = static_cast<uint16_t>(sum + row[r * rowBytes + i + k]);
            }
            columns[i + k] = sum;
        }
    }
    for (; i < bytes; ++i) {
        uint16_t sum = columns[i];
        for (size_t r = 0; r < kRows; ++r) {
            sum = static_cast<uint16_t>(sum + row[r * rowBytes + i]);
        }
        columns[i] = sum;
    }
}

// Short chunks here: a small cell's span is only a few dozen column sums.
[[gnu::always_inline]] inline uint32_t SumColumns(const uint16_t *columns, size_t count) {
    constexpr size_t kSumChunk = 8;
    uint32_t total = 0;
    size_t i = 0;
    for (; i + kSumChunk <= count; i += kSumChunk) {
        uint32_t chunk = 0;
        for (size_t k = 0; k < kSumChunk; ++k) {
            chunk += columns[i + k];
        }
        total += chunk;
    }
    for (; i < count; ++i) {
        total += columns[i];
    }
    return total;
}

// On x86-64 the kernel is built twice, for the baseline instruction set and for AVX2 (32 bytes
// a step instead of 16), and the loader picks the one the processor runs; the loops above are
// inlined into each copy, so each is vectorised for its own width.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TOVREK_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TOVREK_CLONES
#endif

TOVREK_CLONES
void ComputeCellMeansKernel(const uint8_t *frame, int32_t width, int32_t height, uint32_t n,
                            uint32_t *means) {
    const size_t cellWidth = width > 0 ? static_cast<uint32_t>(width) / n : 0;
    const size_t cellHeight = height > 0 ? static_cast<uint32_t>(height) / n : 0;
    const uint64_t cellBytes = uint64_t{3} * cellWidth * cellHeight;
    if (cellBytes == 0) {
        std::fill(means, means + n * n, 0u);
        return;
    }
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    const size_t spanBytes = cellWidth * 3;
    const size_t coveredBytes = spanBytes * n;

    uint16_t columns[kStripBytes];
    // 64-bit totals: a single cell of a frame above 16 megapixels would wrap a 32-bit sum.
    uint64_t sums[kMaxGrid];
    for (uint32_t r = 0; r < n; ++r) {
        std::fill(sums, sums + n, uint64_t{0});
        const uint8_t *band = frame + size_t{r} * cellHeight * rowBytes;
        for (size_t first = 0; first < cellHeight; first += kRowsPerFlush) {
            const size_t rows = std::min(kRowsPerFlush, cellHeight - first);
            for (size_t stripStart = 0; stripStart < coveredBytes; stripStart += kStripBytes) {
                const size_t stripBytes = std::min(kStripBytes, coveredBytes - stripStart);
                std::memset(columns, 0, stripBytes * sizeof(uint16_t));
                const uint8_t *row = band + first * rowBytes + stripStart;
                size_t y = 0;
                for (; y + 8 <= rows; y += 8, row += 8 * rowBytes) {
                    AddRows<8>(columns, row, rowBytes, stripBytes);
                }
                if (y + 4 <= rows) {
                    AddRows<4>(columns, row, rowBytes, stripBytes);
                    y += 4;
                    row += 4 * rowBytes;
                }
                for (; y + 2 <= rows; y += 2, row += 2 * rowBytes) {
                    AddTwoRows(columns, row, row + rowBytes, stripBytes);
                }
                if (y < rows) {
                    AddRow(columns, row, stripBytes);
                }
                // A strip may start or end inside a cell's span; each piece goes to its cell.
                for (size_t position = stripStart; position < stripStart + stripBytes;) {
                    const size_t cell = position / spanBytes;
                    const size_t end = std::min((cell + 1) * spanBytes, stripStart + stripBytes);
                    sums[cell] += SumColumns(columns + (position - stripStart), end - position);
                    position = end;
                }
            }
        }
        for (uint32_t c = 0; c < n; ++c) {
            means[r * n + c] = static_cast<uint32_t>(sums[c] / cellBytes);
        }
    }
}

}  // namespace

void ComputeCellMeans(const uint8_t *frame, int32_t width, int32_t height, uint32_t n,
                      uint32_t *means) {
    if (n == 0 || n > kMaxGrid) {
        return;
    }
    ComputeCellMeansKernel(frame, width, height, n, means);
}
