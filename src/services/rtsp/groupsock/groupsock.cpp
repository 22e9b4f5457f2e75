#include "services/rtsp/groupsock/groupsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>

#include "interfaces/fmt.h"

namespace hovar::rtsp {
namespace {

// Room for a key frame to several clients; the kernel caps it at wmem_max.
constexpr int kSendBufferSize = 1024 * 1024;
// sendmmsg takes at most this many messages per call (UIO_MAXIOV).
constexpr size_t kMaxMessagesPerCall = 1024;

// Any integer kind a caller may pass for a port or channel.
std::optional<uint64_t> IntegerArg(const Value& v) {
  if (auto p = v.As<uint8_t>()) return *p;
  if (auto p = v.As<uint16_t>()) return *p;
  if (auto p = v.As<uint32_t>()) return *p;
  if (auto p = v.As<uint64_t>()) return *p;
  if (auto p = v.As<int32_t>(); p && *p >= 0) return static_cast<uint64_t>(*p);
  if (auto p = v.As<int64_t>(); p && *p >= 0) return static_cast<uint64_t>(*p);
  return std::nullopt;
}

// The kernel's bounds for one segmented send: UDP_MAX_SEGMENTS, and the
// largest UDP payload of an IPv4 datagram.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65507;

// Whether this kernel segments UDP; a kernel without it would ignore the
// option and send a run as one datagram.
bool KernelSegmentsUdp(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

// Errors that lose this frame for one client but say nothing about
// segmentation.
bool Transient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM ||
         err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH;
}

struct SegmentControl {
  alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
};

// Scratch arrays of the thread that feeds a set, kept between frames so that
// no frame allocates.
struct BatchScratch {
  std::vector<iovec> iov;        // one per packet
  std::vector<mmsghdr> plain;    // one message per packet
  std::vector<mmsghdr> runs;     // one message per run of equal-sized packets
  std::vector<size_t> runFirst;  // the first packet of each run
  std::vector<SegmentControl> control;
  size_t plainBuilt = 0;  // how many of plain describe this frame

  void Prepare(std::span<const std::span<const uint8_t>> packets) {
    const size_t n = packets.size();
    if (iov.size() < n) {
      iov.resize(n);
      plain.resize(n);
      runs.resize(n);
      runFirst.resize(n);
      control.resize(n);
    }
    for (size_t i = 0; i < n; ++i)
      iov[i] = {const_cast<uint8_t*>(packets[i].data()), packets[i].size()};
    plainBuilt = 0;
  }

