// A recording file as the MP4 mixer writes it: Write only queues the bytes,
// and a writer thread of the file's own puts them on the card, so a slow or
// stalled card never holds up the encoder thread that calls Write. Write
// gathers the mixer's many small boxes into blocks of kWriteBlock (so a long
// queue never has to be moved as a whole), and the writer hands everything
// queued to the card in one call once kWriteBatch waits, or what came within
// kWriteWait.
//
// The queue holds at most a byte cap. A write beyond it, or a failed write to
// the card, makes the file's error sticky: it is logged once, and every later
// Write fails (the mixer then drops the file). Close drains the queue, ends the
// writer thread and closes the descriptor; a Write after Close fails, so bytes
// meant for a finished recording never reach another file.
//
// A "moof" waits for the write that follows it (its "mdat"), so a file closed
// between the two ends with the last whole fragment.
//
// Continuous recording hands the stream from one file to the next at a key
// picture (HandOverTo), so that consecutive files hold every picture once.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"

namespace hovar::sdcard {

// Bytes a file may hold in memory before its card has taken them: about
// half a minute of the main stream at 4 Mbit/s.
inline constexpr size_t kFileQueueCap = 16 * 1024 * 1024;
// The writer's block size; how much waiting wakes the writer (a few blocks:
// each call to the card costs a wake-up and the file system's bookkeeping
// whatever its size); and how long queued bytes wait at most for that.
inline constexpr size_t kWriteBlock = 64 * 1024;
inline constexpr size_t kWriteBatch = 4 * kWriteBlock;
inline constexpr std::chrono::milliseconds kWriteWait{1000};

// The file to create exists already.
extern const Error ErrFileExists;
// A write refused because the stream went on in the next file.
extern const Error ErrHandedOver;
// A write refused because the stream began anew with other headers.
extern const Error ErrNewHeaders;

class RecordingFile final : public Writer {
 public:
  // Creates path (mapped) exclusively, write-only, mode 0644; an existing
  // file is never truncated (ErrFileExists).
  static Result<std::shared_ptr<RecordingFile>> Create(std::shared_ptr<Logger> log,
                                                       const std::string& boardPath,
                                                       size_t cap = kFileQueueCap);
  ~RecordingFile() override;

  using Writer::Write;
  Result<size_t> Write(std::span<const uint8_t> bytes) override;
  // Drains, stops the writer thread and closes; later calls do nothing.
  [[nodiscard]] Error Close();

  const std::string& Path() const { return path_; }
  // Size and modification time (seconds) as the card has them now.
  struct Stat {
    int64_t size = 0;
    int64_t mtime = 0;
  };
  Result<Stat> Describe() const;

  // Whether the file failed (a write to the card, or the card not keeping up).
  bool Failed() const;
  // Whether the stream sent its headers ("ftyp") again, for a changed format:
  // that write and every later one are refused (ErrNewHeaders, so the mixer
  // drops this file), and the file keeps the one format it declares.
  bool NewHeaders() const;
  // When the file was created.
  std::chrono::steady_clock::time_point Created() const { return created_; }

  // This file takes the stream until next has its headers and a fragment a
  // player can begin with comes: that fragment and every later write are
  // refused here (ErrHandedOver, so the mixer drops this file) and are
  // next's alone. Fragments still on their way from before next's first key
  // picture land here.
  void HandOverTo(std::shared_ptr<RecordingFile> next);
  bool HandedOver() const;

  // Holds the writer thread before its next write while on.
  void ForTestStall(bool on);

 private:
  RecordingFile(std::shared_ptr<Logger> log, std::string path, int fd, size_t cap);
  void run();
  void failLocked(const Error& err) REQUIRES(mu_);

  const std::shared_ptr<Logger> log_;
  const std::string path_;  // board path
  const size_t cap_;

  Mutex closeMu_;  // one Close at a time: it joins the writer
  mutable Mutex mu_;
  std::condition_variable cv_;
  int fd_;  // guarded by mu_ for Close; the writer's own
  std::deque<std::vector<uint8_t>> blocks_ GUARDED_BY(mu_);  // not yet taken by the writer
  size_t pending_ GUARDED_BY(mu_) = 0;                       // bytes in blocks_
  size_t queued_ GUARDED_BY(mu_) = 0;                        // pending and being written
  bool closing_ GUARDED_BY(mu_) = false;
  bool stalled_ GUARDED_BY(mu_) = false;
  Error err_ GUARDED_BY(mu_);  // sticky
  std::shared_ptr<RecordingFile> next_ GUARDED_BY(mu_);
  bool handedOver_ GUARDED_BY(mu_) = false;
  std::vector<uint8_t> heldMoof_ GUARDED_BY(mu_);  // a fragment's first half, until its "mdat"
  std::atomic<bool> headers_{false};               // a "moov" was taken
  bool newHeaders_ GUARDED_BY(mu_) = false;        // a second "ftyp" came
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  Thread writer_;
};

}  // namespace hovar::sdcard
