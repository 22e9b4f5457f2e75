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
#include "services/rtsp/rtsp_request.h"

namespace hovar::rtsp {

// True for a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackPeer(std::string_view addr);

struct AuthDecision {
  bool ok = false;
  std::string challenge;  // the WWW-Authenticate value when refused; "" without a checker
};

// digest may be null (no user store): only loopback peers are served then.
// The credentials must be for the stream or track that req names.
AuthDecision CheckRequest(DigestAuth* digest, std::string_view peerAddr,
                          std::string_view requestHead, const RTSPRequestInfo& req);

}  // namespace hovar::rtsp
