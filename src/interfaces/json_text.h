// Reading JSON text that comes from outside: files, requests, messages.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "interfaces/error.h"
#include "interfaces/fmt.h"

namespace hovar {

// Deepest nesting of arrays and objects that JSON text from outside may
// have: copies, comparisons and writers of a tree walk it recursively, so an
// unbounded depth would let a file or a request overflow the stack.
inline constexpr int kMaxJsonDepth = 256;

namespace json_text_detail {

// Counts nesting the way the parser will meet it; past the first syntax
// error the count may be off, but the parser stops there anyway.
inline Error CheckTextDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) {
          return Errorf("JSON nested deeper than %d levels at byte %d", kMaxJsonDepth, i + 1);
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

// what() without the library's own tag ("[json.exception.parse_error.101] ").
inline std::string WithoutTag(std::string_view why) {
  if (why.starts_with('[')) {
    if (size_t end = why.find("] "); end != std::string_view::npos) why.remove_prefix(end + 2);
  }
  return std::string(why);
}

inline Result<nlohmann::json> Parse(std::string_view text, bool quoteText) {
  if (Error e = CheckTextDepth(text)) return e;
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    if (!quoteText) return Errorf("syntax error %d at byte %d", e.id, e.byte);
    return Error::New(WithoutTag(e.what()));
  } catch (const nlohmann::json::exception& e) {
    if (!quoteText) return Errorf("error %d", e.id);
    return Error::New(WithoutTag(e.what()));
  }
}

}  // namespace json_text_detail

// Parses text as one JSON value. Nesting deeper than kMaxJsonDepth fails
// like any other syntax error, with the position where it happens. The
// failure is the parser's text, which quotes the last token read.
inline Result<nlohmann::json> ParseJson(std::string_view text) {
  return json_text_detail::Parse(text, true);
}

// The same, but a failure names only the kind of error and its byte
// position ("syntax error 101 at byte 22"): for a log, which others may read,
// of text that may hold a secret.
inline Result<nlohmann::json> ParseJsonQuiet(std::string_view text) {
  return json_text_detail::Parse(text, false);
}

}  // namespace hovar
