/*
 * Obtains an IPv4 lease for one interface and keeps it from a background thread. Start launches
 * run, which repeats cycle: discover until a lease is held, then sleep to its next timer and renew
 * it, or drop it at its end. Both discover and renew open a connection, take a transaction id and
 * finish in request, which stores the lease and calls OnBound. The members xid_, state_, lease_
 * and serverHwAddr_ carry results from one step to the next, so the order of the steps matters.
 * SystemIo and RawConn supply the real sockets and clock behind the PacketIo and PacketConn
 * interfaces.
 */
#include "services/network/dhcp/dhcp_client.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"
#include "platform/platform.h"

namespace hovar::network::dhcp {
namespace {

constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Ipv4 kBroadcastIp = {255, 255, 255, 255};
constexpr uint8_t kDefaultParams[] = {kOptSubnetMask, kOptRouter,     kOptTimeServer,
                                      kOptDns,        kOptDomainName, 42 /* NTP servers */};

// Reads four bytes unchecked, so the caller must test the length first. The casts keep a first
// byte of 128 or more from being shifted into the sign bit of an int. {0, 0, 2, 88} gives 2 * 256
// + 88 = 600.
uint32_t Be32(const std::vector<uint8_t>& d) {
  return static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
         static_cast<uint32_t>(d[2]) << 8 | d[3];
}

// Takes whole groups of four and drops one to three trailing bytes. Element 0 exists only for
// input of at least four bytes, which NewLease checks before it indexes.
std::vector<Ipv4> Addresses(const std::vector<uint8_t>& d) {
  std::vector<Ipv4> out;
  for (size_t i = 0; i + 4 <= d.size(); i += 4) out.push_back({d[i], d[i + 1], d[i + 2], d[i + 3]});
  return out;
}

std::string AddrList(const std::vector<Ipv4>& list) {
  std::string out = "[";
  // A size above 1 means an entry already follows the bracket, so the space goes between entries
  // and an empty list gives "[]".
  for (const Ipv4& a : list) out += (out.size() > 1 ? " " : "") + platform::Ipv4Text(a);
  return out + "]";
}

std::string OptAddr(const std::optional<Ipv4>& a) {
  return a ? platform::Ipv4Text(*a) : std::string("<nil>");
}

// Owns the descriptor it is given: destroying the connection closes the socket.
class RawConn final : public PacketConn {
 public:
  RawConn(int fd, int ifindex) : fd_(fd), ifindex_(ifindex) {}
  ~RawConn() override { ::close(fd_); }

  Error Send(std::span<const uint8_t> frame, const Mac& dst) override {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = ifindex_;
    to.sll_halen = static_cast<unsigned char>(dst.size());
    std::memcpy(to.sll_addr, dst.data(), dst.size());
    if (::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0) {
      return Errorf("write: %s", std::strerror(errno));
    }
    return Error();
  }

  Result<size_t> Recv(std::span<uint8_t> buf, Clock::time_point deadline,
                      const Context& stop) override {
    // The time left is worked out anew on each pass, so interrupted or empty wake-ups do not
    // stretch the deadline.
    for (;;) {
      if (stop.Done()) return ErrCanceled;
      // Rounding up turns a remaining 0.4 ms into 1 ms; rounding down would give 0 and end the
      // wait early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ErrDeadlineExceeded;
      // The second entry wakes poll when stop ends. Without a descriptor for it, only the socket
      // is polled.
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
      int n = ::poll(p, stop.Fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errorf("poll: %s", std::strerror(errno));
      // No frame: either the time ran out or stop ended, and the checks at the top of the loop
      // tell which.
      if (!(p[0].revents & POLLIN)) continue;
      // MSG_DONTWAIT keeps recv from blocking past the deadline if the frame poll announced is
      // gone.
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got < 0) return Errorf("read: %s", std::strerror(errno));
      return static_cast<size_t>(got);
    }
  }

 private:
  const int fd_;
  const int ifindex_;
};

class SystemIo final : public PacketIo {
 public:
  Result<std::unique_ptr<PacketConn>> Open(int ifindex) override {
    // Asked before the socket exists, so a refusal leaves nothing to close.
    if (Error e = platform::GuardNetworkChange("DHCP on the interface")) return e;
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) return Errorf("socket: %s", std::strerror(errno));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = ifindex;
    // Ties the socket to one interface; unbound, it would receive IPv4 frames from the others too.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      // Saved because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Errorf("bind: %s", std::strerror(err));
    }
    return std::unique_ptr<PacketConn>(new RawConn(fd, ifindex));
  }
  Clock::time_point Now() override { return Clock::now(); }
  bool Sleep(Clock::time_point until, const Context& stop) override {
    return stop.Wait(until - Clock::now());
  }
  uint32_t NewXid() override {
    uint32_t v = 0;
    // Repeats until all four bytes are filled, as getrandom can be interrupted.
    while (::getrandom(&v, sizeof v, 0) != sizeof v) {
    }
    return v;
  }
};

}  // namespace

