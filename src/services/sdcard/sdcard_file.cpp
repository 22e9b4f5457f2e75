#include "services/sdcard/sdcard_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/card.h"
#include "platform/platform.h"

namespace hovar::sdcard {

const Error ErrFileExists = Error::New("file exists");

namespace {
// A block buffer beyond this (left by a slow card) is given back after its write.
constexpr size_t kKeptCapacity = 1024 * 1024;
}  // namespace

Result<std::shared_ptr<RecordingFile>> RecordingFile::Create(std::shared_ptr<Logger> log,
                                                             const std::string& boardPath,
                                                             size_t cap) {
  int fd =
      open(platform::MapPath(boardPath).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return Error::Wrap("open " + boardPath, ErrFileExists);
  if (fd < 0) return Error::New("open " + boardPath + ": " + std::strerror(errno));
  return std::shared_ptr<RecordingFile>(new RecordingFile(std::move(log), boardPath, fd, cap));
}

RecordingFile::RecordingFile(std::shared_ptr<Logger> log, std::string path, int fd, size_t cap)
    : log_(std::move(log)), path_(std::move(path)), cap_(cap), fd_(fd) {
  writer_ = StartThread("sd-file", [this] { run(); });
}

RecordingFile::~RecordingFile() { (void)Close(); }

void RecordingFile::failLocked(const Error& err) {
  if (err_) return;
  err_ = err;
  log_->Errorf("recording %s: %s", path_, err);
}

Result<size_t> RecordingFile::Write(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (closing_) return Error::New("write " + path_ + ": file already closed");
  if (err_) return err_;
  if (bytes.size() > cap_ - queued_) {
    failLocked(
        Error::New("the card does not keep up: more than " + std::to_string(cap_) + " bytes wait"));
    return err_;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  queued_ += bytes.size();
  if (pending_.size() >= kWriteBlock) cv_.notify_all();
  return bytes.size();
}

void RecordingFile::run() {
  std::vector<uint8_t> chunk;  // the block being written; trades buffers with pending_
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, kWriteWait,
                 [&] { return !stalled_ && (closing_ || pending_.size() >= kWriteBlock); });
    if (stalled_) continue;
    if (pending_.empty()) {
      if (closing_) return;  // everything written
      continue;
    }
    chunk.swap(pending_);
    const int fd = fd_;
    const bool failed = static_cast<bool>(err_);
    lock.unlock();
    Error err;
    if (!failed) platform::BeforeCardWrite();
    // After a failure the rest is dropped: the file is no longer trusted.
    for (size_t done = 0; !failed && done < chunk.size();) {
      ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = Error::New("write " + path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC));
        break;
      }
      done += static_cast<size_t>(n);
    }
    lock.lock();
    queued_ -= chunk.size();
    chunk.clear();
    if (chunk.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(chunk);
    if (err) failLocked(err);
    cv_.notify_all();
  }
}

Error RecordingFile::Close() {
  std::lock_guard closing(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Error();
    closing_ = true;
    stalled_ = false;
    cv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mu_);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Error::New("close " + path_ + ": " + std::strerror(errno));
  return Error();
}

Result<RecordingFile::Stat> RecordingFile::Describe() const {
  struct stat st {};
  if (::stat(platform::MapPath(path_).c_str(), &st) != 0) {
    return Error::New("stat " + path_ + ": " + std::strerror(errno));
  }
  return Stat{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)};
}

void RecordingFile::ForTestStall(bool on) {
  std::lock_guard lock(mu_);
  stalled_ = on;
  cv_.notify_all();
}

}  // namespace hovar::sdcard
