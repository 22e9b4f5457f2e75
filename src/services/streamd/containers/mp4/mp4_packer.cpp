#include "services/streamd/containers/mp4/mp4_packer.h"

#include "components/media/aac_config.h"
#include "components/media/annexb.h"
#include "services/streamd/containers/mp4/h264_annexb.h"
#include "services/streamd/containers/mp4/mp4_fragment.h"

namespace hovar::streamd::mp4 {
namespace {

constexpr int32_t kDefaultFps = 30;
constexpr uint32_t kAacSampleDuration = 1024;  // samples per AAC LC frame

bool SoundWanted(const std::shared_ptr<Writer>& w, const FullStreamObj& stream,
                 const AudioAttr& audio) {
  return audio.Enabled && stream.StreamAttr.Audio &&
         dynamic_cast<const WebMp4*>(w.get()) == nullptr;
}

}  // namespace

Packer::Packer(std::shared_ptr<Writer> writer, const FullStreamObj& stream, const AudioAttr& audio,
               CloseReport onClose)
    : writer_(std::move(writer)),
      soundEnabled_(SoundWanted(writer_, stream, audio)),
      onClose_(std::move(onClose)) {
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  size_t pos = 0;
  while (pos < frame.size()) {
    const auto nal = media::NextNal(frame, pos);
    // Bytes before the first start code continue the slice of an earlier call.
    const size_t leadEnd = nal ? nal->leadEnd : frame.size();
    if (leadEnd > pos && headersWritten_ && PendingLocked()) {
      if (mdat_.size() - kMdatVideoOffset + (leadEnd - pos) > kMaxNalSize) {
        DropPendingLocked();
      } else {
        mdat_.insert(mdat_.end(), frame.begin() + pos, frame.begin() + leadEnd);
      }
    }
    if (!nal) return;
    if (PendingLocked()) WriteFragmentLocked();
    HandleNalLocked(frame.subspan(nal->begin, nal->end - nal->begin));
    pos = nal->end;
  }
}

void Packer::HandleNalLocked(std::span<const uint8_t> nal) {
  if (nal.empty()) return;
  switch (NalType(nal[0])) {
    case kNalSlice:
    case kNalIdr:
      if (headersWritten_ && nal.size() <= kMaxNalSize) {
        DropPendingLocked();
        mdat_.insert(mdat_.end(), nal.begin(), nal.end());
      }
      return;
    case kNalSps:
      // The first SPS stays until Update: a stream's parameters cannot change
      // under an initialisation segment already sent.
      if (sps_.empty() && ValidSps(nal)) sps_.assign(nal.begin(), nal.end());
      PackHeadersLocked();
      return;
    case kNalPps:
      if (pps_.empty() && ValidPps(nal)) pps_.assign(nal.begin(), nal.end());
      PackHeadersLocked();
      return;
    default:
      return;  // SEI, access unit delimiters and the like are not carried
  }
}

void Packer::PackHeadersLocked() {
  if (headersWritten_ || sps_.empty() || pps_.empty()) return;
  DropPendingLocked();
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

void Packer::WriteFragmentLocked() {
  std::vector<AudioSample> audio;
  audio.reserve(audioSamples_.size());
  for (const QueuedSample& s : audioSamples_) audio.push_back({s.data, s.duration});

  const std::span<const uint8_t> nal(mdat_.data() + kMdatVideoOffset,
                                     mdat_.size() - kMdatVideoOffset);
  const FragmentVideo video{nal, timing_.videoDuration, NalType(nal[0]) == kNalIdr,
                            videoDecodeTime_};
  const FragmentAudio samples{audioDecodeTime_, audio};
  const std::vector<uint8_t> moof = BuildMoof(sequence_, video, samples);
  FinishMdat(mdat_, samples);

  ++sequence_;
  videoDecodeTime_ += timing_.videoDuration;
  for (const QueuedSample& s : audioSamples_) audioDecodeTime_ += s.duration;
  audioSamples_.clear();

  WriteLocked(moof);
  WriteLocked(mdat_);
  DropPendingLocked();
}

void Packer::AudioInput(std::span<const uint8_t> frame, TimestampUs) {
  if (Closed()) return;
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  ApplySettingsLocked(cfg->FullStreamObj, cfg->AudioAttr);
  headersWritten_ = false;
  DropPendingLocked();
  sps_.clear();
  pps_.clear();
  return {};
}

void Packer::WriteLocked(std::span<const uint8_t> bytes) {
  if (Closed()) return;
  Result<size_t> n = writer_->Write(bytes);
  if (!n.ok() || *n != bytes.size()) Close();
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
