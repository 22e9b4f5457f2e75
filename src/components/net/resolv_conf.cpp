#include "components/net/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace hovar::net {
namespace {

constexpr mode_t kResolvConfMode = 0644;

}  // namespace

Error WriteResolvConf(Logger& log, const std::vector<std::string>& servers) {
  std::string text;
  for (const std::string& s : servers) text += "nameserver " + s + "\n";
  const std::string path = platform::MapPath(kResolvConf);
  // Readable by every resolver user, writable by the daemon only; the creation mode does not
  // touch a file that is already there, whose mode may let anyone redirect every lookup.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kResolvConfMode);
  if (fd < 0) return Errorf("open %s: %s", kResolvConf, std::strerror(errno));
  if (::fchmod(fd, kResolvConfMode) != 0) {
    log.Errorf("failed to chmod %s: %v", kResolvConf, std::strerror(errno));
  }
  Error err;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errorf("write %s: %s", kResolvConf, std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) log.Errorf("failed to close %s: %v", kResolvConf, std::strerror(errno));
  return err;
}

}  // namespace hovar::net
