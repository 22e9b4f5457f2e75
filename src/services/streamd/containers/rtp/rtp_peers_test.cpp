// The packers' output judged by real receivers: ffmpeg (with an SDP file) and
// GStreamer's depayloaders and decoders, listening on loopback. Fixtures are
// encoded at test time by ffmpeg and GStreamer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/media/rtp_format.h"
#include "services/streamd/containers/rtp/rtp_packers.h"
#include "services/streamd/containers/rtp/rtp_test_support.h"

// POSIX leaves the declaration of environ to the program. It is passed to posix_spawnp so that
// children inherit this process's environment.
extern char** environ;

namespace hovar::rtp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::TestComponents;

// A file that cannot be opened reads as empty, so a receiver that wrote nothing shows up as a
// failed comparison in the test.
Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const fs::path& p) {
  Bytes b = ReadFile(p);
  return std::string(b.begin(), b.end());
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A program started with an argument list (no shell), its output in a file.
class Child {
 public:
  // A failed start does not throw: it leaves pid_ at -1, which Started reports and which the other
  // methods take as "nothing to signal or wait for".
  Child(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The file actions run in the child in the order they are added, so descriptor 1 must be
    // opened on the log before it is duplicated to 2. Standard input is /dev/null so that no
    // program waits for a terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which live until the spawn call has returned. The
    // interface wants char* entries and a null pointer at the end.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp searches PATH and returns the error number itself, so success is 0.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // A copy would kill and reap the same process a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Also ends receivers that are still running when an assertion leaves the test early. The
  // waitpid after the kill keeps them from staying behind as zombies.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The exit status, or nothing when the program is still running at the end.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    // The process is polled before the deadline is looked at, so a timeout of 0 still notices a
    // program that has already ended.
    for (auto end = std::chrono::steady_clock::now() + timeout; pid_ > 0;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the process id may be given to another process, so it is forgotten here and
        // the destructor cannot kill a stranger.
        pid_ = -1;
        // Death by a signal is reported the way shells do, as 128 plus the signal number: SIGKILL
        // (9) gives 137, which no caller mistakes for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; true when it exits with 0.
bool RunToEnd(const std::vector<std::string>& argv, const fs::path& log) {
  Child c(argv, log);
  auto rc = c.Wait(60s);
  // A program still running after 60 seconds gives an empty optional, which is unequal to 0 as
  // well. The destructor of c then kills it.
  EXPECT_EQ(rc, 0) << argv[0] << " failed:\n" << ReadText(log);
  return rc == 0;
}

// An even UDP port whose odd neighbour (RTCP) is free as well.
uint16_t FreeRtpPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, so the kernel picks a free one and getsockname tells which.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    uint16_t port = ntohs(a.sin_port);
    // RTP takes the even port and RTCP the next one. An odd pick is thrown away and the kernel
    // asked again, up to 100 times; the upper limit also keeps port + 1 within 16 bits.
    if (port % 2 != 0 || port > 65000) continue;
    int t = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    a.sin_port = htons(port + 1);
    bool free = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(t);
    if (free) return port;
  }
  // 0 stands for "no pair found"; Stream asserts on it.
  return 0;
}

// The bytes waiting in the receive queue of the UDP socket bound to port (of each, if several);
// nothing when none is bound.
std::optional<uint64_t> UdpQueued(uint16_t port) {
  char want[8];
  // The kernel's tables show an address as hex IP, colon and four hex digits of port: 5000 appears
  // as ":1388". The colon and the space anchor the match at both ends, so digits of the IP part
  // cannot match.
  snprintf(want, sizeof want, ":%04X ", port);
  std::optional<uint64_t> queued;
  // A receiver may listen on an IPv6 socket that also takes IPv4 packets, and such a socket is
  // listed only in the second table.
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues;
      fields >> sl >> local >> remote >> state >> queues;  // queues: "tx:rx", in hex
      if ((local + " ").find(want) == std::string::npos) continue;
      // From here on the result is a number, so a bound socket with an empty queue (0) differs
      // from no socket at all (nothing).
      queued = queued.value_or(0);
      if (size_t colon = queues.find(':'); colon != std::string::npos) {
        *queued += std::stoull(queues.substr(colon + 1), nullptr, 16);
      }
    }
  }
  return queued;
}

