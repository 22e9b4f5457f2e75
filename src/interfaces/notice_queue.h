// A one-slot signal between two services that meet on the bus: the media
// service's MP4 mixer signals the recording store through it.
#pragma once

#include <chrono>
#include <mutex>

#include "interfaces/context.h"
#include "interfaces/thread_annotations.h"

namespace hovar {

// Created by the subscriber and registered with kStreamdNotification (name,
// queue) as a std::shared_ptr<NoticeQueue>. It holds at most one pending
// signal: signals given before the owner takes one count once, and Signal
// never blocks.
//
// Thread-safety: safe for concurrent use; meant for one waiting owner.
class NoticeQueue {
 public:
  NoticeQueue();
  ~NoticeQueue();
  NoticeQueue(const NoticeQueue&) = delete;
  NoticeQueue& operator=(const NoticeQueue&) = delete;

  void Signal();
  // Takes the pending signal, if there is one.
  bool TryTake();
  // Takes a signal, waiting for one; false once ctx has ended first.
  bool Wait(const Context& ctx);
  // As Wait, but also false once timeout has passed.
  bool WaitFor(const Context& ctx, std::chrono::steady_clock::duration timeout);

 private:
  const int wakeFd_;  // readable while a signal is pending

  Mutex mu_;
  bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace hovar
