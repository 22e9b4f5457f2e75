// Loopback sockets for the RTSP tests: bound sockets, a UDP receiver that reads
// RTP back, and a connected TCP pair.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace hovar::rtsp::testing {

// A socket of the type bound to the address (loopback by default) on port
// (any when 0), and the port it got.
inline std::pair<int, uint16_t> BoundSocket(int type, uint16_t port = 0,
                                            uint32_t addr = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {-1, 0};
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

class UdpReceiver {
 public:
  using Bytes = std::vector<uint8_t>;

  UdpReceiver() {
    std::tie(fd, port) = BoundSocket(SOCK_DGRAM);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpReceiver() { close(fd); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  // The next datagram and the port it came from; nothing within the time-out.
  std::optional<std::pair<Bytes, uint16_t>> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(1)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Bytes b(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return std::make_pair(b, ntohs(from.sin_port));
  }

  // RTP sequence numbers of the packets that arrive within the time.
  std::vector<uint16_t> Seqs(std::chrono::milliseconds within, size_t enough = SIZE_MAX) {
    std::vector<uint16_t> out;
    auto end = std::chrono::steady_clock::now() + within;
    while (out.size() < enough) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto d = Next(left);
      if (!d) break;
      if (d->first.size() >= 12)
        out.push_back(static_cast<uint16_t>(d->first[2] << 8 | d->first[3]));
    }
    return out;
  }
  void Drain() { Seqs(std::chrono::milliseconds(50)); }
  // Whether the flow stops: true once nothing came for `gap`, false if packets still
  // come after `bound`. Packets already on their way when a flow is stopped may land
  // late on a busy machine, so one short look would judge those.
  bool Quiet(std::chrono::milliseconds gap = std::chrono::milliseconds(300),
             std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end)
      if (!Next(gap)) return true;
    return false;
  }

  int fd = -1;
  uint16_t port = 0;
};

// A connected TCP pair on loopback: [0] the server's end (non-blocking),
// [1] the client's; both buffers set when buffer is not 0.
inline std::array<int, 2> TcpPair(int buffer = 0) {
  auto [l, port] = BoundSocket(SOCK_STREAM);
  listen(l, 1);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (buffer > 0) setsockopt(client, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (buffer > 0) setsockopt(server, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  close(l);
  return {server, client};
}

}  // namespace hovar::rtsp::testing
