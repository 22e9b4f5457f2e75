#include "services/streamd/mstar/md/md_regions.h"

#include <algorithm>

namespace hovar::streamd::md {
namespace {

constexpr int kCell = MI_VDF_MD_CELL_SIZE;
constexpr int kPercent = 100;

// percent of `cells` cells of kCell pixels, as a cell number: the pixel
// rounded half away from zero (integers only, so that 12.5 stays 12.5),
// divided by the cell size, clamped to the last cell.
uint16_t ToCell(uint16_t percent, int cells) {
  const int pixels = (percent * cells * kCell + kPercent / 2) / kPercent;
  return static_cast<uint16_t>(std::min(pixels / kCell, cells - 1));
}

}  // namespace

Grid GridFor(int32_t rotation) {
  if (rotation == 90 || rotation == 270) return {60, 80};
  return {};
}

std::vector<Rectangle> calcScaledRoiRects(const std::vector<Rectangle>& regions, Grid grid) {
  std::vector<Rectangle> cells;
  cells.reserve(regions.size());
  for (const Rectangle& r : regions) {
    cells.push_back({ToCell(std::min(r.Xleft, r.Xright), grid.columns),
                     ToCell(std::min(r.Ytop, r.Ybot), grid.rows),
                     ToCell(std::max(r.Xleft, r.Xright), grid.columns),
                     ToCell(std::max(r.Ytop, r.Ybot), grid.rows)});
  }
  return cells;
}

std::vector<bool> RoiMask(const std::vector<Rectangle>& cells, Grid grid) {
  std::vector<bool> mask(kGridCells, false);
  for (const Rectangle& c : cells) {
    for (int row = c.Ytop; row < c.Ybot && row < grid.rows; ++row) {
      for (int col = c.Xleft; col < c.Xright && col < grid.columns; ++col) {
        const size_t cell = static_cast<size_t>(row) * grid.columns + col;
        mask[cell] = !mask[cell];
      }
    }
  }
  return mask;
}

int CountMovingCells(const uint8_t* map, const std::vector<bool>& mask) {
  int count = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] && map[i] == MI_VDF_MD_MOVING) ++count;
  }
  return count;
}

}  // namespace hovar::streamd::md
