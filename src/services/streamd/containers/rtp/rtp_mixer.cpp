#include "services/streamd/containers/rtp/rtp_mixer.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "interfaces/readers.h"
#include "interfaces/subscribers.h"
#include "services/streamd/containers/rtp/rtp_packers.h"
#include "services/streamd/internal/closed_reaper.h"

namespace hovar::rtp {
namespace {

constexpr size_t kVideoTypes = 3;  // main, sub, mob
constexpr size_t kAudioSlot = static_cast<size_t>(StreamType::Snd);
constexpr size_t kSlots = kAudioSlot + 1;

// One packer and what the mixer owes the pipeline for it.
struct Slot {
  StreamType type;
  std::shared_ptr<RTPPacker> packer;
  std::shared_ptr<streamd::VideoContainer> video;  // set for the video types
  std::shared_ptr<streamd::AudioContainer> audio;  // set for the audio type
  // Guarded by the mixer's mu_.
  int started = 0;       // "StreamStart" calls that returned, not yet matched by a stop
  bool removed = false;  // the removal thread has sent the stops it owed
};

Error ErrMixerClosed() { return Error::Wrap("rtp mixer", ErrCanceled); }

struct Joined {
  std::shared_ptr<Slot> slot;
  RTSPTimings timings;
};

class Mixer final : public RTPMixer {
 public:
  Mixer(Components* c, const AudioAttr& audio, const VideoAttr& video)
      : c_(c), audioCfg_(audio), videoCfg_(video) {}

  ~Mixer() override { Close(); }

  void Begin(std::weak_ptr<Mixer> self) {
    auto handler = [self]() -> Error {
      auto m = self.lock();
      return m ? m->update() : Error{};
    };
    c_->Cfg->SetHandler("videod", handler);
    c_->Cfg->SetHandler("audiod", handler);
    remover_ =
        StartThread("rtp-remove", [this] { reaper_.Run([this](const auto& s) { Remove(*s); }); });
  }

  Result<Value> AddSubscribers(const Args& args) override;
  void VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) override;
  void AudioInput(std::span<const uint8_t> frame, TimestampUs ts) override;
  void Close() override;

 private:
  Result<Joined> Join(StreamType t, std::shared_ptr<Subscribers> dest);
  Result<Joined> NewSlot(StreamType t, std::shared_ptr<Subscribers> dest);
  std::shared_ptr<Slot> RunningLocked(size_t i) const;
  void StartStream(Slot& s);
  void StopStream(StreamType t);
  Error update();
  void Remove(Slot& s);

  Components* const c_;

  std::mutex closeMu_;   // serialises Close
  std::thread remover_;  // guarded by closeMu_ once started

  // Held for a whole change, so that of two changes arriving together the
  // later one reads the sections last and its records stay in force.
  std::mutex updateMu_;

  // Lock order: mu_, then the reaper's.
  mutable std::mutex mu_;
  std::array<std::shared_ptr<Slot>, kSlots> slots_;  // guarded by mu_; by stream type
  AudioAttr audioCfg_;                               // guarded by mu_
  VideoAttr videoCfg_;                               // guarded by mu_
  bool closing_ = false;                             // guarded by mu_

  streamd::ClosedReaper<std::shared_ptr<Slot>> reaper_;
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
  c_->Log->Infof("add new rtsp subscriber: %s %s", type, key);
  if (joined->slot->video) StartStream(*joined->slot);
  return Value(joined->timings);
}

// The running packer of the type, or a new one. A packer that has closed but
// is not yet removed is not reused: it would never write again, and the
// client that joined it would wait for packets for ever.
Result<Joined> Mixer::Join(StreamType t, std::shared_ptr<Subscribers> dest) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return ErrMixerClosed();
    if (auto s = RunningLocked(static_cast<size_t>(t)))
      return Joined{s, s->packer->CurrentTimings()};
  }
  return NewSlot(t, std::move(dest));
}

Result<Joined> Mixer::NewSlot(StreamType t, std::shared_ptr<Subscribers> dest) {
  const auto i = static_cast<size_t>(t);
  auto slot = std::make_shared<Slot>();
  slot->type = t;
  RTSPTimings first;
  // The packer is built outside the lock: it asks the destination set for its
  // transport. Should another call enter a packer meanwhile, that one wins.
  if (i == kAudioSlot) {
    AudioAttr cfg;
    {
      std::lock_guard lock(mu_);
      cfg = audioCfg_;
    }
    AudioPack p = NewAudioRTPPack(*c_, std::move(dest), cfg, AudioPayloadType(cfg.Codec));
    slot->audio = p.Packer;
    slot->packer = std::move(p.Packer);
    first = p.Timings;
  } else {
    FullStreamObj cfg;
    {
      std::lock_guard lock(mu_);
      if (i >= videoCfg_.Streams.size()) return Error::Wrap("streamType", ErrNotFound);
      cfg = videoCfg_.Streams[i];
    }
    // The packer itself announces 640 by 480 on a board of platform code 0.
    Result<VideoPack> p = NewVideoRTPPack(*c_, std::move(dest), cfg);
    if (!p) return p.error();
    slot->video = p->Packer;
    slot->packer = std::move(p->Packer);
    first = p->Timings;
  }

  std::lock_guard lock(mu_);
  if (closing_) return ErrMixerClosed();
  if (auto s = RunningLocked(i)) return Joined{s, s->packer->CurrentTimings()};
  // Started under mu_ before Close can set closing_, so Close's drain waits
  // for this waiter.
  try {
    reaper_.Start(slot, "rtp-wait-" + String(t),
                  [](const std::shared_ptr<Slot>& s) { s->packer->Wait(); });
  } catch (const std::system_error& e) {
    return Error::New(Sprintf("rtp mixer: no waiter for %s: %s", t, e.what()));
  }
  // A closed packer replaced here still has its waiter, which hands it to
  // the removal thread for its stops.
  slots_[i] = slot;
  return Joined{slot, first};
}

