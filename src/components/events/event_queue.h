// The on/off values an event source (motion detection, the gateway watch)
// hands a subscriber through its bus handler, queued for the subscriber's own
// loop. The handler side never blocks, so a busy loop never holds up a sender.
//
// Thread-safety: safe for concurrent use; one loop takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "interfaces/context.h"
#include "interfaces/notice_queue.h"
#include "interfaces/thread_annotations.h"

namespace hovar::events {

class EventQueue {
 public:
  // What Push did with a value.
  enum class Pushed {
    kQueued,
    kUnchanged,  // the same as the last value pushed: not a change, dropped
    kClosed,     // no loop takes values now: dropped
    kFull,       // capacity values wait already: dropped
  };

  explicit EventQueue(size_t capacity) : capacity_(capacity) {}

  // From the sources' handler. Only changes count: the last value is kept
  // across Close and Open, so a loop started during an event waits for its end.
  Pushed Push(bool value);

  // A loop begins taking, with nothing queued; Close ends it and drops what waits.
  void Open();
  void Close();

  // The next value; nothing once ctx has ended or until has passed. With at, also the time the
  // value was pushed: a loop that was busy meanwhile can judge it by when it happened.
  std::optional<bool> Take(
      const Context& ctx,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
      std::chrono::steady_clock::time_point* at = nullptr);

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  NoticeQueue wake_;  // signalled when a value is queued

  Mutex mu_;
  bool last_ GUARDED_BY(mu_) = false;
  bool open_ GUARDED_BY(mu_) = false;
  struct Queued {
    bool value;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Queued> values_ GUARDED_BY(mu_);
};

}  // namespace hovar::events
