// Bounds-checked big-endian byte writer and reader for packet and box layouts.
//
// Failures are sticky: a write past the writer's limit, a patch outside what
// was written or a read past the end sets the failure, changes nothing and
// every later call is a no-op, so a layout is written straight down and
// checked once with ok() at the end.
//
// Thread-safety: plain values; one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace hovar::streamd::mp4 {

class ByteWriter {
 public:
  // limit: the most bytes the writer will ever hold (a packet's MTU, say).
  explicit ByteWriter(size_t reserve = 0, size_t limit = std::numeric_limits<size_t>::max())
      : limit_(limit) {
    buf_.reserve(reserve < limit ? reserve : limit);
  }

  void U8(uint8_t v) { Put(v, 1); }
  void U16(uint16_t v) { Put(v, 2); }
  void U24(uint32_t v) { Put(v, 3); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }

  void Bytes(std::span<const uint8_t> b) {
    if (!Room(b.size())) return;
    buf_.insert(buf_.end(), b.begin(), b.end());
  }

  void Zeros(size_t n) {
    if (!Room(n)) return;
    buf_.resize(buf_.size() + n, 0);
  }

  // A four-character code ("moov"); any other length is a failure.
  void Tag(std::string_view code) {
    if (code.size() != 4) {
      ok_ = false;
      return;
    }
    Bytes(std::span(reinterpret_cast<const uint8_t*>(code.data()), code.size()));
  }

  // Overwrite bytes written before, at pos.
  void PatchU32(size_t pos, uint32_t v) { Patch(pos, v, 4); }
  void PatchU64(size_t pos, uint64_t v) { Patch(pos, v, 8); }

  size_t Size() const { return buf_.size(); }
  bool ok() const { return ok_; }
  std::span<const uint8_t> View() const { return buf_; }
  std::vector<uint8_t> Take() && { return std::move(buf_); }

 private:
  bool Room(size_t n) {
    if (!ok_ || n > limit_ - buf_.size()) {
      ok_ = false;
      return false;
    }
    return true;
  }
  void Put(uint64_t v, int width) {
    if (!Room(width)) return;
    for (int i = width - 1; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Patch(size_t pos, uint64_t v, int width) {
    if (!ok_ || pos > buf_.size() || static_cast<size_t>(width) > buf_.size() - pos) {
      ok_ = false;
      return;
    }
    for (int i = 0; i < width; ++i)
      buf_[pos + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  }

  std::vector<uint8_t> buf_;
  size_t limit_;
  bool ok_ = true;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  uint8_t U8() { return static_cast<uint8_t>(Get(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Get(2)); }
  uint32_t U24() { return static_cast<uint32_t>(Get(3)); }
  uint32_t U32() { return static_cast<uint32_t>(Get(4)); }
  uint64_t U64() { return Get(8); }

  // The next n bytes (empty on failure).
  std::span<const uint8_t> Bytes(size_t n) {
    if (!Has(n)) return {};
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::string_view Tag() {
    auto b = Bytes(4);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  void Skip(size_t n) { Bytes(n); }

  size_t Pos() const { return pos_; }
  size_t Remaining() const { return data_.size() - pos_; }
  bool ok() const { return ok_; }

 private:
  bool Has(size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  uint64_t Get(int width) {
    if (!Has(width)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += width;
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace hovar::streamd::mp4
