// Skipping a test case: a skip on a developer's machine, noted for the run's summary; a failure
// under CI, where every peer and privilege a test needs is there by construction.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace hovar::testing {

inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false";
}

inline void NoteSkip(const std::string& reason) {
  const char* dir = std::getenv("HOVAR_BINARY_DIR");
  if (dir == nullptr) return;
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::ofstream(std::string(dir) + "/Testing/skipped.txt", std::ios::app)
      << (t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "?") << ": "
      << reason << "\n";
}

}  // namespace hovar::testing

#define HOVAR_SKIP(reason)                                           \
  do {                                                               \
    const std::string hovar_skip_reason_ = (reason);                 \
    if (::hovar::testing::UnderCi())                                 \
      FAIL() << "skipped under CI (" << hovar_skip_reason_           \
             << "): every peer must come from scripts/install-deps"; \
    ::hovar::testing::NoteSkip(hovar_skip_reason_);                  \
    GTEST_SKIP() << hovar_skip_reason_;                              \
  } while (0)
