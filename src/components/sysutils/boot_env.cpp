/*
 * Reads a fixed-size block at a fixed offset of a file and turns it into a map. The read returns
 * the raw bytes with the checksum still in front. The parser skips that checksum itself, so it
 * takes the read's result unchanged.
 */
#include "components/sysutils/boot_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hovar::sysutils {
namespace {

// Names the device even when the path opened was a mapped one.
Error ErrnoError(std::string_view op, int err) {
  return Error::New(std::string(op) + " " + kBootEnvDevice + ": " +
                    std::system_category().message(err));
}

}  // namespace

Result<std::string> ReadBootEnvBlock(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", errno);
  std::string block(kBootEnvSize, '\0');
  size_t got = 0;
  Error err;
  while (got < block.size()) {
    ssize_t n =
        pread(fd, block.data() + got, block.size() - got, kBootEnvOffset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is taken before close, which may overwrite it.
      err = ErrnoError("read", errno);
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (err) return err;
  return block;
}

BootEnv ParseBootEnv(std::string_view block) {
  BootEnv env;
  if (block.size() <= kBootEnvChecksumSize) return env;
  std::string_view rest = block.substr(kBootEnvChecksumSize);
  // The walk covers the whole block, past the double NUL that ends the
  // environment: entries left behind there count too.
  while (!rest.empty()) {
    // Without a further NUL, end is npos: piece takes all that is left and rest becomes empty,
    // which ends the loop.
    size_t end = rest.find('\0');
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.empty() || static_cast<unsigned char>(piece.front()) == 0xFF) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
  }
  return env;
}

}  // namespace hovar::sysutils
