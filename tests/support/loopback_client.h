// Plain TCP clients for tests of servers on loopback: a connection from a chosen loopback
// address, so that tests can play several hosts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace hovar::testing {

// Connects to 127.0.0.1:port from the loopback address src ("127.0.0.2"); -1 on failure.
inline int ConnectFrom(int port, const char* src) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, src, &a.sin_addr);
  // The port is picked at connect, where a port in use towards another peer (or in TIME_WAIT
  // on loopback) may serve again: a test that opens thousands of connections does not take
  // every ephemeral port from the servers that bind port 0 beside it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace hovar::testing
