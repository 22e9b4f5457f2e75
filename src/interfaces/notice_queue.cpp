/*
 * Holds at most one pending notice and lets a thread sleep until it arrives, its context ends or
 * time runs out. The flag under mu_ decides; the eventfd mirrors it so that poll can wake. Signal
 * sets both and TryTake clears both under the lock, while WaitFor alternates between checking and
 * polling.
 */
#include "interfaces/notice_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "interfaces/thread_annotations.h"

namespace hovar {

NoticeQueue::NoticeQueue() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NoticeQueue::~NoticeQueue() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void NoticeQueue::Signal() {
  MutexLock lock(mu_);
  if (pending_) return;
  pending_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

bool NoticeQueue::TryTake() {
  MutexLock lock(mu_);
  if (!pending_) return false;
  pending_ = false;
  if (wakeFd_ >= 0) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
  }
  return true;
}

bool NoticeQueue::Wait(const Context& ctx) {
  return WaitFor(ctx, std::chrono::steady_clock::duration::max());
}

bool NoticeQueue::WaitFor(const Context& ctx, std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  // Without descriptors (none could be made) a short poll still notices both.
  constexpr auto kFallbackSlice = std::chrono::milliseconds(50);
  const int ctxFd = ctx.Fd();
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (TryTake()) return true;
    if (ctx.Done()) return false;
    // Subtracting the elapsed time keeps duration::max() usable; start + timeout would overflow.
    const Clock::duration left = timeout - (Clock::now() - start);
    if (left <= Clock::duration::zero()) return false;
    // Rounded up, since 0.3 ms cut to 0 would make poll return at once and the loop spin.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    if (wakeFd_ < 0 || ctxFd < 0) wait = std::min(wait, kFallbackSlice);
    constexpr int kNoLimit = -1;
    const int ms =
        wait > std::chrono::milliseconds(INT32_MAX) ? kNoLimit : static_cast<int>(wait.count());
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {ctxFd, POLLIN, 0}};
    // If poll itself fails, waiting on the context paces the loop.
    if (::poll(fds, 2, ms) < 0 && errno != EINTR) ctx.Wait(kFallbackSlice);
  }
}

}  // namespace hovar
