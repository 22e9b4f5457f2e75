/*
 * Compresses planar 4:2:0 pictures into JPEG or PNG bytes in memory. Both encoders first pass the
 * picture through the same plane check, because the code after it indexes the planes by size and
 * stride alone. JPEG hands the planes to the library, after a padded luma copy if one is needed,
 * while PNG converts to RGB row by row. Library failures come back as errors, and each call frees
 * its own library objects.
 */
#include "components/imaging/imaging.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "interfaces/fmt.h"

namespace hovar::imaging {
namespace {

// A picture whose planes are shorter than its size and strides claim would be read past its
// end by either library.
Error CheckPlanes(const YCbCrPicture& pic) {
  if (pic.Width <= 0 || pic.Height <= 0) {
    return Errorf("picture %dx%d: %s", pic.Width, pic.Height, ErrInvalidArgument.Text());
  }
  // Chroma sizes round up, so a 321 x 241 picture needs 161 x 121 samples in each chroma plane.
  const size_t cw = (static_cast<size_t>(pic.Width) + 1) / 2;
  const size_t ch = (static_cast<size_t>(pic.Height) + 1) / 2;
  // The last row needs only its w samples, not a full stride. Since h is at least 1 here, h - 1
  // cannot wrap.
  auto fits = [](const std::vector<uint8_t>& plane, int32_t stride, size_t w, size_t h) {
    return stride >= 0 && static_cast<size_t>(stride) >= w &&
           plane.size() >= static_cast<size_t>(stride) * (h - 1) + w;
  };
  if (!fits(pic.Y, pic.YStride, pic.Width, pic.Height) || !fits(pic.Cb, pic.CStride, cw, ch) ||
      !fits(pic.Cr, pic.CStride, cw, ch)) {
    return Errorf("picture planes too short for %dx%d: %s", pic.Width, pic.Height,
                  ErrInvalidArgument.Text());
  }
  return Error();
}

uint8_t Clamp(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Result<std::vector<uint8_t>> EncodeJpeg(const YCbCrPicture& pic, int quality) {
  if (Error err = CheckPlanes(pic)) return err;
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return Error::New("jpeg: " + std::string(tjGetErrorStr2(nullptr)));
  // The library reads the luma plane at even width and height (whole 4:2:0 blocks); an odd-sized
  // picture whose plane ends at its last pixel gets a copy with the edge repeated.
  const size_t pw = (static_cast<size_t>(pic.Width) + 1) & ~size_t{1};
  const size_t ph = (static_cast<size_t>(pic.Height) + 1) & ~size_t{1};
  const uint8_t* luma = pic.Y.data();
  int luma_stride = pic.YStride;
  std::vector<uint8_t> padded;
  // For an even-sized picture this asks no more than CheckPlanes already did, so no copy is made.
  if (static_cast<size_t>(pic.YStride) < pw ||
      pic.Y.size() < static_cast<size_t>(pic.YStride) * (ph - 1) + pw) {
    padded.resize(pw * ph);
    for (size_t y = 0; y < ph; ++y) {
      // Rows past the last one read the last one again.
      const uint8_t* src = pic.Y.data() + std::min<size_t>(y, pic.Height - 1) * pic.YStride;
      std::memcpy(&padded[y * pw], src, pic.Width);
      if (pw > static_cast<size_t>(pic.Width)) padded[y * pw + pw - 1] = src[pic.Width - 1];
    }
    luma = padded.data();
    luma_stride = static_cast<int>(pw);
  }
  const unsigned char* planes[3] = {luma, pic.Cb.data(), pic.Cr.data()};
  const int strides[3] = {luma_stride, pic.CStride, pic.CStride};
  unsigned char* out = nullptr;
  unsigned long size = 0;  // NOLINT(runtime/int): the library's type
  const int rc =
      tjCompressFromYUVPlanes(tj.get(), planes, pic.Width, strides, pic.Height, TJSAMP_420, &out,
                              &size, std::clamp(quality, 1, 100), TJFLAG_ACCURATEDCT);
  // The library allocates the output, so it is owned before rc is looked at and freed on both
  // paths. The result is a copy.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, tjFree);
  if (rc != 0) return Error::New("jpeg: " + std::string(tjGetErrorStr2(tj.get())));
  return std::vector<uint8_t>(out, out + size);
}

Result<std::vector<uint8_t>> EncodePng(const YCbCrPicture& pic) {
  if (Error err = CheckPlanes(pic)) return err;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Error::New("png: out of memory");
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> out;
  std::vector<uint8_t> row(static_cast<size_t>(pic.Width) * 3);
  // libpng reports errors by longjmp; nothing with a destructor is created after this point.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error::New("png: encoding failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* sink = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(pic.Width), static_cast<png_uint_32>(pic.Height),
               8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < pic.Height; ++y) {
    const uint8_t* ys = &pic.Y[static_cast<size_t>(y) * pic.YStride];
    // Two picture rows share one chroma row, and two columns one sample, without interpolation. In
    // a 241-row picture the last row, 240, uses chroma row 120, the last of 121.
    const uint8_t* cb = &pic.Cb[static_cast<size_t>(y / 2) * pic.CStride];
    const uint8_t* cr = &pic.Cr[static_cast<size_t>(y / 2) * pic.CStride];
    for (int x = 0; x < pic.Width; ++x) {
      const double l = ys[x];
      const double u = cb[x / 2] - 128.0;
      const double v = cr[x / 2] - 128.0;
      uint8_t* px = &row[static_cast<size_t>(x) * 3];
      // The sums can leave the byte range and need Clamp: luma 255 with v = 127 gives 433.05,
      // stored as 255. Luma 100 with u = 0 and v = 50 gives 170, 64, 100.
      px[0] = Clamp(l + 1.402 * v);
      px[1] = Clamp(l - 0.344136 * u - 0.714136 * v);
      px[2] = Clamp(l + 1.772 * u);
    }
    png_write_row(png, row.data());
  }
  // Writes the closing chunk through the same callback, so out is complete only after this call.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace hovar::imaging
