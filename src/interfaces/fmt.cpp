/*
 * Turns a printf-style format and type-erased arguments into text. SprintfArgs scans the format
 * once, fills an FmtSpec for each verb and hands it, with the output string, to the argument's own
 * format function; the Format functions here do that work for the basic kinds. They append
 * straight to the shared output, through Pad or PadNumber for width and through BadVerb for a verb
 * the kind doesn't take. Mistakes in a format don't fail the call: they show up in the text as
 * "%!" marks.
 */
#include "interfaces/fmt.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "interfaces/escape.h"

namespace hovar {
namespace fmt_detail {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one. The text is not validated.
size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Width is a minimum: longer text goes out whole. An unset width is -1 and counts as 0 here, which
// keeps the cast to size_t from turning it into a huge number.
void Pad(FmtState& st, std::string_view text) {
  size_t len = Utf8Length(text);
  size_t width = st.spec.width > 0 ? static_cast<size_t>(st.spec.width) : 0;
  if (len >= width) {
    st.out += text;
    return;
  }
  std::string fill(width - len, ' ');
  if (st.spec.minus) {
    st.out += text;
    st.out += fill;
  } else {
    st.out += fill;
    st.out += text;
  }
}

// Numbers pad with zeros between the sign and the digits when '0' is set.
void PadNumber(FmtState& st, std::string_view digits, bool negative) {
  std::string sign = negative ? "-" : (st.spec.plus ? "+" : (st.spec.space ? " " : ""));
  int width = st.spec.width;
  // '-' overrides '0', since zeros on the right would change the number. For -42 with %06d the
  // sign and digits take 3 places, so three zeros go between them: "-00042".
  if (st.spec.zero && !st.spec.minus && width > 0) {
    int len = static_cast<int>(sign.size() + digits.size());
    std::string text = sign;
    if (len < width) text.append(static_cast<size_t>(width - len), '0');
    text += digits;
    st.out += text;
    return;
  }
  Pad(st, sign + std::string(digits));
}

// Writes the mark for a verb that doesn't suit the value, such as "%!d(string=hi)". Width and
// flags are not applied to it.
void BadVerb(FmtState& st, std::string_view typeName, std::string_view valueText) {
  st.out += "%!";
  st.out += st.spec.verb;
  st.out += '(';
  st.out += typeName;
  st.out += '=';
  st.out += valueText;
  st.out += ')';
}

namespace {

std::string UnsignedDigits(unsigned long long v, int base, bool upper) {
  // Base 2 is the longest case: 64 digits for a 64-bit value. to_chars writes no terminating zero,
  // so the string is built from the end pointer it returns.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (upper) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// Takes sign and magnitude apart so that one routine serves signed and unsigned values. The digits
// are made without a sign; PadNumber adds it last, in front of any zeros.
void FormatInteger(FmtState& st, bool negative, unsigned long long magnitude,
                   std::string_view typeName) {
  std::string digits;
  switch (st.spec.verb) {
    case 'v':
    case 'd':
    case 's':
      digits = UnsignedDigits(magnitude, 10, false);
      break;
    case 'x':
      digits = UnsignedDigits(magnitude, 16, false);
      if (st.spec.sharp) digits = "0x" + digits;
      break;
    case 'X':
      digits = UnsignedDigits(magnitude, 16, true);
      if (st.spec.sharp) digits = "0X" + digits;
      break;
    case 'o':
      digits = UnsignedDigits(magnitude, 8, false);
      break;
    case 'b':
      digits = UnsignedDigits(magnitude, 2, false);
      break;
    // Encodes the number as one UTF-8 character of one to four bytes. 0xE9 gives 0xC0|3 and
    // 0x80|0x29, the bytes C3 A9. It returns early, so sign and precision play no part.
    case 'c': {
      std::string s;
      auto cp = static_cast<uint32_t>(magnitude);
      if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
      Pad(st, s);
      return;
    }
    case 'f':
    case 'e':
    case 'g':
    case 'q':
    default:
      BadVerb(st, typeName, (negative ? "-" : "") + UnsignedDigits(magnitude, 10, false));
      return;
  }
  // Precision is the least number of digits: 42 with %.5d becomes "00042". It comes before the
  // width, which then pads the longer text.
  if (st.spec.precision >= 0 && static_cast<int>(digits.size()) < st.spec.precision) {
    digits.insert(0, static_cast<size_t>(st.spec.precision) - digits.size(), '0');
  }
  PadNumber(st, digits, negative);
}

}  // namespace

void FormatSigned(FmtState& st, long long v, std::string_view typeName) {
  bool negative = v < 0;
  // Negating in unsigned arithmetic wraps instead of overflowing, so the smallest long long, which
  // has no positive counterpart, still gives its right magnitude, 2^63.
  unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  FormatInteger(st, negative, magnitude, typeName);
}

void FormatUnsigned(FmtState& st, unsigned long long v, std::string_view typeName) {
  FormatInteger(st, false, v, typeName);
}

// Gets the shortest digits that read back as the same double, then places the point itself
// according to the exponent. NaN, infinities and zero are answered first, so the code below sees
// finite, nonzero values.
std::string ShortestDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: d.ddde±X.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string mant = sci.substr(0, epos);
  bool negative = mant[0] == '-';
  if (negative) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // Exponent form when the exponent is below -4 or at least the precision
  // (the larger of 6 and the digit count, as for the shortest %g).
  int eprec = 6;
  // The digit count raises the limit only if some digits fall after the point. 1234567.5 has 8
  // digits and exponent 6, so the limit is 8 and it prints plainly; 1234567 has 7, the limit stays
  // 6 and it prints as "1.234567e+06".
  if (static_cast<int>(digits.size()) > eprec && static_cast<int>(digits.size()) > exp + 1) {
    eprec = static_cast<int>(digits.size());
  }
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= eprec) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += e;
    return out;
  }
  // 0.0001 has the digit "1" and exponent -4: "0." is followed by three zeros and the digit.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    // A whole number: zeros fill the places up to the units, so digit "3" with exponent 2 gives
    // "300".
    out += digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp + 1));
    out += '.';
    out += digits.substr(static_cast<size_t>(exp + 1));
  }
  return out;
}

