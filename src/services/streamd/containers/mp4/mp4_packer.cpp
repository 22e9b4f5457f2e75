#include "services/streamd/containers/mp4/mp4_packer.h"

#include <optional>

#include "components/media/aac_config.h"
#include "components/media/annexb.h"
#include "interfaces/thread_annotations.h"
#include "services/streamd/containers/mp4/h264_annexb.h"
#include "services/streamd/containers/mp4/mp4_fragment.h"

namespace hovar::streamd::mp4 {
namespace {

constexpr int32_t kDefaultFps = 30;
constexpr uint32_t kAacSampleDuration = 1024;  // samples per AAC LC frame

bool SoundWanted(Tracks tracks, const FullStreamObj& stream, const AudioAttr& audio) {
  return audio.Enabled && stream.StreamAttr.Audio && tracks == Tracks::kAsConfigured;
}

}  // namespace

// --- the shared packing ----------------------------------------------------------

void Packing::VideoInput(std::span<const uint8_t> frame, std::span<Packer* const> packers) {
  MutexLock lock(mu_);
  size_t pos = 0;
  while (pos < frame.size()) {
    const auto nal = media::NextNal(frame, pos);
    // Bytes before the first start code continue the slice of an earlier call.
    const size_t leadEnd = nal ? nal->leadEnd : frame.size();
    if (leadEnd > pos && PendingLocked()) {
      if (mdat_.size() - kMdatVideoOffset + (leadEnd - pos) > kMaxNalSize) {
        DropPendingLocked();
      } else {
        mdat_.insert(mdat_.end(), frame.begin() + pos, frame.begin() + leadEnd);
      }
    }
    if (!nal) return;
    // An empty unit (a start code at the end of the input) ends the pending slice as any other.
    const bool extends = nal->end > nal->begin && ExtendsPendingLocked(frame[nal->begin]);
    if (PendingLocked() && !extends) {
      WriteFragmentsLocked(packers);
    }
    HandleNalLocked(frame.subspan(nal->begin, nal->end - nal->begin), packers);
    pos = nal->end;
  }
}

bool Packing::ExtendsPendingLocked(uint8_t header) const {
  return PendingLocked() && NalType(header) == kNalFiller;
}

void Packing::HandleNalLocked(std::span<const uint8_t> nal, std::span<Packer* const> packers) {
  if (nal.empty()) return;
  switch (const uint8_t type = NalType(nal[0])) {
    case kNalFiller: {
      // Part of the slice's sample, behind a length field of its own.
      if (!PendingLocked() ||
          mdat_.size() - kMdatVideoOffset + kNalLengthSize + nal.size() > kMaxNalSize) {
        return;
      }
      more_.push_back(mdat_.size());
      mdat_.resize(mdat_.size() + kNalLengthSize);
      mdat_.insert(mdat_.end(), nal.begin(), nal.end());
      return;
    }
    case kNalSlice:
    case kNalIdr: {
      if (nal.size() > kMaxNalSize) return;
      // The slice is kept once, for the packers whose headers are out.
      bool wanted = false;
      for (Packer* p : packers) {
        p->packing_->mu_.AssertHeld();  // made on this packing: its lock is held
        if (p->Closed() || !p->headersWritten_) continue;
        if (!wanted) ++slice_;
        wanted = true;
        p->pendingSlice_ = slice_;
      }
      if (wanted) mdat_.insert(mdat_.end(), nal.begin(), nal.end());
      return;
    }
    case kNalSps:
    case kNalPps: {
      // Checked once, and only when a packer still wants this parameter set.
      std::optional<bool> valid;
      for (Packer* p : packers) {
        p->packing_->mu_.AssertHeld();  // made on this packing: its lock is held
        if (p->Closed()) continue;
        std::vector<uint8_t>& set = type == kNalSps ? p->sps_ : p->pps_;
        // The first set stays until Update: a stream's parameters cannot
        // change under an initialisation segment already sent.
        if (set.empty()) {
          if (!valid) valid = type == kNalSps ? ValidSps(nal) : ValidPps(nal);
          if (*valid) set.assign(nal.begin(), nal.end());
        }
        p->PackHeadersLocked();
      }
      return;
    }
    default:
      return;  // SEI, access unit delimiters and the like are not carried
  }
}

void Packing::WriteFragmentsLocked(std::span<Packer* const> packers) {
  FinishMdat(mdat_, {}, more_);
  // Handed to every writer as it is; whoever lets it go last gives the buffer
  // back for a later slice.
  constexpr size_t kMaxSpares = 2;
  SharedBytes mdat(new std::vector<uint8_t>(std::move(mdat_)),
                   [spares = spares_](std::vector<uint8_t>* done) {
                     std::unique_ptr<std::vector<uint8_t>> owned(done);
                     MutexLock lock(spares->mu);
                     if (spares->buffers.size() < kMaxSpares)
                       spares->buffers.push_back(std::move(*owned));
                   });
  for (Packer* p : packers) {
    p->packing_->mu_.AssertHeld();  // made on this packing: its lock is held
    if (p->pendingSlice_ != slice_) continue;
    p->pendingSlice_ = 0;
    if (!p->Closed()) p->WriteFragmentLocked(mdat);
  }
  mdat.reset();
  mdat_.clear();
  more_.clear();
  {
    MutexLock lock(spares_->mu);
    if (!spares_->buffers.empty()) {
      mdat_ = std::move(spares_->buffers.back());
      spares_->buffers.pop_back();
    }
  }
  mdat_.resize(kMdatVideoOffset);
}

void Packing::Release() {
  MutexLock lock(mu_);
  if (mdat_.capacity() > kMdatVideoOffset) mdat_ = std::vector<uint8_t>(kMdatVideoOffset);
  DropPendingLocked();
  MutexLock spares(spares_->mu);
  spares_->buffers.clear();
}

void Packing::AudioInput(std::span<const uint8_t> frame, std::span<Packer* const> packers) {
  MutexLock lock(mu_);
  for (Packer* p : packers) {
    p->packing_->mu_.AssertHeld();  // made on this packing: its lock is held
    if (!p->Closed()) p->AudioInputLocked(frame);
  }
}

// --- one packer -------------------------------------------------------------------

Packer::Packer(std::shared_ptr<Writer> writer, const FullStreamObj& stream, const AudioAttr& audio,
               CloseReport onClose, std::shared_ptr<Packing> packing, Tracks tracks)
    : writer_(std::move(writer)),
      soundEnabled_(SoundWanted(tracks, stream, audio)),
      onClose_(std::move(onClose)),
      packing_(packing ? std::move(packing) : std::make_shared<Packing>()) {
  // Not yet seen by any feeding thread: no lock, so a writer may subscribe
  // another packer of the same packing from within its write.
  ApplySettingsLocked(stream, audio);
  if (!writer_) Close();
}

void Packer::ApplySettingsLocked(const FullStreamObj& stream, const AudioAttr& audio) {
  const AudioAttr old = audio_;
  stream_ = stream;
  audio_ = audio;
  if (stream_.StreamAttr.Fps <= 0) stream_.StreamAttr.Fps = kDefaultFps;
  const auto fps = static_cast<uint32_t>(stream_.StreamAttr.Fps);
  const uint32_t clockRate = audio_.ClockRate > 0 ? static_cast<uint32_t>(audio_.ClockRate) : 0;
  timing_ = {kVideoTimescale / fps, clockRate, clockRate / fps};

  // The codec is looked at here once; an entry that cannot be timed (no clock
  // rate, or less than one byte per frame) gives no audio track at all.
  audioEntry_ = soundEnabled_ ? AudioEntryFor(audio_.Codec.Kind()) : AudioEntry::kNone;
  const bool cutIntoPackets = audioEntry_ != AudioEntry::kMp4a;
  if (clockRate == 0 || (cutIntoPackets && timing_.g7xxPacketBytes == 0))
    audioEntry_ = AudioEntry::kNone;

  // Samples queued under another codec or clock would be misread under the new
  // sample entry; the audio time is carried over into the new clock's ticks.
  if (old.Codec != audio_.Codec || old.ClockRate != audio_.ClockRate) {
    audioSamples_.clear();
    g7xxBytes_.clear();
    audioDecodeTime_ =
        old.ClockRate > 0 && clockRate > 0
            ? static_cast<uint64_t>(static_cast<unsigned __int128>(audioDecodeTime_) * clockRate /
                                    static_cast<uint32_t>(old.ClockRate))
            : 0;
  }
}

void Packer::VideoInput(std::span<const uint8_t> frame, TimestampUs) {
  if (Closed()) return;
  Packer* const self = this;
  packing_->VideoInput(frame, std::span(&self, 1));
}

void Packer::AudioInput(std::span<const uint8_t> frame, TimestampUs) {
  if (Closed()) return;
  Packer* const self = this;
  packing_->AudioInput(frame, std::span(&self, 1));
}

void Packer::PackHeadersLocked() {
  if (headersWritten_ || sps_.empty() || pps_.empty()) return;
  InitSegment init;
  init.width = static_cast<uint32_t>(stream_.StreamAttr.Width);
  init.height = static_cast<uint32_t>(stream_.StreamAttr.Height);
  init.sps = sps_;
  init.pps = pps_;
  init.audio = audioEntry_;
  init.audioClockRate = timing_.audioClockRate;
  init.audioChannels = static_cast<uint32_t>(audio_.Channels);
  const std::vector<uint8_t> ftyp = BuildFtyp();
  const std::vector<uint8_t> moov = BuildMoov(init);
  WriteLocked(ftyp);
  WriteLocked(moov);
  headersWritten_ = true;
}

void Packer::WriteFragmentLocked(const SharedBytes& mdat) {
  std::vector<AudioSample> audio;
  audio.reserve(audioSamples_.size());
  for (const QueuedSample& s : audioSamples_) audio.push_back({s.data, s.duration});

  const std::span<const uint8_t> nal(mdat->data() + kMdatVideoOffset,
                                     mdat->size() - kMdatVideoOffset);
  const FragmentVideo video{nal, timing_.videoDuration, NalType(nal[0]) == kNalIdr,
                            videoDecodeTime_};
  const FragmentAudio samples{audioDecodeTime_, audio};
  const std::vector<uint8_t> moof = BuildMoof(sequence_, video, samples);
  // The shared mdat holds the slice alone; one with audio samples is this
  // packer's own.
  std::vector<uint8_t> own;
  if (!audio.empty()) {
    own.assign(mdat->begin(), mdat->end());
    FinishMdat(own, samples, packing_->more_);
  }

  ++sequence_;
  videoDecodeTime_ += timing_.videoDuration;
  for (const QueuedSample& s : audioSamples_) audioDecodeTime_ += s.duration;
  audioSamples_.clear();

  WriteLocked(moof);
  if (own.empty()) {
    WriteSharedLocked(mdat);
  } else {
    WriteLocked(own);
  }
}

void Packer::AudioInputLocked(std::span<const uint8_t> frame) {
  if (audioEntry_ == AudioEntry::kNone || !headersWritten_) return;
  if (audioEntry_ != AudioEntry::kMp4a) {
    QueueAudioLocked(frame);
    return;
  }
  if (!media::HasAdtsSync(frame)) {
    if (!frame.empty()) PushAudioSampleLocked({frame.begin(), frame.end()}, kAacSampleDuration);
    return;
  }
  // ADTS frames back to back; a header is only looked for where the frame
  // before it ends, never inside a frame's payload.
  while (!frame.empty()) {
    const auto adts = media::ParseAdtsHeader(frame);
    if (!adts) return;  // not a frame that can be taken as one sample: the rest is dropped
    const auto payload = frame.subspan(adts->headerSize, adts->frameLength - adts->headerSize);
    if (!payload.empty())
      PushAudioSampleLocked({payload.begin(), payload.end()}, kAacSampleDuration);
    frame = frame.subspan(adts->frameLength);
  }
}

void Packer::QueueAudioLocked(std::span<const uint8_t> frame) {
  g7xxBytes_.insert(g7xxBytes_.end(), frame.begin(), frame.end());
  const size_t packet = timing_.g7xxPacketBytes;
  size_t cut = 0;
  for (; g7xxBytes_.size() - cut >= packet; cut += packet) {
    PushAudioSampleLocked({g7xxBytes_.begin() + cut, g7xxBytes_.begin() + cut + packet},
                          timing_.g7xxPacketBytes);
  }
  g7xxBytes_.erase(g7xxBytes_.begin(), g7xxBytes_.begin() + cut);
}

void Packer::PushAudioSampleLocked(std::vector<uint8_t> data, uint32_t duration) {
  if (audioSamples_.size() == kMaxQueuedAudioSamples) audioSamples_.pop_front();
  audioSamples_.push_back({std::move(data), duration});
}

Error Packer::Update(const Value& settings) {
  const AVConfigs* cfg = settings.As<AVConfigs>();
  if (!cfg) return ErrIncorrectDataType;
  MutexLock lock(packing_->mu_);
  ApplySettingsLocked(cfg->FullStreamObj, cfg->AudioAttr);
  headersWritten_ = false;
  pendingSlice_ = 0;
  sps_.clear();
  pps_.clear();
  return {};
}

void Packer::WriteLocked(std::span<const uint8_t> bytes) {
  if (Closed()) return;
  Wrote(writer_->Write(bytes), bytes.size());
}

void Packer::WriteSharedLocked(const SharedBytes& bytes) {
  if (Closed()) return;
  Wrote(writer_->WriteShared(bytes), bytes->size());
}

void Packer::Wrote(const Result<size_t>& n, size_t size) {
  if (!n.ok() || *n != size) Close();
}

void Packer::Close() {
  // A failed write on a feeding thread and the owner may close together:
  // only one of them reports.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  if (onClose_) onClose_();
}

std::shared_ptr<AudioVideoContainer> NewMp4Pack(std::shared_ptr<Writer> w,
                                                const FullStreamObj& stream,
                                                const AudioAttr& audio) {
  return std::make_shared<Packer>(std::move(w), stream, audio);
}

}  // namespace hovar::streamd::mp4
