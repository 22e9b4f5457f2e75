/*
 * Supplies the non-template helpers behind record.h: the wording of type errors, key comparison
 * that ignores case, and the output of floating-point numbers.
 */
#include "interfaces/record.h"

#include <cmath>
#include <cstdio>

namespace hovar::record_detail {

std::string KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      break;
  }
  if (j.is_number()) {
    // The number's own text, as a JSON decoder reports it.
    return "number " + j.dump();
  }
  return "value";
}

Error TypeError(const nlohmann::json& j, std::string_view where, std::string_view type) {
  return Error::New("json: cannot unmarshal " + KindName(j) + " into field " + std::string(where) +
                    " of type " + std::string(type));
}

// Folds A to Z alone, so bytes outside ASCII must match exactly, whatever the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void WriteJsonDouble(std::string& out, double v) {
  // Integral values print without ".0", as JSON encoders of doubles do.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e21) {
    // A whole value below 1e21 has at most 21 digits, so 32 bytes hold it with sign and
    // terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    out += buf;
    return;
  }
  // Fractions and values from 1e21 up take the JSON library's own form; NaN and infinity come out
  // as null.
  out += nlohmann::json(v).dump();
}

}  // namespace hovar::record_detail
