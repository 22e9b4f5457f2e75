#include "components/media/annexb.h"

#include <cstring>

namespace hovar::media {
namespace {

struct StartCode {
  size_t pos;  // its first byte
  size_t len;  // 3 or 4
};

// The first start code at or after from, with a zero before it that is not
// before from counted in.
std::optional<StartCode> FindStartCode(std::span<const uint8_t> data, size_t from) {
  // Looks for the 01 and checks the zeros before it, which finds the same
  // start code as checking every position in turn, at memchr's pace.
  const uint8_t* base = data.data();
  for (size_t k = from + 2; k < data.size();) {
    const void* hit = std::memchr(base + k, 1, data.size() - k);
    if (!hit) return std::nullopt;
    k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
    if (data[k - 1] == 0 && data[k - 2] == 0) {
      if (k >= from + 3 && data[k - 3] == 0) return StartCode{k - 3, 4};
      return StartCode{k - 2, 3};
    }
    ++k;
  }
  return std::nullopt;
}

}  // namespace

std::optional<NalSpan> NextNal(std::span<const uint8_t> data, size_t from) {
  const std::optional<StartCode> sc = FindStartCode(data, from);
  if (!sc) return std::nullopt;
  NalSpan nal{sc->pos, sc->pos + sc->len, data.size()};
  if (const std::optional<StartCode> next = FindStartCode(data, nal.begin)) nal.end = next->pos;
  return nal;
}

}  // namespace hovar::media
