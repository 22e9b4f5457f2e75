// The cancellation token of a restartable service's current run, shared by
// the network-side services (PPPoE, time).
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "interfaces/interfaces.h"

namespace hovar::network {

class RunToken {
 public:
  struct Run {
    Context ctx;
    uint64_t id = 0;
  };
  // The new run, its context derived from parent; the previous run ends.
  // nullopt once Stop has run: a Start that comes after Stop does nothing.
  std::optional<Run> Begin(const Context& parent) {
    std::lock_guard lock(mu_);
    if (stopped_) return std::nullopt;
    if (cancel_) cancel_();
    auto [ctx, cancel] = Context::WithCancel(parent);
    cancel_ = cancel;
    return Run{ctx, ++id_};
  }
  // Ends run id if it is still the current one.
  void EndRun(uint64_t id) {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      if (id != id_) return;
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
  }
  // Ends the current run; true when one was running.
  bool End() {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
    return cancel != nullptr;
  }
  // Ends the current run for good.
  bool Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    return End();
  }

 private:
  std::mutex mu_;
  CancelFunc cancel_;     // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  uint64_t id_ = 0;       // guarded by mu_: the current run's
};

// The change handler of a service whose Start runs until it stops: ends
// the current run with end, then runs Start again in a thread of its own.
template <class S>
ConfigHandler RestartHandler(std::weak_ptr<S> weak, void (S::*end)(), std::string thread) {
  return [weak, end, thread]() -> Error {
    if (auto s = weak.lock()) {
      ((*s).*end)();
      Go(thread, [weak] {
        if (auto s2 = weak.lock()) s2->Start();
      });
    }
    return {};
  };
}

}  // namespace hovar::network
