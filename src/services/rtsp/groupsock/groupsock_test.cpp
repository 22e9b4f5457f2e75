#include "services/rtsp/groupsock/groupsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "recording_logger.h"
#include "services/rtsp/groupsock/connection_output.h"
#include "services/rtsp/rtsp_test_net.h"

namespace hovar::rtsp {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes Packet(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

std::vector<std::span<const uint8_t>> Spans(const std::vector<Bytes>& packets) {
  return {packets.begin(), packets.end()};
}

using testing::TcpPair;
using testing::UdpReceiver;

Destination Udp(uint16_t port, std::string addr = "127.0.0.1") {
  Destination d;
  d.addrStr = std::move(addr);
  d.rtpPort = port;
  return d;
}

Destination Tcp(std::shared_ptr<ConnectionOutput> out, uint8_t channel) {
  Destination d;
  d.isTCP = true;
  d.conn = std::move(out);
  d.rtpChannelID = channel;
  return d;
}

// Records the destination and serves it, as SETUP and PLAY do; a start it
// asks for is reported done at once.
void Serve(DestinationSet& set, std::string_view key, const Destination& d) {
  ASSERT_FALSE(set.SetDestination(key, d)) << key;
  DestinationSet::PlayStart start = set.Play(key);
  if (start.feed == DestinationSet::Feed::kStart) set.Started(start.stops, true, {});
}

struct SetTest : ::testing::Test {
  SetTest() {
    Result<int> fd = SetupDatagramSocket("127.0.0.1", 0);
    EXPECT_TRUE(fd.ok());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
    serverPort = ntohs(a.sin_port);
    set = std::make_shared<DestinationSet>(*fd, serverPort, log);
  }
  std::shared_ptr<hovar::testing::RecordingLogger> log =
      std::make_shared<hovar::testing::RecordingLogger>();
  uint16_t serverPort = 0;
  std::shared_ptr<DestinationSet> set;
};

TEST_F(SetTest, EveryUdpDestinationGetsTheWholeFrameFromTheServerPort) {
  UdpReceiver a, b;
  Serve(*set, "A", Udp(a.port));
  Serve(*set, "B", Udp(b.port));
  EXPECT_FALSE(set->IsUDP()) << "served before their first key frame";

  std::vector<Bytes> frame = {Packet(1400, 1), Packet(1400, 2), Packet(300, 3)};
  Result<size_t> r = set->WriteBatch(Spans(frame), true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3100u);
  EXPECT_TRUE(set->IsUDP());
  EXPECT_FALSE(set->IsTCP());
  for (UdpReceiver* rx : {&a, &b}) {
    for (const Bytes& want : frame) {
      auto got = rx->Next();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first, want);
      EXPECT_EQ(got->second, serverPort);
    }
  }

  set->Remove("A");
  ASSERT_TRUE(set->Write(frame[2]).ok());
  EXPECT_FALSE(a.Next(100ms));
  EXPECT_TRUE(b.Next());

  set->Remove("B");
  EXPECT_TRUE(set->Write(frame[2]).error().Is(ErrNotFound));
}

// Frames cut into runs of equal-sized packets arrive as the same datagrams,
// in order, whatever bounds a run: the segment count, the datagram size
// limit, or a longer packet after a shorter one.
TEST_F(SetTest, UdpFramesOfManyPacketsArriveAsTheSameDatagrams) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  std::vector<size_t> keyFrame = {20, 8};  // parameter sets, then one slice cut in pieces
  keyFrame.insert(keyFrame.end(), 150, 1400);
  keyFrame.push_back(300);
  const std::vector<Case> cases = {
      {"key frame over many runs", keyFrame},
      {"large packets", std::vector<size_t>(20, 8000)},
      {"sizes up and down", {500, 500, 200, 900, 900, 900, 100, 1, 1400}},
      {"one packet", {1400}},
  };
  UdpReceiver a, b;
  Serve(*set, "A", Udp(a.port));
  Serve(*set, "B", Udp(b.port));
  uint8_t seed = 0;
  for (const Case& c : cases) {
    std::vector<Bytes> frame;
    for (size_t size : c.sizes) frame.push_back(Packet(size, ++seed));
    ASSERT_TRUE(set->WriteBatch(Spans(frame), true).ok()) << c.name;
    for (UdpReceiver* rx : {&a, &b}) {
      for (size_t i = 0; i < frame.size(); ++i) {
        auto got = rx->Next();
        ASSERT_TRUE(got) << c.name << ": packet " << i;
        ASSERT_EQ(got->first, frame[i]) << c.name << ": packet " << i;
      }
      EXPECT_FALSE(rx->Next(20ms)) << c.name;
    }
  }
  EXPECT_FALSE(log->Has(Severity::Warning, "segmentation"));
}

