/*
 * Formats and parses scalar values, writes XML as a growing string, and reads it through pugixml.
 * The parsers trim their text, take blank as false or zero, and tell bad syntax from a value out
 * of range. XmlWriter holds the names of open elements on a stack and leaves the last start tag
 * unfinished until content or a close arrives. Lookups match by local name; string views they
 * return point into the document and die with it.
 */
#include "services/onvif/soapServer/xml.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "interfaces/escape.h"
#include "interfaces/fmt.h"

namespace hovar::onvif::soap {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

Error SyntaxError(std::string_view kind, std::string_view text) {
  return Errorf("cannot read %q as %s: invalid syntax", text, kind);
}

Error RangeError(std::string_view kind, std::string_view text) {
  return Errorf("cannot read %q as %s: value out of range", text, kind);
}

// Go-style exponent: at least two digits.
std::string WithExponentRule(std::string_view sci) {
  // sci is what to_chars writes in scientific form, such as 1.25e+02. from_chars refuses a plus
  // sign, so it is stepped over; a minus is read.
  size_t epos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  std::string_view mant = sci.substr(0, epos);
  std::string out;
  if (!mant.empty() && mant[0] == '-') {
    out = "-";
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // 1e+06 and 1e-05 keep an exponent; 999999 (exponent 5) and 0.0001 (exponent -4) are written
  // out.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + e;
  }
  // 2.5e-03 has digits 25 and exponent -3: two zeros after the point, then the digits, gives
  // 0.0025.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  // intLen is the count of digits before the point. 1.2e+03 is padded to 1200; 1.2345e+02 is cut
  // after three digits to 123.45.
  auto intLen = static_cast<size_t>(exp + 1);
  if (digits.size() <= intLen) return out + digits + std::string(intLen - digits.size(), '0');
  return out + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

template <class F>
std::string FormatFloating(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // to_chars gives the shortest digits that read back as F, so the float 0.1 prints as 0.1;
  // widened to double it would print 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return WithExponentRule(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

}  // namespace

std::string FormatBool(bool v) { return v ? "true" : "false"; }
std::string FormatDouble(double v) { return FormatFloating(v); }
std::string FormatFloat(float v) { return FormatFloating(v); }

Result<bool> ParseBool(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.empty()) return false;
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == s) return true;
  }
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == s) return false;
  }
  return SyntaxError("boolean", t);
}

Result<int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view t = Trim(text);
  if (t.empty()) return int64_t{0};
  std::string_view digits = t;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // On overflow from_chars still moves past the digits, so an overlong number with a trailing
  // letter is a syntax error and one without is a range error.
  if (digits.empty() || r.ptr != digits.data() + digits.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return SyntaxError("integer", t);
  }
  // For 32 bits the limit is 2147483648: -2147483648 passes, 2147483648 does not. bits must be 1
  // to 64 for the shift to be defined.
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is one less
  if (r.ec == std::errc::result_out_of_range || magnitude > limit ||
      (!negative && magnitude == limit)) {
    return RangeError("integer", t);
  }
  // Negating as unsigned wraps, so the lowest 64-bit value, whose magnitude no int64_t holds,
  // converts without signed overflow.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  std::string_view t = Trim(text);
  if (t.empty()) return uint64_t{0};
  uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ptr != t.data() + t.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return SyntaxError("unsigned integer", t);
  }
  // Shifting by 64 is undefined, hence the test of bits first. For 32 bits, 4294967296 shifted
  // leaves 1 and is out of range.
  if (r.ec == std::errc::result_out_of_range || (bits < 64 && v >> bits != 0)) {
    return RangeError("unsigned integer", t);
  }
  return v;
}

Result<double> ParseDouble(std::string_view text, int bits) {
  std::string_view t = Trim(text);
  if (t.empty()) return 0.0;
  std::string_view s = t;
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (s[0] == '-' && s.size() > 1 && s[1] == '+')) {
    return SyntaxError("number", t);
  }
  const char* end = s.data() + s.size();
  // Read as float so that range and rounding are those of 32 bits: 1e39 is out of range here but
  // fits a double.
  if (bits == 32) {
    float f = 0;
    auto r = std::from_chars(s.data(), end, f);
    if (r.ptr != end) return SyntaxError("number", t);
    if (r.ec == std::errc::result_out_of_range) return RangeError("number", t);
    return static_cast<double>(f);
  }
  double d = 0;
  auto r = std::from_chars(s.data(), end, d);
  if (r.ptr != end) return SyntaxError("number", t);
  if (r.ec == std::errc::result_out_of_range) return RangeError("number", t);
  return d;
}

// --- writer ------------------------------------------------------------------------------

void XmlWriter::EndStartTag() {
  if (inStartTag_) {
    out_ += '>';
    inStartTag_ = false;
  }
}

XmlWriter& XmlWriter::Open(std::string_view name) {
  EndStartTag();
  out_ += '<';
  out_ += name;
  open_.emplace_back(name);
  inStartTag_ = true;
  return *this;
}

