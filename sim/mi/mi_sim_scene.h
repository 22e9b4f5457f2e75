// The synthetic scene of the simulated sensor, rendered straight at each consumer's size.
//
// The scene lives in normalized coordinates (0..1, origin top-left). Every element is an
// axis-aligned rectangle, and every orientation the chip applies (mirror, flip, transpose,
// rotation by quarter turns, crop, scaling) maps such rectangles onto axis-aligned rectangles,
// so a frame costs one fill per element and no per-pixel work.
#ifndef HOVAR_SIM_MI_SIM_SCENE_H
#define HOVAR_SIM_MI_SIM_SCENE_H

#include <cstdint>

#include "mi_sim.h"

namespace hovar::mi_sim::internal {

// Maps a point of one normalized picture to another: x' = a*u + b*v + c, y' = d*u + e*v + f.
struct Affine {
  double a = 1, b = 0, c = 0;
  double d = 0, e = 1, f = 0;

  static Affine Mirror();     // left-right
  static Affine Flip();       // upside down
  static Affine Transpose();  // rows become columns
  static Affine Rotate(int quarter_turns_cw);
  // Keeps the window (x, y, w, h) of the picture and stretches it to the whole picture.
  static Affine Crop(double x, double y, double w, double h);
  // This map followed by `next`.
  Affine Then(const Affine& next) const;
  void Apply(double u, double v, double* x, double* y) const;
};

// One picture to render into. NV12: `u` is the interleaved CbCr plane and `v` is null;
// I420: `u` and `v` are the two chroma planes. Chroma planes have (height + 1) / 2 rows.
struct Planes {
  int width = 0;
  int height = 0;
  uint8_t* y = nullptr;
  int y_stride = 0;
  uint8_t* u = nullptr;  // null: luma only
  uint8_t* v = nullptr;  // null: u holds both chroma planes interleaved (NV12)
  int c_stride = 0;
  // Luma only: a band of the picture's rows, [first_row, first_row + rows), with `y` at the
  // band's first row; the pixels are those of the whole picture's. 0 rows: every row.
  int first_row = 0;
  int rows = 0;
};

// Renders sensor frame `frame_number`, captured `seconds` after the sensor started, as seen
// through `view` (scene -> output picture).
void RenderScene(const Scene& scene, uint32_t frame_number, double seconds, const Affine& view,
                 const Planes& out);

// Keeps the moving box's region inside the scene and the box inside its region.
void ClampBox(Scene* scene);
// The box's top-left corner `seconds` after the sensor started, in scene fractions.
void BoxPosition(const Scene& scene, double seconds, double* left, double* top);

constexpr int kBarcodeBits = 20;
constexpr uint32_t kBarcodeMask = (1u << kBarcodeBits) - 1;

}  // namespace hovar::mi_sim::internal

#endif  // HOVAR_SIM_MI_SIM_SCENE_H
