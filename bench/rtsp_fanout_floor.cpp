// rtsp-fanout-floor: the floor of the RTSP fan-out benchmark, the least work any server must do.
//
// It cuts an H.264 Annex-B fixture into RTP packets once at start, then sends one picture's
// packets every frame period to every playing client and does nothing else. Its RTSP is only
// the set-up a client needs to say where the packets go, and happens before anything is
// measured. Every client gets the same packets (one sequence space per transport), as from a
// server with one shared packer, sized as the daemon sizes them. Two forms:
//
//   --mode send    one send per packet per client
//   --mode batch   one sendmmsg (UDP) or writev (interleaved TCP) per picture per client
//
//   rtsp-fanout-floor --fixture FILE --port PORT --mode send|batch [--fps N]
//                     [--udp-payload BYTES] [--tcp-payload BYTES]
//
// Listens on 127.0.0.1:PORT, path anything. Runs until SIGTERM or SIGINT, then prints what it
// sent to stderr.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/media/annexb.h"
#include "rtsp_fanout_text.h"
#include "services/streamd/containers/mp4/h264_annexb.h"

namespace {

using hovar::bench::HeaderParameter;
using hovar::bench::HeaderValue;
using hovar::bench::ParseNumber;

constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kInterleaveHeaderSize = 4;  // '$', channel, 16-bit length
constexpr size_t kFuHeaderSize = 2;          // FU indicator and FU header (RFC 6184 5.8)
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
// The SDP that DESCRIBE sends spells out 96 and 90000 as text, so this and kClockRate have to
// change together with it.
constexpr uint8_t kPayloadType = 96;
constexpr uint32_t kClockRate = 90000;
// The daemon's packet sizes: UDP payloads that keep a packet inside one 1500-byte Ethernet
// frame, and larger ones over interleaved TCP.
constexpr size_t kDefaultUdpPayload = 1460;
constexpr size_t kDefaultTcpPayload = 8192;
constexpr size_t kMaxFixtureBytes = 64u << 20;
// A request head; clients send a few hundred bytes.
constexpr size_t kMaxRequest = 8 * 1024;
constexpr size_t kMaxClients = 1000;
// Bytes a TCP client may fall behind before it loses whole pictures.
constexpr size_t kMaxBacklog = 4u << 20;
// Send buffer of the UDP socket: a key frame to every client at once.
constexpr int kUdpSendBuffer = 8 << 20;
// More missed frame ticks than this at once means the process was stopped; catch up no further.
constexpr uint64_t kMaxCatchUpFrames = 5;

struct Options {
  std::string fixture;
  uint16_t port = 0;
  bool batch = false;
  int fps = 25;
  size_t udp_payload = kDefaultUdpPayload;
  size_t tcp_payload = kDefaultTcpPayload;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "rtsp-fanout-floor: %s\n"
               "usage: rtsp-fanout-floor --fixture FILE --port PORT --mode send|batch [--fps N] "
               "[--udp-payload BYTES] [--tcp-payload BYTES]\n",
               why.c_str());
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  // A separate flag is needed, since batch == false is both the default and the meaning of "send".
  bool mode_set = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--fixture") {
      o.fixture = value;
    } else if (arg == "--port") {
      const auto n = ParseNumber(value, 65535);
      if (!n || *n == 0) Usage("bad --port");
      o.port = static_cast<uint16_t>(*n);
    } else if (arg == "--mode") {
      if (value != "send" && value != "batch") Usage("bad --mode");
      o.batch = value == "batch";
      mode_set = true;
    } else if (arg == "--fps") {
      const auto n = ParseNumber(value, 240);
      if (!n || *n == 0) Usage("bad --fps");
      o.fps = static_cast<int>(*n);
    } else if (arg == "--udp-payload" || arg == "--tcp-payload") {
      // At least room for a piece after the FU bytes; at most what a 16-bit length carries.
      const auto n = ParseNumber(value, 65535 - kRtpHeaderSize);
      // The upper limit of 65523 plus the 12-byte RTP header is exactly 65535, the most that the
      // interleave length can say.
      if (!n || *n < 64) Usage("bad " + arg);
      (arg == "--udp-payload" ? o.udp_payload : o.tcp_payload) = static_cast<size_t>(*n);
    } else {
      Usage("unknown option " + arg);
    }
  }
  if (o.fixture.empty() || o.port == 0 || !mode_set)
    Usage("--fixture, --port and --mode are required");
  return o;
}

