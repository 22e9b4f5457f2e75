/*
 * Moves frames and replies to a non-blocking socket, with a byte queue for what the socket does
 * not take. A send goes directly to the socket only while the queue is empty; otherwise it is
 * appended, which keeps the byte order. The first bytes put into an empty queue signal the
 * eventfd, and Flush then drains from head_. Running totals of appended and drained bytes show how
 * much of the queue is replies. One mutex covers all of this, including the socket calls, so two
 * senders cannot mix their bytes.
 */
#include "services/rtsp/groupsock/connection_output.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"

namespace hovar::rtsp {
namespace {

// '$', the channel and the 16-bit big-endian length in front of each packet
// (RFC 2326 section 10.12).
constexpr size_t kFrameHeaderSize = 4;
constexpr uint8_t kFrameMark = '$';
// Packets per sendmsg: two iovecs each, within the kernel's 1024.
constexpr size_t kPacketsPerSend = 512;
// A queue that grew for a slow moment gives its memory back once drained.
constexpr size_t kKeptCapacity = 64 * 1024;

// Channel 0 with 1400 bytes (0x0578) gives 24 00 05 78 in hex. The length field has 16 bits, so a
// packet must not exceed 65535 bytes.
std::array<uint8_t, kFrameHeaderSize> FrameHeader(uint8_t channel, size_t len) {
  return {kFrameMark, channel, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// Owns fd from the call on: it is closed on failure too, so the caller must not close it again.
// errno is saved first because close may change it.
Result<std::shared_ptr<ConnectionOutput>> ConnectionOutput::New(int fd, size_t maxQueued) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return Errorf("eventfd: %s", strerror(err));
  }
  return std::shared_ptr<ConnectionOutput>(new ConnectionOutput(fd, wake, maxQueued));
}

ConnectionOutput::~ConnectionOutput() { Close(); }

bool ConnectionOutput::SendPackets(uint8_t channel,
                                   std::span<const std::span<const uint8_t>> packets) {
  MutexLock lock(mu_);
  if (closed_ || broken_) return false;
  size_t total = 0;
  for (auto p : packets) total += kFrameHeaderSize + p.size();

  // Appends without waking anyone, so it may run only when the queue already holds bytes whose
  // arrival was signalled.
  auto appendFrames = [&](size_t from) REQUIRES(mu_) {
    for (size_t i = from; i < packets.size(); ++i) {
      AppendLocked(FrameHeader(channel, packets[i].size()));
      AppendLocked(packets[i]);
    }
  };

  if (holding_) {
    if (held_.size() + total > maxQueued_) {
      ++dropped_;
      return true;
    }
    for (auto p : packets) {
      auto header = FrameHeader(channel, p.size());
      held_.insert(held_.end(), header.begin(), header.end());
      held_.insert(held_.end(), p.begin(), p.end());
    }
    return true;
  }

  // Even if the socket has room again, new frames must line up behind the queued bytes. No wake is
  // needed, as the queue was signalled when it stopped being empty.
  if (size_t pending = PendingLocked(); pending > 0) {
    if (pending + total > maxQueued_) {
      ++dropped_;
    } else {
      appendFrames(0);
    }
    return true;
  }

  // Nothing waits: straight to the socket, a batch of packets per call.
  std::array<std::array<uint8_t, kFrameHeaderSize>, kPacketsPerSend> headers;
  std::array<iovec, 2 * kPacketsPerSend> iov;
  for (size_t first = 0; first < packets.size();) {
    const size_t n = std::min(kPacketsPerSend, packets.size() - first);
    size_t chunk = 0;
    for (size_t k = 0; k < n; ++k) {
      std::span<const uint8_t> p = packets[first + k];
      headers[k] = FrameHeader(channel, p.size());
      iov[2 * k] = {headers[k].data(), kFrameHeaderSize};
      // iovec has no const form; sendmsg only reads from the buffer.
      iov[2 * k + 1] = {const_cast<uint8_t*>(p.data()), p.size()};
      chunk += kFrameHeaderSize + p.size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = 2 * n;
    ssize_t sent;
    do {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // could end the process.
      sent = sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && !WouldBlock(errno)) {
      broken_ = true;
      return false;
    }
    size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
    if (done == chunk) {
      first += n;
      continue;
    }

    // The socket is full. A packet it took in part is finished from the
    // queue, so the client's framing stays whole; the rest of the frame is
    // queued when it fits and dropped otherwise.
    size_t i = first;
    // Skips the frames that went out whole. With packets of 100 and 200 bytes and 150 bytes sent,
    // 104 cover the first frame and 46 remain: the second header and 42 bytes of its payload, so
    // 158 bytes are queued. The loop stays within the batch because done is less than chunk.
    while (done >= kFrameHeaderSize + packets[i].size())
      done -= kFrameHeaderSize + packets[i++].size();
    if (done > 0) {
      auto header = FrameHeader(channel, packets[i].size());
      // The cut fell inside the header, so its remaining bytes go first and the whole payload
      // follows.
      if (done < kFrameHeaderSize) {
        QueueLocked(std::span<const uint8_t>(header).subspan(done));
        AppendLocked(packets[i]);
      } else {
        QueueLocked(packets[i].subspan(done - kFrameHeaderSize));
      }
      ++i;
    }
    size_t rest = 0;
    for (size_t k = i; k < packets.size(); ++k) rest += kFrameHeaderSize + packets[k].size();
    if (rest == 0) return true;
    // The tail of a cut packet is already queued at this point, whatever the bound; only the
    // untouched packets can be dropped.
    if (PendingLocked() + rest > maxQueued_) {
      ++dropped_;
      return true;
    }
    // No packet was cut, so the queue is still empty. The first header goes through QueueLocked to
    // wake the connection's thread and start the stall clock, which appendFrames does not do.
    if (PendingLocked() == 0) {
      auto header = FrameHeader(channel, packets[i].size());
      QueueLocked(header);
      AppendLocked(packets[i]);
      ++i;
    }
    appendFrames(i);
    return true;
  }
  return true;
}

bool ConnectionOutput::SendReply(std::string_view text) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  MutexLock lock(mu_);
  if (closed_ || broken_) return false;
  if (PendingLocked() > 0) {
    AppendLocked(bytes);
    MarkReplyLocked(bytes.size());
    return true;
  }
  ssize_t sent;
  do {
    sent = send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && !WouldBlock(errno)) {
    broken_ = true;
    return false;
  }
  size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
  if (done < bytes.size()) {
    QueueLocked(bytes.subspan(done));
    // Only the unsent tail counts as backlog: a reply of 300 bytes with 100 sent marks 200.
    MarkReplyLocked(bytes.size() - done);
  }
  return true;
}

void ConnectionOutput::HoldPackets() {
  MutexLock lock(mu_);
  holding_ = true;
}

// Call it after SendReply: the held frames then land behind whatever part of the reply is still
// queued.
void ConnectionOutput::ReleasePackets() {
  MutexLock lock(mu_);
  if (!holding_) return;
  holding_ = false;
  if (!held_.empty() && !closed_) QueueLocked(held_);
  std::vector<uint8_t>().swap(held_);
}

void ConnectionOutput::ClearWake() {
  // Once closed, the number may belong to another connection's descriptor by now.
  MutexLock lock(mu_);
  if (closed_) return;
  uint64_t v;
  // A read resets the eventfd's counter to zero, and the next one fails with EAGAIN, which ends
  // the loop.
  while (read(wakeFd_, &v, sizeof v) > 0) {
  }
}

bool ConnectionOutput::WantsWrite() {
  MutexLock lock(mu_);
  return !closed_ && PendingLocked() > 0;
}

Error ConnectionOutput::Flush() {
  MutexLock lock(mu_);
  if (closed_) return Error::New("connection closed");
  while (PendingLocked() > 0) {
    ssize_t sent = send(fd_, queue_.data() + head_, PendingLocked(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      // Sent bytes stay in the vector and only head_ moves, so a partial send copies nothing.
      head_ += static_cast<size_t>(sent);
      DrainedLocked(static_cast<size_t>(sent));
      lastProgress_ = std::chrono::steady_clock::now();
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && WouldBlock(errno)) {
      break;
    } else {
      broken_ = true;
      return Errorf("send: %s", strerror(errno));
    }
  }
  if (PendingLocked() == 0) {
    head_ = 0;
    if (queue_.capacity() > kKeptCapacity) {
      std::vector<uint8_t>().swap(queue_);
    } else {
      queue_.clear();
    }
  }
  return {};
}

// The clock restarts when an empty queue receives bytes and whenever Flush gets some out, so a
// slow but moving client does not count as stalled.
std::optional<std::chrono::steady_clock::duration> ConnectionOutput::StalledFor() {
  MutexLock lock(mu_);
  if (PendingLocked() == 0) return std::nullopt;
  return std::chrono::steady_clock::now() - lastProgress_;
}

std::optional<std::chrono::steady_clock::duration> ConnectionOutput::RepliesBackloggedFor() {
  MutexLock lock(mu_);
  if (!backlog_) return std::nullopt;
  return std::chrono::steady_clock::now() - *backlog_;
}

uint64_t ConnectionOutput::DroppedBatches() {
  MutexLock lock(mu_);
  return dropped_;
}

void ConnectionOutput::Shutdown() {
  MutexLock lock(mu_);
  // The descriptor stays open here, so its number cannot be reused while the connection's thread
  // still works with it.
  if (!closed_) shutdown(fd_, SHUT_RDWR);
}

void ConnectionOutput::ShutdownWrites() {
  MutexLock lock(mu_);
  if (!closed_) shutdown(fd_, SHUT_WR);
}

void ConnectionOutput::Close() {
  MutexLock lock(mu_);
  // The destructor calls this as well; a second close could hit a descriptor that has since been
  // given to someone else.
  if (closed_) return;
  closed_ = true;
  close(fd_);
  close(wakeFd_);
  std::vector<uint8_t>().swap(queue_);
  std::vector<uint8_t>().swap(held_);
  head_ = 0;
  replies_.clear();
  replyBytes_ = 0;
  backlog_.reset();
}

void ConnectionOutput::AppendLocked(std::span<const uint8_t> bytes) {
  // Drops the sent prefix once it is at least half of the vector, so no more bytes are moved than
  // were already sent. The reply spans stay valid because they use running totals, not vector
  // indexes.
  if (head_ > 0 && head_ >= queue_.size() / 2) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  appended_ += bytes.size();
}

void ConnectionOutput::MarkReplyLocked(size_t n) {
  // The bytes must already be appended: with appended_ at 1000 and n of 200, the span is 800 to
  // 1000.
  replies_.emplace_back(appended_ - n, appended_);
  replyBytes_ += n;
  UpdateBacklogLocked();
}

void ConnectionOutput::DrainedLocked(size_t n) {
  const uint64_t from = drained_;
  drained_ += n;
  while (!replies_.empty() && replies_.front().first < drained_) {
    auto [start, end] = replies_.front();
    // Subtracts only the part of the reply that this send covered. With a span of 800 to 1000 and
    // drained_ going from 700 to 900, 100 bytes come off and the span becomes 900 to 1000.
    replyBytes_ -= static_cast<size_t>(std::min(end, drained_) - std::max(start, from));
    if (end > drained_) {
      replies_.front().first = drained_;
      break;
    }
    replies_.pop_front();
  }
  UpdateBacklogLocked();
}

// The start time is set once on crossing the limit and kept while replies stay above it, so
// further replies do not restart the clock.
void ConnectionOutput::UpdateBacklogLocked() {
  if (replyBytes_ <= kMaxQueuedReplyBytes) {
    backlog_.reset();
  } else if (!backlog_) {
    backlog_ = std::chrono::steady_clock::now();
  }
}

void ConnectionOutput::QueueLocked(std::span<const uint8_t> bytes) {
  // Taken before the append, which would make the queue non-empty and hide the need to wake.
  const bool wasEmpty = PendingLocked() == 0;
  if (wasEmpty) lastProgress_ = std::chrono::steady_clock::now();
  AppendLocked(bytes);
  if (wasEmpty) WakeLocked();
}

void ConnectionOutput::WakeLocked() {
  uint64_t one = 1;
  ssize_t ignored = write(wakeFd_, &one, sizeof one);  // full only when already signalled
  (void)ignored;
}

}  // namespace hovar::rtsp
