// The machine's own wall clock, for tests: to put the platform's clock back
// after setting it, or to compare with what a peer on the machine stamps. The
// daemon reads the time only through platform::Now().
#pragma once

#include <chrono>

namespace hovar::testing {

inline std::chrono::system_clock::time_point HostNow() { return std::chrono::system_clock::now(); }

}  // namespace hovar::testing
