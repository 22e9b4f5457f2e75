// rtsp-fanout-receiver: the counting side of the RTSP fan-out benchmark.
//
// One process plays N RTSP sessions of one H.264 stream, with RTP over UDP or interleaved in the
// RTSP connection, and counts per session the packets, the sequence gaps and the time from PLAY
// to the end of the first key frame. It reads the server's CPU time and resident memory from
// /proc around a fixed measuring window. All sessions live in this one process because on
// loopback the kernel charges much of a receiver's wake-up to the sender: N client processes
// would measure the scheduler rather than the server.
//
//   rtsp-fanout-receiver --url rtsp://127.0.0.1:PORT/PATH --clients N --transport udp|tcp
//                        --seconds S --server-pid PID [--join-timeout S] [--settle S]
//                        [--idle-seconds S] [--one-seconds S] [--threads-aside PREFIX]
//
// First the server's CPU time is read over an idle window with no client. Then the first session
// plays alone until its first key frame (the server's resident memory with one client) and, after
// the settling time, over a window of --one-seconds (the server's fixed cost: the stream flowing
// to one client). Then the others start together. Once every session has its key frame (or the
// join timeout passed) and a settling time went by, the window of --seconds opens; against the
// one-client window it gives the cost of each added client. CPU time is the threads' time on the
// CPU in nanoseconds. With --threads-aside, the CPU time of the server's threads whose names start
// with PREFIX is reported on its own as well (still part of the total). The arrival of each picture
// (its marker-bit packet) in the window is set against its RTP timestamp; the quantiles of that
// lateness, each session's taken from its own median and pooled over every session, show how evenly
// the server delivers. Prints one JSON object on stdout; exits 0 when every session played and
// received packets, 1 otherwise, 2 on bad usage.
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
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "rtsp_fanout_text.h"
#include "services/streamd/containers/mp4/h264_annexb.h"

namespace {

using hovar::bench::HeaderParameter;
using hovar::bench::HeaderValue;
using hovar::bench::ParseNumber;

// An RTSP reply head; real ones are a few hundred bytes.
constexpr size_t kMaxReplyHead = 16 * 1024;
// A reply body (the SDP of a DESCRIBE).
constexpr size_t kMaxReplyBody = 64 * 1024;
// Bytes read from an RTSP connection per read call: several key frames' worth over TCP.
constexpr size_t kTcpReadChunk = 256 * 1024;
// Reads per readiness event, so that one busy session cannot starve the others.
constexpr int kReadsPerEvent = 8;
// Datagrams per recvmmsg call, and the size of each slot (RTP over UDP stays below the MTU).
constexpr unsigned kRecvBatch = 64;
constexpr size_t kDatagramSlot = 2048;
// Socket receive buffer: a burst of key frames to every session must fit while this single
// thread serves the others.
constexpr int kReceiveBuffer = 4 << 20;
constexpr long kMaxClients = 1000;
constexpr long kMaxSeconds = 3600;
constexpr uint16_t kFirstClientPort = 20000;  // where the even RTP/RTCP port pairs are looked for
constexpr int kClientPortSpan = 30000;
constexpr size_t kRtpHeaderSize = 12;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// How long a session may take for DESCRIBE, SETUP and PLAY on top of its join timeout.
constexpr int64_t kHandshakeAllowanceNs = 5 * kNsPerSecond;
// After the TEARDOWNs, how long replies are waited for before the sockets close.
constexpr int64_t kTeardownGraceNs = 300'000'000;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kNsPerSecond + ts.tv_nsec;
}

double SelfCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts received packets and the gaps in their 16-bit sequence numbers. A late packet (one
// behind the newest) was counted in a gap already and takes itself out of it again.
struct SequenceCounter {
  bool started = false;
  uint16_t newest = 0;
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t late = 0;
  uint64_t duplicates = 0;

  void Add(uint16_t seq) {
    if (!started) {
      started = true;
      newest = seq;
      received = 1;
      return;
    }
    const uint16_t ahead = static_cast<uint16_t>(seq - newest);
    if (ahead == 0) {
      ++duplicates;
      return;
    }
    if (ahead < 0x8000) {
      lost += ahead - 1u;
      newest = seq;
    } else {
      ++late;
      if (lost > 0) --lost;
    }
    ++received;
  }
};

// RTP payload structures of RFC 6184 beyond single NAL units.
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuStart = 0x80;

// Whether an H.264 RTP payload starts an IDR picture.
bool StartsKeyFrame(const uint8_t* p, size_t n) {
  using hovar::streamd::mp4::kNalIdr;
  using hovar::streamd::mp4::NalType;
  if (n < 1) return false;
  const uint8_t type = NalType(p[0]);
  if (type == kNalIdr) return true;
  if (type == kFuA) return n >= 2 && (p[1] & kFuStart) != 0 && NalType(p[1]) == kNalIdr;
  if (type == kStapA) {
    size_t i = 1;
    while (i + 2 < n) {
      const size_t size = (size_t{p[i]} << 8) | p[i + 1];
      i += 2;
      if (size == 0 || i + size > n) return false;
      if (NalType(p[i]) == kNalIdr) return true;
      i += size;
    }
  }
  return false;
}

struct Options {
  std::string url;
  std::string host;
  uint16_t port = 554;
  long clients = 1;
  bool tcp = false;
  double seconds = 10;
  pid_t server_pid = 0;
  double join_timeout = 6;
  double settle = 1;
  double idle_seconds = 2;
  double one_seconds = -1;  // the one-client window; --seconds when not given
  std::string threads_aside;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "rtsp-fanout-receiver: %s\n"
               "usage: rtsp-fanout-receiver --url rtsp://HOST:PORT/PATH --clients N "
               "--transport udp|tcp --seconds S --server-pid PID [--join-timeout S] "
               "[--settle S] [--idle-seconds S] [--one-seconds S] [--threads-aside PREFIX]\n",
               why.c_str());
  std::exit(2);
}

double ParseSeconds(const std::string& text, const char* what) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v >= 0) || v > kMaxSeconds)
    Usage(std::string("bad ") + what);
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--url") {
      o.url = value;
    } else if (arg == "--clients") {
      const auto n = ParseNumber(value, kMaxClients);
      if (!n || *n < 1) Usage("bad --clients");
      o.clients = *n;
    } else if (arg == "--transport") {
      if (value != "udp" && value != "tcp") Usage("bad --transport");
      o.tcp = value == "tcp";
    } else if (arg == "--seconds") {
      o.seconds = ParseSeconds(value, "--seconds");
    } else if (arg == "--server-pid") {
      const auto n = ParseNumber(value, 1L << 30);
      if (!n || *n < 1) Usage("bad --server-pid");
      o.server_pid = static_cast<pid_t>(*n);
    } else if (arg == "--join-timeout") {
      o.join_timeout = ParseSeconds(value, "--join-timeout");
    } else if (arg == "--settle") {
      o.settle = ParseSeconds(value, "--settle");
    } else if (arg == "--idle-seconds") {
      o.idle_seconds = ParseSeconds(value, "--idle-seconds");
    } else if (arg == "--one-seconds") {
      o.one_seconds = ParseSeconds(value, "--one-seconds");
    } else if (arg == "--threads-aside") {
      o.threads_aside = value;
    } else {
      Usage("unknown option " + arg);
    }
  }
  if (o.server_pid == 0) Usage("--server-pid is required");
  if (o.one_seconds < 0) o.one_seconds = o.seconds;
  // rtsp://HOST:PORT/PATH with a dotted IPv4 host: the benchmark talks to loopback only.
  constexpr std::string_view kScheme = "rtsp://";
  if (o.url.rfind(kScheme, 0) != 0) Usage("--url must start with rtsp://");
  const std::string rest = o.url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const size_t colon = authority.find(':');
  o.host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    const auto port = ParseNumber(authority.substr(colon + 1), 65535);
    if (!port || *port == 0) Usage("bad port in --url");
    o.port = static_cast<uint16_t>(*port);
  }
  in_addr addr{};
  if (inet_pton(AF_INET, o.host.c_str(), &addr) != 1) Usage("--url needs a dotted IPv4 host");
  return o;
}

