/*
 * Hands encoded packs from a writer to a reader through a mutex-guarded deque, with two eventfds
 * as wake-ups so that a wait can also end on the context's descriptor. Offer thins, copies and
 * pushes, then signals pushedFd_; Take pops and signals poppedFd_. Each drains its descriptor
 * before it looks at the queue, so a change after that look leaves the descriptor readable and the
 * wait returns at once. Payload buffers circulate between Offer and Recycle through the pool.
 */
#include "services/streamd/rtp_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "interfaces/thread_annotations.h"

namespace hovar::streamd {
namespace {

// The thinning step reaches 10 with a full queue.
constexpr size_t kThinningScale = 10;
// Buffers kept for reuse: enough for a reader that keeps up, and none so big
// that one key frame pins its memory for ever.
constexpr size_t kPoolKeep = 4;
constexpr size_t kPoolMaxBytes = 256 * 1024;

void Signal(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

// Waits until fd or the context's descriptor is readable.
void WaitEither(int fd, const Context& ctx) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

RtpQueue::RtpQueue()
    : pushedFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      poppedFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RtpQueue::~RtpQueue() {
  if (pushedFd_ >= 0) ::close(pushedFd_);
  if (poppedFd_ >= 0) ::close(poppedFd_);
}

size_t RtpQueue::Waiting() const {
  MutexLock lock(mu_);
  return queue_.size();
}

std::vector<uint8_t> RtpQueue::Buffer() {
  MutexLock lock(mu_);
  if (pool_.empty()) return {};
  std::vector<uint8_t> b = std::move(pool_.back());
  pool_.pop_back();
  return b;
}

void RtpQueue::Recycle(std::vector<uint8_t>&& buffer) {
  // Capacity counts here, not size: a large buffer keeps its memory even when its last pack was
  // small.
  if (buffer.capacity() > kPoolMaxBytes) return;
  MutexLock lock(mu_);
  if (pool_.size() < kPoolKeep) pool_.push_back(std::move(buffer));
}

bool RtpQueue::Offer(const Context& ctx, StreamType t, std::span<const uint8_t> bytes,
                     TimestampUs ts) {
  const uint32_t count = frameCount_++;
  // Integer division sets the steps: 6 waiting give 60 / 32 = 1, 7 give 70 / 32 = 2, and 32 give
  // 10.
  uint32_t n = static_cast<uint32_t>(kThinningScale * Waiting() / kCapacity);
  if (n < 1) n = 1;
  if (count % n != 0) return false;

  DataFrame frame{t, Buffer(), ts};
  frame.data.assign(bytes.begin(), bytes.end());
  for (;;) {
    Drain(poppedFd_);
    {
      MutexLock lock(mu_);
      if (queue_.size() < kCapacity) {
        queue_.push_back(std::move(frame));
        break;
      }
    }
    // Looked at only after the push failed, so a pack still goes in under an ended context while
    // there is room.
    if (ctx.Done()) {
      Recycle(std::move(frame.data));
      return false;
    }
    WaitEither(poppedFd_, ctx);
  }
  Signal(pushedFd_);
  return true;
}

std::optional<DataFrame> RtpQueue::Take(const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    Drain(pushedFd_);
    {
      MutexLock lock(mu_);
      if (!queue_.empty()) {
        DataFrame f = std::move(queue_.front());
        queue_.pop_front();
        Signal(poppedFd_);
        return f;
      }
    }
    WaitEither(pushedFd_, ctx);
  }
}

}  // namespace hovar::streamd