std::shared_ptr<PacketIo> NewPacketIo() { return std::make_shared<SystemIo>(); }

std::string LeaseText(const Lease& l) {
  // Times are shown as whole seconds after Bound, so an Expire one hour later reads "3600s". An
  // absent time reads "0s", the same as one equal to Bound.
  auto at = [&](const std::optional<Clock::time_point>& t) {
    if (!t) return std::string("0s");
    return Sprintf("%ds", std::chrono::duration_cast<std::chrono::seconds>(*t - l.Bound).count());
  };
  return Sprintf(
      "{ServerID:%s FixedAddress:%s Netmask:%s NextServer:%s Broadcast:%s Router:%s DNS:%s "
      "TimeServer:%s DomainName:%s OtherOptions:%d Bound:0s Renew:%s Rebind:%s Expire:%s}",
      OptAddr(l.ServerID), platform::Ipv4Text(l.FixedAddress), OptAddr(l.Netmask),
      OptAddr(l.NextServer), OptAddr(l.Broadcast), AddrList(l.Router), AddrList(l.DNS),
      AddrList(l.TimeServer), l.DomainName, l.OtherOptions.size(), at(l.Renew), at(l.Rebind),
      at(l.Expire));
}

// Options are applied in message order, so the last well-sized one wins when a code repeats. One
// of the wrong length is ignored and leaves its field as it was. Times become points on the
// caller's clock, counted from now.
Lease NewLease(const Message& m, Clock::time_point now, uint8_t* type) {
  Lease l;
  l.Bound = now;
  l.FixedAddress = m.yiaddr;
  *type = 0;
  auto seconds = [&](const std::vector<uint8_t>& d) { return now + std::chrono::seconds(Be32(d)); };
  for (const Option& o : m.options) {
    const size_t n = o.Data.size();
    const bool four = n == 4;
    // Eight bytes give two addresses; five bytes or none leave the list untouched.
    const bool list = n > 0 && n % 4 == 0;
    switch (o.Type) {
      case kOptSubnetMask:
        if (four) l.Netmask = Addresses(o.Data)[0];
        break;
      case kOptRouter:
        if (list) l.Router = Addresses(o.Data);
        break;
      case kOptTimeServer:
        if (list) l.TimeServer = Addresses(o.Data);
        break;
      case kOptDns:
        if (list) l.DNS = Addresses(o.Data);
        break;
      case kOptDomainName:
        l.DomainName.assign(o.Data.begin(), o.Data.end());
        break;
      case kOptBroadcast:
        if (four) l.Broadcast = Addresses(o.Data)[0];
        break;
      case kOptLeaseTime:
        if (four) l.Expire = seconds(o.Data);
        break;
      case kOptMessageType:
        if (n == 1) *type = o.Data[0];
        break;
      case kOptServerId:
        if (four) l.ServerID = Addresses(o.Data)[0];
        break;
      case kOptRenewalTime:
        if (four) l.Renew = seconds(o.Data);
        break;
      case kOptRebindingTime:
        if (four) l.Rebind = seconds(o.Data);
        break;
      default:
        l.OtherOptions.push_back(o);
    }
  }
  return l;
}

DhcpClient::DhcpClient(std::shared_ptr<Logger> log, Interface iface, std::string hostname,
                       std::shared_ptr<PacketIo> io)
    : log_(std::move(log)),
      iface_(std::move(iface)),
      hostname_(std::move(hostname)),
      io_(std::move(io)) {}

DhcpClient::~DhcpClient() { Stop(); }

void DhcpClient::AddOption(uint8_t type, std::vector<uint8_t> data) {
  options_.push_back({type, std::move(data)});
}

// Keeps all requested codes in a single option 55, created on first use, in the order they were
// first asked for. A repeated code is dropped.
void DhcpClient::AddParamRequest(uint8_t code) {
  auto it = std::find_if(options_.begin(), options_.end(),
                         [](const Option& o) { return o.Type == kOptParamRequest; });
  if (it == options_.end()) {
    options_.push_back({kOptParamRequest, {}});
    // push_back may move the elements, so the old iterator cannot be used.
    it = std::prev(options_.end());
  }
  if (std::find(it->Data.begin(), it->Data.end(), code) == it->Data.end()) it->Data.push_back(code);
}

