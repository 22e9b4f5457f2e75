// Numbers from the system's random source (getrandom), for volume and disk
// identifiers.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>

namespace hovar::sdcard {

void RandomBytes(std::span<uint8_t> out);
uint32_t RandomU32();

}  // namespace hovar::sdcard
