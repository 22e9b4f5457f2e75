// The process zone at start, from the system's time-zone database.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/logger/logger.h"
#include "interfaces/zone.h"
#include "platform/platform.h"

namespace hovar::logger {
namespace {

constexpr std::string_view kZoneFile = "/usr/share/zoneinfo/GMT";
const Zone kZoneGmt{"GMT", 0};
const Zone kZoneUtc{"UTC", 0};

// The largest files of the database are a few KiB; anything far bigger is
// not a zone file and is not read whole.
constexpr size_t kMaxZoneFileBytes = 64 * 1024;

// TZif layout (RFC 8536): "TZif", a version byte, 15 reserved bytes, then six
// big-endian 32-bit counts, then the data block they describe.
constexpr std::string_view kTzifMagic = "TZif";
constexpr size_t kTzifHeaderSize = 4 + 1 + 15 + 6 * 4;
constexpr size_t kTtinfoSize = 4 + 1 + 1;  // UT offset, is-DST, abbreviation index

std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || data.size() + static_cast<size_t>(n) > kMaxZoneFileBytes) {
      close(fd);
      if (n == 0) return data;
      return std::nullopt;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

uint32_t BigEndian32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(b[at + 3])};
}

// Checks the header at `at` and the data block after it, read with
// transition times of timeSize bytes. Returns where the block ends.
std::optional<size_t> CheckTzifBlock(std::string_view file, size_t at, size_t timeSize) {
  if (file.size() < at + kTzifHeaderSize || file.substr(at, kTzifMagic.size()) != kTzifMagic) {
    return std::nullopt;
  }
  char version = file[at + 4];
  if (version != '\0' && (version < '2' || version > '4')) return std::nullopt;
  size_t counts = at + 20;
  uint64_t isutcnt = BigEndian32(file, counts);
  uint64_t isstdcnt = BigEndian32(file, counts + 4);
  uint64_t leapcnt = BigEndian32(file, counts + 8);
  uint64_t timecnt = BigEndian32(file, counts + 12);
  uint64_t typecnt = BigEndian32(file, counts + 16);
  uint64_t charcnt = BigEndian32(file, counts + 20);
  if (typecnt == 0 || charcnt == 0 || (isutcnt != 0 && isutcnt != typecnt) ||
      (isstdcnt != 0 && isstdcnt != typecnt)) {
    return std::nullopt;
  }
  uint64_t size = timecnt * timeSize + timecnt + typecnt * kTtinfoSize + charcnt +
                  leapcnt * (timeSize + 4) + isstdcnt + isutcnt;
  size_t data = at + kTzifHeaderSize;
  if (file.size() - data < size) return std::nullopt;

  size_t indices = data + timecnt * timeSize;
  for (uint64_t i = 0; i < timecnt; ++i) {
    if (static_cast<uint8_t>(file[indices + i]) >= typecnt) return std::nullopt;
  }
  size_t types = indices + timecnt;
  for (uint64_t i = 0; i < typecnt; ++i) {
    size_t t = types + i * kTtinfoSize;
    if (static_cast<uint8_t>(file[t + 4]) > 1 || static_cast<uint8_t>(file[t + 5]) >= charcnt) {
      return std::nullopt;
    }
  }
  return data + size;
}

// True for a well-formed TZif file; version 2 and later files are judged by
// their 64-bit block, which is the one readers use.
bool IsTzif(std::string_view file) {
  auto v1End = CheckTzifBlock(file, 0, 4);
  if (!v1End) return false;
  if (file[4] == '\0') return true;
  return CheckTzifBlock(file, *v1End, 8).has_value();
}

}  // namespace

void InitProcessZone() {
  auto file = ReadSmallFile(platform::MapPath(kZoneFile));
  SetProcessZone(file && IsTzif(*file) ? kZoneGmt : kZoneUtc);
}

}  // namespace hovar::logger