// One transport's packets, picture by picture. Each picture's packets lie back to back in one
// buffer, each as [interleave header][RTP header][payload]; UDP sends skip the interleave header.
struct PacketTrain {
  // Built once and sent again each time the fixture comes round. Stamp rewrites the sequence
  // numbers and timestamps in place, while offsets and sizes stay as Build left them.
  struct Picture {
    std::vector<uint8_t> bytes;
    std::vector<size_t> offsets;  // where each packet's interleave header starts
    std::vector<size_t> sizes;    // RTP packet sizes (without the interleave header)
  };
  std::vector<Picture> pictures;
  // Wraps from 65535 to 0, as RTP sequence numbers do.
  uint16_t next_seq = 0;
  uint64_t packets = 0;

  // units holds one list of NAL units per picture; no unit may be empty, as its header byte is
  // read. The bytes are copied, so the spans need to last no longer than the call. Sequence number
  // and timestamp stay 0 until Stamp.
  void Build(const std::vector<std::vector<std::span<const uint8_t>>>& units, size_t max_payload,
             uint32_t ssrc) {
    for (const auto& au : units) {
      Picture pic;
      for (size_t u = 0; u < au.size(); ++u) {
        const std::span<const uint8_t> nal = au[u];
        const bool last_unit = u + 1 == au.size();
        // Appends one packet. The marker bit is set when last is true, which is the final packet
        // of the picture and tells a receiver that the picture is complete.
        auto add = [&](std::span<const uint8_t> prefix, std::span<const uint8_t> body, bool last) {
          const size_t size = kRtpHeaderSize + prefix.size() + body.size();
          pic.offsets.push_back(pic.bytes.size());
          pic.sizes.push_back(size);
          // size leaves out the 4 interleave bytes, as the length field among them requires: 1472
          // is written as 05 C0. The 0x80 is RTP version 2 without padding, extension or
          // contributing sources.
          const uint8_t head[kInterleaveHeaderSize + kRtpHeaderSize] = {
              '$',
              0,
              static_cast<uint8_t>(size >> 8),
              static_cast<uint8_t>(size),
              0x80,
              static_cast<uint8_t>(kPayloadType | (last ? 0x80 : 0)),
              0,
              0,
              0,
              0,
              0,
              0,
              static_cast<uint8_t>(ssrc >> 24),
              static_cast<uint8_t>(ssrc >> 16),
              static_cast<uint8_t>(ssrc >> 8),
              static_cast<uint8_t>(ssrc)};
          pic.bytes.insert(pic.bytes.end(), std::begin(head), std::end(head));
          pic.bytes.insert(pic.bytes.end(), prefix.begin(), prefix.end());
          pic.bytes.insert(pic.bytes.end(), body.begin(), body.end());
        };
        // Cut as the daemon cuts: a unit shorter than the payload goes whole, a longer one as
        // fragmentation units whose FU bytes carry the NAL header's NRI and type.
        if (nal.size() < max_payload) {
          add({}, nal, last_unit);
          continue;
        }
        // A unit of exactly max_payload bytes comes here too. That gives at least two pieces, so
        // no packet has both the start and the end bit set: with 1460, a 1460-byte unit is cut
        // into 1458 bytes and 1 byte.
        const size_t piece = max_payload - kFuHeaderSize;
        // Starts at 1, because the NAL header byte travels inside the FU bytes instead. A
        // 3000-byte unit with a payload of 1460 gives pieces of 1458, 1458 and 83 bytes.
        for (size_t off = 1; off < nal.size(); off += piece) {
          const size_t n = std::min(piece, nal.size() - off);
          const bool first = off == 1, last = off + n == nal.size();
          // For a NAL header of 0x65 the first byte is 0x7C, and the second is 0x85 in the first
          // piece, 0x05 in the middle ones and 0x45 in the last.
          const uint8_t fu[kFuHeaderSize] = {
              static_cast<uint8_t>((nal[0] & 0xE0) | kFuA),
              static_cast<uint8_t>((first ? kFuStart : 0) | (last ? kFuEnd : 0) |
                                   hovar::streamd::mp4::NalType(nal[0]))};
          add(fu, nal.subspan(off, n), last && last_unit);
        }
      }
      pictures.push_back(std::move(pic));
    }
  }

