// One upgraded WebSocket connection, behind a library-free interface. The connection's handler
// thread reads with blocking calls; any thread may send: messages go through a bounded queue,
// what has gathered leaving in one send while the next waits, so a slow client loses only its
// own connection.
//
// Thread-safety: Read, LastReadBinary and Discard from one thread at a time; Send, SendBinary,
// SetReadLimit and Close from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "interfaces/error.h"

namespace hovar::httpd {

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
// The first message (the session id) must arrive this soon after the upgrade.
inline constexpr auto kWsFirstMessageLimit = std::chrono::seconds(30);

class WsSession {
 public:
  virtual ~WsSession() = default;
  // The next whole message (text or binary). Once the connection has ended: an error, with the
  // peer's close code in closeCode (0 when it sent none). With a limit above zero, a message
  // that has not arrived within it ends the connection.
  virtual Result<std::string> Read(
      int* closeCode, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) = 0;
  // Queues one text message; false when the connection has ended or its queue was full (the
  // connection is then closed).
  virtual bool Send(std::string text) = 0;
  // The same for one binary message, sent uncompressed (media does not deflate). With more,
  // the caller sends the next message at once: both then leave with one send.
  virtual bool SendBinary(std::string bytes, bool more) = 0;
  // Whether the message the last Read returned came as binary.
  virtual bool LastReadBinary() const = 0;
  // Stops handing messages out: from now on they are read and dropped, and onEnd runs once
  // (on the connection's I/O thread) when the connection ends. Read must not be called after.
  virtual void Discard(std::function<void()> onEnd) = 0;
  virtual void SetReadLimit(size_t bytes) = 0;
  // Sends a close frame with code and reason and ends the connection.
  virtual void Close(int code, std::string reason) = 0;
};

}  // namespace hovar::httpd
