// Records: plain structs with one field table that drives the strict JSON
// reader, JSON writing in declaration order, and %v / %+v printing.
//
//   struct LogLevel {
//     uint32_t Level = 0;
//     static constexpr auto Fields() { return std::make_tuple(Field("Level", "level",
//     &LogLevel::Level)); } bool operator==(const LogLevel&) const = default;
//   };
//
// Strict reading (ReadJson): each key of the object is matched to a field,
// exactly or else ASCII case-insensitively; keys are taken in the object's
// order and a later key wins; null leaves the field; absent keys leave it
// as it is (zero in a fresh record); unknown keys are ignored. An integer
// field takes only a whole number within its range; a wrong kind anywhere
// fails the whole read, and FromJson then gives the zero record and the error.
// A text field may be read into a kind (TextKind, a codec setting): any text
// is taken, and written back as it was.
//
// Thread-safety: pure functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/escape.h"
#include "interfaces/fmt.h"

namespace hovar {

template <class C, class M>
struct FieldDesc {
  std::string_view name;
  std::string_view key;
  M C::*member;
  using Class = C;
  using Member = M;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, std::string_view key, M C::*member) {
  return {name, key, member};
}

template <class T>
concept Record = requires {
  T::Fields();
};

// A field stored as JSON text and held as a value read from it once (a codec
// setting): built from the text, which Text() gives back as it was.
template <class T>
concept TextKind = requires(const T& v) {
  T(std::string());
  v.Text();
  v.Kind();
};

// Reads a JSON value into out. Returns the reader's error; on error out may
// be partly written (FromJson hides that).
template <class T>
Error ReadJson(const nlohmann::json& j, T& out, std::string_view where);

template <Record T>
Result<T> FromJson(const nlohmann::json& j) {
  T out{};
  std::string name = FmtTypeName<T>();
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  if (Error e = ReadJson(j, out, name)) return e;
  return out;
}

// Parses text, then reads it strictly.
template <Record T>
Result<T> FromJsonText(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid character in JSON input");
  return FromJson<T>(j);
}

// Compact JSON text with fields in declaration order.
template <class T>
void WriteJson(std::string& out, const T& v);

template <class T>
std::string ToJsonText(const T& v) {
  std::string out;
  WriteJson(out, v);
  return out;
}

// The same as an nlohmann value (objects in nlohmann's key order).
template <class T>
nlohmann::json ToJson(const T& v) {
  return nlohmann::json::parse(ToJsonText(v));
}

namespace record_detail {

std::string KindName(const nlohmann::json& j);
Error TypeError(const nlohmann::json& j, std::string_view where, std::string_view type);
bool EqualFold(std::string_view a, std::string_view b);
void WriteJsonDouble(std::string& out, double v);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

template <class T>
Error ReadInteger(const nlohmann::json& j, T& out, std::string_view where) {
  if (!j.is_number()) return TypeError(j, where, FmtTypeName<T>());
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return TypeError(j, where, FmtTypeName<T>());
    out = static_cast<T>(v);
    return {};
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 ||
          static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return TypeError(j, where, FmtTypeName<T>());
      }
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return TypeError(j, where, FmtTypeName<T>());
      }
    }
    out = static_cast<T>(v);
    return {};
  }
  double d = j.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d ||
      d < static_cast<double>(std::numeric_limits<T>::min()) ||
      d > static_cast<double>(std::numeric_limits<T>::max())) {
    return TypeError(j, where, FmtTypeName<T>());
  }
  out = static_cast<T>(d);
  return {};
}

}  // namespace record_detail

template <class T>
Error ReadJson(const nlohmann::json& j, T& out, std::string_view where) {
  using namespace record_detail;
  if (j.is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError(j, where, "bool");
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return ReadInteger(j, out, where);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return TypeError(j, where, FmtTypeName<T>());
    out = j.get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(j, where, "string");
    out = j.get_ref<const std::string&>();
    return {};
  } else if constexpr (TextKind<T>) {
    if (!j.is_string()) return TypeError(j, where, "string");
    out = T(j.get_ref<const std::string&>());
    return {};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return TypeError(j, where, "[]" + FmtTypeName<typename T::value_type>());
    T list;
    list.resize(j.size());
    Error first;
    for (size_t i = 0; i < j.size(); ++i) {
      if (Error e = ReadJson(j[i], list[i], where); e && !first) first = e;
    }
    out = std::move(list);
    return first;
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object())
      return TypeError(j, where, "map[string]" + FmtTypeName<typename T::mapped_type>());
    Error first;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (auto found = out.find(it.key()); found != out.end()) v = found->second;
      if (Error e = ReadJson(it.value(), v, where); e && !first) first = e;
      out[it.key()] = std::move(v);
    }
    return first;
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return TypeError(j, where, FmtTypeName<T>());
    Error first;
    constexpr auto fields = T::Fields();
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      // An exact match wins over a case-insensitive one.
      bool matched = false;
      auto tryField = [&](const auto& f, bool exact) {
        if (matched) return;
        if (exact ? f.key == key : EqualFold(f.key, key)) {
          matched = true;
          std::string at = std::string(where) + "." + std::string(f.key);
          if (Error e = ReadJson(it.value(), out.*(f.member), at); e && !first) first = e;
        }
      };
      std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
      std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
    }
    return first;
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

template <class T>
void WriteJson(std::string& out, const T& v) {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    WriteJsonDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    WriteJsonString(out, v);
  } else if constexpr (TextKind<T>) {
    WriteJsonString(out, v.Text());
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      WriteJson(out, v[i]);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ',';
      first = false;
      WriteJsonString(out, k);
      out += ':';
      WriteJson(out, x);
    }
    out += '}';
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (fd.key.empty()) return;  // fields without a JSON form
            if (!first) out += ',';
            first = false;
            WriteJsonString(out, fd.key);
            out += ':';
            WriteJson(out, v.*(fd.member));
          };
          (one(f), ...);
        },
        T::Fields());
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

// %v prints "{a b}", %+v "{Name:a Other:b}".
template <Record T>
void FormatArg(FmtState& st, const T& v) {
  std::string body = "{";
  FmtState inner{body, st.spec};
  inner.spec.width = -1;
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!first) body += ' ';
          first = false;
          if (st.spec.plusV) {
            body += fd.name;
            body += ':';
          }
          FormatArg(inner, v.*(fd.member));
        };
        (one(f), ...);
      },
      T::Fields());
  body += '}';
  fmt_detail::Pad(st, body);
}

}  // namespace hovar
