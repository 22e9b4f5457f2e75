// H.264 NAL unit types that the MP4 packer tells apart. The Annex B scan
// itself is components/media/annexb.h.
//
// Thread-safety: constants.
#pragma once

#include <cstdint>

namespace hovar::streamd::mp4 {

// nal_unit_type values (ISO/IEC 14496-10 Table 7-1) that the packer tells apart.
inline constexpr uint8_t kNalSlice = 1;
inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSei = 6;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;
inline constexpr uint8_t kNalAud = 9;
inline constexpr uint8_t kNalFiller = 12;

constexpr uint8_t NalType(uint8_t header) { return header & 0x1F; }

}  // namespace hovar::streamd::mp4
