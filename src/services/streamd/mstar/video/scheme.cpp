#include "services/streamd/mstar/video/scheme.h"

#include <array>

namespace hovar::streamd::video {
namespace {

// Type 3 (audio) has no video path and keeps the all-zero routing; type 4 is
// the detection and metering picture on processing port 2, without scaler or
// encoder. A companion shares its stream's scaler.
constexpr std::array<Scheme, 8> kSchemes = {{
    {0, 0, 0, 0},    // main
    {0, 1, 1, 1},    // sub
    {0, 1, 2, 2},    // mob
    {0, 0, 0, 0},    // snd
    {0, 2, -1, -1},  // detection
    {0, 0, 0, 3},    // main, H.264 companion
    {0, 1, 1, 4},    // sub, H.264 companion
    {0, 1, 2, 5},    // mob, H.264 companion
}};

constexpr uint8_t kFirstCompanion = 5;

}  // namespace

Scheme GetScheme(StreamType t) {
  auto i = static_cast<size_t>(t);
  return i < kSchemes.size() ? kSchemes[i] : Scheme{};
}

std::optional<size_t> StreamPosition(StreamType t) {
  auto i = static_cast<uint8_t>(t);
  if (i <= 2) return i;
  if (i >= kFirstCompanion && i < kFirstCompanion + 3) return i - kFirstCompanion;
  return std::nullopt;
}

StreamType CompanionOf(size_t position) {
  return static_cast<StreamType>(kFirstCompanion + position);
}

}  // namespace hovar::streamd::video
