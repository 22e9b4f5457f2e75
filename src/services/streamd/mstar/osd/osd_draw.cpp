/*
 * Computes where the overlay regions lie, draws text or a picture into an RGBA surface, and
 * converts that surface to ARGB4444 canvas pixels. A font is loaded and its text measured before
 * the text box can be sized; the box then gives the surface its size, Draw or CopyPicture fills
 * it, and ToCanvas writes it out. While writing, ToCanvas can ask a callback whether the picture
 * beneath is bright, which LightTable answers from the luma it was last given. Only the cache of
 * font mappings has a lock here; surfaces, fonts and light tables rely on their caller's locking.
 */
#include "services/streamd/mstar/osd/osd_draw.h"

#include <fcntl.h>
#include <ft2build.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interfaces/thread_annotations.h"
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "interfaces/fmt.h"
#include "interfaces/utf8.h"

namespace hovar::streamd::osd {
namespace {

constexpr int kRefLong = 1920, kRefShort = 1080;
constexpr uint8_t kCanvasFill = 0x23;
// Two thresholds give each flag hysteresis: a dark pixel turns bright above 197, a bright one
// turns dark at 177 or less. Luma 190 leaves either state as it was, so text does not flicker
// between colours on small changes.
constexpr int kStayBright = 177, kTurnBright = 197;

int FirstBaseline(int fontSize) { return kTextMargin + fontSize * 64 / 100; }

// The code points of UTF-8 text; a broken byte reads as U+FFFD.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      // Only the one broken byte is consumed, so decoding resumes at the next byte and the rest of
      // the text survives.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    auto c = static_cast<char32_t>(static_cast<unsigned char>(s[i]));
    // Strips the length bits of the lead byte. For C3 A9 the length is 2, the mask 0x1F and the
    // lead gives 3; the loop then makes 3 << 6 | 0x29 = 0xE9.
    if (len > 1) c &= 0xFF >> (len + 1);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace

int FontSizeFor(int streamWidth) { return 12 + streamWidth / 300; }

// Width goes to the nearest multiple of 8 (131 becomes 128, 132 becomes 136), so it can shrink by
// up to 3 pixels, and below 4 it becomes 0. Height goes up to the next even number. Position is
// corrected last, because it depends on the final size: a box over the right or bottom edge is
// moved back, not cut.
Box RoundRegion(Box b, int streamWidth, int streamHeight) {
  b.width = (b.width + 4) & ~7;
  if (b.width > streamWidth) b.width = streamWidth & ~7;
  b.height = (b.height + 1) & ~1;
  if (b.height > streamHeight) b.height = streamHeight & ~1;
  if (b.x + b.width > streamWidth) b.x = streamWidth - b.width;
  if (b.y + b.height > streamHeight) b.y = streamHeight - b.height;
  b.x = std::max(b.x, 0);
  b.y = std::max(b.y, 0);
  return b;
}

// On 1920x1080 this asks for x 57, y 972, 134 by 108, and rounding widens it to 136.
Box MarkBox(int w, int h) {
  return RoundRegion({w * 3 / 100, h * 90 / 100, w * 7 / 100, h * 10 / 100}, w, h);
}

Box TextBox(const OsdObj& osd, int rotation, int textWidth, int w, int h) {
  const bool upright = rotation == 90 || rotation == 180;
  const int refW = upright ? kRefShort : kRefLong, refH = upright ? kRefLong : kRefShort;
  const int size = FontSizeFor(w);
  // One line reaches at least down to its baseline; a second lies one font size lower.
  int height = std::max(12 + h / 300, FirstBaseline(size));
  // Must match Draw, which puts the second baseline one font size below the first.
  if (!osd.UserText.empty()) height += size;
  // Positions are pixels of the reference picture: TextPosX 960 of 1920 becomes 320 on a stream
  // 640 wide. The product is taken in 64 bits so that it cannot overflow before the division.
  return RoundRegion({static_cast<int>(int64_t{osd.TextPosX} * w / refW),
                      static_cast<int>(int64_t{osd.TextPosY} * h / refH), textWidth, height},
                     w, h);
}

Box PictureBox(const OsdObj& osd, int pw, int ph, int w, int h) {
  Box b{static_cast<int>(int64_t{osd.ImagePosX} * w / 100),
        static_cast<int>(int64_t{osd.ImagePosY} * h / 100), std::min(pw, w), std::min(ph, h)};
  // A picture that would cross the edge is shifted back: at 90 percent of 1920 it starts at 1728,
  // but 400 pixels of width move it to 1520. One wider than the stream starts at 0 and loses its
  // right side.
  if (b.x + pw > w) b.x = std::max(w - pw, 0);
  if (b.y + ph > h) b.y = std::max(h - ph, 0);
  return RoundRegion(b, w, h);
}

void Surface::Reset(int w, int h) {
  width = w;
  height = h;
  rgba.assign(static_cast<size_t>(w) * h * 4, 0);
}

void Surface::Clear() { std::fill(rgba.begin(), rgba.end(), 0); }

void Surface::CopyPicture(const image::RgbaImage& img) {
  Clear();
  const int w = std::min(width, img.width), h = std::min(height, img.height);
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = &img.rgba[static_cast<size_t>(y) * img.width * 4];
    uint8_t* dst = &rgba[static_cast<size_t>(y) * width * 4];
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
      const int a = src[3];
      // Premultiplies with rounding, so pictures have the same form as drawn text: 200 at alpha
      // 128 gives (25600 + 127) / 255 = 100.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * a + 127) / 255);
      dst[3] = static_cast<uint8_t>(a);
    }
  }
}

