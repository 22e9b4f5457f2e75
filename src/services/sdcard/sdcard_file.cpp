/*
 * Moves a recording's bytes from the mixer to the card through a queue in memory. Write checks the
 * file's state, pairs each fragment's halves and appends to blocks; the thread in run swaps the
 * blocks out under the lock and writes them with the lock released. Errors travel back through
 * err_, which Write returns on its next call. Close lets the thread finish the queue, joins it and
 * only then closes the descriptor.
 */
#include "services/sdcard/sdcard_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "interfaces/byte_io.h"
#include "interfaces/thread_annotations.h"
#include "platform/card.h"
#include "platform/platform.h"
#include "services/sdcard/sdcard_ring.h"

namespace hovar::sdcard {

const Error ErrFileExists = Error::New("file exists");
const Error ErrHandedOver = Error::New("the stream went on in the next file");
const Error ErrNewHeaders = Error::New("the stream began anew with other headers");

namespace {

// A box header: 32-bit size, then the type.
constexpr size_t kBoxHeader = 8;

// The type of the box bytes begin with; empty when too short for one.
std::string_view BoxType(std::span<const uint8_t> bytes) {
  if (bytes.size() < kBoxHeader) return {};
  // The view points into the caller's bytes and lasts no longer than they do.
  return {reinterpret_cast<const char*>(bytes.data()) + 4, 4};
}

// Writes every block to fd, in as few calls as the kernel allows.
Error WriteBlocks(int fd, const std::deque<std::vector<uint8_t>>& blocks, const std::string& path) {
  std::vector<iovec> iov;
  iov.reserve(blocks.size());
  // iovec has no const form; writev only reads through the pointer.
  for (const auto& b : blocks) iov.push_back({const_cast<uint8_t*>(b.data()), b.size()});
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    // A call that writes nothing would repeat for ever, so zero is reported as a full card.
    if (n <= 0) return Error::New("write " + path + ": " + std::strerror(n < 0 ? errno : ENOSPC));
    // Past what was written: whole blocks, then into the one cut short.
    for (auto done = static_cast<size_t>(n); done > 0;) {
      // With blocks of 100 and 50 bytes and 120 written, the first is used up and the second goes
      // on at byte 20 with 30 left.
      const size_t take = std::min(done, iov[first].iov_len);
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      done -= take;
      if (iov[first].iov_len == 0) ++first;
    }
    while (first < iov.size() && iov[first].iov_len == 0) ++first;
  }
  return Error();
}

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
  // Started in the constructor's body, when the members that run uses have been initialised.
  writer_ = StartThread("sd-file", [this] { run(); });
}

// The thread works on this object, so it has to be joined before the members go.
RecordingFile::~RecordingFile() { (void)Close(); }

void RecordingFile::failLocked(const Error& err) {
  // The first error is the one kept; later ones are usually its consequences.
  if (err_) return;
  err_ = err;
  log_->Errorf("recording %s: %s", path_, err);
}

Result<size_t> RecordingFile::Write(std::span<const uint8_t> bytes) {
  MutexLock lock(mu_);
  if (closing_) return Error::New("write " + path_ + ": file already closed");
  if (err_) return err_;
  if (handedOver_) return ErrHandedOver;
  if (newHeaders_) return ErrNewHeaders;
  // The stream's first "ftyp" passes because headers_ is set only by the "moov" after it.
  if (headers_.load() && BoxType(bytes) == "ftyp") {
    newHeaders_ = true;
    return ErrNewHeaders;
  }
  // next's headers_ is atomic so that it can be read here without taking the other file's lock.
  if (next_ && next_->headers_.load() && StartsPlayback(bytes)) {
    handedOver_ = true;
    next_ = nullptr;
    return ErrHandedOver;
  }
  // A fragment's two halves reach the queue together: a file closed between
  // them ends with the last whole fragment, which every player reads.
  if (BoxType(bytes) == "moof" && ByteReader(bytes).U32() == bytes.size()) {
    heldMoof_.assign(bytes.begin(), bytes.end());
    return bytes.size();
  }
  const size_t size = heldMoof_.size() + bytes.size();
  // queued_ never exceeds cap_, because each addition passes this test first, so the subtraction
  // can't wrap. With a cap of 100 and 90 queued, 10 more fit and 11 fail the file.
  if (size > cap_ - queued_) {
    failLocked(
        Error::New("the card does not keep up: more than " + std::to_string(cap_) + " bytes wait"));
    return err_;
  }
  // A write is never split: with 60 KiB in a block of 64, another 8 KiB opens a new block, and a
  // write larger than a block gets one of its own size.
  if (blocks_.empty() || blocks_.back().size() + size > kWriteBlock) {
    blocks_.emplace_back().reserve(std::max(kWriteBlock, size));
  }
  blocks_.back().insert(blocks_.back().end(), heldMoof_.begin(), heldMoof_.end());
  blocks_.back().insert(blocks_.back().end(), bytes.begin(), bytes.end());
  heldMoof_.clear();
  pending_ += size;
  // pending_ drops when the writer takes the blocks, queued_ only after the card has been tried,
  // so the cap also covers bytes in flight.
  queued_ += size;
  if (BoxType(bytes) == "moov") {
    headers_ = true;
  }
  if (pending_ >= kWriteBatch) cv_.notify_all();
  return bytes.size();
}

