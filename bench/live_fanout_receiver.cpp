// live-fanout-receiver: the counting side of the live-view fan-out benchmark.
//
// One process plays N live-view viewers of one stream over WebSocket: each upgrades
// GET PATH, sends its login's nonce as its first (text) message and then reads every message.
// Per viewer the media bytes are parsed as a run of MP4 boxes: the initialisation segment
// (ftyp, moov) must come first, then fragments whose mfhd sequence numbers follow one another;
// a gap counts as lost fragments. The time from the nonce to the first fragment is its join
// time. As rtsp-fanout-receiver, it reads the server's CPU time (per thread, in nanoseconds) and
// resident memory from /proc: over a window of --one-seconds with the first viewer alone (the
// fixed cost), then over a window of --seconds with every viewer.
//
//   live-fanout-receiver --url ws://HOST:PORT/PATH --nonces FILE --viewers N --seconds S
//                        --server-pid PID [--join-timeout S] [--settle S] [--stalled K]
//                        [--one-seconds S] [--threads-aside PREFIX]
//
// FILE holds one nonce a line (at least N); --stalled K opens K more viewers with the nonces
// after the first N that send their nonce and never read again. Prints one JSON object.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtsp_fanout_text.h"

namespace {

using hovar::bench::ParseNumber;

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr size_t kReadChunk = 256 * 1024;
// Bounds one turn at 8 reads of 256 KiB, 2 MiB in all, so a viewer with much waiting cannot keep
// the loop from the others; epoll is level-triggered and reports what is left again.
constexpr int kReadsPerEvent = 8;
constexpr size_t kMaxHandshake = 16 * 1024;
// Upper limit for both a WebSocket frame and an MP4 box. It bounds how far the input buffer and a
// gathered moof can grow when a length field is garbage.
constexpr uint64_t kMaxBox = 64ull << 20;
// A small receive buffer fills soon after a stalled viewer stops reading, so the server's sends to
// it back up early in the run.
constexpr int kStalledReceiveBuffer = 4096;
constexpr int kStalledDrainSeconds = 2;
// Viewers that join at once: half of what the web server lets one address hold before login.
constexpr size_t kJoinBatch = 16;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kNsPerSecond + ts.tv_nsec;
}

struct Options {
  std::string host;
  uint16_t port = 80;
  std::string path;
  std::string nonces;
  long viewers = 1;
  long stalled = 0;
  double seconds = 10;
  pid_t server_pid = 0;
  double join_timeout = 6;
  double settle = 1;
  double one_seconds = -1;  // the one-viewer window; --seconds when not given
  std::string threads_aside;
};

// Exits with 2, which keeps a bad command line apart from the 1 that Run returns for a failed
// measurement.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "live-fanout-receiver: %s\nusage: live-fanout-receiver --url ws://HOST:PORT/PATH "
               "--nonces FILE --viewers N --seconds S --server-pid PID [--join-timeout S] "
               "[--settle S] [--stalled K] [--one-seconds S] [--threads-aside PREFIX]\n",
               why.c_str());
  std::exit(2);
}

// Accepts text that strtod consumes to its end, with a value from 0 to 3600. The test is written
// as !(d >= 0) so that NaN, which compares false, is refused too; "5s" leaves the s over and is
// refused.
double Seconds(const std::string& v, const char* what) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || !(d >= 0) || d > 3600) Usage(std::string("bad ") + what);
  return d;
}

