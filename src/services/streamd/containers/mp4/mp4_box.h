// Box framing on top of ByteWriter (ISO/IEC 14496-12 4.2): a 32-bit size that
// counts the whole box, the four-character type, and for full boxes a version
// byte and 24 bits of flags.
#pragma once

#include <cstdint>
#include <string_view>

#include "interfaces/byte_io.h"

namespace hovar::streamd::mp4 {

inline constexpr size_t kBoxHeaderSize = 8;
inline constexpr size_t kFullBoxHeaderSize = 12;

// Opens a box whose size is filled in when the Box goes out of scope.
class Box {
 public:
  Box(ByteWriter& w, std::string_view type) : w_(w), start_(w.Size()) {
    w_.U32(0);
    w_.Tag(type);
  }
  Box(ByteWriter& w, std::string_view type, uint8_t version, uint32_t flags) : Box(w, type) {
    w_.U8(version);
    w_.U24(flags);
  }
  ~Box() { w_.PatchU32(start_, static_cast<uint32_t>(w_.Size() - start_)); }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Offset of the box's first byte in the writer.
  size_t Start() const { return start_; }

 private:
  ByteWriter& w_;
  size_t start_;
};

// The unity transformation matrix of mvhd and tkhd (16.16 and 2.30 fixed point).
inline void WriteUnityMatrix(ByteWriter& w) {
  constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : kMatrix) w.U32(v);
}

}  // namespace hovar::streamd::mp4
