// Parts shared by the host and the board variant.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <sstream>

#include "platform/card.h"
#include "platform/platform.h"

namespace hovar::platform {
namespace {

// Since Linux 6.18 the initial network namespace has this fixed inode number;
// earlier kernels number it like any other namespace.
constexpr ino_t kInitialNetNamespaceInode = 0xEFFFFFF9;

bool KernelNumbersInitialNetNamespace() {
  struct utsname u {};
  int major = 0;
  int minor = 0;
  if (uname(&u) != 0 || sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 18);
}

}  // namespace

bool InInitialNetNamespace() {
  // A namespace is identified by the inode (and device) of its /proc entry.
  struct stat self {};
  if (stat("/proc/self/ns/net", &self) != 0) return true;
  struct stat init {};
  if (stat("/proc/1/ns/net", &init) == 0) {
    return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
  }
  // PID 1 may be out of reach even for root (a sandbox that forbids tracing
  // it). Then only the fixed inode number can tell; without it, assume the
  // worst, so that a guarded change is refused rather than made on the host.
  if (self.st_ino == kInitialNetNamespaceInode) return true;
  return !KernelNumbersInitialNetNamespace();
}

std::string MountTableFromProc(std::string_view mounts) {
  std::string out;
  std::istringstream lines{std::string(mounts)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string source, target, type, options;
    if (!(fields >> source >> target >> type >> options)) continue;
    // The fields keep the kernel's escapes (a blank is "\040"), so each stays one word.
    out += source + " on " + target + " type " + type + " (" + options + ")\n";
  }
  return out;
}

}  // namespace hovar::platform