bool PortBound(uint16_t port) { return UdpQueued(port).has_value(); }

// A datagram sent before the receiver has bound its port is lost for good, so Stream waits here
// before it sends anything.
bool WaitBound(uint16_t port) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (PortBound(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Sends every packet to each receiver's port on loopback.
class UdpSubscribers : public Subscribers {
 public:
  // tcpSizes makes the set present itself as TCP, so that the packer cuts for TCP; the packets
  // leave as datagrams all the same.
  UdpSubscribers(std::vector<uint16_t> ports, bool tcpSizes) : tcpSizes_(tcpSizes) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (uint16_t p : ports) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(p);
      to_.push_back(a);
    }
  }
  ~UdpSubscribers() override { close(fd_); }

  bool IsTCP() override { return tcpSizes_; }
  bool IsUDP() override { return !tcpSizes_; }
  Result<size_t> Write(std::span<const uint8_t> packet) override {
    bool any = false;
    for (const sockaddr_in& a : to_) {
      // The |= evaluates sendto for each address even after one has succeeded. One delivery is
      // enough for the write to count; only when all fail does the caller see an error, on which a
      // packer would close.
      any |= sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                    sizeof a) >= 0;
    }
    if (!any) return ErrNotFound;
    return packet.size();
  }

 private:
  const bool tcpSizes_;
  int fd_ = -1;
  std::vector<sockaddr_in> to_;
};

// --- elementary streams ------------------------------------------------------------

struct Unit {
  Bytes bytes;  // what one VideoInput or AudioInput call gets
};

// NAL units of an Annex B stream, start codes removed.
std::vector<Bytes> SplitNals(const Bytes& s) {
  std::vector<Bytes> out;
  // npos means that no start code has been met yet; bytes before the first one belong to no unit.
  size_t i = 0, begin = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (begin != std::string::npos) {
        // The search matches the three bytes 0 0 1, so for a start code 0 0 0 1 the first zero is
        // still in front of i. Stripping zeros loses no data, since a NAL unit never ends in a
        // zero byte.
        size_t end = i;
        while (end > begin && s[end - 1] == 0) --end;  // the zero of a 4-byte start code
        out.emplace_back(s.begin() + begin, s.begin() + end);
      }
      i += 3;
      begin = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code behind it and runs to the end of the stream.
  if (begin != std::string::npos && begin < s.size()) out.emplace_back(s.begin() + begin, s.end());
  return out;
}

// Access units of an Annex B stream with access unit delimiters, each with
// its start codes, as an encoder hands over one frame.
std::vector<Bytes> SplitAccessUnits(const Bytes& s, bool h265) {
  std::vector<Bytes> out;
  const Bytes sc = {0, 0, 0, 1};
  for (const Bytes& nal : SplitNals(s)) {
    // H.265 keeps the unit type in bits 1 to 6 of the first byte, where 35 is the delimiter (0x46
    // >> 1 = 35). H.264 keeps it in the low five bits, where 9 is the delimiter.
    const bool aud = h265 ? ((nal[0] >> 1) & 0x3F) == 35 : (nal[0] & 0x1F) == 9;
    // The delimiter is the first unit of its frame, so it opens a new one. The test for an empty
    // list gives units a place even when the stream does not start with a delimiter.
    if (aud || out.empty()) out.emplace_back();
    out.back().insert(out.back().end(), sc.begin(), sc.end());
    out.back().insert(out.back().end(), nal.begin(), nal.end());
  }
  return out;
}

// JPEG pictures of a concatenated stream.
std::vector<Bytes> SplitJpegs(const Bytes& s) {
  std::vector<Bytes> out;
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    // The third byte is the 0xFF of the segment that follows the start-of-image marker. Bytes
    // before the first picture are dropped.
    if (s[i] == 0xFF && s[i + 1] == 0xD8 && s[i + 2] == 0xFF) out.emplace_back();
    if (!out.empty()) out.back().push_back(s[i]);
  }
  // The loop looks two bytes ahead and so stops two bytes before the end; those belong to the last
  // picture.
  if (!out.empty()) out.back().insert(out.back().end(), s.end() - 2, s.end());
  return out;
}

