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
// Thread-safety: used only on its connection's strand. Beast-heavy: include from one .cpp file.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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
    Flush();
  }

  // The bytes of the message about to be written: the caller keeps them unchanged until the
  // next Release's done has run, so writes of them are sent from where they are.
  void Lend(const void* data, size_t size) {
    lentBegin_ = static_cast<const char*>(data);
    lentEnd_ = lentBegin_ + size;
  }

  // Sends what gathered; done runs (posted) once it and everything before it has left.
  void Release(Drained done) {
    held_ = false;
    Lend(nullptr, 0);
    WhenDrained(std::move(done));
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
    if (flushing_ || pending_.empty()) return;
    std::shared_ptr<void> owner = owner_.lock();
    if (!owner || error_) {
      pending_.clear();
      pendingBytes_.clear();
      return;
    }
    flushing_ = true;
    sending_.swap(pending_);
    sendingBytes_.swap(pendingBytes_);
    iov_.clear();
    for (const Piece& piece : sending_) {
      iov_.emplace_back(piece.lent ? piece.lent : sendingBytes_.data() + piece.offset, piece.size);
    }
    boost::asio::async_write(next_, iov_,
                             [this, owner = std::move(owner)](boost::beast::error_code ec, size_t) {
                               flushing_ = false;
                               sending_.clear();
                               sendingBytes_.clear();
                               if (ec) {
                                 error_ = ec;
                                 pending_.clear();
                                 pendingBytes_.clear();
                               }
                               if (!held_) Flush();
                               if (!flushing_) Finish(error_);
                             });
  }

  // done runs (posted) once everything written so far has left.
  void WhenDrained(Drained done) {
    drained_.push_back(std::move(done));
    Flush();
    if (!flushing_) Finish(error_);
  }

  void Finish(boost::beast::error_code ec) {
    std::vector<Drained> done;
    done.swap(drained_);
    for (Drained& d : done) {
      boost::asio::post(get_executor(), [d = std::move(d), ec] { d(ec); });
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
  std::vector<boost::asio::const_buffer> iov_;
  const char* lentBegin_ = nullptr;
  const char* lentEnd_ = nullptr;
  std::vector<Drained> drained_;
  boost::beast::error_code error_;
  bool held_ = false;
  bool closing_ = false;
  bool flushing_ = false;
  std::chrono::steady_clock::time_point lastInput_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point priorInput_ = lastInput_;
};

}  // namespace hovar::http
