/*
 * Turns JSON trees into the store's single number kind and into text. Both serialising functions
 * run one Writer, which recurses through the value, appends to a single string and hands it over
 * at the end; the first error stops the walk and the partial text is dropped. NormalizeNumbers and
 * CheckDepth walk with a heap work list instead, so deep nesting costs them no stack. The Writer
 * can afford recursion because it refuses containers beyond kMaxJsonDepth before it descends into
 * them.
 */
#include "components/config/config_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/escape.h"
#include "interfaces/fmt.h"
#include "interfaces/json_text.h"

namespace hovar::config {
namespace {

using json = nlohmann::json;

Error DepthError() { return Errorf("json: nested deeper than %d levels", kMaxJsonDepth); }

// Shortest round-trip digits; fixed notation unless the decimal exponent is
// below -4 or the number would need more than 15 zeros after its digits.
// Integral values therefore print without a fraction ("3", not "3.0").
void WriteNumber(std::string& out, double v) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as v. decpt then counts
  // the digits before the decimal point: 1234.5 gives "1.2345e+03", so digits are "12345" and
  // decpt is 4.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t epos = sci.find('e');
  int decpt = std::atoi(std::string(sci.substr(epos + 1)).c_str()) + 1;
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // signbit rather than v < 0, so that negative zero prints as "-0".
  if (std::signbit(v)) out += '-';
  int ndigits = static_cast<int>(digits.size());
  // 0.0001 has decpt -3 and stays fixed, while 0.00001 has -4 and becomes "1e-05". At the upper
  // end 1e15 has decpt 16, just within 1 + 15, and 1e16 becomes "1e+16".
  if (decpt <= -4 || decpt > ndigits + 15) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1);
    }
    int e = decpt - 1;
    out += e < 0 ? "e-" : "e+";
    // The exponent has at least two digits.
    if (std::abs(e) < 10) out += '0';
    out += std::to_string(std::abs(e));
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    out += digits;
    // 1500 has digits "15" and decpt 4, so two zeros follow.
    out.append(static_cast<size_t>(decpt - ndigits), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<size_t>(decpt));
  }
}

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  // depth counts the arrays and objects around j.
  Error Write(const json& j, int depth) {
    // The outermost container has depth 0, so exactly kMaxJsonDepth nested containers pass. A
    // plain value inside the innermost one is still allowed.
    if (j.is_structured() && depth >= kMaxJsonDepth) return DepthError();
    switch (j.type()) {
      case json::value_t::null:
        out_ += "null";
        return {};
      case json::value_t::boolean:
        out_ += j.get<bool>() ? "true" : "false";
        return {};
      case json::value_t::string:
        WriteJsonString(out_, j.get_ref<const std::string&>());
        return {};
      case json::value_t::number_integer:
        out_ += std::to_string(j.get<int64_t>());
        return {};
      case json::value_t::number_unsigned:
        out_ += std::to_string(j.get<uint64_t>());
        return {};
      case json::value_t::number_float: {
        double d = j.get<double>();
        // WriteNumber relies on this: to_chars writes no exponent for NaN or infinity, and the
        // exponent is what it searches for.
        if (!std::isfinite(d)) return Errorf("json: unsupported value: %v", d);
        WriteNumber(out_, d);
        return {};
      }
      case json::value_t::array:
        return WriteArray(j, depth);
      case json::value_t::object:
        return WriteObject(j, depth);
      default:
        return Error::New("json: unsupported type: " + std::string(j.type_name()));
    }
  }

  // Moves the text out, so it is called once, after Write has succeeded.
  std::string Take() { return std::move(out_); }

 private:
  void Break(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth), ' ');
  }

  Error WriteArray(const json& j, int depth) {
    // Handled apart because the breaks below would otherwise put a newline between the brackets.
    if (j.empty()) {
      out_ += "[]";
      return {};
    }
    out_ += '[';
    bool first = true;
    for (const auto& v : j) {
      if (!first) out_ += ',';
      first = false;
      Break(depth + 1);
      if (Error e = Write(v, depth + 1)) return e;
    }
    Break(depth);
    out_ += ']';
    return {};
  }

  Error WriteObject(const json& j, int depth) {
    if (j.empty()) {
      out_ += "{}";
      return {};
    }
    // Keys are compared as written: a key with invalid UTF-8 sorts by its
    // replacement, and of keys that become equal the later one wins, as a
    // reader of the file would take it.
    std::vector<std::pair<std::string, const json*>> items;
    items.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it)
      items.emplace_back(ValidUtf8(it.key()), &it.value());
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    bool first = true;
    for (size_t i = 0; i < items.size(); ++i) {
      // The stable sort keeps equal keys in their original order, so skipping all but the last of
      // a run keeps the later value. "\xFE" and "\xFF" both become U+FFFD, and the value of "\xFF"
      // is written.
      if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
      if (!first) out_ += ',';
      first = false;
      Break(depth + 1);
      WriteJsonString(out_, items[i].first);
      out_ += pretty_ ? ": " : ":";
      if (Error e = Write(*items[i].second, depth + 1)) return e;
    }
    Break(depth);
    out_ += '}';
    return {};
  }

  bool pretty_;
  std::string out_;
};

Result<std::string> SerializeWith(const json& j, bool pretty) {
  Writer w(pretty);
  if (Error e = w.Write(j, 0)) return e;
  return w.Take();
}

}  // namespace

void NormalizeNumbers(json& root) {
  // A work list rather than recursion: the value may come from anywhere.
  // Replacing a number in place moves no sibling, so the pointers stay valid.
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json& j = *pending.back();
    pending.pop_back();
    switch (j.type()) {
      case json::value_t::number_integer:
        // Doubles hold integers exactly up to 2^53; larger ones may round, as 18446744073709551615
        // does to 2^64.
        j = static_cast<double>(j.get<int64_t>());
        break;
      case json::value_t::number_unsigned:
        j = static_cast<double>(j.get<uint64_t>());
        break;
      case json::value_t::array:
      case json::value_t::object:
        for (auto& v : j) pending.push_back(&v);
        break;
      default:
        break;
    }
  }
}

Error CheckDepth(const json& root) {
  std::vector<std::pair<const json*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [j, depth] = pending.back();
    pending.pop_back();
    if (!j->is_structured()) continue;
    // The same bound as in Writer::Write: depth counts the containers around j, and j itself is
    // one more.
    if (depth + 1 > kMaxJsonDepth) return DepthError();
    for (const auto& v : *j) pending.emplace_back(&v, depth + 1);
  }
  return {};
}

// The integer names appear only for values that have not been through NormalizeNumbers.
std::string KindTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::object:
      return "map[string]interface {}";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
      return "int64";
    case json::value_t::number_unsigned:
      return "uint64";
    case json::value_t::number_float:
      return "float64";
    default:
      return j.type_name();
  }
}

Result<std::string> Serialize(const json& j) { return SerializeWith(j, true); }

Result<std::string> SerializeCompact(const json& j) { return SerializeWith(j, false); }

}  // namespace hovar::config
