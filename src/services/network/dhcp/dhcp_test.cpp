/*
 * Tests the frame codec against fixed bytes and damaged input, and the client against scripted
 * servers. Most client tests run the real client thread over FakeIo, whose clock jumps to the end
 * of each wait, so long leases pass in moments. Its Conn decodes each sent frame, records it and
 * queues the server function's answers for the next Recv. ClientFixture collects the callbacks and
 * stops the client once the script is over. BlockingIo waits in real time instead, to measure how
 * quickly Stop takes effect.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "recording_logger.h"
#include "services/network/dhcp/dhcp_client.h"

namespace hovar::network::dhcp {
namespace {

constexpr Mac kMac = {0x02, 0x48, 0x56, 0x00, 0x00, 0x01};
constexpr Mac kServerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
constexpr Ipv4 kServer = {10, 77, 0, 1};
constexpr Ipv4 kOffered = {10, 77, 0, 100};

std::vector<uint8_t> Bytes(std::initializer_list<std::initializer_list<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The expected frame is spelled out rather than built by the encoder, so a change in layout,
// lengths or checksums shows up here.
TEST(DhcpFrame, DiscoverMatchesTheGoldenBytes) {
  Message m;
  m.xid = 0x12345678;
  m.chaddr = kMac;
  m.options = {
      {kOptMessageType, {kDiscover}}, {kOptParamRequest, {1, 3, 4, 6, 15, 42}}, {kOptHostname, {}}};
  FrameAddress to{kMac, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}, {255, 255, 255, 255}};
  std::vector<uint8_t> expected = Bytes({
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x48, 0x56, 0x00, 0x00, 0x01, 0x08, 0x00},
      // IPv4: 0x45, TOS 0, length 282, id 0, flags 0, TTL 64, UDP, checksum, 0.0.0.0 -> broadcast
      {0x45, 0x00, 0x01, 0x1a, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, 0x79, 0xd4},
      {0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff},
      // UDP 68 -> 67, length 262, checksum
      {0x00, 0x44, 0x00, 0x43, 0x01, 0x06, 0x0e, 0x28},
      // op 1, htype 1, hlen 6, hops 0, xid, secs 0, flags 0
      {0x01, 0x01, 0x06, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00},
  });
  expected.resize(expected.size() + 16, 0);  // ciaddr, yiaddr, siaddr, giaddr
  expected.insert(expected.end(), kMac.begin(), kMac.end());
  expected.resize(expected.size() + 10 + 64 + 128, 0);  // chaddr padding, sname, file
  // The four magic bytes, option 53 with one byte, option 55 with six codes, option 12 with no
  // data, and the end byte.
  for (uint8_t b : {99, 130, 83, 99, 53, 1, 1, 55, 6, 1, 3, 4, 6, 15, 42, 12, 0, 255}) {
    expected.push_back(b);
  }
  EXPECT_EQ(EncodeRequest(to, m), expected);
}

// A reply as a server would send it, encoded by the same writer.
std::vector<uint8_t> Reply(uint32_t xid, uint8_t type, std::vector<Option> extra,
                           uint8_t op = kBootReply) {
  // The type and server id come first and extra follows, so an extra option with the same code
  // overrides them in NewLease.
  Message m;
  m.op = op;
  m.xid = xid;
  m.chaddr = kMac;
  m.yiaddr = kOffered;
  m.options = {{kOptMessageType, {type}}, {kOptServerId, {10, 77, 0, 1}}};
  m.options.insert(m.options.end(), extra.begin(), extra.end());
  // The encoder writes ports 68 to 67 even for this reply. DecodeFrame still takes it, since one
  // known port on either side is enough.
  return EncodeRequest({kServerMac, kMac, kServer, kOffered}, m);
}

// The inverse of the client's big-endian read: 3600 becomes {0, 0, 14, 16}.
std::vector<uint8_t> Seconds(uint32_t s) {
  return {static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16),
          static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
}

// Virtual time: a wait with nothing to read jumps to its end at once.
class FakeIo : public PacketIo {
 public:
  // One decoded message with the virtual time it was sent at and its option 53 value.
  struct Sent {
    Clock::time_point at;
    Mac dst;
    Message msg;
    uint8_t type = 0;
  };
  // Answers one sent message with frames to read (none: silence).
  std::function<std::vector<std::vector<uint8_t>>(const Sent&)> server;

  class Conn : public PacketConn {
   public:
    explicit Conn(FakeIo* io) : io_(io) {}
    // Runs on the client thread. The server function is called with mu held, so it must not call
    // Sends, which takes the same lock.
    Error Send(std::span<const uint8_t> frame, const Mac& dst) override {
      std::optional<Received> r = DecodeFrame(frame);
      EXPECT_TRUE(r);
      Sent s{io_->now, dst, r->msg};
      // Called only for the message type it extracts; the lease is discarded.
      NewLease(r->msg, io_->now, &s.type);
      std::lock_guard lock(io_->mu);
      io_->sent.push_back(s);
      if (io_->server) {
        for (auto& f : io_->server(s)) io_->inbox.push_back(std::move(f));
      }
      return Error();
    }
    Result<size_t> Recv(std::span<uint8_t> buf, Clock::time_point deadline,
                        const Context& stop) override {
      if (stop.Done()) return ErrCanceled;
      std::lock_guard lock(io_->mu);
      // Answers are queued during Send, so an empty inbox stays empty for the rest of the wait and
      // the clock can go straight to the deadline. The max keeps it from running backwards.
      if (io_->inbox.empty()) {
        io_->now = std::max(io_->now, deadline);
        return ErrDeadlineExceeded;
      }
      std::vector<uint8_t> f = std::move(io_->inbox.front());
      io_->inbox.pop_front();
      // A frame longer than the buffer is cut, as on a real packet socket.
      size_t n = std::min(f.size(), buf.size());
      std::copy_n(f.begin(), n, buf.begin());
      return n;
    }

   private:
    FakeIo* io_;
  };

  Result<std::unique_ptr<PacketConn>> Open(int) override {
    return std::unique_ptr<PacketConn>(new Conn(this));
  }
  Clock::time_point Now() override { return now; }
  // Moves the clock to the requested time and returns at once, or parks the client if that time
  // lies beyond limit. Recv does not check limit, so a reply wait may carry the clock past it.
  bool Sleep(Clock::time_point until, const Context& stop) override {
    if (stop.Done()) return true;
    if (until > limit) {
      // The script is over: wait for Stop for real.
      parked = true;
      // Blocks the client thread until Stop cancels it. The parked flag tells the test thread that
      // nothing more will be sent.
      stop.WaitDone();
      return true;
    }
    now = std::max(now, until);
    return false;
  }
  // The first id is 1001 and each attempt gets a new one, so a late answer to an earlier attempt
  // would not match.
  uint32_t NewXid() override { return ++xid; }

  std::vector<Sent> Sends() {
    // Returns a copy under the lock, so a test may look at it while the client runs.
    std::lock_guard lock(mu);
    return sent;
  }

  // Guards inbox and sent, not the clock.
  std::mutex mu;
  Clock::time_point now{};  // written by the client thread only
  Clock::time_point limit = Clock::time_point{} + std::chrono::hours(3);
  std::deque<std::vector<uint8_t>> inbox;
  std::vector<Sent> sent;
  uint32_t xid = 1000;
  std::atomic<bool> parked{false};
};

// The virtual clock starts at the zero time point, so this is seconds since the start of the test.
double At(const FakeIo::Sent& s) {
  return std::chrono::duration<double>(s.at.time_since_epoch()).count();
}

// The callbacks run on the client thread, hence the lock around bound and the atomic counters.
// They use members that are destroyed before client, so the thread must have ended by then;
// RunUntil sees to that.
struct ClientFixture {
  ClientFixture() : io(std::make_shared<FakeIo>()) {
    // The empty host name still produces option 12, with no data, which counts in the option
    // totals below.
    client = std::make_unique<DhcpClient>(log, Interface{"eth0", 2, kMac}, "", io);
    client->OnBound = [this](const std::optional<Lease>& l) {
      std::lock_guard lock(mu);
      bound.push_back(*l);
    };
    client->OnExpire = [this](const std::optional<Lease>&) { expired++; };
    client->OnLeaseFail = [this](const std::optional<Lease>& l) {
      EXPECT_FALSE(l);
      failed++;
    };
  }
  // Runs until the fake clock passes the limit, then stops the client.
  void RunUntil(std::chrono::seconds s) {
    // Set before Start, as the client thread reads it without a lock.
    io->limit = Clock::time_point{} + s;
    client->Start();
    // Polls for up to about 4 s of real time. Parking ends the loop in the usual case; a client
    // that gave up never parks, so failed ends it too.
    for (int i = 0; i < 2000 && !io->parked && failed == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Joins the client thread, after which the tests can read bound without the lock.
    client->Stop();
  }
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<FakeIo> io;
  std::unique_ptr<DhcpClient> client;
  std::mutex mu;
  std::vector<Lease> bound;
  std::atomic<int> expired{0}, failed{0};
};

// A server that offers and acknowledges with these options, NAKs what nak says.
auto Server(std::vector<Option> ackOptions, std::function<bool(const FakeIo::Sent&)> nak = {}) {
  // Captures by value because the returned function outlives the arguments. The OFFER carries the
  // same options as the ACK, and nak is asked only about messages other than DISCOVER.
  return [ackOptions, nak](const FakeIo::Sent& s) -> std::vector<std::vector<uint8_t>> {
    if (s.type == kDiscover) return {Reply(s.msg.xid, kOffer, ackOptions)};
    if (nak && nak(s)) return {Reply(s.msg.xid, kNak, {})};
    return {Reply(s.msg.xid, kAck, ackOptions)};
  };
}

TEST(DhcpClient, DefaultTimersRenewAtHalfAndRebindAtSevenEighths) {
  ClientFixture f;
  f.io->server = Server({{kOptLeaseTime, Seconds(3600)}, {kOptRouter, {10, 77, 0, 1}}});
  // The renewal at 1800 s puts the next one at 3600 s, past this limit, so exactly three messages
  // are sent.
  f.RunUntil(std::chrono::seconds(1900));
  std::vector<FakeIo::Sent> sent = f.io->Sends();
  ASSERT_EQ(sent.size(), 3u);
  const Lease& first = f.bound.at(0);
  EXPECT_EQ(*first.Renew - first.Bound, std::chrono::seconds(1800));
  EXPECT_EQ(*first.Rebind - first.Bound, std::chrono::seconds(3150));
  EXPECT_EQ(sent[0].type, kDiscover);
  EXPECT_EQ(sent[0].dst, (Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(sent[1].type, kRequest);
  // The renewal: unicast to the server's hardware address at 1800 s, ciaddr 0,
  // options 50 and 54 after the parameter list.
  EXPECT_EQ(sent[2].type, kRequest);
  EXPECT_EQ(At(sent[2]), 1800.0);
  EXPECT_EQ(sent[2].dst, kServerMac);
  EXPECT_EQ(sent[2].msg.ciaddr, (Ipv4{0, 0, 0, 0}));
  // Message type, parameter list and host name, then the two options request adds at positions 3
  // and 4.
  ASSERT_EQ(sent[2].msg.options.size(), 5u);
  EXPECT_EQ(sent[2].msg.options[3], (Option{kOptRequestedIp, {10, 77, 0, 100}}));
  EXPECT_EQ(sent[2].msg.options[4], (Option{kOptServerId, {10, 77, 0, 1}}));
  // The ACK to the renewal calls OnBound again.
  EXPECT_EQ(f.bound.size(), 2u);
  EXPECT_EQ(f.bound[0].Router, (std::vector<Ipv4>{{10, 77, 0, 1}}));
}

// Each case makes the first attempt fail and checks the logged error, the time of the next
// DISCOVER and that no lease was reported.
TEST(DhcpClient, RepliesThatDoNotCountAreSkippedUntilTheWaitEnds) {
  struct Case {
    const char* name;
    std::function<std::vector<std::vector<uint8_t>>(const FakeIo::Sent&)> server;
    const char* error;
    double retryAt;  // the next DISCOVER
  };
  const Case cases[] = {
      {"ACK without lease time", Server({}), "expire value is zero", 1.0},
      {"another xid",
       [](const FakeIo::Sent& s) -> std::vector<std::vector<uint8_t>> {
         return {Reply(s.msg.xid + 1, kOffer, {})};
       },
       "context deadline exceeded", 6.0},
      {"a BOOTREQUEST",
       [](const FakeIo::Sent& s) -> std::vector<std::vector<uint8_t>> {
         return {Reply(s.msg.xid, kOffer, {}, kBootRequest)};
       },
       "context deadline exceeded", 6.0},
      {"a cut frame",
       [](const FakeIo::Sent& s) -> std::vector<std::vector<uint8_t>> {
         auto f = Reply(s.msg.xid, kOffer, {});
         // The IPv4 length now exceeds the bytes present, so the decoder refuses the frame and the
         // client keeps waiting.
         f.resize(f.size() - 3);
         return {f};
       },
       "context deadline exceeded", 6.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFixture f;
    f.io->server = c.server;
    // Long enough for the second attempt at 6 s, whose own retry at 12 s would pass the limit and
    // park the client.
    f.RunUntil(std::chrono::seconds(7));
    std::vector<FakeIo::Sent> sent = f.io->Sends();
    EXPECT_TRUE(f.log->Has(Severity::Error, std::string("[eth0] error: ") + c.error));
    // A waiting attempt is 5 s of waiting and 1 s of pause; the next has a new xid.
    auto next = std::find_if(sent.begin() + 1, sent.end(),
                             [](const FakeIo::Sent& s) { return s.type == kDiscover; });
    ASSERT_NE(next, sent.end());
    EXPECT_EQ(At(*next), c.retryAt);
    EXPECT_NE(next->msg.xid, sent.front().msg.xid);
    EXPECT_TRUE(f.bound.empty());
  }
}

TEST(DhcpClient, NakToARenewalExpiresTheLeaseAndDiscoversAgain) {
  ClientFixture f;
  // A 100 s lease renews at 50 s, and from then on the server answers each REQUEST with a NAK.
  f.io->server =
      Server({{kOptLeaseTime, Seconds(100)}}, [](const FakeIo::Sent& s) { return At(s) >= 50.0; });
  f.RunUntil(std::chrono::seconds(52));
  std::vector<FakeIo::Sent> sent = f.io->Sends();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[2].type, kRequest);
  EXPECT_EQ(At(sent[2]), 50.0);
  EXPECT_EQ(sent[3].type, kDiscover);
  // Requests after the new DISCOVER are refused too, but no lease is held by then, so the count
  // stays at one.
  EXPECT_EQ(f.expired, 1);
}

TEST(DhcpClient, NoServerGivesUpOnceAfterFiveMinutes) {
  ClientFixture f;
  // The client gives up at 305 s of virtual time, before this limit, so RunUntil ends through the
  // failure count.
  f.RunUntil(std::chrono::seconds(400));
  std::vector<FakeIo::Sent> sent = f.io->Sends();
  EXPECT_EQ(f.failed, 1);
  ASSERT_FALSE(sent.empty());
  // With no server function set nothing is answered, so the client never gets as far as a REQUEST.
  for (const auto& s : sent) EXPECT_EQ(s.type, kDiscover);
  EXPECT_EQ(sent.size(), 51u);  // every 6 s from 0 to 300
  EXPECT_EQ(At(sent.back()), 300.0);
  // Still 0, because cycle changes the state only after discovery succeeds.
  EXPECT_EQ(f.client->State(), 0);
}

// A client whose every wait is real: Stop must end a 5 s wait at once.
class BlockingIo : public PacketIo {
 public:
  class Conn : public PacketConn {
   public:
    Error Send(std::span<const uint8_t>, const Mac&) override { return Error(); }
    Result<size_t> Recv(std::span<uint8_t>, Clock::time_point deadline,
                        const Context& stop) override {
      // Nothing is ever received; the wait ends early only when stop does, which has to come back
      // as ErrCanceled.
      if (stop.Wait(deadline - Clock::now())) return ErrCanceled;
      return ErrDeadlineExceeded;
    }
  };
  Result<std::unique_ptr<PacketConn>> Open(int) override {
    return std::unique_ptr<PacketConn>(new Conn);
  }
  Clock::time_point Now() override { return Clock::now(); }
  bool Sleep(Clock::time_point until, const Context& stop) override {
    return stop.Wait(until - Clock::now());
  }
  // A constant is enough here, as there are no replies to match.
  uint32_t NewXid() override { return 1; }
};

TEST(DhcpClient, StopEndsAWaitAtOnceWithoutTheFallback) {
  auto log = std::make_shared<testing::RecordingLogger>();
  // The delay before Stop grows from 0 to 80 ms, so it can hit the client at different points,
  // from thread start to well inside the reply wait.
  for (int round = 0; round < 5; ++round) {
    DhcpClient c(log, Interface{"eth0", 2, kMac}, "", std::make_shared<BlockingIo>());
    std::atomic<int> failed{0};
    c.OnLeaseFail = [&](const std::optional<Lease>&) { failed++; };
    c.Start();
    c.Start();  // a second start does not start a second thread
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    const auto t0 = Clock::now();
    // Two Stops at once: one joins the thread, and the other must return as well without joining
    // it again.
    std::thread other([&] { c.Stop(); });
    c.Stop();
    other.join();
    // Far below the 5 s reply wait, so a Stop that merely sat it out would fail.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    // Cancelling must not look like a failed discovery to the owner.
    EXPECT_EQ(failed, 0);
  }
  EXPECT_EQ(log->Count(Severity::Error, "client for eth0 already started"), 5u);
}

TEST(DhcpFrame, MutatedAcksNeverReadPastTheFrame) {
  std::vector<uint8_t> ack = Reply(7, kAck,
                                   {{kOptLeaseTime, Seconds(120)},
                                    {kOptSubnetMask, {255, 255, 255, 0}},
                                    {kOptRouter, {10, 77, 0, 1}},
                                    {kOptDns, {10, 77, 0, 1, 10, 77, 0, 2}},
                                    {kOptDomainName, {'l', 'a', 'n'}}});
  // A fixed seed gives the same mutations on each run, so a failure can be reproduced.
  std::mt19937 rng(42);
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint8_t> f = ack;
    // Three kinds of damage in turn: a cut at a random length, possibly zero; four random bytes
    // within the DHCP message; and one random byte near the start of the options.
    switch (i % 3) {
      case 0:
        f.resize(rng() % f.size());
        break;
      case 1:
        for (int k = 0; k < 4; ++k)
          f[kFrameHeadersSize + rng() % (f.size() - kFrameHeadersSize)] = rng();
        break;
      default:
        // The offset begins at the length byte of the first option, so this often makes an option
        // claim the wrong size.
        f[kFrameHeadersSize + kDhcpMinSize + 1 + rng() % 20] = static_cast<uint8_t>(rng());
    }
    // Exactly sized, so a sanitizer sees any read past the end.
    auto copy = std::make_unique<uint8_t[]>(f.size());
    std::copy(f.begin(), f.end(), copy.get());
    if (auto r = DecodeFrame(std::span<const uint8_t>(copy.get(), f.size()))) {
      uint8_t type = 0;
      Lease l = NewLease(r->msg, Clock::time_point{}, &type);
      // Option data is at most 255 bytes, which holds 63 whole addresses.
      EXPECT_LE(l.DNS.size(), 64u);
    }
  }
  // The undamaged frame must still decode in full; otherwise a decoder that refused everything
  // would pass the loop above.
  auto whole = DecodeFrame(ack);
  ASSERT_TRUE(whole);
  uint8_t type = 0;
  Lease l = NewLease(whole->msg, Clock::time_point{}, &type);
  EXPECT_EQ(type, kAck);
  EXPECT_EQ(l.DNS, (std::vector<Ipv4>{{10, 77, 0, 1}, {10, 77, 0, 2}}));
  EXPECT_EQ(l.DomainName, "lan");
}

// Feeds NewLease directly with a 3-byte mask, 5-byte server id and router, an empty DNS list, a
// 2-byte lease time and a 2-byte message type.
TEST(DhcpFrame, OptionsOfTheWrongLengthAreIgnored) {
  Message m;
  m.op = kBootReply;
  m.options = {{kOptSubnetMask, {255, 255, 255}}, {kOptServerId, {1, 2, 3, 4, 5}},
               {kOptRouter, {10, 0, 0, 1, 9}},    {kOptDns, {}},
               {kOptLeaseTime, {0, 1}},           {kOptMessageType, {5, 5}}};
  // Starts at a value other than 0 to show that NewLease resets it even when no valid type is
  // found.
  uint8_t type = 9;
  Lease l = NewLease(m, Clock::time_point{}, &type);
  EXPECT_EQ(type, 0);
  EXPECT_FALSE(l.Netmask || l.ServerID || l.Expire);
  EXPECT_TRUE(l.Router.empty() && l.DNS.empty());
}

}  // namespace
}  // namespace hovar::network::dhcp