  // Numbers the packets of picture i for this send; every client gets these same bytes.
  Picture& Stamp(size_t i, uint32_t timestamp) {
    Picture& pic = pictures[i];
    // To be called once per picture sent, before its first client is served. A call per client
    // instead would spread the numbers over the clients and leave gaps in what each one receives.
    for (size_t offset : pic.offsets) {
      uint8_t* rtp = pic.bytes.data() + offset + kInterleaveHeaderSize;
      rtp[2] = static_cast<uint8_t>(next_seq >> 8);
      rtp[3] = static_cast<uint8_t>(next_seq);
      rtp[4] = static_cast<uint8_t>(timestamp >> 24);
      rtp[5] = static_cast<uint8_t>(timestamp >> 16);
      rtp[6] = static_cast<uint8_t>(timestamp >> 8);
      rtp[7] = static_cast<uint8_t>(timestamp);
      ++next_seq;
    }
    // Counts packets stamped, not packets sent: ten clients do not make it ten times larger.
    packets += pic.offsets.size();
    return pic;
  }
};

// Owned by Floor::clients_ under its fd. A client has to pass SETUP, which sets set_up, before
// PLAY sets playing; tcp then picks the packet train and the way of sending.
struct Client {
  int fd = -1;
  std::string peer_ip;
  std::string session;
  std::string input;
  bool tcp = false;
  bool set_up = false;
  bool playing = false;
  sockaddr_in udp_dest{};
  std::vector<uint8_t> backlog;  // TCP bytes the socket did not take yet, from backlog_head on
  size_t backlog_head = 0;
  uint64_t dropped_pictures = 0;
};

// One thread and one epoll loop serve everything. Writing to a client's connection can end in
// Drop, which frees the Client, so after Reply, QueueTcp or SendTcp a reference to it may dangle
// and must not be used before clients_ has been asked again.
class Floor {
 public:
  explicit Floor(Options o) : o_(std::move(o)) {}
  int Run();

 private:
  bool LoadFixture();
  void Accept();
  void OnClientReadable(Client& c);
  void OnClientWritable(Client& c);
  void HandleRequest(Client& c, std::string_view head);
  void Reply(Client& c, const std::string& cseq, const std::string& status,
             const std::string& headers, const std::string& body = "");
  void SendPicture();
  void SendUdp(const PacketTrain::Picture& pic, const Client& c);
  void SendTcp(const PacketTrain::Picture& pic, Client& c);
  void QueueTcp(Client& c, const uint8_t* p, size_t n);
  bool FlushBacklog(Client& c);
  void Drop(int fd);
  void WatchWritable(Client& c, bool on);

  const Options o_;
  int epoll_ = -1;
  int listen_ = -1;
  int udp_ = -1;
  uint16_t udp_port_ = 0;
  std::vector<uint8_t> fixture_;
  std::string sdp_fmtp_;
  // Both are cut from the same units, so they have the same number of pictures and one picture_
  // index serves both. Their sequence numbers run apart.
  PacketTrain udp_train_, tcp_train_;
  size_t picture_ = 0;
  uint32_t timestamp_ = 0;
  uint64_t session_counter_ = 0;
  std::map<int, std::unique_ptr<Client>> clients_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  uint64_t sends_ = 0;
  uint64_t pictures_sent_ = 0;
  uint64_t late_ticks_ = 0;
};

