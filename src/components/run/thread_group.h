// ThreadGroup: the threads a server starts, one per connection, owned and
// joined by the server.
//
// A thread that has ended is joined by the next Start, so a long-lived server
// holds no more threads than it has connections. Wait joins them all; the
// owner first ends what they run (cancels their context, closes their
// sockets).
//
// Thread-safety: safe for concurrent use; a thread of the group must not call
// Wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "interfaces/context.h"
#include "interfaces/thread_annotations.h"

namespace hovar {

class ThreadGroup {
 public:
  // stackSize: each thread's stack in bytes; 0 for the system's default.
  explicit ThreadGroup(size_t stackSize = 0) : stackSize_(stackSize) {}
  ~ThreadGroup();  // Wait
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts fn in a thread of the group; false when no thread could be made.
  bool Start(std::string name, std::function<void()> fn);
  // Joins every thread of the group, also those started while it waits.
  void Wait();
  // Threads started and not yet at their end.
  size_t Running();

 private:
  struct Member {
    Thread thread;
    bool ended = false;
  };
  // Joins and drops the members that have ended.
  void ReapLocked() REQUIRES(mu_);

  const size_t stackSize_;
  Mutex mu_;
  std::condition_variable ended_;
  std::list<Member> members_ GUARDED_BY(mu_);
};

}  // namespace hovar
