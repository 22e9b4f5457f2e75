// The HTTP layer on Boost.Beast: the event-loop runtime, the servers that accept connections
// (components/http/http_session.cpp serves them) and the listener of a service's own port.
#include "components/http/http_server.h"

#include <boost/beast/http.hpp>
#include <future>
#include <utility>
#include <vector>

#include "components/http/http_server_internal.h"
#include "components/http/http_session.h"
#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"

namespace hovar::http {

namespace {

// Pause before accepting again after accept failed (out of descriptors).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long a stopping server waits for its WebSockets to close, before and after it cuts them.
constexpr auto kWebSocketsEnd = std::chrono::seconds(2);

// The client's address, an IPv4 one as such also when it came over the dual-stack socket.
net::ip::address PeerAddress(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string PeerText(const tcp::endpoint& ep) {
  net::ip::address a = PeerAddress(ep);
  if (a.is_v6()) return Sprintf("[%s]:%d", a.to_string(), ep.port());
  return Sprintf("%s:%d", a.to_string(), ep.port());
}

}  // namespace

// --- runtime ---------------------------------------------------------------------------------

HttpRuntime::HttpRuntime(int ioThreads, int workers) : impl_(std::make_unique<Impl>()) {
  impl_->pool = std::make_unique<WorkerPool>(workers);
  for (int i = 0; i < ioThreads; ++i) {
    impl_->ioThreads.push_back(StartThread("http-io", [this] {
      for (;;) {
        try {
          impl_->ioc.run();
          return;
        } catch (const std::exception& e) {
          // A handler's escape must not end the loop other connections share.
          std::fprintf(stderr, "http event loop: %s\n", e.what());
        }
      }
    }));
  }
}

HttpRuntime::~HttpRuntime() {
  // The loop first: what it would still read hands work to the pool. The pool's jobs then
  // finish; what they post to the stopped loop is dropped with it.
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->pool.reset();
  // The handlers that never ran go now, with the connections they hold; the loop itself stays
  // while a connection held elsewhere still needs it.
  impl_->iocOwner->shutdown();
}

void HttpServer::Impl::Accept() {
  acceptor.async_accept(net::make_strand(rt.ioc),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          self->OnAccept(ec, std::move(socket));
                        });
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    retry.expires_after(kAcceptRetry);
    retry.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e) self->Accept();
    });
    return;
  }
  beast::error_code ignored;
  tcp::endpoint ep = socket.remote_endpoint(ignored);
  const std::string addr = PeerAddress(ep).to_string();
  StartSession(shared_from_this(), std::move(socket), PeerText(ep), addr);
  Accept();
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { (void)Shutdown(std::chrono::milliseconds(0)); }

namespace {

Error ListenError(int port, std::string_view op, const beast::error_code& ec) {
  return Errorf("listen tcp :%d: %s: %s", port, op, LowerText(ec.message()));
}

// Binds acceptor to [::] (also taking IPv4) or, on a host without IPv6, to 0.0.0.0.
Error Bind(tcp::acceptor& acceptor, int port) {
  beast::error_code ec;
  using ReusePort = net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  for (tcp protocol : {tcp::v6(), tcp::v4()}) {
    acceptor.open(protocol, ec);
    if (ec) continue;
    if (protocol == tcp::v6()) acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.set_option(ReusePort(true), ec);
    if (ec) return ListenError(port, "setsockopt", ec);
    acceptor.bind(tcp::endpoint(protocol, static_cast<uint16_t>(port)), ec);
    if (ec == net::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available) {
      acceptor.close(ec);
      continue;
    }
    if (ec) return ListenError(port, "bind", ec);
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return ListenError(port, "listen", ec);
    return {};
  }
  return ListenError(port, "socket", ec);
}

}  // namespace

Result<std::shared_ptr<HttpServer>> HttpServer::Listen(HttpRuntime& rt,
                                                       const ServerOptions& options,
                                                       Dispatcher dispatch,
                                                       std::shared_ptr<Logger> log) {
  if (options.port < 0 || options.port > 65535) {
    return Errorf("listen tcp :%d: invalid port", options.port);
  }
  auto impl = std::make_shared<Impl>(rt.impl(), options, std::move(dispatch), std::move(log));
  if (Error e = Bind(impl->acceptor, options.port)) return e;
  beast::error_code ec;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::make_shared<HttpServer>(impl);
}