bool Floor::LoadFixture() {
  std::ifstream in(o_.fixture, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rtsp-fanout-floor: cannot open %s\n", o_.fixture.c_str());
    return false;
  }
  fixture_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (fixture_.empty() || fixture_.size() > kMaxFixtureBytes) {
    std::fprintf(stderr, "rtsp-fanout-floor: %s is empty or larger than 64 MiB\n",
                 o_.fixture.c_str());
    return false;
  }
  // One slice per picture: each VCL unit ends the picture that began after the previous one.
  namespace mp4 = hovar::streamd::mp4;
  std::vector<std::vector<std::span<const uint8_t>>> units(1);
  std::span<const uint8_t> sps, pps;
  const std::span<const uint8_t> data(fixture_);
  for (auto at = hovar::media::NextNal(data, 0); at; at = hovar::media::NextNal(data, at->end)) {
    const std::span<const uint8_t> nal = data.subspan(at->begin, at->end - at->begin);
    if (nal.empty()) continue;
    const uint8_t type = mp4::NalType(nal[0]);
    // The first SPS and PPS go into the SDP. They also stay in the stream, as part of the picture
    // that follows them.
    if (type == mp4::kNalSps && sps.empty()) sps = nal;
    if (type == mp4::kNalPps && pps.empty()) pps = nal;
    units.back().push_back(nal);
    // SPS, PPS, IDR, P, P becomes three pictures: the first three units together, then one for
    // each P.
    if (type >= mp4::kNalSlice && type <= mp4::kNalIdr) units.emplace_back();  // a picture's slice
  }
  // What is open at the end holds no slice: it is empty or has units left over after the last
  // picture. A fixture without slices ends up with no pictures and is refused below.
  units.pop_back();
  // The profile text below reads bytes 1 to 3 of the SPS, hence at least 4 bytes. SendPicture
  // takes a remainder by the number of pictures, so zero must not get past here.
  if (units.empty() || sps.size() < 4 || pps.empty()) {
    std::fprintf(stderr, "rtsp-fanout-floor: %s has no pictures or no parameter sets\n",
                 o_.fixture.c_str());
    return false;
  }
  char profile[8];
  // An SPS that starts 67 42 E0 1F gives 42E01F; six digits and the terminator fit in the 8 bytes.
  std::snprintf(profile, sizeof profile, "%02X%02X%02X", sps[1], sps[2], sps[3]);
  sdp_fmtp_ = std::string("packetization-mode=1;profile-level-id=") + profile +
              ";sprop-parameter-sets=" + hovar::bench::Base64(sps) + "," +
              hovar::bench::Base64(pps);
  udp_train_.Build(units, o_.udp_payload, 0x466C6F31);
  tcp_train_.Build(units, o_.tcp_payload, 0x466C6F32);
  return true;
}

// Destroys the Client, so a reference to it is dead once this returns; callers return at once or
// look the fd up again.
void Floor::Drop(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  clients_.erase(fd);
}

