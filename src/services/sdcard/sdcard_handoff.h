// An event queue without capacity between one run's event fetcher and its
// loop: a send returns once the loop has taken the event. Both ends also
// give up when the run's context ends, so neither outlives its run.
//
// Thread-safety: one sending thread and one receiving thread.
#pragma once

#include <optional>

#include "interfaces/context.h"

namespace hovar::sdcard {

class Handoff {
 public:
  Handoff();
  ~Handoff();
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Waits until the receiver has taken kind; false when ctx ended first or the
  // queue is broken.
  bool Send(const Context& ctx, int kind);
  // The next kind; nothing once ctx has ended or the sender closed the queue.
  std::optional<int> Receive(const Context& ctx);
  // By the sender: the receiver's Receive ends.
  void Close();

 private:
  int send_ = -1;
  int receive_ = -1;
};

}  // namespace hovar::sdcard
