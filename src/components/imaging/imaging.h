// Still-picture encoders for snapshots of a stream: JPEG through TurboJPEG and PNG through
// libpng, both straight from the planes of a YCbCr 4:2:0 picture (full range, as JPEG and the
// chip's snapshot both use).
//
// Thread-safety: stateless; every call may run on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/picture.h"

namespace hovar::imaging {

// Baseline JPEG with 4:2:0 subsampling at quality 1..100 (the standard tables scaled).
Result<std::vector<uint8_t>> EncodeJpeg(const YCbCrPicture& pic, int quality);

// 8-bit RGB PNG at libpng's default compression; colours converted with full-range BT.601.
Result<std::vector<uint8_t>> EncodePng(const YCbCrPicture& pic);

}  // namespace hovar::imaging
