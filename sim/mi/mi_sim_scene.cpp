/*
 * Paints one synthetic sensor picture as a stack of rectangles and, in the other direction, reads
 * the frame number and orientation back out of a luma plane. RenderScene hands rectangles in scene
 * fractions to a Painter, which maps their corners through the view, rounds them to pixels and
 * fills the planes. The two readers use the same layout constants as the renderer, so moving an
 * element changes both sides together. Nothing is kept between pictures: the box position follows
 * from the elapsed seconds alone.
 */
#include "mi_sim_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mi_isp_sim.h"

namespace hovar::mi_sim {
namespace internal {
namespace {

struct Yuv {
  uint8_t y, u, v;
};

// 75 % colour bars, ITU-R BT.601 limited range, in the usual order.
constexpr Yuv kBars[8] = {
    {180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
    {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128},
};
constexpr Yuv kWhite = {235, 128, 128};
constexpr Yuv kBlack = {16, 128, 128};
// Luma 128 here and 40 in the bottom band both stay under kWhiteThreshold, so a corner showing
// only a band is not taken for the marker.
constexpr Yuv kTopBand = {128, 128, 128};
constexpr Yuv kBottomBand = {40, 128, 128};
constexpr Yuv kNoBars = {100, 128, 128};

// Layout, in scene fractions. The four corners hold nothing but the bands and the marker, so
// that a reader finds the marker in whichever corner the chip's orientation put it.
constexpr double kTopBandEnd = 0.25;
constexpr double kBarsEnd = 0.75;
constexpr double kMarkerSize = 0.10;     // the square body in the top-left corner
constexpr double kMarkerTailEnd = 0.30;  // the tail runs along the top edge to here
constexpr double kMarkerTailHeight = 0.05;
constexpr double kBarcodeLeft = 0.15;
constexpr double kBarcodeRight = 0.85;
constexpr double kBarcodeTop = 0.82;
constexpr double kBarcodeBottom = 0.92;
constexpr int kBarcodeCells = kBarcodeBits + 2;  // a white start cell, the bits, a black end

// A reader's sample points relative to a corner: inside the body, on the tail if it runs along
// the rows, on the tail if it runs down the columns.
constexpr double kProbeBody = 0.05;
constexpr double kProbeAlong = 0.20;
constexpr double kProbeAcross = 0.025;
// Dimming lowers white as well: as rendered, white reaches 200 only from light 85 up (luma 202),
// and reaches kBitThreshold only from light 52 up (luma 129). In darker scenes the readers find
// nothing white.
constexpr int kWhiteThreshold = 200;
constexpr int kBitThreshold = 128;

// Scales each component towards its black value, 16 for luma and 128 for chroma, so light 0 gives
// true black without a colour cast. White at light 50 becomes 16 + 219 * 50 / 100 = 125.
Yuv Dim(Yuv c, int light) {
  light = std::clamp(light, 0, 100);
  auto scale = [light](int value, int zero) {
    return static_cast<uint8_t>(zero + (value - zero) * light / 100);
  };
  return {scale(c.y, 16), scale(c.u, 128), scale(c.v, 128)};
}

// Holds references to the planes and the view, so both must outlive it. Later rectangles overwrite
// earlier ones; there is no blending.
class Painter {
 public:
  Painter(const Planes& out, const Affine& view, int light, bool gray)
      : out_(out), view_(view), light_(light), gray_(gray) {}

  // Two opposite corners are enough because views keep rectangles axis-aligned. A mirror or turn
  // may swap them, hence the min and max. Neighbours sharing an edge round it to the same pixel,
  // leaving no gap: at width 100 the edge 1/8 is 12.5, so one bar ends and the next starts at 13.
  // Parts outside the picture are cut off, and a rectangle rounded to nothing is skipped.
  void Rect(double u0, double v0, double u1, double v1, Yuv colour) const {
    double xa, ya, xb, yb;
    view_.Apply(u0, v0, &xa, &ya);
    view_.Apply(u1, v1, &xb, &yb);
    int x0 = ToPixel(std::min(xa, xb), out_.width);
    int x1 = ToPixel(std::max(xa, xb), out_.width);
    int y0 = ToPixel(std::min(ya, yb), out_.height);
    int y1 = ToPixel(std::max(ya, yb), out_.height);
    if (x0 >= x1 || y0 >= y1) return;
    Yuv c = Dim(colour, light_);
    if (gray_) c.u = c.v = 128;
    Fill(x0, y0, x1, y1, c);
  }

 private:
  static int ToPixel(double t, int size) {
    return static_cast<int>(std::clamp(std::lround(t * size), 0L, static_cast<long>(size)));
  }

  // Rows are numbered in the whole picture, but the luma pointer starts at the band's first row,
  // so first_row is subtracted from the address only.
  void Fill(int x0, int y0, int x1, int y1, Yuv c) const {
    const int band_end = out_.rows > 0 ? out_.first_row + out_.rows : out_.height;
    for (int row = std::max(y0, out_.first_row); row < std::min(y1, band_end); ++row) {
      std::memset(out_.y + static_cast<size_t>(row - out_.first_row) * out_.y_stride + x0, c.y,
                  x1 - x0);
    }
    if (out_.u == nullptr) return;  // luma only
    const int cw = (out_.width + 1) / 2;
    const int ch = (out_.height + 1) / 2;
    // Chroma has half the resolution, so the start rounds down and the end rounds up. At an odd
    // edge such as 13, both neighbours cover chroma column 6 and the one painted last keeps it.
    const int cx0 = x0 / 2, cx1 = std::min((x1 + 1) / 2, cw);
    const int cy0 = y0 / 2, cy1 = std::min((y1 + 1) / 2, ch);
    for (int row = cy0; row < cy1; ++row) {
      uint8_t* u = out_.u + static_cast<size_t>(row) * out_.c_stride;
      if (out_.v == nullptr) {
        for (int col = cx0; col < cx1; ++col) {
          u[2 * col] = c.u;
          u[2 * col + 1] = c.v;
        }
      } else {
        std::memset(u + cx0, c.u, cx1 - cx0);
        std::memset(out_.v + static_cast<size_t>(row) * out_.c_stride + cx0, c.v, cx1 - cx0);
      }
    }
  }

  const Planes& out_;
  const Affine& view_;
  int light_;
  bool gray_;  // the ISP turns colour to grey before any other stage sees the picture
};

// A wave of period 1 rising from 0 to 1 and back: 0.25 and 0.75 both give 0.5. Using floor keeps
// the phase in 0..1 for negative input too.
double Triangle(double t) {
  double phase = t - std::floor(t);
  return phase < 0.5 ? 2 * phase : 2 - 2 * phase;
}

// Averages a 3x3 block around the point, so one disturbed pixel hardly sways the result. At the
// picture's edge the coordinates are clamped and border pixels count more than once.
int SampleLuma(const uint8_t* luma, int width, int height, int stride, double x, double y) {
  int cx = std::clamp(static_cast<int>(x * width), 0, width - 1);
  int cy = std::clamp(static_cast<int>(y * height), 0, height - 1);
  int sum = 0, count = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      int px = std::clamp(cx + dx, 0, width - 1);
      int py = std::clamp(cy + dy, 0, height - 1);
      sum += luma[static_cast<size_t>(py) * stride + px];
      ++count;
    }
  }
  return sum / count;
}

}  // namespace

// The order matters: each limit uses values already clamped. With region x 0.7, width 0.5 and box
// width 0.4, the region shrinks to 0.3 and then the box to 0.3. Non-finite input becomes 0; a
// negative speed is kept.
void ClampBox(Scene* s) {
  auto fraction = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  s->box_region_x = fraction(s->box_region_x);
  s->box_region_y = fraction(s->box_region_y);
  s->box_region_w = std::min(fraction(s->box_region_w), 1 - s->box_region_x);
  s->box_region_h = std::min(fraction(s->box_region_h), 1 - s->box_region_y);
  s->box_size_w = std::min(fraction(s->box_size_w), s->box_region_w);
  s->box_size_h = std::min(fraction(s->box_size_h), s->box_region_h);
  if (!std::isfinite(s->box_speed)) s->box_speed = 0;
}

void BoxPosition(const Scene& s, double seconds, double* left, double* top) {
  // Along each axis the box runs to the region's far side and back at box_speed scene widths
  // per second; an axis without room keeps it at the region's near side.
  auto along = [&](double travel) {
    // A full round trip covers twice the travel. With travel 0.4 and speed 0.4 it takes 2 s: at
    // 0.5 s the offset is 0.2, at 1 s it is 0.4. The test also avoids dividing by zero.
    return travel > 0 ? travel * Triangle(seconds * s.box_speed / (2 * travel)) : 0.0;
  };
  *left = s.box_region_x + along(s.box_region_w - s.box_size_w);
  *top = s.box_region_y + along(s.box_region_h - s.box_size_h);
}

Affine Affine::Mirror() { return {-1, 0, 1, 0, 1, 0}; }
Affine Affine::Flip() { return {1, 0, 0, 0, -1, 1}; }
Affine Affine::Transpose() { return {0, 1, 0, 1, 0, 0}; }

Affine Affine::Rotate(int quarter_turns_cw) {
  // The remainder of a negative number is negative in C++, so 4 is added: -1 becomes 3, a quarter
  // turn anticlockwise.
  switch (((quarter_turns_cw % 4) + 4) % 4) {
    case 1:
      return {0, -1, 1, 1, 0, 0};  // top-left goes to top-right
    case 2:
      return {-1, 0, 1, 0, -1, 1};
    case 3:
      return {0, 1, 0, -1, 0, 1};  // top-left goes to bottom-left
    default:
      return {};
  }
}

// Window x 0.25 with width 0.5 sends 0.25 to 0 and 0.75 to 1; points outside it land outside 0..1.
// An empty window gives the identity instead of a division by zero.
Affine Affine::Crop(double x, double y, double w, double h) {
  if (w <= 0 || h <= 0) return {};
  return {1 / w, 0, -x / w, 0, 1 / h, -y / h};
}

// Order counts: cropping to the left half and then mirroring gives x = 1 - 2u, while mirroring
// first gives x = 2 - 2u.
Affine Affine::Then(const Affine& n) const {
  return {n.a * a + n.b * d, n.a * b + n.b * e, n.a * c + n.b * f + n.c,
          n.d * a + n.e * d, n.d * b + n.e * e, n.d * c + n.e * f + n.f};
}

void Affine::Apply(double u, double v, double* x, double* y) const {
  *x = a * u + b * v + c;
  *y = d * u + e * v + f;
}

void RenderScene(const Scene& scene, uint32_t frame_number, double seconds, const Affine& view,
                 const Planes& out) {
  Painter paint(out, view, scene.light, IspColorToGray());
  if (scene.flat) {
    paint.Rect(0, 0, 1, 1, kNoBars);
  } else {
    paint.Rect(0, 0, 1, kTopBandEnd, kTopBand);
    if (scene.bars) {
      for (int i = 0; i < 8; ++i) {
        paint.Rect(i / 8.0, kTopBandEnd, (i + 1) / 8.0, kBarsEnd, kBars[i]);
      }
    } else {
      paint.Rect(0, kTopBandEnd, 1, kBarsEnd, kNoBars);
    }
    paint.Rect(0, kBarsEnd, 1, 1, kBottomBand);
  }
  if (scene.marker && !scene.flat) {
    paint.Rect(0, 0, kMarkerSize, kMarkerSize, kWhite);
    paint.Rect(kMarkerSize, 0, kMarkerTailEnd, kMarkerTailHeight, kWhite);
  }
  // The white and black quarters keep the box visible on light and dark backgrounds alike. It is
  // drawn over the marker, so it can hide the marker where they meet.
  if (scene.box) {
    double left, top;
    BoxPosition(scene, seconds, &left, &top);
    const double w = scene.box_size_w, h = scene.box_size_h;
    const double hw = w / 2, hh = h / 2;
    paint.Rect(left, top, left + hw, top + hh, kWhite);
    paint.Rect(left + hw, top, left + w, top + hh, kBlack);
    paint.Rect(left, top + hh, left + hw, top + h, kBlack);
    paint.Rect(left + hw, top + hh, left + w, top + h, kWhite);
  }
  // Drawn last, so the box cannot cover the cells.
  if (scene.barcode && !scene.flat) {
    const double cell = (kBarcodeRight - kBarcodeLeft) / kBarcodeCells;
    const uint32_t value = frame_number & kBarcodeMask;
    for (int i = 0; i < kBarcodeCells; ++i) {
      bool white;
      if (i == 0) {
        white = true;
      } else if (i == kBarcodeCells - 1) {
        white = false;
      } else {
        // The highest bit comes first: cell 1 holds bit 19 and cell 20 holds bit 0, so frame 5 has
        // cells 18 and 20 white. The mask makes the number wrap to 0 at 1048576.
        white = (value >> (kBarcodeBits - i)) & 1u;
      }
      double left = kBarcodeLeft + i * cell;
      paint.Rect(left, kBarcodeTop, left + cell, kBarcodeBottom, white ? kWhite : kBlack);
    }
  }
}

}  // namespace internal

