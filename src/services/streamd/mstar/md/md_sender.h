// What the motion sender tells subscribers, as a state machine driven by the
// motion values and by time, so that the hold can be tested with made-up
// times: true when motion starts, false once it has stayed away for the hold
// time counted from its first end.
//
// Thread-safety: none; it belongs to the sender thread.
#pragma once

#include <chrono>
#include <optional>

namespace hovar::streamd::md {

class MotionSender {
 public:
  using Clock = std::chrono::steady_clock;

  // What a step asks for: a state to send to every subscriber, and a debug
  // line to log (nullptr for none).
  struct Step {
    std::optional<bool> send;
    const char* log = nullptr;
  };

  // hold: how long motion must stay away before false is sent (0 or less:
  // at once).
  explicit MotionSender(std::chrono::seconds hold) : hold_(hold) {}

  // A value from the result thread.
  Step OnValue(bool motion, Clock::time_point now);
  // The time has come when now reaches Deadline().
  Step OnTime(Clock::time_point now);
  // When the pending hold ends, if one is pending.
  std::optional<Clock::time_point> Deadline() const {
    return holding_ ? std::optional(deadline_) : std::nullopt;
  }
  // Detection stops: subscribers told "motion" get false once; a pending
  // hold is dropped.
  Step OnStop();

  bool Notified() const { return notified_; }

 private:
  const std::chrono::seconds hold_;
  bool last_ = false;
  bool notified_ = false;
  bool holding_ = false;  // the hold timer runs
  Clock::time_point deadline_{};
};

}  // namespace hovar::streamd::md