void FormatDouble(FmtState& st, double v, std::string_view typeName) {
  std::string text;
  // With the default six decimals even the largest double fits: 309 digits before the point, plus
  // sign, point and decimals.
  char buf[512];
  int prec = st.spec.precision;
  switch (st.spec.verb) {
    case 'v':
    case 's':
      // Without a precision, %v and %s use Pad, so the '0' flag has no effect on them, while %g
      // goes on to PadNumber. With a precision they print as %g does.
      if (prec < 0) {
        text = ShortestDouble(v);
        if (st.spec.plus && !std::signbit(v)) text = "+" + text;
        Pad(st, text);
        return;
      }
      [[fallthrough]];
    case 'g':
      if (prec < 0) {
        text = ShortestDouble(v);
        break;
      }
      std::snprintf(buf, sizeof buf, "%.*g", prec, v);
      text = buf;
      break;
    case 'f':
    case 'F':
      std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 6 : prec, v);
      text = buf;
      break;
    case 'e':
      std::snprintf(buf, sizeof buf, "%.*e", prec < 0 ? 6 : prec, v);
      text = buf;
      break;
    case 'E':
      std::snprintf(buf, sizeof buf, "%.*E", prec < 0 ? 6 : prec, v);
      text = buf;
      break;
    default:
      BadVerb(st, typeName, ShortestDouble(v));
      return;
  }
  // The sign is taken off so PadNumber can put zeros after it: -2.5 with %07.2f becomes "-002.50".
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  PadNumber(st, text, negative);
}

