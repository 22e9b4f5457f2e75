// H.264 Annex B byte streams: NAL units between start codes.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hovar::streamd::mp4 {

// nal_unit_type values (ISO/IEC 14496-10 Table 7-1) that the packer tells apart.
inline constexpr uint8_t kNalSlice = 1;
inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSei = 6;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;
inline constexpr uint8_t kNalAud = 9;

constexpr uint8_t NalType(uint8_t header) { return header & 0x1F; }

struct NalSpan {
  size_t leadEnd;  // bytes [from, leadEnd) come before the start code
  size_t begin;    // first byte of the NAL unit (its header)
  size_t end;      // one past its last byte; the next search starts here
};

// The NAL unit of the first start code 00 00 01 at or after from that has at
// least one byte after it. The unit runs to the next such start code or to
// the end of data; the byte before a start code is taken as the first zero of
// a four-byte start code, and so dropped, only when it is 0x00.
std::optional<NalSpan> NextNal(std::span<const uint8_t> data, size_t from);

}  // namespace hovar::streamd::mp4
