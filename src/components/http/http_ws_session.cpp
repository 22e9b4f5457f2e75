// One upgraded WebSocket connection on Boost.Beast: read on its strand, handled on the worker
// pool, sent in batches through WsBatchStream or, a binary group, straight from the sender.
#include "components/http/http_ws_session.h"

#include <algorithm>
#include <array>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "components/http/http_ws.h"
#include "components/http/ws_batch_stream.h"
#include "interfaces/thread_annotations.h"

namespace hovar::http {

namespace {

namespace websocket = beast::websocket;

// The longest header of a frame the server sends (it masks nothing).
constexpr size_t kMaxFrameHead = 10;

// The header of one final, uncompressed binary frame of size bytes from the server, as the
// library writes it: the length in the shortest of its three forms. Its size.
size_t BinaryFrameHead(size_t size, std::array<uint8_t, kMaxFrameHead>& head) {
  head[0] = 0x82;  // FIN, binary
  if (size < 126) {
    head[1] = static_cast<uint8_t>(size);
    return 2;
  }
  if (size <= 0xffff) {
    head[1] = 126;
    head[2] = static_cast<uint8_t>(size >> 8);
    head[3] = static_cast<uint8_t>(size);
    return 4;
  }
  head[1] = 127;
  for (size_t k = 0; k < 8; ++k) head[2 + k] = static_cast<uint8_t>(uint64_t{size} >> (56 - 8 * k));
  return kMaxFrameHead;
}

template <class Stream>
class WsSessionImpl : public WsSession,
                      public ConnHolder,
                      public std::enable_shared_from_this<WsSessionImpl<Stream>> {
  using Layer = WsBatchStream<Stream>;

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
      // From here on a message may leave on the thread that sends it.
      if (!self->ended_) self->ws_.next_layer().Direct();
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
    // A binary message's frame header, made here when its batch goes out.
    std::array<uint8_t, kMaxFrameHead> head{};
    size_t headSize = 0;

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
      // The last message of a group, with nothing before it waiting for the strand: the group
      // leaves here, with one send and no handler, when the socket is free.
      if (!more && !taking_ && out.binary) {
        switch (SendNowLocked(out)) {
          case Layer::Now::kTaken:
            return true;
          case Layer::Now::kFailed:
            Evict();
            return false;
          case Layer::Now::kBusy:
            break;
        }
      }
      inbox_.push_back(std::move(out));
      // One wake-up takes whatever came meanwhile; a message with more waits for the next.
      wake = !more && !taking_;
      taking_ = taking_ || wake;
    }
    if (wake) net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->Take(); });
    return true;
  }

  // Frames the inbox's messages (binary ones of the same group) and out, and writes them
  // straight to the socket if nothing of the strand's is on its way.
  typename Layer::Now SendNowLocked(const Out& out) REQUIRES(inboxMu_) {
    const size_t n = inbox_.size() + 1;
    std::vector<std::array<uint8_t, kMaxFrameHead>> heads(n);
    std::vector<net::const_buffer> frames;
    frames.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
      const Out& m = i < inbox_.size() ? inbox_[i] : out;
      if (!m.binary) return Layer::Now::kBusy;
      frames.emplace_back(heads[i].data(), BinaryFrameHead(m.Size(), heads[i]));
      frames.emplace_back(m.Data(), m.Size());
    }
    const typename Layer::Now now = ws_.next_layer().SendNow(frames);
    if (now == Layer::Now::kTaken) inbox_.clear();
    return now;
  }

  void Take() {
    std::deque<Out> in;
    {
      MutexLock lock(inboxMu_);
      in.swap(inbox_);
      taking_ = false;
      // What the strand now sends goes before any message sent after this.
      if (!in.empty()) ws_.next_layer().Claim();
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
    if (queue_.empty() || closing_) return;
    batch_ = queue_.size();
    batchStarted_ = std::chrono::steady_clock::now();
    ArmDeadline();
    ws_.next_layer().Hold();
    WriteFrom(0);
  }

  // Binary messages (a live viewer's fragments) are framed here, with no handler of their own:
  // the library's handlers for each message cost more than the bytes of a picture. A text
  // message, which may be compressed, goes through the library, and the batch goes on once it
  // has. The messages stay in the queue until their batch has left.
  void WriteFrom(size_t i) {
    for (; i < batch_ && queue_[i].binary; ++i) {
      // Nothing after a close frame: the peer's close is answered by the library at once, and
      // ours may have followed a text message.
      if (closing_) break;
      if (!ws_.is_open()) return End();
      Out& out = queue_[i];
      out.headSize = BinaryFrameHead(out.Size(), out.head);
      ws_.next_layer().Gather(out.head.data(), out.headSize);
      ws_.next_layer().Gather(out.Data(), out.Size());
    }
    if (i == batch_ || closing_) {
      return ws_.next_layer().Release(
          [self = this->shared_from_this()](beast::error_code ec) { self->Sent(ec); });
    }
    const Out& out = queue_[i];
    ws_.text(true);
    ws_.compress(true);
    ws_.next_layer().Lend(out.Data(), out.Size());
    ws_.async_write(net::buffer(out.Data(), out.Size()),
                    [self = this->shared_from_this(), i](beast::error_code ec, size_t) {
                      self->ws_.next_layer().Lend(nullptr, 0);
                      if (ec || self->ended_) return self->End();
                      self->WriteFrom(i + 1);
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
    ws_.next_layer().Shut();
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
  std::deque<Out> inbox_ GUARDED_BY(inboxMu_);  // sent, not yet taken
  bool taking_ GUARDED_BY(inboxMu_) = false;    // a Take is posted
  std::deque<Out> queue_;                       // on the strand
  size_t queuedBytes_ = 0;                      // on the strand
  size_t batch_ = 0;                            // on the strand: messages in flight
  bool lastBinary_ = false;                     // set on the strand before the message is handed on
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
void Start(std::shared_ptr<HttpServer::Impl> srv, uint64_t slot, std::string peer, Stream&& stream,
           http::request<http::empty_body> req, std::shared_ptr<HttpRequest> r, WsHandler handler,
           std::optional<std::chrono::steady_clock::time_point> loginDue) {
  auto ws = std::make_shared<WsSessionImpl<Stream>>(std::move(srv), slot, std::move(peer),
                                                    std::move(stream));
  ws->Accept(std::move(req), std::move(r), std::move(handler), loginDue);
}

}  // namespace

void StartWebSocket(std::shared_ptr<HttpServer::Impl> srv, uint64_t slot, std::string peer,
                    beast::tcp_stream&& stream, http::request<http::empty_body> req,
                    std::shared_ptr<HttpRequest> r, WsHandler handler,
                    std::optional<std::chrono::steady_clock::time_point> loginDue) {
  Start(std::move(srv), slot, std::move(peer), std::move(stream), std::move(req), std::move(r),
        std::move(handler), loginDue);
}

void StartWebSocket(std::shared_ptr<HttpServer::Impl> srv, uint64_t slot, std::string peer,
                    TlsStream&& stream, http::request<http::empty_body> req,
                    std::shared_ptr<HttpRequest> r, WsHandler handler,
                    std::optional<std::chrono::steady_clock::time_point> loginDue) {
  Start(std::move(srv), slot, std::move(peer), std::move(stream), std::move(req), std::move(r),
        std::move(handler), loginDue);
}

}  // namespace hovar::http