Options Parse(int argc, char** argv) {
  Options o;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(arg + " needs a value");
    const std::string v = argv[++i];
    if (arg == "--url") {
      url = v;
    } else if (arg == "--nonces") {
      o.nonces = v;
    } else if (arg == "--viewers" || arg == "--stalled") {
      const auto n = ParseNumber(v, 1000);
      if (!n || (arg == "--viewers" && *n < 1)) Usage("bad " + arg);
      (arg == "--viewers" ? o.viewers : o.stalled) = *n;
    } else if (arg == "--seconds") {
      o.seconds = Seconds(v, "--seconds");
    } else if (arg == "--server-pid") {
      const auto n = ParseNumber(v, 1L << 30);
      if (!n || *n < 1) Usage("bad --server-pid");
      o.server_pid = static_cast<pid_t>(*n);
    } else if (arg == "--join-timeout") {
      o.join_timeout = Seconds(v, "--join-timeout");
    } else if (arg == "--settle") {
      o.settle = Seconds(v, "--settle");
    } else if (arg == "--one-seconds") {
      o.one_seconds = Seconds(v, "--one-seconds");
    } else if (arg == "--threads-aside") {
      o.threads_aside = v;
    } else {
      Usage("unknown option " + arg);
    }
  }
  // Seconds refuses negative values, so -1 can only mean that the option was not given. This has
  // to follow the loop, because --seconds may come later on the command line.
  if (o.one_seconds < 0) o.one_seconds = o.seconds;
  constexpr std::string_view kScheme = "ws://";
  if (url.rfind(kScheme, 0) != 0) Usage("--url must start with ws://");
  const std::string rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) Usage("--url needs a path");
  const std::string authority = rest.substr(0, slash);
  o.path = rest.substr(slash);
  const size_t colon = authority.find(':');
  o.host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    const auto p = ParseNumber(authority.substr(colon + 1), 65535);
    if (!p || *p == 0) Usage("bad port");
    o.port = static_cast<uint16_t>(*p);
  }
  in_addr a{};
  if (inet_pton(AF_INET, o.host.c_str(), &a) != 1) Usage("--url needs a dotted IPv4 host");
  if (o.server_pid == 0 || o.nonces.empty()) Usage("--server-pid and --nonces are required");
  return o;
}

// A viewer moves from left to right as far as kPlaying. kClosed is an end without an error text,
// kFailed an end with one, and Close leaves kFailed as it is.
enum class State { kIdle, kConnecting, kUpgrade, kPlaying, kFailed, kClosed };

// Reads a byte stream as MP4 boxes without keeping an mdat: headers and moof bodies only.
struct BoxReader {
  std::vector<uint8_t> head;  // a box header or a whole moof being gathered
  uint64_t skip = 0;          // bytes of the current box still to pass over
  bool init = false;          // ftyp and moov seen
  bool fragmentBeforeInit = false;
  bool started = false;
  uint32_t lastSeq = 0;
  uint64_t fragments = 0;
  uint64_t lost = 0;
  uint64_t bad = 0;
  int64_t firstFragmentNs = 0;

  // Gets a whole moof, its 8-byte header included, and looks through its children for the mfhd.
  // One moof counts as one fragment; one without a usable mfhd adds to bad instead and leaves the
  // sequence state alone.
  void Moof(const uint8_t* p, size_t n, int64_t now) {
    // Children of the moof: mfhd first (version/flags, then the sequence number).
    size_t i = 8;
    while (i + 8 <= n) {
      const uint32_t size = (uint32_t{p[i]} << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3];
      // A size of 0 would keep i in place for good, and a size reaching past n would lead to reads
      // beyond the moof.
      if (size < 8 || i + size > n) break;
      if (std::memcmp(p + i + 4, "mfhd", 4) == 0 && size >= 16) {
        const uint32_t seq =
            (uint32_t{p[i + 12]} << 24) | (p[i + 13] << 16) | (p[i + 14] << 8) | p[i + 15];
        if (!init) fragmentBeforeInit = true;
        // After 10, a 14 adds 3, as 11, 12 and 13 are missing. A repeat or a step back has no gap
        // to measure and counts as 1. The sum lastSeq + 1 wraps in 32 bits, so 0 after 4294967295
        // is no loss.
        if (started && seq != lastSeq + 1) lost += seq > lastSeq ? seq - lastSeq - 1 : 1;
        started = true;
        lastSeq = seq;
        ++fragments;
        if (firstFragmentNs == 0) firstFragmentNs = now;
        return;
      }
      i += size;
    }
    ++bad;
  }

  // Works through bytes that may start and end anywhere in a box: skip and head carry the position
  // over to the next call, so message borders need not match box borders. A 24-byte ftyp, for
  // example, gathers 8 bytes in head, then sets skip to 16 and empties head.
  void Feed(const uint8_t* p, size_t n, int64_t now) {
    while (n > 0) {
      if (skip > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(skip, n));
        skip -= k;
        p += k;
        n -= k;
        continue;
      }
      // When head already holds 8 bytes or more, the box is a moof, since other boxes leave head
      // empty once their header is read; the goal is then the full box.
      const size_t want = head.size() < 8 ? 8 : BoxSize();
      const size_t k = std::min(n, want - head.size());
      head.insert(head.end(), p, p + k);
      p += k;
      n -= k;
      if (head.size() < want) continue;
      if (want == 8) {
        const uint64_t size = BoxSize();
        const bool moof = std::memcmp(head.data() + 4, "moof", 4) == 0;
        if (size < 8 || size > kMaxBox) {
          ++bad;
          head.clear();
          // Nothing in the bytes marks where the next box begins, so after a bad size the rest of
          // the connection is passed over and the fragment count stands still.
          skip = UINT64_MAX;  // the stream is lost
          continue;
        }
        if (std::memcmp(head.data() + 4, "moov", 4) == 0) init = true;
        if (!moof) {
          skip = size - 8;
          head.clear();
        }
        continue;
      }
      Moof(head.data(), head.size(), now);
      head.clear();
    }
  }

  size_t BoxSize() const {
    return (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
  }
};

