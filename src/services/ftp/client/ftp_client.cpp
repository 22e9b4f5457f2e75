/*
 * Speaks the client side of FTP over non-blocking sockets, with waits bounded by a deadline and
 * cut short when the context ends. Dial connects and takes the greeting, Login comes next, then
 * NameList and Store as often as needed, and Quit last. Commands go out through Send, and Read
 * feeds received bytes to the reply parser until it yields a whole reply. A transfer opens a
 * passive data connection first, sends its command on the control connection, moves the bytes,
 * closes the data connection and then reads the final reply. Replies carry no tag that ties them
 * to a command, so each one has to be read in turn.
 */
#include "services/ftp/client/ftp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interfaces/fmt.h"

namespace hovar::ftp {
namespace {

using Clock = std::chrono::steady_clock;

const Error ErrTimeout = Error::New("i/o timeout");

std::string Errno(int err) { return std::strerror(err); }

// Waits until fd is ready for events, the deadline passes or ctx ends.
Error WaitFd(const Context& ctx, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Checked on every pass, because a wake-up through the context's descriptor is not reported as
    // such: the loop comes round and finds the context done.
    if (ctx.Done()) return ctx.Err();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remainder is cut to whole milliseconds, so less than one millisecond left already counts
    // as a timeout. This also keeps a negative value, which means no limit to poll, out of the
    // call.
    if (left <= 0) return ErrTimeout;
    pollfd fds[2] = {{fd, events, 0}, {ctx.Fd(), POLLIN, 0}};
    const int n = poll(fds, ctx.Fd() >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("poll: " + Errno(errno));
    }
    // Any event counts, also POLLERR or POLLHUP that nobody asked for; the caller's next socket
    // call then gives the actual error.
    if (n > 0 && fds[0].revents != 0) return Error();
  }
}

// Connects a non-blocking socket to addr by the deadline.
Result<int> ConnectTo(const Context& ctx, const sockaddr* addr, socklen_t len,
                      Clock::time_point deadline) {
  // On success the caller owns the descriptor; the failing paths below close it themselves.
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("socket: " + Errno(errno));
  if (connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      close(fd);
      return Error::New(Errno(err));
    }
    if (Error err = WaitFd(ctx, fd, POLLOUT, deadline)) {
      close(fd);
      return err;
    }
    // Writable only means that the attempt has finished. SO_ERROR tells whether it succeeded, for
    // example 0 or ECONNREFUSED.
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
    if (soErr != 0) {
      close(fd);
      return Error::New(Errno(soErr));
    }
  }
  return fd;
}

// Sends until nothing is left, waiting only when the socket's buffer is full. Empty input succeeds
// without a send.
Error WriteAll(const Context& ctx, int fd, std::string_view bytes, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection the peer has closed into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      deadline = Clock::now() + timeout;  // the limit is on a stall, not on a large file
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Error::New("write: " + Errno(errno));
    if (Error err = WaitFd(ctx, fd, POLLOUT, deadline)) return err;
  }
  return Error();
}

// Looks at the first three characters only, so "2269" passes too; callers check the character
// after the code themselves.
bool IsCode(std::string_view line) {
  return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && std::isdigit(line[1]) &&
         std::isdigit(line[2]);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Only the verb is quoted, which keeps the argument of PASS out of error texts and logs.
Error ReplyError(std::string_view command, const Reply& r) {
  return Errorf("%s: %d %s", Verb(command), r.code, r.text);
}

}  // namespace

std::string_view Verb(std::string_view command) {
  const size_t end = command.find_first_of(" \r\n");
  return command.substr(0, end);
}