// A socket whose segmented sends the kernel refuses (here: UDP checksums
// off) still delivers every packet, from the refused run on, and the set
// stops trying after the first refusal.
TEST(DestinationSetFallback, RefusedSegmentationSendsOnePacketPerMessage) {
  Result<int> fd = SetupDatagramSocket("127.0.0.1", 0);
  ASSERT_TRUE(fd.ok());
  int on = 1;
  ASSERT_EQ(setsockopt(*fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  auto log = std::make_shared<hovar::testing::RecordingLogger>();
  DestinationSet set(*fd, 0, log);
  UdpReceiver a, b;
  Serve(set, "A", Udp(a.port));
  Serve(set, "B", Udp(b.port));
  for (int round = 0; round < 2; ++round) {
    std::vector<Bytes> frame = {Packet(20, 1)};
    for (uint8_t i = 0; i < 5; ++i) frame.push_back(Packet(1400, 2 + i));
    frame.push_back(Packet(300, 9));
    ASSERT_TRUE(set.WriteBatch(Spans(frame), true).ok());
    for (UdpReceiver* rx : {&a, &b}) {
      for (size_t i = 0; i < frame.size(); ++i) {
        auto got = rx->Next();
        ASSERT_TRUE(got) << "round " << round << ", packet " << i;
        ASSERT_EQ(got->first, frame[i]) << "round " << round << ", packet " << i;
      }
    }
  }
  EXPECT_EQ(log->Count(Severity::Warning, "UDP segmentation refused"), 1u);
}

TEST_F(SetTest, OnlyUsableDestinationsAreServed) {
  std::array<int, 2> sv = TcpPair();
  auto out = *ConnectionOutput::New(sv[0]);
  EXPECT_TRUE(set->SetDestination("host name", Udp(5000, "localhost")));
  EXPECT_EQ(set->Play("host name").feed, DestinationSet::Feed::kNotSetUp);
  EXPECT_FALSE(set->IsUDP());

  Serve(*set, "s1", Tcp(out, 0));
  Serve(*set, "s2", Tcp(out, 0));  // the same connection and channel again
  set->Remove("s1");
  EXPECT_FALSE(set->IsTCP()) << "the duplicate was never added";
  Serve(*set, "s3", Tcp(out, 1));
  // It joined the running stream: served from the next key frame on.
  const std::vector<Bytes> key = {Packet(100, 1)};
  ASSERT_TRUE(set->WriteBatch(Spans(key), true).ok());
  EXPECT_TRUE(set->IsTCP());
  close(sv[1]);
}

// Reads interleaved frames until n have arrived, or one of size last.
std::vector<std::pair<uint8_t, Bytes>> ReadFrames(int fd, size_t n, size_t last = 0) {
  std::vector<std::pair<uint8_t, Bytes>> frames;
  Bytes buf;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (frames.size() < n && std::chrono::steady_clock::now() < deadline &&
         (frames.empty() || last == 0 || frames.back().second.size() != last)) {
    uint8_t tmp[65536];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    ssize_t got = read(fd, tmp, sizeof tmp);
    if (got <= 0) break;
    buf.insert(buf.end(), tmp, tmp + got);
    while (buf.size() >= 4) {
      EXPECT_EQ(buf[0], '$') << "framing lost after " << frames.size() << " frames";
      if (buf[0] != '$') return frames;
      size_t len = buf[2] << 8 | buf[3];
      if (buf.size() < 4 + len) break;
      frames.emplace_back(buf[1], Bytes(buf.begin() + 4, buf.begin() + 4 + static_cast<long>(len)));
      buf.erase(buf.begin(), buf.begin() + 4 + static_cast<long>(len));
    }
  }
  return frames;
}

TEST_F(SetTest, InterleavedDestinationGetsFramedPackets) {
  std::array<int, 2> sv = TcpPair();
  auto out = *ConnectionOutput::New(sv[0]);
  Serve(*set, "s", Tcp(out, 2));
  std::vector<Bytes> frame = {Packet(8000, 1), Packet(10, 2)};
  ASSERT_TRUE(set->WriteBatch(Spans(frame), true).ok());
  auto frames = ReadFrames(sv[1], 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], std::make_pair(uint8_t{2}, frame[0]));
  EXPECT_EQ(frames[1], std::make_pair(uint8_t{2}, frame[1]));

  out->Close();
  EXPECT_TRUE(set->WriteBatch(Spans(frame), true).error().Is(ErrNotFound))
      << "a closed connection is no destination";
  close(sv[1]);
}

// Several interleaved connections in one write, on the same and on
// different channels in any order: each gets the frame's packets framed on
// its own channel.
TEST(InterleavedSet, EachConnectionGetsItsOwnChannel) {
  const std::vector<std::vector<uint8_t>> cases = {{0, 0, 0}, {1, 3}, {0, 2, 0, 2}, {4}};
  for (const std::vector<uint8_t>& channels : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>(channels.begin(), channels.end())));
    DestinationSet set(std::make_shared<hovar::testing::RecordingLogger>());
    std::vector<std::array<int, 2>> pairs;
    for (size_t i = 0; i < channels.size(); ++i) {
      pairs.push_back(TcpPair());
      // Sessions are kept by name: the names put the channels in the case's order.
      Serve(set, "s" + std::to_string(i), Tcp(*ConnectionOutput::New(pairs[i][0]), channels[i]));
    }
    const std::vector<Bytes> frame = {Packet(1400, 1), Packet(1400, 2), Packet(300, 3)};
    ASSERT_TRUE(set.WriteBatch(Spans(frame), true).ok());
    for (size_t i = 0; i < channels.size(); ++i) {
      auto got = ReadFrames(pairs[i][1], frame.size());
      ASSERT_EQ(got.size(), frame.size()) << "connection " << i;
      for (size_t k = 0; k < frame.size(); ++k)
        EXPECT_EQ(got[k], std::make_pair(channels[i], frame[k])) << "connection " << i;
      close(pairs[i][1]);
    }
    set.Close();
  }
}