struct Viewer {
  int index = 0;
  bool stalled = false;
  State state = State::kIdle;
  int fd = -1;
  std::string nonce;
  std::string error;
  std::string handshake;
  // The size of this vector is the room it has; the unread bytes are its first inLen.
  std::vector<uint8_t> in;
  size_t inLen = 0;
  int64_t nonceSentNs = 0;
  uint64_t messages = 0;
  uint64_t bytes = 0;
  bool closedByServer = false;
  BoxReader boxes;
  // Copies of the running counters in boxes at both ends of the measured window. The differences
  // are the window's figures, so the counters themselves need no reset.
  uint64_t fragmentsAtOpen = 0, fragmentsAtClose = 0;
  uint64_t lostAtOpen = 0, lostAtClose = 0;
  bool Settled() const {
    return boxes.firstFragmentNs != 0 || state == State::kFailed || state == State::kClosed;
  }
};

// Runs on one thread. The counters of the viewers change only inside Loop, so between two Loop
// calls they stand still and Run can read them without locks.
class Receiver {
 public:
  explicit Receiver(Options o) : o_(std::move(o)) {}
  int Run();

 private:
  void Fail(Viewer& v, const std::string& why) {
    if (v.state == State::kFailed) return;
    v.error = why;
    Close(v);
    v.state = State::kFailed;
  }
  // May be called again on a closed viewer: fd is -1 by then, so a descriptor number that the
  // kernel has given out anew is not closed by mistake.
  void Close(Viewer& v) {
    if (v.fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, v.fd, nullptr);
      close(v.fd);
      v.fd = -1;
    }
    if (v.state != State::kFailed) v.state = State::kClosed;
  }
  void Start(Viewer& v);
  void OnEvent(Viewer& v, uint32_t events);
  void SendNonce(Viewer& v);
  void Frames(Viewer& v, int64_t now);
  template <class Done>
  void Loop(int64_t deadline, Done done);
  // Hands Loop to the meter as its way to wait, so the viewers go on reading while CPU time is
  // measured. A plain sleep would let their socket buffers fill and change the server's load.
  hovar::bench::CpuMeter::Window Measure(double seconds) {
    return meter_.Measure(seconds, [this](int64_t until) { Loop(until, [] { return false; }); });
  }

  const Options o_;
  // Built from o_, so o_ has to stay declared before it.
  hovar::bench::CpuMeter meter_{o_.server_pid, o_.threads_aside};
  int epoll_ = -1;
  std::vector<std::unique_ptr<Viewer>> viewers_;
};

