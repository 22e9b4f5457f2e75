// One HTTP exchange handed between services without tying them to the web server's library:
// the web server forwards every request under "/onvif/" as kOnvifProxy (writer, request),
// and the ONVIF service's own listener hands its requests to the same SOAP entry point.
//
// Both travel on the bus as shared pointers: std::shared_ptr<HttpResponseWriter> and
// std::shared_ptr<const HttpRequest>.
//
// Thread-safety: a request is immutable once built. A writer is used by one thread at a time
// (the handler answering the request).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hovar {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent, e.g. "/onvif/device_service"
  // Header fields in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as read. The server reads at most the route's cap; a longer body sets
  // body_over_cap, keeps only what was read and is never read further.
  std::string body;
  bool body_over_cap = false;
  std::string peer;  // "ip:port" of the client
  bool tls = false;

  // The first field of that name, compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) {
        same = Lower(k[i]) == Lower(name[i]);
      }
      if (same) return v;
    }
    return {};
  }

 private:
  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
};

class HttpResponseWriter {
 public:
  virtual ~HttpResponseWriter() = default;
  // Sets (replaces) a response header field; only before the status is written.
  virtual void SetHeader(std::string name, std::string value) = 0;
  // Sends the status line and headers; the first Write sends 200 when this was not called.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body.
  virtual void Write(std::string_view data) = 0;
  // The request passed authentication: its connection keeps its slot when the server is full.
  virtual void SetAuthenticated() {}
};

}  // namespace hovar