// A flat scene leaves out the marker and barcode, so the box is the only thing moving. The
// arguments are stored as given; ClampBox is what limits them.
Scene MovingBoxScene(double x, double y, double w, double h, double size) {
  Scene s;
  s.flat = true;
  s.box = true;
  s.box_speed = 0.4;
  s.box_region_x = x;
  s.box_region_y = y;
  s.box_region_w = w;
  s.box_region_h = h;
  s.box_size_w = s.box_size_h = size;
  return s;
}

// Samples the centre of each cell, so the whole scene must be in view and upright. Returns -1 when
// the picture is too small or the guard cells are wrong.
int ReadBarcode(const uint8_t* luma, int width, int height, int stride) {
  using namespace internal;
  if (luma == nullptr || width < kBarcodeCells || height < 8) return -1;
  const double cell = (kBarcodeRight - kBarcodeLeft) / kBarcodeCells;
  const double y = (kBarcodeTop + kBarcodeBottom) / 2;
  auto bit = [&](int i) {
    return SampleLuma(luma, width, height, stride, kBarcodeLeft + (i + 0.5) * cell, y) >=
           kBitThreshold;
  };
  // A mirrored picture shows the black end cell first, and a uniform one has equal guards; both
  // fail here.
  if (!bit(0) || bit(kBarcodeCells - 1)) return -1;
  int value = 0;
  for (int i = 1; i <= kBarcodeBits; ++i) value = (value << 1) | (bit(i) ? 1 : 0);
  return value;
}

