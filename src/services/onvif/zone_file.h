// Time zones for the clock operations: named zones read from TZif files
// (version 2 and later: 64-bit transition data, and the footer rule for
// instants after the last transition), UTC, and the process's fixed zone.
//
// Thread-safety: a ZoneInfo is immutable once made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/error.h"

namespace hovar::onvif {

class ZoneInfo {
 public:
  // A zone with one fixed offset (seconds east of UTC).
  static ZoneInfo Fixed(std::string name, int offsetSec);
  // A TZif file of version 2 or later.
  static Result<ZoneInfo> Parse(std::string name, std::string_view bytes);

  const std::string& Name() const { return name_; }
  // Seconds east of UTC in effect at the instant (seconds since 1970 UTC).
  int OffsetAt(int64_t unix) const;
  // The instant of a wall-clock time here. Fields out of range carry over into
  // the next unit (month 13 is January of the next year, second 60 the next
  // minute). Of two readings of a wall time the offset in effect decides, as
  // found by a first guess corrected once.
  int64_t WallToUnix(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                     int64_t second) const;

  struct Rule;  // a POSIX zone rule, as in the file's footer

 private:
  struct Type {
    int offset = 0;
    bool dst = false;
  };
  std::string name_;
  std::vector<int64_t> transitions_;
  std::vector<uint8_t> transitionTypes_;
  std::vector<Type> types_;
  std::shared_ptr<const Rule> rule_;
};

// The zone named as a client names it: "" and "UTC" are UTC, "Local" is the
// process zone, anything else is read from the first zone folder that holds
// it. Refused: ".." anywhere, a leading "/" or backslash ("time: invalid
// location name"), and names no folder holds ("unknown time zone NAME").
Result<ZoneInfo> LoadLocation(std::string_view name);

}  // namespace hovar::onvif