// Takes one reply from the buffer: true fills out, false means more bytes are needed. An open
// multi-line reply lives in code_ and lines_ between calls, so it may arrive in pieces; code_ 0
// means none is open. For example "220-Hi", "welcome", "220 Ready" gives code 220 and the text
// "Hi", "welcome" and "Ready" joined by newlines.
Result<bool> ReplyParser::Next(Reply* out) {
  for (;;) {
    const size_t nl = buf_.find('\n');
    if (nl == std::string::npos) {
      // Bounds a line whose end has not come yet, so a server that never sends a newline cannot
      // grow the buffer without limit. The check after it covers a long line that arrived
      // complete.
      if (buf_.size() > kMaxReplyLine) return Error::New("reply line too long");
      return false;
    }
    if (nl > kMaxReplyLine) return Error::New("reply line too long");
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();

    if (code_ == 0) {
      // A bare "220" is accepted, while "2200 x" is malformed because its fourth character is
      // neither blank nor hyphen.
      if (!IsCode(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return Error::New("malformed reply");
      }
      const int code = std::stoi(line.substr(0, 3));
      std::string text = line.size() > 4 ? line.substr(4) : "";
      if (line.size() > 3 && line[3] == '-') {
        code_ = code;
        lines_ = {std::move(text)};
        continue;
      }
      *out = {code, std::move(text)};
      return true;
    }
    // Inside a multi-line reply: it ends at a line of the same code followed by a blank.
    if (IsCode(line) && std::stoi(line.substr(0, 3)) == code_ &&
        (line.size() == 3 || line[3] == ' ')) {
      lines_.push_back(line.size() > 4 ? line.substr(4) : "");
      *out = {code_, Joined(lines_)};
      code_ = 0;
      lines_.clear();
      return true;
    }
    if (lines_.size() >= kMaxReplyLines) return Error::New("reply has too many lines");
    // Inner lines are kept whole, even one such as "220-more" that repeats the code with a hyphen.
    lines_.push_back(std::move(line));
  }
}

Client::Client(int fd) : fd_(fd) {}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

Result<std::unique_ptr<Client>> Client::Dial(const Context& ctx, const std::string& host,
                                             const std::string& port) {
  const std::string address = host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Errorf("dial tcp %s: %s", address, gai_strerror(rc));
  }
  // One deadline for the whole address list: a slow first address leaves less time for the next.
  // The first that connects ends the loop, otherwise the last failure is reported.
  const auto deadline = Clock::now() + kConnectTimeout;
  Error last = Error::New("no address");
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    Result<int> r = ConnectTo(ctx, a->ai_addr, a->ai_addrlen, deadline);
    if (r) {
      fd = *r;
    } else {
      last = r.error();
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return Errorf("dial tcp %s: %s", address, last.Text());
  // The client owns the socket before the greeting is read, so the error returns below close it.
  std::unique_ptr<Client> c(new Client(fd));
  Result<Reply> greeting = c->Read(ctx);
  if (!greeting) return greeting.error();
  if (greeting->code != 220) return Errorf("greeting: %d %s", greeting->code, greeting->text);
  return c;
}

Error Client::Send(const Context& ctx, std::string_view command) {
  // A line break inside a name or password would start a second command on the control connection.
  // The explicit length 3 is needed for the zero byte to be part of the set.
  if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error::Wrap(Verb(command), ErrNotSupport);
  }
  if (fd_ < 0) return Error::New("connection closed");
  std::string line(command);
  line += "\r\n";
  if (Error err = WriteAll(ctx, fd_, line, kCommandTimeout)) {
    return Error::Wrap(Verb(command), err);
  }
  return Error();
}

