/*
 * Turns the text or the bytes of a picture into RGBA pixels. The Base64 step and the pixel step
 * are separate calls: the first yields bytes, the second picks a decoder from the leading
 * signature and runs it. JPEG, PNG and GIF go through their libraries, while BMP is parsed by
 * hand, so its bounds checks stand here. The four decoders share one order of work: learn the
 * size, test it against the limit, create a zeroed canvas, then fill it. They keep no state
 * between calls, and a decoding failure comes back as the Error in the Result.
 */
#include "components/image/image_decode.h"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "interfaces/base64.h"
#include "interfaces/fmt.h"

namespace hovar::image {
namespace {

Error TooLarge() { return Error::Wrap("the image is too large", ErrNotSupport); }

// The 64-bit parameters take PNG's unsigned 32-bit sizes and BMP's widened height without wrapping
// to a negative or small number.
bool SizeOk(int64_t w, int64_t h, int maxSide) {
  return w > 0 && h > 0 && w <= maxSide && h <= maxSide;
}

// Every byte starts at zero, which is transparent black. DecodeGif relies on this for pixels it
// never writes. Call it only after SizeOk: at 4096 x 4096 the buffer takes 4096 * 4096 * 4 =
// 67,108,864 bytes.
RgbaImage Blank(int w, int h) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  return img;
}

// --- JPEG ---------------------------------------------------------------------

Result<RgbaImage> DecodeJpeg(std::span<const uint8_t> b, int maxSide) {
  // The handle is released on each return path below, and the error text is fetched from it before
  // that happens.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return Error::New("jpeg: cannot start the decoder");
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), b.data(), static_cast<unsigned long>(b.size()), &w, &h,
                          &subsamp, &colorspace) != 0) {
    return Errorf("jpeg: %s", tjGetErrorStr2(tj.get()));
  }
  if (!SizeOk(w, h, maxSide)) return TooLarge();
  RgbaImage img = Blank(w, h);
  // A warning (a truncated scan, say) still leaves a whole picture.
  if (tjDecompress2(tj.get(), b.data(), static_cast<unsigned long>(b.size()), img.rgba.data(), w,
                    w * 4, h, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    return Errorf("jpeg: %s", tjGetErrorStr2(tj.get()));
  }
  return img;
}

// --- PNG ----------------------------------------------------------------------

Result<RgbaImage> DecodePng(std::span<const uint8_t> b, int maxSide) {
  // libpng's simplified reader works in two calls: the first parses the header and fills in the
  // size, the second decodes. Between them the image holds memory of the library, so leaving early
  // needs png_image_free.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, b.data(), b.size()) == 0) {
    return Errorf("png: %s", png.message);
  }
  if (!SizeOk(png.width, png.height, maxSide)) {
    png_image_free(&png);
    return TooLarge();
  }
  // Set between the two calls, this asks libpng to convert whatever the file holds, grey or
  // palette included, to four bytes a pixel. The row stride of 0 passed below means rows without
  // padding, which is how Blank lays them out.
  png.format = PNG_FORMAT_RGBA;
  RgbaImage img = Blank(static_cast<int>(png.width), static_cast<int>(png.height));
  if (png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr) == 0) {
    Error e = Errorf("png: %s", png.message);
    png_image_free(&png);
    return e;
  }
  return img;
}

// --- GIF (the first image only) ------------------------------------------------

struct GifInput {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};