enum class State { kIdle, kConnecting, kDescribe, kSetup, kPlay, kPlaying, kFailed, kClosed };

// Per-session counters, copied at the window's edges.
struct Counts {
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t late = 0;
  uint64_t bytes = 0;
};

struct Session {
  int index = 0;
  State state = State::kIdle;
  int fd = -1;
  int rtp_fd = -1;
  int rtcp_fd = -1;
  int rtp_port = 0;
  int rtp_channel = 0;
  int cseq = 0;
  std::string base_url;
  std::string aggregate_url;
  std::string track_url;
  std::string session_id;
  std::string error;

  std::vector<uint8_t> in;  // bytes read from the RTSP connection, from in_begin to in_end
  size_t in_begin = 0;
  size_t in_end = 0;

  int64_t start_ns = 0;  // when its connection was opened
  int64_t play_sent_ns = 0;
  bool key_started = false;
  uint32_t key_timestamp = 0;
  int64_t key_done_ns = 0;

  SequenceCounter seq;
  uint64_t bytes = 0;
  bool clock_started = false;
  uint32_t first_marker_ts = 0;
  std::vector<double> lateness_ms;  // arrival less media time, per picture in the window
  uint64_t malformed = 0;
  Counts at_open;
  Counts at_close;

  Counts Now() const { return {seq.received, seq.lost, seq.late, bytes}; }
  bool Joined() const { return key_done_ns != 0; }
  bool Settled() const { return Joined() || state == State::kFailed || state == State::kClosed; }
};

// The kind of descriptor an epoll event is for, in the low bits of its data.
enum Kind : uint64_t { kRtsp = 0, kRtp = 1, kRtcp = 2 };
constexpr int kKindBits = 2;

class Receiver {
 public:
  explicit Receiver(Options o) : o_(std::move(o)), meter_(o_.server_pid, o_.threads_aside) {
    std::random_device rd;
    next_port_ = static_cast<uint16_t>(kFirstClientPort + 2 * (rd() % (kClientPortSpan / 2)));
  }

  int Run();

 private:
  void Fail(Session& s, const std::string& why);
  void StartSession(Session& s);
  bool OpenUdpPair(Session& s);
  void OnEvent(uint64_t data, uint32_t events);
  void OnConnected(Session& s);
  void OnRtspReadable(Session& s);
  void ParseRtspInput(Session& s, int64_t now);
  void OnReply(Session& s, std::string_view head, std::string_view body);
  void OnUdpReadable(Session& s, Kind kind);
  void OnRtp(Session& s, const uint8_t* p, size_t n, int64_t now);
  bool SendRequest(Session& s, const std::string& method, const std::string& url,
                   const std::string& headers);
  // Runs the event loop until done() holds or `deadline` passes.
  template <class Done>
  void Loop(int64_t deadline, Done done);
  using Window = hovar::bench::CpuMeter::Window;
  // Runs the event loop for `seconds` and reads the server's CPU time over it.
  Window Measure(double seconds) {
    return meter_.Measure(seconds, [this](int64_t until) { Loop(until, [] { return false; }); });
  }
  void CloseSession(Session& s);
  struct Figures {
    size_t playing = 0;
    Window idle, one, all;
    double self_cpu = 0;
    long rss_idle = -1, rss_one = -1, rss_all = -1;
  };
  void Report(bool ok, const Figures& f);

  const Options o_;
  hovar::bench::CpuMeter meter_;
  int epoll_ = -1;
  uint16_t next_port_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<uint8_t> slots_;
  bool in_window_ = false;
};

// The RTP clock rate of H.264 video.
constexpr double kVideoClockHz = 90000;

