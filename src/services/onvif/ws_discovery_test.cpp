#include "services/onvif/ws_discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "recording_logger.h"

namespace hovar::onvif {
namespace {

const DiscoveryIdentity kId{"urn:uuid:caf9a1fc-d34e-0187-4170-024856000001",
                            "http://10.77.0.2:80/onvif/device_service"};

std::string Probe(std::string_view types, std::string_view scopes,
                  std::string_view messageId = "uuid:0a6dc791-2be6-4991-9af1-454778a1917a",
                  std::string_view action = "Probe", std::string_view env = "s") {
  std::string e(env);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + e + ":Envelope xmlns:" + e +
                    "=\"http://www.w3.org/2003/05/soap-envelope\" "
                    "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                    "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
                    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><" +
                    e + ":Header>";
  if (!messageId.empty()) out += "<a:MessageID>" + std::string(messageId) + "</a:MessageID>";
  out +=
      "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
      "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/" +
      std::string(action) + "</a:Action></" + e + ":Header><" + e + ":Body><d:Probe>";
  if (!types.empty()) out += "<d:Types>" + std::string(types) + "</d:Types>";
  if (!scopes.empty()) out += "<d:Scopes>" + std::string(scopes) + "</d:Scopes>";
  out += "</d:Probe></" + e + ":Body></" + e + ":Envelope>";
  return out;
}

// A listener on a loopback socket and a prober socket beside it.
class ProbeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listenFd = Bound();
    proberFd = Bound();
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel_ = cancel;
    listener = std::thread([this] {
      probeListener(log, listenFd, ctx, [this] { return ProbeSettings{enabled.load(), kId}; });
    });
  }
  void TearDown() override {
    cancel_();
    listener.join();
    ::close(listenFd);
    ::close(proberFd);
  }
  static int Bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  // The answer to one datagram, "" when none comes within the wait.
  std::string Ask(const std::string& datagram, int waitMs = 2000) {
    sockaddr_in to{};
    socklen_t len = sizeof to;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&to), &len);
    ::sendto(proberFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
    pollfd p{proberFd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return "";
    std::string buf(kProbeBufferBytes, '\0');
    ssize_t n = ::recv(proberFd, buf.data(), buf.size(), 0);
    return buf.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
  }

  testing::RecordingLogger log;
  int listenFd = -1, proberFd = -1;
  std::atomic<bool> enabled{true};
  Context ctx;
  CancelFunc cancel_;
  std::thread listener;
};

std::string TypesOf(const std::string& reply) {
  size_t b = reply.find("<d:Types>");
  size_t e = reply.find("</d:Types>");
  return b == std::string::npos ? "" : reply.substr(b + 9, e - b - 9);
}

TEST_F(ProbeListenerTest, AnswersOnlyMatchingProbes) {
  const std::string streaming = "onvif://www.onvif.org/Profile/Streaming";
  struct Case {
    std::string datagram;
    std::string types;  // "" for no answer
  };
  const Case cases[] = {
      {Probe("dn:NetworkVideoTransmitter", streaming), "dn:NetworkVideoTransmitter"},
      {Probe("tds:Device", ""), "tds:Device"},
      {Probe("", ""), "dn:NetworkVideoTransmitter tds:Device"},
      {Probe("dp0:Printer", ""), ""},
      {Probe("", "  ldap:///ou=engineering  "), ""},
      {Probe("", "", ""), ""},
      {Probe("", "", "uuid:1", "Resolve"), ""},
      // Only a Probe is answered: answering a response would ping-pong with another camera
      // or with a forged datagram.
      {Probe("", "", "uuid:1", "ProbeMatches"), ""},
      {Probe("", "", "uuid:1", "ResolveMatches"), ""},
      {Probe("", "", "uuid:1", "Hello"), ""},
      {Probe("", "", "uuid:1", "Bye"), ""},
      {Probe("", "", "uuid:1", "Probe/x"), ""},
      {"not xml at all", ""},
  };
  for (const Case& c : cases) {
    std::string reply = Ask(c.datagram, c.types.empty() ? 300 : 2000);
    EXPECT_EQ(TypesOf(reply), c.types) << c.datagram;
    if (!c.types.empty()) {
      EXPECT_NE(reply.find("<RelatesTo>"), std::string::npos);
    }
  }
  EXPECT_TRUE(log.Has(Severity::Info, "probeListener() thread begin OK"));
  // Junk from the network is no error of the camera's.
  EXPECT_FALSE(log.Has(Severity::Error, ""));
}

TEST_F(ProbeListenerTest, LargeProbesAndTrailingBytesAreAnswered) {
  // Trailing bytes after the root are ignored, including a comment that
  // holds an end tag.
  std::string probe = Probe("", "");
  EXPECT_NE(Ask(probe + "<!-- </x> -->garbage<<"), "");
  // 9 KiB: one datagram, larger than any fixed small buffer.
  std::string big = Probe("", std::string(9 * 1024, ' ') + "onvif://www.onvif.org/name/x");
  EXPECT_NE(Ask(big), "");
}

