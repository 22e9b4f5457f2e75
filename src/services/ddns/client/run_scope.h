// The cancellation scope of a service's current run, for services whose Start
// runs until cancelled and whose configuration change starts a new run: a new
// run ends the scope of the one before, and the registry's stop also keeps a
// Start that has not begun its run from starting one.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <mutex>
#include <optional>

#include "interfaces/context.h"

namespace hovar::netclient {

class RunScope {
 public:
  // The context of a new run, a child of parent; nullopt once stopped for good.
  std::optional<Context> Begin(const Context& parent) {
    std::lock_guard lock(mu_);
    if (stopped_) return std::nullopt;
    auto [ctx, cancel] = Context::WithCancel(parent);
    cancel_ = cancel;
    return ctx;
  }
  // Ends the current run (a restart).
  void End() {
    std::lock_guard lock(mu_);
    EndLocked();
  }
  // Ends the current run and every later one (the registry's stop).
  void StopForGood() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    EndLocked();
  }

 private:
  void EndLocked() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
  }

  std::mutex mu_;
  CancelFunc cancel_;     // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace hovar::netclient
