#include "interfaces/delay_queue.h"

#include <utility>
#include <vector>

#include "interfaces/thread_annotations.h"

namespace hovar {

DelayQueue::DelayQueue(std::string name) : name_(std::move(name)) {}

DelayQueue::~DelayQueue() {
  Flush();
  Thread worker;
  {
    MutexLock lock(mu_);
    stop_ = true;
    worker = std::move(worker_);
  }
  cv_.notify_all();
  if (worker.joinable()) worker.join();
}

void DelayQueue::At(Clock::time_point at, std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    jobs_.emplace(at, std::move(fn));
    if (!worker_.joinable()) worker_ = StartThread(name_, [this] { Run(); });
  }
  cv_.notify_all();
}

void DelayQueue::Flush() {
  std::vector<std::function<void()>> jobs;
  {
    UniqueLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return !running_; });
    for (auto& [at, fn] : jobs_) jobs.push_back(std::move(fn));
    jobs_.clear();
  }
  // The worker may be waiting for a job that is gone now.
  cv_.notify_all();
  for (auto& fn : jobs) fn();
}

void DelayQueue::Run() {
  UniqueLock lock(mu_);
  while (!stop_) {
    if (jobs_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // A copy: the wait reads the time again on waking, when the job may be
    // gone (flushed) and its storage freed.
    const Clock::time_point due = jobs_.begin()->first;
    if (due > Clock::now()) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> fn = std::move(jobs_.begin()->second);
    jobs_.erase(jobs_.begin());
    running_ = true;
    lock.unlock();
    fn();
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace hovar
