// Annex B byte streams (H.264 and H.265 alike): NAL units between start
// codes. The RTP packers and the MP4 packer cut frames with the same scan.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hovar::media {

struct NalSpan {
  size_t leadEnd;  // bytes [from, leadEnd) come before the start code
  size_t begin;    // first byte of the NAL unit (its header)
  size_t end;      // one past its last byte; the next search starts here
};

// The NAL unit after the first start code 00 00 01 at or after from; it runs
// to the next start code or to the end of data. A zero right before a start
// code, unless it lies before from, is the first byte of a four-byte start
// code 00 00 00 01 and belongs to no unit. Every complete start code counts,
// one that ends the data included (its unit is then empty), so a start code
// never trails into the unit before it.
std::optional<NalSpan> NextNal(std::span<const uint8_t> data, size_t from);

}  // namespace hovar::media
