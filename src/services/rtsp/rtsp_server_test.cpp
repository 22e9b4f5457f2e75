// The RTSP service on loopback, spoken to over real sockets, with the
// stand-in RTP mixer feeding synthetic frames through the real RTP packers.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "components/zbus/zbus.h"
#include "fakes.h"
#include "interfaces/readers.h"
#include "recording_logger.h"
#include "rtsp_test_mixer.h"
#include "services/rtsp/auth/rtsp_auth.h"
#include "services/rtsp/rtsp_service.h"
#include "services/rtsp/rtsp_test_net.h"
#include "test_port.h"

namespace hovar::rtsp {
namespace {

using namespace std::chrono_literals;
using testing::BoundSocket;
using testing::FakeMixer;
using testing::Frame;
using testing::FrameSource;
using testing::UdpReceiver;

// --- helpers -------------------------------------------------------------------

// A plain search, not a regex: the pipelining tests read ten thousand replies, and a client
// that compiles a pattern for each is slow enough under the sanitizers to keep its receive
// window shut for seconds, which is then the kernel's pace and not the server's.
std::string HeaderOf(const std::optional<std::string>& reply, const std::string& name) {
  if (!reply) return "";
  const std::string key = "\r\n" + name + ": ";
  const size_t at = reply->find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  const size_t end = reply->find("\r\n", from);
  return end == std::string::npos ? "" : reply->substr(from, end - from);
}

// An RTSP client over one TCP connection; it reads replies and interleaved
// RTP frames apart.
class Client {
 public:
  explicit Client(uint16_t port, const char* from = "127.0.0.1", int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Connected() const { return connected_; }

  void Send(std::string_view text) {
    ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
  }

  // The next reply, whole; nothing when none comes in time or the server closed. Every
  // caller expects a reply: the wait is long for a sanitized server on a busy machine.
  std::optional<std::string> Reply(std::chrono::milliseconds timeout = 15000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!buf_.empty() && buf_[0] == '$') {
        if (buf_.size() < 4) break;
        size_t len = static_cast<uint8_t>(buf_[2]) << 8 | static_cast<uint8_t>(buf_[3]);
        if (buf_.size() < 4 + len) break;
        frames_.push_back(buf_.substr(4, len));
        channels_.push_back(static_cast<uint8_t>(buf_[1]));
        buf_.erase(0, 4 + len);
      }
      if (!buf_.empty() && buf_[0] != '$') {
        size_t head = buf_.find("\r\n\r\n");
        if (head != std::string::npos) {
          size_t body = 0;
          const std::string length = HeaderOf(buf_.substr(0, head + 2), "Content-Length");
          if (!length.empty()) body = std::stoul(length);
          if (buf_.size() >= head + 4 + body) {
            std::string r = buf_.substr(0, head + 4 + body);
            buf_.erase(0, head + 4 + body);
            return r;
          }
        }
      }
      if (!Fill(end)) return std::nullopt;
    }
  }

  // Sends a request with the next CSeq and returns the reply.
  std::optional<std::string> Request(std::string method, std::string url,
                                     std::string headers = "") {
    Send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers +
         "\r\n");
    return Reply();
  }

  // True once the server has closed the connection.
  bool ClosedByServer(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (Fill(end)) {
    }
    return eof_;
  }

  // Interleaved frames read so far (RTP sequence numbers of channel 0), after
  // reading for the given time.
  std::vector<uint16_t> InterleavedSeqs(std::chrono::milliseconds within) {
    std::vector<uint16_t> out;
    for (const std::string& p : InterleavedPackets(within)) {
      out.push_back(
          static_cast<uint16_t>(static_cast<uint8_t>(p[2]) << 8 | static_cast<uint8_t>(p[3])));
    }
    return out;
  }
  // The RTP packets of channel 0 read so far, after reading for the given time.
  std::vector<std::string> InterleavedPackets(std::chrono::milliseconds within) {
    (void)Reply(within);
    std::vector<std::string> out;
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (channels_[i] == 0 && frames_[i].size() >= 12) out.push_back(frames_[i]);
    }
    frames_.clear();
    channels_.clear();
    return out;
  }

  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  int cseq_ = 0;
  std::string buf_;
  std::vector<std::string> frames_;
  std::vector<uint8_t> channels_;
};

std::string Status(const std::optional<std::string>& reply) {
  if (!reply) return "<no reply>";
  return reply->substr(0, reply->find("\r\n"));
}

// The reply with its Date line fixed, for comparison.
std::string Normal(const std::optional<std::string>& reply) {
  if (!reply) return "<no reply>";
  return std::regex_replace(*reply, std::regex("Date: [^\r]*\r\n"), "Date: X\r\n");
}

