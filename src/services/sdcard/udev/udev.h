// The kernel's device events (uevents) for the memory card: a reader on the
// kernel object event netlink socket and the parser of its messages.
//
// Thread-safety: ParseUevent is a pure function; one NlSock belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <span>

#include "interfaces/context.h"
#include "interfaces/error.h"

namespace hovar::sdcard::udev {

// Event kinds handed to the service.
enum Kind : int {
  kCardRemoved = 0,
  kCardAdded = 1,
  kPartitionAdded = 2,
};

// A message of the kernel's uevent format: "action@devpath", then
// NUL-separated "KEY=value" entries. Only "add" and "remove" of the card's
// block device (and "add" of its first partition) give a kind; everything
// else fails ("not support", "wrong uevent format", "wrong uevent env",
// "unexpected libudev message"). Each entry is printed to standard output
// as "env=<entry>".
Result<int> ParseUevent(std::span<const uint8_t> msg);

// Time-out of one ReadUevent wait, so a reader also looks at its context.
extern const Error ErrNoEvent;
// The socket itself failed (a parse failure is not one): a reader pauses.
extern const Error ErrReadFailed;

class NlSock {
 public:
  NlSock() = default;
  ~NlSock();
  NlSock(const NlSock&) = delete;
  NlSock& operator=(const NlSock&) = delete;

  // Opens the socket and joins the kernel's event group.
  [[nodiscard]] Error Connect();
  // Waits up to about 200 ms for the next message, or until ctx ends, then
  // reads and parses it. No message in time: ErrNoEvent; ctx ended:
  // ErrCanceled; a failing socket: an error that Is ErrReadFailed.
  Result<int> ReadUevent(const Context& ctx);
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace hovar::sdcard::udev