// Tries each corner, with bit 0 of the index meaning right and bit 1 meaning bottom. An unturned
// picture gives corner 0 with the tail along x; a clockwise quarter turn gives corner 1 with the
// tail down the column.
MarkerPose FindMarker(const uint8_t* luma, int width, int height, int stride) {
  using namespace internal;
  MarkerPose pose;
  if (luma == nullptr || width < 16 || height < 16) return pose;
  int found = 0;
  for (int corner = 0; corner < 4; ++corner) {
    const bool right = corner & 1, bottom = corner & 2;
    auto white = [&](double dx, double dy) {
      double x = right ? 1 - dx : dx;
      double y = bottom ? 1 - dy : dy;
      return SampleLuma(luma, width, height, stride, x, y) >= kWhiteThreshold;
    };
    if (!white(kProbeBody, kProbeBody)) continue;
    bool along_x = white(kProbeAlong, kProbeAcross);
    bool along_y = white(kProbeAcross, kProbeAlong);
    // A real marker has exactly one tail. Both or neither white means something else fills this
    // corner, and the whole search gives the default pose.
    if (along_x == along_y) return {};
    pose.corner = corner;
    pose.along_x = along_x;
    ++found;
  }
  return found == 1 ? pose : MarkerPose{};
}

}  // namespace hovar::mi_sim