void Receiver::Fail(Session& s, const std::string& why) {
  if (s.state == State::kFailed) return;
  s.error = why;
  s.state = State::kFailed;
  std::fprintf(stderr, "rtsp-fanout-receiver: session %d: %s\n", s.index, why.c_str());
  CloseSession(s);
  s.state = State::kFailed;
}

void Receiver::CloseSession(Session& s) {
  for (int* fd : {&s.fd, &s.rtp_fd, &s.rtcp_fd}) {
    if (*fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, *fd, nullptr);
      close(*fd);
      *fd = -1;
    }
  }
  if (s.state != State::kFailed) s.state = State::kClosed;
}

bool Receiver::OpenUdpPair(Session& s) {
  // RTP on an even port and RTCP on the next one, as RFC 3550 asks of the pair.
  for (int attempt = 0; attempt < kClientPortSpan / 2; ++attempt) {
    const uint16_t port = next_port_;
    next_port_ += 2;
    if (next_port_ >= kFirstClientPort + kClientPortSpan) next_port_ = kFirstClientPort;
    int fds[2] = {-1, -1};
    bool bound = true;
    for (int k = 0; k < 2 && bound; ++k) {
      fds[k] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fds[k] < 0) {
        bound = false;
        break;
      }
      // Beyond rmem_max when allowed (root), else as much as it grants.
      if (setsockopt(fds[k], SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) !=
          0) {
        setsockopt(fds[k], SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port + k));
      inet_pton(AF_INET, o_.host.c_str(), &a.sin_addr);
      if (bind(fds[k], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bound = false;
    }
    if (bound) {
      s.rtp_fd = fds[0];
      s.rtcp_fd = fds[1];
      s.rtp_port = port;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = (uint64_t(s.index) << kKindBits) | kRtp;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, s.rtp_fd, &ev);
      ev.data.u64 = (uint64_t(s.index) << kKindBits) | kRtcp;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, s.rtcp_fd, &ev);
      return true;
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  return false;
}

void Receiver::StartSession(Session& s) {
  s.start_ns = NowNs();
  s.in.resize(kTcpReadChunk * 2);
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return Fail(s, std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o_.port);
  inet_pton(AF_INET, o_.host.c_str(), &a.sin_addr);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    return Fail(s, std::string("connect: ") + std::strerror(errno));
  }
  s.state = State::kConnecting;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT;
  ev.data.u64 = (uint64_t(s.index) << kKindBits) | kRtsp;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
}

bool Receiver::SendRequest(Session& s, const std::string& method, const std::string& url,
                           const std::string& headers) {
  const std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++s.cseq) +
                           "\r\nUser-Agent: rtsp-fanout-receiver\r\n" + headers + "\r\n";
  // Requests are small and go out on an otherwise idle direction: one write takes them whole.
  const ssize_t n = send(s.fd, text.data(), text.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(text.size())) {
    Fail(s, method + ": write failed");
    return false;
  }
  return true;
}

void Receiver::OnConnected(Session& s) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Fail(s, std::string("connect: ") + std::strerror(err));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = (uint64_t(s.index) << kKindBits) | kRtsp;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
  s.state = State::kDescribe;
  SendRequest(s, "DESCRIBE", o_.url, "Accept: application/sdp\r\n");
}

// The control URL of the first video medium of an SDP, resolved against base; with
// `aggregate`, the session-level control instead.
std::string ControlUrl(std::string_view sdp, const std::string& base, bool aggregate) {
  std::string control;
  bool in_video = false;
  bool in_session = true;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.rfind("m=", 0) == 0) {
      if (in_video) break;  // the first video medium ended
      in_session = false;
      in_video = line.rfind("m=video", 0) == 0;
      continue;
    }
    if (line.rfind("a=control:", 0) == 0 && (aggregate ? in_session : in_video)) {
      control = std::string(line.substr(10));
      if (!aggregate) break;
    }
  }
  if (control.empty() || control == "*") return base;
  if (control.rfind("rtsp://", 0) == 0) return control;
  return base + (base.ends_with('/') ? "" : "/") + control;
}

