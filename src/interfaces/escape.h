// Writing text into JSON and into XML or HTML, one way for every writer: the
// result is always well-formed, whatever bytes the text holds.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace hovar {

// s with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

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
