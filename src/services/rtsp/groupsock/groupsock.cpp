#include "services/rtsp/groupsock/groupsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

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

// Scratch arrays of the thread that feeds a set, kept between frames so that
// no frame allocates.
struct BatchScratch {
  std::vector<iovec> iov;
  std::vector<mmsghdr> msgs;
};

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
  if (scratch.iov.size() < n) {
    scratch.iov.resize(n);
    scratch.msgs.resize(n);
  }
  for (size_t i = 0; i < n; ++i) {
    scratch.iov[i] = {const_cast<uint8_t*>(packets[i].data()), packets[i].size()};
    scratch.msgs[i] = {};
    scratch.msgs[i].msg_hdr.msg_iov = &scratch.iov[i];
    scratch.msgs[i].msg_hdr.msg_iovlen = 1;
    scratch.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  for (const sockaddr_in& to : s.udp) {
    for (size_t i = 0; i < n; ++i) scratch.msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    // A datagram the kernel cannot take is lost like any other UDP packet;
    // the destination stays live.
    for (size_t sent = 0; sent < n;) {
      int r =
          sendmmsg(s.socket->fd, scratch.msgs.data() + sent,
                   static_cast<unsigned>(std::min(n - sent, kMaxMessagesPerCall)), MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // a full buffer or an unreachable client: the rest of this frame is lost
      sent += static_cast<size_t>(r);
    }
    live = true;
  }
  return live;
}

}  // namespace hovar::rtsp