// Set callbacks and options before this call: the client thread reads them without a lock. A
// joinable thread_ marks the client as started, and Stop's join clears that mark for a later
// Start.
void DhcpClient::Start() {
  MutexLock lock(mu_);
  if (thread_.joinable()) {
    log_->Errorf("client for %s already started", iface_.name);
    return;
  }
  // Defaults apply only if the caller added no option at all. After a first Start the list is no
  // longer empty, so a restart does not add them twice.
  if (options_.empty()) {
    for (uint8_t code : kDefaultParams) AddParamRequest(code);
    AddOption(kOptHostname, std::vector<uint8_t>(hostname_.begin(), hostname_.end()));
  }
  state_ = 0;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  thread_ = StartThread("dhcp-" + iface_.name, [this, ctx] { run(ctx); });
}

// mu_ is held through the join, so a second concurrent Stop waits and then finds nothing to join.
// The client thread itself must not call this, as it would wait for its own end.
void DhcpClient::Stop() {
  MutexLock lock(mu_);
  if (!thread_.joinable()) return;
  log_->Infof("stopping DHCP client on %s", iface_.name);
  cancel_();
  thread_.join();
}

void DhcpClient::run(const Context& stop) {
  while (!stop.Done() && cycle(stop)) {
  }
}

bool DhcpClient::cycle(const Context& stop) {
  const Clock::time_point deadline = io_->Now() + kDiscoveryLimit;
  for (;;) {
    Error err = discover(stop);
    if (!err) break;
    // Checked before the time limit, so a cancelled attempt is not reported as a lease failure.
    if (stop.Done()) return false;
    // Tested only after a failed attempt. With 5 s waits and 1 s pauses, the attempt begun at 294
    // s fails at 299 s and one more starts at 300 s; that one fails at 305 s and ends the client.
    if (io_->Now() >= deadline) {
      if (OnLeaseFail) OnLeaseFail(std::nullopt);
      return false;
    }
    log_->Errorf("[%s] error: %s", iface_.name, err);
    if (io_->Sleep(io_->Now() + kRetryPause, stop)) return false;
  }

  for (;;) {
    state_ = 1;
    if (!lease_) return true;  // a NAK during renewal: discover again
    // A copy, because renew may replace or reset lease_ while these times are in use.
    const Lease l = *lease_;
    const Clock::time_point expire = l.Expire.value_or(l.Bound);
    const Clock::time_point renewAt = l.Renew.value_or(expire);
    const Clock::time_point rebindAt = l.Rebind.value_or(expire);
    // The server chooses the times, so their order is not assumed. A 3600 s lease with default
    // timers wakes at 1800 s.
    const Clock::time_point first = std::min({renewAt, rebindAt, expire});
    if (io_->Sleep(first, stop)) return false;
    const Clock::time_point now = io_->Now();
    // A lease past its end is over, whatever else is due; otherwise
    // renewal comes before rebinding.
    if (now >= expire) {
      // Called before the reset, so the callback still sees which lease ended.
      if (OnExpire) OnExpire(lease_);
      lease_.reset();
      return true;
    }
    if (now >= renewAt) {
      state_ = 2;
      // A failure other than a NAK keeps the lease. As renewAt has passed by then, the next pass
      // tries again, until expire ends it.
      if (Error err = renew(stop)) {
        if (stop.Done()) return false;
        // The lease clock is monotonic and has no calendar date, so the stamp needs the wall
        // clock.
        std::time_t t = std::chrono::system_clock::to_time_t(platform::Now());
        std::tm local{};
        ::localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
        std::fprintf(stderr, "%s %s\n", stamp, err.Text().c_str());
      }
      continue;
    }
    // Reached only when the rebind time precedes the renewal time. With Renew 80, Rebind 50 and
    // Expire 100, this waits from 50 to 80 and the next pass renews.
    state_ = 3;  // rebinding: nothing is sent
    if (io_->Sleep(std::min(renewAt, expire), stop)) return false;
  }
}

