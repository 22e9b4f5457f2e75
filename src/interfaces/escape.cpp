/*
 * Turns text that may hold broken UTF-8 or control characters into log lines, quoted strings, JSON
 * and XML. The functions step through the input by Utf8SequenceLength, where 0 marks a byte that
 * starts no well-formed sequence; that one byte is replaced or escaped and reading resumes at the
 * next. The Append functions and WriteJsonString add to the caller's string and keep what it
 * holds.
 */
#include "interfaces/escape.h"

#include <cstdint>

#include "interfaces/utf8.h"

namespace hovar {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The code point of a well-formed sequence of length len at s[i].
uint32_t CodePoint(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      // For 0xC3 0xA9 this is (0x03 << 6) | 0x29 = 0xE9.
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The characters XML 1.0 allows.
bool XmlChar(uint32_t r) {
  // Leaves out the control characters below 0x20 other than tab, line feed and carriage return,
  // the surrogates, and U+FFFE and U+FFFF.
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      // One bad byte becomes three, so the result can outgrow the space reserved.
      out += kReplacement;
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

void AppendEscaped(std::string& out, std::string_view s, EscapeStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A kLine text has no quotes around it, so quotes and backslashes in it stay as they are.
  const bool quoted = style != EscapeStyle::kLine;
  auto hex = [&out](std::string_view prefix, unsigned char c) {
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  if (quoted) out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      if (style == EscapeStyle::kJson) {
        out += kReplacement;
      } else {
        hex("\\x", c);
      }
      ++i;
      continue;
    }
    if (len > 1) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (style == EscapeStyle::kLine && c == 0xC2 && next < 0xA0) {
        hex("\\u00", next);
      } else {
        out.append(s, i, len);
      }
      i += len;
      continue;
    }
    ++i;
    std::string_view shortForm;
    switch (c) {
      case '"':
        if (quoted) shortForm = "\\\"";
        break;
      case '\\':
        if (quoted) shortForm = "\\\\";
        break;
      case '\n':
        shortForm = "\\n";
        break;
      case '\r':
        shortForm = "\\r";
        break;
      case '\t':
        shortForm = "\\t";
        break;
      case '\b':
        if (quoted) shortForm = "\\b";
        break;
      case '\f':
        if (quoted) shortForm = "\\f";
        break;
      case '\a':
        if (style == EscapeStyle::kGo) shortForm = "\\a";
        break;
      case '\v':
        if (style == EscapeStyle::kGo) shortForm = "\\v";
        break;
      default:
        break;
    }
    if (!shortForm.empty()) {
      out += shortForm;
    } else if (c < 0x20 || c == 0x7F) {
      hex(style == EscapeStyle::kJson ? "\\u00" : "\\x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (quoted) out += '"';
}

void WriteJsonString(std::string& out, std::string_view s) {
  AppendEscaped(out, s, EscapeStyle::kJson);
}

void AppendEscapedMarkup(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    uint32_t r = CodePoint(text, i, len);
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        // Written as references because an XML parser turns a raw tab or line break in an
        // attribute into a space, and a raw carriage return into a line feed.
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (XmlChar(r)) {
          out.append(text.substr(i, len));
        } else {
          // A well-formed character such as 0x01 may not appear in XML 1.0 even as a reference, so
          // it is replaced.
          out += kReplacement;
        }
    }
    i += len;
  }
}

}  // namespace hovar
