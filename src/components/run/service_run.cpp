#include "components/run/service_run.h"

#include <memory>
#include <utility>

#include "interfaces/thread_annotations.h"

namespace hovar {

ServiceRun::ServiceRun(Context parent, std::string restartThread, Body body,
                       std::function<void()> between)
    : parent_(std::move(parent)),
      restartThread_(std::move(restartThread)),
      body_(std::move(body)),
      between_(std::move(between)) {}

ServiceRun::~ServiceRun() {
  Stop();
  MutexLock lock(mu_);
  // Left only when the last reference to the service went on a restart
  // thread, which is then at its end and uses nothing more of it.
  if (restarter_.joinable()) restarter_.detach();
}

void ServiceRun::Start() {
  uint64_t generation;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    generation = ++wanted_;
    if (cancel_) cancel_();
  }
  changed_.notify_all();
  RunIfNewest(generation);
}

void ServiceRun::Restart() {
  MutexLock lock(mu_);
  if (stopped_) return;
  const uint64_t generation = ++wanted_;
  if (cancel_) cancel_();
  changed_.notify_all();
  // Each restart thread joins the one before, so Stop joins them all by
  // joining the newest, and restarts never pile up threads.
  auto previous = std::make_shared<Thread>(std::move(restarter_));
  ++restarters_;
  restarter_ = StartThread(restartThread_, [this, generation, previous] {
    if (previous->joinable()) previous->join();
    RunIfNewest(generation);
    MutexLock lock(mu_);
    --restarters_;
    changed_.notify_all();
  });
}

void ServiceRun::Stop() {
  Thread newest;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    ++wanted_;
    if (cancel_) cancel_();
    // From within a run: the restart threads after it wait for it, so
    // nothing here can wait for them. The destructor joins what is left.
    if (running_ && runner_ == std::this_thread::get_id()) return;
    newest = std::move(restarter_);
  }
  changed_.notify_all();
  if (newest.joinable()) newest.join();
  UniqueLock lock(mu_);
  // Also a concurrent Stop returns only when the one that joins is done.
  changed_.wait(lock, [&]() REQUIRES(mu_) { return !running_ && restarters_ == 0; });
}

void ServiceRun::RunIfNewest(uint64_t generation) {
  Run run;
  {
    UniqueLock lock(mu_);
    changed_.wait(lock, [&]() REQUIRES(mu_) { return !running_ || wanted_ != generation; });
    if (wanted_ != generation) return;
    running_ = true;
    runner_ = std::this_thread::get_id();
    auto [ctx, cancel] = Context::WithCancel(parent_);
    cancel_ = cancel;
    run = Run{ctx, ++runs_};
  }
  if (between_ && run.number > 1) between_();
  body_(run);
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    running_ = false;
    runner_ = {};
    cancel = std::exchange(cancel_, nullptr);
  }
  // Whatever the run left behind on its context ends with it.
  cancel();
  changed_.notify_all();
}

}  // namespace hovar
