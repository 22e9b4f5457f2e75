// The HTTP layer on Boost.Beast: one strand per connection, asynchronous reads and writes with
// deadlines, blocking handlers on a bounded worker pool, static files streamed in chunks.
#include "components/http/http_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "components/connlimit/connection_slots.h"
#include "components/http/http_files.h"
#include "components/http/http_router.h"
#include "components/http/http_ws.h"
#include "components/http/ws_batch_stream.h"
#include "interfaces/context.h"
#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"

namespace hovar::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// The request line and headers together; a longer head is refused with 431.
constexpr uint32_t kMaxHeaderBytes = 8 * 1024;
// The whole request (head and body) must arrive within this time, as must the next request
// on a kept-alive connection.
constexpr auto kReadTimeout = std::chrono::seconds(5);
// A write that makes no progress for this long drops its connection.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Static files go out in pieces of this size, so a large recording never sits in memory.
constexpr size_t kFileChunk = 64 * 1024;
// Pause before accepting again after accept failed (out of descriptors).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A body left unread is drained for at most this long and this much after the answer, so the
// close does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 64 * 1024 * 1024;
// How long a stopping server waits for its WebSockets to close, before and after it cuts them.
constexpr auto kWebSocketsEnd = std::chrono::seconds(2);
// Requests waiting for a worker beyond this many get 503 at once.
constexpr size_t kMaxQueuedJobs = 2 * kMaxConnections;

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

