// A plain-HTTP listener built on the web server's HTTP layer, for a service that answers on a
// port of its own (the ONVIF service when its port differs from the web port). Every request
// reaches the handler as the same record and writer that the web server forwards over the bus
// (interfaces/http_exchange.h), so one entry point serves both roads.
//
// Thread-safety: Open and the destructor are called by the owner; the handler runs on the
// listener's worker threads, several requests at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "interfaces/error.h"
#include "interfaces/http_exchange.h"
#include "interfaces/logger.h"

namespace hovar::http {

// Answers one request. The response is sent when the handler returns; a handler that writes
// nothing answers 200 with an empty body.
using ExchangeHandler = std::function<void(const std::shared_ptr<HttpResponseWriter>& w,
                                           const std::shared_ptr<const HttpRequest>& r)>;

// Connections open at once: every connection holds buffers, and a flood of idle sockets must
// not exhaust memory or descriptors. At the cap the oldest connection without a login makes
// room for the newcomer; a logged-in one, or one whose request is being answered, never does.
inline constexpr size_t kMaxConnections = 256;
// A connection must complete an authenticated request (for a WebSocket: name a valid login)
// this soon after it was accepted, or it is closed: slots are not held without credentials.
inline constexpr std::chrono::seconds kAuthTimeout{10};
// Connections of one source address without a login; a further one pushes out the oldest, so
// one host cannot take every slot and a browser behind the same address still gets in.
inline constexpr size_t kMaxLoosePerAddress = 32;
// The body read for a SOAP request; a longer one sets body_over_cap and is not read further.
inline constexpr size_t kSoapBodyCap = 256 * 1024;

struct ListenerOptions {
  int port = 0;  // 0 picks a free port (tests)
  size_t bodyCap = kSoapBodyCap;
  size_t maxConnections = kMaxConnections;
  size_t maxLoosePerAddress = kMaxLoosePerAddress;
  std::chrono::steady_clock::duration authTimeout = kAuthTimeout;
  // Where the listener tells of connections it closes or refuses; none: not told.
  std::shared_ptr<Logger> log;
};

class HttpListener {
 public:
  // Listens on all interfaces ("[::]" dual-stack, else 0.0.0.0) and serves at once. The error
  // reads like "listen tcp :8080: bind: address already in use".
  static Result<std::unique_ptr<HttpListener>> Open(const ListenerOptions& options,
                                                    ExchangeHandler handler);
  // Closes the listener and idle connections, waits up to 5 s for running requests, then
  // closes the rest.
  ~HttpListener();

  // The bound port.
  int Port() const;

  struct Impl;
  explicit HttpListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hovar::http