// Valid only directly after Open or another Attr; later the text would land in the element's
// content.
XmlWriter& XmlWriter::Attr(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  AppendEscapedMarkup(out_, value);
  out_ += '"';
  return *this;
}

XmlWriter& XmlWriter::Attr(std::string_view name, bool value) {
  // The string_view is spelled out because a plain literal would convert to bool first and call
  // this overload again without end.
  return Attr(name, std::string_view(value ? "true" : "false"));
}

XmlWriter& XmlWriter::Attr(std::string_view name, int64_t value) {
  return Attr(name, std::string_view(std::to_string(value)));
}

XmlWriter& XmlWriter::Text(std::string_view text) {
  EndStartTag();
  AppendEscapedMarkup(out_, text);
  return *this;
}

XmlWriter& XmlWriter::Raw(std::string_view xml) {
  EndStartTag();
  out_ += xml;
  return *this;
}

XmlWriter& XmlWriter::Close() {
  if (open_.empty()) return *this;
  EndStartTag();
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
  return *this;
}

XmlWriter& XmlWriter::Element(std::string_view name, std::string_view text) {
  return Open(name).Text(text).Close();
}

XmlWriter& XmlWriter::Element(std::string_view name, bool value) {
  return Element(name, std::string_view(value ? "true" : "false"));
}

XmlWriter& XmlWriter::Element(std::string_view name, int64_t value) {
  return Element(name, std::string_view(std::to_string(value)));
}

XmlWriter& XmlWriter::Element(std::string_view name, double value) {
  return Element(name, std::string_view(FormatDouble(value)));
}

std::string XmlWriter::Take() {
  while (!open_.empty()) Close();
  return std::move(out_);
}

// --- reader ------------------------------------------------------------------------------

Error ParseDocument(std::string_view bytes, pugi::xml_document& doc) {
  if (Trim(bytes).empty()) return Error::New("EOF");
  // load_buffer copies the bytes, so nodes do not depend on the caller's buffer. parse_ws_pcdata
  // keeps text made only of spaces as nodes.
  pugi::xml_parse_result r = doc.load_buffer(
      bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!r) {
    return Errorf("XML syntax error at byte %d: %s", static_cast<int64_t>(r.offset),
                  r.description());
  }
  if (!doc.document_element()) return Error::New("EOF");
  // Iterative walk: nothing below may recurse into a document deeper than the limit.
  int depth = 1;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.type() == pugi::node_element && depth > kMaxXmlDepth) {
      return Errorf("XML nesting deeper than %d elements", kMaxXmlDepth);
    }
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    // With no sibling left, climb until an ancestor has one; arriving at the document itself means
    // the walk is done.
    while (!n.next_sibling()) {
      n = n.parent();
      --depth;
      if (n == doc) return {};
    }
    n = n.next_sibling();
  }
  return {};
}

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The nearest declaration wins, from the element itself outward. An undeclared prefix is returned
// as it stands, and an undeclared default gives an empty string.
std::string NamespaceOf(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  std::string prefix(colon == std::string_view::npos ? "" : name.substr(0, colon));
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  for (pugi::xml_node p = n; p && p.type() == pugi::node_element; p = p.parent()) {
    if (pugi::xml_attribute a = p.attribute(attr.c_str())) return a.value();
  }
  return prefix;
}

std::optional<std::string_view> FindAttr(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_attribute a : n.attributes()) {
    std::string_view name = a.name();
    size_t colon = name.find(':');
    std::string_view prefix = colon == std::string_view::npos ? "" : name.substr(0, colon);
    // Declarations are skipped, or xmlns:Type would be taken for an attribute named Type.
    if (prefix == "xmlns" || (prefix.empty() && name == "xmlns")) continue;
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) {
      return a.value();
    }
  }
  return std::nullopt;
}

std::string_view AttrValue(const pugi::xml_node& n, std::string_view local) {
  return FindAttr(n, local).value_or(std::string_view{});
}

std::string ElementText(const pugi::xml_node& n) {
  std::string text;
  // Only direct text and CDATA count; text split by child elements is joined and theirs is left
  // out.
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  return text;
}

// Goes down one name per round, keeping document order: Body>Fault>faultstring collects the Body
// children, then their Fault children, then the faultstring ones. An empty path yields n itself,
// and an unmatched name an empty result.
std::vector<pugi::xml_node> FindAll(const pugi::xml_node& n, std::string_view path) {
  std::vector<pugi::xml_node> level{n};
  while (!path.empty()) {
    size_t sep = path.find('>');
    std::string_view name = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view{} : path.substr(sep + 1);
    std::vector<pugi::xml_node> next;
    for (const pugi::xml_node& p : level) {
      for (pugi::xml_node c : p.children()) {
        if (c.type() == pugi::node_element && LocalName(c) == name) next.push_back(c);
      }
    }
    level = std::move(next);
  }
  return level;
}

}  // namespace hovar::onvif::soap
