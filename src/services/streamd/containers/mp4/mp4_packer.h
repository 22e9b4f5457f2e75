// Fragmented-MP4 packer: turns one stream's H.264 frames (Annex B) and, with
// sound on, its audio frames into a fragmented MP4 byte stream for one
// subscriber writer: ftyp and moov once the stream's SPS and PPS are known
// (again after every Update), then one moof and one mdat per slice.
//
// Writes to the writer, each one call: ftyp, moov, then per fragment moof and
// mdat. Timing comes from the configured frame rate: a video sample lasts
// 90000 / fps ticks; an AAC sample 1024 ticks of the audio clock; G.711 and
// G.726 are cut into samples of ClockRate / fps bytes lasting as many ticks.
// A slice is written when the next start code arrives, so fragments follow
// the encoder one frame late.
//
// Every packer of a stream may share one Packing, which parses each frame once
// and builds each slice's mdat once: a fragment without audio samples goes to
// every writer as the same buffer (Writer::WriteShared); only the moof, the
// headers and an mdat that carries audio are made per packer. Each packer's
// bytes are those a packer of its own would write.
//
// The first failed (or short) write closes the packer: nothing more is
// written and its CloseReport runs, on that thread under the packing's lock.
// Close does the same from outside, on the caller's thread.
//
// Thread-safety: safe for concurrent use. Input and Update are serialised by
// the packing's lock, which is held while the writers run (a slow writer
// delays the threads that feed the packing); Close and Closed never take it,
// so a packer whose writer hangs can still be closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/records.h"
#include "interfaces/thread_annotations.h"
#include "services/streamd/containers/mp4/mp4_fragment.h"
#include "services/streamd/containers/mp4/mp4_init.h"
#include "services/streamd/internal/containers.h"

namespace hovar::streamd::mp4 {

// Queued audio samples waiting for the next video fragment. Video normally
// takes them all at every fragment; the bound only matters while video
// stalls, and then the oldest go (about 2.7 s of AAC at 48 kHz).
inline constexpr size_t kMaxQueuedAudioSamples = 128;

// A slice continued over several VideoInput calls is dropped beyond this size.
inline constexpr size_t kMaxNalSize = 16 << 20;

class Packer;

// What the packers of one stream share: the frame being parsed and the pending
// slice, in place in the mdat every packer without audio samples writes.
//
// Thread-safety: safe for concurrent use; its lock is also that of every
// packer made on it. The packers handed to a call must live through it.
class Packing {
 public:
  // One encoded H.264 frame (or a piece of one) for each packer in packers,
  // all made on this packing: a packer takes the stream from the slice after
  // its headers. A packer left out of a call gets nothing from it; one added
  // later starts as a new packer does.
  void VideoInput(std::span<const uint8_t> frame, std::span<Packer* const> packers);
  // One encoded audio frame for each of packers (see Packer::AudioInput).
  void AudioInput(std::span<const uint8_t> frame, std::span<Packer* const> packers);
  // No packer is fed any more: the pending slice and the buffers kept for the
  // next ones go.
  void Release();

 private:
  friend class Packer;

  // Buffers of mdats no writer holds any more, kept for the next slices.
  // Thread-safety: safe for concurrent use; a buffer comes back on the thread
  // that lets it go last.
  struct Spares {
    Mutex mu;
    std::vector<std::vector<uint8_t>> buffers GUARDED_BY(mu);
  };

  bool PendingLocked() const REQUIRES(mu_) { return mdat_.size() > kMdatVideoOffset; }
  void DropPendingLocked() REQUIRES(mu_) {
    mdat_.resize(kMdatVideoOffset);
    more_.clear();
  }
  // Whether a NAL unit of this header byte belongs to the pending slice's sample.
  bool ExtendsPendingLocked(uint8_t header) const REQUIRES(mu_);
  void WriteFragmentsLocked(std::span<Packer* const> packers) REQUIRES(mu_);
  void HandleNalLocked(std::span<const uint8_t> nal, std::span<Packer* const> packers)
      REQUIRES(mu_);

  // Constant after construction.
  const std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();

