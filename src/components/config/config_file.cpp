#include "components/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interfaces/fmt.h"

namespace hovar::config {
namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A rename or removal survives a power cut only once its folder is flushed.
Error SyncFolder(const std::string& path) {
  std::string folder = FolderOf(path);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", folder, errno);
  Error err;
  if (::fsync(fd) != 0) err = Errorf("failed to sync folder: %s", std::strerror(errno));
  ::close(fd);
  return err;
}

// Closes fd when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

Error WriteAndSync(int fd, std::string_view text) {
  ssize_t n = ::write(fd, text.data(), text.size());
  size_t written = n < 0 ? 0 : static_cast<size_t>(n);
  if (written < text.size()) {
    return Errorf("filed to write all data, %d of %d bytes written", written, text.size());
  }
  if (::fsync(fd) != 0) return Errorf("failed to sync data: %s", std::strerror(errno));
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  FdCloser closer(fd);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode) {
  // A fixed name: a temporary file left by a crash is reused, not piled up.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", tmp, errno);
  Error err;
  {
    FdCloser closer(fd);
    // A leftover temporary file keeps its old mode through O_CREAT; never
    // give the new content wider rights than asked for.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd, mode) != 0) {
      err = SysError("chmod", tmp, errno);
    }
    if (!err) err = WriteAndSync(fd, text);
  }
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return SyncFolder(path);
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return SysError("remove", path, errno);
  }
  return SyncFolder(path);
}

}  // namespace hovar::config
