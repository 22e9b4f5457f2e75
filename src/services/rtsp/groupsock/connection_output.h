// The sending side of one RTSP connection. Replies and interleaved RTP
// frames share the socket and one bounded queue, so a frame and a reply never
// interleave and a slow client only ever hurts itself: the threads that feed
// the streams never block here. They write straight to the socket while
// nothing is queued; what the socket does not take waits in the queue, which
// the connection's own thread drains when the socket is writable. Over the
// bound, whole frames are dropped; the connection's thread ends a connection
// whose queue makes no progress for a while (StalledFor).
//
// Replies are never dropped, but they count against the same bound, and a
// client that lets more than kMaxQueuedReplyBytes of them pile up is read no
// further until it takes them (RepliesBackloggedFor): pipelined requests
// from a client that never reads cannot grow the queue without limit.
//
// Thread-safety: SendPackets from any thread; the rest from the connection's
// thread, except Shutdown (any thread). The object owns the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/thread_annotations.h"

namespace hovar::rtsp {

// Enough for a couple of large key frames; a client further behind loses frames.
inline constexpr size_t kMaxQueuedBytes = 512 * 1024;
// Queued replies beyond this stop the reading of requests on the connection.
inline constexpr size_t kMaxQueuedReplyBytes = 64 * 1024;

class ConnectionOutput {
 public:
  // Takes fd, a connected non-blocking TCP socket.
  static Result<std::shared_ptr<ConnectionOutput>> New(int fd, size_t maxQueued = kMaxQueuedBytes);
  ~ConnectionOutput();
  ConnectionOutput(const ConnectionOutput&) = delete;
  ConnectionOutput& operator=(const ConnectionOutput&) = delete;

  // Each packet as one interleaved frame on channel, all or none of them
  // queued. False once the connection is closed or broken; a dropped batch
  // still counts as sent (the client is there, only behind).
  bool SendPackets(uint8_t channel, std::span<const std::span<const uint8_t>> packets);
  // A reply: queued whatever the bound, but it takes room from media and
  // counts toward the reply backlog. False once closed or broken.
  bool SendReply(std::string_view text);

  // From PLAY until its reply is sent: packets wait behind the reply, since
  // clients drop interleaved data that comes before it.
  void HoldPackets();
  void ReleasePackets();

  int Fd() const { return fd_; }
  // Readable when a sender queued bytes for the connection's thread to drain.
  int WakeFd() const { return wakeFd_; }
  void ClearWake();
  bool WantsWrite();
  // Writes queued bytes until the socket would block; an error when the
  // connection is broken.
  Error Flush();
  // How long queued bytes have waited without any progress; nothing when
  // the queue is empty.
  std::optional<std::chrono::steady_clock::duration> StalledFor();
  // How long the queued replies have exceeded kMaxQueuedReplyBytes; nothing
  // while they are within it.
  std::optional<std::chrono::steady_clock::duration> RepliesBackloggedFor();
  uint64_t DroppedBatches();

  // Ends both directions; the connection's thread sees its socket close.
  void Shutdown();
  // Ends the sending direction once the socket has sent what it holds.
  void ShutdownWrites();
  // Closes the socket; later sends fail.
  void Close();

 private:
  ConnectionOutput(int fd, int wakeFd, size_t maxQueued)
      : fd_(fd), wakeFd_(wakeFd), maxQueued_(maxQueued) {}

  size_t PendingLocked() const REQUIRES(mu_) { return queue_.size() - head_; }
  void AppendLocked(std::span<const uint8_t> bytes) REQUIRES(mu_);
  // Marks the last n appended bytes as a reply.
  void MarkReplyLocked(size_t n) REQUIRES(mu_);
  // Accounts for n bytes that left the queue for the socket.
  void DrainedLocked(size_t n) REQUIRES(mu_);
  void UpdateBacklogLocked() REQUIRES(mu_);
  // Queues bytes that the socket did not take, waking the connection's thread.
  void QueueLocked(std::span<const uint8_t> bytes) REQUIRES(mu_);
  void WakeLocked() REQUIRES(mu_);

  // Constant after construction.
  const int fd_;
  const int wakeFd_;
  const size_t maxQueued_;

  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool broken_ GUARDED_BY(mu_) = false;  // a send failed for good
  bool holding_ GUARDED_BY(mu_) = false;
  std::vector<uint8_t> held_ GUARDED_BY(mu_);   // frames that wait for a reply
  std::vector<uint8_t> queue_ GUARDED_BY(mu_);  // bytes from head_ on wait
  size_t head_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point lastProgress_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  // Bytes ever appended to and ever sent from the queue; queued replies are
  // kept as spans of these positions, oldest first.
  uint64_t appended_ GUARDED_BY(mu_) = 0;
  uint64_t drained_ GUARDED_BY(mu_) = 0;
  std::deque<std::pair<uint64_t, uint64_t>> replies_ GUARDED_BY(mu_);
  size_t replyBytes_ GUARDED_BY(mu_) = 0;                                         // still queued
  std::optional<std::chrono::steady_clock::time_point> backlog_ GUARDED_BY(mu_);  // over since
};

}  // namespace hovar::rtsp