void Receiver::OnReply(Session& s, std::string_view head, std::string_view body) {
  // "RTSP/1.0 200 OK"
  const size_t sp = head.find(' ');
  const auto status =
      sp == std::string_view::npos ? std::nullopt : ParseNumber(head.substr(sp + 1, 3), 999);
  const std::string status_line(head.substr(0, head.find('\r')));
  const bool ok = status && *status == 200;
  switch (s.state) {
    case State::kDescribe: {
      if (!ok) return Fail(s, "DESCRIBE: " + status_line);
      if (body.find("m=video") == std::string_view::npos) {
        return Fail(s, "DESCRIBE: no video medium in the SDP");
      }
      std::string base = HeaderValue(head, "Content-Base")
                             .value_or(HeaderValue(head, "Content-Location").value_or(o_.url));
      s.base_url = base;
      s.track_url = ControlUrl(body, base, false);
      s.aggregate_url = ControlUrl(body, base, true);
      std::string transport;
      if (o_.tcp) {
        transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
      } else {
        if (!OpenUdpPair(s)) return Fail(s, "no free UDP port pair");
        transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(s.rtp_port) + "-" +
                    std::to_string(s.rtp_port + 1) + "\r\n";
      }
      s.state = State::kSetup;
      SendRequest(s, "SETUP", s.track_url, transport);
      return;
    }
    case State::kSetup: {
      if (!ok) return Fail(s, "SETUP: " + status_line);
      const auto session = HeaderValue(head, "Session");
      if (!session || session->empty()) return Fail(s, "SETUP: no Session in the reply");
      s.session_id = session->substr(0, session->find(';'));
      const auto transport = HeaderValue(head, "Transport");
      if (o_.tcp) {
        int first = 0, second = 0;
        const auto channels = transport ? HeaderParameter(*transport, "interleaved") : std::nullopt;
        if (!channels || !hovar::bench::ParsePortPair(*channels, &first, &second) || first > 255) {
          return Fail(s, "SETUP: no interleaved channels in the reply's Transport");
        }
        s.rtp_channel = first;
      }
      s.state = State::kPlay;
      // No Range: a shared media would take it as a seek for every viewer.
      if (SendRequest(s, "PLAY", s.aggregate_url, "Session: " + s.session_id + "\r\n")) {
        s.play_sent_ns = NowNs();
      }
      return;
    }
    case State::kPlay:
      if (!ok) return Fail(s, "PLAY: " + status_line);
      s.state = State::kPlaying;
      return;
    default:
      return;  // replies to TEARDOWN
  }
}

void Receiver::ParseRtspInput(Session& s, int64_t now) {
  while (s.in_end > s.in_begin && s.fd >= 0) {
    const uint8_t* p = s.in.data() + s.in_begin;
    const size_t avail = s.in_end - s.in_begin;
    if (p[0] == '$') {
      if (avail < 4) return;
      const size_t len = (size_t{p[2]} << 8) | p[3];
      if (avail < 4 + len) return;
      if (p[1] == s.rtp_channel) OnRtp(s, p + 4, len, now);
      s.in_begin += 4 + len;
      continue;
    }
    const std::string_view text(reinterpret_cast<const char*>(p), avail);
    const size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
      if (avail > kMaxReplyHead) Fail(s, "reply head too long");
      return;
    }
    const std::string_view head = text.substr(0, head_end + 2);
    size_t body_len = 0;
    if (const auto cl = HeaderValue(head, "Content-Length")) {
      const auto n = ParseNumber(*cl, kMaxReplyBody);
      if (!n) return Fail(s, "bad or too large Content-Length");
      body_len = static_cast<size_t>(*n);
    }
    if (avail < head_end + 4 + body_len) return;
    const std::string_view body = text.substr(head_end + 4, body_len);
    s.in_begin += head_end + 4 + body_len;
    OnReply(s, head, body);
  }
  if (s.in_begin == s.in_end) s.in_begin = s.in_end = 0;
}

