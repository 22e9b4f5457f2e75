#include "services/sdcard/udev/udev.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "services/sdcard/sdcard_split.h"

namespace hovar::sdcard::udev {
namespace {

// The kernel's multicast group of its own events (udev's relays use group 2).
constexpr uint32_t kKernelEventGroup = 1;
// One wait for a message; the reader looks at its context at least this often.
constexpr int kWaitMs = 200;
// Peek buffers grow by a page; the kernel's uevents are a few KiB at most, so
// a message beyond this limit is not one of them.
constexpr size_t kPage = 4096;
constexpr size_t kMaxMessage = 16 * kPage;
// udev relays start with this tag and a binary header of 40 bytes.
constexpr std::string_view kLibudevTag("libudev\0", 8);
constexpr size_t kLibudevHeaderSize = 40;

const Error kErrFormat = Error::New("wrong uevent format");
const Error kErrEnv = Error::New("wrong uevent env");

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// One line per entry, written at once so it never interleaves with the log;
// bytes that could steer a terminal are shown as escapes.
void PrintEnv(std::string_view entry) {
  std::string line = "env=";
  for (unsigned char ch : entry) {
    if (ch >= 0x20 && ch < 0x7F) {
      line.push_back(static_cast<char>(ch));
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", ch);
      line += esc;
    }
  }
  line.push_back('\n');
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

Error ErrnoError(std::string_view what) {
  return Error::New(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

const Error ErrNoEvent = Error::New("no uevent");
const Error ErrReadFailed = Error::New("uevent socket failed");

Result<int> ParseUevent(std::span<const uint8_t> bytes) {
  std::string_view msg(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (msg.size() > kLibudevHeaderSize && msg.substr(0, kLibudevTag.size()) == kLibudevTag) {
    return Error::New("unexpected libudev message");
  }
  std::vector<std::string_view> parts = Split(msg, '\0');
  if (parts.empty()) return kErrFormat;
  size_t at = parts[0].find('@');
  if (at == std::string_view::npos) return kErrFormat;
  std::string_view action = parts[0].substr(0, at);
  std::string_view devpath = parts[0].substr(at + 1);
  if (action != "add" && action != "remove") return ErrNotSupport;
  // The last part follows the closing NUL and is empty in a well-formed message.
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    PrintEnv(parts[i]);
    std::vector<std::string_view> kv = Split(parts[i], '=');
    if (kv.size() != 2) return kErrEnv;
    if (kv[0] == "SUBSYSTEM" && kv[1] != "block") return ErrNotSupport;
  }
  if (action == "add" && EndsWith(devpath, "mmcblk0")) return int{kCardAdded};
  if (action == "add" && EndsWith(devpath, "mmcblk0p1")) return int{kPartitionAdded};
  if (action == "remove" && EndsWith(devpath, "mmcblk0")) return int{kCardRemoved};
  return ErrNotSupport;
}

NlSock::~NlSock() { Close(); }

Error NlSock::Connect() {
  Close();
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd_ < 0) return ErrnoError("socket");
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;  // the kernel picks the port id
  addr.nl_groups = kKernelEventGroup;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error err = ErrnoError("bind");
    Close();
    return err;
  }
  return Error();
}

Result<int> NlSock::ReadUevent(const Context& ctx) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
  // With the context's descriptor watched, nothing but an event or the end
  // needs a wake-up.
  int ready = ::poll(fds, ctx.Fd() >= 0 ? 2 : 1, ctx.Fd() >= 0 ? -1 : kWaitMs);
  if (ctx.Done()) return ErrCanceled;
  if (ready < 0 && errno != EINTR) return Error::Wrap("poll", ErrReadFailed);
  if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLERR))) return ErrNoEvent;

  std::vector<uint8_t> buf(kPage);
  ssize_t size = 0;
  for (;;) {
    size = ::recv(fd_, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (size < 0) {
      if (errno == EAGAIN || errno == EINTR) return ErrNoEvent;
      // ENOBUFS: the kernel dropped events; the next read goes on.
      return Error::Wrap(std::string("ReadUevent: ") + std::strerror(errno), ErrReadFailed);
    }
    if (static_cast<size_t>(size) < buf.size() || buf.size() >= kMaxMessage) break;
    buf.resize(buf.size() + kPage);
  }
  if (size == 0) {
    (void)::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);  // drop it, or it stays first
    return Error::New("ReadUevent: failed to get message size");
  }
  ssize_t got = ::recv(fd_, buf.data(), static_cast<size_t>(size), MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0) {
    return Error::Wrap(std::string("ReadUevent: ") + std::strerror(errno), ErrReadFailed);
  }
  if (static_cast<size_t>(got) > static_cast<size_t>(size)) {
    return Error::New("ReadUevent: message too large");
  }
  return ParseUevent(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
}

void NlSock::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace hovar::sdcard::udev
