#include "services/rtsp/groupsock/groupsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "interfaces/byte_io.h"
#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"

namespace hovar::rtsp {
namespace {

// Room for a key frame to several clients; the kernel caps it at wmem_max.
constexpr int kSendBufferSize = 1024 * 1024;
// sendmmsg takes at most this many messages per call (UIO_MAXIOV).
constexpr size_t kMaxMessagesPerCall = 1024;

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
  std::vector<mmsghdr> all;  // the frame's messages once per destination
  size_t plainBuilt = 0;     // how many of plain describe this frame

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

  // The per messages of one frame, addressed to each destination in turn.
  std::span<mmsghdr> ToEach(const mmsghdr* msgs, size_t per, std::span<const sockaddr_in> to) {
    all.resize(per * to.size());
    for (size_t d = 0; d < to.size(); ++d) {
      for (size_t i = 0; i < per; ++i) {
        mmsghdr& m = all[d * per + i];
        m = msgs[i];
        m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to[d]);
      }
    }
    return all;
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

DestinationSet::DestinationSet(std::shared_ptr<Logger> log)
    : DestinationSet(-1, 0, std::move(log)) {}

DestinationSet::DestinationSet(int fd, uint16_t port, std::shared_ptr<Logger> log)
    : log_(std::move(log)) {
  if (fd >= 0) {
    socket_ = std::make_shared<const Socket>(fd);
    ports_.rtp = port;
  }
  snapshot_ = std::make_shared<const Snapshot>();
}

DestinationSet::~DestinationSet() = default;

bool DestinationSet::Bound() {
  MutexLock lock(mu_);
  return socket_ != nullptr;
}

bool DestinationSet::Bind(int fd, Ports ports) {
  MutexLock lock(mu_);
  if (socket_ || closed_) return false;
  socket_ = std::make_shared<const Socket>(fd);
  ports_ = ports;
  PublishLocked();
  return true;
}

DestinationSet::Ports DestinationSet::ServerPorts() {
  MutexLock lock(mu_);
  return ports_;
}

Error DestinationSet::SetDestination(std::string_view session, const Destination& d) {
  Entry e;
  e.isTCP = d.isTCP;
  if (d.isTCP) {
    e.tcp = TcpDest{d.conn, d.rtpChannelID};
  } else {
    e.udp.sin_family = AF_INET;
    e.udp.sin_port = htons(d.rtpPort);
    if (inet_pton(AF_INET, d.addrStr.c_str(), &e.udp.sin_addr) != 1)
      return Errorf("rtp destination %s:%d is not an IPv4 address", d.addrStr, d.rtpPort);
  }
  MutexLock lock(mu_);
  if (closed_) return Errorf("rtp destination of %s: the track is gone", session);
  auto [it, fresh] = entries_.try_emplace(std::string(session));
  const bool playing = !fresh && it->second.playing;
  const bool joining = !fresh && it->second.joining;
  it->second = std::move(e);
  if (playing) {
    StartLocked(it->second, joining);
    PublishLocked();
    if (joining) joined_.notify_all();
  }
  return {};
}

bool DestinationSet::StartLocked(Entry& e, bool joining) {
  if (e.isTCP) {
    for (const auto& [k, other] : entries_) {
      if (&other != &e && other.playing && other.isTCP && other.tcp.out == e.tcp.out &&
          other.tcp.channel == e.tcp.channel)
        return false;
    }
  }
  e.playing = true;
  e.joining = joining;
  e.first.reset();
  // A joining one waits for its key frame, which is cut for UDP if need be.
  e.held = !joining && !e.isTCP && cut_ == Cut::kTcp;
  return true;
}

DestinationSet::PlayStart DestinationSet::Play(std::string_view session) {
  UniqueLock lock(mu_);
  auto it = entries_.find(session);
  if (it == entries_.end()) return {};
  // A start in flight serves every PLAY that races with it: the mixer is
  // asked once. Every client starts with a key frame: a packer that runs
  // already is joined at its next one, and a new packer's first frames may be
  // pictures the encoder had queued before the key frame it was asked for.
  const Feed feed = starting_ ? Feed::kServed : fed_ ? Feed::kJoin : Feed::kStart;
  Entry& e = it->second;
  if (!e.joining) e.first.reset();  // a PLAY of a client that plays has no first packet
  if (!e.playing && StartLocked(e, /*joining=*/true)) PublishLocked();

  if (feed == Feed::kServed) {
    startDone_.wait(lock, [&]() REQUIRES(mu_) { return !starting_; });
    return {Feed::kServed, 0, lastStart_};
  }
  if (feed == Feed::kJoin) return {Feed::kJoin, 0, {}};
  starting_ = true;
  return {Feed::kStart, stops_, {}};
}

std::optional<RTSPTimings> DestinationSet::FirstPacket(
    std::string_view session, std::chrono::steady_clock::duration timeout) {
  UniqueLock lock(mu_);
  auto joining = [&]() REQUIRES(mu_) {
    auto it = entries_.find(session);
    return it != entries_.end() && it->second.joining;
  };
  // Without a packer feeding the set (a start the mixer refused) none comes.
  joined_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return closed_ || !fed_ || !joining(); });
  auto it = entries_.find(session);
  if (it == entries_.end() || it->second.joining) return std::nullopt;
  return it->second.first;
}

void DestinationSet::Started(uint64_t stops, bool accepted, RTSPTimings timings) {
  {
    MutexLock lock(mu_);
    if (accepted && stops == stops_ && !closed_) fed_ = true;
    starting_ = false;
    lastStart_ = timings;
  }
  startDone_.notify_all();
}

