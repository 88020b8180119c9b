// Cell means of the motion grid: the average colour byte of every cell of an n x n grid laid
// over a frame of three-byte pixels.
#pragma once

#include <cstdint>

namespace tovrek::alarm {

// The grid is never larger than 64 x 64 cells, so a means array of this many entries always fits.
constexpr uint32_t kCellMeansCapacity = 64 * 64;

// frame holds height rows of width three-byte pixels without gaps. Cells are
// (width / n) x (height / n) pixels; pixels right of or below the n x n cells are not read.
// Entry r * n + c of means becomes the sum of all bytes of cell (r, c) divided by
// 3 * cellWidth * cellHeight, rounded down, or 0 for every cell when that product is 0.
// For n of 0 or above 64 nothing is written. Reads each covered byte once, allocates nothing
// and needs no lock: several frames may be analysed on several threads at once.
void ComputeCellMeans(const uint8_t *frame, int32_t width, int32_t height, uint32_t n,
                      uint32_t *means);

}  // namespace tovrek::alarm
