// The sandbox-board maker: builds the folder that a host build of hovar uses
// as its board root (HOVAR_ROOT). It holds what the daemon expects on a fresh
// device: factory configuration, boot environment in flash, device nodes,
// sysfs GPIO and PWM files, the on-screen font, tuning files and a time zone.
//
// Thread-safety: pure functions, except MakeBoard, which writes files.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/error.h"

namespace hovar::board {

// Flash layout of the boot environment (the boot loader's format): a 16 KiB
// block at this offset of /dev/mtdblock0, starting with a little-endian
// CRC-32 of the rest, then NUL-separated key=value entries, then zeros.
inline constexpr size_t kFlashSize = 4 * 1024 * 1024;
inline constexpr size_t kEnvOffset = 0x1E0000;
inline constexpr size_t kEnvSize = 16 * 1024;
inline constexpr size_t kEnvCrcSize = 4;
static_assert(kEnvOffset + kEnvSize <= kFlashSize);

// Boot-environment entries in flash order.
using BootEnv = std::vector<std::pair<std::string, std::string>>;

// Model, supported models, sensor, serial number and MAC address of a fresh board.
BootEnv DefaultBootEnv();

// Replaces the value of key in place, or appends the entry.
void SetEnv(BootEnv& env, std::string_view key, std::string_view value);
void UnsetEnv(BootEnv& env, std::string_view key);

// The 16 KiB environment block. Fails on a key that is empty or holds '=' or
// NUL, a value that holds NUL, or entries that do not fit.
Result<std::string> MakeEnvBlock(const BootEnv& env);

// The whole flash image: erased (0xFF) except for the environment block.
Result<std::string> MakeFlashImage(const BootEnv& env);

// Factory defaults of /zorva/config.json, with one administrator "admin"
// holding adminPassword (stored scrambled, as every user entry is).
Result<nlohmann::ordered_json> FactoryConfig(std::string_view adminPassword);

// 16 letters and digits from the kernel's random source.
Result<std::string> RandomPassword();

struct BoardOptions {
  BootEnv env = DefaultBootEnv();
  // Files copied into the board; the defaults come with Debian packages.
  std::string fontSource = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  std::string zoneSource = "/usr/share/zoneinfo/GMT";
  // The zone folder copied into the board's first zone folder (without its leap-second
  // variants), so that zones named by clients can be read.
  std::string zoneDirSource = "/usr/share/zoneinfo";
  // The trusted certificate bundle, copied to the same path in the board.
  std::string caSource = "/etc/ssl/certs/ca-certificates.crt";
};

// Makes a board under root, which must be missing or an empty folder. The
// administrator's password goes to run/admin-password (mode 0600) and nowhere
// else in the clear. On failure, a root made here is removed again.
[[nodiscard]] Error MakeBoard(const std::string& root, const BoardOptions& options);

}  // namespace hovar::board
