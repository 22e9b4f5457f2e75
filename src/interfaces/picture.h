// The answer of kStreamdImg (a stream name): the stream's current picture,
// uncompressed, planar YCbCr with 4:2:0 subsampling, full range. Shared by the media service
// and the services that encode it (web snapshots, FTP uploads).
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <vector>

namespace hovar {

struct YCbCrPicture {
  int32_t Width = 0;
  int32_t Height = 0;
  // Y: Height rows of YStride bytes; Cb, Cr: (Height + 1) / 2 rows of
  // CStride bytes each.
  int32_t YStride = 0;
  int32_t CStride = 0;
  std::vector<uint8_t> Y;
  std::vector<uint8_t> Cb;
  std::vector<uint8_t> Cr;
};

}  // namespace hovar
