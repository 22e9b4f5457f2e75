// Splitting text at a separator, as the card's event and schedule parsers do.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>
#include <vector>

namespace hovar::sdcard {

// Every piece between separators, empty ones included: "a,,b" gives three,
// "" gives one empty piece.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace hovar::sdcard
