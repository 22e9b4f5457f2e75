// One outgoing HTTP exchange through libcurl, for the services that talk to
// peers on the network (the DNS provider, the Internet gateway): bounded in
// connection time, overall time and body size, never following redirects,
// and cut off when the caller's context ends.
//
// Thread-safety: each call is independent; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "interfaces/context.h"
#include "interfaces/error.h"

namespace hovar::http {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string body;
  // Basic authentication when user is not empty; kept out of the URL and the logs.
  std::string user;
  std::string password;
  // Only this scheme is allowed ("http" or "https"), also for the first request.
  std::string scheme = "http";
  // Certificates trusted for https (a file path on this host); empty: none.
  std::string caFile;
  // The name lookup and the TCP connection; the TLS handshake counts under totalTimeout.
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds totalTimeout{30000};
  size_t bodyCap = 64 * 1024;
};

struct HttpReply {
  long status = 0;
  std::string reason;  // the reason phrase of the status line
  std::string body;
};

// The reply, whatever its status; transport failures, a body over the cap,
// the time limit and the end of ctx are errors.
Result<HttpReply> Exchange(const Context& ctx, const HttpCall& call);

}  // namespace hovar::http