// A parse error of the request itself, as against the peer going away mid-message.
bool Malformed(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category() &&
         ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A blocking job queue with a fixed number of threads and a bounded backlog.
class WorkerPool {
 public:
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.push_back(StartThread("http-worker", [this] { Run(); }));
    }
  }
  ~WorkerPool() {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Past the backlog's bound: a job owed once per connection (the news of its end), which
  // the connection cap bounds in its turn.
  static constexpr bool kAlways = true;

  // False when the backlog is full (unless always) or the pool stopped.
  bool Submit(std::function<void()> job, bool always = false) {
    {
      MutexLock lock(mu_);
      if (stop_ || (!always && jobs_.size() >= kMaxQueuedJobs)) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        UniqueLock lock(mu_);
        cv_.wait(lock, [this]() REQUIRES(mu_) { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A handler's escape must not cost the pool a worker.
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http worker: %s\n", e.what());
      }
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<Thread> threads_;
};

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

}  // namespace

// --- runtime ---------------------------------------------------------------------------------

namespace {

// An event loop whose handlers can be dropped before the loop itself goes.
class Loop : public net::io_context {
 public:
  using net::io_context::shutdown;
};

}  // namespace

struct HttpRuntime::Impl {
  // Shared with every server, and so with every connection: a WebSocket that someone outside
  // still holds (a live viewer's writer in the mixer) may be let go after the runtime has
  // ended, and its stream then still needs the loop's services.
  std::shared_ptr<Loop> iocOwner = std::make_shared<Loop>();
  net::io_context& ioc = *iocOwner;
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::vector<Thread> ioThreads;
  std::unique_ptr<WorkerPool> pool;
};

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

// --- server ------------------------------------------------------------------------------------

// A connection in the server's slots: kept while it has logged in or its request is in hand.
class ConnHolder : public SlotHolder {
 public:
  virtual const std::string& Peer() const = 0;
  // The server stops: what the connection was told leaves first where it can, then it closes.
  virtual void GoAway() { Evict(); }
};

class SessionBase : public ConnHolder {
 public:
  // Called once shutdown begins: an idle connection closes, a busy one closes after its answer.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  const std::shared_ptr<net::io_context> ioLife;  // first: the loop outlives what runs on it
  HttpRuntime::Impl& rt;
  ServerOptions options;
  Dispatcher dispatch;
  std::shared_ptr<Logger> log;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::optional<ssl::context> tls;
  int port = 0;

  ConnectionSlots slots;

  Mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 0;
  bool shutting GUARDED_BY(mu) = false;

  Impl(HttpRuntime::Impl& r, ServerOptions o, Dispatcher d, std::shared_ptr<Logger> l)
      : ioLife(r.iocOwner),
        rt(r),
        options(std::move(o)),
        dispatch(std::move(d)),
        log(std::move(l)),
        acceptor(net::make_strand(r.ioc)),
        retry(acceptor.get_executor()),
        slots(options.maxConnections, options.maxLoosePerAddress) {}

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);

  // Gives a new connection a slot, pushing out the oldest loose one when a bound is reached;
  // false when every connection is kept.
  bool Admit(const std::string& addr, const std::shared_ptr<ConnHolder>& conn, uint64_t* slot) {
    ConnectionSlots::Admission a = slots.Take(addr, conn);
    for (auto& e : a.evicted) {
      log->Warnf("closing http connection from %s to make room for %s",
                 std::static_pointer_cast<ConnHolder>(e)->Peer(), conn->Peer());
      e->Evict();
    }
    if (!a.id) {
      log->Warnf("refused http connection from %s: %d connections open", conn->Peer(), a.open);
      return false;
    }
    *slot = *a.id;
    return true;
  }
  // Registers a connection for the graceful shutdown; 0 when the server is closing.
  uint64_t Enter(std::weak_ptr<SessionBase> s) {
    MutexLock lock(mu);
    if (shutting) return 0;
    uint64_t id = ++nextId;
    sessions[id] = std::move(s);
    return id;
  }
  void Leave(uint64_t id) {
    {
      MutexLock lock(mu);
      sessions.erase(id);
    }
    cv.notify_all();
  }
  bool Shutting() {
    MutexLock lock(mu);
    return shutting;
  }
};

namespace {

namespace websocket = beast::websocket;

// Whether the kernel holds bytes of fd that the server has not read yet: a request on its way,
// which a crowd of newcomers must not push out before the server has read it. Any thread; a
// descriptor closed meanwhile answers false.
bool InputWaiting(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

template <class Stream>
class WsSessionImpl : public WsSession,
                      public ConnHolder,
                      public std::enable_shared_from_this<WsSessionImpl<Stream>> {
 public:
  // Takes over the connection's slot, which is released when the session ends.
  WsSessionImpl(std::shared_ptr<HttpServer::Impl> srv, uint64_t slot, std::string peer, Stream&& s)
      : srv_(std::move(srv)), peer_(std::move(peer)), slot_(slot), ws_(std::move(s)) {}
  ~WsSessionImpl() override {
    if (slot_ != 0) srv_->slots.Release(slot_);
  }

  // A message before the login is in hand until the handler asks for the next one.
  bool Kept() const override { return authenticated_ || inHand_ || InputWaiting(fd_); }
  void Evict() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->End(); });
  }
  const std::string& Peer() const override { return peer_; }

  // Completes the handshake, then runs handler on a worker. Without a login by loginDue the
  // connection is closed; none: it has logged in already.
  void Accept(http::request<http::empty_body> req, std::shared_ptr<const HttpRequest> r,
              WsHandler handler, std::optional<std::chrono::steady_clock::time_point> loginDue) {
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    pmd.server_no_context_takeover = true;
    pmd.client_no_context_takeover = true;
    ws_.set_option(pmd);
    ws_.read_message_max(kWsReadLimit);
    // One frame per message: fragmenting a video fragment into 4 KiB frames costs a send each.
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                   websocket::stream_base::none(), false});
    // Runs inside this stream's reads, on the strand.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) ws_.next_layer().ForgetLastInput();
    });
    auto self = this->shared_from_this();
    ws_.next_layer().SetOwner(self);
    srv_->slots.Rehold(slot_, self);
    authenticated_ = !loginDue;
    if (loginDue) authTimer_.expires_at(*loginDue);
    if (loginDue)
      authTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
        auto s = weak.lock();
        if (ec || !s || s->authenticated_) return;
        s->late_ = true;
        s->End();
      });
    auto req_ = std::make_shared<http::request<http::empty_body>>(std::move(req));
    ws_.async_accept(*req_, [self, req_, r, handler](beast::error_code ec) {
      if (ec) {
        self->srv_->log->Debugf("failed to accept websocket connection: %s", ec.message());
        return self->End();
      }
      if (!self->Run([self, r, handler] { handler(self, r); })) self->End();
    });
  }

  void AsyncRead(ReadHandler then) override {
    inHand_ = false;
    net::post(ws_.get_executor(), [self = this->shared_from_this(), then = std::move(then)] {
      auto buf = std::make_shared<beast::flat_buffer>();
      self->ws_.async_read(*buf, [self, buf, then](beast::error_code ec, size_t) {
        if (ec) {
          // A failed read ends the connection for good (the peer closed it or it broke).
          self->closeCode_ = self->ws_.reason().code;
          self->End();
          Error e = Error::New(self->late_ ? "no message in time" : ec.message());
          // The end is always handed on, however full the pool: one per connection.
          self->srv_->rt.pool->Submit([then, e, code = self->closeCode_] { then(e, code); },
                                      WorkerPool::kAlways);
          return;
        }
        self->lastBinary_ = self->ws_.got_binary();
        if (!self->authenticated_) self->inHand_ = true;
        auto msg = std::make_shared<std::string>(beast::buffers_to_string(buf->data()));
        if (!self->Run([then, msg] { then(std::move(*msg), 0); })) {
          // An overloaded server drops the connection; its handler still hears of the end.
          self->End();
          self->srv_->rt.pool->Submit([then] { then(Error::New("server busy"), 0); },
                                      WorkerPool::kAlways);
        }
      });
    });
  }

  bool Run(std::function<void()> job) override { return srv_->rt.pool->Submit(std::move(job)); }

  void SetAuthenticated() override {
    authenticated_ = true;
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->authTimer_.cancel(); });
  }

  bool Send(std::string text) override { return Queue({std::move(text), nullptr, false}, false); }
  bool SendBinary(std::string bytes, bool more) override {
    return Queue({std::move(bytes), nullptr, true}, more);
  }
  bool SendShared(SharedBytes bytes, bool more) override {
    return Queue({{}, std::move(bytes), true}, more);
  }
  bool LastReadBinary() const override { return lastBinary_; }

  void Discard(std::function<void()> onEnd) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), onEnd = std::move(onEnd)] {
      self->DiscardNext(std::make_shared<std::function<void()>>(onEnd));
    });
  }

  void SetReadLimit(size_t bytes) override {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), bytes] { self->ws_.read_message_max(bytes); });
  }

  void SetIdleLimit(std::chrono::steady_clock::duration limit) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), limit] {
      self->idleLimit_ = limit;
      self->idleSince_ = std::chrono::steady_clock::now();
      self->ArmIdle();
    });
  }

  void Close(int code, std::string reason) override {
    // An ended connection has nothing to close; its holder may let it go after the loop ended.
    if (ended_) return;
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), code, reason] { self->StartClose(code, reason); });
  }

  // Takes no more messages; those already sent leave, then the connection closes.
  void GoAway() override {
    draining_ = true;
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->CloseIfDrained(); });
  }

 private:
  // One message: its own bytes, or bytes shared with other connections.
  struct Out {
    std::string own;
    SharedBytes shared;
    bool binary;

    const void* Data() const {
      return shared ? static_cast<const void*>(shared->data()) : own.data();
    }
    size_t Size() const { return shared ? shared->size() : own.size(); }
  };

  void StartClose(int code, const std::string& reason) {
    if (ended_ || closing_) return;
    closing_ = true;
    ws_.next_layer().Unhold();
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(kWsSendDeadlineSeconds));
    websocket::close_reason cr;
    cr.code = static_cast<uint16_t>(code);
    cr.reason = reason;
    ws_.async_close(cr, [self = this->shared_from_this()](beast::error_code) { self->End(); });
  }

  void CloseIfDrained() {
    if (!draining_ || batch_ > 0 || !queue_.empty()) return;
    {
      MutexLock lock(inboxMu_);
      if (taking_ || !inbox_.empty()) return;
    }
    StartClose(1001, "going away");
  }

  bool Queue(Out out, bool more) {
    if (ended_ || draining_) return false;
    bool wake = false;
    {
      MutexLock lock(inboxMu_);
      inbox_.push_back(std::move(out));
      // One wake-up takes whatever came meanwhile; a message with more waits for the next.
      wake = !more && !taking_;
      taking_ = taking_ || wake;
    }
    if (wake) net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->Take(); });
    return true;
  }

  void Take() {
    std::deque<Out> in;
    {
      MutexLock lock(inboxMu_);
      in.swap(inbox_);
      taking_ = false;
    }
    if (ended_) return;
    for (Out& out : in) {
      if (queue_.size() >= kWsSendQueue || queuedBytes_ + out.Size() > kWsSendQueueBytes) {
        return End();
      }
      queuedBytes_ += out.Size();
      queue_.push_back(std::move(out));
    }
    if (batch_ == 0) Write();
    CloseIfDrained();
  }

  // Every queued message goes out in one send; the next batch waits until it has left.
  void Write() {
    if (queue_.empty()) return;
    batch_ = queue_.size();
    batchStarted_ = std::chrono::steady_clock::now();
    ArmDeadline();
    ws_.next_layer().Hold();
    WriteOne(0);
  }

  void WriteOne(size_t i) {
    const Out& out = queue_[i];
    ws_.text(!out.binary);
    ws_.compress(!out.binary);
    // The message stays in the queue until its batch has left.
    ws_.next_layer().Lend(out.Data(), out.Size());
    ws_.async_write(net::buffer(out.Data(), out.Size()), [self = this->shared_from_this(), i](
                                                             beast::error_code ec, size_t) {
      self->ws_.next_layer().Lend(nullptr, 0);
      if (ec || self->ended_) return self->End();
      if (i + 1 < self->batch_) return self->WriteOne(i + 1);
      self->ws_.next_layer().Release([self](beast::error_code ec) { self->Sent(ec); });
    });
  }

  void Sent(beast::error_code ec) {
    if (ec) return End();
    for (; batch_ > 0; --batch_) {
      queuedBytes_ -= queue_.front().Size();
      queue_.pop_front();
    }
    if (!ended_) Write();
    CloseIfDrained();
  }

  // A timer of its own: the stream's expiry also arms a read that starts while it is set,
  // which would end a quiet client five seconds later. It is not set again for every batch
  // (25 a second for a viewer): armed for the batch in flight, on firing it ends the session
  // if that batch is late, else waits for the due time of the batch then in flight, if any.
  void ArmDeadline() {
    if (deadlineArmed_) return;
    deadlineArmed_ = true;
    sendTimer_.expires_at(batchStarted_ + kSendDeadline);
    sendTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      self->deadlineArmed_ = false;
      if (ec || self->ended_ || self->batch_ == 0) return;
      if (std::chrono::steady_clock::now() - self->batchStarted_ >= kSendDeadline) {
        return self->End();
      }
      self->ArmDeadline();
    });
  }

  // Fires when the idle limit would run out, and ends the connection if nothing arrived since.
  void ArmIdle() {
    if (idleLimit_ == std::chrono::steady_clock::duration::zero() || ended_) {
      idleTimer_.cancel();
      return;
    }
    const auto last = std::max(ws_.next_layer().LastInput(), idleSince_);
    idleTimer_.expires_at(last + idleLimit_);
    idleTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_ || self->idleLimit_ == std::chrono::steady_clock::duration::zero()) {
        return;
      }
      const auto last = std::max(self->ws_.next_layer().LastInput(), self->idleSince_);
      if (std::chrono::steady_clock::now() - last < self->idleLimit_) return self->ArmIdle();
      self->late_ = true;
      self->End();
    });
  }

  void DiscardNext(std::shared_ptr<std::function<void()>> onEnd) {
    auto buf = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*buf,
                   [self = this->shared_from_this(), buf, onEnd](beast::error_code ec, size_t) {
                     if (!ec) return self->DiscardNext(onEnd);
                     self->closeCode_ = self->ws_.reason().code;
                     self->End();
                     (*onEnd)();
                   });
  }

  void End() {
    ended_ = true;
    authTimer_.cancel();
    idleTimer_.cancel();
    // The batch in flight still uses its messages until its handlers run.
    if (queue_.size() > batch_)
      queue_.erase(queue_.begin() + static_cast<ptrdiff_t>(batch_), queue_.end());
    queuedBytes_ = 0;
    for (const Out& out : queue_) queuedBytes_ += out.Size();
    sendTimer_.cancel();
    fd_ = -1;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Its writer may be held a while longer (the mixer lets it go at its next write), but the
    // connection is gone: the slot is free for a newcomer now.
    if (slot_ != 0) srv_->slots.Release(std::exchange(slot_, 0));
  }

  // Constant after construction.
  const std::shared_ptr<HttpServer::Impl> srv_;
  const std::string peer_;

  uint64_t slot_;  // on the strand; 0 once released

  websocket::stream<WsBatchStream<Stream>> ws_;
  net::steady_timer authTimer_{ws_.get_executor()};  // on the strand: closes one without a login
  std::atomic<bool> authenticated_{false};
  std::atomic<bool> inHand_{false};  // a handler has a message sent before the login
  // The socket's descriptor for Kept; -1 once it is closed.
  std::atomic<int> fd_{beast::get_lowest_layer(ws_).socket().native_handle()};
  bool late_ = false;  // on the strand: closed for want of a login, or of input in time
  net::steady_timer idleTimer_{ws_.get_executor()};  // on the strand: see ArmIdle
  std::chrono::steady_clock::duration idleLimit_{};  // on the strand; zero: none
  std::chrono::steady_clock::time_point idleSince_;  // on the strand: when the limit was set
  Mutex inboxMu_;
  std::deque<Out> inbox_;    // under inboxMu_: sent, not yet taken
  bool taking_ = false;      // under inboxMu_: a Take is posted
  std::deque<Out> queue_;    // on the strand
  size_t queuedBytes_ = 0;   // on the strand
  size_t batch_ = 0;         // on the strand: messages in flight
  bool lastBinary_ = false;  // set on the strand before the message is handed on
  static constexpr std::chrono::seconds kSendDeadline{kWsSendDeadlineSeconds};
  net::steady_timer sendTimer_{ws_.get_executor()};     // on the strand: see ArmDeadline
  bool deadlineArmed_ = false;                          // on the strand: sendTimer_ is waiting
  std::chrono::steady_clock::time_point batchStarted_;  // on the strand: of the batch in flight
  std::atomic<bool> ended_{false};
  std::atomic<bool> draining_{false};  // the server stops: no more messages are taken
  bool closing_ = false;
  int closeCode_ = 0;
};

