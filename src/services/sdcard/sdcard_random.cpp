/*
 * Fills buffers from getrandom and builds integers and UUID text from them.
 */
#include "services/sdcard/sdcard_random.h"

#include <sys/random.h>

#include <cerrno>

namespace hovar::sdcard {

void RandomBytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // The call may deliver fewer bytes than asked for, so each round continues behind those
    // already received.
    ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom only fails without kernel support, which this daemon's kernels have.
    if (n <= 0) return;
    got += static_cast<size_t>(n);
  }
}

uint32_t RandomU32() {
  uint8_t b[4] = {};
  RandomBytes(b);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

std::string NewUUID() {
  uint8_t b[16] = {};
  RandomBytes(b);
  // Only the top four bits are replaced: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // The dashes split the 32 digits into groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace hovar::sdcard
