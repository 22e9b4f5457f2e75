// Who may use the RTSP server. Peers on loopback are trusted: the device's
// own peer-to-peer client reads the fixed stream addresses without
// credentials. Every other peer authenticates each request with HTTP Digest
// against the user store, through the process's shared checker.
//
// Thread-safety: pure functions; the checker is safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "interfaces/interfaces.h"

namespace hovar::rtsp {

// True for a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackPeer(std::string_view addr);

struct AuthDecision {
  bool ok = false;
  std::string challenge;  // the WWW-Authenticate value when refused; "" without a checker
};

// digest may be null (no user store): only loopback peers are served then.
AuthDecision CheckRequest(DigestAuth* digest, std::string_view peerAddr,
                          std::string_view requestHead, std::string_view method);

}  // namespace hovar::rtsp
