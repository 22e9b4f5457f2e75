// Bounds-checked big-endian byte writer and reader for packet and record
// layouts.
//
// One writer serves two kinds of storage: SpanWriter writes into a buffer the
// caller owns and never grows it (an RTP packet in a batch), ByteWriter owns a
// buffer that grows up to a limit (an MP4 box). Both are BasicByteWriter over a
// different sink, so every layout is encoded by the same code.
//
// Failures are sticky: a write past the limit, a patch outside what was
// written or a read past the end sets the failure, changes nothing and every
// later call is a no-op, so a layout is written straight down and checked once
// with ok() at the end.
//
// Thread-safety: plain values; one thread at a time per object.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace hovar {

namespace byte_io {

// A caller's buffer; what lies past the bytes written is left as it was.
class SpanSink {
 public:
  explicit SpanSink(std::span<uint8_t> out) : out_(out) {}
  size_t Limit() const { return out_.size(); }
  // The first size bytes are usable; size <= Limit().
  void Extend(size_t) {}
  uint8_t* Data() { return out_.data(); }
  const uint8_t* Data() const { return out_.data(); }

 private:
  std::span<uint8_t> out_;
};

// An owned buffer that grows as it is written, up to limit bytes.
class VectorSink {
 public:
  explicit VectorSink(size_t reserve = 0, size_t limit = std::numeric_limits<size_t>::max())
      : limit_(limit) {
    buf_.reserve(reserve < limit ? reserve : limit);
  }
  size_t Limit() const { return limit_; }
  // New bytes start as zeros.
  void Extend(size_t size) {
    if (size > buf_.size()) buf_.resize(size);
  }
  uint8_t* Data() { return buf_.data(); }
  const uint8_t* Data() const { return buf_.data(); }
  std::vector<uint8_t> Take(size_t size) && {
    buf_.resize(size);
    return std::move(buf_);
  }

 private:
  std::vector<uint8_t> buf_;
  size_t limit_;
};

}  // namespace byte_io

template <class Sink>
class BasicByteWriter {
 public:
  template <class... A>
  requires std::constructible_from<Sink, A...>
  explicit BasicByteWriter(A&&... sinkArgs) : sink_(std::forward<A>(sinkArgs)...) {}

  void U8(uint8_t v) { Put(v, 1); }
  void U16(uint16_t v) { Put(v, 2); }
  void U24(uint32_t v) { Put(v, 3); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }

  void Bytes(std::span<const uint8_t> b) {
    if (!Room(b.size())) return;
    if (!b.empty()) std::memcpy(sink_.Data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }

  void Zeros(size_t n) {
    if (!Room(n)) return;
    if (n != 0) std::memset(sink_.Data() + pos_, 0, n);
    pos_ += n;
  }

  // Moves past n bytes without writing them: a caller's buffer keeps what it
  // held there, an owned one holds zeros.
  void Skip(size_t n) {
    if (Room(n)) pos_ += n;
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
  void PatchU16(size_t pos, uint16_t v) { Patch(pos, v, 2); }
  void PatchU32(size_t pos, uint32_t v) { Patch(pos, v, 4); }
  void PatchU64(size_t pos, uint64_t v) { Patch(pos, v, 8); }

  bool ok() const { return ok_; }
  // Bytes written so far.
  size_t Size() const { return pos_; }
  size_t Remaining() const { return sink_.Limit() - pos_; }
  std::span<const uint8_t> View() const { return {sink_.Data(), pos_}; }
  // The bytes written, for a writer that owns them.
  std::vector<uint8_t> Take() && { return std::move(sink_).Take(pos_); }

 private:
  bool Room(size_t n) {
    if (!ok_ || n > sink_.Limit() - pos_) {
      ok_ = false;
      return false;
    }
    sink_.Extend(pos_ + n);
    return true;
  }
  void Put(uint64_t v, size_t width) {
    if (!Room(width)) return;
    Store(pos_, v, width);
    pos_ += width;
  }
  void Patch(size_t pos, uint64_t v, size_t width) {
    if (!ok_ || pos > pos_ || width > pos_ - pos) {
      ok_ = false;
      return;
    }
    Store(pos, v, width);
  }
  void Store(size_t at, uint64_t v, size_t width) {
    uint8_t* out = sink_.Data() + at;
    for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  }

  Sink sink_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writes into a caller's buffer: SpanWriter w(buf).
using SpanWriter = BasicByteWriter<byte_io::SpanSink>;
// Owns and grows its buffer: ByteWriter w(reserve, limit), then std::move(w).Take().
using ByteWriter = BasicByteWriter<byte_io::VectorSink>;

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
  uint64_t Get(size_t width) {
    if (!Has(width)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += width;
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Reads a big-endian 16-bit value at pos; the caller has checked the bounds.
inline uint16_t LoadU16(std::span<const uint8_t> b, size_t pos) {
  return static_cast<uint16_t>(b[pos] << 8 | b[pos + 1]);
}

}  // namespace hovar