// Feeds giflib from memory. The count is cut to what is left, so pos never passes the end; a short
// count tells the library that the input ran out.
int ReadGif(GifFileType* gif, GifByteType* out, int want) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(want), in->bytes.size() - in->pos);
  std::memcpy(out, in->bytes.data() + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

// Walks the records up to the first image, remembering the transparent index from any graphics
// control extension on the way. The canvas has the logical screen's size, and the image is placed
// on it at its own offset, so what it does not cover stays transparent. An error in the middle of
// the rows drops the whole picture.
Result<RgbaImage> DecodeGif(std::span<const uint8_t> b, int maxSide) {
  GifInput input{b};
  int err = 0;
  GifFileType* raw = DGifOpen(&input, ReadGif, &err);
  if (raw == nullptr) return Errorf("gif: %s", GifErrorString(err));
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(raw, [](GifFileType* g) {
    int ignored = 0;
    DGifCloseFile(g, &ignored);
  });
  auto fail = [&] { return Errorf("gif: %s", GifErrorString(gif->Error)); };
  if (!SizeOk(gif->SWidth, gif->SHeight, maxSide)) return TooLarge();
  int transparent = NO_TRANSPARENT_COLOR;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return fail();
    if (type == TERMINATE_RECORD_TYPE) return Error::New("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return fail();
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      // An extension is a chain of sub-blocks that ends when ext becomes null. It must be read to
      // that end, or the next record type would be taken from the middle of it.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return fail();
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail();
    const GifImageDesc& d = gif->Image;
    // The image carries its own size, apart from the screen's, and the line buffer below is
    // allocated from it, so it needs its own check.
    if (!SizeOk(d.Width, d.Height, maxSide)) return TooLarge();
    // An image's local colour table takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return Error::New("gif: no colour table");
    RgbaImage img = Blank(gif->SWidth, gif->SHeight);
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    // Interlaced images come in four passes of rows.
    static constexpr std::array<int, 4> kStart = {0, 4, 2, 1}, kStep = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int first = d.Interlace ? kStart[pass] : 0, step = d.Interlace ? kStep[pass] : 1;
      // For an interlaced image 21 rows high the passes give rows 0, 8, 16, then 4, 12, 20, then
      // 2, 6, 10, 14, 18, then the odd ones.
      for (int row = first; row < d.Height; row += step) {
        if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return fail();
        const int y = d.Top + row;
        // The line is read before this test because the compressed data is sequential: a row that
        // falls off the canvas must still be consumed.
        if (y < 0 || y >= img.height) continue;
        for (int col = 0; col < d.Width; ++col) {
          const int x = d.Left + col;
          const int index = line[static_cast<size_t>(col)];
          if (x < 0 || x >= img.width || index == transparent || index >= map->ColorCount) {
            continue;
          }
          const GifColorType& c = map->Colors[index];
          uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
          p[3] = 255;
        }
      }
    }
    return img;  // later images are never read
  }
}

// --- BMP ----------------------------------------------------------------------

