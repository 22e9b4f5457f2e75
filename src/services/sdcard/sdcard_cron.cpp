/*
 * Parses cron expressions into one bit set per field and finds the next matching minute. Parse
 * expands shorthands, splits the text at white space and has ParseField mark the allowed values,
 * with each value as its own bit index. Next walks forward through local time and tests those bits
 * from month down to minute, jumping over a whole month, day or hour that cannot match. The two
 * star flags set by Parse decide how Next combines the day fields.
 */
#include "services/sdcard/sdcard_cron.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "interfaces/fmt.h"
#include "services/sdcard/sdcard_split.h"

namespace hovar::sdcard {
namespace {

using std::chrono::system_clock;

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
// How far Next looks ahead: beyond every leap-day cycle of a year's calendar.
constexpr int kSearchYears = 8;

struct Shorthand {
  std::string_view name;
  std::string_view fields;
};
constexpr Shorthand kShorthands[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative char values other than EOF.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// A number or, where the field has them, a name (names index from base).
std::optional<int> Atom(std::string_view s, std::span<const std::string_view> names, int base) {
  if (s.empty()) return std::nullopt;
  if (std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    // Four digits are more than any field needs and keep stoi from throwing on overflow.
    if (s.size() > 4) return std::nullopt;
    return std::stoi(std::string(s));
  }
  std::string low = Lower(s);
  for (size_t i = 0; i < names.size(); ++i) {
    // The base shifts the index to the field's numbering: "jan" is index 0 with base 1 and gives
    // 1, "sun" with base 0 gives 0.
    if (names[i] == low) return static_cast<int>(i) + base;
  }
  return std::nullopt;
}

// Sets bits lo..hi of the field from its text; star tells whether it is "*" alone (a
// stepped "*/2" restricts the field).
Error ParseField(std::string_view text, int lo, int hi, std::span<const std::string_view> names,
                 int nameBase, std::vector<bool>& bits, bool& star) {
  // One slot more than hi, so that a value indexes its own bit; slots below lo stay false.
  bits.assign(static_cast<size_t>(hi) + 1, false);
  star = text == "*";
  for (std::string_view item : Split(text, ',')) {
    std::vector<std::string_view> stepParts = Split(item, '/');
    if (stepParts.size() > 2) return Errorf("bad cron field %q", text);
    int step = 1;
    if (stepParts.size() == 2) {
      std::optional<int> s = Atom(stepParts[1], {}, 0);
      if (!s || *s == 0) return Errorf("bad step in %q", text);
      step = *s;
    }
    int from = lo;
    int to = hi;
    std::string_view range = stepParts[0];
    if (range != "*") {
      std::vector<std::string_view> ends = Split(range, '-');
      if (ends.size() > 2) return Errorf("bad range in %q", text);
      std::optional<int> a = Atom(ends[0], names, nameBase);
      std::optional<int> b = ends.size() == 2 ? Atom(ends[1], names, nameBase) : a;
      if (!a || !b) return Errorf("bad value in %q", text);
      from = *a;
      // A single value with a step runs to the field's end: "5/20" in the minute field sets 5, 25
      // and 45, while a plain "5" sets only 5.
      to = ends.size() == 2 ? *b : (stepParts.size() == 2 ? hi : *a);
    }
    // Ranges don't wrap: "fri-sun" is 5 to 0 and is refused, while "5-7" is accepted because 7
    // also stands for Sunday. This check also keeps the writes below inside bits.
    if (from < lo || to > hi || from > to) return Errorf("value out of range in %q", text);
    for (int v = from; v <= to; v += step) bits[static_cast<size_t>(v)] = true;
  }
  return Error();
}

template <size_t N>
std::bitset<N> ToBits(const std::vector<bool>& v) {
  std::bitset<N> out;
  for (size_t i = 0; i < N && i < v.size(); ++i) out[i] = v[i];
  return out;
}

// Month counts from 1. By the Gregorian rule 2000 is a leap year and 1900 is not.
int DaysIn(int year, int month) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDaysIn[month - 1];
}

}  // namespace

Result<Cron> Cron::Parse(std::string_view expr) {
  std::string text(expr);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  for (const Shorthand& s : kShorthands) {
    // The replacement starts with a digit, so no later shorthand can match it.
    if (Lower(text) == s.name) text = s.fields;
  }
  std::vector<std::string> fields;
  std::string word;
  // The added space ends the last word, which would otherwise never be pushed.
  for (char ch : text + " ") {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!word.empty()) fields.push_back(word);
      word.clear();
    } else {
      word.push_back(ch);
    }
  }
  if (fields.size() != 5)
    return Errorf("expected exactly 5 fields, found %d: %s", fields.size(), expr);
  Cron c;
  std::vector<bool> bits;
  bool star = false;
  if (Error e = ParseField(fields[0], 0, 59, {}, 0, bits, star)) return e;
  c.minute_ = ToBits<60>(bits);
  if (Error e = ParseField(fields[1], 0, 23, {}, 0, bits, star)) return e;
  c.hour_ = ToBits<24>(bits);
  if (Error e = ParseField(fields[2], 1, 31, {}, 0, bits, c.domStar_)) return e;
  c.dom_ = ToBits<32>(bits);
  if (Error e = ParseField(fields[3], 1, 12, kMonths, 1, bits, star)) return e;
  c.month_ = ToBits<13>(bits);
  if (Error e = ParseField(fields[4], 0, 7, kDays, 0, bits, c.dowStar_)) return e;
  c.dow_ = ToBits<8>(bits);
  if (bits[7]) c.dow_[0] = true;  // 7 is Sunday as well
  // Next looks weekdays up by c_encoding, which runs 0 to 6, so bit 7 is folded into bit 0 and
  // cleared.
  c.dow_[7] = false;
  return c;
}

