#include "services/streamd/containers/rtp/rtp_mixer.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "interfaces/readers.h"
#include "interfaces/subscribers.h"
#include "interfaces/thread_annotations.h"
#include "services/streamd/containers/rtp/rtp_packers.h"
#include "services/streamd/internal/mixer_core.h"

namespace hovar::rtp {
namespace {

constexpr size_t kVideoTypes = 3;  // main, sub, mob
constexpr size_t kAudioSlot = static_cast<size_t>(StreamType::Snd);
constexpr size_t kSlots = kAudioSlot + 1;

// One packer, in the slot of its stream type under the empty key.
struct Slot : streamd::Member {
  explicit Slot(StreamType t) : Member(static_cast<size_t>(t), t, "") {}

  // Set before the slot is entered, constant after.
  std::shared_ptr<RtpPacker> packer;
  std::shared_ptr<streamd::VideoContainer> video;  // set for the video types
  std::shared_ptr<streamd::AudioContainer> audio;  // set for the audio type
};

using Table = streamd::PackerTable<Slot>;

struct Joined {
  std::shared_ptr<Slot> slot;
  RTSPTimings timings;
};

class Mixer final : public streamd::RtpMixer {
 public:
  Mixer(const streamd::MixerEnv& env, const AudioAttr& audio, const VideoAttr& video)
      : log_(env.log),
        cfg_(env.cfg),
        packerEnv_{env.log, env.platform},
        table_(kSlots, "rtp", env.log, env.encoders, env.encoderLinger),
        audioCfg_(audio),
        videoCfg_(video) {}

  void Begin(const std::weak_ptr<Mixer>& self) {
    auto handler = [self]() -> Error {
      auto m = self.lock();
      return m ? m->update() : Error{};
    };
    cfg_.SetHandler("videod", handler);
    cfg_.SetHandler("audiod", handler);
  }

  Result<Value> AddSubscribers(const Args& args) override;
  void VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) override;
  void AudioInput(std::span<const uint8_t> frame, TimestampUs ts) override;
  void Close() override { table_.Close(); }

 private:
  Result<Joined> Join(StreamType t, std::shared_ptr<Subscribers> dest);
  Result<std::shared_ptr<Slot>> NewSlot(StreamType t, std::shared_ptr<Subscribers> dest,
                                        RTSPTimings& first);
  Error update();

  // Constant after construction.
  Logger& log_;
  Config& cfg_;
  const PackerEnv packerEnv_;

  Table table_;

  // Held for a whole change, so that of two changes arriving together the
  // later one reads the sections last and its records stay in force.
  Mutex updateMu_;

