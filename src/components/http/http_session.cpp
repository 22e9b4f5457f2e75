// One HTTP connection on Boost.Beast: one strand per connection, asynchronous reads and writes
// with deadlines, blocking handlers on the bounded worker pool, static files streamed in chunks.
#include "components/http/http_session.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <ctime>
#include <utility>

#include "components/http/http_files.h"
#include "components/http/http_router.h"
#include "components/http/http_ws_session.h"

namespace hovar::http {

namespace {

namespace websocket = beast::websocket;

// The request line and headers together; a longer head is refused with 431.
constexpr uint32_t kMaxHeaderBytes = 8 * 1024;
// The whole request (head and body) must arrive within this time, as must the next request
// on a kept-alive connection.
constexpr auto kReadTimeout = std::chrono::seconds(5);
// A write that makes no progress for this long drops its connection.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Static files go out in pieces of this size, so a large recording never sits in memory.
constexpr size_t kFileChunk = 64 * 1024;
// A body left unread is drained for at most this long and this much after the answer, so the
// close does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 64 * 1024 * 1024;

// A parse error of the request itself, as against the peer going away mid-message.
bool Malformed(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category() &&
         ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

// Collects a handler's answer; the connection sends it once the handler has returned.
class BufferedWriter : public HttpResponseWriter {
 public:
  void SetHeader(std::string name, std::string value) override {
    if (status_ != 0) return;
    for (auto& [k, v] : headers_) {
      if (beast::iequals(k, name)) {
        v = std::move(value);
        return;
      }
    }
    headers_.emplace_back(std::move(name), std::move(value));
  }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  void SetAuthenticated() override { authenticated_ = true; }
  bool authenticated() const { return authenticated_; }

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  std::string& body() { return body_; }

 private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool authenticated_ = false;
};

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<HttpServer::Impl> srv, Stream stream, std::string peer)
      : srv_(std::move(srv)), stream_(std::move(stream)), peer_(std::move(peer)) {}

  ~Session() override {
    if (id_ != 0) srv_->Leave(id_);
    if (slot_ != 0) srv_->slots.Release(slot_);
  }

  // Takes a slot for the connection from addr; false when it must be closed at once.
  bool Admit(const std::string& addr) {
    if (!srv_->Admit(addr, this->shared_from_this(), &slot_)) return false;
    id_ = srv_->Enter(this->weak_from_this());
    return id_ != 0;
  }

