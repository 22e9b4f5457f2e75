// Sprintf: printf-style formatting with the %v family, so that the system's
// log and error texts stay exactly as written.
//
// Verbs: %v %+v %s %d %q %x %X %T %f %e %g %c %t %%; flags '-', '0', '+', '#';
// width and precision (also '*'). %v prints a StreamType by name, an Error by
// its text, a record as "{a b}" (%+v: "{Name:a Other:b}"), a list as
// "[a b]", an empty Value or Error as "<nil>"; %q quotes with backslash
// escapes. Widths count characters (UTF-8 code points), not bytes.
//
// A type joins the family by providing, in its namespace,
//   void FormatArg(FmtState& st, const T& v);
// or by being a record (a static Fields() table, see record.h).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "interfaces/error.h"

namespace hovar {

struct FmtSpec {
  char verb = 'v';
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool plusV = false;  // %+v: field names in records
  int width = -1;
  int precision = -1;
};

// Output and the flags, width and precision of the verb being formatted.
struct FmtState {
  std::string& out;
  FmtSpec spec;
};

// Type names as %T prints them.
template <class T>
std::string FmtTypeName();

namespace fmt_detail {

// Appends text padded to the verb's width (characters, not bytes).
void Pad(FmtState& st, std::string_view text);
void PadNumber(FmtState& st, std::string_view digits, bool negative);
void BadVerb(FmtState& st, std::string_view typeName, std::string_view valueText);

void FormatSigned(FmtState& st, long long v, std::string_view typeName);
void FormatUnsigned(FmtState& st, unsigned long long v, std::string_view typeName);
void FormatDouble(FmtState& st, double v, std::string_view typeName);
void FormatBool(FmtState& st, bool v);
void FormatString(FmtState& st, std::string_view v);
void FormatError(FmtState& st, const Error& e);

// Quotes with Go-style escapes.
std::string Quote(std::string_view s);
// The shortest text of a double the way %v prints it ("1e+06", "0.0001", "3").
std::string ShortestDouble(double v);

size_t Utf8Length(std::string_view s);

}  // namespace fmt_detail

// Overloads for the basic kinds.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) void FormatArg(FmtState& st, const T& v) {
  if constexpr (std::is_signed_v<T>) {
    fmt_detail::FormatSigned(st, v, FmtTypeName<T>());
  } else {
    fmt_detail::FormatUnsigned(st, v, FmtTypeName<T>());
  }
}
inline void FormatArg(FmtState& st, char c) {
  if (st.spec.verb == 'c' || st.spec.verb == 's' || st.spec.verb == 'v') {
    fmt_detail::FormatString(st, std::string_view(&c, 1));
  } else {
    fmt_detail::FormatSigned(st, c, "int32");
  }
}
template <class T>
requires std::is_floating_point_v<T>
void FormatArg(FmtState& st, const T& v) {
  fmt_detail::FormatDouble(st, static_cast<double>(v), FmtTypeName<T>());
}
inline void FormatArg(FmtState& st, bool v) { fmt_detail::FormatBool(st, v); }
inline void FormatArg(FmtState& st, std::string_view v) { fmt_detail::FormatString(st, v); }
inline void FormatArg(FmtState& st, const std::string& v) { fmt_detail::FormatString(st, v); }
inline void FormatArg(FmtState& st, const char* v) { fmt_detail::FormatString(st, v ? v : ""); }
inline void FormatArg(FmtState& st, const Error& e) { fmt_detail::FormatError(st, e); }

template <class T>
concept Formattable = requires(FmtState& st, const T& v) {
  FormatArg(st, v);
};

template <Formattable T>
void FormatArg(FmtState& st, const std::vector<T>& v);
template <Formattable T>
void FormatArg(FmtState& st, const std::optional<T>& v);
template <Formattable T>
void FormatArg(FmtState& st, const std::shared_ptr<T>& v);
template <Formattable V>
void FormatArg(FmtState& st, const std::map<std::string, V>& m);

// Lists print "[a b]" with each element in the same verb.
template <Formattable T>
void FormatArg(FmtState& st, const std::vector<T>& v) {
  if (st.spec.verb == 'x' || st.spec.verb == 'X') {
    if constexpr (std::is_same_v<T, uint8_t>) {
      fmt_detail::FormatString(st,
                               std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
      return;
    }
  }
  std::string body = "[";
  FmtState inner{body, st.spec};
  inner.spec.width = -1;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) body += ' ';
    FormatArg(inner, v[i]);
  }
  body += ']';
  fmt_detail::Pad(st, body);
}
template <Formattable V>
void FormatArg(FmtState& st, const std::map<std::string, V>& m) {
  std::string body = "map[";
  FmtState inner{body, st.spec};
  inner.spec.width = -1;
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) body += ' ';
    first = false;
    body += k;
    body += ':';
    FormatArg(inner, v);
  }
  body += ']';
  fmt_detail::Pad(st, body);
}
template <Formattable T>
void FormatArg(FmtState& st, const std::optional<T>& v) {
  if (v) {
    FormatArg(st, *v);
  } else {
    fmt_detail::Pad(st, "<nil>");
  }
}
template <Formattable T>
void FormatArg(FmtState& st, const std::shared_ptr<T>& v) {
  if (v) {
    FormatArg(st, *v);
  } else {
    fmt_detail::Pad(st, "<nil>");
  }
}

// One argument, type-erased for the formatter loop.
struct FmtArg {
  const void* ptr;
  void (*format)(FmtState&, const void*);
  std::string (*type_name)();
  bool (*as_int)(const void*, int*);  // for '*' width and precision
};

template <class T>
FmtArg MakeFmtArg(const T& v) {
  return FmtArg{&v, [](FmtState& st, const void* p) { FormatArg(st, *static_cast<const T*>(p)); },
                [] { return FmtTypeName<T>(); },
                [](const void* p, int* out) {
                  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                    *out = static_cast<int>(*static_cast<const T*>(p));
                    return true;
                  } else {
                    (void)p;
                    (void)out;
                    return false;
                  }
                }};
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {MakeFmtArg(args)...};
    return SprintfArgs(format, list);
  }
}

// The default text form of one value (what %v prints).
template <class T>
std::string ToText(const T& v) {
  return Sprintf("%v", v);
}

// A new error with a formatted text.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error::New(Sprintf(format, args...));
}

// Type names, Go style for the basic kinds.
namespace fmt_detail {
std::string Demangle(const char* mangled);
}

template <class T>
std::string FmtTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_same_v<U, int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<U, int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<U, int32_t>)
    return "int";
  else if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, long long>)
    return "int64";
  else if constexpr (std::is_same_v<U, uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<U, uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<U, uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<U, uint64_t> || std::is_same_v<U, unsigned long long>)
    return "uint64";
  else if constexpr (std::is_same_v<U, float>)
    return "float32";
  else if constexpr (std::is_same_v<U, double>)
    return "float64";
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                     std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                     (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>))
    return "string";
  else if constexpr (std::is_same_v<U, Error>)
    return "*errors.errorString";
  else if constexpr (requires { U::kTypeName; })
    return std::string(U::kTypeName);
  else
    return fmt_detail::Demangle(typeid(U).name());
}

}  // namespace hovar
