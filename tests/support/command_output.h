// Standard output of a shell command line, for tests that ask a system tool
// for the expected value. Build the line only from fixed text and paths the
// test made itself.
#pragma once

#include <stdio.h>

#include <string>

namespace hovar::testing {

inline std::string CommandOutput(const std::string& commandLine) {
  FILE* p = popen(commandLine.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace hovar::testing
