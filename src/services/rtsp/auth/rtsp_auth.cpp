#include "services/rtsp/auth/rtsp_auth.h"

#include <arpa/inet.h>

#include "services/rtsp/rtsp_request.h"

namespace hovar::rtsp {

bool IsLoopbackPeer(std::string_view addr) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(addr).c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

namespace {

// The path the server acts on, as the parser took it from the URL, so a
// request cannot name one stream to the checker and another to the server.
std::string ResourcePath(const RTSPRequestInfo& req) {
  if (req.URLPreSuffix.empty()) return req.URLSuffix == "*" ? "*" : "/" + req.URLSuffix;
  return "/" + req.URLPreSuffix + "/" + req.URLSuffix;
}

}  // namespace

AuthDecision CheckRequest(DigestAuth* digest, std::string_view peerAddr,
                          std::string_view requestHead, const RTSPRequestInfo& req) {
  if (IsLoopbackPeer(peerAddr)) return {true, ""};
  if (!digest) return {false, ""};
  AuthResult r = digest->CheckAuth(HeaderValue(requestHead, "Authorization"), req.CmdName,
                                   ResourcePath(req), peerAddr);
  if (r.ok) return {true, ""};
  return {false, r.challenge};
}

}  // namespace hovar::rtsp