// Raw AAC access units of an ADTS stream.
std::vector<Bytes> SplitAdts(const Bytes& s) {
  std::vector<Bytes> out;
  for (size_t i = 0; i + 7 <= s.size();) {
    // The frame length is 13 bits spread over three bytes: the low 2 bits of byte 3, all of byte 4
    // and the top 3 bits of byte 5. It includes the header.
    const size_t len = (s[i + 3] & 0x3) << 11 | s[i + 4] << 3 | s[i + 5] >> 5;
    // The lowest bit of byte 1 says that no checksum is present: 7 header bytes with it set, 9
    // without.
    const size_t hdr = (s[i + 1] & 1) ? 7 : 9;
    // A length shorter than the header would make the slice run backwards, and 0 would keep i
    // where it is forever. A frame cut off at the end is dropped too.
    if (len < hdr || i + len > s.size()) break;
    out.emplace_back(s.begin() + i + hdr, s.begin() + i + len);
    i += len;
  }
  return out;
}

// Only whole chunks are returned: a remainder shorter than n is left out. n must not be 0.
std::vector<Bytes> Chunks(const Bytes& s, size_t n) {
  std::vector<Bytes> out;
  for (size_t i = 0; i + n <= s.size(); i += n) out.emplace_back(s.begin() + i, s.begin() + i + n);
  return out;
}

