// Cell means computed column-wise: the rows of a band of cells are first added up byte by byte
// into a strip of 16-bit column sums (one long, branch-free loop that the compiler turns into
// vector adds whatever the cell width), then each cell's span of column sums is added once.
#include "alarm/cell_means.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tovrek::alarm {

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
// inlined into each copy, so each is vectorised for its own width. The loader runs the chooser
// before ThreadSanitizer's runtime is ready, and the instrumented chooser crashes there: the
// TSan build keeps the baseline copy only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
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

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TOVREK_PAIR_KERNEL 1

// The AVX2 kernel for cells whose spans have an even number of bytes (an even cell width, as at
// every usual size): one instruction adds each pair of neighbouring bytes into a 16-bit lane, so
// a row costs a load, that instruction and an add per 32 bytes, and the sums of a band's rows
// stay in registers down the band. A pair never straddles two cells, since every span and every
// strip starts at an even byte.
constexpr size_t kPairRowsPerFlush = 128;  // 128 * 2 * 255 fits a 16-bit lane
static_assert(kStripBytes % 128 == 0);

__attribute__((target("avx2"))) void AddRowsInPairs(uint16_t *pairs, const uint8_t *row,
                                                    size_t rowBytes, size_t rows, size_t bytes) {
    const __m256i ones = _mm256_set1_epi8(1);
    size_t i = 0;
    // Four blocks a pass: two whole cache lines of each row.
    for (; i + 128 <= bytes; i += 128) {
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        const uint8_t *p = row + i;
        for (size_t y = 0; y < rows; ++y, p += rowBytes) {
            const auto *v = reinterpret_cast<const __m256i *>(p);
            a0 = _mm256_add_epi16(a0, _mm256_maddubs_epi16(_mm256_loadu_si256(v), ones));
            a1 = _mm256_add_epi16(a1, _mm256_maddubs_epi16(_mm256_loadu_si256(v + 1), ones));
            a2 = _mm256_add_epi16(a2, _mm256_maddubs_epi16(_mm256_loadu_si256(v + 2), ones));
            a3 = _mm256_add_epi16(a3, _mm256_maddubs_epi16(_mm256_loadu_si256(v + 3), ones));
        }
        auto *out = reinterpret_cast<__m256i *>(pairs + i / 2);
        _mm256_storeu_si256(out, a0);
        _mm256_storeu_si256(out + 1, a1);
        _mm256_storeu_si256(out + 2, a2);
        _mm256_storeu_si256(out + 3, a3);
    }
    for (; i + 32 <= bytes; i += 32) {
        __m256i a = _mm256_setzero_si256();
        const uint8_t *p = row + i;
        for (size_t y = 0; y < rows; ++y, p += rowBytes) {
            a = _mm256_add_epi16(
                a, _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)),
                                        ones));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pairs + i / 2), a);
    }
    for (; i < bytes; i += 2) {
        uint32_t sum = 0;
        const uint8_t *p = row + i;
        for (size_t y = 0; y < rows; ++y, p += rowBytes) {
            sum += uint32_t{p[0]} + p[1];
        }
        pairs[i / 2] = static_cast<uint16_t>(sum);
    }
}

__attribute__((target("avx2"))) void ComputeCellMeansInPairs(const uint8_t *frame, size_t rowBytes,
                                                             size_t cellHeight, size_t spanBytes,
                                                             uint32_t n, uint64_t cellBytes,
                                                             uint32_t *means) {
    const size_t coveredBytes = spanBytes * n;
    uint16_t pairs[kStripBytes / 2];
    uint64_t sums[kMaxGrid];
    for (uint32_t r = 0; r < n; ++r) {
        std::fill(sums, sums + n, uint64_t{0});
        const uint8_t *band = frame + size_t{r} * cellHeight * rowBytes;
        for (size_t first = 0; first < cellHeight; first += kPairRowsPerFlush) {
            const size_t rows = std::min(kPairRowsPerFlush, cellHeight - first);
            for (size_t stripStart = 0; stripStart < coveredBytes; stripStart += kStripBytes) {
                const size_t stripBytes = std::min(kStripBytes, coveredBytes - stripStart);
                AddRowsInPairs(pairs, band + first * rowBytes + stripStart, rowBytes, rows,
                               stripBytes);
                for (size_t position = stripStart; position < stripStart + stripBytes;) {
                    const size_t cell = position / spanBytes;
                    const size_t end = std::min((cell + 1) * spanBytes, stripStart + stripBytes);
                    sums[cell] +=
                        SumColumns(pairs + (position - stripStart) / 2, (end - position) / 2);
                    position = end;
                }
            }
        }
        for (uint32_t c = 0; c < n; ++c) {
            means[r * n + c] = static_cast<uint32_t>(sums[c] / cellBytes);
        }
    }
}
#endif

}  // namespace

void ComputeCellMeans(const uint8_t *frame, int32_t width, int32_t height, uint32_t n,
                      uint32_t *means) {
    if (n == 0 || n > kMaxGrid) {
        return;
    }
#ifdef TOVREK_PAIR_KERNEL
    const size_t cellWidth = width > 0 ? static_cast<uint32_t>(width) / n : 0;
    const size_t cellHeight = height > 0 ? static_cast<uint32_t>(height) / n : 0;
    if (cellWidth > 0 && cellHeight > 0 && cellWidth % 2 == 0 && __builtin_cpu_supports("avx2")) {
        ComputeCellMeansInPairs(frame, static_cast<size_t>(width) * 3, cellHeight, cellWidth * 3, n,
                                uint64_t{3} * cellWidth * cellHeight, means);
        return;
    }
#endif
    ComputeCellMeansKernel(frame, width, height, n, means);
}

}  // namespace tovrek::alarm
