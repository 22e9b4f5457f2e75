// Board variant of the card seam: the kernel's block device, mount and statfs.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/card.h"

namespace hovar::platform {
namespace {

// The mount table is a few lines; anything beyond this is not a mount table.
constexpr size_t kMountTableLimit = 1 << 20;

std::string ErrnoText(int err) { return std::system_category().message(err); }

Error ErrnoError(std::string_view what, int err) {
  return Error::New(std::string(what) + ": " + ErrnoText(err));
}

}  // namespace

// On success the caller owns the descriptor and gives it back through CloseCard; on failure none
// stays open.
Result<CardDisk> OpenCard(std::string_view boardPath) {
  CardDisk disk;
  disk.path = boardPath;
  disk.fd = open(disk.path.c_str(), O_RDWR | O_CLOEXEC);
  if (disk.fd < 0) return ErrnoError("open " + disk.path, errno);
  int logical = 0;
  unsigned int physical = 0;
  uint64_t size = 0;
  if (ioctl(disk.fd, BLKGETSIZE64, &size) != 0 || ioctl(disk.fd, BLKSSZGET, &logical) != 0 ||
      ioctl(disk.fd, BLKPBSZGET, &physical) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(disk.fd);
    return ErrnoError("ioctl " + disk.path, err);
  }
  disk.sizeBytes = size;
  disk.logicalSector = static_cast<uint32_t>(logical);
  disk.physicalSector = physical;
  return disk;
}

Error CloseCard(CardDisk& disk) {
  if (disk.fd < 0) return Error();
  int rc = close(disk.fd);
  // Cleared even when close fails: Linux has released the number by then, and a second close could
  // hit a descriptor opened since. A repeated CloseCard returns no error.
  disk.fd = -1;
  if (rc != 0) return ErrnoError("close " + disk.path, errno);
  return Error();
}

Error RereadPartitions(const CardDisk& disk) {
  // The flush comes first so that a newly written table is on the device before the kernel reads
  // it; if it fails, the re-read is not tried.
  if (fsync(disk.fd) != 0 || ioctl(disk.fd, BLKRRPART) != 0) return Error::New(ErrnoText(errno));
  return Error();
}

int Mount(std::string_view source, std::string_view target, std::string_view fsType,
          unsigned long flags) {
  // The views need not end in a null byte, so each is copied into a string that lives until the
  // call returns.
  if (mount(std::string(source).c_str(), std::string(target).c_str(), std::string(fsType).c_str(),
            flags, nullptr) != 0) {
    return errno;
  }
  return 0;
}

int Unmount(std::string_view target, int flags) {
  return umount2(std::string(target).c_str(), flags) != 0 ? errno : 0;
}

Result<std::string> MountTable() {
  // The kernel's own table: no shell, no program found through a search path.
  int fd = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open /proc/self/mounts", errno);
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return ErrnoError("read /proc/self/mounts", err);
    }
    if (n == 0) break;
    // Past the limit the loop still reads to the end but drops the data. The size is checked
    // before appending, so raw can exceed 1 MiB by at most 4095 bytes.
    if (raw.size() < kMountTableLimit) raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return MountTableFromProc(raw);
}

Result<int64_t> FsType(std::string_view path) {
  struct statfs st {};
  if (statfs(std::string(path).c_str(), &st) != 0) {
    return ErrnoError("statfs " + std::string(path), errno);
  }
  // Widened to the type of kFatMagic, so that callers can compare the two directly.
  return static_cast<int64_t>(st.f_type);
}

// Free space counts f_bavail, the blocks open to unprivileged users, without those reserved for
// root. The casts widen before multiplying: 8388608 blocks of 4096 bytes are 32 GiB, too much for
// 32 bits.
Result<CardSpace> SpaceOf(std::string_view path) {
  struct statvfs st {};
  if (statvfs(std::string(path).c_str(), &st) != 0) {
    return ErrnoError("statvfs " + std::string(path), errno);
  }
  // Block counts are in units of the fragment size, not the preferred I/O size.
  return CardSpace{static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
                   static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
}

Error BeforeCardWrite(std::string_view, uint64_t) { return Error(); }

// Does nothing here, as OpenCard asks the device itself for its sector sizes.
void ForTestSetCardSectorSizes(uint32_t, uint32_t) {}

}  // namespace hovar::platform
