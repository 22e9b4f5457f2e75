// The process time zone: a name and a fixed offset from UTC.
//
// The zone is replaceable at run time (the time-synchronisation service sets
// "GMT+3" and the like) without setenv("TZ"), which is not thread-safe. Log
// times, status times, file names and schedules format through it.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace hovar {

struct Zone {
  std::string name;
  int offsetSec = 0;  // east of UTC
  bool operator==(const Zone&) const = default;
};

void SetProcessZone(Zone z);
Zone ProcessZone();

// Calendar fields of t in zone z (tm_gmtoff and tm_zone are not set).
struct tm CalendarIn(std::chrono::system_clock::time_point t, const Zone& z);

// Formats t in zone z. Layout tokens: "2006" year, "01" month, "02" day,
// "15" hours, "04" minutes, "05" seconds, "MST" zone name, ".000000"
// microseconds; everything else is copied. For example "2006-01-02 15:04:05"
// and "2006_01_02-15_04_05".
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout,
                       const Zone& z);

// The same in the process zone.
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout);

inline constexpr std::string_view kLayoutDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kLayoutFileName = "2006_01_02-15_04_05";

}  // namespace hovar
