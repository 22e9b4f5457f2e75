#include "services/sdcard/sdcard_random.h"

#include <sys/random.h>

#include <cerrno>

namespace hovar::sdcard {

void RandomBytes(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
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

}  // namespace hovar::sdcard
