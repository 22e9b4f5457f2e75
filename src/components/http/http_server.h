// The web server's HTTP layer behind a library-free interface: an event-loop runtime with a
// bounded worker pool, and servers that listen on one port each (plain or TLS) and ask a
// dispatcher what to do with every request once its head has arrived.
//
// Thread-safety: HttpRuntime and HttpServer are safe for concurrent use. Dispatchers run on the
// event-loop threads and must not block; exchange handlers run on the worker pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "components/http/http_listener.h"
#include "interfaces/error.h"
#include "interfaces/http_exchange.h"
#include "interfaces/logger.h"

namespace hovar::http {

class WsSession;  // components/http/http_ws.h

// Event-loop threads and a bounded pool of workers for handlers that block.
class HttpRuntime {
 public:
  HttpRuntime(int ioThreads, int workers);
  // Stops the loop and joins every thread; servers must be shut down before.
  ~HttpRuntime();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A handler of an upgraded WebSocket connection, run on a worker once the handshake is done. It
// returns at once and goes on through the connection's AsyncRead (or Discard): the connection has
// no thread of its own.
using WsHandler = std::function<void(const std::shared_ptr<WsSession>& ws,
                                     const std::shared_ptr<const HttpRequest>& r)>;

// What to do with one request, decided from its head (method, target, headers, peer).
struct RouteAction {
  enum class Kind { kExchange, kFiles, kWebSocket };
  Kind kind = Kind::kExchange;
  // kExchange: the body is read up to bodyCap, then handler runs on a worker.
  ExchangeHandler handler;
  size_t bodyCap = 0;
  // kFiles: the file or directory relPath (decoded, cleaned, no "..") below root (a host path).
  std::string root;
  std::string relPath;
  // kFiles: when set, runs first on a worker; false means it has written the whole answer.
  std::function<bool(HttpResponseWriter& w, const HttpRequest& r)> guard;
  // kWebSocket: origin check and upgrade happen in the layer; then ws runs on a worker.
  WsHandler ws;
  std::string devOrigin;  // accepted besides the request's own host; empty: none
};

using Dispatcher = std::function<RouteAction(const HttpRequest& head)>;

struct ServerOptions {
  int port = 0;
  bool tls = false;
  std::string certFile;  // host paths, read by Serve
  std::string keyFile;
  size_t maxConnections = kMaxConnections;
  size_t maxLoosePerAddress = kMaxLoosePerAddress;
  std::chrono::steady_clock::duration authTimeout = kAuthTimeout;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Opens the listening socket (SO_REUSEPORT, dual-stack when the host has IPv6). The error
  // reads like "listen tcp :80: bind: address already in use".
  static Result<std::shared_ptr<HttpServer>> Listen(HttpRuntime& rt, const ServerOptions& options,
                                                    Dispatcher dispatch,
                                                    std::shared_ptr<Logger> log);
  ~HttpServer();

  // Starts accepting. With TLS the certificate and key are loaded first; a failure is returned
  // and nothing is served.
  Error Serve();

  // Closes the listener and idle connections, waits up to grace for running requests, then
  // closes what is left, upgraded WebSocket connections too. Returns an error when the grace
  // ran out.
  Error Shutdown(std::chrono::milliseconds grace);

  int Port() const;

  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Status text for a code ("Not Found"); "" when unknown.
std::string StatusText(int status);

}  // namespace hovar::http
