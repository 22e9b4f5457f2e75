/*
 * Runs function signatures as compilers spell them, and file paths, through the two helpers that
 * name a log entry's caller, and compares the results with fixed texts. The checks need no setup
 * and share no state, so another signature form takes just one more row.
 */
#include "components/logger/logger_caller.h"

#include <gtest/gtest.h>

namespace hovar::logger {
namespace {

TEST(LoggerCaller, BareFunctionNameFromCompilerSignatures) {
  struct Case {
    const char* signature;
    const char* want;
  };
  // The row returning a function pointer takes two passes: the last parentheses leave the head
  // "void (* a::b::S::Fp(int))", whose own closing parenthesis leads to "* a::b::S::Fp(int)", and
  // that text is parsed again down to "Fp".
  const Case cases[] = {
      {"void hovar::config::Store::SetConfig(const json&)", "SetConfig"},
      {"int main()", "main"},
      {"a::b::S::S()", "S"},
      {"a::b::S::~S()", "~S"},
      {"void a::b::S::F(const std::map<int, int>&) const", "F"},
      {"std::vector<int> a::b::S::G()", "G"},
      {"std::map<int, std::pair<int, int> > ns::Table<int>::Get(int) &&", "Get"},
      {"hovar::Result<std::vector<int> > f(std::function<void(int)>)", "f"},
      {"static T a::b::S::H(T) [with T = int]", "H"},
      {"void a::b::{anonymous}::anon()", "anon"},
      {"void (* a::b::S::Fp(int))(int)", "Fp"},
      {"bool a::b::S::operator()(int)", "operator()"},
      {"bool a::b::S::operator<(const a::b::S&) const", "operator<"},
      {"std::ostream& a::operator<<(std::ostream&, const a::S&)", "operator<<"},
      {"n::T::operator bool() const", "operatorbool"},
      {"void ns::operatorsCount()", "operatorsCount"},
      // GCC's lambda bodies are named after the enclosing function.
      {"a::b::S::F(const std::map<int, int>&) const::<lambda(int)>", "F::<lambda>"},
      {"n::T::M()::<lambda()>::<lambda()>", "M::<lambda>"},
      {"a::b::S::F()::<lambda(T)> [with T = int]", "F::<lambda>"},
      {"<lambda(int, int)>", "<lambda>"},
      // Clang's form of a lambda body.
      {"auto a::b::S::F()::(anonymous class)::operator()(int) const", "F::<lambda>"},
      {"void n::T::M(int)::(anonymous class)::operator()() const", "M::<lambda>"},
      {"", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BareFunctionName(c.signature), c.want) << c.signature;
  }
}

TEST(LoggerCaller, FileBaseName) {
  EXPECT_EQ(FileBaseName("/work/src/core/core.cpp"), "core.cpp");
  // With no slash the path comes back whole.
  EXPECT_EQ(FileBaseName("core.cpp"), "core.cpp");
  EXPECT_EQ(FileBaseName("../x/y.h"), "y.h");
}

}  // namespace
}  // namespace hovar::logger
