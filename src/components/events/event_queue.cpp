/*
 * Turns pushes of an on/off value into a queue of its changes, taken by one loop. Push records and
 * queues under mu_ and then signals wake_; Take looks in the queue first and sleeps on wake_ while
 * it is empty.
 */
#include "components/events/event_queue.h"

#include "interfaces/thread_annotations.h"

namespace hovar::events {

EventQueue::Pushed EventQueue::Push(bool value) {
  {
    MutexLock lock(mu_);
    if (value == last_) return Pushed::kUnchanged;
    // Recorded before the two drops below, so a dropped value still counts as the last one: after
    // a false lost to a full queue, the next false is kUnchanged.
    last_ = value;
    if (!open_) return Pushed::kClosed;
    if (values_.size() >= capacity_) return Pushed::kFull;
    values_.push_back({value, std::chrono::steady_clock::now()});
  }
  wake_.Signal();
  return Pushed::kQueued;
}

void EventQueue::Open() {
  MutexLock lock(mu_);
  values_.clear();
  open_ = true;
}

void EventQueue::Close() {
  MutexLock lock(mu_);
  open_ = false;
  values_.clear();
}

std::optional<bool> EventQueue::Take(const Context& ctx,
                                     std::chrono::steady_clock::time_point until,
                                     std::chrono::steady_clock::time_point* at) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    {
      MutexLock lock(mu_);
      if (!values_.empty()) {
        const Queued v = values_.front();
        values_.pop_front();
        if (at != nullptr) *at = v.at;
        return v.value;
      }
    }
    // Reached only with an empty queue, so a waiting value is still handed out after ctx has ended
    // or until has passed.
    const Clock::time_point now = Clock::now();
    if (ctx.Done() || now >= until) return std::nullopt;
    const Clock::duration left =
        until == Clock::time_point::max() ? Clock::duration::max() : until - now;
    // A signal left from a value already taken only costs one more look.
    wake_.WaitFor(ctx, left);
  }
}

}  // namespace hovar::events
