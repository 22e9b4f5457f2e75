// The queue between the encoder thread and the RTP packers: 32 frames at
// most, thinned in proportion to its backlog so that the encoder thread waits
// for RTP consumers only when the queue is full.
//
// Thread-safety: Offer is called from one thread (the encoder thread), Take
// and Recycle from one other (the queue reader); Waiting from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "interfaces/context.h"
#include "interfaces/stream_type.h"
#include "interfaces/thread_annotations.h"

namespace hovar::streamd {

struct DataFrame {
  StreamType id = StreamType::Main;
  std::vector<uint8_t> data;
  TimestampUs timestampUs = 0;
};

class RtpQueue {
 public:
  static constexpr size_t kCapacity = 32;

  RtpQueue();
  ~RtpQueue();
  RtpQueue(const RtpQueue&) = delete;
  RtpQueue& operator=(const RtpQueue&) = delete;

  // Counts one encoded pack and queues a copy of it when the thinning rule
  // picks it: with w frames waiting, every n-th pack of the running count is
  // taken, n = max(1, 10 * w / 32). A picked pack waits for room in a full
  // queue, and is dropped when ctx ends first. True when queued.
  bool Offer(const Context& ctx, StreamType t, std::span<const uint8_t> bytes, TimestampUs ts);

  // The oldest frame, waiting for one; none once ctx has ended (frames still
  // queued stay for the next reader).
  std::optional<DataFrame> Take(const Context& ctx);

  // Hands a taken frame's buffer back for reuse.
  void Recycle(std::vector<uint8_t>&& buffer);

  size_t Waiting() const;

  // The running count of offered packs, as the next Offer will see it.
  void ForTestSetFrameCount(uint32_t count) { frameCount_ = count; }

 private:
  std::vector<uint8_t> Buffer();

  uint32_t frameCount_ = 0;  // the encoder thread's; wraps

  // Each counts changes of the queue: pushes wake the reader, pops the writer.
  const int pushedFd_;
  const int poppedFd_;

  mutable Mutex mu_;
  std::deque<DataFrame> queue_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> pool_ GUARDED_BY(mu_);
};

}  // namespace hovar::streamd