template <class Stream>
void StartWebSocket(std::shared_ptr<HttpServer::Impl> srv, uint64_t slot, std::string peer,
                    Stream&& stream, http::request<http::empty_body> req,
                    std::shared_ptr<HttpRequest> r, WsHandler handler,
                    std::optional<std::chrono::steady_clock::time_point> loginDue) {
  auto ws = std::make_shared<WsSessionImpl<Stream>>(std::move(srv), slot, std::move(peer),
                                                    std::move(stream));
  ws->Accept(std::move(req), std::move(r), std::move(handler), loginDue);
}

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
  void Evict() override { ForceClose(); }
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
  // A refused connection closes with its session, at once.
  if (tls) {
    auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        shared_from_this(), beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls),
        PeerText(ep));
    if (s->Admit(addr)) s->Start();
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(
        shared_from_this(), beast::tcp_stream(std::move(socket)), PeerText(ep));
    if (s->Admit(addr)) s->Start();
  }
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

namespace {

Error LoadTls(ssl::context& ctx, const std::string& certFile, const std::string& keyFile) {
  // Read first so that a missing file gives the plain reason, not a TLS library code.
  for (const std::string& f : {certFile, keyFile}) {
    if (::access(platform::MapPath(f).c_str(), R_OK) != 0) {
      return Errorf("open %s: %s", f, LowerText(std::strerror(errno)));
    }
  }
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  ctx.use_certificate_chain_file(platform::MapPath(certFile), ec);
  if (!ec) ctx.use_private_key_file(platform::MapPath(keyFile), ssl::context::pem, ec);
  if (ec) return Errorf("tls: failed to load key pair: %s", ec.message());
  return {};
}

}  // namespace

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
