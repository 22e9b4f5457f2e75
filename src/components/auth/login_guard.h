// The failed-login guard behind NewLoginGuard. For this folder and its tests;
// others use auth.h and interfaces.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace hovar::auth {

// An address that fails this many logins within the window is refused until fewer than that
// lie within the last window, and backs off.
inline constexpr int kMaxFailedLogins = 5;
inline constexpr std::chrono::seconds kFailedLoginWindow{60};
// Each failure that ends a back-off doubles the next, up to the longest.
inline constexpr std::chrono::seconds kFirstLoginBackOff{1};
inline constexpr std::chrono::seconds kLongestLoginBackOff{60};
// Addresses remembered at once; the one quiet the longest goes first.
inline constexpr size_t kMaxLoginAddresses = 4096;

struct LoginGuardOptions {
  int maxFailures = kMaxFailedLogins;
  std::chrono::seconds window = kFailedLoginWindow;
  std::chrono::seconds firstBackOff = kFirstLoginBackOff;
  std::chrono::seconds longestBackOff = kLongestLoginBackOff;
  size_t maxAddresses = kMaxLoginAddresses;
  // A steady clock: setting the time of day must not end a back-off.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The address part of a peer: "10.0.0.5:4312" and "10.0.0.5" give "10.0.0.5",
// "[fe80::1]:80" gives "fe80::1", an IPv6 address without brackets stays whole.
std::string PeerAddress(std::string_view peer);

}  // namespace hovar::auth
