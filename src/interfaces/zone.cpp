/*
 * Keeps one process-wide zone behind a mutex and turns time points into calendar fields and text.
 * Formatting shifts the time by the zone's offset, splits it as if it were UTC, then replaces
 * layout tokens from left to right. Only the shared zone needs the lock.
 */
#include "interfaces/zone.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "interfaces/thread_annotations.h"

namespace hovar {
namespace {

Mutex& ZoneMutex() {
  static Mutex mu;
  return mu;
}

// The caller must hold ZoneMutex() for as long as it uses the returned reference.
Zone& CurrentZone() {
  static Zone z{"UTC", 0};
  return z;
}

}  // namespace

void SetProcessZone(Zone z) {
  MutexLock lock(ZoneMutex());
  CurrentZone() = std::move(z);
}

Zone ProcessZone() {
  MutexLock lock(ZoneMutex());
  return CurrentZone();
}

struct tm CalendarIn(std::chrono::system_clock::time_point t, const Zone& z) {
  // Flooring keeps times before 1970 in the right second: -0.25 s becomes -1, where truncation
  // would give 0. With offsetSec 10800, 22:00 UTC reads as 01:00 on the next day.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count() + z.offsetSec;
  time_t tt = static_cast<time_t>(secs);
  struct tm out {};
  gmtime_r(&tt, &out);
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout,
                       const Zone& z) {
  struct tm c = CalendarIn(t, z);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  // The remainder takes the sign of the time: -250000 becomes 750000, counted from the floored
  // second -1.
  if (micros < 0) micros += 1000000;
  std::string out;
  out.reserve(layout.size() + 8);
  char buf[16];
  for (size_t i = 0; i < layout.size();) {
    auto rest = layout.substr(i);
    if (rest.starts_with("2006")) {
      std::snprintf(buf, sizeof buf, "%04d", c.tm_year + 1900);
      out += buf;
      i += 4;
    } else if (rest.starts_with(".000000")) {
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
      out += buf;
      i += 7;
    } else if (rest.starts_with("MST")) {
      out += z.name;
      i += 3;
    } else if (rest.starts_with("01")) {
      std::snprintf(buf, sizeof buf, "%02d", c.tm_mon + 1);
      out += buf;
      i += 2;
    } else if (rest.starts_with("02")) {
      std::snprintf(buf, sizeof buf, "%02d", c.tm_mday);
      out += buf;
      i += 2;
    } else if (rest.starts_with("15")) {
      std::snprintf(buf, sizeof buf, "%02d", c.tm_hour);
      out += buf;
      i += 2;
    } else if (rest.starts_with("04")) {
      std::snprintf(buf, sizeof buf, "%02d", c.tm_min);
      out += buf;
      i += 2;
    } else if (rest.starts_with("05")) {
      std::snprintf(buf, sizeof buf, "%02d", c.tm_sec);
      out += buf;
      i += 2;
    } else {
      out += layout[i++];
    }
  }
  return out;
}

// Works on a copy of the zone, so the lock is free again before formatting begins.
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  return FormatTime(t, layout, ProcessZone());
}

}  // namespace hovar
