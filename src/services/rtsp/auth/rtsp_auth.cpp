#include "services/rtsp/auth/rtsp_auth.h"

#include <arpa/inet.h>

#include "services/rtsp/rtsp_request.h"

namespace hovar::rtsp {

bool IsLoopbackPeer(std::string_view addr) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(addr).c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

AuthDecision CheckRequest(DigestAuth* digest, std::string_view peerAddr,
                          std::string_view requestHead, std::string_view method) {
  if (IsLoopbackPeer(peerAddr)) return {true, ""};
  if (!digest) return {false, ""};
  AuthResult r = digest->CheckAuth(HeaderValue(requestHead, "Authorization"), method);
  if (r.ok) return {true, ""};
  return {false, r.challenge};
}

}  // namespace hovar::rtsp
