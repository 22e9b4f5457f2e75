// Writing text into JSON, into XML or HTML, into a quoted %q and into a log
// line, one way for every writer: the result is always well-formed, whatever
// bytes the text holds.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace hovar {

// s with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

// How AppendEscaped writes what may not stand as it is. Valid UTF-8 other
// than these stays as it is in every style.
enum class EscapeStyle {
  // Quoted JSON: '"', '\\', the short forms \b \f \n \r \t, other controls and
  // DEL as \u00NN; bytes that are no UTF-8 as U+FFFD.
  kJson,
  // Quoted as Go's %q: '"', '\\', \a \b \f \n \r \t \v, other controls, DEL
  // and bytes that are no UTF-8 as \xNN.
  kGo,
  // Unquoted, one line of plain text that sends no terminal escape codes:
  // \n \r \t, other C0 controls, DEL and bytes that are no UTF-8 as \xNN, C1
  // controls as \u0080..\u009f.
  kLine,
};

void AppendEscaped(std::string& out, std::string_view s, EscapeStyle style);

// Appends s as a quoted JSON string: bytes that are no UTF-8 become U+FFFD;
// escaped is what JSON requires ('"', '\\', controls, the short forms where
// there are some) plus DEL, as jq writes it.
void WriteJsonString(std::string& out, std::string_view s);

// Appends text escaped for XML 1.0 or HTML, in element text and in quoted
// attributes alike: the five markup characters, tab and line ends as
// references; bytes that are no UTF-8 and characters XML does not allow
// become U+FFFD.
void AppendEscapedMarkup(std::string& out, std::string_view text);

inline std::string EscapeMarkup(std::string_view text) {
  std::string out;
  AppendEscapedMarkup(out, text);
  return out;
}

}  // namespace hovar