Error DhcpClient::send(PacketConn& conn, uint8_t type, const std::vector<Option>& extra) {
  Message m;
  m.op = kBootRequest;
  m.xid = xid_;
  m.chaddr = iface_.mac;
  m.options.push_back({kOptMessageType, {type}});
  m.options.insert(m.options.end(), options_.begin(), options_.end());
  m.options.insert(m.options.end(), extra.begin(), extra.end());
  FrameAddress to;
  to.srcMac = iface_.mac;
  to.dstMac = kBroadcastMac;
  to.dstIp = kBroadcastIp;
  if (state_ == 2 && lease_) {
    // The hardware address comes from the last reply waitFor accepted.
    to.dstMac = serverHwAddr_;
    to.srcIp = lease_->FixedAddress;
    to.dstIp = lease_->ServerID.value_or(kBroadcastIp);
  }
  return conn.Send(EncodeRequest(to, m), to.dstMac);
}

Result<Lease> DhcpClient::waitFor(PacketConn& conn, std::initializer_list<uint8_t> types,
                                  uint8_t* type, const Context& stop) {
  // Fixed once for the whole wait, so unrelated traffic cannot prolong it.
  const Clock::time_point deadline = io_->Now() + kReplyWait;
  std::vector<uint8_t> buf(kReadBufferSize);
  for (;;) {
    Result<size_t> n = conn.Recv(buf, deadline, stop);
    if (!n) return n.error();
    std::optional<Received> got = DecodeFrame(std::span<const uint8_t>(buf.data(), *n));
    // The socket sees other IPv4 traffic as well; only replies carrying the current transaction id
    // count.
    if (!got || got->msg.xid != xid_ || got->msg.op != kBootReply) continue;
    Lease l = NewLease(got->msg, io_->Now(), type);
    // A reply without a message type yields 0, which is in none of the lists passed here.
    if (std::find(types.begin(), types.end(), *type) == types.end()) continue;
    serverHwAddr_ = got->srcMac;
    return l;
  }
}

// Serves both a fresh offer and a renewal. From renew, offer refers to the value inside lease_, so
// it must not be read once lease_ is reset or assigned.
Error DhcpClient::request(PacketConn& conn, const Lease& offer, const Context& stop) {
  std::vector<Option> extra = {{kOptRequestedIp, std::vector<uint8_t>(offer.FixedAddress.begin(),
                                                                      offer.FixedAddress.end())}};
  if (offer.ServerID) {
    extra.push_back(
        {kOptServerId, std::vector<uint8_t>(offer.ServerID->begin(), offer.ServerID->end())});
  }
  if (Error e = send(conn, kRequest, extra)) return e;
  uint8_t type = 0;
  Result<Lease> reply = waitFor(conn, {kAck, kNak}, &type, stop);
  if (!reply) return reply.error();
  // A lease is held here only during a renewal, so a NAK to a first request does not call
  // OnExpire. The emptied lease_ is what sends cycle back to discovery.
  if (type == kNak) {
    if (OnExpire && lease_) OnExpire(lease_);
    lease_.reset();
    return Error::New("received NAK");
  }
  Lease l = std::move(*reply);
  // Fails before lease_ is touched, so a lease already held stays in force.
  if (!l.Expire) return Error::New("expire value is zero");
  const auto length = *l.Expire - l.Bound;
  if (!l.Renew) l.Renew = l.Bound + length / 2;
  if (!l.Rebind) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(length).count();
    // Seven eighths of the lease: 3600 s gives 3150 s. Dividing first keeps the product within 64
    // bits even for the longest 32-bit lease time.
    l.Rebind = l.Bound + std::chrono::nanoseconds(ns / 1000 * 875);
  }
  // Stored before the callback, which runs on this thread and so delays the timers until it
  // returns.
  lease_ = l;
  if (OnBound) OnBound(lease_);
  return Error();
}

// Makes one attempt. DISCOVER and REQUEST share one connection and one transaction id, which
// waitFor needs to match both replies.
Error DhcpClient::discover(const Context& stop) {
  Result<std::unique_ptr<PacketConn>> conn = io_->Open(iface_.index);
  if (!conn) return conn.error();
  xid_ = io_->NewXid();
  if (Error e = send(**conn, kDiscover, {})) return e;
  uint8_t type = 0;
  Result<Lease> offer = waitFor(**conn, {kOffer}, &type, stop);
  if (!offer) return offer.error();
  return request(**conn, *offer, stop);
}

// Needs a held lease and state_ 2, both arranged by cycle; the state is what makes send address
// the server directly.
Error DhcpClient::renew(const Context& stop) {
  Result<std::unique_ptr<PacketConn>> conn = io_->Open(iface_.index);
  if (!conn) return conn.error();
  xid_ = io_->NewXid();
  return request(**conn, *lease_, stop);
}

}  // namespace hovar::network::dhcp