Error HttpServer::Serve() {
  if (impl_->options.tls) {
    ssl::context ctx(ssl::context::tls_server);
    if (Error e = LoadTls(ctx, impl_->options.certFile, impl_->options.keyFile)) return e;
    impl_->tls.emplace(std::move(ctx));
  }
  net::dispatch(impl_->acceptor.get_executor(), [impl = impl_] { impl->Accept(); });
  return {};
}

Error HttpServer::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    MutexLock lock(impl_->mu);
    if (impl_->shutting && impl_->sessions.empty() && !impl_->acceptor.is_open()) return {};
    impl_->shutting = true;
    for (auto& [id, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(s);
    }
  }
  std::promise<void> closed;
  net::dispatch(impl_->acceptor.get_executor(), [impl = impl_, &closed] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->retry.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& s : live) s->BeginShutdown();
  live.clear();

  UniqueLock lock(impl_->mu);
  const bool answered = impl_->cv.wait_for(
      lock, grace, [this]() REQUIRES(impl_->mu) { return impl_->sessions.empty(); });
  for (auto& [id, w] : impl_->sessions) {
    if (auto s = w.lock()) live.push_back(s);
  }
  lock.unlock();
  for (auto& s : live) s->ForceClose();
  live.clear();
  // WebSockets end with their server: an open one would otherwise hold the server and its
  // handlers (which may hold it in turn) until the process ends. What they were told leaves
  // first, if their peers take it in time.
  for (auto& h : impl_->slots.Holders()) std::static_pointer_cast<ConnHolder>(h)->GoAway();
  if (!impl_->slots.WaitEmptyFor(kWebSocketsEnd)) {
    for (auto& h : impl_->slots.Holders()) h->Evict();
    (void)impl_->slots.WaitEmptyFor(kWebSocketsEnd);
  }
  if (!answered) return Error::New("context deadline exceeded");
  return {};
}

int HttpServer::Port() const { return impl_->port; }

std::string StatusText(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// --- the listener for a service's own port -----------------------------------------------------

struct HttpListener::Impl {
  // Declared first, destroyed last: the server's connections run on it.
  std::unique_ptr<HttpRuntime> rt;
  std::shared_ptr<HttpServer> server;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpListener::~HttpListener() {
  (void)impl_->server->Shutdown(std::chrono::seconds(5));
  impl_->server.reset();
}

Result<std::unique_ptr<HttpListener>> HttpListener::Open(const ListenerOptions& options,
                                                         ExchangeHandler handler) {
  // A SOAP service sees little traffic: one loop thread and a few workers.
  constexpr int kIoThreads = 1;
  constexpr int kWorkers = 4;
  auto impl = std::make_unique<Impl>();
  impl->rt = std::make_unique<HttpRuntime>(kIoThreads, kWorkers);
  ServerOptions so;
  so.port = options.port;
  so.maxConnections = options.maxConnections;
  so.maxLoosePerAddress = options.maxLoosePerAddress;
  so.authTimeout = options.authTimeout;
  size_t cap = options.bodyCap;
  class NullLogger : public Logger {
    void Log(Severity, std::string_view, const std::source_location&) override {}
  };
  std::shared_ptr<Logger> log = options.log ? options.log : std::make_shared<NullLogger>();
  auto server = HttpServer::Listen(
      *impl->rt, so,
      [handler = std::move(handler), cap](const HttpRequest&) {
        RouteAction a;
        a.handler = handler;
        a.bodyCap = cap;
        return a;
      },
      std::move(log));
  if (!server) return server.error();
  impl->server = *server;
  if (Error e = impl->server->Serve()) return e;
  return std::make_unique<HttpListener>(std::move(impl));
}

int HttpListener::Port() const { return impl_->server->Port(); }

}  // namespace hovar::http