// Opacity is a percentage and scales alpha only; the colour nibbles stay as they are. Alpha 255 at
// opacity 50 gives 127, whose upper four bits are 7. The largest product, 255 * 100, still fits 16
// bits.
uint16_t ToArgb4444(const uint8_t* p, int opacity) {
  const auto op = static_cast<uint16_t>(std::clamp(opacity, 0, 100));
  const auto alpha = static_cast<uint16_t>(static_cast<uint16_t>(p[3] * op) / 100);
  return static_cast<uint16_t>(((alpha >> 4) << 12) | ((p[0] >> 4) << 8) | ((p[1] >> 4) << 4) |
                               (p[2] >> 4));
}

void ToCanvas(const Surface& s, int opacity, const std::function<bool(int)>& bright,
              uint8_t* canvas, uint32_t stride, int canvasWidth, int canvasHeight) {
  std::memset(canvas, kCanvasFill, static_cast<size_t>(stride) * canvasHeight);
  const int w = std::min(s.width, canvasWidth), h = std::min(s.height, canvasHeight);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = canvas + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const int i = y * s.width + x;
      uint16_t v = ToArgb4444(&s.rgba[static_cast<size_t>(i) * 4], opacity);
      // Pixels whose alpha nibble is 0 skip the lookup, since their colour would not show. The
      // index i counts in surface widths, not canvas strides, and the callback must split it the
      // same way.
      if (bright && (v & 0xF000) != 0 && bright(i)) v = DarkGrey(v);
      row[2 * x] = static_cast<uint8_t>(v);
      row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
}

namespace {

// A stream's pixel coordinate on the detection picture, as Bright rounds it.
int Scaled(int v, int table, int stream) {
  return static_cast<int>(static_cast<double>(v) * table / stream + 0.5);
}

}  // namespace

void LightTable::Update(const uint8_t* luma, int stride, int width, int height) {
  const Watched whole{{0, 0, width, height}, width, height};
  UpdateUnder(luma, stride, width, height, std::span(&whole, 1));
}

void LightTable::UpdateUnder(const uint8_t* luma, int stride, int width, int height,
                             std::span<const Watched> watched) {
  // A new picture size makes the old flags meaningless, so all start dark again. The same happens
  // after Clear, which empties bits_.
  if (bits_.empty() || width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    bits_.assign((static_cast<size_t>(width) * height + 63) / 64, 0);
  }
  // Overlapping areas are harmless: a second pass over the same luma changes no flag.
  for (const Watched& w : watched) {
    if (w.streamWidth <= 0 || w.streamHeight <= 0 || w.box.width <= 0 || w.box.height <= 0) {
      continue;
    }
    const int x0 = std::max(0, Scaled(w.box.x, width, w.streamWidth));
    // The box's last pixel goes through the same rounding as in Bright, so each table cell that
    // Bright can ask for under this box is refreshed. Flags outside the watched boxes keep their
    // old values.
    const int x1 = std::min(width - 1, Scaled(w.box.x + w.box.width - 1, width, w.streamWidth));
    const int y0 = std::max(0, Scaled(w.box.y, height, w.streamHeight));
    const int y1 = std::min(height - 1, Scaled(w.box.y + w.box.height - 1, height, w.streamHeight));
    for (int y = y0; y <= y1; ++y) {
      const uint8_t* row = luma + static_cast<size_t>(y) * stride;
      const size_t first = static_cast<size_t>(y) * width;
      for (int x = x0; x <= x1; ++x) {
        const size_t i = first + static_cast<size_t>(x);
        SetFlag(i, row[x] > (Flag(i) ? kStayBright : kTurnBright));
      }
    }
  }
}

void LightTable::Clear() {
  bits_.clear();
  width_ = height_ = 0;
}

bool LightTable::Bright(int x, int y, int w, int h) const {
  if (bits_.empty() || w <= 0 || h <= 0) return false;
  const int col = Scaled(x, width_, w);
  const int row = Scaled(y, height_, h);
  // Rounding can land one past the table: column 1919 of 1920 on a table 640 wide gives 640. Such
  // pixels count as dark.
  if (col < 0 || col >= width_ || row < 0 || row >= height_) return false;
  return Flag(static_cast<size_t>(row) * width_ + static_cast<size_t>(col));
}