  Mutex mu_;
  // Numbers the slices kept; 0 before the first.
  uint64_t slice_ GUARDED_BY(mu_) = 0;
  // The pending slice, already in place in its mdat: kMdatVideoOffset bytes
  // that the write fills in, then the NAL unit; nothing more when none is
  // pending.
  std::vector<uint8_t> mdat_ GUARDED_BY(mu_) = std::vector<uint8_t>(kMdatVideoOffset);
  // Where the length fields of the filler data after the pending slice are in
  // mdat_: a constant-rate stream's filler is carried, so that a recording
  // takes the room the bit rate says.
  std::vector<size_t> more_ GUARDED_BY(mu_);
};

// Whether a subscriber takes sound: the web live view takes pictures only.
enum class Tracks { kAsConfigured, kPicturesOnly };

class Packer final : public AudioVideoContainer {
 public:
  // Sound is on when audio.Enabled and stream.Audio are set, tracks is
  // kAsConfigured, and the codec has an MP4 sample entry with a usable clock
  // rate. A null writer gives a closed packer (its close is reported before the
  // constructor returns). Without a packing the packer has one of its own.
  Packer(std::shared_ptr<Writer> writer, const FullStreamObj& stream, const AudioAttr& audio,
         CloseReport onClose = {}, std::shared_ptr<Packing> packing = nullptr,
         Tracks tracks = Tracks::kAsConfigured);

  // One encoded H.264 frame (or a piece of one); the time is not used. Only
  // for a packer with a packing of its own; shared ones are fed through their
  // Packing.
  void VideoInput(std::span<const uint8_t> frame, TimestampUs ts) override;
  // One encoded audio frame; the time is not used. AAC comes raw or as ADTS
  // frames (each header at the start of the rest of the data). As VideoInput.
  void AudioInput(std::span<const uint8_t> frame, TimestampUs ts) override;
  // Takes an AVConfigs: new stream and audio settings. The headers are written
  // again at the encoder's next SPS and PPS; numbering and decode times go on.
  // Sound stays on or off as it was at construction.
  Error Update(const Value& settings) override;

  // Closes the packer: nothing more is written and the close is reported.
  // Idempotent.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend class Packing;

  struct Timing {
    uint32_t videoDuration = 0;    // 90 kHz ticks per video sample
    uint32_t audioClockRate = 0;   // ticks per second of the audio track
    uint32_t g7xxPacketBytes = 0;  // bytes (and ticks) per G.711/G.726 sample
  };
  struct QueuedSample {
    std::vector<uint8_t> data;
    uint32_t duration;
  };

  // All under the packing's lock.
  void ApplySettingsLocked(const FullStreamObj& stream, const AudioAttr& audio)
      REQUIRES(packing_->mu_);
  void PackHeadersLocked() REQUIRES(packing_->mu_);
  void WriteFragmentLocked(const SharedBytes& mdat) REQUIRES(packing_->mu_);
  void AudioInputLocked(std::span<const uint8_t> frame) REQUIRES(packing_->mu_);
  void QueueAudioLocked(std::span<const uint8_t> frame) REQUIRES(packing_->mu_);
  void PushAudioSampleLocked(std::vector<uint8_t> data, uint32_t duration) REQUIRES(packing_->mu_);
  void WriteLocked(std::span<const uint8_t> bytes) REQUIRES(packing_->mu_);
  void WriteSharedLocked(const SharedBytes& bytes) REQUIRES(packing_->mu_);
  void Wrote(const Result<size_t>& n, size_t size);

  // Constant after construction.
  const std::shared_ptr<Writer> writer_;
  const bool soundEnabled_;
  const CloseReport onClose_;
  const std::shared_ptr<Packing> packing_;

  // Under the packing's lock.
  FullStreamObj stream_ GUARDED_BY(packing_->mu_);
  AudioAttr audio_ GUARDED_BY(packing_->mu_);
  Timing timing_ GUARDED_BY(packing_->mu_);
  AudioEntry audioEntry_ GUARDED_BY(packing_->mu_) = AudioEntry::kNone;  // kNone: no audio track
  bool headersWritten_ GUARDED_BY(packing_->mu_) = false;
  uint64_t pendingSlice_ GUARDED_BY(packing_->mu_) =
      0;  // the packing's pending slice is this packer's when equal
  std::vector<uint8_t> sps_ GUARDED_BY(packing_->mu_);
  std::vector<uint8_t> pps_ GUARDED_BY(packing_->mu_);
  std::deque<QueuedSample> audioSamples_ GUARDED_BY(packing_->mu_);
  std::vector<uint8_t> g7xxBytes_ GUARDED_BY(packing_->mu_);  // bytes not yet cut into a sample
  uint32_t sequence_ GUARDED_BY(packing_->mu_) = 1;
  uint64_t videoDecodeTime_ GUARDED_BY(packing_->mu_) = 0;
  uint64_t audioDecodeTime_ GUARDED_BY(packing_->mu_) = 0;

  std::atomic<bool> closed_{false};
};

// The packer behind the container interface the media service feeds.
std::shared_ptr<AudioVideoContainer> NewMp4Pack(std::shared_ptr<Writer> w,
                                                const FullStreamObj& stream,
                                                const AudioAttr& audio);

}  // namespace hovar::streamd::mp4
