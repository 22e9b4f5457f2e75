/*
 * Turns a zone name into offsets from UTC and wall-clock times into instants. LoadLocation reads
 * the named file whole and gives its bytes to ZoneInfo::Parse, which keeps the 64-bit transitions,
 * the type each one switches to and, where it can be parsed, the footer rule. OffsetAt answers
 * from the transition table, or from the rule where the table does not reach. WallToUnix works
 * backwards by asking OffsetAt twice.
 */
#include "services/onvif/zone_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "interfaces/fmt.h"
#include "interfaces/zone.h"
#include "platform/platform.h"

namespace hovar::onvif {
namespace {

// The folders that may hold zone files, in search order (board paths).
constexpr std::string_view kZoneDirs[] = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                          "/usr/lib/locale/TZ/"};
// Zone files are a few KiB; anything far larger is not one.
constexpr size_t kMaxZoneFile = 256 * 1024;
constexpr size_t kHeaderSize = 44;
constexpr int64_t kSecondsPerDay = 86400;

// Rounds down where C++ division rounds toward zero, so that times before 1970 land in the right
// day: FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end of the year, so January and
  // February belong to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Days since 1 March; the 153/5 slope reproduces the run of 31- and 30-day months, giving 0 for
  // 1 March and 31 for 1 April.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01, so that
  // date gives 0.
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The civil year of a day count since 1970.
int64_t YearOfDays(int64_t z) {
  // The reverse of DaysFromCivil, again in March-based years. Day 0 gives era 4, yoe 369 and mp 10
  // (January), hence 369 + 1600 + 1 = 1970.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

// Reads without a bounds check, so callers must have tested the size.
uint32_t Be32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

int64_t Be64(std::string_view b, size_t at) {
  return static_cast<int64_t>(uint64_t(Be32(b, at)) << 32 | Be32(b, at + 4));
}

struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
  size_t Size(size_t timeBytes) const {
    return time * timeBytes + time + type * 6 + chars + leap * (timeBytes + 4) + isstd + isut;
  }
};

std::optional<Counts> ReadHeader(std::string_view b, size_t at) {
  if (b.size() < at + kHeaderSize || b.substr(at, 4) != "TZif") return std::nullopt;
  return Counts{Be32(b, at + 20), Be32(b, at + 24), Be32(b, at + 28),
                Be32(b, at + 32), Be32(b, at + 36), Be32(b, at + 40)};
}

}  // namespace

// --- POSIX rules ("CET-1CEST,M3.5.0,M10.5.0/3") ----------------------------------------

struct ZoneInfo::Rule {
  struct When {
    char kind = 'M';  // 'J' Julian day without Feb 29, 'D' zero-based day, 'M' month.week.day
    // For 'M' these are month 1..12, week 1..5 (5 meaning the last) and weekday 0..6 from Sunday;
    // 'J' and 'D' use a alone.
    int a = 0, b = 0, c = 0;
    int time = 7200;  // local seconds after midnight
  };
  int stdOffset = 0;
  bool hasDst = false;
  int dstOffset = 0;
  When start, end;

  int OffsetAt(int64_t unix) const {
    if (!hasDst) return stdOffset;
    const int64_t year = YearOfDays(FloorDiv(unix + stdOffset, kSecondsPerDay));
    // Starts at the standard offset's wall time, ends at the daylight one's.
    const int64_t s = Local(start, year) - stdOffset;
    const int64_t e = Local(end, year) - dstOffset;
    // South of the equator daylight time spans New Year, so s > e and the test is turned round.
    // For the CET rule in 2024, s is 31 March 01:00 UTC and e is 27 October 01:00 UTC.
    const bool dst = s < e ? (unix >= s && unix < e) : !(unix >= e && unix < s);
    return dst ? dstOffset : stdOffset;
  }

  // Local seconds since 1970 of the rule's moment in year.
  static int64_t Local(const When& w, int64_t year) {
    int64_t day = 0;
    if (w.kind == 'J') {
      day = DaysFromCivil(year, 1, 1) + w.a - 1;
      if (IsLeap(year) && w.a >= 60) ++day;
    } else if (w.kind == 'D') {
      day = DaysFromCivil(year, 1, 1) + w.a;
    } else {
      const int64_t first = DaysFromCivil(year, w.a, 1);
      const int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday (4)
      // The first wanted weekday of the month, plus whole weeks, then stepped back into the month.
      // M10.5.0 in 2024: 1 October is a Tuesday, so d = 1 + 5 + 28 = 34, which becomes 27.
      int64_t d = 1 + ((w.c - weekday) % 7 + 7) % 7 + (w.b - 1) * 7;
      while (d > DaysInMonth(year, w.a)) d -= 7;
      day = first + d - 1;
    }
    return day * kSecondsPerDay + w.time;
  }
};