  Mutex mu_;
  AudioAttr audioCfg_ GUARDED_BY(mu_);
  VideoAttr videoCfg_ GUARDED_BY(mu_);
};

Result<Value> Mixer::AddSubscribers(const Args& args) {
  if (args.size() != 3) return ErrNotAllArguments;
  auto unpacked = UnpackArgs<std::string, StreamType, std::shared_ptr<Subscribers>>(
      args, {"session", "streamType", "subscriber"});
  if (!unpacked) return unpacked.error();
  auto& [key, type, dest] = *unpacked;
  if (!dest) return Error::Wrap("subscriber", ErrIncorrectDataType);
  if (static_cast<size_t>(type) >= kSlots) return Error::Wrap("streamType", ErrNotFound);

  auto joined = Join(type, std::move(dest));
  if (!joined) return joined.error();
  log_.Infof("add new rtsp subscriber: %s %s", type, key);
  if (joined->slot->video) table_.Start(*joined->slot);
  return Value(joined->timings);
}

// The running packer of the type, or a new one. A packer that has closed but
// is not yet removed is not reused: it would never write again, and the
// client that joined it would wait for packets for ever.
Result<Joined> Mixer::Join(StreamType t, std::shared_ptr<Subscribers> dest) {
  const auto i = static_cast<size_t>(t);
  auto found = table_.Find(i, "");
  if (!found) return found.error();
  if (const auto& s = *found; s && !s->packer->Closed())
    return Joined{s, s->packer->CurrentTimings()};

  RTSPTimings first;
  auto slot = NewSlot(t, std::move(dest), first);
  if (!slot) return slot.error();
  // Should another call have entered a packer meanwhile, that one wins.
  auto in = table_.Enter(*slot, Table::Join::kReuse);
  if (!in) return in.error();
  if (*in != *slot) return Joined{*in, (*in)->packer->CurrentTimings()};
  return Joined{*in, first};
}

// The packer is built outside the lock: it asks the destination set for its
// transport.
Result<std::shared_ptr<Slot>> Mixer::NewSlot(StreamType t, std::shared_ptr<Subscribers> dest,
                                             RTSPTimings& first) {
  const auto i = static_cast<size_t>(t);
  auto slot = std::make_shared<Slot>(t);
  streamd::CloseReport report = table_.ReportTo(*slot);
  if (i == kAudioSlot) {
    AudioAttr cfg;
    {
      MutexLock lock(mu_);
      cfg = audioCfg_;
    }
    AudioPack p = NewAudioRtpPack(packerEnv_, std::move(dest), cfg, AudioPayloadType(cfg.Codec),
                                  std::move(report));
    slot->audio = p.Packer;
    slot->packer = std::move(p.Packer);
    first = p.Timings;
  } else {
    FullStreamObj cfg;
    {
      MutexLock lock(mu_);
      if (i >= videoCfg_.Streams.size()) return Error::Wrap("streamType", ErrNotFound);
      cfg = videoCfg_.Streams[i];
    }
    Result<VideoPack> p = NewVideoRtpPack(packerEnv_, std::move(dest), cfg, std::move(report));
    if (!p) return p.error();
    slot->video = p->Packer;
    slot->packer = std::move(p->Packer);
    first = p->Timings;
  }
  return slot;
}

void Mixer::VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) {
  const auto i = static_cast<size_t>(t);
  if (i >= kVideoTypes) return;
  table_.ForEachIn(i, [&](const Slot& s) { s.video->VideoInput(frame, ts); });
}

void Mixer::AudioInput(std::span<const uint8_t> frame, TimestampUs ts) {
  table_.ForEachIn(kAudioSlot, [&](const Slot& s) { s.audio->AudioInput(frame, ts); });
}

Error Mixer::update() {
  MutexLock serial(updateMu_);
  Result<AudioAttr> audio = AudioConfig(cfg_);
  if (!audio) return audio.error();
  Result<VideoAttr> video = VideoConfig(cfg_);
  if (!video) return video.error();

  bool streamsChanged;
  bool audioChanged;
  {
    MutexLock lock(mu_);
    streamsChanged = video->Streams != videoCfg_.Streams;
    audioChanged = *audio != audioCfg_;
    // In force before the packers are visited: a packer created from here on
    // starts from the new records, one created before is visited below.
    audioCfg_ = *audio;
    videoCfg_ = *video;
  }

  bool updated = false;
  if (streamsChanged) {
    for (size_t i = 0; i < kVideoTypes && i < video->Streams.size(); ++i) {
      table_.ForEachIn(i, [&](const Slot& s) {
        if (Error e = s.packer->Update(Value(video->Streams[i]))) {
          log_.Warnf("rtp mixer video update: %s", e);
        } else {
          updated = true;
        }
      });
    }
  }
  if (audioChanged || updated) {
    table_.ForEachIn(kAudioSlot, [&](const Slot& s) {
      if (Error e = s.packer->Update(Value(*audio))) log_.Warnf("rtp audio video update: %s", e);
      updated = true;
    });
  }
  if (updated) log_.Infof("update rtp mixer");
  return {};
}

}  // namespace

std::shared_ptr<streamd::RtpMixer> NewMixer(const streamd::MixerEnv& env, const AudioAttr& audio,
                                            const VideoAttr& video) {
  auto m = std::make_shared<Mixer>(env, audio, video);
  m->Begin(m);
  return m;
}

}  // namespace hovar::rtp
