// Numbers from the system's random source (getrandom), for volume and disk
// identifiers.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace hovar::sdcard {

void RandomBytes(std::span<uint8_t> out);
uint32_t RandomU32();
// A random (version 4) UUID in its text form, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUUID();

}  // namespace hovar::sdcard
