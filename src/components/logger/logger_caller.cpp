#include "components/logger/logger_caller.h"

#include <algorithm>

namespace hovar::logger {
namespace {

constexpr std::string_view kLambdaScope = "::<lambda";
constexpr std::string_view kClangLambdaScope = "::(anonymous class)::operator()";
constexpr std::string_view kOperator = "operator";
constexpr std::string_view kUnknown = "?";

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The '(' opening the parameter list: the one matching the last ')', so that
// trailing qualifiers (" const", " &&") are skipped.
size_t ParameterListStart(std::string_view s) {
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return std::string_view::npos;
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') {
      ++depth;
    } else if (s[i] == '(' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The last name of a qualified name with whatever stands in front of it:
// "std::vector<int> a::S::G" gives "G".
std::string_view LastName(std::string_view s) {
  // Operator names hold '<', '>' and '(' themselves, so they are found by
  // keyword rather than by walking brackets.
  size_t op = s.rfind(kOperator);
  if (op != std::string_view::npos && (op == 0 || !IsIdentifierChar(s[op - 1])) &&
      (op + kOperator.size() == s.size() || !IsIdentifierChar(s[op + kOperator.size()]))) {
    return s.substr(op);
  }
  int depth = 0;
  for (size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      --depth;
    } else if (depth == 0 && (c == ':' || c == ' ' || c == '*' || c == '&' || c == '(')) {
      return s.substr(i + 1);
    }
  }
  return s;
}

std::string_view BareName(std::string_view s) {
  // GCC appends the template arguments of the instance: " [with T = int]".
  if (size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  size_t params = ParameterListStart(s);
  if (params == std::string_view::npos) return LastName(s);
  std::string_view head = s.substr(0, params);
  // A function returning a function pointer: "void (* ns::F(int))(int)".
  if (head.ends_with(')')) {
    size_t open = ParameterListStart(head);
    if (open == std::string_view::npos) return LastName(head);
    std::string_view inner = head.substr(open + 1, head.size() - open - 2);
    if (inner.starts_with('*') || inner.starts_with('&')) return BareName(inner);
  }
  return LastName(head);
}

}  // namespace

std::string_view FileBaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string BareFunctionName(std::string_view signature) {
  std::string name;
  // GCC names a lambda's body "<enclosing signature>::<lambda(int)>", clang
  // "<enclosing signature>::(anonymous class)::operator()(int) const"; the
  // enclosing function is what a reader of the log looks for.
  size_t lambda = signature.find(kLambdaScope);
  if (lambda == std::string_view::npos) lambda = signature.find(kClangLambdaScope);
  if (lambda != std::string_view::npos) {
    name = std::string(BareName(signature.substr(0, lambda))) + "::<lambda>";
  } else if (signature.starts_with("<lambda")) {
    name = "<lambda>";
  } else {
    name = std::string(BareName(signature));
  }
  // The caller is one blank-free field of the line ("operator bool", "f<int, int>").
  std::erase(name, ' ');
  return name.empty() ? std::string(kUnknown) : name;
}

}  // namespace hovar::logger
