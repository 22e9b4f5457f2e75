/*
 * Builds an ICMP echo request in a fixed buffer, sends it on a raw socket and polls for the answer
 * until a deadline. Ping passes each received datagram to IsOurReply, and one that does not match
 * is dropped while the wait goes on with the time left. Socket, send and poll failures become
 * errors, while silence becomes false.
 */
#include "services/network/net_ping.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "interfaces/byte_io.h"
#include "interfaces/fmt.h"
#include "services/network/net_checksum.h"

namespace hovar::network {
namespace {

constexpr size_t kEchoHeaderSize = 8;  // type, code, checksum, id, sequence
constexpr size_t kEchoPayloadSize = 16;
// A reply holds the IPv4 header (at most 60 bytes) and our echo.
constexpr size_t kReplyBufferSize = 60 + kEchoHeaderSize + kEchoPayloadSize + 64;

// Owns the socket, so that each return of Ping closes it. Copying is deleted because two owners
// would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// True when the datagram (IPv4 header included) is our echo reply from dst.
bool IsOurReply(const uint8_t* p, size_t n, const platform::Ipv4& dst, uint16_t id, uint16_t seq) {
  if (n < 20 || (p[0] >> 4) != 4) return false;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20, so the echo starts at byte 20 and
  // the datagram needs at least 28 bytes.
  const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (ihl < 20 || n < ihl + kEchoHeaderSize) return false;
  // Bytes 12 to 15 of an IPv4 header are the source address.
  if (std::memcmp(p + 12, dst.data(), dst.size()) != 0) return false;
  const uint8_t* icmp = p + ihl;
  return icmp[0] == ICMP_ECHOREPLY && icmp[1] == 0 && (icmp[4] << 8 | icmp[5]) == id &&
         (icmp[6] << 8 | icmp[7]) == seq;
}

}  // namespace

Result<bool> Ping(const platform::Ipv4& dst, uint16_t id, uint16_t seq,
                  std::chrono::milliseconds limit) {
  Fd sock(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (sock.get() < 0) return Errorf("socket: %s", std::strerror(errno));

  std::array<uint8_t, kEchoHeaderSize + kEchoPayloadSize> req{};
  SpanWriter w{std::span<uint8_t>(req)};
  w.U8(ICMP_ECHO);
  w.U8(0);
  w.U16(0);  // checksum, filled below
  w.U16(id);
  w.U16(seq);
  w.Zeros(kEchoPayloadSize);
  // Computed over the whole request while its checksum field is still zero, then stored at offset
  // 2, after type and code.
  w.PatchU16(2, InternetChecksum(req));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, dst.data(), dst.size());
  if (::sendto(sock.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
      0) {
    return Errorf("sendto: %s", std::strerror(errno));
  }

  // A raw ICMP socket sees every echo reply the host receives: only ours counts.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed on each pass, so that unrelated ICMP traffic or an interrupted poll cannot
    // stretch the wait beyond limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{sock.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("poll: %s", std::strerror(errno));
    if (n == 0) return false;
    std::array<uint8_t, kReplyBufferSize> buf;
    ssize_t got = ::recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 0) continue;
    if (IsOurReply(buf.data(), static_cast<size_t>(got), dst, id, seq)) return true;
  }
}

}  // namespace hovar::network