  bool Kept() const override { return authenticated_ || busy_ || InputWaiting(fd_); }
  // Pushed out to make room. The decision was taken on another thread, and a request may have
  // come in hand since: that one is answered first (its head may be out already), then the
  // connection closes.
  void Evict() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->busy_) return self->Close();
      self->closeAfter_ = true;
    });
  }
  const std::string& Peer() const override { return peer_; }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      self->authTimer_.expires_at(self->acceptedAt_ + self->srv_->options.authTimeout);
      self->authTimer_.async_wait([weak = self->weak_from_this()](beast::error_code ec) {
        auto s = weak.lock();
        if (ec || !s || s->authenticated_) return;
        s->authExpired_ = true;
        if (s->idle_) s->Close();
      });
      if constexpr (kTls) {
        beast::get_lowest_layer(self->stream_).expires_after(kReadTimeout);
        self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
          if (self->Ended(ec)) return;
          self->DoRead();
        });
      } else {
        self->DoRead();
      }
    });
  }

  void BeginShutdown() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->closeAfter_ = true;
      if (self->idle_) self->Close();
    });
  }

  void ForceClose() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // Whether the connection may take another request after this answer.
  bool KeepOpen() const {
    return keepAlive_ && !closeAfter_ && !(authExpired_ && !authenticated_) && !srv_->Shutting();
  }

  void DoRead() {
    if (closeAfter_ || (authExpired_ && !authenticated_)) return Close();
    // A request already read behind the last one (pipelined) is in hand too.
    busy_ = buffer_.size() > 0;
    idle_ = true;
    headRequest_ = false;
    head_.emplace();
    head_->header_limit(kMaxHeaderBytes);
    // The route's cap applies once the route is known; the head alone is never refused for it.
    head_->body_limit(boost::none);
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_read_header(
        stream_, buffer_, *head_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    if (closed_) return;
    // In hand from its head until its answer has left: neither eviction nor a crowd of
    // newcomers cuts an answer short, a file being sent included.
    busy_ = true;
    if (ec == http::error::header_limit) {
      closeAfter_ = true;
      return SendPlain(431, "431 Request Header Fields Too Large");
    }
    if (Malformed(ec)) return BadRequest();
    if (ec) return Close();
    const auto& h = head_->get();
    headRequest_ = h.method() == http::verb::head;
    keepAlive_ = h.keep_alive();
    auto req = std::make_shared<HttpRequest>();
    req->method = std::string(h.method_string());
    req->target = std::string(h.target());
    for (const auto& f : h) req->headers.emplace_back(f.name_string(), f.value());
    req->peer = peer_;
    req->tls = kTls;

    RouteAction action;
    try {
      action = srv_->dispatch(*req);
    } catch (const std::exception& e) {
      srv_->log->Errorf("http dispatch: %s", e.what());
      return SendPlain(500, "500 Internal Server Error");
    }
    switch (action.kind) {
      case RouteAction::Kind::kExchange:
        return ReadBody(std::move(req), std::move(action));
      case RouteAction::Kind::kFiles:
        if (HasBody()) {
          // An unread body would be taken for the next request.
          closeAfter_ = true;
        }
        if (action.guard) return RunGuard(std::move(req), std::move(action));
        return ServeFiles(action, *req);
      case RouteAction::Kind::kWebSocket:
        return Upgrade(std::move(req), std::move(action));
    }
  }

  bool HasBody() const { return head_->chunked() || head_->content_length().value_or(0) > 0; }

  void ReadBody(std::shared_ptr<HttpRequest> req, RouteAction action) {
    if (!HasBody()) return RunExchange(std::move(req), std::move(action.handler));
    if (head_->content_length() && *head_->content_length() > action.bodyCap) {
      // Not read at all: the connection closes after the answer instead.
      req->body_over_cap = true;
      closeAfter_ = true;
      return RunExchange(std::move(req), std::move(action.handler));
    }
    body_.emplace(std::move(*head_));
    body_->body_limit(action.bodyCap);
    auto read = [self = this->shared_from_this(), req, handler = action.handler]() {
      http::async_read(self->stream_, self->buffer_, *self->body_,
                       [self, req, handler](beast::error_code ec, size_t) {
                         if (self->closed_) return;
                         if (ec == http::error::body_limit) {
                           req->body_over_cap = true;
                           self->closeAfter_ = true;
                         } else if (Malformed(ec)) {
                           self->body_.reset();
                           return self->BadRequest();
                         } else if (ec) {
                           return self->Close();
                         }
                         req->body = std::move(self->body_->get().body());
                         self->body_.reset();
                         self->RunExchange(req, handler);
                       });
    };
    if (beast::iequals(body_->get()[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
      net::async_write(stream_, net::buffer(kContinue),
                       [self = this->shared_from_this(), read](beast::error_code ec, size_t) {
                         if (self->Ended(ec)) return;
                         beast::get_lowest_layer(self->stream_).expires_after(kReadTimeout);
                         read();
                       });
      return;
    }
    read();
  }

  // Runs handler on a worker, then sends what it wrote.
  void RunExchange(std::shared_ptr<HttpRequest> req, ExchangeHandler handler) {
    beast::get_lowest_layer(stream_).expires_never();
    auto w = std::make_shared<BufferedWriter>();
    bool queued = srv_->rt.pool->Submit([self = this->shared_from_this(), w, req, handler] {
      try {
        handler(w, req);
      } catch (const std::exception& e) {
        self->srv_->log->Errorf("http handler: %s", e.what());
        w->WriteHeader(500);
      }
      net::post(self->stream_.get_executor(), [self, w] {
        self->HandlerDone(*w);
        if (!self->closed_) self->SendBuffered(*w);
      });
    });
    if (!queued) SendPlain(503, "503 Service Unavailable");
  }

  void RunGuard(std::shared_ptr<HttpRequest> req, RouteAction action) {
    beast::get_lowest_layer(stream_).expires_never();
    auto w = std::make_shared<BufferedWriter>();
    auto a = std::make_shared<RouteAction>(std::move(action));
    bool queued = srv_->rt.pool->Submit([self = this->shared_from_this(), w, req, a] {
      bool pass = false;
      try {
        pass = a->guard(*w, *req);
      } catch (const std::exception& e) {
        self->srv_->log->Errorf("http handler: %s", e.what());
        w->WriteHeader(500);
      }
      net::post(self->stream_.get_executor(), [self, w, req, a, pass] {
        self->HandlerDone(*w);
        if (self->closed_) return;
        if (pass) return self->ServeFiles(*a, *req);
        self->SendBuffered(*w);
      });
    });
    if (!queued) SendPlain(503, "503 Service Unavailable");
  }

  void HandlerDone(const BufferedWriter& w) {
    if (w.authenticated()) authenticated_ = true;
  }

  // A request that cannot be read to its end: the client hears why, then the connection
  // closes, as nothing after the fault can be told apart from a next request.
  void BadRequest() {
    closeAfter_ = true;
    SendPlain(400, "400 Bad Request");
  }

  void SendPlain(int status, std::string_view text) {
    BufferedWriter w;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    w.Write(text);
    w.Write("\n");
    SendBuffered(w);
  }

  void SendBuffered(BufferedWriter& w) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<unsigned>(w.status()));
    res->version(11);
    for (const auto& [k, v] : w.headers()) res->set(k, v);
    if (!res->has_content_length() && res->find(http::field::content_type) == res->end() &&
        !w.body().empty()) {
      res->set(http::field::content_type, "text/plain; charset=utf-8");
    }
    res->set(http::field::date, HttpDate(std::chrono::system_clock::to_time_t(platform::Now())));
    const size_t size = w.body().size();
    res->body() = std::move(w.body());
    if (headRequest_) res->body().clear();
    const int status = w.status();
    if (status != 304 && status != 204 && !(status >= 100 && status < 200)) {
      res->content_length(size);
    } else {
      res->body().clear();
    }
    Send(res);
  }

  template <class Message>
  void Send(std::shared_ptr<Message> res) {
    res->keep_alive(KeepOpen());
    beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                        if (self->Ended(ec)) return;
                        self->AfterResponse(res->keep_alive());
                      });
  }

  void AfterResponse(bool keepAlive) {
    if (!keepAlive) return GracefulClose();
    DoRead();
  }

  // --- static files ---

  void ServeFiles(const RouteAction& a, const HttpRequest& req) {
    FileAnswer ans = OpenFileAnswer(a.root, a.relPath, req);
    if (!ans.file) {
      BufferedWriter w;
      for (auto& [k, v] : ans.headers) w.SetHeader(k, v);
      w.WriteHeader(ans.status);
      w.Write(ans.body);
      return SendBuffered(w);
    }
    file_ = std::move(ans.file);
    fileOffset_ = ans.offset;
    fileLeft_ = ans.length;
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->result(static_cast<unsigned>(ans.status));
    res->version(11);
    for (const auto& [k, v] : ans.headers) res->set(k, v);
    res->set(http::field::date, HttpDate(std::chrono::system_clock::to_time_t(platform::Now())));
    res->content_length(ans.length);
    res->keep_alive(KeepOpen());
    if (headRequest_) fileLeft_ = 0;
    beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
    // The serializer stays alive with the message until the header is out.
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    http::async_write_header(
        stream_, *sr, [self = this->shared_from_this(), res, sr](beast::error_code ec, size_t) {
          if (self->Ended(ec)) return;
          self->SendFileChunk(res->keep_alive());
        });
  }

  void SendFileChunk(bool keepAlive) {
    if (fileLeft_ == 0) {
      file_.reset();
      return AfterResponse(keepAlive);
    }
    chunk_.resize(static_cast<size_t>(std::min<uint64_t>(kFileChunk, fileLeft_)));
    ssize_t n = ::pread(file_->fd, chunk_.data(), chunk_.size(), static_cast<off_t>(fileOffset_));
    if (n <= 0) return Close();  // the file shrank: the promised length cannot be kept
    chunk_.resize(static_cast<size_t>(n));
    fileOffset_ += static_cast<uint64_t>(n);
    fileLeft_ -= static_cast<uint64_t>(n);
    beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
    net::async_write(stream_, net::buffer(chunk_),
                     [self = this->shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                       if (self->Ended(ec)) return;
                       self->SendFileChunk(keepAlive);
                     });
  }

  // --- WebSocket ---

  void Upgrade(std::shared_ptr<HttpRequest> req, RouteAction action) {
    if (!websocket::is_upgrade(head_->get())) {
      closeAfter_ = true;
      return SendPlain(400, "400 Bad Request");
    }
    if (!OriginAllowed(*req, action.devOrigin)) {
      closeAfter_ = true;
      return SendPlain(403, "403 Forbidden");
    }
    beast::get_lowest_layer(stream_).expires_never();
    // From here the connection belongs to its WebSocket handler, not to this server's shutdown;
    // it keeps its slot, and the time it has left to log in.
    srv_->Leave(id_);
    id_ = 0;
    const uint64_t slot = std::exchange(slot_, 0);
    std::optional<std::chrono::steady_clock::time_point> loginDue;
    if (!authenticated_) loginDue = acceptedAt_ + srv_->options.authTimeout;
    authTimer_.cancel();
    fd_ = -1;
    StartWebSocket(srv_, slot, peer_, std::move(stream_), head_->release(), std::move(req),
                   std::move(action.ws), loginDue);
  }

  // --- closing ---

  // Ends the connection once its last answer has left, as HTTP servers do: the sending side is
  // shut (over TLS after our close_notify), then what the client still sends (a body the answer
  // made moot, a pipelined request, its own close_notify) is read and dropped until it closes,
  // for a bounded time and amount. A close with input unread resets the connection, and the
  // reset can destroy the answer before the client has read it.
  void GracefulClose() {
    busy_ = false;  // the answer has left
    lingerUntil_ = std::chrono::steady_clock::now() + kLingerTime;
    if constexpr (kTls) {
      // Our close_notify goes out; the peer's is not waited for but drained with the rest,
      // since a client still sending a body would answer it only after that body.
      SSL* ssl = stream_.native_handle();
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      beast::get_lowest_layer(stream_).expires_at(lingerUntil_);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code ec) {
        if (self->Ended(ec)) return;
        self->Linger(0);
      });
    } else {
      Linger(0);
    }
  }

  // Shuts the sending side, then reads and drops what the client still sends, then closes.
  void Linger(size_t drained) {
    auto& lowest = beast::get_lowest_layer(stream_);
    if (drained == 0) {
      beast::error_code ec;
      lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    if (drained > kLingerBytes) return Close();
    chunk_.resize(kFileChunk);
    lowest.expires_at(lingerUntil_);
    // Below TLS: after the close_notify nothing more is decrypted.
    lowest.async_read_some(net::buffer(chunk_), [self = this->shared_from_this(), drained](
                                                    beast::error_code ec, size_t n) {
      if (self->Ended(ec)) return;
      self->Linger(drained + n);
    });
  }

  // Every completion checks this first: one that was queued before a close (by eviction or
  // a stopping server, posted from another thread) finds the connection's state gone.
  bool Ended(const beast::error_code& ec) {
    if (ec || closed_) Close();
    return closed_;
  }

  void Close() {
    closed_ = true;
    fd_ = -1;
    busy_ = false;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
    authTimer_.cancel();
    file_.reset();
    fileLeft_ = 0;
    // The connection is gone: its slot is free for a newcomer now, not once the last
    // handler that still holds it has run.
    if (slot_ != 0) srv_->slots.Release(std::exchange(slot_, 0));
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  uint64_t id_ = 0;    // in the server's table for shutdown; 0 once upgraded
  uint64_t slot_ = 0;  // in the server's slots; 0 once handed to the WebSocket
  Stream stream_;
  // The socket's descriptor for Kept; -1 once it is closed or handed to a WebSocket.
  std::atomic<int> fd_{beast::get_lowest_layer(stream_).socket().native_handle()};
  std::string peer_;
  const std::chrono::steady_clock::time_point acceptedAt_ = std::chrono::steady_clock::now();
  net::steady_timer authTimer_{stream_.get_executor()};  // closes a connection without a login
  bool authExpired_ = false;                             // its time is up; no further request
  std::atomic<bool> authenticated_{false};               // a request passed authentication
  std::atomic<bool> busy_{false};                        // a request is in hand (see OnHeader)
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  bool idle_ = false;    // waiting for the next request
  bool closed_ = false;  // Close has run: completions still queued do nothing
  std::chrono::steady_clock::time_point lingerUntil_;  // see GracefulClose
  bool closeAfter_ = false;                            // close once the current answer is out
  bool keepAlive_ = false;
  bool headRequest_ = false;
  std::unique_ptr<OpenFile> file_;
  uint64_t fileOffset_ = 0;
  uint64_t fileLeft_ = 0;
  std::string chunk_;
};

}  // namespace

void StartSession(const std::shared_ptr<HttpServer::Impl>& srv, tcp::socket socket,
                  std::string peer, const std::string& addr) {
  // A refused connection closes with its session, at once.
  if (srv->tls) {
    auto s = std::make_shared<Session<TlsStream>>(srv, TlsStream(std::move(socket), *srv->tls),
                                                  std::move(peer));
    if (s->Admit(addr)) s->Start();
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(srv, beast::tcp_stream(std::move(socket)),
                                                          std::move(peer));
    if (s->Admit(addr)) s->Start();
  }
}

}  // namespace hovar::http