void Receiver::OnRtspReadable(Session& s) {
  for (int i = 0; i < kReadsPerEvent && s.fd >= 0; ++i) {
    if (s.in.size() - s.in_end < kTcpReadChunk) {
      // Move the unread part to the front; grow only when that alone leaves no room.
      std::memmove(s.in.data(), s.in.data() + s.in_begin, s.in_end - s.in_begin);
      s.in_end -= s.in_begin;
      s.in_begin = 0;
      if (s.in.size() - s.in_end < kTcpReadChunk) s.in.resize(s.in_end + kTcpReadChunk);
    }
    const ssize_t n = recv(s.fd, s.in.data() + s.in_end, kTcpReadChunk, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      return Fail(s, std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) {
      if (s.state == State::kClosed) return CloseSession(s);  // after our TEARDOWN
      return Fail(s, "the server closed the connection");
    }
    s.in_end += static_cast<size_t>(n);
    ParseRtspInput(s, NowNs());
    if (static_cast<size_t>(n) < kTcpReadChunk) return;
  }
}

void Receiver::OnUdpReadable(Session& s, Kind kind) {
  const int fd = kind == kRtp ? s.rtp_fd : s.rtcp_fd;
  for (int i = 0; i < kReadsPerEvent; ++i) {
    for (unsigned k = 0; k < kRecvBatch; ++k) {
      iovs_[k] = {slots_.data() + k * kDatagramSlot, kDatagramSlot};
      msgs_[k].msg_hdr = {};
      msgs_[k].msg_hdr.msg_iov = &iovs_[k];
      msgs_[k].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, msgs_.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    if (kind == kRtp) {
      const int64_t now = NowNs();
      for (int k = 0; k < n; ++k)
        OnRtp(s, slots_.data() + k * kDatagramSlot, msgs_[k].msg_len, now);
    }
    if (static_cast<unsigned>(n) < kRecvBatch) return;
  }
}

void Receiver::OnRtp(Session& s, const uint8_t* p, size_t n, int64_t now) {
  if (n < kRtpHeaderSize || (p[0] >> 6) != 2) {
    ++s.malformed;
    return;
  }
  size_t offset = kRtpHeaderSize + 4 * static_cast<size_t>(p[0] & 0x0F);
  if ((p[0] & 0x10) != 0 && offset + 4 <= n) {
    offset += 4 + 4 * ((size_t{p[offset + 2]} << 8) | p[offset + 3]);
  }
  if (offset > n) {
    ++s.malformed;
    return;
  }
  const uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
  const uint32_t ts =
      (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
  const bool marker = (p[1] & 0x80) != 0;
  s.seq.Add(seq);
  s.bytes += n;
  if (marker && in_window_) {
    if (!s.clock_started) {
      s.clock_started = true;
      s.first_marker_ts = ts;
    }
    // Wraps of the 32-bit timestamp fall out of the unsigned difference.
    const double media_ms = static_cast<double>(ts - s.first_marker_ts) * 1000 / kVideoClockHz;
    s.lateness_ms.push_back(static_cast<double>(now) / 1e6 - media_ms);
  }
  if (s.key_done_ns != 0) return;
  if (!s.key_started && StartsKeyFrame(p + offset, n - offset)) {
    s.key_started = true;
    s.key_timestamp = ts;
  }
  if (!s.key_started) return;
  // The key frame is whole with its marked last packet; a server that marks nothing shows it
  // by moving on to the next picture.
  if ((marker && ts == s.key_timestamp) || ts != s.key_timestamp) s.key_done_ns = now;
}

void Receiver::OnEvent(uint64_t data, uint32_t events) {
  const size_t index = data >> kKindBits;
  if (index >= sessions_.size()) return;
  Session& s = *sessions_[index];
  const Kind kind = static_cast<Kind>(data & ((1u << kKindBits) - 1));
  if (kind != kRtsp) return OnUdpReadable(s, kind);
  if (s.fd < 0) return;
  if (s.state == State::kConnecting) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) OnConnected(s);
    return;
  }
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) OnRtspReadable(s);
}

