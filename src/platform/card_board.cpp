// Board variant of the card seam: the kernel's block device, mount and statfs.
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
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
  disk.fd = -1;
  if (rc != 0) return ErrnoError("close " + disk.path, errno);
  return Error();
}

Error RereadPartitions(const CardDisk& disk) {
  if (fsync(disk.fd) != 0 || ioctl(disk.fd, BLKRRPART) != 0) return Error::New(ErrnoText(errno));
  return Error();
}

int Mount(std::string_view source, std::string_view target, std::string_view fsType,
          unsigned long flags) {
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
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char sh[] = "sh";
  char c[] = "-c";
  char cmd[] = "mount";
  char* argv[] = {sh, c, cmd, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return ErrnoError("sh -c mount", rc);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMountTableLimit) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::New("sh -c mount: exit status " + std::to_string(status));
  }
  return out;
}

Result<int64_t> FsType(std::string_view path) {
  struct statfs st {};
  if (statfs(std::string(path).c_str(), &st) != 0) {
    return ErrnoError("statfs " + std::string(path), errno);
  }
  return static_cast<int64_t>(st.f_type);
}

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

void ForTestSetCardSectorSizes(uint32_t, uint32_t) {}

}  // namespace hovar::platform
