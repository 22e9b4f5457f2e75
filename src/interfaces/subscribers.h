// Subscribers: the RTP destination set of one RTSP track. The RTSP server
// creates it, keeps its destinations, and hands it to the media service over
// the bus (a std::shared_ptr<Subscribers> inside a Value); the RTP packers
// write every packet of the track into it.
//
// Thread-safety: implementations are safe for concurrent use; writes come
// from the media service's feeding threads, which must never block on a slow
// client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "interfaces/error.h"

namespace hovar {

// The largest RTP packet sent over UDP: an Ethernet frame's 1500 bytes less
// the IPv4 and UDP headers, so no datagram is fragmented on the way.
inline constexpr size_t kMaxUdpRtpPacket = 1500 - 20 - 8;

class Subscribers {
 public:
  virtual ~Subscribers() = default;

  // Whether an interleaved TCP, or a UDP, destination is served now.
  virtual bool IsTCP() = 0;
  virtual bool IsUDP() = 0;
  // Asked by a packer before it cuts each frame: true to cut it into packets
  // of at most kMaxUdpRtpPacket bytes, false for the larger ones that suit
  // interleaved TCP.
  virtual bool CutForUDP() { return IsUDP(); }

  // Sends one packet to every destination. Returns its length when at least
  // one send succeeded, else ErrNotFound (the packer then closes).
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;

  // Sends all packets of one frame, so a destination can batch its sends.
  // keyFrame: a client can start decoding with this frame (a picture that
  // needs no earlier one, with its parameter sets; every JPEG picture and
  // audio frame); every client starts with one.
  // Same result rule as Write, over the whole batch: the total length when
  // at least one send succeeded, else ErrNotFound.
  virtual Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> packets,
                                    [[maybe_unused]] bool keyFrame) {
    size_t total = 0;
    bool any = false;
    for (auto p : packets) {
      auto r = Write(p);
      if (r.ok()) {
        any = true;
        total += *r;
      }
    }
    if (!any && !packets.empty()) return ErrNotFound;
    return total;
  }
};

}  // namespace hovar
