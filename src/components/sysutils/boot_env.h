// The boot loader's environment block in flash: key=value entries separated
// by NUL bytes, behind a 4-byte checksum.
//
// Thread-safety: pure functions (ReadBootEnvBlock reads a file).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "interfaces/error.h"

namespace hovar::sysutils {

inline constexpr char kBootEnvDevice[] = "/dev/mtdblock0";
inline constexpr off_t kBootEnvOffset = 0x1E0000;
inline constexpr size_t kBootEnvSize = 16 * 1024;
// The checksum is not verified: a board with a stale checksum still boots
// with this environment, so the daemon must read it the same way.
inline constexpr size_t kBootEnvChecksumSize = 4;

using BootEnv = std::map<std::string, std::string, std::less<>>;

// The kBootEnvSize bytes of the block; a short file leaves the rest zero.
// path is a path on this machine (already mapped).
Result<std::string> ReadBootEnvBlock(const std::string& path);

// Every "key=value" piece of the whole block, split at its first "=". Pieces
// that are empty, start with 0xFF (erased flash) or hold no "=" are skipped;
// a later key replaces an earlier one.
BootEnv ParseBootEnv(std::string_view block);

}  // namespace hovar::sysutils
