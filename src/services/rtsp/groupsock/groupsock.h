// The RTP destination set of one RTSP track: every client of the track is one
// destination under its session id, over UDP (sent from the track's server
// socket) or interleaved in its RTSP connection. The RTP packers write each
// frame into it with one WriteBatch: one sendmmsg per UDP destination and one
// queued write per interleaved connection, never blocking.
//
// Where the kernel segments UDP (UDP_SEGMENT), each run of equal-sized
// packets of a frame goes to a UDP destination as one segmented message, so
// the stack is walked once per run instead of once per packet; the client
// still receives the same datagrams. When a segmented send is refused (an
// interface without checksum offload, a packet over its MTU) the set falls
// back to one message per packet for good.
//
// Writers read an immutable snapshot of the destinations; Add and Delete
// publish a new one (copy-on-write), so no lock is held across a send.
// Addresses are parsed once, when a destination is added.
//
// The set also tells its track whether a packer is feeding it: from the
// moment the RTP mixer accepted it (MarkFed) until a write finds no live
// destination, at which the packer closes for good.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/error.h"
#include "interfaces/logger.h"
#include "interfaces/subscribers.h"
#include "interfaces/value.h"
#include "services/rtsp/groupsock/connection_output.h"

namespace hovar::rtsp {

// A UDP socket bound to "%s:%d" (an empty address means every interface);
// the descriptor, or the bind error.
Result<int> SetupDatagramSocket(std::string_view address, uint16_t port);

class DestinationSet final : public Subscribers {
 public:
  // Takes fd, the track's bound server socket (or -1 for a set without UDP).
  DestinationSet(int fd, uint16_t port, std::shared_ptr<Logger> log);
  ~DestinationSet() override;

  // Interleaved: (std::shared_ptr<ConnectionOutput>, channel as any integer);
  // UDP: (dotted IPv4 text, port as any integer). Anything else is ignored.
  // An interleaved destination whose connection and channel are already
  // present is not added again.
  void Add(std::string_view key, const Args& args) override;
  void Delete(std::string_view key) override;
  bool IsTCP() override;
  bool IsUDP() override;
  Result<size_t> Write(std::span<const uint8_t> packet) override;
  Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> packets) override;

  uint16_t Port() const { return port_; }

  // Adds a destination and reports, atomically with the write that would
  // close a packer, whether one feeds the set now.
  struct FeedState {
    bool fed = false;
    uint64_t stops = 0;  // how many writes found no live destination so far
  };
  FeedState AddAndCheckFed(std::string_view key, const Args& args);
  // The mixer accepted the set; ignored when a packer stopped after stops
  // was read (that packer was the one the mixer reused).
  void MarkFed(uint64_t stops);

  // Drops every destination and closes the socket once no write uses it;
  // later writes find no destination.
  void Close();

 private:
  struct Socket {
    explicit Socket(int f);
    ~Socket();
    const int fd;
    // Cleared by the first segmented send the kernel refuses.
    mutable std::atomic<bool> segments;
  };
  struct TcpDest {
    std::shared_ptr<ConnectionOutput> out;
    uint8_t channel = 0;
  };
  struct Snapshot {
    std::shared_ptr<const Socket> socket;
    std::vector<sockaddr_in> udp;
    std::vector<TcpDest> tcp;
    bool Empty() const { return udp.empty() && tcp.empty(); }
  };

  std::shared_ptr<const Snapshot> Load();
  void AddLocked(std::string_view key, const Args& args);
  void PublishLocked();
  // Sends to every destination of s; true when at least one is live.
  bool SendAll(const Snapshot& s, std::span<const std::span<const uint8_t>> packets);

  // Constant after construction.
  const uint16_t port_;
  const std::shared_ptr<Logger> log_;

  std::mutex mu_;
  std::shared_ptr<const Socket> socket_;                 // guarded by mu_
  std::map<std::string, sockaddr_in, std::less<>> udp_;  // guarded by mu_
  std::map<std::string, TcpDest, std::less<>> tcp_;      // guarded by mu_
  bool closed_ = false;                                  // guarded by mu_
  bool fed_ = false;                                     // guarded by mu_
  uint64_t stops_ = 0;                                   // guarded by mu_
  std::shared_ptr<const Snapshot> snapshot_;  // guarded by mu_; read by writers through Load
};

}  // namespace hovar::rtsp
