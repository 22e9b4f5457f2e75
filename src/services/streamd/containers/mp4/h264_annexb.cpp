#include "services/streamd/containers/mp4/h264_annexb.h"

namespace hovar::streamd::mp4 {
namespace {

constexpr size_t kStartCodeSize = 3;
constexpr size_t kNpos = static_cast<size_t>(-1);

size_t FindStartCode(std::span<const uint8_t> data, size_t from) {
  for (size_t i = from; i + kStartCodeSize < data.size(); ++i) {
    if (data[i + 2] > 1) {
      i += 2;  // no start code can begin at i, i + 1 or i + 2
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      return i;
    }
  }
  return kNpos;
}

// Drops the zero that belongs to a four-byte start code at sc.
size_t TrimZero(std::span<const uint8_t> data, size_t from, size_t sc) {
  return sc > from && data[sc - 1] == 0 ? sc - 1 : sc;
}

}  // namespace

std::optional<NalSpan> NextNal(std::span<const uint8_t> data, size_t from) {
  const size_t sc = FindStartCode(data, from);
  if (sc == kNpos) return std::nullopt;
  NalSpan nal{TrimZero(data, from, sc), sc + kStartCodeSize, data.size()};
  if (size_t next = FindStartCode(data, nal.begin); next != kNpos)
    nal.end = TrimZero(data, nal.begin, next);
  return nal;
}

}  // namespace hovar::streamd::mp4
