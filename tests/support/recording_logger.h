// A Logger for unit tests that keeps every line in memory.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <cstddef>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/logger.h"

namespace hovar::testing {

class RecordingLogger : public Logger {
 public:
  struct Line {
    Severity level;
    std::string text;
  };

  void Log(Severity level, std::string_view message, const std::source_location&) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(message)});
  }

  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Every line, each on a line of its own and indented: for a failure's message.
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Line& l : lines_) out += "\n  " + l.text;
    return out;
  }

  // True when some line at level holds text.
  bool Has(Severity level, std::string_view text) { return Count(level, text) > 0; }

  // How many lines at level hold text.
  size_t Count(Severity level, std::string_view text) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Line& l : lines_) {
      if (l.level == level && l.text.find(text) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;  // guarded by mu_
};

}  // namespace hovar::testing
