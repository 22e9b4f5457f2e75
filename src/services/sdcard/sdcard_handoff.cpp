/*
 * Passes integers between two threads over a socket pair, where a one-byte answer on the same pair
 * tells the sender that its event was taken. Both directions wait in one helper that also watches
 * the context, so neither side blocks past its end.
 */
#include "services/sdcard/sdcard_handoff.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hovar::sdcard {
namespace {

// Without a context descriptor the wait still looks at the context this often.
constexpr int kFallbackPollMs = 200;

// Waits until fd is readable; false once ctx has ended.
bool WaitReadable(const Context& ctx, int fd) {
  while (!ctx.Done()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    const bool withCtx = ctx.Fd() >= 0;
    int n = ::poll(fds, withCtx ? 2 : 1, withCtx ? -1 : kFallbackPollMs);
    if (n < 0 && errno != EINTR) return false;
    // Hang-ups and errors also count as readable and are left for recv to report. A context that
    // has ended wins over an event that is ready.
    if (n > 0 && fds[0].revents != 0) return !ctx.Done();
  }
  return false;
}

}  // namespace

Handoff::Handoff() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
    send_ = fds[0];
    receive_ = fds[1];
  }
}

Handoff::~Handoff() {
  if (send_ >= 0) ::close(send_);
  if (receive_ >= 0) ::close(receive_);
}

bool Handoff::Send(const Context& ctx, int kind) {
  if (send_ < 0 || ::send(send_, &kind, sizeof kind, MSG_NOSIGNAL) != sizeof kind) return false;
  if (!WaitReadable(ctx, send_)) return false;
  char ack = 0;
  return ::recv(send_, &ack, 1, 0) == 1;
}

std::optional<int> Handoff::Receive(const Context& ctx) {
  if (receive_ < 0 || !WaitReadable(ctx, receive_)) return std::nullopt;
  int kind = 0;
  if (::recv(receive_, &kind, sizeof kind, 0) != sizeof kind) return std::nullopt;  // closed
  char ack = 1;
  (void)::send(receive_, &ack, 1, MSG_NOSIGNAL);
  return kind;
}

void Handoff::Close() {
  // Shutting down only the write side ends the receiver's wait while acknowledgements can still
  // arrive.
  if (send_ >= 0) ::shutdown(send_, SHUT_WR);
}

}  // namespace hovar::sdcard