uint32_t U32(std::span<const uint8_t> b, size_t at) {
  // The top byte is widened to unsigned before the shift; as a plain int, a value of 128 or more
  // moved up 24 bits would not fit. The caller must have checked that at + 4 lies within b.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t U16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// The byte of a 32-bit pixel a channel mask selects; -1 when it is not one whole byte.
int MaskByte(uint32_t mask) {
  // Each candidate is 0xFF moved up by whole bytes: 0x00FF0000 matches at k = 2, while 0 or
  // 0x0000F800 matches none.
  for (int k = 0; k < 4; ++k) {
    if (mask == (0xFFu << (8 * k))) return k;
  }
  return -1;
}

// Takes 8-bit palette, 24-bit and 32-bit uncompressed bitmaps. The header checks come first, then
// the branch on bpp settles where colours come from (palette or order), and one bounds check on
// the pixel area covers the copying loop.
Result<RgbaImage> DecodeBmp(std::span<const uint8_t> b, int maxSide) {
  const Error bad = Error::New("bmp: not a supported bitmap");
  constexpr size_t kFileHeader = 14;
  if (b.size() < kFileHeader + 40) return bad;
  const uint32_t offset = U32(b, 10);
  const uint32_t dib = U32(b, 14);
  if (dib < 40 || kFileHeader + dib > b.size()) return bad;
  const auto width = static_cast<int32_t>(U32(b, 18));
  const auto rawHeight = static_cast<int32_t>(U32(b, 22));
  const uint16_t bpp = U16(b, 28);
  const uint32_t compression = U32(b, 30);
  // Widened before the sign change, since the lowest 32-bit value has no positive counterpart in
  // 32 bits.
  const int64_t height = rawHeight < 0 ? -static_cast<int64_t>(rawHeight) : rawHeight;
  if (U16(b, 26) != 1 || width <= 0 || height == 0) return bad;
  if (!SizeOk(width, height, maxSide)) return TooLarge();
  constexpr uint32_t kRgb = 0, kBitfields = 3;
  // Byte positions of red, green, blue and alpha (-1: opaque) in a pixel.
  std::array<int, 4> order = {2, 1, 0, -1};
  std::vector<std::array<uint8_t, 3>> palette;
  if (bpp == 8 && compression == kRgb) {
    const uint32_t used = U32(b, 46);
    const size_t count = used == 0 ? 256 : used;
    const size_t at = kFileHeader + dib;
    // The palette, four bytes an entry, must end inside the file and no later than the pixel data
    // starts.
    if (count > 256 || at + count * 4 > b.size() || at + count * 4 > offset) return bad;
    for (size_t i = 0; i < count; ++i) {
      palette.push_back({b[at + 4 * i + 2], b[at + 4 * i + 1], b[at + 4 * i]});
    }
  } else if (bpp == 24 && compression == kRgb) {
  } else if (bpp == 32 && (compression == kRgb || compression == kBitfields)) {
    if (compression == kBitfields) {
      // The masks follow a 40-byte header or lie inside a longer one.
      const size_t at = kFileHeader + 40;
      if (at + 12 > b.size()) return bad;
      // With a 40-byte header, three masks end at byte 66 and pixels may start there. The fourth
      // mask is therefore read only if the header is long enough to include it or the pixel data
      // starts at byte 70 or later.
      const uint32_t alpha =
          (dib >= 56 || at + 16 <= offset) && at + 16 <= b.size() ? U32(b, at + 12) : 0;
      order = {MaskByte(U32(b, at)), MaskByte(U32(b, at + 4)), MaskByte(U32(b, at + 8)),
               alpha == 0 ? -1 : MaskByte(alpha)};
      if (order[0] < 0 || order[1] < 0 || order[2] < 0 || (alpha != 0 && order[3] < 0)) {
        return bad;
      }
    } else {
      order[3] = 3;  // what a 32-bit BI_RGB file holds in its fourth byte
    }
  } else {
    return bad;
  }
  // Rows are padded to whole 32-bit words: 37 pixels at 24 bits are 888 bits, which round up to 28
  // words or 112 bytes.
  const size_t stride = (static_cast<size_t>(width) * bpp + 31) / 32 * 4;
  // The offset is tested first so that the subtraction cannot wrap below zero.
  if (offset > b.size() || stride * static_cast<size_t>(height) > b.size() - offset) return bad;
  RgbaImage img = Blank(width, static_cast<int>(height));
  for (int64_t row = 0; row < height; ++row) {
    const int64_t y = rawHeight < 0 ? row : height - 1 - row;  // bottom-up unless negative
    const uint8_t* src = b.data() + offset + stride * static_cast<size_t>(row);
    uint8_t* dst = &img.rgba[static_cast<size_t>(y) * width * 4];
    for (int32_t x = 0; x < width; ++x, dst += 4) {
      if (bpp == 8) {
        const uint8_t index = src[x];
        // An index past the palette leaves the pixel black, and the next line still makes it
        // opaque.
        if (index < palette.size()) std::memcpy(dst, palette[index].data(), 3);
        dst[3] = 255;
        continue;
      }
      const uint8_t* p = src + static_cast<size_t>(x) * (bpp / 8);
      dst[0] = p[order[0]];
      dst[1] = p[order[1]];
      dst[2] = p[order[2]];
      dst[3] = order[3] < 0 ? 255 : p[order[3]];
    }
  }
  return img;
}

}  // namespace

// The length is tested before decoding, so an oversized text costs no decoding work or memory.
Result<std::vector<uint8_t>> DecodePictureText(std::string_view text) {
  if (text.size() > kMaxImageText) return ErrIncorrectDataType;
  std::optional<std::string> bytes = DecodeBase64(text);
  if (!bytes || bytes->empty()) return ErrIncorrectDataType;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// The views returned point at string literals and stay valid after b is gone. Input shorter than a
// signature simply does not match it.
std::string_view ImageFormat(std::span<const uint8_t> b) {
  auto starts = [&](std::string_view sig) {
    return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return "jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "png";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  if (starts("BM")) return "bmp";
  return "";
}

Result<RgbaImage> DecodeImage(std::span<const uint8_t> b, int maxSide) {
  const std::string_view format = ImageFormat(b);
  if (format == "jpeg") return DecodeJpeg(b, maxSide);
  if (format == "png") return DecodePng(b, maxSide);
  if (format == "gif") return DecodeGif(b, maxSide);
  if (format == "bmp") return DecodeBmp(b, maxSide);
  return Error::New("image: unknown format");
}

}  // namespace hovar::image