// A client that stops reading: the sender never blocks, the queue stays
// within its bound, whole frames are dropped, and once the client reads
// again every frame it gets is whole.
TEST(ConnectionOutput, SlowClientLosesWholeFramesOnly) {
  std::array<int, 2> sv = TcpPair(4096);
  constexpr size_t kBound = 64 * 1024;
  auto out = *ConnectionOutput::New(sv[0], kBound);

  constexpr int kFrames = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    std::vector<Bytes> frame = {Packet(1000 + i, static_cast<uint8_t>(i)),
                                Packet(1500, static_cast<uint8_t>(i))};
    ASSERT_TRUE(out->SendPackets(0, Spans(frame)));
  }
  // Nobody reads the other end: a sender that blocked would never get through.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the sender blocked";
  EXPECT_GT(out->DroppedBatches(), 0u);
  EXPECT_TRUE(out->WantsWrite());
  EXPECT_TRUE(out->StalledFor().has_value());

  // The connection's thread drains while the client reads, and once all is
  // out sends a last small packet that marks the end.
  constexpr size_t kEndSize = 77;
  const Bytes end = Packet(kEndSize, 0xEE);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    bool sentEnd = false;
    while (!done) {
      EXPECT_FALSE(out->Flush());
      if (!sentEnd && !out->WantsWrite()) {
        std::span<const uint8_t> endFrame[] = {end};
        sentEnd = out->SendPackets(0, endFrame);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto frames = ReadFrames(sv[1], SIZE_MAX, kEndSize);
  done = true;
  drain.join();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().second, end) << "the end marker arrived whole";
  EXPECT_GT(frames.size(), 2u);
  // Every packet that arrived is one that was sent, whole.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const Bytes& p = frames[i].second;
    ASSERT_FALSE(p.empty());
    const uint8_t seed = p[0];
    const bool first = p.size() == 1000u + seed;
    ASSERT_TRUE(first || p.size() == 1500) << "packet " << i << " of " << p.size() << " bytes";
    EXPECT_EQ(p, Packet(p.size(), seed)) << "packet " << i;
  }
  EXPECT_FALSE(out->StalledFor().has_value());
  close(sv[1]);
}

