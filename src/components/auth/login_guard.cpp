#include "components/auth/login_guard.h"

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "components/auth/auth.h"
#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"

namespace hovar::auth {
namespace {

using Clock = std::chrono::steady_clock;

// Thread-safety: safe for concurrent use.
class Guard final : public LoginGuard {
 public:
  Guard(std::shared_ptr<Logger> log, LoginGuardOptions options)
      : log_(std::move(log)), options_(std::move(options)) {}

  bool Allowed(std::string_view peer) override {
    const std::string address = PeerAddress(peer);
    MutexLock lock(mu_);
    auto it = entries_.find(address);
    return it == entries_.end() || Open(it->second, options_.now());
  }

  void Failed(std::string_view peer) override {
    const std::string address = PeerAddress(peer);
    const Clock::time_point now = options_.now();
    {
      MutexLock lock(mu_);
      Entry& e = Touch(address);
      if (!Open(e, now)) return;  // refused unchecked: not a guess
      // After a quiet window following its back-off the address starts afresh; by then every
      // failure it made has left the window too.
      if (e.backOff.count() != 0 && now >= e.until + options_.window) {
        e.backOff = std::chrono::seconds(0);
      }
      while (!e.failures.empty() && e.failures.front() <= now - options_.window) {
        e.failures.pop_front();
      }
      e.failures.push_back(now);
      if (e.failures.size() > static_cast<size_t>(options_.maxFailures)) e.failures.pop_front();
      if (e.backOff.count() != 0) {
        // A failure soon after a back-off continues the episode with twice the wait.
        e.backOff = std::min(2 * e.backOff, options_.longestBackOff);
        e.until = now + e.backOff;
        return;
      }
      if (e.failures.size() < static_cast<size_t>(options_.maxFailures)) return;
      e.backOff = options_.firstBackOff;
      e.until = now + e.backOff;
    }
    // Once an episode: an attacker's every try would otherwise fill the log.
    if (log_) {
      log_->Warnf("%d failed logins from %s within %d s: its logins are refused for a while",
                  options_.maxFailures, address, options_.window.count());
    }
  }

  void Succeeded(std::string_view peer) override {
    const std::string address = PeerAddress(peer);
    MutexLock lock(mu_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return;
    order_.erase(it->second.pos);
    entries_.erase(it);
  }

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // the latest, at most maxFailures
    Clock::time_point until{};               // refused before this
    std::chrono::seconds backOff{0};         // the last one; 0 outside an episode
    std::list<std::string>::iterator pos;
  };

  // Whether e's address may try now. The count of failures within the window refuses by
  // itself, not only the back-off: a client slower than the back-off (a refused SSH password
  // costs 3 s) would otherwise find it over at every try.
  bool Open(const Entry& e, Clock::time_point now) const {
    if (now < e.until) return false;
    return e.failures.size() < static_cast<size_t>(options_.maxFailures) ||
           e.failures.front() <= now - options_.window;
  }

  // The entry of address, made the most recent; a new one may push out the oldest.
  Entry& Touch(const std::string& address) REQUIRES(mu_) {
    auto it = entries_.find(address);
    if (it != entries_.end()) {
      order_.splice(order_.end(), order_, it->second.pos);
      return it->second;
    }
    if (entries_.size() >= options_.maxAddresses && !order_.empty()) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(address);
    Entry& e = entries_[address];
    e.pos = std::prev(order_.end());
    return e;
  }

  // Constant after construction.
  const std::shared_ptr<Logger> log_;
  const LoginGuardOptions options_;

  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::list<std::string> order_ GUARDED_BY(mu_);  // least recent first
};

}  // namespace

std::string PeerAddress(std::string_view peer) {
  if (peer.starts_with('[')) {
    size_t end = peer.find(']');
    return std::string(peer.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  size_t colon = peer.find(':');
  if (colon != std::string_view::npos && peer.find(':', colon + 1) == std::string_view::npos) {
    return std::string(peer.substr(0, colon));
  }
  return std::string(peer);
}

std::shared_ptr<LoginGuard> NewLoginGuard(std::shared_ptr<Logger> log, LoginGuardOptions options) {
  return std::make_shared<Guard>(std::move(log), std::move(options));
}

}  // namespace hovar::auth
