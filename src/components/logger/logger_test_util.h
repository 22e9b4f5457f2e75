// Test helpers: console output captured in a temporary file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace hovar::logger {

// A file the logger prints into; its lines are read back afterwards.
class ConsoleCapture {
 public:
  ConsoleCapture() : file_(std::tmpfile()) {}
  ~ConsoleCapture() { std::fclose(file_); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  int fd() const { return fileno(file_); }

  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd(), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  // Complete lines, without their newline.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  FILE* file_;
};

// What every console line must look like.
inline constexpr const char* kLinePattern =
    R"(^\x1b\[(31|33|36|37)m(PANI|FATA|ERRO|WARN|INFO|DEBU|TRAC)\x1b\[0m\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [^\]]+\]\S+:\d+ \S+ .{44,} $)";

}  // namespace hovar::logger
