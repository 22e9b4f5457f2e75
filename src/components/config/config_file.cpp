#include "components/config/config_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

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

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files are named "<file>.tmp-" and this many hex digits.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffixLength = 16;
// Random names collide next to never; a few tries cover a leftover namesake.
constexpr int kTempAttempts = 8;
// Kept files are numbered from "<file>.<tag>" on; past this the folder is
// full of them and one more helps nobody.
constexpr int kKeepAsideNames = 100;

std::string RandomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  uint64_t bits = (uint64_t{rd()} << 32) | rd();
  std::string out(kTempSuffixLength, '0');
  for (char& c : out) {
    c = kHex[bits & 0xF];
    bits >>= 4;
  }
  return out;
}

// A name nobody could have prepared (a link to elsewhere, someone else's
// file), created fresh with mode: O_EXCL refuses anything already there and
// O_NOFOLLOW any link.
Result<std::pair<int, std::string>> CreateTemporary(const std::string& path, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string tmp = path + std::string(kTempInfix) + RandomSuffix();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, tmp};
    if (errno != EEXIST || attempt + 1 == kTempAttempts) return SysError("open", tmp, errno);
  }
}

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
  auto created = CreateTemporary(path, mode);
  if (!created) return created.error();
  const auto& [fd, tmp] = *created;
  Error err;
  {
    FdCloser closer(fd);
    err = WriteAndSync(fd, text);
  }
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return SyncFolder(path);
}

Result<std::string> KeepAside(const std::string& path, std::string_view tag) {
  std::string base = path + "." + std::string(tag);
  for (int n = 1; n <= kKeepAsideNames; ++n) {
    std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
    // link fails rather than replace an earlier kept file.
    if (::link(path.c_str(), kept.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return SysError("link", kept, errno);
    }
    if (::unlink(path.c_str()) != 0) {
      Error err = SysError("remove", path, errno);
      ::unlink(kept.c_str());
      return err;
    }
    if (Error err = SyncFolder(path)) return err;
    return kept;
  }
  return Errorf("no free name beside %s", path);
}

void RemoveTemporaries(const std::string& path) {
  std::string folder = FolderOf(path);
  std::string prefix = BaseName(path) + std::string(kTempInfix);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view suffix = name.substr(prefix.size());
    if (suffix.size() != kTempSuffixLength ||
        suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      continue;
    }
    ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return SysError("remove", path, errno);
  }
  return SyncFolder(path);
}

}  // namespace hovar::config