// Packets fed while a PLAY is handled reach the client after its reply.
TEST(ConnectionOutput, HeldPacketsFollowTheReply) {
  std::array<int, 2> sv = TcpPair();
  auto out = *ConnectionOutput::New(sv[0]);
  out->HoldPackets();
  Bytes p = Packet(100, 9);
  std::span<const uint8_t> frame[] = {p};
  ASSERT_TRUE(out->SendPackets(0, frame));
  const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
  ASSERT_TRUE(out->SendReply(reply));
  out->ReleasePackets();
  ASSERT_FALSE(out->Flush());

  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 2s;
       got.size() < reply.size() + 104 && std::chrono::steady_clock::now() < end;) {
    char buf[4096];
    pollfd pfd{sv[1], POLLIN, 0};
    if (poll(&pfd, 1, 100) != 1) continue;
    ssize_t n = read(sv[1], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(got.size(), reply.size() + 104);
  EXPECT_EQ(got.substr(0, reply.size()), reply);
  EXPECT_EQ(got[reply.size()], '$');
  close(sv[1]);
}

TEST_F(SetTest, FeedStateFollowsThePacker) {
  using Feed = DestinationSet::Feed;
  UdpReceiver rx;
  EXPECT_EQ(set->Play("A").feed, Feed::kNotSetUp);
  ASSERT_FALSE(set->SetDestination("A", Udp(rx.port)));
  auto first = set->Play("A");
  EXPECT_EQ(first.feed, Feed::kStart);
  set->Started(first.stops, true, {});
  EXPECT_EQ(set->Play("A").feed, Feed::kJoin);

  // The last client leaves: the next write stops the packer.
  set->Pause("A");
  EXPECT_FALSE(set->Write(Packet(10, 0)).ok());
  auto again = set->Play("A");
  EXPECT_EQ(again.feed, Feed::kStart);
  EXPECT_EQ(again.stops, first.stops + 1);

  // A start whose packer stopped before the mixer answered leaves it unfed.
  set->Remove("A");
  EXPECT_FALSE(set->Write(Packet(10, 0)).ok());
  set->Started(again.stops, true, {});
  ASSERT_FALSE(set->SetDestination("A", Udp(rx.port)));
  auto third = set->Play("A");
  EXPECT_EQ(third.feed, Feed::kStart);
  set->Started(third.stops, false, {});
  EXPECT_EQ(set->Play("A").feed, Feed::kStart) << "a start the mixer refused feeds nothing";

  set->Close();
  EXPECT_FALSE(set->Write(Packet(10, 0)).ok());
  EXPECT_TRUE(set->SetDestination("B", Udp(rx.port))) << "a closed set takes no destination";
  EXPECT_FALSE(set->IsUDP());
}

// A UDP client that starts while frames are cut for interleaved TCP is
// served from the next frame cut for UDP on; meanwhile it keeps the packer
// going even when the TCP client leaves.
TEST_F(SetTest, UdpClientWaitsForFramesCutForUdp) {
  std::array<int, 2> sv = TcpPair();
  auto out = *ConnectionOutput::New(sv[0]);
  Serve(*set, "tcp", Tcp(out, 0));
  EXPECT_FALSE(set->CutForUDP());
  const std::vector<Bytes> tcpFrame = {Packet(8000, 1), Packet(8000, 2)};
  const std::vector<Bytes> udpFrame = {Packet(1472, 3), Packet(1472, 4), Packet(90, 5)};

  UdpReceiver rx;
  Serve(*set, "udp", Udp(rx.port));
  ASSERT_TRUE(set->WriteBatch(Spans(tcpFrame), true).ok())
      << "a frame cut before the UDP client came";
  EXPECT_FALSE(rx.Next(50ms));
  set->Remove("tcp");
  ASSERT_TRUE(set->WriteBatch(Spans(tcpFrame), true).ok()) << "the waiting client keeps the packer";
  EXPECT_FALSE(rx.Next(50ms));

  EXPECT_TRUE(set->CutForUDP());
  ASSERT_TRUE(set->WriteBatch(Spans(udpFrame), true).ok());
  for (const Bytes& want : udpFrame) {
    auto got = rx.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, want);
  }
  set->Pause("udp");
  EXPECT_FALSE(set->CutForUDP());
  EXPECT_FALSE(set->WriteBatch(Spans(tcpFrame), true).ok());
  close(sv[1]);
}

