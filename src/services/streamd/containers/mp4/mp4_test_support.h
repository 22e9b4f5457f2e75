// Test helpers: reading box trees back, writers that record or fail, and
// H.264 fixtures.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/byte_io.h"
#include "interfaces/interfaces.h"
#include "interfaces/media_exchange.h"

namespace hovar::streamd::mp4::testing {

using Bytes = std::vector<uint8_t>;

struct BoxView {
  std::string type;
  std::span<const uint8_t> whole;    // header included
  std::span<const uint8_t> payload;  // after the 8-byte header
};

// The boxes laid end to end in data; stops at the first malformed one.
inline std::vector<BoxView> Boxes(std::span<const uint8_t> data) {
  std::vector<BoxView> out;
  ByteReader r(data);
  while (r.Remaining() >= 8) {
    const size_t start = r.Pos();
    const uint32_t size = r.U32();
    const std::string type(r.Tag());
    if (size < 8 || size - 8 > r.Remaining()) break;
    r.Skip(size - 8);
    out.push_back({type, data.subspan(start, size), data.subspan(start + 8, size - 8)});
  }
  return out;
}

// Number of bytes between a box's header and its child boxes.
inline size_t ChildOffset(std::string_view type) {
  if (type == "stsd" || type == "dref") return 8;  // full box header, entry_count
  if (type == "avc1") return 78;                   // visual sample entry fields
  if (type == "mp4a" || type == "alaw" || type == "ulaw" || type == "g726") return 28;
  return 0;
}

// The box at path ("moov/trak/mdia/mdhd"); "trak#1" is the second trak.
inline std::optional<BoxView> Find(std::span<const uint8_t> data, std::string_view path) {
  std::optional<BoxView> cur;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    int index = 0;
    if (size_t hash = seg.find('#'); hash != std::string_view::npos) {
      index = std::stoi(std::string(seg.substr(hash + 1)));
      seg = seg.substr(0, hash);
    }
    std::span<const uint8_t> within = data;
    if (cur) within = cur->payload.subspan(std::min(ChildOffset(cur->type), cur->payload.size()));
    cur.reset();
    for (const BoxView& b : Boxes(within)) {
      if (b.type == seg && index-- == 0) {
        cur = b;
        break;
      }
    }
    if (!cur) return std::nullopt;
  }
  return cur;
}

inline uint32_t U32At(std::span<const uint8_t> b, size_t at) {
  ByteReader r(b.subspan(std::min(at, b.size())));
  return r.U32();
}

// What a moof says, read back field by field.
struct TrafInfo {
  uint32_t tfhdFlags = 0;
  uint32_t trackId = 0;
  uint32_t defaultDuration = 0;
  uint32_t defaultSize = 0;
  uint32_t defaultFlags = 0;
  uint64_t decodeTime = 0;
  uint32_t dataOffset = 0;
  std::vector<std::pair<uint32_t, uint32_t>> samples;  // duration, size
};
struct MoofInfo {
  uint32_t sequence = 0;
  std::vector<TrafInfo> trafs;
};

inline MoofInfo ReadMoof(std::span<const uint8_t> moof) {
  MoofInfo info;
  auto top = Boxes(moof);
  if (top.empty() || top[0].type != "moof") return info;
  for (const BoxView& b : Boxes(top[0].payload)) {
    ByteReader r(b.payload);
    if (b.type == "mfhd") {
      r.U32();
      info.sequence = r.U32();
      continue;
    }
    if (b.type != "traf") continue;
    TrafInfo t;
    for (const BoxView& c : Boxes(b.payload)) {
      ByteReader cr(c.payload);
      const uint32_t vf = cr.U32();
      if (c.type == "tfhd") {
        t.tfhdFlags = vf & 0xFFFFFF;
        t.trackId = cr.U32();
        t.defaultDuration = cr.U32();
        t.defaultSize = cr.U32();
        t.defaultFlags = cr.U32();
      } else if (c.type == "tfdt") {
        t.decodeTime = (vf >> 24) == 1 ? cr.U64() : cr.U32();
      } else if (c.type == "trun") {
        const uint32_t count = cr.U32();
        t.dataOffset = cr.U32();
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t d = cr.U32();
          t.samples.emplace_back(d, cr.U32());
        }
      }
    }
    info.trafs.push_back(t);
  }
  return info;
}

// Records every write; can fail at a given write (1-based) or write short.
class RecordingWriter : public Writer {
 public:
  using Writer::Write;
  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (attempts_ == failAt) return Error::New("connection reset");
    if (attempts_ == shortAt) return bytes.size() / 2;
    writes_.emplace_back(bytes.begin(), bytes.end());
    return bytes.size();
  }
  // Written as Write does; what came shared is kept as it came, too.
  Result<size_t> WriteShared(const SharedBytes& bytes) override {
    {
      std::lock_guard lock(mu_);
      shared_.push_back(bytes);
    }
    return Write(std::span<const uint8_t>(*bytes));
  }
  std::vector<Bytes> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<SharedBytes> Shared() {
    std::lock_guard lock(mu_);
    return shared_;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  int failAt = 0;
  int shortAt = 0;

 private:
  std::mutex mu_;
  int attempts_ = 0;
  std::vector<Bytes> writes_;
  std::vector<SharedBytes> shared_;
};

class WebWriter : public WebMp4 {
 public:
  using Writer::Write;
  Result<size_t> Write(std::span<const uint8_t> bytes) override { return inner.Write(bytes); }
  Result<size_t> WriteShared(const SharedBytes& bytes) override { return inner.WriteShared(bytes); }
  RecordingWriter inner;
};

// H.264 fixtures: a 25-byte SPS (Baseline, constraint flags C0, level 3.1), a
// 4-byte PPS, slices whose payload never holds a start code.
inline const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40, 0x50, 0x1E,
                           0xD0, 0x0F, 0x08, 0x84, 0x6A, 0x01, 0x23, 0x45, 0x67,
                           0x89, 0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56};
inline const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
inline const Bytes kSei = {0x06, 0x05, 0x01, 0x42, 0x80};
inline Bytes Slice(uint8_t type, size_t size, uint8_t fill = 0x5A) {
  Bytes b(size, fill);
  b[0] = type == 5 ? 0x65 : 0x41;
  return b;
}

// NAL units joined into one Annex B frame with startCodeSize-byte start codes.
inline Bytes AnnexB(std::initializer_list<Bytes> nals, size_t startCodeSize = 4) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), startCodeSize - 1, 0);
    out.push_back(1);
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

}  // namespace hovar::streamd::mp4::testing