// A probe is small and its answer large: a burst from one address, forged or not, gets a
// few answers, not one per probe.
TEST_F(ProbeListenerTest, RepliesToOneSourceAreBounded) {
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&to), &len);
  const std::string probe = Probe("", "");
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i) {
    ::sendto(proberFd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
  }
  int answers = 0;
  std::string buf(kProbeBufferBytes, '\0');
  for (pollfd p{proberFd, POLLIN, 0}; ::poll(&p, 1, 1500) == 1; p.revents = 0) {
    if (::recv(proberFd, buf.data(), buf.size(), 0) > 0) ++answers;
  }
  EXPECT_GE(answers, 1);
  // However slowly the burst is read, it spans a few seconds at most.
  EXPECT_LE(answers, 4 * kMaxRepliesPerSource);
}

TEST(WsDiscovery, ReplyLimiterCountsEachSourceWithinASecond) {
  ReplyLimiter limiter;
  const ReplyLimiter::Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  for (int i = 0; i < kMaxRepliesPerSource; ++i) EXPECT_TRUE(limiter.Allow(1, at(i)));
  EXPECT_FALSE(limiter.Allow(1, at(999)));
  EXPECT_TRUE(limiter.Allow(2, at(999)));   // another source has its own count
  EXPECT_TRUE(limiter.Allow(1, at(1000)));  // a new second
  // Every counted source busy: a new one waits until some second is over.
  for (uint32_t src = 3; src < 3 + kMaxCountedSources - 2; ++src) {
    EXPECT_TRUE(limiter.Allow(src, at(1500)));
  }
  EXPECT_FALSE(limiter.Allow(1000, at(1500)));
  EXPECT_TRUE(limiter.Allow(1000, at(2000)));  // source 2's second is over
}

// The join is tried until it holds; the Hello that waited for it goes once; a network change
// joins again (a member already counts as joined).
TEST(WsDiscovery, GroupKeeperJoinsUntilItHoldsAndAfterEveryChange) {
  testing::RecordingLogger log;
  int failuresLeft = 2, joins = 0, hellos = 0;
  GroupKeeper group(
      log,
      [&]() -> Error {
        ++joins;
        if (failuresLeft == 0) return {};
        --failuresLeft;
        return Error::New("join group: No such device");
      },
      [&] { ++hellos; });
  EXPECT_FALSE(group.JoinNow());
  EXPECT_EQ(group.Keep(), kJoinRetry);
  EXPECT_EQ(group.Keep(), std::chrono::milliseconds(3000));
  EXPECT_EQ(joins, 3);
  EXPECT_EQ(hellos, 1);
  EXPECT_TRUE(log.Has(Severity::Info, "join group: No such device; trying again"));
  EXPECT_TRUE(log.Has(Severity::Info, "joined group 239.255.255.250"));
  group.Keep();
  EXPECT_EQ(joins, 3);  // a member with nothing changed
  group.NetChanged();
  group.NetChanged();
  pollfd p{group.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  group.Keep();
  EXPECT_EQ(joins, 4);
  EXPECT_EQ(hellos, 1);
  // Joined at the first try: the caller sends its Hello itself, nothing more here.
  GroupKeeper first(
      log, [] { return Error(); }, [&] { ++hellos; });
  EXPECT_TRUE(first.JoinNow());
  EXPECT_EQ(hellos, 1);
}

TEST_F(ProbeListenerTest, DiscoveryOffAnswersNothing) {
  enabled = false;
  EXPECT_EQ(Ask(Probe("", ""), 300), "");
  EXPECT_TRUE(log.Has(Severity::Debug, "discovery mode is OFF, don't reply to PROBE query"));
}

TEST(WsDiscovery, CutProbeIsRepairedWhenTheBufferIsFull) {
  // A probe cut at a full buffer right inside its last end tag.
  std::string probe = Probe("", "", "uuid:7", "Probe", "SOAP-ENV");
  std::string cut = probe.substr(0, probe.size() - 11);
  ASSERT_TRUE(cut.ends_with("</SOAP-EN"));
  ProbeOutcome out = AnswerProbe(cut, true, true, kId);
  ASSERT_TRUE(out.reply) << out.err.Text();
  // Not at a full buffer, the same bytes are a broken document.
  EXPECT_TRUE(AnswerProbe(cut, false, true, kId).err);
}

TEST(WsDiscovery, CutAtRootEnd) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"<a><b/></a>tail", "<a><b/></a>"},
      {"<?xml version=\"1.0\"?><!-- <a> --><r x='>'><![CDATA[</r>]]></r><r/>",
       "<?xml version=\"1.0\"?><!-- <a> --><r x='>'><![CDATA[</r>]]></r>"},
      {"<r/>more", "<r/>"},
      {"<r><unclosed>", "<r><unclosed>"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutAtRootEnd(c.in), c.out) << c.in;
}

