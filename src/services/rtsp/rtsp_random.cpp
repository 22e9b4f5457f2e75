#include "services/rtsp/rtsp_random.h"

#include <errno.h>
#include <sys/random.h>

#include <random>

namespace hovar::rtsp {

uint32_t CryptoRandom32() {
  uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  for (size_t got = 0; got < sizeof v;) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Only a kernel without getrandom gets here; random_device reads the
      // same source through /dev/urandom.
      std::random_device rd("/dev/urandom");
      return static_cast<uint32_t>(rd());
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

}  // namespace hovar::rtsp
