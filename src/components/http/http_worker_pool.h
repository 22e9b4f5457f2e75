// A blocking job queue with a fixed number of threads and a bounded backlog: the workers that
// run the HTTP layer's handlers, which may block.
//
// Thread-safety: Submit from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "components/http/http_listener.h"
#include "interfaces/context.h"
#include "interfaces/thread_annotations.h"

namespace hovar::http {

// Requests waiting for a worker beyond this many get 503 at once.
inline constexpr size_t kMaxQueuedJobs = 2 * kMaxConnections;

class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.push_back(StartThread("http-worker", [this] { Run(); }));
    }
  }
  ~WorkerPool() {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Past the backlog's bound: a job owed once per connection (the news of its end), which
  // the connection cap bounds in its turn.
  static constexpr bool kAlways = true;

  // False when the backlog is full (unless always) or the pool stopped.
  bool Submit(std::function<void()> job, bool always = false) {
    {
      MutexLock lock(mu_);
      if (stop_ || (!always && jobs_.size() >= kMaxQueuedJobs)) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        UniqueLock lock(mu_);
        cv_.wait(lock, [this]() REQUIRES(mu_) { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A handler's escape must not cost the pool a worker.
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http worker: %s\n", e.what());
      }
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<Thread> threads_;
};

}  // namespace hovar::http