void FormatBool(FmtState& st, bool v) {
  if (st.spec.verb == 'v' || st.spec.verb == 't' || st.spec.verb == 's') {
    Pad(st, v ? "true" : "false");
  } else {
    BadVerb(st, "bool", v ? "true" : "false");
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendEscaped(out, s, EscapeStyle::kGo);
  return out;
}

void FormatString(FmtState& st, std::string_view v) {
  switch (st.spec.verb) {
    case 'v':
    case 's': {
      if (st.spec.precision >= 0) {
        // Precision cuts characters, not bytes.
        size_t chars = 0, i = 0;
        // Stops at the first byte of the character after the last one kept, so a sequence is not
        // split. Precision 2 on "aéb" stops at byte 3 and keeps "aé".
        for (; i < v.size(); ++i) {
          if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) {
            if (chars == static_cast<size_t>(st.spec.precision)) break;
            ++chars;
          }
        }
        v = v.substr(0, i);
      }
      Pad(st, v);
      return;
    }
    case 'q':
      Pad(st, Quote(v));
      return;
    case 'x':
    case 'X': {
      std::string hex;
      static constexpr char kLower[] = "0123456789abcdef";
      static constexpr char kUpper[] = "0123456789ABCDEF";
      const char* d = st.spec.verb == 'x' ? kLower : kUpper;
      // Hex goes byte by byte, not by character: "é" gives "c3a9".
      for (unsigned char c : v) {
        hex += d[c >> 4];
        hex += d[c & 0xF];
      }
      Pad(st, hex);
      return;
    }
    default:
      BadVerb(st, "string", v);
  }
}

void FormatError(FmtState& st, const Error& e) {
  // Checked before the verb, so an empty error prints "<nil>" whatever the verb is.
  if (!e) {
    Pad(st, "<nil>");
    return;
  }
  switch (st.spec.verb) {
    case 'v':
    case 's':
      Pad(st, e.Text());
      return;
    case 'q':
      Pad(st, Quote(e.Text()));
      return;
    default:
      BadVerb(st, "*errors.errorString", e.Text());
  }
}

// Falls back to the mangled name when demangling fails. The result comes from malloc, so it is
// copied before being freed; free accepts null.
std::string Demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : mangled;
  std::free(d);
  return out;
}

}  // namespace fmt_detail

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // The next argument to use. Verbs and '*' advance the same cursor, so the order of arguments
  // follows the order in the format.
  size_t next = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = n;
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%05d"
    // leaves 5 as the width.
    for (; i < n; ++i) {
      char f = format[i];
      if (f == '-')
        spec.minus = true;
      else if (f == '0')
        spec.zero = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == '#')
        spec.sharp = true;
      else if (f == ' ')
        spec.space = true;
      else
        break;
    }
    // Reads a width or precision from digits or, for '*', from the next argument. With neither,
    // dst keeps its value, which is how "%.f" gets precision 0.
    auto readNumber = [&](int& dst) {
      if (i < n && format[i] == '*') {
        ++i;
        int v = 0;
        if (next < args.size() && args[next].as_int(args[next].ptr, &v)) {
          dst = v;
          // A negative '*' width means left-justify: -5 acts as '-' with width 5. A negative
          // precision is stored as it is and counts as not given.
          if (v < 0 && &dst == &spec.width) {
            spec.minus = true;
            dst = -v;
          }
        } else {
          out += "%!(BADWIDTH)";
        }
        // Advances even if the argument was no integer or was absent, so the verb doesn't take the
        // rejected one as its value.
        ++next;
        return;
      }
      if (i < n && format[i] >= '0' && format[i] <= '9') {
        int v = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          v = v * 10 + (format[i] - '0');
          ++i;
        }
        dst = v;
      }
    };
    readNumber(spec.width);
    if (i < n && format[i] == '.') {
      ++i;
      spec.precision = 0;
      readNumber(spec.precision);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // With %v, '+' asks for field names, so it moves to plusV; otherwise numbers inside a record
    // would gain a plus sign.
    if (spec.verb == 'v' && spec.plus) {
      spec.plus = false;
      spec.plusV = true;
    }
    // Handled before the argument check, because "%%" consumes no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    if (spec.verb == 'T') {
      FmtState st{out, spec};
      fmt_detail::Pad(st, a.type_name());
      continue;
    }
    FmtState st{out, spec};
    a.format(st, a.ptr);
  }
  // Leftover arguments are listed with type and default text: "%d" with 1 and 2 gives "1%!(EXTRA
  // int=2)". This also runs after a format that ended without a verb.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name();
      out += '=';
      FmtState st{out, FmtSpec{}};
      args[k].format(st, args[k].ptr);
    }
    out += ')';
  }
  return out;
}

}  // namespace hovar
