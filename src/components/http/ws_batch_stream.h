// The layer under a WebSocket stream that lets its connection send several messages with one
// system call. A live viewer gets two messages per picture, and on a busy camera each send,
// with the wake-up it causes at the other end, costs more than the bytes it carries.
//
// Every write the WebSocket layer makes (messages, its own control frames, the handshake's
// answer) is taken into this layer's buffer and reported done at once: copied, unless the
// connection lent the bytes (a message it keeps until its batch has left). While the connection
// holds the layer, the buffer only grows; otherwise, and on release, it goes out with one write
// after the one in flight, so the bytes leave in the order they were written. The connection
// learns when everything written so far has left, and keeps its own bound on what it queues:
// this layer never holds more than the messages of one batch and a few control frames.
//
// Once the connection allows it (Direct), a caller on any thread may write framed messages
// straight to the socket with SendNow, as long as nothing of the strand's is gathered or in
// flight: a live viewer's picture then costs one system call on the thread that made it and
// no handler at all. What the socket does not take at once is kept and leaves first, before
// anything written after it; until then every write goes through the strand.
//
// Thread-safety: used only on its connection's strand, except SendNow (any thread). Beast-heavy:
// include from one .cpp file.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "interfaces/thread_annotations.h"

namespace hovar::http {

template <class Next>
class WsBatchStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  // Runs once everything written before it was asked for has left, or the sending failed.
  using Drained = std::function<void(boost::beast::error_code)>;

  template <class... Args>
  explicit WsBatchStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The connection's life: a send in flight keeps it (and so this layer) alive.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // From now until Release, writes gather in the buffer; not once the connection is closing.
  void Hold() { held_ = !closing_; }

  // The connection is closing: what gathered goes now, and later writes at once. Its close
  // frame must not wait behind a batch whose release may never come.
  void Unhold() {
    closing_ = true;
    held_ = false;
    Shut();
    Flush();
  }

  // The handshake is over: SendNow may write to the socket from now until Shut or a close frame.
  // Nothing for a stream that is not a plain socket (TLS records are the strand's to make).
  void Direct() {
    MutexLock lock(wireMu_);
    if (!closing_) wireFd_ = WireFd(next_);
  }

  // SendNow writes nothing more; call before the socket closes, so its descriptor is never
  // written after it may belong to another connection.
  void Shut() {
    MutexLock lock(wireMu_);
    wireFd_ = -1;
  }

  // From now on the strand has bytes to send: SendNow waits for them. The caller serialises
  // this with its own SendNow calls, so that what it queued for the strand leaves first.
  void Claim() {
    MutexLock lock(wireMu_);
    wireBusy_ = true;
  }

