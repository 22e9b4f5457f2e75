// The detection grid and the watched regions on it: configured rectangles in
// percent of the picture, scaled to 8 x 8-pixel cells, and the mask of
// watched cells.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "interfaces/records.h"
#include "platform/chip/mi_vdf.h"

namespace hovar::streamd::md {

// The detection picture is 640 x 480 (480 x 640 when rotated by 90 or 270
// degrees), cut into 8 x 8 cells: 4800 of them either way, row by row.
inline constexpr int kGridCells = MI_VDF_MD_MAP_SIZE;

struct Grid {
  int columns = 80;
  int rows = 60;
};

// The grid of a picture rotated by `rotation` degrees.
Grid GridFor(int32_t rotation);

// Each rectangle scaled to cells (left, top, right, bottom), corners in
// either order; percent to pixels rounded half away from zero, then divided
// by the cell size, and clamped to the last column and row.
std::vector<Rectangle> calcScaledRoiRects(const std::vector<Rectangle>& regions, Grid grid);

// One flag per cell, true = watched. Each cell rectangle toggles the cells
// with left <= column < right and top <= row < bottom, so a cell covered by
// an even number of rectangles is not watched.
std::vector<bool> RoiMask(const std::vector<Rectangle>& cells, Grid grid);

// Moving cells (255) of a result map that the mask watches.
int CountMovingCells(const uint8_t* map, const std::vector<bool>& mask);

}  // namespace hovar::streamd::md