namespace {

// A cursor over the rule text: the helpers move i_ past what they accept and do not rewind on
// failure, so a parser serves for one Parse.
class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  std::optional<ZoneInfo::Rule> Parse() {
    ZoneInfo::Rule r;
    std::optional<int> off;
    if (!Name() || !(off = Offset())) return std::nullopt;
    r.stdOffset = -*off;  // POSIX offsets count west of UTC
    if (AtEnd()) return r;
    if (!Name()) return std::nullopt;
    r.hasDst = true;
    r.dstOffset = r.stdOffset + 3600;
    if (!AtEnd() && Peek() != ',') {
      if (!(off = Offset())) return std::nullopt;
      r.dstOffset = -*off;
    }
    if (AtEnd()) {
      r.start = {'M', 3, 2, 0, 7200};  // the default rule of the standard
      r.end = {'M', 11, 1, 0, 7200};
      return r;
    }
    if (!Eat(',') || !When(r.start) || !Eat(',') || !When(r.end) || !AtEnd()) return std::nullopt;
    return r;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  bool Eat(char c) {
    if (AtEnd() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Name() {
    if (Eat('<')) {
      size_t close = s_.find('>', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    size_t start = i_;
    while (!AtEnd() && ((Peek() >= 'A' && Peek() <= 'Z') || (Peek() >= 'a' && Peek() <= 'z'))) ++i_;
    return i_ - start >= 3;
  }
  std::optional<int> Number(int maxDigits) {
    int v = 0, n = 0;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9' && n < maxDigits) {
      v = v * 10 + (Peek() - '0');
      ++i_;
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<int> Offset() {
    int sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    std::optional<int> h = Number(3);
    if (!h) return std::nullopt;
    int secs = *h * 3600;
    if (Eat(':')) {
      std::optional<int> m = Number(2);
      if (!m) return std::nullopt;
      secs += *m * 60;
      if (Eat(':')) {
        std::optional<int> sec = Number(2);
        if (!sec) return std::nullopt;
        secs += *sec;
      }
    }
    // The sign covers minutes and seconds too: -3:30 gives -12600, which Parse turns into 12600
    // east.
    return sign * secs;
  }
  bool When(ZoneInfo::Rule::When& w) {
    std::optional<int> a, b, c;
    if (Eat('J')) {
      w.kind = 'J';
      if (!(a = Number(3)) || *a < 1 || *a > 365) return false;
    } else if (Eat('M')) {
      w.kind = 'M';
      if (!(a = Number(2)) || !Eat('.') || !(b = Number(1)) || !Eat('.') || !(c = Number(1)) ||
          *a < 1 || *a > 12 || *b < 1 || *b > 5 || *c > 6) {
        return false;
      }
      w.b = *b;
      w.c = *c;
    } else {
      w.kind = 'D';
      if (!(a = Number(3)) || *a > 365) return false;
    }
    w.a = *a;
    w.time = 7200;
    if (Eat('/')) {
      // Offset also reads the time of day, so it may be negative or pass 24 hours.
      std::optional<int> t = Offset();
      if (!t) return false;
      w.time = *t;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

Result<std::string> ReadZoneFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrNotFound;
  std::string data;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxZoneFile) break;
  }
  ::close(fd);
  if (data.size() > kMaxZoneFile) return Error::New("zone file too large");
  return data;
}

}  // namespace

ZoneInfo ZoneInfo::Fixed(std::string name, int offsetSec) {
  ZoneInfo z;
  z.name_ = std::move(name);
  z.types_.push_back({offsetSec, false});
  return z;
}

Result<ZoneInfo> ZoneInfo::Parse(std::string name, std::string_view b) {
  const Error bad = Error::New("malformed time zone information");
  std::optional<Counts> v1 = ReadHeader(b, 0);
  if (!v1 || b[4] < '2') return bad;
  // Version 2 and later repeat the data with 64-bit times after the first block.
  const size_t second = kHeaderSize + v1->Size(4);
  std::optional<Counts> c = ReadHeader(b, second);
  // Transitions name their type by one byte, so more than 256 could not be reached, and with none
  // OffsetAt would have nothing to index.
  if (!c || c->type == 0 || c->type > 256) return bad;
  const size_t data = second + kHeaderSize;
  // Covers the reads up to the footer; the loops below rely on it and test no bounds.
  if (b.size() < data + c->Size(8)) return bad;

  ZoneInfo z;
  z.name_ = std::move(name);
  size_t at = data;
  for (uint32_t i = 0; i < c->time; ++i, at += 8) z.transitions_.push_back(Be64(b, at));
  for (uint32_t i = 0; i < c->time; ++i, ++at) {
    auto idx = static_cast<uint8_t>(b[at]);
    // Keeps the unchecked lookup types_[transitionTypes_[i]] in OffsetAt within range.
    if (idx >= c->type) return bad;
    z.transitionTypes_.push_back(idx);
  }
  for (uint32_t i = 0; i < c->type; ++i, at += 6) {
    z.types_.push_back({static_cast<int32_t>(Be32(b, at)), b[at + 4] != 0});
  }
  at = data + c->Size(8);
  // The footer: "\n" rule "\n".
  if (at < b.size() && b[at] == '\n') {
    size_t close = b.find('\n', at + 1);
    if (close != std::string_view::npos && close > at + 1) {
      std::optional<Rule> rule = RuleParser(b.substr(at + 1, close - at - 1)).Parse();
      // A missing, empty or unparsable footer is no error: OffsetAt then keeps the last
      // transition's type.
      if (rule) z.rule_ = std::make_shared<const Rule>(*rule);
    }
  }
  return z;
}

int ZoneInfo::OffsetAt(int64_t unix) const {
  if (transitions_.empty() || unix < transitions_.front()) {
    if (transitions_.empty() && rule_) return rule_->OffsetAt(unix);
    // Before the first transition: the first standard-time type.
    for (const Type& t : types_) {
      if (!t.dst) return t.offset;
    }
    return types_.empty() ? 0 : types_.front().offset;
  }
  if (unix >= transitions_.back() && rule_) return rule_->OffsetAt(unix);
  // Finds the first later transition, so an instant equal to a transition already has the new
  // offset. The times must ascend; i cannot wrap, since instants before the first have returned
  // above.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix);
  size_t i = static_cast<size_t>(it - transitions_.begin()) - 1;
  return types_[transitionTypes_[i]].offset;
}

int64_t ZoneInfo::WallToUnix(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                             int64_t second) const {
  const int64_t m0 = month - 1;
  // Month 0 gives m0 = -1, so the year drops by one and m becomes 12.
  year += FloorDiv(m0, 12);
  const int64_t m = m0 - FloorDiv(m0, 12) * 12 + 1;
  const int64_t wall =
      (DaysFromCivil(year, m, 1) + day - 1) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The first guess reads the wall time as if it were UTC. With the CET rule, 01:30 on 31 March
  // 2024 first gets 7200, but 23:30 UTC the evening before gets 3600, so the result is 00:30 UTC.
  const int first = OffsetAt(wall);
  const int second2 = OffsetAt(wall - first);
  return wall - (second2 == first ? first : second2);
}

Result<ZoneInfo> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return ZoneInfo::Fixed("UTC", 0);
  if (name == "Local") {
    Zone z = ProcessZone();
    return ZoneInfo::Fixed(z.name, z.offsetSec);
  }
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
    return Error::New("time: invalid location name");
  }
  // open would cut the path at a NUL and might find another zone, so such a name counts as
  // unknown.
  if (name.find('\0') == std::string_view::npos) {
    for (std::string_view dir : kZoneDirs) {
      Result<std::string> bytes =
          ReadZoneFile(platform::MapPath(std::string(dir) + std::string(name)));
      // A folder without the file, or with one that Parse refuses, passes the search on to the
      // next; the cause is dropped.
      if (!bytes) continue;
      if (Result<ZoneInfo> z = ZoneInfo::Parse(std::string(name), *bytes); z) return z;
    }
  }
  return Error::New("unknown time zone " + std::string(name));
}

}  // namespace hovar::onvif