  enum class Now { kTaken, kBusy, kFailed };
  // From any thread: whole frames, in order. kTaken: the socket took them, or took part and the
  // rest is kept to leave first (the strand is woken for it). kBusy: nothing was written, the
  // strand has bytes of its own or direct writes are off; queue them for the strand. kFailed:
  // the connection broke.
  Now SendNow(std::span<const boost::asio::const_buffer> frames) {
    MutexLock lock(wireMu_);
    if (wireFd_ < 0 || wireBusy_) return Now::kBusy;
    std::vector<iovec> iov;
    iov.reserve(frames.size());
    size_t total = 0;
    for (const auto& b : frames) {
      iov.push_back({const_cast<void*>(b.data()), b.size()});
      total += b.size();
    }
    // The send never waits: the lock only keeps it apart from the strand's own sends.
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = iov.size();
    ssize_t n;
    do {
      n = ::sendmsg(wireFd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      wireFd_ = -1;
      return Now::kFailed;
    }
    size_t skip = n < 0 ? 0 : static_cast<size_t>(n);
    if (skip == total) return Now::kTaken;
    // A full socket: its peer is slow. The rest is copied once and goes before anything else.
    for (const auto& b : frames) {
      const char* p = static_cast<const char*>(b.data());
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest_.insert(rest_.end(), p + skip, p + b.size());
      skip = 0;
    }
    wireBusy_ = true;
    if (std::shared_ptr<void> owner = owner_.lock()) {
      boost::asio::post(get_executor(), [this, owner] {
        Flush();
        Settle();
      });
    }
    return Now::kTaken;
  }

  // The bytes of the message about to be written: the caller keeps them unchanged until the
  // next Release's done has run, so writes of them are sent from where they are.
  void Lend(const void* data, size_t size) {
    lentBegin_ = static_cast<const char*>(data);
    lentEnd_ = lentBegin_ + size;
  }

  // Bytes the connection framed itself, to leave after everything written before them, as
  // they are: the caller keeps them unchanged until the next Release's done has run.
  void Gather(const void* data, size_t size) {
    Claim();
    pending_.push_back({static_cast<const char*>(data), 0, size});
    if (!held_) Flush();
  }

  // Sends what gathered; done runs once it and everything before it has left: on the completion
  // of that send, or posted when nothing was in flight.
  void Release(Drained done) {
    held_ = false;
    Lend(nullptr, 0);
    WhenDrained(std::move(done));
    Settle();
  }

  // When bytes last arrived from the peer (the layer's creation before any did).
  std::chrono::steady_clock::time_point LastInput() const { return lastInput_; }
  // The bytes last taken held a ping or pong: a client library's keep-alive is no activity.
  void ForgetLastInput() { lastInput_ = priorInput_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    namespace net = boost::asio;
    return net::async_initiate<Handler, void(boost::beast::error_code, size_t)>(
        [this, buffers](auto h) {
          // Completes on the connection's strand, where h runs too.
          next_.async_read_some(
              buffers, [this, h = std::move(h)](boost::beast::error_code ec, size_t n) mutable {
                if (n > 0) {
                  priorInput_ = lastInput_;
                  lastInput_ = std::chrono::steady_clock::now();
                }
                std::move(h)(ec, n);
              });
        },
        handler);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    namespace net = boost::asio;
    const size_t n = net::buffer_size(buffers);
    Claim();
    // Every write of the WebSocket layer begins a frame: after a close frame no message may
    // follow, so none leaves directly either.
    if (n > 0) {
      const net::const_buffer first = *net::buffer_sequence_begin(buffers);
      if (first.size() > 0 && (*static_cast<const unsigned char*>(first.data()) & 0x0f) == 0x8) {
        Shut();
      }
    }
    for (net::const_buffer b : boost::beast::buffers_range_ref(buffers)) {
      const char* p = static_cast<const char*>(b.data());
      if (p >= lentBegin_ && p + b.size() <= lentEnd_) {
        pending_.push_back({p, 0, b.size()});
      } else {
        pending_.push_back({nullptr, pendingBytes_.size(), b.size()});
        pendingBytes_.insert(pendingBytes_.end(), p, p + b.size());
      }
    }
    if (!held_) Flush();
    return net::async_initiate<Handler, void(boost::beast::error_code, size_t)>(
        [this, n](auto h) {
          // A send that failed earlier fails every later write too.
          net::post(get_executor(), boost::beast::bind_front_handler(std::move(h), error_, n));
        },
        handler);
  }

  // The WebSocket layer closes the connection through the layer below, once everything written
  // before has left: the close frame it just wrote may still be in the buffer.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, WsBatchStream& s, Handler&& handler) {
    s.Unhold();
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    s.WhenDrained([&s, role, h](boost::beast::error_code) {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, s.next_, std::move(*h));
    });
  }
  friend void teardown(boost::beast::role_type role, WsBatchStream& s,
                       boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_, ec);
  }

 private:
  void Flush() {
    if (flushing_) return;
    std::vector<char> rest;
    {
      MutexLock lock(wireMu_);
      rest.swap(rest_);
    }
    if (pending_.empty() && rest.empty()) return;
    std::shared_ptr<void> owner = owner_.lock();
    if (!owner || error_) {
      pending_.clear();
      pendingBytes_.clear();
      return;
    }
    flushing_ = true;
    sendingRest_ = std::move(rest);
    sending_.swap(pending_);
    sendingBytes_.swap(pendingBytes_);
    iov_.clear();
    if (!sendingRest_.empty()) iov_.emplace_back(sendingRest_.data(), sendingRest_.size());
    for (const Piece& piece : sending_) {
      iov_.emplace_back(piece.lent ? piece.lent : sendingBytes_.data() + piece.offset, piece.size);
    }
    boost::asio::async_write(next_, iov_,
                             [this, owner = std::move(owner)](boost::beast::error_code ec, size_t) {
                               flushing_ = false;
                               sending_.clear();
                               sendingBytes_.clear();
                               sendingRest_.clear();
                               if (ec) {
                                 error_ = ec;
                                 pending_.clear();
                                 pendingBytes_.clear();
                               }
                               if (!held_) Flush();
                               // Already a handler of its own: no second hop per batch.
                               if (!flushing_) Finish(error_, true);
                               Settle();
                             });
  }

  // Nothing of the strand's is gathered or in flight: SendNow may write again.
  void Settle() {
    if (held_ || flushing_ || !pending_.empty()) return;
    MutexLock lock(wireMu_);
    if (rest_.empty()) wireBusy_ = false;
  }

  // The socket's descriptor where SendNow may write to it directly, else -1.
  static int WireFd(Next& n) {
    if constexpr (requires {
                    { n.socket().native_handle() } -> std::same_as<int>;
                  }) {
      return n.socket().native_handle();
    } else if constexpr (requires {
                           { n.native_handle() } -> std::same_as<int>;
                         }) {
      return n.native_handle();
    } else {
      return -1;
    }
  }

  // done runs (posted) once everything written so far has left.
  void WhenDrained(Drained done) {
    drained_.push_back(std::move(done));
    Flush();
    if (!flushing_) Finish(error_);
  }

  // now: the caller is a completion handler on the strand, where done may run at once.
  void Finish(boost::beast::error_code ec, bool now = false) {
    std::vector<Drained> done;
    done.swap(drained_);
    for (Drained& d : done) {
      if (now) {
        d(ec);
      } else {
        boost::asio::post(get_executor(), [d = std::move(d), ec] { d(ec); });
      }
    }
  }

  // Written bytes: lent ones where they are, others at offset in the batch's own copy.
  struct Piece {
    const char* lent;
    size_t offset;
    size_t size;
  };

  Next next_;
  std::weak_ptr<void> owner_;
  std::vector<Piece> pending_;  // written, waiting for the next send
  std::vector<char> pendingBytes_;
  std::vector<Piece> sending_;  // the send in flight
  std::vector<char> sendingBytes_;
  std::vector<char> sendingRest_;  // a SendNow's rest, first in the send in flight
  std::vector<boost::asio::const_buffer> iov_;
  const char* lentBegin_ = nullptr;
  const char* lentEnd_ = nullptr;
  std::vector<Drained> drained_;
  boost::beast::error_code error_;
  bool held_ = false;
  bool closing_ = false;
  bool flushing_ = false;
  Mutex wireMu_;
  int wireFd_ GUARDED_BY(wireMu_) = -1;         // where SendNow writes; -1: it does not
  bool wireBusy_ GUARDED_BY(wireMu_) = false;   // the strand has bytes gathered or in flight
  std::vector<char> rest_ GUARDED_BY(wireMu_);  // what the socket did not take of a SendNow
  std::chrono::steady_clock::time_point lastInput_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point priorInput_ = lastInput_;
};

}  // namespace hovar::http
