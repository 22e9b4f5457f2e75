// DelayQueue: jobs that run once, each at its own time, one after another on
// one worker thread of the queue's own. The worker starts with the first job
// and lives until the queue is destroyed.
//
// It sits beside Context, whose deadlines it serves, so that every layer can
// use it.
//
// Thread-safety: safe for concurrent use. A job runs with no lock held and
// may queue further jobs; it must not call Flush or destroy its queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "interfaces/context.h"
#include "interfaces/thread_annotations.h"

namespace hovar {

class DelayQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // name names the worker thread.
  explicit DelayQueue(std::string name);
  // Flushes, then ends and joins the worker.
  ~DelayQueue();
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  // Runs fn once at `at` (at once when that has passed); jobs due at the
  // same time run in the order they were queued. Throws std::system_error
  // when the worker cannot be started.
  void At(Clock::time_point at, std::function<void()> fn);
  void After(Clock::duration d, std::function<void()> fn) { At(Clock::now() + d, std::move(fn)); }

  // Waits for a job the worker is running, then runs every waiting job at
  // once, in time order, on the calling thread.
  void Flush();

 private:
  void Run();

  const std::string name_;

  Mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // a job runs
  bool stop_ GUARDED_BY(mu_) = false;
  Thread worker_ GUARDED_BY(mu_);
};

}  // namespace hovar
