// The SOAP client that posts Notify messages to event consumers: one POST
// per call over HTTP/1.1, the connection closed afterwards, the reply read
// up to a small cap and discarded (the sender ignores the result).
//
// Thread-safety: pure functions; every call uses its own connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/error.h"

namespace hovar::onvif::soap {

// A consumer address of the form http://host[:port]/path.
struct HttpUrl {
  std::string host;
  std::string port;    // "80" when the address names none
  std::string target;  // path and query, starting with "/"
};

// Only plain http addresses with a host and a path; nullopt otherwise.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

struct PostLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds total{5000};
};

// Wraps body in a SOAP 1.2 envelope whose Header carries action and POSTs
// it. Fails on a connection, time-out or HTTP error; the reply body is not
// looked at.
Error Call(const HttpUrl& url, std::string_view action, std::string_view body,
           PostLimits limits = {});

}  // namespace hovar::onvif::soap