std::optional<system_clock::time_point> Cron::Next(system_clock::time_point t,
                                                   const Zone& zone) const {
  using namespace std::chrono;
  // Local wall time as if it were UTC; the zone's offset is fixed.
  const seconds offset(zone.offsetSec);
  // Rounding down and adding a minute makes the result strictly later than t: both 10:00:00 and
  // 10:00:30 start the search at 10:01.
  sys_seconds local = floor<minutes>(time_point_cast<seconds>(t) + offset) + minutes(1);
  const sys_seconds limit = local + days(366 * kSearchYears);
  while (local < limit) {
    sys_days day = floor<days>(local);
    year_month_day ymd(day);
    const int y = static_cast<int>(ymd.year());
    const int mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
    if (!month_[static_cast<size_t>(mo)]) {
      // Goes to midnight on the first of the next month, also across the end of a year, so the
      // day, hour and minute tests start from their lowest values.
      local = sys_days(year_month_day(ymd.year() / ymd.month() / 1) + months(1));
      continue;
    }
    const int wd = static_cast<int>(weekday(day).c_encoding());
    const bool domOk = dom_[static_cast<size_t>(d)] && d <= DaysIn(y, mo);
    const bool dowOk = dow_[static_cast<size_t>(wd)];
    // A starred field has all its bits set, so the "and" leaves the other field to decide: "0 0 13
    // * *" matches only the 13th. With both restricted either is enough: "0 0 13 * 5" matches
    // every 13th and every Friday.
    const bool dayOk = (domStar_ || dowStar_) ? (domOk && dowOk) : (domOk || dowOk);
    if (!dayOk) {
      local = day + days(1);
      continue;
    }
    hh_mm_ss hms(local - day);
    const int h = static_cast<int>(hms.hours().count());
    const int mi = static_cast<int>(hms.minutes().count());
    if (!hour_[static_cast<size_t>(h)]) {
      // Counts from the day's midnight, which drops the minutes: from 10:37 it goes to 11:00, and
      // from hour 23 to the next day's 00:00.
      local = day + hours(h + 1);
      continue;
    }
    if (!minute_[static_cast<size_t>(mi)]) {
      local += minutes(1);
      continue;
    }
    // Takes the offset off again: with an offset of 3600 seconds, a local match at 10:00 is
    // returned as 09:00 UTC.
    return system_clock::time_point(local - offset);
  }
  // Reached by expressions that parse but name no real date, such as "0 0 30 2 *"; the limit is
  // what ends the loop for them.
  return std::nullopt;
}

}  // namespace hovar::sdcard
