// The display's drawing: region geometry, the RGBA drawing surface, TrueType
// text, the conversion to the chip's ARGB4444 canvas and the luminance table
// that darkens glyphs over a bright background.
//
// Thread-safety: geometry and conversion are pure; a Surface, a Font and a
// LightTable are used by one thread at a time (the display's locks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "components/image/image_decode.h"
#include "interfaces/error.h"
#include "interfaces/records.h"

namespace hovar::streamd::osd {

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Box&) const = default;
};

// 12 + W / 300: the font size, in pixels, of a stream W wide.
int FontSizeFor(int streamWidth);

// The sample time and zone that set the text region's width.
inline constexpr std::string_view kTimeSample = "2006-01-02 15:04:05";
inline constexpr std::string_view kZoneSample = "GMT+0";

// The region size the chip gets for a wanted one: the width to the nearest
// multiple of 8, the height up to even, and neither beyond the stream.
Box RoundRegion(Box b, int streamWidth, int streamHeight);

// The motion mark: 3 % and 90 % of the stream, 7 % x 10 % of it.
Box MarkBox(int streamWidth, int streamHeight);

// The text: at ("textX", "textY") of a 1920 x 1080 reference (1080 x 1920 for
// a stream rotated by 90 or 180), `textWidth` wide, one line high (two with
// a user text), rounded and moved to stay inside the stream.
Box TextBox(const OsdObj& osd, int rotation, int textWidth, int streamWidth, int streamHeight);

// The picture: at ("imgX", "imgY") percent of the stream, moved left and up
// when it does not fit, never above or left of (0, 0); clipped to the stream.
Box PictureBox(const OsdObj& osd, int pictureWidth, int pictureHeight, int streamWidth,
               int streamHeight);

// An RGBA surface with premultiplied alpha.
struct Surface {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  void Reset(int w, int h);
  void Clear();
  // Copies a straight-alpha picture to the top-left corner, premultiplying.
  void CopyPicture(const image::RgbaImage& img);
};

// One 16-bit ARGB4444 pixel of a premultiplied RGBA pixel at `opacity`
// percent (clamped to 0..100).
uint16_t ToArgb4444(const uint8_t* rgba, int opacity);
// The inverted form over a bright background: the alpha with dark grey.
inline uint16_t DarkGrey(uint16_t argb) { return static_cast<uint16_t>((argb & 0xF000) | 0x555); }

// Writes `s` into a canvas of `stride` bytes a row: first 0x23 over
// height x stride, then one pixel per surface pixel. `bright(i)` says
// whether surface pixel i lies over a bright background (null: inversion off).
void ToCanvas(const Surface& s, int opacity, const std::function<bool(int)>& bright,
              uint8_t* canvas, uint32_t stride, int canvasWidth, int canvasHeight);

// One flag per pixel of the detection picture: bright or not, with
// hysteresis (a bright pixel stays bright above 177, a dark one turns bright
// above 197).
class LightTable {
 public:
  // A region whose pixels are asked about: its box on a stream of the given size.
  struct Watched {
    Box box;
    int streamWidth = 0;
    int streamHeight = 0;
  };

  void Update(const uint8_t* luma, int stride, int width, int height);
  // As Update, but only the pixels that Bright reads for the watched regions: the rest of the
  // picture is never asked about, and a second's refresh of a whole picture costs more than
  // drawing the text over it.
  void UpdateUnder(const uint8_t* luma, int stride, int width, int height,
                   std::span<const Watched> watched);
  void Clear();
  bool Empty() const { return bits_.empty(); }
  // Whether the stream's pixel (x, y) of a W x H stream lies on a bright part.
  bool Bright(int x, int y, int streamWidth, int streamHeight) const;

 private:
  bool Flag(size_t i) const { return (bits_[i / 64] >> (i % 64) & 1) != 0; }
  void SetFlag(size_t i, bool bright) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    bits_[i / 64] = bright ? bits_[i / 64] | bit : bits_[i / 64] & ~bit;
  }

  int width_ = 0;
  int height_ = 0;
  // A bit a pixel, row after row: a byte a pixel was 300 KiB of the idle daemon's memory.
  std::vector<uint64_t> bits_;
};

// A TrueType face at one pixel size (72 dpi, no hinting).
class Font {
 public:
  static Result<std::unique_ptr<Font>> Load(const std::string& path, int pixelSize);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  int PixelSize() const { return size_; }
  // The advance width of UTF-8 text, in pixels.
  int Measure(std::string_view text);
  // Draws the lines in white from x = 5, the first baseline at
  // 5 + size * 64 / 100, each further one `size` lower; clipped to `s`.
  void Draw(Surface& s, const std::vector<std::string>& lines);

 private:
  Font() = default;
  struct Lib;
  std::unique_ptr<Lib> lib_;
  int size_ = 0;
};

// The margin left of the text; the text region keeps as much on its right.
inline constexpr int kTextMargin = 5;

}  // namespace hovar::streamd::osd
