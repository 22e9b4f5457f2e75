// Subscribers: the RTP destination set of one RTSP track. The RTSP server
// creates it and hands it to the media service over the bus
// (a std::shared_ptr<Subscribers> inside a Value); the RTP packers write
// every packet of the track into it.
//
// Thread-safety: implementations are safe for concurrent Add, Delete and
// Write; writes come from the media service's feeding threads, which must
// never block on a slow client.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "interfaces/error.h"
#include "interfaces/value.h"

namespace hovar {

class Subscribers {
 public:
  virtual ~Subscribers() = default;

  // A destination under key: (connection, channel) for interleaved TCP, or
  // (address text, port) for UDP. Fewer than two arguments or other kinds
  // are ignored.
  virtual void Add(std::string_view key, const Args& args) = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual bool IsTCP() = 0;
  virtual bool IsUDP() = 0;

  // Sends one packet to every destination. Returns its length when at least
  // one send succeeded, else ErrNotFound (the packer then closes).
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;

  // Sends all packets of one frame, so a destination can batch its sends.
  // Same result rule as Write, over the whole batch: the total length when
  // at least one send succeeded, else ErrNotFound.
  virtual Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> packets) {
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
