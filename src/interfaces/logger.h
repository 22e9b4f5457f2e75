// Logger and Buffer (the in-memory log ring) interfaces.
//
// Every front-end records its caller with std::source_location, taken where
// the message or format text is converted at the call site:
//   log->Infof("%s changed", name);
//   log->Error("failed to open");
//   log->Warnln("a", 1, "b");
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/fmt.h"
#include "interfaces/records.h"

namespace hovar {

enum class Severity : uint32_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

// A format text with the position of the call that wrote it.
struct LogFormat {
  std::string_view text;
  std::source_location loc;
  LogFormat(const char* t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}  // NOLINT
  LogFormat(std::string_view t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}  // NOLINT
  LogFormat(const std::string& t, std::source_location l = std::source_location::current())
      : text(t), loc(l) {}  // NOLINT
};

// The first value of a plain or line form, with the position of the call.
struct LogFirst {
  std::string text;
  bool isString;
  std::source_location loc;
  template <class T>
  LogFirst(const T& v, std::source_location l = std::source_location::current())  // NOLINT
      : text(ToText(v)), isString(std::is_convertible_v<const T&, std::string_view>), loc(l) {}
};

class Logger {
 public:
  virtual ~Logger() = default;

  // The one entry point of every front-end below.
  virtual void Log(Severity level, std::string_view message, const std::source_location& loc) = 0;

#define HOVAR_LOG_FORMS(Name, Level)                       \
  template <class... A>                                    \
  void Name(LogFirst first, const A&... rest) {            \
    Log(Level, JoinPlain(first, rest...), first.loc);      \
  }                                                        \
  template <class... A>                                    \
  void Name##f(LogFormat format, const A&... args) {       \
    Log(Level, Sprintf(format.text, args...), format.loc); \
  }                                                        \
  template <class... A>                                    \
  void Name##ln(LogFirst first, const A&... rest) {        \
    Log(Level, JoinLine(first, rest...), first.loc);       \
  }
  HOVAR_LOG_FORMS(Trace, Severity::Trace)
  HOVAR_LOG_FORMS(Debug, Severity::Debug)
  HOVAR_LOG_FORMS(Info, Severity::Info)
  HOVAR_LOG_FORMS(Warn, Severity::Warning)
  HOVAR_LOG_FORMS(Warning, Severity::Warning)
  HOVAR_LOG_FORMS(Error, Severity::Error)
  // Prints, then ends the process with exit code 1.
  HOVAR_LOG_FORMS(Fatal, Severity::Fatal)
#undef HOVAR_LOG_FORMS

 private:
  template <class T>
  static constexpr bool IsText() {
    return std::is_convertible_v<const T&, std::string_view>;
  }
  // Plain form: a blank between two neighbours only when neither is a text.
  template <class... A>
  static std::string JoinPlain(const LogFirst& first, const A&... rest) {
    std::string out = first.text;
    bool prevText = first.isString;
    [[maybe_unused]] auto one = [&](const auto& v) {
      constexpr bool isText = IsText<std::remove_cvref_t<decltype(v)>>();
      if (!prevText && !isText) out += ' ';
      out += ToText(v);
      prevText = isText;
    };
    (one(rest), ...);
    return out;
  }
  // Line form: a blank between every two.
  template <class... A>
  static std::string JoinLine(const LogFirst& first, const A&... rest) {
    std::string out = first.text;
    ((out += ' ', out += ToText(rest)), ...);
    return out;
  }
};

class Buffer {
 public:
  virtual ~Buffer() = default;
  // Oldest first, filtered by the view level.
  virtual std::vector<LogData> Logs() = 0;
  virtual void SetLevel(uint32_t level) = 0;
  virtual uint32_t ViewLevel() = 0;
  // Stores one JSON record; bytes that do not parse are dropped (0, no error).
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

}  // namespace hovar