void RecordingFile::run() {
  std::deque<std::vector<uint8_t>> chunk;  // the blocks being written
  UniqueLock lock(mu_);
  for (;;) {
    // The wait also ends after kWriteWait with the condition unmet; that is how a small remainder,
    // say 10 KiB, gets written without a full batch.
    cv_.wait_for(lock, kWriteWait, [&]() REQUIRES(mu_) {
      return !stalled_ && (closing_ || pending_ >= kWriteBatch);
    });
    if (stalled_) continue;
    if (pending_ == 0) {
      // Closing ends the thread only with nothing pending, so what was queued before Close is
      // still handled.
      if (closing_) return;  // everything written
      continue;
    }
    // chunk is empty at this point, so the swap leaves blocks_ empty and moves no bytes.
    chunk.swap(blocks_);
    const size_t size = std::exchange(pending_, 0);
    const int fd = fd_;
    const bool failed = static_cast<bool>(err_);
    // fd and failed were copied under the lock. Write can go on queueing during a slow write, and
    // Close can't pull the descriptor away because it joins first.
    lock.unlock();
    Error err;
    // After a failure the rest is dropped: the file is no longer trusted.
    if (!failed) {
      if (Error e = platform::BeforeCardWrite(path_, size)) err = Error::Wrap("write " + path_, e);
    }
    if (!failed && !err) err = WriteBlocks(fd, chunk, path_);
    chunk.clear();
    lock.lock();
    queued_ -= size;
    if (err) failLocked(err);
    cv_.notify_all();
  }
}

Error RecordingFile::Close() {
  // A second caller waits here until the first has finished, then sees fd_ below zero. mu_ can't
  // serve for this, since run needs it while Close is joining.
  MutexLock closing(closeMu_);
  {
    MutexLock lock(mu_);
    if (fd_ < 0) return Error();
    closing_ = true;
    // A stalled writer would never see closing_, and the join would not return.
    stalled_ = false;
    cv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  MutexLock lock(mu_);
  int rc = ::close(fd_);
  fd_ = -1;
  // Only the result of close is reported here; a card write that failed earlier shows in Failed.
  if (rc != 0) return Error::New("close " + path_ + ": " + std::strerror(errno));
  return Error();
}

Result<RecordingFile::Stat> RecordingFile::Describe() const {
  struct stat st {};
  // The size is what has reached the file, without bytes still queued. Going by path makes this
  // work after Close too.
  if (::stat(platform::MapPath(path_).c_str(), &st) != 0) {
    return Error::New("stat " + path_ + ": " + std::strerror(errno));
  }
  return Stat{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)};
}

bool RecordingFile::Failed() const {
  MutexLock lock(mu_);
  return static_cast<bool>(err_);
}

void RecordingFile::HandOverTo(std::shared_ptr<RecordingFile> next) {
  MutexLock lock(mu_);
  next_ = std::move(next);
}

bool RecordingFile::NewHeaders() const {
  MutexLock lock(mu_);
  return newHeaders_;
}

bool RecordingFile::HandedOver() const {
  MutexLock lock(mu_);
  return handedOver_;
}

void RecordingFile::ForTestStall(bool on) {
  MutexLock lock(mu_);
  stalled_ = on;
  cv_.notify_all();
}

}  // namespace hovar::sdcard
