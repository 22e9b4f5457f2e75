#include "services/onvif/net_writer.h"

#include <algorithm>

namespace hovar::onvif {

NetWriter::NetWriter() : worker_([this] { Run(); }) {}

NetWriter::~NetWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void NetWriter::Admit() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
  busy_ = true;
}

void NetWriter::Release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

void NetWriter::Store(std::chrono::milliseconds delay, std::function<void()> store) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back({std::chrono::steady_clock::now() + delay, std::move(store), true});
  }
  cv_.notify_all();
}

void NetWriter::Later(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back({std::chrono::steady_clock::now() + delay, std::move(fn), false});
  }
  cv_.notify_all();
}

void NetWriter::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) return;
      cv_.wait(lock);
      continue;
    }
    auto next = std::min_element(jobs_.begin(), jobs_.end(),
                                 [](const Job& a, const Job& b) { return a.due < b.due; });
    if (!stopping_ && next->due > std::chrono::steady_clock::now()) {
      // A copy: the wait reads the time again after waking, when a job added meanwhile may
      // have moved the list.
      const std::chrono::steady_clock::time_point due = next->due;
      cv_.wait_until(lock, due);
      continue;
    }
    Job job = std::move(*next);
    jobs_.erase(next);
    if (stopping_ && !job.isStore) continue;
    lock.unlock();
    job.fn();
    lock.lock();
    if (job.isStore) {
      busy_ = false;
      cv_.notify_all();
    }
  }
}

}  // namespace hovar::onvif