void DestinationSet::Pause(std::string_view session) {
  MutexLock lock(mu_);
  auto it = entries_.find(session);
  if (it == entries_.end() || !it->second.playing) return;
  it->second.playing = false;
  it->second.held = false;
  it->second.joining = false;
  it->second.first.reset();
  PublishLocked();
  joined_.notify_all();
}

void DestinationSet::Remove(std::string_view session) {
  MutexLock lock(mu_);
  auto it = entries_.find(session);
  if (it == entries_.end()) return;
  const bool playing = it->second.playing;
  entries_.erase(it);
  if (playing) PublishLocked();
  joined_.notify_all();
}

void DestinationSet::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  fed_ = false;
  entries_.clear();
  socket_.reset();
  PublishLocked();
  joined_.notify_all();
}

void DestinationSet::PublishLocked() {
  auto s = std::make_shared<Snapshot>();
  s->socket = socket_;
  for (const auto& [k, e] : entries_) {
    s->joining |= e.playing && e.joining;
    if (!e.playing || e.held || e.joining) continue;
    if (e.isTCP) {
      s->tcp.push_back(e.tcp);
    } else {
      s->udp.push_back(e.udp);
    }
  }
  snapshot_ = std::move(s);
}

bool DestinationSet::AnyWaitingLocked() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& kv) {
    return kv.second.held || (kv.second.playing && kv.second.joining);
  });
}

std::shared_ptr<const DestinationSet::Snapshot> DestinationSet::AdmitJoining(
    std::span<const std::span<const uint8_t>> packets) {
  // The frame's first packet, as the joining clients will see it first.
  ByteReader header(packets.front());
  header.Skip(2);
  RTSPTimings first;
  first.Seq = header.U16();
  first.InitialTS = header.U32();

  MutexLock lock(mu_);
  bool admitted = false;
  for (auto& [k, e] : entries_) {
    if (!e.playing || !e.joining) continue;
    // A UDP client never gets a datagram cut for TCP.
    if (!e.isTCP && cut_ == Cut::kTcp) continue;
    e.joining = false;
    e.first = first;
    admitted = true;
  }
  if (admitted) {
    PublishLocked();
    joined_.notify_all();
  }
  return snapshot_;
}

bool DestinationSet::CutForUDP() {
  MutexLock lock(mu_);
  bool udp = false;
  bool admitted = false;
  for (auto& [k, e] : entries_) {
    if (!e.playing || e.isTCP) continue;
    udp = true;
    admitted |= std::exchange(e.held, false);
  }
  cut_ = udp ? Cut::kUdp : Cut::kTcp;
  if (admitted) PublishLocked();
  return udp;
}

std::shared_ptr<const DestinationSet::Snapshot> DestinationSet::Load() {
  MutexLock lock(mu_);
  return snapshot_;
}

bool DestinationSet::IsTCP() { return !Load()->tcp.empty(); }

bool DestinationSet::IsUDP() { return !Load()->udp.empty(); }

Result<size_t> DestinationSet::Write(std::span<const uint8_t> packet) {
  std::span<const uint8_t> one[] = {packet};
  return WriteBatch(one, true);
}

Result<size_t> DestinationSet::WriteBatch(std::span<const std::span<const uint8_t>> packets,
                                          bool keyFrame) {
  size_t total = 0;
  for (auto p : packets) total += p.size();
  std::shared_ptr<const Snapshot> s = Load();
  if (keyFrame && s->joining && !packets.empty()) s = AdmitJoining(packets);
  if (SendAll(*s, packets)) return total;

  // No live destination in what this write saw. Decide under the lock, so a
  // destination added meanwhile either receives this frame or learns that
  // the packer stops.
  MutexLock lock(mu_);
  if (snapshot_ != s && SendAll(*snapshot_, packets)) return total;
  // A client waiting for a frame to start with keeps the packer going.
  if (AnyWaitingLocked()) return total;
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
  const size_t per = segments ? runs : n;
  // Every client's messages in one array, so that one call hands the frame to
  // all of them.
  std::span<mmsghdr> all =
      scratch.ToEach(segments ? scratch.runs.data() : scratch.Plain(n), per, s.udp);

  // A datagram the kernel cannot take is lost like any other UDP packet;
  // a full buffer or an unreachable client loses the rest of this frame for
  // that client only, and the destination stays live.
  for (size_t pos = 0; pos < all.size();) {
    const int r = sendmmsg(fd, all.data() + pos,
                           static_cast<unsigned>(std::min(all.size() - pos, kMaxMessagesPerCall)),
                           MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      pos += static_cast<size_t>(r);
      continue;
    }
    const int err = r < 0 ? errno : EAGAIN;
    const size_t d = pos / per;  // the client whose message was refused
    if (segments && !Transient(err)) {
      // Its packets from the refused run on go one per message. Segmentation
      // is to blame only when the kernel takes those; an error it gives for a
      // single message too (port 0, an address it cannot send to) belongs to
      // this client and changes nothing for the others.
      const size_t from = scratch.runFirst[pos % per];
      if (SendMessages(fd, scratch.Plain(n) + from, n - from, s.udp[d]).first > 0) {
        if (s.socket->segments.exchange(false))
          log_->Warnf("rtp: UDP segmentation refused (%s), sending one packet per message",
                      strerror(err));
        for (size_t k = d + 1; k < s.udp.size(); ++k)
          SendMessages(fd, scratch.Plain(n), n, s.udp[k]);
        return true;
      }
    }
    pos = (d + 1) * per;
  }
  return true;
}

}  // namespace hovar::rtsp
