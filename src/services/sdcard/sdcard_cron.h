// Five-field cron expressions (minute, hour, day of month, month, day of
// week): "*", numbers, names (JAN..DEC, SUN..SAT), ranges "a-b", steps "*/n"
// and "a-b/n" ("a/n" runs to the field's end), lists "x,y"; 0 or 7 is
// Sunday; when both day fields are restricted either one matches. The
// shorthands @yearly (@annually), @monthly, @weekly, @daily (@midnight) and
// @hourly stand for their five fields.
//
// Thread-safety: a parsed Cron is an immutable value.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

#include "interfaces/error.h"
#include "interfaces/zone.h"

namespace hovar::sdcard {

class Cron {
 public:
  static Result<Cron> Parse(std::string_view expr);

  // The first whole minute strictly after t whose calendar fields in zone
  // match; nothing when none comes within the next eight years.
  std::optional<std::chrono::system_clock::time_point> Next(std::chrono::system_clock::time_point t,
                                                            const Zone& zone) const;

 private:
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;    // 1..31
  std::bitset<13> month_;  // 1..12
  std::bitset<8> dow_;     // 0..6, Sunday 0
  bool domStar_ = false;
  bool dowStar_ = false;
};

}  // namespace hovar::sdcard
