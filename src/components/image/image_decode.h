// A user's picture (the on-screen display's): standard Base64 text, decoded as
// JPEG, PNG, GIF (first image) or BMP into straight (not premultiplied) RGBA.
//
// Every decoder reads the picture's size from its header first and refuses a
// picture above its largest side before it allocates anything for it.
// The media service's display and the web front end's picture upload share it.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/error.h"

namespace hovar::image {

// Largest Base64 text of "OsdImg" taken (a 4096 x 4096 PNG seldom needs more).
constexpr size_t kMaxImageText = 16 << 20;
constexpr int kMaxImageSide = 4096;

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, row after row
};

// The picture's bytes from its strict standard Base64 text (interfaces/base64.h);
// anything else, a text above kMaxImageText or an empty result: ErrIncorrectDataType.
Result<std::vector<uint8_t>> DecodePictureText(std::string_view text);

// "jpeg", "png", "gif" or "bmp" by the signature ("BM" for BMP); empty for
// anything else.
std::string_view ImageFormat(std::span<const uint8_t> bytes);

// Decodes the format ImageFormat names. Wider or higher than maxSide:
// "the image is too large: not support"; not a picture: "image: unknown
// format"; a broken one: the decoder's words.
Result<RgbaImage> DecodeImage(std::span<const uint8_t> bytes, int maxSide = kMaxImageSide);

}  // namespace hovar::image