  // One message per packet, built only when a frame goes without
  // segmentation.
  mmsghdr* Plain(size_t n) {
    for (; plainBuilt < n; ++plainBuilt) {
      mmsghdr& m = plain[plainBuilt];
      m = {};
      m.msg_hdr.msg_iov = &iov[plainBuilt];
      m.msg_hdr.msg_iovlen = 1;
      m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    return plain.data();
  }

  // Groups the packets into runs that one segmented message can carry:
  // every packet of a run as long as its first, but the last, which may be
  // shorter. Returns the number of runs.
  size_t GroupRuns(std::span<const std::span<const uint8_t>> packets) {
    size_t count = 0;
    for (size_t i = 0; i < packets.size();) {
      const size_t segment = packets[i].size();
      size_t j = i + 1;
      size_t bytes = segment;
      while (j < packets.size() && j - i < kMaxSegments && segment > 0 &&
             packets[j].size() <= segment && bytes + packets[j].size() <= kMaxSegmentedBytes) {
        bytes += packets[j].size();
        if (packets[j++].size() < segment) break;
      }
      mmsghdr& m = runs[count];
      m = {};
      m.msg_hdr.msg_iov = &iov[i];
      m.msg_hdr.msg_iovlen = j - i;
      m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      if (j - i > 1) {
        m.msg_hdr.msg_control = control[count].bytes;
        m.msg_hdr.msg_controllen = sizeof control[count].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      runFirst[count++] = i;
      i = j;
    }
    return count;
  }
};

// Sends msgs to `to`; how many went, and the error that stopped the rest.
std::pair<size_t, int> SendMessages(int fd, mmsghdr* msgs, size_t n, const sockaddr_in& to) {
  for (size_t i = 0; i < n; ++i) msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
  size_t sent = 0;
  while (sent < n) {
    int r = sendmmsg(fd, msgs + sent,
                     static_cast<unsigned>(std::min(n - sent, kMaxMessagesPerCall)), MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {sent, errno};
    if (r == 0) return {sent, EAGAIN};
    sent += static_cast<size_t>(r);
  }
  return {sent, 0};
}

}  // namespace

Result<int> SetupDatagramSocket(std::string_view address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (address.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, std::string(address).c_str(), &a.sin_addr) != 1) {
    return Errorf("listen udp %s:%d: invalid address", address, port);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("listen udp %s:%d: %s", address, port, strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    close(fd);
    return Errorf("listen udp %s:%d: bind: %s", address, port, strerror(err));
  }
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferSize, sizeof kSendBufferSize);
  return fd;
}

DestinationSet::Socket::Socket(int f) : fd(f), segments(KernelSegmentsUdp(f)) {}

DestinationSet::Socket::~Socket() {
  if (fd >= 0) close(fd);
}

DestinationSet::DestinationSet(int fd, uint16_t port, std::shared_ptr<Logger> log)
    : port_(port), log_(std::move(log)) {
  if (fd >= 0) socket_ = std::make_shared<const Socket>(fd);
  snapshot_ = std::make_shared<const Snapshot>();
}

DestinationSet::~DestinationSet() = default;

void DestinationSet::Add(std::string_view key, const Args& args) {
  std::lock_guard lock(mu_);
  AddLocked(key, args);
}

DestinationSet::FeedState DestinationSet::AddAndCheckFed(std::string_view key, const Args& args) {
  std::lock_guard lock(mu_);
  AddLocked(key, args);
  return {fed_, stops_};
}

void DestinationSet::MarkFed(uint64_t stops) {
  std::lock_guard lock(mu_);
  if (stops == stops_ && !closed_) fed_ = true;
}

void DestinationSet::AddLocked(std::string_view key, const Args& args) {
  if (closed_ || args.size() < 2) return;
  if (auto out = args[0].As<std::shared_ptr<ConnectionOutput>>()) {
    std::optional<uint64_t> channel = IntegerArg(args[1]);
    if (!channel || *channel > UINT8_MAX) {
      log_->Error("GroupSockTCP not uint");
      channel = 0;
    }
    for (const auto& [k, d] : tcp_) {
      if (d.out == *out && d.channel == *channel) return;
    }
    tcp_[std::string(key)] = TcpDest{*out, static_cast<uint8_t>(*channel)};
    PublishLocked();
    return;
  }
  const std::string* addr = args[0].As<std::string>();
  std::optional<uint64_t> port = IntegerArg(args[1]);
  if (args.size() != 2 || !addr || !port || *port > UINT16_MAX) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  if (inet_pton(AF_INET, addr->c_str(), &a.sin_addr) != 1) {
    log_->Warnf("rtp destination %s:%d is not an IPv4 address", *addr, *port);
    return;
  }
  udp_[std::string(key)] = a;
  PublishLocked();
}

void DestinationSet::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  bool changed = false;
  if (auto it = tcp_.find(key); it != tcp_.end()) {
    tcp_.erase(it);
    changed = true;
  }
  if (auto it = udp_.find(key); it != udp_.end()) {
    udp_.erase(it);
    changed = true;
  }
  if (changed) PublishLocked();
}

void DestinationSet::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  fed_ = false;
  tcp_.clear();
  udp_.clear();
  socket_.reset();
  PublishLocked();
}

void DestinationSet::PublishLocked() {
  auto s = std::make_shared<Snapshot>();
  s->socket = socket_;
  s->udp.reserve(udp_.size());
  for (const auto& [k, a] : udp_) s->udp.push_back(a);
  s->tcp.reserve(tcp_.size());
  for (const auto& [k, d] : tcp_) s->tcp.push_back(d);
  snapshot_ = std::move(s);
}

std::shared_ptr<const DestinationSet::Snapshot> DestinationSet::Load() {
  std::lock_guard lock(mu_);
  return snapshot_;
}

bool DestinationSet::IsTCP() { return !Load()->tcp.empty(); }

bool DestinationSet::IsUDP() { return !Load()->udp.empty(); }

Result<size_t> DestinationSet::Write(std::span<const uint8_t> packet) {
  std::span<const uint8_t> one[] = {packet};
  return WriteBatch(one);
}

Result<size_t> DestinationSet::WriteBatch(std::span<const std::span<const uint8_t>> packets) {
  size_t total = 0;
  for (auto p : packets) total += p.size();
  std::shared_ptr<const Snapshot> s = Load();
  if (SendAll(*s, packets)) return total;

  // No live destination in what this write saw. Decide under the lock, so a
  // destination added meanwhile either receives this frame or learns that
  // the packer stops.
  std::lock_guard lock(mu_);
  if (snapshot_ != s && SendAll(*snapshot_, packets)) return total;
  ++stops_;
  fed_ = false;
  return ErrNotFound;
}

bool DestinationSet::SendAll(const Snapshot& s, std::span<const std::span<const uint8_t>> packets) {
  bool live = false;
  for (const TcpDest& d : s.tcp) {
    if (d.out->SendPackets(d.channel, packets)) live = true;
  }
  if (s.udp.empty() || !s.socket || packets.empty()) return live;

  thread_local BatchScratch scratch;
  const size_t n = packets.size();
  scratch.Prepare(packets);
  const int fd = s.socket->fd;
  bool segments = s.socket->segments.load(std::memory_order_relaxed);
  const size_t runs = segments ? scratch.GroupRuns(packets) : n;
  if (runs == n) segments = false;  // nothing to gain: every run is one packet

  // A datagram the kernel cannot take is lost like any other UDP packet;
  // a full buffer or an unreachable client loses the rest of this frame for
  // that client only, and the destination stays live.
  for (const sockaddr_in& to : s.udp) {
    size_t from = 0;  // the first packet not yet handed to the kernel
    if (segments) {
      auto [sent, err] = SendMessages(fd, scratch.runs.data(), runs, to);
      if (err == 0 || Transient(err)) {
        live = true;
        continue;
      }
      // The kernel refused to segment: one message per packet from here on.
      from = scratch.runFirst[sent];
      segments = false;
      if (s.socket->segments.exchange(false))
        log_->Warnf("rtp: UDP segmentation refused (%s), sending one packet per message",
                    strerror(err));
    }
    SendMessages(fd, scratch.Plain(n) + from, n - from, to);
    live = true;
  }
  return live;
}

}  // namespace hovar::rtsp