TEST(WsDiscovery, GoldenMessages) {
  const std::string uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string hello =
      R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:wsd="http://schemas.xmlsoap.org/ws/2005/04/discovery">)"
      R"(<env:Header xmlns="http://schemas.xmlsoap.org/ws/2004/08/addressing">)"
      R"(<To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</To>)"
      R"(<Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello</Action>)"
      R"(<MessageID>uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301</MessageID>)"
      R"(<wsd:AppSequence InstanceId="1617190912" MessageNumber="4"></wsd:AppSequence>)"
      R"(</env:Header><env:Body><wsd:Hello><wsa:EndpointReference>)"
      R"(<wsa:Address>urn:uuid:caf9a1fc-d34e-0187-4170-024856000001</wsa:Address>)"
      R"(</wsa:EndpointReference><wsd:Types>tds:Device dn:NetworkVideoTransmitter</wsd:Types>)"
      R"(<wsd:Scopes>onvif://www.onvif.org/type/Device onvif://www.onvif.org/type/Network_Video_Transmitter onvif://www.onvif.org/hardware/IPCAMERA onvif://www.onvif.org/Profile/Streaming onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/audio_encoder onvif://www.onvif.org/location/UNKNOWN onvif://www.onvif.org/name/IPC</wsd:Scopes>)"
      R"(<wsd:XAddrs>http://10.77.0.2:80/onvif/device_service</wsd:XAddrs>)"
      R"(<wsd:MetadataVersion>1</wsd:MetadataVersion></wsd:Hello></env:Body></env:Envelope>)";
  EXPECT_EQ(BuildHello(kId, uuid, 4), hello);

  const std::string scopes =
      "onvif://www.onvif.org/type/Network_Video_Transmitter "
      "onvif://www.onvif.org/hardware/IPCAMERA "
      "onvif://www.onvif.org/hardware/IPC onvif://www.onvif.org/Profile/Streaming "
      "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/audio_encoder "
      "onvif://www.onvif.org/location/UNKNOWN onvif://www.onvif.org/name/IPC ";
  ASSERT_EQ(scopes.size(), 320u);
  const std::string matches =
      R"(<?xml version="1.0" encoding="UTF-8"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing"><env:Header xmlns="http://schemas.xmlsoap.org/ws/2004/08/addressing"><To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</To><Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</Action><MessageID>uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301</MessageID><RelatesTo>uuid:1&amp;2</RelatesTo></env:Header><env:Body><d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:caf9a1fc-d34e-0187-4170-024856000001</wsa:Address></wsa:EndpointReference><d:Types>tds:Device</d:Types><d:Scopes>)" +
      scopes +
      R"(</d:Scopes><d:XAddrs>http://10.77.0.2:80/onvif/device_service</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></env:Body></env:Envelope>)";
  EXPECT_EQ(BuildProbeMatches(kId, uuid, "uuid:1&2", "tds:Device"), matches);
}

// A fragmented multicast datagram is often lost whole: with the longest identity (an
// eight-byte hardware address, the longest IPv4 address and port) every message fits one
// Ethernet frame, and a probe whose MessageID would push its answer past that is not answered.
TEST(WsDiscovery, EveryMessageFitsOneDatagram) {
  const DiscoveryIdentity longest{"urn:uuid:caf9a1fc-d34e-0187-4170-0123456789abcdef",
                                  "http://255.255.255.255:65535/onvif/device_service"};
  const std::string uuid = NewUuid();
  EXPECT_LE(BuildHello(longest, uuid, UINT64_MAX).size(), kMaxDatagramBytes);
  ProbeOutcome answer = AnswerProbe(Probe("", ""), false, true, longest);
  ASSERT_TRUE(answer.reply);
  EXPECT_LE(answer.reply->size(), kMaxDatagramBytes);
  ProbeOutcome huge =
      AnswerProbe(Probe("", "", "uuid:" + std::string(1000, 'a')), false, true, kId);
  EXPECT_FALSE(huge.reply);
  EXPECT_TRUE(huge.err);
}

TEST(WsDiscovery, CounterAndUuids) {
  // Every Hello and every ProbeMatches takes the next number.
  uint64_t first = NextMessageNumber();
  ASSERT_TRUE(AnswerProbe(Probe("", ""), false, true, kId).reply);
  EXPECT_FALSE(AnswerProbe(Probe("dp0:Printer", ""), false, true, kId).reply);
  EXPECT_EQ(NextMessageNumber(), first + 2);
  std::string a = NewUuid(), b = NewUuid();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
}  // namespace hovar::onvif