void Receiver::Start(Viewer& v) {
  v.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (v.fd < 0) return Fail(v, std::string("socket: ") + std::strerror(errno));
  if (v.stalled) {
    // Has to come before connect, because the TCP window scale agreed in the handshake follows
    // from the buffer size.
    setsockopt(v.fd, SOL_SOCKET, SO_RCVBUF, &kStalledReceiveBuffer, sizeof kStalledReceiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o_.port);
  inet_pton(AF_INET, o_.host.c_str(), &a.sin_addr);
  if (connect(v.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    return Fail(v, std::string("connect: ") + std::strerror(errno));
  }
  v.state = State::kConnecting;
  v.in.resize(2 * kReadChunk);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT;
  ev.data.u64 = static_cast<uint64_t>(v.index);
  epoll_ctl(epoll_, EPOLL_CTL_ADD, v.fd, &ev);
}

void Receiver::SendNonce(Viewer& v) {
  // A masked text frame (a client's frames are always masked); nonces are short.
  std::string frame;
  frame += static_cast<char>(0x81);
  // The length shares a byte with the mask bit, which works for up to 125 bytes; Run leaves out
  // longer nonce lines for this reason.
  frame += static_cast<char>(0x80 | v.nonce.size());
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < v.nonce.size(); ++i) frame += static_cast<char>(v.nonce[i] ^ mask[i % 4]);
  if (send(v.fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return Fail(v, "nonce: write failed");
  }
  v.nonceSentNs = NowNs();
  v.state = State::kPlaying;
  if (v.stalled) {
    // With an empty event mask, incoming data is no longer reported. It stays in the kernel until
    // the server's sends back up.
    epoll_event ev{};  // never read again
    ev.data.u64 = static_cast<uint64_t>(v.index);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, v.fd, &ev);
  }
}

// Takes the complete frames out of v.in and moves an unfinished one to the front for the next
// read. Fragments found in one call share one time, that of the read, whatever their place in the
// buffer.
void Receiver::Frames(Viewer& v, int64_t now) {
  size_t at = 0;
  while (v.inLen - at >= 2) {
    const uint8_t* p = v.in.data() + at;
    const uint8_t opcode = p[0] & 0x0F;
    uint64_t len = p[1] & 0x7F;
    size_t head = 2;
    // 126 and 127 are markers for a longer length field: 82 7E 01 00 opens a binary frame of 256
    // bytes with a 4-byte header.
    if (len == 126) {
      if (v.inLen - at < 4) break;
      len = (uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (v.inLen - at < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
    }
    if ((p[1] & 0x80) != 0) return Fail(v, "a masked frame from the server");
    // Tested before head + len is used, so that the sum cannot overflow and the buffer growth
    // below is bounded.
    if (len > kMaxBox) return Fail(v, "a frame beyond 64 MiB");
    if (v.inLen - at < head + len) {
      // Makes room for the rest of a large frame in one go. The resize can move the buffer and
      // leave p dangling, hence the break.
      if (v.in.size() < head + len) v.in.resize(head + len + kReadChunk);
      break;
    }
    const uint8_t* payload = p + head;
    if (opcode == 0x8) {
      v.closedByServer = true;
      Close(v);
      return;
    }
    // Binary frames and continuations go to the box reader alike, as it does not mind where a
    // message is cut. Other opcodes are stepped over.
    if (opcode == 0x2 || opcode == 0x0) {
      ++v.messages;
      v.bytes += len;
      v.boxes.Feed(payload, static_cast<size_t>(len), now);
    }
    at += head + static_cast<size_t>(len);
  }
  std::memmove(v.in.data(), v.in.data() + at, v.inLen - at);
  v.inLen -= at;
}

void Receiver::OnEvent(Viewer& v, uint32_t events) {
  if (v.fd < 0) return;
  if (v.state == State::kConnecting) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability alone does not say whether the connect worked; SO_ERROR holds its result.
    getsockopt(v.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(v, std::string("connect: ") + std::strerror(err));
    const std::string req = "GET " + o_.path + " HTTP/1.1\r\nHost: " + o_.host +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    if (send(v.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return Fail(v, "upgrade: write failed");
    }
    v.state = State::kUpgrade;
    epoll_event ev{};
    // Dropping EPOLLOUT matters: a socket with room to send is writable, and the loop would wake
    // again and again for nothing.
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(v.index);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, v.fd, &ev);
    return;
  }
  for (int i = 0; i < kReadsPerEvent && v.fd >= 0; ++i) {
    if (v.in.size() - v.inLen < kReadChunk) v.in.resize(v.inLen + kReadChunk);
    const ssize_t n = recv(v.fd, v.in.data() + v.inLen, kReadChunk, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      return Fail(v, std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) {
      v.closedByServer = true;
      // A server that closes during play ends the viewer without an error text. The run still
      // notices, because the viewer no longer counts as playing.
      if (v.state == State::kPlaying) return Close(v);
      return Fail(v, "closed during the upgrade");
    }
    v.inLen += static_cast<size_t>(n);
    if (v.state == State::kUpgrade) {
      const std::string_view text(reinterpret_cast<const char*>(v.in.data()), v.inLen);
      const size_t end = text.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (v.inLen > kMaxHandshake) return Fail(v, "upgrade reply too long");
        continue;
      }
      if (text.rfind("HTTP/1.1 101", 0) != 0) {
        return Fail(v, "upgrade: " + std::string(text.substr(0, text.find('\r'))));
      }
      // Bytes behind the blank line already belong to WebSocket frames and are kept for Frames.
      std::memmove(v.in.data(), v.in.data() + end + 4, v.inLen - end - 4);
      v.inLen -= end + 4;
      SendNonce(v);
      if (v.stalled) return;
    }
    Frames(v, NowNs());
    if (static_cast<size_t>(n) < kReadChunk) return;
  }
}

// Serves events until done() holds or the deadline, a NowNs time, has passed. done is asked before
// the first wait, so a condition already met returns at once.
template <class Done>
void Receiver::Loop(int64_t deadline, Done done) {
  epoll_event events[256];
  while (!done()) {
    const int64_t left = deadline - NowNs();
    if (left <= 0) return;
    // The + 1 rounds up, so 0.3 ms left becomes a wait of 1 ms instead of spinning on a timeout of
    // 0. The cap of 50 ms has done asked again even when no event comes.
    const int n = epoll_wait(epoll_, events, 256,
                             static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 50)));
    for (int i = 0; i < n; ++i) {
      const uint64_t index = events[i].data.u64;
      if (index < viewers_.size()) OnEvent(*viewers_[index], events[i].events);
    }
  }
}

// The order of the phases is the measurement: idle memory before a connection exists, then the
// first viewer alone, then the rest in batches, then the window with everyone. A viewer that fails
// to join does not stop the run; it shows in the result.
int Receiver::Run() {
  std::ifstream in(o_.nonces);
  std::vector<std::string> nonces;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.size() < 126) nonces.push_back(line);
  }
  if (nonces.size() < static_cast<size_t>(o_.viewers + o_.stalled)) Usage("too few nonces");
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  // Stalled viewers take the last places, so the first viewer is a reading one, and the index of a
  // viewer is also that of its nonce.
  for (long i = 0; i < o_.viewers + o_.stalled; ++i) {
    auto v = std::make_unique<Viewer>();
    v->index = static_cast<int>(i);
    v->stalled = i >= o_.viewers;
    v->nonce = nonces[static_cast<size_t>(i)];
    viewers_.push_back(std::move(v));
  }
  const int64_t join = static_cast<int64_t>((o_.join_timeout + 5) * 1e9);
  const long rssIdle = hovar::bench::ProcessRssKib(o_.server_pid).value_or(-1);
  Viewer& first = *viewers_.front();
  Start(first);
  Loop(NowNs() + join, [&] { return first.Settled(); });
  const long rssOne = hovar::bench::ProcessRssKib(o_.server_pid).value_or(-1);
  hovar::bench::CpuMeter::Window one;
  // With one viewer the window at the end is the one-viewer window as well, and is copied from
  // there.
  if (o_.viewers > 1) {
    Loop(NowNs() + static_cast<int64_t>(o_.settle * 1e9), [] { return false; });
    one = Measure(o_.one_seconds);
  }
  // The web server lets one address hold only so many connections that have not yet logged
  // in (kMaxLoosePerAddress, 32), and every viewer here comes from 127.0.0.1: they join in
  // batches, each once the one before has its first fragments (its logins done).
  for (size_t from = 1; from < viewers_.size(); from += kJoinBatch) {
    // With 40 viewers the batches are 1 to 16, 17 to 32 and 33 to 39, index 0 having joined
    // before.
    const size_t to = std::min(viewers_.size(), from + kJoinBatch);
    for (size_t i = from; i < to; ++i) Start(*viewers_[i]);
    // A stalled viewer reads no fragment and so would not settle; it is left out of the wait. When
    // a batch runs out of time, the next one starts all the same.
    Loop(NowNs() + join, [&] {
      return std::all_of(viewers_.begin() + static_cast<std::ptrdiff_t>(from),
                         viewers_.begin() + static_cast<std::ptrdiff_t>(to),
                         [](const auto& v) { return v->stalled || v->Settled(); });
    });
  }
  Loop(NowNs() + static_cast<int64_t>(o_.settle * 1e9), [] { return false; });
  for (auto& v : viewers_) {
    v->fragmentsAtOpen = v->boxes.fragments;
    v->lostAtOpen = v->boxes.lost;
  }
  const auto all = Measure(o_.seconds);
  if (o_.viewers == 1) one = all;
  const long rssAll = hovar::bench::ProcessRssKib(o_.server_pid).value_or(-1);
  size_t playing = 0, joined = 0, initFirst = 0, stalledDropped = 0;
  uint64_t fragments = 0, lost = 0, bytes = 0, starved = 0;
  std::vector<double> joins;
  std::string errors;
  for (auto& v : viewers_) {
    // No Loop has run since Measure returned, so these are still the closing values, even after
    // the slow drain of another viewer.
    v->fragmentsAtClose = v->boxes.fragments;
    v->lostAtClose = v->boxes.lost;
    if (v->stalled) {
      // Dropped by the server? Read at last, its connection ends once what the kernel still
      // holds has drained; one still served keeps getting media.
      char buf[65536];
      const timeval wait{kStalledDrainSeconds, 0};
      setsockopt(v->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const int flags = fcntl(v->fd, F_GETFL);
      // SO_RCVTIMEO acts on blocking reads, so the socket must lose O_NONBLOCK for the timeout to
      // count.
      fcntl(v->fd, F_SETFL, flags & ~O_NONBLOCK);
      // A viewer still being served could supply data without end, so the drain needs a deadline
      // of its own, 4 seconds from here.
      const int64_t until = NowNs() + 2 * kStalledDrainSeconds * kNsPerSecond;
      while (v->fd >= 0 && NowNs() < until) {
        const ssize_t n = recv(v->fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
          ++stalledDropped;
          break;
        }
        // A timeout ends up here: the connection is quiet but open, so it does not count as
        // dropped.
        if (n < 0) break;
      }
      continue;
    }
    if (v->state == State::kPlaying) ++playing;
    if (v->boxes.firstFragmentNs != 0) {
      ++joined;
      joins.push_back(static_cast<double>(v->boxes.firstFragmentNs - v->nonceSentNs) / 1e6);
    }
    if (v->boxes.init && !v->boxes.fragmentBeforeInit) ++initFirst;
    const uint64_t got = v->fragmentsAtClose - v->fragmentsAtOpen;
    if (got == 0) ++starved;
    fragments += got;
    lost += v->lostAtClose - v->lostAtOpen;
    // Counted from the join on, not over the window as fragments and lost are.
    bytes += v->bytes;
    if (!v->error.empty() && errors.size() < 2048) {
      errors += (errors.empty() ? "\"" : ",\"") + std::string("viewer ") +
                std::to_string(v->index) + ": " + v->error + "\"";
    }
  }
  std::sort(joins.begin(), joins.end());
  // Lost fragments do not fail the run; they are reported as a number.
  const bool ok =
      playing == static_cast<size_t>(o_.viewers) && starved == 0 && all.cpu.total_s >= 0;
  // A failed run says why, even when no viewer saw an error of its own.
  auto note = [&errors](const std::string& text) {
    errors += (errors.empty() ? "\"" : ",\"") + text + "\"";
  };
  if (playing != static_cast<size_t>(o_.viewers)) {
    note(std::to_string(playing) + " of " + std::to_string(o_.viewers) + " viewers playing");
  }
  if (starved != 0) note(std::to_string(starved) + " viewers got no fragment in the window");
  if (all.cpu.total_s < 0) note("the server's CPU time could not be read");
  std::printf(
      "{\"ok\":%s,\"viewers\":%ld,\"stalled\":%ld,\"stalled_dropped\":%zu,\"playing\":%zu,"
      "\"joined\":%zu,\"init_first\":%zu,\"window_s\":%.3f,\"server_cpu_s\":%.6f,"
      "\"threads_aside_cpu_s\":%.6f,\"one_window_s\":%.3f,\"server_one_cpu_s\":%.6f,"
      "\"one_aside_cpu_s\":%.6f,"
      "\"fragments\":%llu,\"lost\":%llu,\"bytes\":%llu,\"first_fragment_ms\":{\"min\":%.1f,"
      "\"max\":%.1f},\"rss_idle_kib\":%ld,\"rss_one_kib\":%ld,\"rss_kib\":%ld,\"errors\":[%s]}\n",
      ok ? "true" : "false", o_.viewers, o_.stalled, stalledDropped, playing, joined, initFirst,
      all.seconds, all.cpu.total_s, all.cpu.aside_s, one.seconds, one.cpu.total_s, one.cpu.aside_s,
      static_cast<unsigned long long>(fragments), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(bytes), joins.empty() ? -1.0 : joins.front(),
      joins.empty() ? -1.0 : joins.back(), rssIdle, rssOne, rssAll, errors.c_str());
  for (auto& v : viewers_) Close(*v);
  close(epoll_);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Receiver(Parse(argc, argv)).Run(); }
