// ByteWriter: a bounds-checked big-endian writer over a caller's buffer.
//
// A write that does not fit writes nothing and makes the writer fail for
// good (ok() turns false), so a layout is written straight down and checked
// once at the end.
//
// Thread-safety: a value type; one writer per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace hovar {

class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> out) : out_(out) {}

  void U8(uint8_t v) { Put(v, 1); }
  void U16(uint16_t v) { Put(v, 2); }
  void U24(uint32_t v) { Put(v, 3); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }

  void Bytes(std::span<const uint8_t> b) {
    if (!Fits(b.size())) return;
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }

  // Leaves n bytes as they are and moves past them.
  void Skip(size_t n) {
    if (Fits(n)) pos_ += n;
  }

  bool ok() const { return ok_; }
  // Bytes written so far.
  size_t size() const { return pos_; }
  size_t remaining() const { return out_.size() - pos_; }

 private:
  bool Fits(size_t n) {
    if (!ok_ || n > out_.size() - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  void Put(uint64_t v, size_t n) {
    if (!Fits(n)) return;
    for (size_t i = 0; i < n; ++i) out_[pos_ + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    pos_ += n;
  }

  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Reads a big-endian 16-bit value at pos; the caller has checked the bounds.
inline uint16_t LoadU16(std::span<const uint8_t> b, size_t pos) {
  return static_cast<uint16_t>(b[pos] << 8 | b[pos + 1]);
}

}  // namespace hovar