Result<Reply> Client::Read(const Context& ctx) {
  // Set once for the whole reply; unlike in WriteAll, arriving bytes do not extend it.
  const auto deadline = Clock::now() + kCommandTimeout;
  for (;;) {
    Reply r;
    // The parser is asked before the socket, because one recv may bring two replies, such as 150
    // and 226. The second is then already buffered, and waiting for more bytes would time out.
    Result<bool> got = parser_.Next(&r);
    if (!got) return got.error();
    if (*got) return r;
    if (fd_ < 0) return Error::New("connection closed");
    if (Error err = WaitFd(ctx, fd_, POLLIN, deadline)) return err;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return Error::New("connection closed by the server");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::New("read: " + Errno(errno));
    }
    parser_.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

Result<Reply> Client::Cmd(const Context& ctx, int expect, std::string_view command) {
  if (Error err = Send(ctx, command)) return err;
  Result<Reply> r = Read(ctx);
  if (!r) return Error::Wrap(Verb(command), r.error());
  if (r->code != expect) return ReplyError(command, *r);
  return r;
}

Error Client::Login(const Context& ctx, std::string_view user, std::string_view password) {
  if (Error err = Send(ctx, "USER " + std::string(user))) return err;
  Result<Reply> r = Read(ctx);
  if (!r) return Error::Wrap("USER", r.error());
  // 230 right after USER means that the server wants no password; 331 asks for one.
  if (r->code == 230) return Error();
  if (r->code != 331) return ReplyError("USER", *r);
  if (Error err = Send(ctx, "PASS " + std::string(password))) return err;
  r = Read(ctx);
  if (!r) return Error::Wrap("PASS", r.error());
  if (r->code != 230 && r->code != 202) return ReplyError("PASS", *r);
  return Error();
}

Result<int> Client::OpenData(const Context& ctx) {
  int port = -1;
  if (!noEpsv_) {
    if (Error err = Send(ctx, "EPSV")) return err;
    Result<Reply> r = Read(ctx);
    if (!r) return Error::Wrap("EPSV", r.error());
    if (r->code == 229) {
      // "Entering Extended Passive Mode (|||port|)"
      const size_t open = r->text.find("(|||");
      if (open == std::string::npos) return ReplyError("EPSV", *r);
      // Skips the four characters "(|||"; atoi stops at the closing bar, so "(|||6446|)" gives
      // 6446. Text without digits gives 0, which the range check below refuses.
      port = std::atoi(r->text.c_str() + open + 4);
    } else {
      // Any other answer switches this connection to PASV for good, sparing later transfers the
      // refused command.
      noEpsv_ = true;
    }
  }
  if (port < 0) {
    Result<Reply> r = Cmd(ctx, 227, "PASV");
    if (!r) return r.error();
    // "Entering Passive Mode (h1,h2,h3,h4,p1,p2)": only the port is used.
    int n[6];
    const size_t at = r->text.find_first_of("0123456789");
    if (at == std::string::npos ||
        std::sscanf(r->text.c_str() + at, "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4],
                    &n[5]) != 6 ||
        n[4] < 0 || n[4] > 255 || n[5] < 0 || n[5] > 255) {
      return ReplyError("PASV", *r);
    }
    // The port comes as two bytes, high one first: 19,137 gives 19 * 256 + 137 = 5001.
    port = n[4] * 256 + n[5];
  }
  if (port <= 0 || port > 65535) return Errorf("passive port %d: %s", port, ErrNotSupport.Text());

  // The data connection goes to the address the control connection is using, with just the port
  // replaced. It therefore works when a server behind address translation announces an address
  // that cannot be reached from here.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return Error::New("getpeername: " + Errno(errno));
  }
  if (peer.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  Result<int> fd =
      ConnectTo(ctx, reinterpret_cast<sockaddr*>(&peer), len, Clock::now() + kCommandTimeout);
  if (!fd) return Error::Wrap("data connection", fd.error());
  return fd;
}

Error Client::StartTransfer(const Context& ctx, std::string_view command, int* refusedCode) {
  if (Error err = Send(ctx, command)) return err;
  Result<Reply> r = Read(ctx);
  if (!r) return Error::Wrap(Verb(command), r.error());
  if (r->code == 125 || r->code == 150) return Error();
  // Set only when the server answered with a refusal; after a failed send or read the caller's
  // value stays as it was.
  if (refusedCode != nullptr) *refusedCode = r->code;
  return ReplyError(command, *r);
}

Result<std::vector<std::string>> Client::NameList(const Context& ctx, std::string_view path) {
  Result<int> data = OpenData(ctx);
  if (!data) return data.error();
  const int fd = *data;
  int refused = 0;
  std::string command = "NLST " + std::string(path);
  if (Error err = StartTransfer(ctx, command, &refused)) {
    close(fd);
    // Servers answer so for an empty folder.
    if (refused == 450 || refused == 550) return std::vector<std::string>{};
    return err;
  }
  std::string listing;
  Error readErr;
  auto deadline = Clock::now() + kCommandTimeout;
  for (;;) {
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) {
      // Compared as room left, which cannot wrap because listing never grows past the limit. With
      // 10 bytes of room, 10 are taken and 11 end the transfer with an error.
      if (static_cast<size_t>(n) > kMaxListing - listing.size()) {
        readErr =
            Error::New("the listing holds more than " + std::to_string(kMaxListing) + " bytes");
        break;
      }
      listing.append(buf, static_cast<size_t>(n));
      deadline = Clock::now() + kCommandTimeout;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      readErr = Error::New("read: " + Errno(errno));
      break;
    }
    if ((readErr = WaitFd(ctx, fd, POLLIN, deadline))) break;
  }
  close(fd);
  if (readErr) return Error::Wrap("NLST", readErr);
  Result<Reply> done = Read(ctx);
  if (!done) return Error::Wrap("NLST", done.error());
  if (done->code != 226 && done->code != 250) return ReplyError("NLST", *done);

  std::vector<std::string> names;
  size_t start = 0;
  // A last name without a newline still counts, and blank lines are dropped: "a.jpg\r\n\r\nb.jpg"
  // gives two names.
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string name = listing.substr(start, end - start);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

Error Client::Store(const Context& ctx, std::string_view name, std::span<const uint8_t> data) {
  // Binary type, so that the server stores the bytes without converting line ends.
  if (Result<Reply> r = Cmd(ctx, 200, "TYPE I"); !r) return r.error();
  Result<int> conn = OpenData(ctx);
  if (!conn) return conn.error();
  const int fd = *conn;
  if (Error err = StartTransfer(ctx, "STOR " + std::string(name), nullptr)) {
    close(fd);
    return err;
  }
  // The error is held back until the data connection is closed, so the descriptor is released on
  // both outcomes.
  Error err =
      WriteAll(ctx, fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
               kCommandTimeout);
  // Closing the data connection ends the file.
  close(fd);
  if (err) return Error::Wrap("STOR", err);
  Result<Reply> done = Read(ctx);
  if (!done) return Error::Wrap("STOR", done.error());
  // Having sent every byte is not enough: the upload counts as done only when the server confirms
  // it with 226 or 250.
  if (done->code != 226 && done->code != 250) return ReplyError("STOR", *done);
  return Error();
}

Error Client::Quit(const Context& ctx) {
  Result<Reply> r = Cmd(ctx, 221, "QUIT");
  close(fd_);
  // The socket is closed even if QUIT failed. The -1 stops the destructor from closing a
  // descriptor number that may since belong to something else, and makes later commands fail with
  // "connection closed".
  fd_ = -1;
  return r ? Error() : r.error();
}

}  // namespace hovar::ftp