// A font file mapped read-only: the face reads only the tables and glyphs it draws, so only
// those pages come into memory, where a copy of the file took all of it.
class FontFile {
 public:
  FontFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ~FontFile() { munmap(const_cast<uint8_t*>(data_), size_); }
  FontFile(const FontFile&) = delete;
  FontFile& operator=(const FontFile&) = delete;
  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

namespace {

// Every region's font reads the same file: one mapping serves them all (a face mapping the
// file for itself would bring its pages in once per region).
Result<std::shared_ptr<const FontFile>> FontBytes(const std::string& path) {
  static Mutex mu;
  // Weak pointers let the mapping go with the last font that uses it; a later load then finds an
  // expired entry and maps the file again. The lock is held throughout, so two loads cannot both
  // map it.
  static std::map<std::string, std::weak_ptr<const FontFile>> loaded;
  MutexLock lock(mu);
  if (auto bytes = loaded[path].lock()) return bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("%s: cannot read the font", path);
  struct stat st {};
  void* p = MAP_FAILED;
  // An empty file cannot be mapped, so it leaves p at MAP_FAILED, as a failed fstat does, and both
  // end in the same error. The mapping outlives the descriptor closed below.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (p == MAP_FAILED) return Errorf("%s: cannot read the font", path);
  auto bytes = std::make_shared<const FontFile>(static_cast<const uint8_t*>(p),
                                                static_cast<size_t>(st.st_size));
  loaded[path] = bytes;
  return bytes;
}

}  // namespace

struct Font::Lib {
  std::shared_ptr<const FontFile> bytes;  // the face reads these until it is done
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  // The face goes before its library, and the body runs before bytes is released, so FreeType
  // never sees unmapped memory. It also cleans up after a Load that failed halfway, hence the null
  // checks.
  ~Lib() {
    if (face != nullptr) FT_Done_Face(face);
    if (lib != nullptr) FT_Done_FreeType(lib);
  }
};

Font::~Font() = default;

Result<std::unique_ptr<Font>> Font::Load(const std::string& path, int pixelSize) {
  std::unique_ptr<Font> f(new Font);
  f->lib_ = std::make_unique<Lib>();
  f->size_ = pixelSize;
  auto bytes = FontBytes(path);
  if (!bytes) return bytes.error();
  f->lib_->bytes = std::move(*bytes);
  const FontFile& b = *f->lib_->bytes;
  if (FT_Init_FreeType(&f->lib_->lib) != 0) return Error::New("freetype: cannot start");
  if (FT_New_Memory_Face(f->lib_->lib, b.Data(), static_cast<FT_Long>(b.Size()), 0,
                         &f->lib_->face) != 0) {
    return Errorf("%s: cannot read the font", path);
  }
  // Sizes are in 1/64 point, and at 72 dpi a point is one pixel, so pixelSize 18 is passed as
  // 1152.
  if (FT_Set_Char_Size(f->lib_->face, 0, static_cast<FT_F26Dot6>(pixelSize) * 64, 72, 72) != 0) {
    return Errorf("%s: cannot set the font size %d", path, pixelSize);
  }
  return f;
}

// Sums advances in 1/64 pixel and rounds up once at the end: 577 gives 10 pixels, not 9. Loading
// without hinting, as Draw does, keeps the measured and drawn widths equal.
int Font::Measure(std::string_view text) {
  FT_Pos advance = 0;
  for (char32_t c : CodePoints(text)) {
    if (FT_Load_Char(lib_->face, c, FT_LOAD_NO_HINTING) == 0) {
      advance += lib_->face->glyph->advance.x;
    }
  }
  return static_cast<int>((advance + 63) >> 6);
}

// Adds to what the surface holds, so the caller clears it first. Glyph parts outside the surface
// are clipped, and a character that fails to load takes no space, as in Measure.
void Font::Draw(Surface& s, const std::vector<std::string>& lines) {
  int baseline = FirstBaseline(size_);
  for (const std::string& line : lines) {
    FT_Pos pen = kTextMargin * 64;
    for (char32_t c : CodePoints(line)) {
      if (FT_Load_Char(lib_->face, c, FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0) continue;
      const FT_GlyphSlot g = lib_->face->glyph;
      const FT_Bitmap& bm = g->bitmap;
      const int left = static_cast<int>(pen >> 6) + g->bitmap_left;
      const int top = baseline - g->bitmap_top;
      for (unsigned r = 0; r < bm.rows; ++r) {
        const int y = top + static_cast<int>(r);
        if (y < 0 || y >= s.height) continue;
        for (unsigned col = 0; col < bm.width; ++col) {
          const int x = left + static_cast<int>(col);
          if (x < 0 || x >= s.width) continue;
          const uint8_t cover = bm.buffer[static_cast<ptrdiff_t>(r) * bm.pitch + col];
          uint8_t* p = &s.rgba[(static_cast<size_t>(y) * s.width + x) * 4];
          // White text, premultiplied: every channel holds the coverage.
          const uint8_t v = std::max(p[3], cover);
          p[0] = p[1] = p[2] = p[3] = v;
        }
      }
      pen += g->advance.x;
    }
    baseline += size_;
  }
}

}  // namespace hovar::streamd::osd
