// Time values from outside the process (a peer's date, a count of seconds) become time points
// only here, after a range check: the system clock counts nanoseconds in 64 bits, so only about
// 1677-09-22 to 2262-04-11 fits, and a conversion outside that is undefined.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace hovar {

// The whole seconds since the epoch that a system clock time point holds.
inline constexpr int64_t kClockFirstSecond =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::min())
        .count() +
    1;
inline constexpr int64_t kClockLastSecond =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
        .count() -
    1;

// The time point secs seconds after the epoch; nullopt when the clock cannot hold it.
inline std::optional<std::chrono::system_clock::time_point> ClockTimeFromSeconds(int64_t secs) {
  if (secs < kClockFirstSecond || secs > kClockLastSecond) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs)));
}

// The same for a number of seconds that may have a fraction (cut toward zero), or be NaN or
// infinite (refused).
inline std::optional<std::chrono::system_clock::time_point> ClockTimeFromSeconds(double secs) {
  if (!std::isfinite(secs) || secs <= static_cast<double>(kClockFirstSecond) - 1 ||
      secs >= static_cast<double>(kClockLastSecond) + 1) {
    return std::nullopt;
  }
  return ClockTimeFromSeconds(static_cast<int64_t>(secs));
}

}  // namespace hovar
