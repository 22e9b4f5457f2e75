// The Internet checksum (RFC 1071) of IPv4 headers, UDP and ICMP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hovar::network {

// The one's-complement sum of big-endian 16-bit words, starting from sum
// (a pseudo-header's partial sum), folded but not inverted.
inline uint32_t ChecksumAdd(std::span<const uint8_t> p, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < p.size(); i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (p.size() % 2) sum += static_cast<uint32_t>(p.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

inline uint16_t InternetChecksum(std::span<const uint8_t> p, uint32_t sum = 0) {
  return static_cast<uint16_t>(~ChecksumAdd(p, sum));
}

}  // namespace hovar::network
