// Ports for the servers that tests start in this host's network namespace.
//
// A port from the kernel's ephemeral range (the ports it gives outgoing connections and binds to
// port 0) can be taken by any process between a test's pick and its server's bind. A test
// server's port comes from outside that range instead, and is held for the life of the process
// by a lock in kPortLockDir, so that tests running at once (two suites side by side, two
// checkouts on one machine, the shell tests' reserve_port in test_port.sh) never pick the same
// one. Safe for concurrent use.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace hovar::testing {

inline constexpr const char* kPortLockDir = "/tmp/hovar-test-ports";
// Below this lie the ports of well-known and registered services a machine may run.
inline constexpr int kFirstTestPort = 10000;

namespace port_detail {

// Whether nothing in this namespace holds port on TCP or UDP (a connection in TIME_WAIT does
// not count: servers listen with SO_REUSEADDR).
inline bool Unused(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!bound) return false;
  }
  return true;
}

// The lock of port, held from now on; -1 when another process holds it.
inline int Lock(int port) {
  const std::string path = std::string(kPortLockDir) + "/" + std::to_string(port);
  // Created only when missing: the kernel refuses O_CREAT on another user's file in a sticky
  // folder (fs.protected_regular), even to root.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace port_detail

// The first of count consecutive ports (the first even, for RTP's pairs) that no process of this
// namespace uses and no other test holds, reserved for this process; -1 when none is found.
inline int ReservePorts(int count = 1) {
  static std::mutex mu;
  static std::vector<int> held;  // the locks, kept until the process ends
  std::lock_guard lock(mu);

  int first = kFirstTestPort, last = 65535;
  int ephemeralLow = 32768, ephemeralHigh = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow >> ephemeralHigh;
  if (ephemeralLow - first >= 1000) {
    last = ephemeralLow - 1;
  } else if (last - ephemeralHigh >= 1000) {
    first = ephemeralHigh + 1;
  }
  if (::mkdir(kPortLockDir, 01777) == 0) ::chmod(kPortLockDir, 01777);  // past the umask

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(first / 2, (last - count) / 2);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int base = pick(random) * 2;
    std::vector<int> locks;
    bool usable = true;
    for (int p = base; p < base + count && usable; ++p) {
      int fd = port_detail::Lock(p);
      if (fd >= 0) locks.push_back(fd);
      usable = fd >= 0 && port_detail::Unused(p);
    }
    if (usable) {
      held.insert(held.end(), locks.begin(), locks.end());
      return base;
    }
    for (int fd : locks) ::close(fd);
  }
  return -1;
}

// One port, as ReservePorts.
inline int ReservePort() { return ReservePorts(1); }

}  // namespace hovar::testing