// EPOLLOUT is wanted while bytes wait in the backlog and no longer. A socket with room is writable
// all the time and would wake the loop without end.
void Floor::WatchWritable(Client& c, bool on) {
  epoll_event ev{};
  ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.fd = c.fd;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Floor::Accept() {
  while (true) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Accepted and closed rather than left waiting, since a connection in the queue would keep the
    // listening socket readable.
    if (clients_.size() >= kMaxClients) {
      close(fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Client>();
    c->fd = fd;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    c->peer_ip = ip;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    clients_[fd] = std::move(c);
  }
}

// headers must bring a CRLF after each line. The text goes through QueueTcp and so lands behind
// media already waiting, not in the middle of an interleaved packet. The client may be gone
// afterwards.
void Floor::Reply(Client& c, const std::string& cseq, const std::string& status,
                  const std::string& headers, const std::string& body) {
  std::string text = "RTSP/1.0 " + status + "\r\nCSeq: " + cseq + "\r\n" + headers;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  QueueTcp(c, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// head is the request line with the header lines. Sending the reply is the last step of a branch,
// because Reply can free c.
void Floor::HandleRequest(Client& c, std::string_view head) {
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return Drop(c.fd);
  const std::string method(head.substr(0, sp1));
  std::string url(head.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string cseq = HeaderValue(head, "CSeq").value_or("0");
  if (method == "OPTIONS") {
    return Reply(c, cseq, "200 OK",
                 "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n");
  }
  if (method == "DESCRIBE") {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=floor\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 " +
        sdp_fmtp_ + "\r\na=control:trackID=0\r\n";
    // The control name trackID=0 in the SDP is relative, and clients resolve it against
    // Content-Base, which needs the slash at its end for that.
    if (!url.ends_with('/')) url += '/';
    return Reply(c, cseq, "200 OK",
                 "Content-Base: " + url + "\r\nContent-Type: application/sdp\r\n", sdp);
  }
  if (method == "SETUP") {
    const std::string transport = HeaderValue(head, "Transport").value_or("");
    if (c.session.empty()) c.session = std::to_string(100000 + ++session_counter_);
    std::string reply;
    if (transport.find("RTP/AVP/TCP") != std::string::npos) {
      // One shared train means one channel for all; a client takes the channel we answer.
      c.tcp = true;
      reply = "RTP/AVP/TCP;unicast;interleaved=0-1";
    } else {
      int rtp = 0, rtcp = 0;
      const auto ports = HeaderParameter(transport, "client_port");
      // Returning here leaves set_up untouched, so a first SETUP that fails does not open the way
      // to PLAY.
      if (!ports || !hovar::bench::ParsePortPair(*ports, &rtp, &rtcp)) {
        return Reply(c, cseq, "461 Unsupported Transport", "");
      }
      c.tcp = false;
      c.udp_dest = {};
      c.udp_dest.sin_family = AF_INET;
      c.udp_dest.sin_port = htons(static_cast<uint16_t>(rtp));
      // The packets go to the address the RTSP connection came from, not to one named in the
      // request.
      inet_pton(AF_INET, c.peer_ip.c_str(), &c.udp_dest.sin_addr);
      reply = "RTP/AVP;unicast;client_port=" + *ports +
              ";server_port=" + std::to_string(udp_port_) + "-" + std::to_string(udp_port_ + 1);
    }
    c.set_up = true;
    return Reply(c, cseq, "200 OK", "Transport: " + reply + "\r\nSession: " + c.session + "\r\n");
  }
  if (method == "PLAY") {
    if (!c.set_up) return Reply(c, cseq, "455 Method Not Valid in This State", "");
    // The seq and rtptime of the reply are the values that SendPicture stamps next on this
    // transport, so the client can tie its first packet to them.
    const PacketTrain& train = c.tcp ? tcp_train_ : udp_train_;
    // Set before Reply, which may free c. Media starts with a later timer tick and so follows the
    // reply on an interleaved connection.
    c.playing = true;
    return Reply(c, cseq, "200 OK",
                 "Session: " + c.session + "\r\nRTP-Info: url=" + url +
                     "trackID=0;seq=" + std::to_string(train.next_seq) +
                     ";rtptime=" + std::to_string(timestamp_) + "\r\n");
  }
  if (method == "TEARDOWN") {
    c.playing = false;
    return Reply(c, cseq, "200 OK", "Session: " + c.session + "\r\n");
  }
  if (method == "GET_PARAMETER" || method == "SET_PARAMETER") return Reply(c, cseq, "200 OK", "");
  Reply(c, cseq, "501 Not Implemented", "");
}

// One recv per event is enough, as epoll reports again while bytes are left. Requests and
// interleaved packets may arrive cut in pieces or several at once; input gathers them and the loop
// takes off the complete ones.
void Floor::OnClientReadable(Client& c) {
  char buf[4096];
  const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Drop(c.fd);
  if (n < 0) return;
  c.input.append(buf, static_cast<size_t>(n));
  // Copied because c may be freed inside HandleRequest.
  const int fd = c.fd;
  while (!c.input.empty()) {
    if (c.input[0] == '$') {  // the client's RTCP, interleaved: skipped
      if (c.input.size() < kInterleaveHeaderSize) break;
      // The bytes 24 01 00 1C open a packet of 28 bytes, so 32 bytes are taken off the input.
      const size_t len =
          (size_t{static_cast<uint8_t>(c.input[2])} << 8) | static_cast<uint8_t>(c.input[3]);
      if (c.input.size() < kInterleaveHeaderSize + len) break;
      c.input.erase(0, kInterleaveHeaderSize + len);
      continue;
    }
    const size_t end = c.input.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.input.size() > kMaxRequest) Drop(fd);
      return;
    }
    // Requests carry no body we need; a Content-Length body is skipped with its head.
    size_t body = 0;
    const std::string head = c.input.substr(0, end + 2);
    if (const auto cl = HeaderValue(head, "Content-Length"))
      body = ParseNumber(*cl, kMaxRequest).value_or(0);
    // The body has not come whole yet. The request stays in input and is looked at again when more
    // bytes arrive.
    if (c.input.size() < end + 4 + body) return;
    // Has to happen before HandleRequest, after which c may be gone.
    c.input.erase(0, end + 4 + body);
    HandleRequest(c, head);
    if (!clients_.contains(fd)) return;
  }
}

// True means the connection is still good, even with bytes left to send; false means the caller
// has to Drop it. Sent bytes are marked by moving backlog_head rather than erased, which would
// shift the rest after each send.
bool Floor::FlushBacklog(Client& c) {
  while (c.backlog_head < c.backlog.size()) {
    const ssize_t n = send(c.fd, c.backlog.data() + c.backlog_head,
                           c.backlog.size() - c.backlog_head, MSG_NOSIGNAL | MSG_DONTWAIT);
    ++sends_;
    if (n < 0) {
      // A full socket is no error: EPOLLOUT brings the loop back here through OnClientWritable.
      if (errno == EAGAIN || errno == EINTR) {
        WatchWritable(c, true);
        return true;
      }
      return false;
    }
    c.backlog_head += static_cast<size_t>(n);
  }
  c.backlog.clear();
  c.backlog_head = 0;
  WatchWritable(c, false);
  return true;
}

void Floor::QueueTcp(Client& c, const uint8_t* p, size_t n) {
  c.backlog.insert(c.backlog.end(), p, p + n);
  if (!FlushBacklog(c)) Drop(c.fd);
}

void Floor::OnClientWritable(Client& c) {
  if (!FlushBacklog(c)) Drop(c.fd);
}

// A failed send does not drop the client, so clients_ stays as it is and SendPicture can loop over
// the map while calling this.
void Floor::SendUdp(const PacketTrain::Picture& pic, const Client& c) {
  const size_t count = pic.offsets.size();
  if (!o_.batch) {
    for (size_t i = 0; i < count; ++i) {
      // Skips the 4 interleave bytes, which have no place in a UDP packet.
      sendto(udp_, pic.bytes.data() + pic.offsets[i] + kInterleaveHeaderSize, pic.sizes[i], 0,
             reinterpret_cast<const sockaddr*>(&c.udp_dest), sizeof c.udp_dest);
      ++sends_;
    }
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    iovs_[i] = {const_cast<uint8_t*>(pic.bytes.data() + pic.offsets[i] + kInterleaveHeaderSize),
                pic.sizes[i]};
    msgs_[i].msg_hdr = {};
    msgs_[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&c.udp_dest);
    msgs_[i].msg_hdr.msg_namelen = sizeof c.udp_dest;
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  // The kernel takes at most UIO_MAXIOV messages in a call and may send fewer than asked, so the
  // loop goes on from where the last call stopped.
  for (size_t done = 0; done < count;) {
    const int n = sendmmsg(udp_, msgs_.data() + done,
                           static_cast<unsigned>(std::min<size_t>(count - done, UIO_MAXIOV)), 0);
    ++sends_;
    if (n <= 0) break;  // a full receiver: its loss shows as a gap on its side
    done += static_cast<size_t>(n);
  }
}

// Keeps the byte stream whole: a picture is either left out before its first byte or sent and
// queued to its end, because a receiver finds a packet by the length of the one before it.
void Floor::SendTcp(const PacketTrain::Picture& pic, Client& c) {
  const size_t pending = c.backlog.size() - c.backlog_head;
  // Tested before adding, so the backlog can pass 4 MiB by one picture. The sequence numbers are
  // stamped already, so a picture left out shows as a gap on the client's side.
  if (pending > kMaxBacklog) {
    ++c.dropped_pictures;
    return;
  }
  const size_t count = pic.offsets.size();
  auto frame = [&](size_t i) { return pic.bytes.data() + pic.offsets[i]; };
  auto frame_size = [&](size_t i) { return kInterleaveHeaderSize + pic.sizes[i]; };
  if (pending > 0) {
    // Behind already: keep the order, queue the picture behind what waits.
    for (size_t i = 0; i < count; ++i)
      c.backlog.insert(c.backlog.end(), frame(i), frame(i) + frame_size(i));
    if (!FlushBacklog(c)) Drop(c.fd);
    return;
  }
  size_t i = 0;
  size_t partial = 0;  // bytes of packet i already written
  if (!o_.batch) {
    for (; i < count; ++i) {
      const ssize_t n = send(c.fd, frame(i), frame_size(i), MSG_NOSIGNAL | MSG_DONTWAIT);
      ++sends_;
      // EAGAIN falls through to the next test, where the -1 counts as 0 bytes written.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Drop(c.fd);
      if (n < static_cast<ssize_t>(frame_size(i))) {
        partial = n < 0 ? 0 : static_cast<size_t>(n);
        break;
      }
    }
  } else {
    for (size_t k = 0; k < count; ++k) iovs_[k] = {const_cast<uint8_t*>(frame(k)), frame_size(k)};
    size_t total = 0;
    for (size_t k = 0; k < count; ++k) total += frame_size(k);
    // Takes at most IOV_MAX packets; those beyond it count as unwritten and go to the backlog
    // below.
    ssize_t n = writev(c.fd, iovs_.data(), static_cast<int>(std::min<size_t>(count, IOV_MAX)));
    ++sends_;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Drop(c.fd);
    size_t written = n < 0 ? 0 : static_cast<size_t>(n);
    if (written == total) return;
    // With packets of 1476, 1476 and 500 bytes and 2000 bytes written, i ends at 1 and partial at
    // 524.
    for (; i < count && written >= frame_size(i); ++i) written -= frame_size(i);
    partial = written;
  }
  if (i == count) return;
  c.backlog.insert(c.backlog.end(), frame(i) + partial, frame(i) + frame_size(i));
  for (++i; i < count; ++i) c.backlog.insert(c.backlog.end(), frame(i), frame(i) + frame_size(i));
  WatchWritable(c, true);
}

void Floor::SendPicture() {
  // Finding out first which transports are in use means that a train nobody plays is not stamped
  // and uses up no sequence numbers.
  bool any_udp = false, any_tcp = false;
  for (const auto& [fd, c] : clients_) {
    if (!c->playing) continue;
    (c->tcp ? any_tcp : any_udp) = true;
  }
  const size_t index = picture_;
  const uint32_t ts = timestamp_;
  // Picture and time move on even when nobody plays, so the media clock follows the timer. After
  // the last picture the fixture starts over while the timestamp runs on.
  picture_ = (picture_ + 1) % udp_train_.pictures.size();
  // At 25 pictures a second this adds 3600; the 32-bit sum wraps, as RTP timestamps do.
  timestamp_ += kClockRate / static_cast<uint32_t>(o_.fps);
  if (!any_udp && !any_tcp) return;
  ++pictures_sent_;
  if (any_udp) {
    const PacketTrain::Picture& pic = udp_train_.Stamp(index, ts);
    for (const auto& [fd, c] : clients_) {
      if (c->playing && !c->tcp) SendUdp(pic, *c);
    }
  }
  if (any_tcp) {
    const PacketTrain::Picture& pic = tcp_train_.Stamp(index, ts);
    // A copy of the descriptors, as SendTcp may drop a client and erase it from clients_, which
    // would break a loop running over the map.
    std::vector<int> fds;
    for (const auto& [fd, c] : clients_) {
      if (c->playing && c->tcp) fds.push_back(fd);
    }
    for (int fd : fds) {
      if (auto it = clients_.find(fd); it != clients_.end()) SendTcp(pic, *it->second);
    }
  }
}

int Floor::Run() {
  if (!LoadFixture()) return 1;
  size_t most = 0;
  for (const auto& p : udp_train_.pictures) most = std::max(most, p.offsets.size());
  msgs_.resize(most);
  iovs_.resize(most);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked, the signals no longer end the process. They become readable on sigfd instead, and the
  // loop can finish and print its totals.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  // writev has no flag like MSG_NOSIGNAL, so without this a write to a connection the client has
  // closed could end the process.
  signal(SIGPIPE, SIG_IGN);
  const int sigfd = signalfd(-1, &stop, SFD_CLOEXEC);

  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o_.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 128) != 0) {
    std::fprintf(stderr, "rtsp-fanout-floor: cannot listen on port %u: %s\n", o_.port,
                 std::strerror(errno));
    return 1;
  }
  udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // SO_SNDBUFFORCE may go past the system's limit but needs a privilege. Without it, the plain
  // option asks for the same size and is held to the limit.
  if (setsockopt(udp_, SOL_SOCKET, SO_SNDBUFFORCE, &kUdpSendBuffer, sizeof kUdpSendBuffer) != 0) {
    setsockopt(udp_, SOL_SOCKET, SO_SNDBUF, &kUdpSendBuffer, sizeof kUdpSendBuffer);
  }
  sockaddr_in u{};
  u.sin_family = AF_INET;
  u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t ulen = sizeof u;
  // Port 0 lets the kernel choose a free port; getsockname then tells which one, for the
  // server_port of the SETUP replies.
  if (bind(udp_, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 ||
      getsockname(udp_, reinterpret_cast<sockaddr*>(&u), &ulen) != 0) {
    std::fprintf(stderr, "rtsp-fanout-floor: cannot bind a UDP socket: %s\n", std::strerror(errno));
    return 1;
  }
  udp_port_ = ntohs(u.sin_port);

  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec period{};
  period.it_interval.tv_nsec = 1'000'000'000L / o_.fps;
  // A zero it_value would leave the timer off; this way the first tick comes one period after the
  // start.
  period.it_value = period.it_interval;
  timerfd_settime(timer, 0, &period, nullptr);

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {listen_, timer, sigfd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  std::fprintf(stderr, "rtsp-fanout-floor: %zu pictures, listening on 127.0.0.1:%u (%s)\n",
               udp_train_.pictures.size(), o_.port, o_.batch ? "batch" : "send");
  bool running = true;
  while (running) {
    epoll_event events[64];
    const int n = epoll_wait(epoll_, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == sigfd) {
        running = false;
      } else if (fd == timer) {
        uint64_t ticks = 0;
        if (read(timer, &ticks, sizeof ticks) != sizeof ticks) continue;
        // ticks is the number of periods since the last read. Up to 5 are made up with as many
        // pictures back to back; with 9, one picture goes out and 8 count as skipped.
        if (ticks > kMaxCatchUpFrames) {
          late_ticks_ += ticks - 1;
          ticks = 1;
        }
        for (uint64_t t = 0; t < ticks; ++t) SendPicture();
      } else if (fd == listen_) {
        Accept();
      } else if (auto it = clients_.find(fd); it != clients_.end()) {
        // The look-up above may find nothing, as an earlier event of the same batch, such as a
        // timer tick, can have dropped the client.
        Client& c = *it->second;
        if ((events[i].events & EPOLLOUT) != 0) OnClientWritable(c);
        // The write path may just have dropped the client, hence the second look-up. A hang-up or
        // an error goes to the read path, where recv returns 0 or fails and Drop follows.
        if (clients_.contains(fd) && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
          OnClientReadable(c);
        }
      }
    }
  }
  uint64_t dropped = 0;
  // Covers the clients still connected; the count of a client goes with it in Drop.
  for (const auto& [fd, c] : clients_) dropped += c->dropped_pictures;
  std::fprintf(stderr,
               "rtsp-fanout-floor: %llu pictures sent, %llu UDP and %llu TCP packets stamped, "
               "%llu send calls, %llu pictures dropped for slow clients, %llu ticks skipped\n",
               static_cast<unsigned long long>(pictures_sent_),
               static_cast<unsigned long long>(udp_train_.packets),
               static_cast<unsigned long long>(tcp_train_.packets),
               static_cast<unsigned long long>(sends_), static_cast<unsigned long long>(dropped),
               static_cast<unsigned long long>(late_ticks_));
  for (const auto& [fd, c] : clients_) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Floor floor(Parse(argc, argv));
  return floor.Run();
}