// The hash column of ffmpeg's framemd5 output.
std::vector<std::string> FrameHashes(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadText(p));
  for (std::string line; std::getline(in, line);) {
    // Lines starting with # are the header of the format, not frames.
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last column. The columns before it include timestamps, which may differ
    // between a file and a live stream of the same pictures.
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// ffmpeg's error lines, but for the time-out that ends its input.
std::string Errors(const fs::path& log) {
  std::string out;
  std::istringstream in(ReadText(log));
  for (std::string line; std::getline(in, line);) {
    if (line.find("Connection timed out") == std::string::npos) out += line + "\n";
  }
  return out;
}

// --- the test frame ----------------------------------------------------------------

class RtpPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/rtp_peers_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // After a failure the directory stays, with the logs, fixtures and receiver outputs needed to
    // find the cause.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // A receiver: its output goes to <name>.log; PORT in its arguments and in
  // its SDP text stands for the port it is given.
  struct Receiver {
    std::string name;
    std::vector<std::string> argv;
    std::string sdp;  // written to <name>.sdp when not empty
    // The default follows from the SDP text: receivers with one are the ffmpeg ones, which stop
    // when packets cease. It reads sdp, so it must be declared after it.
    bool endsByItself = !sdp.empty();
  };

  // Starts the receivers, feeds the units to a new packer through UDP and
  // stops the receivers once everything has had time to arrive.
  template <class MakePacker, class Feed>
  void Stream(std::vector<Receiver> receivers, bool tcpSizes, MakePacker make, Feed feed,
              size_t units, TimestampUs stepUs, bool realTime = false) {
    std::vector<uint16_t> ports;
    std::vector<std::unique_ptr<Child>> children;
    // Each receiver is started and seen listening before the first packet is sent, so all of them
    // get the complete stream. If an assertion fails here, the children already started are killed
    // by their destructors.
    for (Receiver& r : receivers) {
      uint16_t port = FreeRtpPort();
      ASSERT_NE(port, 0);
      // Only the first PORT in each string is replaced.
      auto fill = [&](std::string& a) {
        if (size_t at = a.find("PORT"); at != std::string::npos)
          a.replace(at, 4, std::to_string(port));
      };
      for (std::string& a : r.argv) fill(a);
      if (!r.sdp.empty()) {
        // The SDP file must be complete before the child starts, since ffmpeg opens it at once.
        // The receiver supplies only its media lines; the session lines are added here.
        fill(r.sdp);
        WriteText(
            Path(r.name + ".sdp"),
            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + r.sdp);
      }
      children.push_back(std::make_unique<Child>(r.argv, Path(r.name + ".log")));
      ASSERT_TRUE(children.back()->Started()) << r.argv[0];
      ASSERT_TRUE(WaitBound(port)) << r.name << " did not listen:\n"
                                   << ReadText(Path(r.name + ".log"));
      ports.push_back(port);
    }
    auto dest = std::make_shared<UdpSubscribers>(ports, tcpSizes);
    auto packer = make(dest);
    for (size_t i = 0; i < units; ++i) {
      // Timestamps are in microseconds and start at one second. They follow stepUs even when the
      // units are sent faster than the media's own pace.
      feed(*packer, i, 1'000'000 + i * stepUs);
      // Paced so loopback buffers never overflow, or at the media's own pace.
      std::this_thread::sleep_for(realTime ? std::chrono::microseconds(stepUs) : 3ms);
    }
    std::this_thread::sleep_for(500ms);
    // GStreamer's interrupt ends its source at once, dropping what the socket still holds: a
    // starved receiver first takes every packet that was sent.
    for (uint16_t port : ports) {
      // A port that is no longer bound counts as empty, so a receiver that has already ended does
      // not use up the 30 seconds.
      for (auto end = std::chrono::steady_clock::now() + 30s;
           UdpQueued(port).value_or(0) > 0 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
      }
    }
    for (size_t i = 0; i < children.size(); ++i) {
      // ffmpeg ends by itself once packets stop; GStreamer at an interrupt,
      // after which it finishes its output.
      auto rc = children[i]->Wait(receivers[i].endsByItself ? 10s : 0s);
      // A receiver that outlasts its time is interrupted, ffmpeg included. If even that does not
      // end it, rc stays empty and the check below fails.
      if (!rc) {
        children[i]->Signal(SIGINT);
        rc = children[i]->Wait(15s);
      }
      EXPECT_EQ(rc, 0) << receivers[i].name << " did not end well";
    }
  }

  // ffmpeg reading the receiver's SDP file, then the output arguments.
  std::vector<std::string> Ffmpeg(const std::string& name, std::vector<std::string> output) {
    // ffmpeg refuses to open the network protocols named by an SDP file unless they are
    // whitelisted. The one-second listen timeout is what ends its input after the last packet. The
    // name must be the receiver's own, since Stream writes the SDP text to that path.
    std::vector<std::string> argv = {
        "ffmpeg",       "-nostdin",        "-loglevel", "error", "-protocol_whitelist",
        "file,udp,rtp", "-listen_timeout", "1",         "-i",    Path(name + ".sdp").string()};
    argv.insert(argv.end(), output.begin(), output.end());
    return argv;
  }

  // The pipeline is split at white space and no shell sees it, so "!" needs no quoting, but caps
  // and paths must not contain spaces. With -e an interrupt is turned into an end-of-stream, which
  // lets the file sink finish its output.
  static std::vector<std::string> Gst(const std::string& pipeline) {
    std::vector<std::string> argv = {"gst-launch-1.0", "-q", "-e"};
    std::istringstream in(pipeline);
    for (std::string w; in >> w;) argv.push_back(w);
    return argv;
  }

  fs::path dir_;
  TestComponents env_;
};

// H.264 and H.265 over UDP; H.264 also with the packet sizes of interleaved
// TCP (sent here over UDP, which carries them on loopback).
struct VideoCase {
  const char* codec;
  bool tcpSizes;
};

class RtpPeersVideo : public RtpPeers, public ::testing::WithParamInterface<VideoCase> {};

