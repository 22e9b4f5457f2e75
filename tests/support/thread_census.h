// The threads of this process, for tests that check a component leaves none
// behind or never runs more than it should. A thread just joined may still be
// listed for a moment, so callers poll before asserting a drop.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace hovar::testing {

// The threads whose name starts with prefix; every thread for "".
inline size_t ThreadCount(std::string_view prefix = "") {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (prefix.empty()) {
      ++n;
      continue;
    }
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++n;
  }
  return n;
}

// The thread count once no thread is still leaving: the same over several reads in a row (or
// the last read after a few seconds). A baseline read while a thread just joined is still
// listed would stand one too high. Callers still compare later counts with `<=`, as any read
// may catch a leaving thread.
inline size_t SettledThreadCount() {
  size_t last = ThreadCount();
  for (int same = 0, reads = 0; same < 5 && reads < 250; ++reads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t now = ThreadCount();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// The most threads seen by Sample, in all and with the given name prefix.
//
// Thread-safety: Sample from any thread.
class ThreadHighWater {
 public:
  explicit ThreadHighWater(std::string prefix) : prefix_(std::move(prefix)) {}

  void Sample() {
    Raise(all_, ThreadCount());
    Raise(named_, ThreadCount(prefix_));
  }
  size_t All() const { return all_; }
  size_t Named() const { return named_; }

 private:
  static void Raise(std::atomic<size_t>& most, size_t n) {
    for (size_t seen = most; n > seen && !most.compare_exchange_weak(seen, n);) {
    }
  }

  const std::string prefix_;
  std::atomic<size_t> all_{0};
  std::atomic<size_t> named_{0};
};

}  // namespace hovar::testing
