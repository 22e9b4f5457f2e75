// Who may run an ONVIF operation: a WS-Security UsernameToken (password
// digest form only) or, without one, HTTP Digest; the user's role gives a
// level that must reach the operation's access class.
//
// Thread-safety: TokenCache is safe for concurrent use; the functions hold
// no state of their own.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "services/onvif/soapServer/soap.h"

namespace hovar::onvif::soap {

using Clock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// A token's Created must lie this close to the camera's clock, either way;
// a nonce is remembered as long as its token could be replayed.
inline constexpr std::chrono::seconds kTokenWindow{300};
// For this long after the clock was set by hand, a token may also be fresh by
// the clock as it would have run without that change: a client that read the
// camera's clock once, when it connected, signs by it, and would otherwise be
// locked out, even of setting the clock back.
inline constexpr std::chrono::minutes kClockStepGrace{10};
// Nonces remembered at once; when every entry is still live, a further token
// is refused rather than letting the cache grow or forgetting a live nonce.
inline constexpr size_t kMaxTokenNonces = 10000;

// What token checks share: the nonces of accepted tokens, each until its
// token can no longer be fresh, and the recent steps of the clock set by hand.
class TokenCache {
 public:
  explicit TokenCache(size_t capacity = kMaxTokenNonces) : capacity_(capacity) {}
  // False when nonce is remembered (a replay) or the cache is full of live
  // entries; otherwise remembers it until expiry.
  bool Admit(const std::string& nonce, Clock::time_point expiry, Clock::time_point now);

  // Records that the clock was set by hand at `at`, moving it by `by`.
  void NoteClockStep(Clock::duration by, SteadyClock::time_point at);
  // How far each clock a token may be signed by lies behind the camera's own:
  // zero, and within the grace of the last step also that step and every step
  // since the grace began (the clock before the first of them).
  std::vector<Clock::duration> ClockShifts(SteadyClock::time_point now);

 private:
  const size_t capacity_;
  Mutex mu_;
  std::unordered_map<std::string, Clock::time_point> nonces_ GUARDED_BY(mu_);
  std::optional<SteadyClock::time_point> stepAt_ GUARDED_BY(mu_);
  Clock::duration lastStep_ GUARDED_BY(mu_){};
  Clock::duration stepsInGrace_ GUARDED_BY(mu_){};
};

// Role name → level: "user" 10, "operator" 20, "admin" 30, anything else 0
// (compared exactly).
int RoleLevel(std::string_view role);

// xsd:dateTime with an optional fraction (not kept) and a "Z" or ±hh:mm offset, as whole
// seconds since the epoch; nullopt when text is no such date.
std::optional<int64_t> ParseDateTimeSeconds(std::string_view text);

// The same as a time point; nullopt also for a date the clock cannot hold.
std::optional<Clock::time_point> ParseDateTime(std::string_view text);

// The password-digest test of the header's UsernameToken against password:
// the digest form, a Base64 nonce, Created within the window of now (or of
// the clock before a recent step, see kClockStepGrace), the digest
// Base64(SHA-1(nonce + Created + password)) compared in constant time, and a
// nonce not seen before (remembered only once all else held).
bool CheckWssAuth(const Header& header, std::string_view password, TokenCache& cache,
                  Clock::time_point now, SteadyClock::time_point steadyNow = SteadyClock::now());

}  // namespace hovar::onvif::soap
