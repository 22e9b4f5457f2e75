// Small pieces shared by the fan-out benchmark's receiver and floor sender: RTSP head fields,
// base64 and readings of another process from /proc.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hovar::bench {

// The trimmed value of the first header `name` (compared case-insensitively) in a message
// head; nothing when absent.
std::optional<std::string> HeaderValue(std::string_view head, std::string_view name);

// The value of parameter `name` in a ';'-separated header value ("RTP/AVP;client_port=5000-5001"
// gives "5000-5001" for "client_port"); an empty string for a parameter without '='.
std::optional<std::string> HeaderParameter(std::string_view value, std::string_view name);

// "a-b" or "a"; second is first + 1 when absent.
bool ParsePortPair(std::string_view text, int* first, int* second);

// A non-negative decimal number; nothing for anything else or above `max`.
std::optional<long> ParseNumber(std::string_view text, long max);

std::string Base64(std::span<const uint8_t> data);

// The CPU time a process spends over a window, read per thread from
// /proc/PID/task/*/schedstat (nanoseconds on the CPU; /proc/PID/stat counts clock ticks, 10 ms
// each, too coarse for a daemon that spends a few milliseconds a second). The threads whose name
// starts with `aside` (the simulated chip's) are summed apart as well. A thread that ends keeps
// what the last Poll saw of it, so a window polls about every second.
//
// Thread-safety: not safe for concurrent use.
class CpuMeter {
 public:
  struct Reading {
    double total_s = -1;  // every thread; -1 once the process is gone
    double aside_s = 0;   // the threads named `aside...`, part of total_s
  };

  struct Window {
    double seconds = 0;
    Reading cpu;
  };

  CpuMeter(pid_t pid, std::string aside);

  // One window of `seconds`: run(deadline) runs the caller's event loop until `deadline`
  // (CLOCK_MONOTONIC, nanoseconds); the threads are polled between the calls.
  template <class Run>
  Window Measure(double seconds, Run run) {
    Open();
    const int64_t open = MonotonicNs();
    const int64_t close = open + static_cast<int64_t>(seconds * 1e9);
    for (int64_t now = open; now < close; now = MonotonicNs()) {
      run(std::min(close, now + kPollNs));
      Poll();
    }
    Window w;
    w.cpu = Close();
    w.seconds = static_cast<double>(MonotonicNs() - open) / 1e9;
    return w;
  }

  // Starts a window: what each thread has spent so far is left out.
  void Open();
  // Takes in the threads' times; threads born since are counted from zero.
  void Poll();
  // Ends the window.
  Reading Close();

 private:
  // How often a window reads the threads: a thread that ends loses at most this much.
  static constexpr int64_t kPollNs = 1'000'000'000;

  static int64_t MonotonicNs();

  struct Thread {
    bool aside = false;
    uint64_t base_ns = 0;
    uint64_t last_ns = 0;
  };

  const pid_t pid_;
  const std::string aside_;
  std::map<pid_t, Thread> threads_;
  bool gone_ = false;
};
// Resident memory of process pid in KiB (VmRSS); nothing once it is gone.
std::optional<long> ProcessRssKib(pid_t pid);

}  // namespace hovar::bench