std::vector<std::pair<uint16_t, uint32_t>> RtpInfo(const std::optional<std::string>& reply) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  std::string info = HeaderOf(reply, "RTP-INFO");
  std::regex entry("seq=(\\d+);rtptime=(\\d+)");
  for (std::sregex_iterator it(info.begin(), info.end(), entry), end; it != end; ++it) {
    out.emplace_back(static_cast<uint16_t>(std::stoul((*it)[1])),
                     static_cast<uint32_t>(std::stoul((*it)[2])));
  }
  return out;
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds within = 3000ms) {
  for (auto end = std::chrono::steady_clock::now() + within;
       std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// An IDR slice of n bytes: enough to need several RTP packets.
Frame H264Frame(size_t n) {
  Frame f = {0, 0, 0, 1, 0x65};
  for (size_t i = 5; i < n; ++i) f.push_back(static_cast<uint8_t>(i * 31 + 7) | 1);
  return f;
}

nlohmann::json VideoSection(const std::string& mainCodec, int mainBitrate = 2048) {
  auto stream = [](bool enabled, bool audio, const std::string& codec, int bitrate) {
    return nlohmann::json{{"enabled", enabled}, {"audio", audio}, {"codec", codec},
                          {"bitrate", bitrate}, {"width", 640},   {"height", 360},
                          {"fps", 25}};
  };
  return {{"common", {{"mirror", "disabled"}}},
          {"streams",
           {{"main_stream", stream(true, true, mainCodec, mainBitrate)},
            {"sub_stream", stream(true, false, "h264", 512)},
            {"mob_stream", stream(false, false, "h264", 256)}}}};
}

// --- fixture -------------------------------------------------------------------

struct ServerTest : ::testing::Test {
  void StartServer(ServerOptions opts = {}, size_t frameSize = 4000) {
    c.Log = log;
    c.Cfg = cfg;
    c.ZBus = zbus::New();
    port = static_cast<uint16_t>(hovar::testing::ReservePort());
    cfg->Put("streamd", {{"port_rtsp", port}});
    cfg->Put("videod", VideoSection("h264"));
    cfg->Put("audiod",
             {{"enabled", true}, {"codec", "g711a"}, {"clock_rate", 8000}, {"channels", 1}});
    VideoAttr video = *VideoConfig(*cfg);
    AudioAttr audio = *AudioConfig(*cfg);
    if (mainFrames.empty()) mainFrames = {H264Frame(frameSize)};
    // The server's UDP ports start here: a block of its own, for its port search.
    udpBase = static_cast<uint16_t>(hovar::testing::ReservePorts(8));
    opts.initialPort = udpBase;
    mixer = std::make_unique<FakeMixer>(c,
                                        std::map<StreamType, FrameSource>{
                                            {StreamType::Main, {mainFrames, 20ms}},
                                            {StreamType::Sub, {{H264Frame(frameSize)}, 20ms}},
                                            {StreamType::Snd, {{Frame(160, 0xD5)}, 20ms}},
                                        },
                                        video, audio);
    service = std::make_shared<RtspService>(&c, audio, video, opts);
    service->Init();
    runner = std::thread([s = service] { s->Start(); });
    // Readiness, not a deadline: a loaded machine may take a while to start the server. One that
    // never listens ends the test here (an ASSERT would end only this function), for the test's
    // body would talk to nothing.
    if (!Eventually([&] { return service->ForTestListeningPort() == port; }, 30000ms)) {
      throw std::runtime_error(
          Sprintf("the RTSP server is not listening on port %d after 30 s", port));
    }
  }

  void TearDown() override {
    if (service) {
      service->Stop();
      runner.join();
    }
    if (mixer) mixer->Shutdown();
    service.reset();
    mixer.reset();
  }

  std::string Url(const std::string& path) {
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path;
  }

  // DESCRIBE then SETUP of main's video over UDP to rx; the session id.
  std::string SetupUdp(Client& cl, UdpReceiver& rx, const std::string& track = "main/track1") {
    auto r = cl.Request("SETUP", Url(track),
                        "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rx.port) + "-" +
                            std::to_string(rx.port + 1) + "\r\n");
    EXPECT_EQ(Status(r), "RTSP/1.0 200 OK") << Normal(r);
    return HeaderOf(r, "Session");
  }
  std::string SetupTcp(Client& cl) {
    auto r = cl.Request("SETUP", Url("main/track1"),
                        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    EXPECT_EQ(Status(r), "RTSP/1.0 200 OK") << Normal(r);
    return HeaderOf(r, "Session");
  }

  std::shared_ptr<hovar::testing::RecordingLogger> log =
      std::make_shared<hovar::testing::RecordingLogger>();
  std::shared_ptr<hovar::testing::FakeConfig> cfg = std::make_shared<hovar::testing::FakeConfig>();
  Components c;
  std::vector<Frame> mainFrames;  // main's frames, round and round; an IDR slice when empty
  uint16_t port = 0;
  uint16_t udpBase = 0;
  std::unique_ptr<FakeMixer> mixer;
  std::shared_ptr<RtspService> service;
  std::thread runner;
};

// --- tests ----------------------------------------------------------------------

// The server could not listen on a port outside 1..65535, and 0 would be a random one.
TEST(RtspCheckTest, PortMustBeOneTheServerCanListenOn) {
  struct Case {
    nlohmann::json section;
    bool ok;
  };
  for (const Case& tc :
       {Case{{{"port_rtsp", 554}, {"enable_rtsp", true}}, true}, Case{{{"port_rtsp", 1}}, true},
        Case{{{"port_rtsp", 65535}}, true}, Case{{{"enable_rtsp", false}}, true},
        Case{{{"port_rtsp", 0}}, false}, Case{{{"port_rtsp", -1}}, false},
        Case{{{"port_rtsp", 70000}}, false}, Case{{{"port_rtsp", 554.5}}, false},
        Case{{{"port_rtsp", "554"}}, false}}) {
    Error err = CheckStreamdConfig(tc.section);
    EXPECT_EQ(err.ok(), tc.ok) << tc.section << ": " << err.Text();
  }
}

TEST_F(ServerTest, RepliesWithoutASession) {
  StartServer();
  Client cl(port);
  const std::string allow =
      "Allow: [OPTIONS DESCRIBE SETUP TEARDOWN PLAY PAUSE RECORD GET_PARAMETER "
      "SET_PARAMETER]\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"options", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nDate: X\r\nPublic: OPTIONS ,DESCRIBE ,SETUP ,TEARDOWN ,PLAY "
       ",PAUSE ,RECORD "
       ",GET_PARAMETER ,SET_PARAMETER\r\n\r\n"},
      {"lower-case method", "play " + Url("main") + " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
       "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 2\r\nDate: X\r\n" + allow},
      {"record", "RECORD " + Url("main") + " RTSP/1.0\r\nCSeq: 3\r\n\r\n",
       "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 3\r\nDate: X\r\n" + allow},
      {"unknown method", "ANNOUNCE " + Url("main") + " RTSP/1.0\r\nCSeq: 4\r\n\r\n",
       "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 4\r\nDate: X\r\n" + allow},
      {"play, unknown session",
       "PLAY " + Url("main") + " RTSP/1.0\r\nCSeq: 5\r\nSession: 12345678\r\n\r\n",
       "RTSP/1.0 454 Session Not Found\r\nCSeq: 5\r\nDate: X\r\n\r\n"},
      {"setup, unknown session",
       "SETUP " + Url("main/track1") +
           " RTSP/1.0\r\nCSeq: 6\r\nSession: 12345678\r\nTransport: RTP/AVP/TCP\r\n\r\n",
       "RTSP/1.0 454 Session Not Found\r\nCSeq: 6\r\nDate: X\r\n\r\n"},
      {"keep-alive without a session",
       "GET_PARAMETER " + Url("main") + " RTSP/1.0\r\nCSeq: 7\r\n\r\n",
       "RTSP/1.0 454 Session Not Found\r\nCSeq: 7\r\nDate: X\r\n\r\n"},
      {"describe audio", "DESCRIBE " + Url("snd") + " RTSP/1.0\r\nCSeq: 8\r\n\r\n",
       "RTSP/1.0 404 Stream Not Found\r\nCSeq: 8\r\nDate: X\r\n\r\n"},
      {"describe a track", "DESCRIBE " + Url("main/track1") + " RTSP/1.0\r\nCSeq: 9\r\n\r\n",
       "RTSP/1.0 404 Stream Not Found\r\nCSeq: 9\r\nDate: X\r\n\r\n"},
      {"describe a disabled stream", "DESCRIBE " + Url("mob") + " RTSP/1.0\r\nCSeq: 10\r\n\r\n",
       "RTSP/1.0 404 Stream Not Found\r\nCSeq: 10\r\nDate: X\r\n\r\n"},
      {"no version", "DESCRIBE " + Url("main") + "\r\nCSeq: 11\r\n\r\n",
       "RTSP/1.0 404 Stream Not Found\r\nCSeq: 11\r\nDate: X\r\n\r\n"},
      {"setup of the stream", "SETUP " + Url("main") + " RTSP/1.0\r\nCSeq: 12\r\n\r\n",
       "RTSP/1.0 404 Stream Not Found\r\nCSeq: 12\r\nDate: X\r\n\r\n"},
      {"setup of the stream and a slash", "SETUP " + Url("main/") + " RTSP/1.0\r\nCSeq: 13\r\n\r\n",
       "RTSP/1.0 400 Bad Request\r\nCSeq: 13\r\nDate: X\r\n" + allow},
      {"setup of a third track", "SETUP " + Url("main/track3") + " RTSP/1.0\r\nCSeq: 14\r\n\r\n",
       "RTSP/1.0 404 Stream Not Found\r\nCSeq: 14\r\nDate: X\r\n\r\n"},
      {"no cseq", "OPTIONS * RTSP/1.0\r\n\r\n",
       "RTSP/1.0 200 OK\r\nCSeq: \r\nDate: X\r\nPublic: OPTIONS ,DESCRIBE ,SETUP ,TEARDOWN ,PLAY "
       ",PAUSE ,RECORD "
       ",GET_PARAMETER ,SET_PARAMETER\r\n\r\n"},
  };
  for (const Case& k : cases) {
    cl.Send(k.request);
    EXPECT_EQ(Normal(cl.Reply()), k.reply) << k.name;
  }

  auto d = cl.Request("DESCRIBE", Url("main"));
  EXPECT_EQ(Status(d), "RTSP/1.0 200 OK");
  EXPECT_EQ(HeaderOf(d, "Content-Base"), "rtsp://0.0.0.0:" + std::to_string(port) + "/main/");
  EXPECT_EQ(HeaderOf(d, "Content-Type"), "application/sdp");
  EXPECT_NE(d->find("a=control:track2\r\n"), std::string::npos) << "main carries audio";
  // The failed SETUPs above left no session behind.
  EXPECT_FALSE(log->Has(Severity::Warning, "parse failed"));
}

TEST_F(ServerTest, UdpSessionFromSetupToTeardown) {
  StartServer();
  Client cl(port);
  UdpReceiver rx;
  ASSERT_EQ(Status(cl.Request("DESCRIBE", Url("main"))), "RTSP/1.0 200 OK");
  auto setup = cl.Request("SETUP", Url("main/track1"),
                          "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rx.port) +
                              "-" + std::to_string(rx.port + 1) + "\r\n");
  ASSERT_EQ(Status(setup), "RTSP/1.0 200 OK");
  const std::string session = HeaderOf(setup, "Session");
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9A-F]{8}"))) << session;
  EXPECT_EQ(
      HeaderOf(setup, "Transport"),
      Sprintf(
          "RTP/"
          "AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=%d-%d;server_port=%d-%d",
          rx.port, rx.port + 1, udpBase, udpBase + 1));

  auto play = cl.Request("PLAY", Url("main/"), "Session: " + session + "\r\nScale: 1\r\n");
  ASSERT_EQ(Status(play), "RTSP/1.0 200 OK");
  EXPECT_EQ(HeaderOf(play, "Scale"), "1.000000");
  EXPECT_EQ(HeaderOf(play, "Range"), "npt=0.000-");
  EXPECT_EQ(HeaderOf(play, "Session"), session);
  // Only the track this session set up is listed, with the packer's first numbers.
  auto info = RtpInfo(play);
  ASSERT_EQ(info.size(), 1u) << HeaderOf(play, "RTP-INFO");
  EXPECT_NE(HeaderOf(play, "RTP-INFO").find("/main/track1;seq="), std::string::npos);
  std::vector<uint16_t> seqs = rx.Seqs(2000ms, 5);
  ASSERT_FALSE(seqs.empty()) << "no RTP arrived";
  EXPECT_EQ(seqs[0], info[0].first);
  EXPECT_EQ(mixer->Running(StreamType::Main), 1);

  EXPECT_EQ(Status(cl.Request("GET_PARAMETER", Url("main"), "Session: " + session + "\r\n")),
            "RTSP/1.0 200 OK");
  EXPECT_EQ(Status(cl.Request("PLAY", Url("main/TRACK1"), "Session: " + session + "\r\n")),
            "RTSP/1.0 200 OK");
  EXPECT_EQ(Status(cl.Request("PLAY", Url("main/track9"), "Session: " + session + "\r\n")),
            "RTSP/1.0 404 Stream Not Found");
  EXPECT_EQ(Status(cl.Request("PLAY", Url("sub"), "Session: " + session + "\r\n")),
            "RTSP/1.0 404 Stream Not Found");
  EXPECT_EQ(Status(cl.Request("SETUP", Url("sub/track1"), "Session: " + session + "\r\n")),
            "RTSP/1.0 400 Bad Request");

  // The only client pauses: delivery stops and the encoder with it.
  auto pause = cl.Request("PAUSE", Url("main"), "Session: " + session + "\r\n");
  EXPECT_EQ(Normal(pause),
            "RTSP/1.0 200 OK\r\nCSeq: 9\r\nDate: X\r\nSession: " + session + "\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return mixer->Running(StreamType::Main) == 0; }));
  EXPECT_TRUE(rx.Quiet()) << "a paused session still receives";

  // Playing again starts a new packer.
  ASSERT_EQ(Status(cl.Request("PLAY", Url("main"), "Session: " + session + "\r\n")),
            "RTSP/1.0 200 OK");
  EXPECT_FALSE(rx.Seqs(2000ms, 3).empty());
  EXPECT_EQ(mixer->Packers(StreamType::Main), 2);

  auto teardown = cl.Request("TEARDOWN", Url("main"), "Session: " + session + "\r\n");
  EXPECT_EQ(Normal(teardown), "RTSP/1.0 200 OK\r\nCSeq: 11\r\nDate: X\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return mixer->Running(StreamType::Main) == 0; }));
  EXPECT_EQ(Status(cl.Request("PLAY", Url("main"), "Session: " + session + "\r\n")),
            "RTSP/1.0 454 Session Not Found");
}

// A client joining a running stream gets the numbers of the first packet it
// receives; one client's PAUSE leaves the others playing; once all
// have left (the last one pausing first, as GStreamer does) the encoder stops.
TEST_F(ServerTest, JoiningPausingAndLeaving) {
  StartServer();
  Client a(port), b(port);
  UdpReceiver rxA;
  std::string sa = SetupUdp(a, rxA);
  ASSERT_EQ(Status(a.Request("PLAY", Url("main"), "Session: " + sa + "\r\n")), "RTSP/1.0 200 OK");
  ASSERT_FALSE(rxA.Seqs(2000ms, 20).empty());

  std::string sb = SetupTcp(b);
  auto playB = b.Request("PLAY", Url("main"), "Session: " + sb + "\r\n");
  ASSERT_EQ(Status(playB), "RTSP/1.0 200 OK");
  auto info = RtpInfo(playB);
  ASSERT_EQ(info.size(), 1u);
  std::vector<uint16_t> seqsB = b.InterleavedSeqs(500ms);
  ASSERT_FALSE(seqsB.empty());
  EXPECT_EQ(seqsB[0], info[0].first) << "RTP-Info names another packet than the first";
  EXPECT_EQ(mixer->Packers(StreamType::Main), 1);
  EXPECT_EQ(mixer->Calls(StreamType::Main), 2);

  ASSERT_EQ(Status(b.Request("PAUSE", Url("main"), "Session: " + sb + "\r\n")), "RTSP/1.0 200 OK");
  rxA.Drain();
  EXPECT_GT(rxA.Seqs(300ms).size(), 5u) << "one client's PAUSE stopped another";
  (void)b.InterleavedSeqs(100ms);
  EXPECT_TRUE(b.InterleavedSeqs(300ms).empty()) << "a paused client still receives";

  ASSERT_EQ(Status(a.Request("TEARDOWN", Url("main"), "Session: " + sa + "\r\n")),
            "RTSP/1.0 200 OK");
  ASSERT_EQ(Status(b.Request("PLAY", Url("main"), "Session: " + sb + "\r\n")), "RTSP/1.0 200 OK");
  EXPECT_FALSE(b.InterleavedSeqs(500ms).empty());
  ASSERT_EQ(Status(b.Request("PAUSE", Url("main"), "Session: " + sb + "\r\n")), "RTSP/1.0 200 OK");
  ASSERT_EQ(Status(b.Request("TEARDOWN", Url("main"), "Session: " + sb + "\r\n")),
            "RTSP/1.0 200 OK");
  EXPECT_TRUE(Eventually([&] { return mixer->Running(StreamType::Main) == 0; }))
      << "starts and stops are out of balance: " << mixer->Running(StreamType::Main);
}

// A packer started for a client begins with whatever the encoder had queued, here two
// pictures that need the one before them: the client's first packet is still the key frame's,
// and RTP-Info names it.
TEST_F(ServerTest, FirstClientStartsWithAKeyFrame) {
  Frame inter = H264Frame(4000);
  inter[4] = 0x41;  // a non-IDR slice
  mainFrames = {inter, inter, H264Frame(4000), inter};
  StartServer();
  Client cl(port);
  std::string session = SetupTcp(cl);
  auto play = cl.Request("PLAY", Url("main"), "Session: " + session + "\r\n");
  ASSERT_EQ(Status(play), "RTSP/1.0 200 OK");
  auto info = RtpInfo(play);
  ASSERT_EQ(info.size(), 1u);
  std::vector<std::string> packets = cl.InterleavedPackets(500ms);
  ASSERT_FALSE(packets.empty());
  const auto* first = reinterpret_cast<const uint8_t*>(packets[0].data());
  EXPECT_EQ(first[12] & 0x1F, 5) << "the client's first picture is not a key frame";
  EXPECT_EQ(static_cast<uint16_t>(first[2] << 8 | first[3]), info[0].first);
  EXPECT_EQ(static_cast<uint32_t>(first[4] << 24 | first[5] << 16 | first[6] << 8 | first[7]),
            info[0].second);
}

TEST_F(ServerTest, RacingPlaysCallTheMixerOnce) {
  StartServer();
  mixer->SetAnswerDelay(300ms);
  Client a(port), b(port);
  UdpReceiver rxA, rxB;
  std::string sa = SetupUdp(a, rxA), sb = SetupUdp(b, rxB);
  a.Send("PLAY " + Url("main") + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + sa + "\r\n\r\n");
  b.Send("PLAY " + Url("main") + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + sb + "\r\n\r\n");
  auto ra = a.Reply(), rb = b.Reply();
  ASSERT_EQ(Status(ra), "RTSP/1.0 200 OK");
  ASSERT_EQ(Status(rb), "RTSP/1.0 200 OK");
  EXPECT_EQ(mixer->Calls(StreamType::Main), 1);
  EXPECT_EQ(RtpInfo(ra), RtpInfo(rb));
  EXPECT_FALSE(rxA.Seqs(2000ms, 3).empty());
  EXPECT_FALSE(rxB.Seqs(2000ms, 3).empty());
}

TEST_F(ServerTest, RequestsAreFramedFromTheByteStream) {
  StartServer();
  Client cl(port);
  // A request in two pieces 200 ms apart is answered once.
  cl.Send("OPTIONS * RTSP/1.0\r\nCS");
  std::this_thread::sleep_for(200ms);
  cl.Send("eq: 1\r\n\r\n");
  EXPECT_EQ(HeaderOf(cl.Reply(), "CSeq"), "1");
  EXPECT_FALSE(cl.Reply(300ms)) << "a second reply";

  // Two requests in one write: two replies, in order.
  cl.Send("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(HeaderOf(cl.Reply(), "CSeq"), "2");
  EXPECT_EQ(HeaderOf(cl.Reply(), "CSeq"), "3");

  // An RTCP frame glued in front of a keep-alive is skipped.
  UdpReceiver rx;
  std::string session = SetupUdp(cl, rx);
  std::string rtcp =
      std::string("$\x01\x00\x08", 4) + std::string("\x81\xc9\x00\x01\x00\x00\x00\x01", 8);
  cl.Send(rtcp + "GET_PARAMETER " + Url("main") + " RTSP/1.0\r\nCSeq: 20\r\nSession: " + session +
          "\r\n\r\n");
  auto r = cl.Reply();
  EXPECT_EQ(Status(r), "RTSP/1.0 200 OK");
  EXPECT_EQ(HeaderOf(r, "CSeq"), "20");

  // A frame larger than one read, split across writes, then a request.
  std::string big = std::string("$\x01\x17\x70", 4) + std::string(6000, 'x');
  cl.Send(big.substr(0, 3000));
  std::this_thread::sleep_for(50ms);
  cl.Send(big.substr(3000) + "OPTIONS * RTSP/1.0\r\nCSeq: 21\r\n\r\n");
  EXPECT_EQ(HeaderOf(cl.Reply(), "CSeq"), "21");

  // A SET_PARAMETER body is not taken for a request.
  cl.Send("SET_PARAMETER " + Url("main") + " RTSP/1.0\r\nCSeq: 22\r\nSession: " + session +
          "\r\nContent-Length: 24\r\n\r\nOPTIONS * RTSP/1.0\r\n\r\n  ");
  EXPECT_EQ(HeaderOf(cl.Reply(), "CSeq"), "22");
  EXPECT_FALSE(cl.Reply(300ms));

  // A request that never ends closes the connection.
  cl.Send("OPTIONS * RTSP/1.0\r\n" + std::string(kMaxRequestSize, 'A'));
  EXPECT_TRUE(cl.ClosedByServer(2000ms));
}

TEST_F(ServerTest, SessionServesOnlyItsConnectionOrPeer) {
  StartServer();
  Client owner(port);
  UdpReceiver rx;
  std::string session = SetupUdp(owner, rx);
  Client stranger(port, "127.0.0.2");
  ASSERT_TRUE(stranger.Connected());
  EXPECT_EQ(Status(stranger.Request("GET_PARAMETER", Url("main"), "Session: " + session + "\r\n")),
            "RTSP/1.0 454 Session Not Found");
  EXPECT_EQ(Status(stranger.Request("TEARDOWN", Url("main"), "Session: " + session + "\r\n")),
            "RTSP/1.0 454 Session Not Found");
  Client samePeer(port);
  EXPECT_EQ(Status(samePeer.Request("GET_PARAMETER", Url("main"), "Session: " + session + "\r\n")),
            "RTSP/1.0 200 OK");

  // The owner's connection ends: its session goes with it.
  owner.Close();
  EXPECT_TRUE(Eventually([&] {
    return Status(samePeer.Request("GET_PARAMETER", Url("main"), "Session: " + session + "\r\n")) ==
           "RTSP/1.0 454 Session Not Found";
  }));
}

TEST_F(ServerTest, IdleConnectionsCloseButPlayingOnesStay) {
  StartServer(ServerOptions{.idleTimeout = 400ms});
  Client idle(port), player(port);
  ASSERT_EQ(Status(idle.Request("OPTIONS", "*")), "RTSP/1.0 200 OK");
  UdpReceiver rx;
  std::string session = SetupUdp(player, rx);
  ASSERT_EQ(Status(player.Request("PLAY", Url("main"), "Session: " + session + "\r\n")),
            "RTSP/1.0 200 OK");
  EXPECT_TRUE(idle.ClosedByServer(2000ms));
  EXPECT_FALSE(player.ClosedByServer(1000ms));
  EXPECT_FALSE(rx.Seqs(500ms, 3).empty());
}

// When every slot is taken, the oldest connection that plays nothing makes
// room; players keep theirs and their packets, and only when every slot
// plays is a newcomer refused.
TEST_F(ServerTest, ConnectionsAreCapped) {
  StartServer(ServerOptions{.maxConnections = 3});
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(Status(open.back()->Request("OPTIONS", "*")), "RTSP/1.0 200 OK");
  }
  UdpReceiver rx;
  std::string session = SetupUdp(*open[1], rx);
  ASSERT_EQ(Status(open[1]->Request("PLAY", Url("main"), "Session: " + session + "\r\n")),
            "RTSP/1.0 200 OK");
  ASSERT_FALSE(rx.Seqs(500ms, 3).empty());

  // Two newcomers push out the two connections that do not play, oldest first.
  for (size_t victim : {0u, 2u}) {
    open.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(Status(open.back()->Request("OPTIONS", "*")), "RTSP/1.0 200 OK");
    EXPECT_TRUE(open[victim]->ClosedByServer(2000ms)) << victim;
  }
  EXPECT_TRUE(log->Has(Severity::Warning, "to make room"));
  EXPECT_FALSE(open[1]->ClosedByServer(200ms));

  // Every slot plays: the newcomer is refused.
  std::vector<std::unique_ptr<UdpReceiver>> receivers;
  for (size_t i = 3; i < 5; ++i) {
    receivers.push_back(std::make_unique<UdpReceiver>());
    std::string s2 = SetupUdp(*open[i], *receivers.back());
    ASSERT_EQ(Status(open[i]->Request("PLAY", Url("main"), "Session: " + s2 + "\r\n")),
              "RTSP/1.0 200 OK");
  }
  Client refused(port);
  EXPECT_TRUE(refused.ClosedByServer(2000ms));
  EXPECT_TRUE(log->Has(Severity::Warning, "refused rtsp connection"));

  // The first player lost no packet through all of it.
  std::vector<uint16_t> seqs = rx.Seqs(300ms);
  ASSERT_FALSE(seqs.empty());
  for (size_t i = 1; i < seqs.size(); ++i)
    ASSERT_EQ(static_cast<uint16_t>(seqs[i - 1] + 1), seqs[i]) << "a gap at " << i;

  open.pop_back();
  EXPECT_TRUE(Eventually([&] {
    Client again(port);
    return Status(again.Request("OPTIONS", "*")) == "RTSP/1.0 200 OK";
  }));
}

// Slots are not held by silence: a connection needs an accepted request
// soon after it opened, blank lines do not count as one, and a request
// must not take long from its first byte.
TEST_F(ServerTest, SilentAndSlowConnectionsAreClosed) {
  // Limits a starved server still answers two first requests in (at 500 ms, a thread-sanitized
  // server at three tests a core closed the second client before its first request).
  StartServer(ServerOptions{.authTimeout = 3000ms, .requestTimeout = 3000ms});
  Client silent(port), blank(port), slow(port), served(port);
  ASSERT_EQ(Status(slow.Request("OPTIONS", "*")), "RTSP/1.0 200 OK");
  ASSERT_EQ(Status(served.Request("OPTIONS", "*")), "RTSP/1.0 200 OK");
  slow.Send("OPTIONS * RTSP/1.0\r\n");
  for (int i = 0; i < 40 && !blank.ClosedByServer(100ms); ++i)
    send(blank.fd(), "\n", 1, MSG_NOSIGNAL);
  EXPECT_TRUE(blank.ClosedByServer(10000ms));
  EXPECT_TRUE(silent.ClosedByServer(10000ms));
  EXPECT_TRUE(slow.ClosedByServer(10000ms));
  EXPECT_TRUE(log->Has(Severity::Info, "sent no authorised request in time"));
  EXPECT_TRUE(log->Has(Severity::Info, "left a request unfinished"));
  // A client that was served and waits between whole requests stays.
  EXPECT_FALSE(served.ClosedByServer(200ms));
  EXPECT_EQ(Status(served.Request("OPTIONS", "*")), "RTSP/1.0 200 OK");
}

// Pipelined requests from a client that does not read: the server stops
// reading once replies pile up, and closes the connection when they stay.
TEST_F(ServerTest, PipelinedRequestsOfAClientThatNeverReadsAreCut) {
  StartServer(ServerOptions{.writeTimeout = 1500ms});
  const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";

  Client greedy(port, "127.0.0.1", /*rcvbuf=*/4096);
  const int sndbuf = 64 * 1024;
  setsockopt(greedy.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  size_t taken = 0;
  constexpr size_t kCap = 8 << 20;
  std::string batch;
  for (int i = 0; i < 256; ++i) batch += request;
  for (auto idleSince = std::chrono::steady_clock::now();
       taken < kCap && std::chrono::steady_clock::now() - idleSince < 500ms;) {
    ssize_t n = send(greedy.fd(), batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      taken += static_cast<size_t>(n);
      idleSince = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  // The socket buffers on both sides and the reply bound, nothing like the cap.
  EXPECT_LT(taken, 2u << 20) << "the server read on without bound";
  // Reading would make progress; the warning tells the close.
  EXPECT_TRUE(Eventually([&] { return log->Has(Severity::Warning, "takes no data"); }, 4000ms));
  EXPECT_TRUE(greedy.ClosedByServer(4000ms));
}

// A client that pipelines many requests and reads late still gets every
// reply, in order. The server's bound on replies that are not taken stays
// at its default: a sanitizer build on two loaded cores parses a few
// hundred replies a second, and the test must not judge that speed.
TEST_F(ServerTest, PipelinedRequestsWaitForTheirReplies) {
  StartServer();
  Client late(port, "127.0.0.1", /*rcvbuf=*/4096);
  constexpr int kRequests = 10000;
  std::thread sender([&] {
    std::string all;
    for (int i = 1; i <= kRequests; ++i)
      all += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    late.Send(all);
  });
  // Joined however the test ends; a send still blocked on a server that
  // stopped reading ends with the socket.
  struct EndSender {
    Client& client;
    std::thread& thread;
    ~EndSender() {
      shutdown(client.fd(), SHUT_RDWR);
      thread.join();
    }
  } endSender{late, sender};
  std::this_thread::sleep_for(300ms);  // replies pile up meanwhile
  for (int next = 1; next <= kRequests; ++next) {
    // Generous: under the sanitizers and a full suite the server's thread may wait its turn.
    auto r = late.Reply(10000ms);
    if (!r) {
      // Which of the server's limits closed it, if one did.
      std::string closes;
      for (const auto& line : log->Lines()) {
        if (line.text.find("closing its connection") != std::string::npos)
          closes += line.text + "\n";
      }
      FAIL() << "no reply " << next << (late.ClosedByServer(0ms) ? " (closed by the server)" : "")
             << "\n"
             << closes;
    }
    ASSERT_EQ(HeaderOf(r, "CSeq"), std::to_string(next));
  }
  EXPECT_FALSE(log->Has(Severity::Warning, "takes no data"));
}

// A Content-Length the server will not take is answered, then the
// connection closes; the body that follows does not cost the reply.
TEST_F(ServerTest, BadContentLengthIsAnsweredThenClosed) {
  StartServer();
  struct Case {
    const char* length;
    const char* status;
  };
  for (const Case& k :
       {Case{"x1", "RTSP/1.0 400 Bad Request"}, Case{"-5", "RTSP/1.0 400 Bad Request"},
        Case{"20000", "RTSP/1.0 413 Request Entity Too Large"},
        Case{"99999999999999999999999", "RTSP/1.0 413 Request Entity Too Large"}}) {
    Client cl(port);
    cl.Send(std::string("SET_PARAMETER * RTSP/1.0\r\nCSeq: 7\r\nContent-Length: ") + k.length +
            "\r\n\r\n" + std::string(20000, 'b'));
    auto r = cl.Reply();
    EXPECT_EQ(Status(r), k.status) << k.length;
    EXPECT_EQ(HeaderOf(r, "CSeq"), "7") << k.length;
    EXPECT_TRUE(cl.ClosedByServer(3000ms)) << k.length;
  }
}

// A UDP transport without a usable client port is refused and leaves no
// session.
TEST_F(ServerTest, SetupWithoutUsableClientPortIsRefused) {
  StartServer();
  Client cl(port);
  for (const char* transport :
       {"RTP/AVP;unicast;client_port=0", "RTP/AVP;unicast;client_port=0-1",
        "RTP/AVP;unicast;client_port=-1--2", "RTP/AVP;unicast;client_port=5001-5000",
        "RTP/AVP;unicast;client_port=65535", "RTP/AVP;unicast", "RAW/RAW/UDP;client_port=0", ""}) {
    std::string header = *transport ? std::string("Transport: ") + transport + "\r\n" : "";
    EXPECT_EQ(Status(cl.Request("SETUP", Url("main/track1"), header)),
              "RTSP/1.0 461 Unsupported Transport")
        << transport;
  }
  EXPECT_EQ(service->ForTestServer()->ForTestSessionCount(), 0u);
  EXPECT_EQ(Status(cl.Request("SETUP", Url("main/track1"),
                              "Transport: RTP/AVP;unicast;client_port=5000-5000\r\n")),
            "RTSP/1.0 200 OK");
}

// Stop returns once the run is over: the listener is closed by then.
TEST_F(ServerTest, StopWaitsForTheRun) {
  StartServer();
  Client open(port);
  ASSERT_EQ(Status(open.Request("OPTIONS", "*")), "RTSP/1.0 200 OK");
  service->Stop();
  EXPECT_EQ(service->ForTestListeningPort(), 0);
  Client refused(port);
  EXPECT_FALSE(refused.Connected());
  EXPECT_EQ(Status(open.Request("OPTIONS", "*")), "RTSP/1.0 200 OK")
      << "open connections outlive the stop";
}

// A Stop that comes before Start (a stop sequence during start-up) wins: Start
// returns without listening, so whoever joins its thread is not kept waiting.
TEST_F(ServerTest, StopBeforeStartWins) {
  StartServer();
  service->Stop();
  runner.join();
  service->Start();
  EXPECT_EQ(service->ForTestListeningPort(), 0);
  Client refused(port);
  EXPECT_FALSE(refused.Connected());
  runner = std::thread([] {});
}

// A client that stops reading its interleaved stream loses its own frames and
// then its connection; another client's stream keeps its pace.
TEST_F(ServerTest, SlowTcpClientHurtsOnlyItself) {
  StartServer(ServerOptions{.writeTimeout = 1500ms}, /*frameSize=*/30000);
  // The UDP client plays first, so the packer cuts packets for UDP.
  Client other(port);
  UdpReceiver rx;
  std::string so = SetupUdp(other, rx);
  ASSERT_EQ(Status(other.Request("PLAY", Url("main"), "Session: " + so + "\r\n")),
            "RTSP/1.0 200 OK");
  // 30000-byte frames every 20 ms make 21 packets each: about a thousand a second, which a
  // sanitized build on a busy machine delivers only in part. So the pace the client gets
  // alone is the measure, taken over two seconds: a stall leaves next to nothing of it.
  rx.Drain();
  const size_t alone = rx.Seqs(2000ms).size() / 2;
  // A thread-sanitized server at three tests a core got 35 in one second.
  ASSERT_GT(alone, 25u) << "the stream is too slow to judge";

  Client stuck(port, "127.0.0.1", /*rcvbuf=*/4096);
  std::string ss = SetupTcp(stuck);
  ASSERT_EQ(Status(stuck.Request("PLAY", Url("main"), "Session: " + ss + "\r\n")),
            "RTSP/1.0 200 OK");
  rx.Drain();
  // A stall leaves next to nothing; a loaded machine's second can halve the pace on its own
  // (two fifths of it, once, under ThreadSanitizer on two busy cores).
  EXPECT_GT(rx.Seqs(1000ms).size(), alone / 4) << "beside the stuck client, of " << alone;
  EXPECT_TRUE(Eventually([&] { return log->Has(Severity::Warning, "takes no data"); }, 4000ms));
  EXPECT_TRUE(stuck.ClosedByServer(3000ms));
  EXPECT_GT(rx.Seqs(1000ms).size(), alone / 4) << "the other client's stream stalled";
}

TEST_F(ServerTest, ConfigurationChanges) {
  StartServer();
  Client first(port);
  ASSERT_EQ(Status(first.Request("OPTIONS", "*")), "RTSP/1.0 200 OK");

  // A bit rate change keeps every connection.
  ASSERT_FALSE(cfg->SetConfig({{"videod", VideoSection("h264", 4096)}}));
  EXPECT_FALSE(first.ClosedByServer(300ms));
  UdpReceiver rx;
  std::string session = SetupUdp(first, rx);

  // A codec change closes connections with sessions and rebuilds the
  // streams; the dropped track gives its server port back.
  ASSERT_FALSE(cfg->SetConfig({{"videod", VideoSection("h265")}}));
  EXPECT_TRUE(first.ClosedByServer(2000ms));
  EXPECT_TRUE(Eventually([&] {
    auto [fd, got] = BoundSocket(SOCK_DGRAM, udpBase, INADDR_ANY);
    if (fd >= 0) close(fd);
    return fd >= 0;
  })) << "port "
      << udpBase << " still bound";
  Client second(port);
  auto d = second.Request("DESCRIBE", Url("main"));
  EXPECT_NE(d.value_or("").find("H265/90000"), std::string::npos);

  // A new port moves the listener.
  uint16_t newPort = static_cast<uint16_t>(hovar::testing::ReservePort());
  ASSERT_FALSE(cfg->SetConfig({{"streamd", {{"port_rtsp", newPort}}}}));
  ASSERT_TRUE(Eventually([&] { return service->ForTestListeningPort() == newPort; }));
  Client moved(newPort);
  EXPECT_EQ(Status(moved.Request("OPTIONS", "*")), "RTSP/1.0 200 OK");
  Client old(port);
  EXPECT_FALSE(old.Connected());
  EXPECT_EQ(Status(second.Request("OPTIONS", "*")), "RTSP/1.0 200 OK")
      << "open connections outlive the move";
  port = newPort;
}

// Sessions live no longer than their connection, and a failed SETUP leaves
// none behind.
TEST_F(ServerTest, SessionsGoWithTheirConnection) {
  StartServer();
  auto server = service->ForTestServer();
  {
    Client cl(port);
    UdpReceiver rx;
    SetupUdp(cl, rx);
    SetupUdp(cl, rx);  // no Session header: a second session
    EXPECT_EQ(Status(cl.Request("SETUP", Url("main/track3"))), "RTSP/1.0 404 Stream Not Found");
    EXPECT_EQ(Status(cl.Request("SETUP", Url("main/"))), "RTSP/1.0 400 Bad Request");
    EXPECT_EQ(server->ForTestSessionCount(), 2u);
  }
  EXPECT_TRUE(Eventually([&] { return server->ForTestSessionCount() == 0; }));
}

// Clients describing a stream at once all get the same description; only
// the advisory audio port differs.
TEST_F(ServerTest, ConcurrentDescribes) {
  StartServer();
  std::vector<std::string> sdps(4 * 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Client cl(port);
      for (int i = 0; i < 20; ++i) {
        auto r = cl.Request("DESCRIBE", Url("main"));
        std::string body = r.value_or("");
        body.erase(0, body.find("\r\n\r\n"));
        sdps[t * 20 + i] = std::regex_replace(body, std::regex("m=audio \\d+"), "");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& sdp : sdps) EXPECT_EQ(sdp, sdps[0]);
  EXPECT_NE(sdps[0].find("a=control:track2"), std::string::npos);
}

TEST_F(ServerTest, ConnectionsLeaveNoThreadOrDescriptor) {
  StartServer();
  {
    // The track's server socket is made once and stays.
    Client warm(port);
    UdpReceiver rx;
    SetupUdp(warm, rx);
  }
  ASSERT_TRUE(Eventually([&] { return service->ForTestServer()->ConnectionCount() == 0; }));
  const size_t threads = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 100; ++i) {
    Client cl(port);
    UdpReceiver rx;
    if (i % 10 == 0) {
      std::string s = SetupUdp(cl, rx);
      ASSERT_EQ(Status(cl.Request("PLAY", Url("main"), "Session: " + s + "\r\n")),
                "RTSP/1.0 200 OK");
    } else {
      ASSERT_EQ(Status(cl.Request("OPTIONS", "*")), "RTSP/1.0 200 OK");
    }
  }
  EXPECT_TRUE(Eventually([&] { return service->ForTestServer()->ConnectionCount() == 0; }))
      << service->ForTestServer()->ConnectionCount() << " connections open";
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= threads; }))
      << CountEntries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
}

TEST_F(ServerTest, ServerPortSearchSkipsTakenPorts) {
  StartServer();
  auto [blocker, blocked] = BoundSocket(SOCK_DGRAM, udpBase, INADDR_ANY);
  ASSERT_GE(blocker, 0);
  Client cl(port), cl2(port);
  UdpReceiver rx, rx2;
  auto r = cl.Request("SETUP", Url("main/track1"),
                      "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rx.port) + "-" +
                          std::to_string(rx.port + 1) + "\r\n");
  EXPECT_NE(HeaderOf(r, "Transport").find(Sprintf("server_port=%d-%d", udpBase + 2, udpBase + 3)),
            std::string::npos)
      << HeaderOf(r, "Transport");
  EXPECT_TRUE(log->Has(Severity::Warning, "create new groupsock"));
  // A second client of the track shares its server port.
  auto r2 =
      cl2.Request("SETUP", Url("main/track1"), "Transport: RTP/AVP;unicast;client_port=7000\r\n");
  EXPECT_NE(HeaderOf(r2, "Transport")
                .find(Sprintf("client_port=7000-7001;server_port=%d-%d", udpBase + 2, udpBase + 3)),
            std::string::npos)
      << HeaderOf(r2, "Transport");
  close(blocker);
}

// --- authentication ----------------------------------------------------------------

class FakeDigest : public DigestAuth {
 public:
  AuthResult CheckAuth(std::string_view authorization, std::string_view method,
                       std::string_view uri, std::string_view) override {
    lastMethod = std::string(method);
    lastUri = std::string(uri);
    if (authorization == "Digest username=\"admin\", response=\"good\"") return {"", nullptr, true};
    return {"Digest realm=\"kblwpFpdt\", nonce=\"n1\"", nullptr, false};
  }
  std::string GetNonce(std::string_view) override { return ""; }
  std::string lastMethod;
  std::string lastUri;
};

TEST(CheckRequest, LoopbackIsTrustedOthersNeedDigest) {
  FakeDigest digest;
  const std::string bare = "DESCRIBE rtsp://h/main RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string good =
      "DESCRIBE rtsp://h/main RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Digest "
      "username=\"admin\", response=\"good\"\r\n\r\n";
  struct Case {
    const char* name;
    DigestAuth* digest;
    std::string peer;
    std::string request;
    bool ok;
    std::string challenge;
  };
  const std::vector<Case> cases = {
      {"loopback", &digest, "127.0.0.1", bare, true, ""},
      {"other loopback address", &digest, "127.3.2.1", bare, true, ""},
      {"lan peer without credentials", &digest, "192.168.1.20", bare, false,
       "Digest realm=\"kblwpFpdt\", nonce=\"n1\""},
      {"lan peer with credentials", &digest, "192.168.1.20", good, true, ""},
      {"no user store", nullptr, "192.168.1.20", good, false, ""},
      {"not an address", &digest, "", bare, false, "Digest realm=\"kblwpFpdt\", nonce=\"n1\""},
  };
  for (const Case& k : cases) {
    AuthDecision d = CheckRequest(k.digest, k.peer, k.request, *ParseRTSPRequestString(k.request));
    EXPECT_EQ(d.ok, k.ok) << k.name;
    EXPECT_EQ(d.challenge, k.challenge) << k.name;
  }
  EXPECT_EQ(digest.lastMethod, "DESCRIBE");
}

// The checker sees the path the server acts on, whatever form the URL takes.
TEST(CheckRequest, PassesTheResourceTheServerServes) {
  const std::pair<std::string, std::string> cases[] = {
      {"rtsp://10.0.0.1:554/main", "/main"},
      {"rtsp://10.0.0.1:554/main/track1", "/main/track1"},
      {"/sub", "/sub"},
      {"rtsp://10.0.0.1:554/", "/"},
      {"*", "*"},
  };
  for (const auto& [url, resource] : cases) {
    FakeDigest digest;
    const std::string request = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    (void)CheckRequest(&digest, "192.168.1.20", request, *ParseRTSPRequestString(request));
    EXPECT_EQ(digest.lastUri, resource) << url;
  }
}

}  // namespace
}  // namespace hovar::rtsp