template <class Done>
void Receiver::Loop(int64_t deadline, Done done) {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  while (!done()) {
    const int64_t left = deadline - NowNs();
    if (left <= 0) return;
    const int timeout_ms = static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 50));
    const int n = epoll_wait(epoll_, events, kMaxEvents, timeout_ms);
    for (int i = 0; i < n; ++i) OnEvent(events[i].data.u64, events[i].events);
  }
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

void Receiver::Report(bool ok, const Figures& f) {
  Counts sum;
  uint64_t starved = 0, malformed = 0, duplicates = 0;
  std::vector<double> joins;
  std::string errors;
  for (const auto& sp : sessions_) {
    const Session& s = *sp;
    const uint64_t received = s.at_close.received - s.at_open.received;
    if (received == 0) ++starved;
    sum.received += received;
    sum.lost += s.at_close.lost - s.at_open.lost;
    sum.late += s.at_close.late - s.at_open.late;
    sum.bytes += s.at_close.bytes - s.at_open.bytes;
    malformed += s.malformed;
    duplicates += s.seq.duplicates;
    if (s.Joined()) joins.push_back(static_cast<double>(s.key_done_ns - s.play_sent_ns) / 1e6);
    if (!s.error.empty() && errors.size() < 4096) {
      if (!errors.empty()) errors += ',';
      AppendJsonString(errors, "session " + std::to_string(s.index) + ": " + s.error);
    }
  }
  std::sort(joins.begin(), joins.end());
  auto quantile = [](const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return -1.0;
    return sorted[std::min(sorted.size() - 1,
                           static_cast<size_t>(q * static_cast<double>(sorted.size())))];
  };
  auto join_at = [&](double q) { return quantile(joins, q); };
  std::vector<double> lateness;
  for (const auto& sp : sessions_) {
    std::vector<double> own = sp->lateness_ms;
    if (own.empty()) continue;
    std::sort(own.begin(), own.end());
    const double median = quantile(own, 0.5);
    for (const double v : own) lateness.push_back(v - median);
  }
  std::sort(lateness.begin(), lateness.end());
  std::string out = "{";
  char buf[1024];
  std::snprintf(
      buf, sizeof buf,
      "\"ok\":%s,\"clients\":%ld,\"transport\":\"%s\",\"playing\":%zu,"
      "\"joined\":%zu,\"starved\":%llu,\"window_s\":%.3f,\"server_cpu_s\":%.6f,"
      "\"threads_aside_cpu_s\":%.6f,\"idle_window_s\":%.3f,\"server_idle_cpu_s\":%.6f,"
      "\"idle_aside_cpu_s\":%.6f,\"one_window_s\":%.3f,\"server_one_cpu_s\":%.6f,"
      "\"one_aside_cpu_s\":%.6f,\"receiver_cpu_s\":%.3f,\"packets\":%llu,\"bytes\":%llu,"
      "\"lost\":%llu,\"late\":%llu,\"duplicates\":%llu,\"malformed\":%llu,",
      ok ? "true" : "false", o_.clients, o_.tcp ? "tcp" : "udp", f.playing, joins.size(),
      static_cast<unsigned long long>(starved), f.all.seconds, f.all.cpu.total_s, f.all.cpu.aside_s,
      f.idle.seconds, f.idle.cpu.total_s, f.idle.cpu.aside_s, f.one.seconds, f.one.cpu.total_s,
      f.one.cpu.aside_s, f.self_cpu, static_cast<unsigned long long>(sum.received),
      static_cast<unsigned long long>(sum.bytes), static_cast<unsigned long long>(sum.lost),
      static_cast<unsigned long long>(sum.late), static_cast<unsigned long long>(duplicates),
      static_cast<unsigned long long>(malformed));
  out += buf;
  std::snprintf(buf, sizeof buf,
                "\"join_ms\":{\"min\":%.1f,\"median\":%.1f,\"max\":%.1f},"
                "\"rss_idle_kib\":%ld,\"rss_one_kib\":%ld,\"rss_kib\":%ld,",
                joins.empty() ? -1.0 : joins.front(), join_at(0.5),
                joins.empty() ? -1.0 : joins.back(), f.rss_idle, f.rss_one, f.rss_all);
  out += buf;
  std::snprintf(buf, sizeof buf,
                "\"picture_lateness_ms\":{\"count\":%zu,\"min\":%.2f,\"p1\":%.2f,"
                "\"p99\":%.2f,\"max\":%.2f},",
                lateness.size(), lateness.empty() ? -1.0 : lateness.front(),
                quantile(lateness, 0.01), quantile(lateness, 0.99),
                lateness.empty() ? -1.0 : lateness.back());
  out += buf;
  out += "\"errors\":[" + errors + "]}\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

int Receiver::Run() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    std::perror("epoll_create1");
    return 1;
  }
  msgs_.resize(kRecvBatch);
  iovs_.resize(kRecvBatch);
  slots_.resize(kRecvBatch * kDatagramSlot);
  for (long i = 0; i < o_.clients; ++i) {
    sessions_.push_back(std::make_unique<Session>());
    sessions_.back()->index = static_cast<int>(i);
  }
  const int64_t join_ns = static_cast<int64_t>(o_.join_timeout * 1e9);
  Figures f;
  f.rss_idle = hovar::bench::ProcessRssKib(o_.server_pid).value_or(-1);
  f.idle = Measure(o_.idle_seconds);

  // The first session alone: the server's memory and fixed cost with one playing client.
  Session& first = *sessions_.front();
  StartSession(first);
  Loop(NowNs() + join_ns + kHandshakeAllowanceNs, [&] { return first.Settled(); });
  f.rss_one = hovar::bench::ProcessRssKib(o_.server_pid).value_or(-1);

  bool ok = first.Joined();
  if (ok && sessions_.size() > 1) {
    Loop(NowNs() + static_cast<int64_t>(o_.settle * 1e9), [] { return false; });
    f.one = Measure(o_.one_seconds);
    for (size_t i = 1; i < sessions_.size(); ++i) StartSession(*sessions_[i]);
    Loop(NowNs() + join_ns + kHandshakeAllowanceNs, [&] {
      return std::all_of(sessions_.begin(), sessions_.end(),
                         [](const auto& s) { return s->Settled(); });
    });
  }
  if (ok) Loop(NowNs() + static_cast<int64_t>(o_.settle * 1e9), [] { return false; });

  for (const auto& s : sessions_) s->at_open = s->Now();
  const double self_open = SelfCpuSeconds();
  in_window_ = true;
  if (ok) f.all = Measure(o_.seconds);
  in_window_ = false;
  const double self_close = SelfCpuSeconds();
  if (sessions_.size() == 1) f.one = f.all;
  f.rss_all = hovar::bench::ProcessRssKib(o_.server_pid).value_or(-1);
  for (const auto& s : sessions_) s->at_close = s->Now();

  for (const auto& sp : sessions_) {
    Session& s = *sp;
    if (s.state == State::kPlaying) {
      ++f.playing;
    } else {
      ok = false;
    }
    if (s.at_close.received == s.at_open.received) ok = false;
  }
  if (ok && f.all.cpu.total_s < 0) {
    std::fprintf(stderr, "rtsp-fanout-receiver: the server (pid %d) is gone\n",
                 static_cast<int>(o_.server_pid));
    ok = false;
  }

  for (const auto& sp : sessions_) {
    Session& s = *sp;
    if (s.state == State::kPlaying || s.state == State::kPlay) {
      SendRequest(s, "TEARDOWN", s.aggregate_url, "Session: " + s.session_id + "\r\n");
      if (s.state != State::kFailed) s.state = State::kClosed;
    }
  }
  Loop(NowNs() + kTeardownGraceNs, [] { return false; });
  for (const auto& s : sessions_) {
    const State state = s->state;
    CloseSession(*s);
    s->state = state;
  }
  f.self_cpu = self_close - self_open;
  Report(ok, f);
  close(epoll_);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Receiver receiver(Parse(argc, argv));
  return receiver.Run();
}