TEST_P(RtpPeersVideo, NalUnitsAndPicturesComeOutIdentical) {
  const VideoCase vc = GetParam();
  const bool h265 = std::string_view(vc.codec) == "h265";
  const std::string name = h265 ? "H265" : "H264", lower = h265 ? "h265" : "h264";
  const int pt = h265 ? 98 : 96;
  // With a key frame every 10 pictures, 30 frames hold several of them, so parameter sets are also
  // repeated in mid-stream.
  constexpr int kWidth = 640, kHeight = 480, kFrames = 30;

  // As the board's encoder: parameter sets before every IDR, no B-frames;
  // access unit delimiters mark the frames for the test.
  const fs::path fixture = Path("in." + lower);
  std::vector<std::string> encode = {
      "ffmpeg",    "-nostdin",
      "-loglevel", "error",
      "-f",        "lavfi",
      "-i",        Sprintf("testsrc=size=%dx%d:rate=15", kWidth, kHeight),
      "-frames:v", std::to_string(kFrames)};
  if (h265) {
    encode.insert(encode.end(),
                  {"-c:v", "libx265", "-x265-params",
                   "keyint=10:bframes=0:repeat-headers=1:aud=1:log-level=error", "-f", "hevc"});
  } else {
    // The very low crf makes the pictures large enough to exceed even the TCP payload size; the
    // assertion on the largest unit depends on it.
    encode.insert(encode.end(),
                  {"-c:v", "libx264", "-g", "10", "-bf", "0", "-crf", "6", "-x264-params",
                   "repeat-headers=1", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"});
  }
  encode.push_back(fixture.string());
  ASSERT_TRUE(RunToEnd(encode, Path("encode.log")));
  // GStreamer's pictures of the fixture itself are what it must show again.
  const std::string decode = Sprintf(
      "%sparse ! avdec_%s ! videoconvert ! video/x-raw,format=I420 ! filesink location=", lower,
      lower);
  ASSERT_TRUE(RunToEnd(Gst(Sprintf("filesrc location=%s ! %s%s", fixture.string(), decode,
                                   Path("ref.yuv").string())),
                       Path("decode.log")));
  const Bytes ref = ReadFile(Path("ref.yuv"));
  // I420 takes 1.5 bytes per pixel: 640 * 480 * 3 / 2 = 460800 bytes per picture. A short
  // reference would mean that the decoder lost pictures before any packet was sent.
  ASSERT_EQ(ref.size(), size_t{kFrames} * kWidth * kHeight * 3 / 2);

  const Bytes stream = ReadFile(fixture);
  const std::vector<Bytes> frames = SplitAccessUnits(stream, h265);
  ASSERT_EQ(frames.size(), size_t{kFrames});
  size_t largest = 0;
  for (const Bytes& nal : SplitNals(stream)) largest = std::max(largest, nal.size());
  // The limits are the packers' payload sizes for TCP and UDP. Without a unit above them,
  // fragmentation would go untested.
  ASSERT_GT(largest, vc.tcpSizes ? 8192u : 1460u) << "the fixture must need fragmentation units";

  // Nothing negotiates the format here, so the caps must state the payload type and codec that the
  // packer will use. The large socket buffer takes the bursts of packets a big picture causes.
  std::vector<Receiver> receivers = {
      {"gst",
       Gst(Sprintf("udpsrc port=PORT buffer-size=4194304 "
                   "caps=application/x-rtp,media=video,clock-rate=90000,"
                   "encoding-name=%s,payload=%d ! rtp%sdepay ! %s%s",
                   name, pt, lower, decode, Path("gst.yuv").string())),
       ""},
  };
  if (!vc.tcpSizes) {
    receivers.push_back(
        {"ffmpeg",
         Ffmpeg("ffmpeg",
                {"-c", "copy", "-f", h265 ? "hevc" : "h264", Path("ffmpeg.out").string()}),
         Sprintf("m=video PORT RTP/AVP %d\r\na=rtpmap:%d %s/90000\r\n", pt, pt, name)});
  }
  // 66'666 microseconds per frame match the fixture's 15 pictures per second.
  Stream(
      receivers, vc.tcpSizes,
      [&](std::shared_ptr<Subscribers> dest) {
        // Going through the codec's name also checks that the media table gives the payload type
        // the receivers were told, 96 or 98.
        auto pack = NewVideoRtpPack(env_.c, dest, testing::StreamCfg(vc.codec, kWidth, kHeight));
        EXPECT_TRUE(pack.ok());
        return pack->Packer;
      },
      [&](streamd::VideoContainer& p, size_t i, TimestampUs t) { p.VideoInput(frames[i], t); },
      frames.size(), 66'666);

  // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print megabytes of pixels on
  // a failure.
  EXPECT_TRUE(ReadFile(Path("gst.yuv")) == ref)
      << "GStreamer decoded other pictures: " << ReadText(Path("gst.log"));
  if (!vc.tcpSizes) {
    // ffmpeg writes start codes of its own, so the units are compared without them rather than the
    // files byte by byte.
    EXPECT_EQ(SplitNals(ReadFile(Path("ffmpeg.out"))), SplitNals(stream));
    EXPECT_EQ(Errors(Path("ffmpeg.log")), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtpPeersVideo,
                         ::testing::Values(VideoCase{"h264", false}, VideoCase{"h264", true},
                                           VideoCase{"h265", false}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names.
                           return std::string(info.param.codec) +
                                  (info.param.tcpSizes ? "_tcp_sizes" : "_udp");
                         });

// Motion JPEG from an encoder with two quantization tables (libjpeg, as on
// the board) and from one that shares a single table between components.
class RtpPeersMjpeg : public RtpPeers, public ::testing::WithParamInterface<const char*> {};

TEST_P(RtpPeersMjpeg, PicturesDecodeTheSame) {
  const std::string encoder = GetParam();
  constexpr int kWidth = 320, kHeight = 240, kFrames = 10;
  const fs::path fixture = Path("in.mjpeg");
  if (encoder == "jpegenc") {
    ASSERT_TRUE(RunToEnd(
        Gst(Sprintf("videotestsrc num-buffers=%d ! video/x-raw,width=%d,height=%d,format=I420,"
                    "framerate=15/1 ! jpegenc ! filesink location=%s",
                    kFrames, kWidth, kHeight, fixture.string())),
        Path("encode.log")));
  } else {
    // The packer announces 4:2:0 and the receiver assumes the standard Huffman tables, neither of
    // which is taken from the picture, so the encoder must be held to both.
    ASSERT_TRUE(RunToEnd({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                          Sprintf("testsrc=size=%dx%d:rate=15", kWidth, kHeight), "-frames:v",
                          std::to_string(kFrames), "-c:v", "mjpeg", "-pix_fmt", "yuvj420p",
                          "-huffman", "default", "-f", "mjpeg", fixture.string()},
                         Path("encode.log")));
  }
  const std::vector<Bytes> pictures = SplitJpegs(ReadFile(fixture));
  ASSERT_EQ(pictures.size(), size_t{kFrames});
  const std::string decode =
      "jpegdec ! videoconvert ! video/x-raw,format=I420 ! filesink location=";
  ASSERT_TRUE(RunToEnd(Gst(Sprintf("filesrc location=%s ! jpegparse ! %s%s", fixture.string(),
                                   decode, Path("ref.yuv").string())),
                       Path("decode.log")));
  // Each receiver is judged against its own decoding of the fixture, since two JPEG decoders need
  // not agree on every pixel: raw pictures for GStreamer, frame hashes for ffmpeg.
  ASSERT_TRUE(RunToEnd({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", fixture.string(), "-f",
                        "framemd5", Path("ref.md5").string()},
                       Path("decode.log")));

  // Payload type 26 is statically assigned to JPEG, so the SDP text needs no rtpmap line. The
  // picture size reaches the receivers only through the RTP JPEG header.
  Stream(
      {{"gst",
        Gst(Sprintf("udpsrc port=PORT buffer-size=4194304 "
                    "caps=application/x-rtp,media=video,clock-rate=90000,"
                    "encoding-name=JPEG,payload=26 ! rtpjpegdepay ! %s%s",
                    decode, Path("gst.yuv").string())),
        ""},
       {"ffmpeg", Ffmpeg("ffmpeg", {"-f", "framemd5", Path("ffmpeg.md5").string()}),
        "m=video PORT RTP/AVP 26\r\n"}},
      false,
      [&](std::shared_ptr<Subscribers> dest) {
        return NewMjpegRtpPack(env_.c, dest, testing::StreamCfg("mjpeg", kWidth, kHeight), 26)
            .Packer;
      },
      [&](streamd::VideoContainer& p, size_t i, TimestampUs t) { p.VideoInput(pictures[i], t); },
      pictures.size(), 66'666);

  const Bytes ref = ReadFile(Path("ref.yuv"));
  ASSERT_EQ(ref.size(), size_t{kFrames} * kWidth * kHeight * 3 / 2);
  EXPECT_TRUE(ReadFile(Path("gst.yuv")) == ref)
      << "GStreamer decoded other pictures: " << ReadText(Path("gst.log"));
  EXPECT_EQ(FrameHashes(Path("ffmpeg.md5")), FrameHashes(Path("ref.md5")));
  EXPECT_EQ(Errors(Path("ffmpeg.log")), "");
}

INSTANTIATE_TEST_SUITE_P(Encoders, RtpPeersMjpeg, ::testing::Values("jpegenc", "ffmpeg"));

// G.711 A-law frames of 48 ms; at 32 kHz each frame (1536 bytes) is cut in two.
class RtpPeersPcma : public RtpPeers, public ::testing::WithParamInterface<int> {};

TEST_P(RtpPeersPcma, SamplesComeOutIdentical) {
  const int rate = GetParam();
  // 8000 * 48 / 1000 = 384 bytes, which fit one packet; 32000 gives 1536, more than the 1460 that
  // UDP allows.
  const size_t frameBytes = size_t(rate) * 48 / 1000;
  const fs::path fixture = Path("in.alaw");
  ASSERT_TRUE(RunToEnd({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        Sprintf("sine=frequency=440:sample_rate=%d:duration=1", rate), "-c:a",
                        "pcm_alaw", "-f", "alaw", fixture.string()},
                       Path("encode.log")));
  const std::vector<Bytes> frames = Chunks(ReadFile(fixture), frameBytes);
  // The reference is made from the bytes really sent, because Chunks drops the incomplete frame at
  // the end: one second at 8000 Hz gives 20 frames, 7680 bytes.
  Bytes sent;
  for (const Bytes& f : frames) sent.insert(sent.end(), f.begin(), f.end());
  WriteText(Path("sent.alaw"), std::string(sent.begin(), sent.end()));
  const std::string caps = Sprintf("audio/x-alaw,rate=%d,channels=1", rate);
  ASSERT_TRUE(RunToEnd(Gst(Sprintf("filesrc location=%s ! %s ! alawdec ! filesink location=%s",
                                   Path("sent.alaw").string(), caps, Path("ref.raw").string())),
                       Path("decode.log")));

  // Sent in real time, 48 ms apart, because this pipeline works with the timing of the packets and
  // not only with their content.
  Stream(
      {{"gst",
        // The jitter buffer stamps buffers from the RTP timestamps and
        // audiorate drops what overlaps, so a wrong timestamp loses samples.
        Gst(Sprintf("udpsrc port=PORT "
                    "caps=application/x-rtp,media=audio,clock-rate=%d,encoding-name=PCMA,payload=8 "
                    "! rtpjitterbuffer mode=none ! rtppcmadepay ! alawdec ! audiorate "
                    "skip-to-first=true ! filesink location=%s",
                    rate, Path("gst.raw").string())),
        ""},
       {"ffmpeg", Ffmpeg("ffmpeg", {"-f", "alaw", Path("ffmpeg.alaw").string()}),
        Sprintf("m=audio PORT RTP/AVP 8\r\na=rtpmap:8 PCMA/%d/1\r\n", rate)}},
      false,
      [&](std::shared_ptr<Subscribers> dest) {
        AudioAttr a;
        a.Codec = "g711a";
        a.ClockRate = rate;
        a.Channels = 1;
        return NewAudioRtpPack(env_.c, dest, a, AudioPayloadType(a.Codec)).Packer;
      },
      [&](streamd::AudioContainer& p, size_t i, TimestampUs t) { p.AudioInput(frames[i], t); },
      frames.size(), 48'000, true);

  const Bytes ref = ReadFile(Path("ref.raw"));
  // A-law holds a sample in one byte and decodes to 16 bits, hence twice the size.
  ASSERT_EQ(ref.size(), sent.size() * 2);
  EXPECT_TRUE(ReadFile(Path("gst.raw")) == ref)
      << ReadFile(Path("gst.raw")).size() << " bytes decoded of " << ref.size();
  EXPECT_TRUE(ReadFile(Path("ffmpeg.alaw")) == sent);
  EXPECT_EQ(Errors(Path("ffmpeg.log")), "");
}

INSTANTIATE_TEST_SUITE_P(Rates, RtpPeersPcma, ::testing::Values(8000, 32000));

// AAC as RFC 3640 AAC-hbr, announced with the fmtp text of the RTSP server.
struct AacCase {
  int rate;
  int channels;
};

class RtpPeersAac : public RtpPeers, public ::testing::WithParamInterface<AacCase> {};

TEST_P(RtpPeersAac, AccessUnitsDecodeTheSame) {
  const AacCase ac = GetParam();
  const fs::path fixture = Path("in.aac");
  ASSERT_TRUE(RunToEnd(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
       Sprintf("sine=frequency=440:sample_rate=%d:duration=3", ac.rate), "-ac",
       std::to_string(ac.channels), "-c:a", "aac", "-b:a", "48k", "-f", "adts", fixture.string()},
      Path("encode.log")));
  // RTP carries raw access units, so the ADTS headers are removed; the decoder's configuration
  // travels in the fmtp parameters instead.
  const std::vector<Bytes> aus = SplitAdts(ReadFile(fixture));
  ASSERT_GT(aus.size(), 20u);
  const std::string decode =
      "aacparse ! avdec_aac ! audioconvert ! audio/x-raw,format=S16LE ! filesink location=";
  ASSERT_TRUE(RunToEnd(Gst(Sprintf("filesrc location=%s ! %s%s", fixture.string(), decode,
                                   Path("ref.raw").string())),
                       Path("decode.log")));

  // The fmtp parameters become the caps of GStreamer's depayloader.
  const std::string fmtp = media::AacFmtpAttribute(96, ac.rate, ac.channels);
  std::string caps =
      Sprintf("application/x-rtp,media=audio,clock-rate=%d,encoding-name=MPEG4-GENERIC,payload=96",
              ac.rate);
  // Everything up to the first space is the attribute's name and payload type. What follows is a
  // list of key=value pairs divided by semicolons, each becoming a string field of the caps.
  std::istringstream params(fmtp.substr(fmtp.find(' ') + 1));
  for (std::string kv; std::getline(params, kv, ';');) {
    caps += ",";
    caps += kv.substr(0, kv.find('=')) + "=(string)" + kv.substr(kv.find('=') + 1);
  }

  // An access unit holds 1024 samples, so the step is 64000 microseconds at 16000 Hz and 32000 at
  // 32000 Hz.
  Stream(
      {{"gst",
        Gst(Sprintf("udpsrc port=PORT caps=%s ! rtpmp4gdepay ! %s%s", caps, decode,
                    Path("gst.raw").string())),
        ""},
       {"ffmpeg", Ffmpeg("ffmpeg", {"-f", "s16le", Path("ffmpeg.raw").string()}),
        Sprintf("m=audio PORT RTP/AVP 96\r\na=rtpmap:96 mpeg4-generic/%d/%d\r\n%s\r\n", ac.rate,
                ac.channels, fmtp)}},
      false,
      [&](std::shared_ptr<Subscribers> dest) {
        AudioAttr a;
        a.Codec = "aac";
        a.ClockRate = ac.rate;
        a.Channels = ac.channels;
        return NewAudioRtpPack(env_.c, dest, a, AudioPayloadType(a.Codec)).Packer;
      },
      [&](streamd::AudioContainer& p, size_t i, TimestampUs t) { p.AudioInput(aus[i], t); },
      aus.size(), 1024 * 1'000'000 / ac.rate);

  const Bytes ref = ReadFile(Path("ref.raw"));
  ASSERT_FALSE(ref.empty());
  EXPECT_TRUE(ReadFile(Path("gst.raw")) == ref)
      << ReadFile(Path("gst.raw")).size() << " bytes decoded of " << ref.size() << "\n"
      << ReadText(Path("gst.log"));
  const Bytes viaFfmpeg = ReadFile(Path("ffmpeg.raw"));
  // ffmpeg's output is checked for length only and may lack two access units: 2 * 1024 samples of
  // 2 bytes per channel, which is 4096 bytes for mono and 8192 for stereo.
  EXPECT_GE(viaFfmpeg.size(), ref.size() - 2 * 1024 * 2 * size_t(ac.channels))
      << "ffmpeg decoded too little";
  EXPECT_EQ(Errors(Path("ffmpeg.log")), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, RtpPeersAac,
                         ::testing::Values(AacCase{16000, 1}, AacCase{32000, 2}),
                         [](const auto& info) {
                           return Sprintf("%d_Hz_%d_ch", info.param.rate, info.param.channels);
                         });

}  // namespace
}  // namespace hovar::rtp
