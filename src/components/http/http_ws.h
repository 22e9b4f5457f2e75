// One upgraded WebSocket connection, behind a library-free interface. It has no thread of its
// own: it is read on the server's event loop and what it reads is handled on the server's
// bounded worker pool, as requests are. Any thread may send: messages go through a bounded
// queue, what has gathered leaving in one send while the next waits, so a slow client loses only
// its own connection. A binary message that ends its group (more false) leaves at once instead,
// with the group in one send on the sending thread, while nothing waits before it.
//
// The connection keeps the slot it had as an HTTP connection, and the same rule: until its peer
// has named a valid login (SetAuthenticated) it may be closed to make room, and it is closed
// once its time to log in is up.
//
// Thread-safety: AsyncRead, LastReadBinary and Discard from one thread at a time (the handler's
// chain of reads); the rest from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "interfaces/error.h"
#include "interfaces/shared_bytes.h"

namespace hovar::http {

// Messages accepted before anything raises the limit.
inline constexpr size_t kWsReadLimit = 32768;
// Messages accepted once a firmware upload has started on the connection.
inline constexpr size_t kWsUploadReadLimit = 1048576;
// Messages waiting to be sent; a fuller queue closes the connection.
inline constexpr size_t kWsSendQueue = 64;
// Bytes waiting to be sent; more close the connection (a live viewer that stopped reading).
inline constexpr size_t kWsSendQueueBytes = 4 << 20;
// A send that makes no progress for this long closes the connection.
inline constexpr int kWsSendDeadlineSeconds = 5;

class WsSession {
 public:
  // The next whole message (text or binary), or once the connection has ended an error with the
  // peer's close code (0 when it sent none).
  using ReadHandler = std::function<void(Result<std::string> msg, int closeCode)>;

  virtual ~WsSession() = default;
  // Reads the next message and runs then with it on a worker; then runs exactly once. The next
  // message is not read before the next AsyncRead; a connection with neither a read nor Discard
  // pending ends once its queued messages have left.
  virtual void AsyncRead(ReadHandler then) = 0;
  // Runs job on a worker of the server's pool; false when its backlog is full.
  virtual bool Run(std::function<void()> job) = 0;
  // The peer has named a valid login: the connection keeps its slot and its time limit ends.
  virtual void SetAuthenticated() = 0;
  // Queues one text message; false when the connection has ended or its queue was full (the
  // connection is then closed).
  virtual bool Send(std::string text) = 0;
  // The same for one binary message, sent uncompressed (media does not deflate). With more,
  // the caller sends the next message at once: both then leave with one send.
  virtual bool SendBinary(std::string bytes, bool more) = 0;
  // The same for bytes (never null) that other connections may send too: the connection keeps
  // them by reference until they have left, and never copies them.
  virtual bool SendShared(SharedBytes bytes, bool more) = 0;
  // Whether the message the last Read returned came as binary.
  virtual bool LastReadBinary() const = 0;
  // Stops handing messages out: from now on they are read and dropped, and onEnd runs once
  // (on the connection's I/O thread) when the connection ends. Read must not be called after.
  virtual void Discard(std::function<void()> onEnd) = 0;
  virtual void SetReadLimit(size_t bytes) = 0;
  // Closes the connection once nothing has arrived from the peer for limit (counted from this
  // call at the earliest); zero lifts it. The pending read then ends with an error.
  virtual void SetIdleLimit(std::chrono::steady_clock::duration limit) = 0;
  // Sends a close frame with code and reason and ends the connection.
  virtual void Close(int code, std::string reason) = 0;
};

}  // namespace hovar::http