std::shared_ptr<Slot> Mixer::RunningLocked(size_t i) const {
  const std::shared_ptr<Slot>& s = slots_[i];
  return s && !s->packer->Closed() ? s : nullptr;
}

void Mixer::StartStream(Slot& s) {
  Result<Value> r = c_->ZBus->Call("streamd", "video", "StreamStart", s.type);
  if (!r) c_->Log->Errorf("%v", r.error());
  // The pipeline counts a start even when starting the encoder fails, so that
  // start is owed a stop too. A bare "not found" comes from the bus: nobody
  // took the call, nothing was counted and no stop is owed.
  if (!r && r.error() == ErrNotFound) return;
  bool removed;
  {
    std::lock_guard lock(mu_);
    removed = s.removed;
    if (!removed) ++s.started;
  }
  // The packer went while this start was on its way. Its stop must follow
  // the start: a stop that overtook it would find nothing to count down.
  if (removed) StopStream(s.type);
}

void Mixer::StopStream(StreamType t) {
  Result<Value> r = c_->ZBus->Call("streamd", "video", "StreamStop", t);
  if (!r) c_->Log->Errorf("%v", r.error());
}

void Mixer::VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) {
  const auto i = static_cast<size_t>(t);
  if (i >= kVideoTypes) return;
  std::shared_ptr<streamd::VideoContainer> p;
  {
    std::lock_guard lock(mu_);
    if (slots_[i]) p = slots_[i]->video;
  }
  if (p) p->VideoInput(frame, ts);
}

void Mixer::AudioInput(std::span<const uint8_t> frame, TimestampUs ts) {
  std::shared_ptr<streamd::AudioContainer> p;
  {
    std::lock_guard lock(mu_);
    if (slots_[kAudioSlot]) p = slots_[kAudioSlot]->audio;
  }
  if (p) p->AudioInput(frame, ts);
}

Error Mixer::update() {
  std::lock_guard serial(updateMu_);
  Result<AudioAttr> audio = AudioConfig(*c_->Cfg);
  if (!audio) return audio.error();
  Result<VideoAttr> video = VideoConfig(*c_->Cfg);
  if (!video) return video.error();

  bool streamsChanged;
  bool audioChanged;
  std::array<std::shared_ptr<Slot>, kSlots> slots;
  {
    std::lock_guard lock(mu_);
    streamsChanged = video->Streams != videoCfg_.Streams;
    audioChanged = *audio != audioCfg_;
    // In force before the packers are visited: a packer created from here on
    // starts from the new records, one created before is visited below.
    audioCfg_ = *audio;
    videoCfg_ = *video;
    slots = slots_;
  }

  bool updated = false;
  if (streamsChanged) {
    for (size_t i = 0; i < kVideoTypes && i < video->Streams.size(); ++i) {
      if (!slots[i]) continue;
      if (Error e = slots[i]->packer->Update(Value(video->Streams[i]))) {
        c_->Log->Warnf("rtp mixer video update: %s", e);
      } else {
        updated = true;
      }
    }
  }
  if (const auto& a = slots[kAudioSlot]; a && (audioChanged || updated)) {
    if (Error e = a->packer->Update(Value(*audio))) c_->Log->Warnf("rtp audio video update: %s", e);
    updated = true;
  }
  if (updated) c_->Log->Infof("update rtp mixer");
  return {};
}

void Mixer::Remove(Slot& s) {
  c_->Log->Infof("remove %s", s.type);
  int stops;
  {
    std::lock_guard lock(mu_);
    auto& entry = slots_[static_cast<size_t>(s.type)];
    if (entry.get() == &s) entry.reset();
    s.removed = true;
    stops = std::exchange(s.started, 0);
  }
  for (int k = 0; k < stops; ++k) StopStream(s.type);
}

void Mixer::Close() {
  std::lock_guard serial(closeMu_);
  std::array<std::shared_ptr<Slot>, kSlots> slots;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    slots = slots_;
  }
  reaper_.Drain();
  // Every waiter returns: a packer not in the table has closed already.
  for (const auto& s : slots) {
    if (s) s->packer->Close();
  }
  if (remover_.joinable()) remover_.join();
}

}  // namespace

std::shared_ptr<RTPMixer> RTPMixer::New(Components* c, const AudioAttr& audio,
                                        const VideoAttr& video) {
  auto m = std::make_shared<Mixer>(c, audio, video);
  m->Begin(m);
  return m;
}

}  // namespace hovar::rtp
