// The pre-event ring of event recording: the MP4 writer subscribed under the
// key "buffer". It keeps the last "ftyp" and "moov" and the most recent boxes
// (each write of the mixer is one box: a fragment is a "moof" write, then an
// "mdat" write), from a fragment that starts with a key picture, and, once a recording has started,
// copies every live box to its file as well. A file that fails a write gets
// nothing more; the ring's own writes never fail for it.
//
// One lock covers the slots, Write, Bytes, DropFile and Close, so no box is
// lost, doubled or written to a dropped file between the snapshot and the
// file taking over; it is never held across card I/O, because the file only
// queues what it is given (RecordingFile).
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"
#include "services/sdcard/sdcard_file.h"

namespace hovar::sdcard {

// Whether box is a "moof" a player can begin with: no track's first sample
// depends on an earlier one. A fragment that does not say counts as one.
bool StartsPlayback(std::span<const uint8_t> box);

// Bytes the ring holds at most besides its slot count: a slot may hold a
// frame of the main stream, and "pre_rec" has no limit of its own (8 MiB is
// about 16 s of the main stream at 4 Mbit/s).
inline constexpr size_t kRingByteCap = 8 * 1024 * 1024;
static_assert(kRingByteCap < kFileQueueCap, "a snapshot must fit into a file's queue");

class Ring final : public Writer {
 public:
  explicit Ring(size_t slots, size_t byteCap = kRingByteCap);

  using Writer::Write;
  Result<size_t> Write(std::span<const uint8_t> box) override;
  // The same; a box is kept by reference, unless its buffer has much more room than it fills,
  // which the ring would then hold for nothing.
  Result<size_t> WriteShared(const SharedBytes& box) override;
  // Writes "ftyp", "moov" and the buffered boxes, oldest first, as one write
  // into f; on success live boxes follow into f.
  [[nodiscard]] Error Bytes(const std::shared_ptr<RecordingFile>& f);
  // Live boxes go to no file any more.
  void DropFile();
  // Marks the ring closed and drops its file; later writes fail.
  void Close();

 private:
  // box is the bytes of kept, or kept is null and box is copied.
  Result<size_t> writeLocked(std::span<const uint8_t> box, SharedBytes kept) REQUIRES(mu_);
  void trimLocked() REQUIRES(mu_);

  const size_t slots_;
  const size_t byteCap_;

  Mutex mu_;
  std::vector<uint8_t> ftyp_ GUARDED_BY(mu_);
  std::vector<uint8_t> moov_ GUARDED_BY(mu_);
  struct Slot {
    SharedBytes box;
    bool key = false;  // a fragment a player can begin with
  };
  std::deque<Slot> boxes_ GUARDED_BY(mu_);  // oldest first
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<RecordingFile> f_ GUARDED_BY(mu_);
};

}  // namespace hovar::sdcard