// An RTP packet of n bytes with the given sequence number and timestamp.
Bytes RtpPacket(uint16_t seq, uint32_t ts, size_t n = 200) {
  Bytes b = Packet(n, static_cast<uint8_t>(seq));
  b[0] = 0x80;
  b[2] = static_cast<uint8_t>(seq >> 8);
  b[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  return b;
}

// A client that joins a running stream starts with its next key frame, over
// UDP and TCP alike, and learns that frame's first sequence number and
// timestamp; until then it keeps the packer going on its own.
TEST_F(SetTest, JoiningClientStartsWithTheNextKeyFrame) {
  using Feed = DestinationSet::Feed;
  UdpReceiver first, udp;
  Serve(*set, "first", Udp(first.port));
  std::array<int, 2> sv = TcpPair();
  auto out = *ConnectionOutput::New(sv[0]);
  ASSERT_FALSE(set->SetDestination("udp", Udp(udp.port)));
  ASSERT_FALSE(set->SetDestination("tcp", Tcp(out, 0)));
  EXPECT_EQ(set->Play("udp").feed, Feed::kJoin);
  EXPECT_EQ(set->Play("tcp").feed, Feed::kJoin);
  EXPECT_FALSE(set->FirstPacket("udp", 0ms)) << "no key frame yet";

  // One waits for its first packet while frames go out.
  auto waiting = std::async(std::launch::async, [&] { return set->FirstPacket("tcp", 10s); });
  const std::vector<Bytes> inter = {RtpPacket(100, 9000), RtpPacket(101, 9000)};
  const std::vector<Bytes> key = {RtpPacket(102, 12600), RtpPacket(103, 12600)};
  set->Remove("first");
  ASSERT_TRUE(set->WriteBatch(Spans(inter), false).ok()) << "joining clients keep the packer";
  EXPECT_FALSE(udp.Next(50ms)) << "a joining client got a frame it cannot start with";
  ASSERT_TRUE(set->WriteBatch(Spans(key), true).ok());
  ASSERT_TRUE(set->WriteBatch(Spans(inter), false).ok());

  const RTSPTimings want{102, 12600};
  EXPECT_EQ(set->FirstPacket("udp", 0ms), want);
  EXPECT_EQ(waiting.get(), want);
  auto got = udp.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, key[0]);
  auto frames = ReadFrames(sv[1], 4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].second, key[0]);

  // A PLAY again while playing starts nothing: no first packet to name.
  EXPECT_EQ(set->Play("udp").feed, Feed::kJoin);
  EXPECT_FALSE(set->FirstPacket("udp", 0ms));

  // Paused while joining: no first packet to wait for.
  set->Pause("udp");
  EXPECT_EQ(set->Play("udp").feed, Feed::kJoin);
  set->Pause("udp");
  EXPECT_FALSE(set->FirstPacket("udp", 10s));
  close(sv[1]);
}

// A destination every send to fails (port 0: EINVAL), here between two
// others, neither stops their segmented sends nor turns segmentation off.
TEST_F(SetTest, OneClientsSendErrorIsItsOwn) {
  UdpReceiver a, b;
  Serve(*set, "a", Udp(a.port));
  Serve(*set, "b zero", Udp(0));
  Serve(*set, "c", Udp(b.port));
  for (int round = 0; round < 3; ++round) {
    std::vector<Bytes> frame;
    for (uint8_t i = 0; i < 10; ++i) frame.push_back(Packet(1400, static_cast<uint8_t>(round + i)));
    ASSERT_TRUE(set->WriteBatch(Spans(frame), true).ok());
    for (UdpReceiver* rx : {&a, &b}) {
      for (size_t i = 0; i < frame.size(); ++i) {
        auto got = rx->Next();
        ASSERT_TRUE(got) << "round " << round << ", packet " << i;
        ASSERT_EQ(got->first, frame[i]) << "round " << round << ", packet " << i;
      }
    }
  }
  EXPECT_FALSE(log->Has(Severity::Warning, "segmentation"));
}

TEST_F(SetTest, ConcurrentChangesWhileWriting) {
  UdpReceiver rx;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<Bytes> frame = {Packet(200, 1), Packet(200, 2)};
    while (!stop) (void)set->WriteBatch(Spans(frame), true);
  });
  std::vector<std::thread> changers;
  for (int t = 0; t < 4; ++t) {
    changers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = "k" + std::to_string(t);
        Serve(*set, key, Udp(rx.port));
        (void)set->IsUDP();
        set->Remove(key);
      }
    });
  }
  for (auto& t : changers) t.join();
  stop = true;
  writer.join();
  EXPECT_FALSE(set->IsUDP());
}

}  // namespace
}  // namespace hovar::rtsp
