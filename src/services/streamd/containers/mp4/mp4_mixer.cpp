#include "services/streamd/containers/mp4/mp4_mixer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/media_exchange.h"
#include "interfaces/readers.h"
#include "interfaces/thread_annotations.h"
#include "services/streamd/containers/mp4/mp4_packer.h"
#include "services/streamd/internal/mixer_core.h"

namespace hovar::streamd::mp4 {

// --- mixer ----------------------------------------------------------------------

namespace {

// The stream types served, in slot order; each takes its settings from the
// stream at slot % 3 of the video record (companions from their stream).
constexpr std::array<StreamType, 6> kTypes = {StreamType::Main,    StreamType::Sub,
                                              StreamType::Mob,     StreamType::MainH264,
                                              StreamType::SubH264, StreamType::MobH264};
constexpr size_t kStreams = 3;

std::optional<size_t> SlotOf(StreamType t) {
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (kTypes[i] == t) return i;
  }
  return std::nullopt;
}

size_t BaseOf(size_t slot) { return slot % kStreams; }

FullStreamObj StreamAt(const VideoAttr& v, size_t i) {
  return i < v.Streams.size() ? v.Streams[i] : FullStreamObj{};
}

struct Subscriber {
  std::shared_ptr<Writer> writer;
  Tracks tracks = Tracks::kAsConfigured;
};

// The writer a bus caller handed over, and what it takes: live view's writer
// is a WebMp4 and takes pictures only, every other writer what the settings
// say. A typed call hands every writer over as a Writer, so its type decides.
Subscriber SubscriberOf(const Value& v) {
  std::shared_ptr<Writer> writer;
  if (const auto* w = v.As<std::shared_ptr<Writer>>()) writer = *w;
  if (const auto* w = v.As<std::shared_ptr<WebMp4>>()) writer = *w;
  if (std::dynamic_pointer_cast<WebMp4>(writer)) return {writer, Tracks::kPicturesOnly};
  return {writer};
}

// The fields a packer is built from: sound on/off, clock and sample entry.
// The codec is among them although the sections' own change rule leaves it
// out: a packer kept on the old codec would label new audio with the old
// sample entry.
bool AudioChanged(const AudioAttr& a, const AudioAttr& b) {
  return a.Enabled != b.Enabled || a.ClockRate != b.ClockRate || a.Codec != b.Codec;
}

// Bitrate, codec, rate control, crop and regions of interest do not reach the
// boxes; these do.
bool StreamChanged(const VideoAttr& oldV, const VideoAttr& newV, size_t i) {
  const StreamObj& a = StreamAt(oldV, i).StreamAttr;
  const StreamObj& b = StreamAt(newV, i).StreamAttr;
  return a.Fps != b.Fps || a.Enabled != b.Enabled || a.Audio != b.Audio ||
         oldV.Common.Rotation != newV.Common.Rotation || a.Profile != b.Profile ||
         a.Height != b.Height || a.Width != b.Width;
}

// One subscribed writer and its packer, in the slot of its stream type under
// the subscriber's key.
struct Subscription : Member {
  Subscription(size_t slot, std::string key) : Member(slot, kTypes[slot], std::move(key)) {}

  std::shared_ptr<Packer> packer;  // set before the subscription is entered, constant after
};

using Table = PackerTable<Subscription>;

// The packers of a slot's members, which the list keeps alive.
std::vector<Packer*> PackersOf(const Table::List& members) {
  std::vector<Packer*> out;
  out.reserve(members.size());
  for (const auto& s : members) out.push_back(s->packer.get());
  return out;
}

class Mixer final : public Mp4Mixer {
 public:
  Mixer(const MixerEnv& env, const AudioAttr& audio, const VideoAttr& video)
      : log_(env.log),
        cfg_(env.cfg),
        table_(kTypes.size(), "mp4", env.log, env.encoders, env.encoderLinger),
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
  Result<Value> Notice(const Args& args) override;
  Result<Value> DelNotice(const Args& args) override;
  void VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) override;
  void AudioInput(std::span<const uint8_t> frame, TimestampUs ts) override;
  void Close() override { table_.Close(); }

 private:
  Error update();

  // Constant after construction.
  Logger& log_;
  Config& cfg_;

  Table table_;

  // Held for a whole change, so that of two changes arriving together the
  // later one reads the sections last and its records stay in force.
  Mutex updateMu_;

  // Lock order: mu_, then the table's.
  // Constant after construction: one packing per slot, which every packer
  // of the slot shares, so that a picture is parsed and its mdat made once.
  std::array<std::shared_ptr<Packing>, kTypes.size()> packings_ = [] {
    std::array<std::shared_ptr<Packing>, kTypes.size()> a;
    for (auto& p : a) p = std::make_shared<Packing>();
    return a;
  }();

  Mutex mu_;
  std::map<std::string, std::shared_ptr<NoticeQueue>> notice_ GUARDED_BY(mu_);
  AudioAttr audioCfg_ GUARDED_BY(mu_);
  VideoAttr videoCfg_ GUARDED_BY(mu_);
};

Result<Value> Mixer::AddSubscribers(const Args& args) {
  if (args.size() != 3) return ErrNotAllArguments;
  const auto* key = args[0].As<std::string>();
  if (!key) return Error::Wrap("session", ErrIncorrectDataType);
  const auto* type = args[1].As<StreamType>();
  if (!type) return Error::Wrap("streamType", ErrIncorrectDataType);
  Subscriber sub = SubscriberOf(args[2]);
  if (!sub.writer) return Error::Wrap("subscriber", ErrIncorrectDataType);
  const std::optional<size_t> slot = SlotOf(*type);
  if (!slot) return Error::Wrap("stream", ErrNotFound);

  auto found = table_.Find(*slot, *key);
  if (!found) return found.error();
  if (*found) log_.Debugf("update subscriber: %s %s", *type, *key);
  log_.Infof("add new subscriber: %s %s", *type, *key);

  auto s = std::make_shared<Subscription>(*slot, *key);
  {
    // Built and entered under mu_, so that a change either finds the packer
    // or was in force when it was built.
    MutexLock lock(mu_);
    s->packer =
        std::make_shared<Packer>(std::move(sub.writer), StreamAt(videoCfg_, BaseOf(*slot)),
                                 audioCfg_, table_.ReportTo(*s), packings_[*slot], sub.tracks);
    // A subscriber it replaces is closed, and removed with its stop.
    auto in = table_.Enter(s, Table::Join::kReplace);
    if (!in) return in.error();
  }
  table_.Start(*s);
  return Value();
}

Result<Value> Mixer::Notice(const Args& args) {
  if (args.size() != 2) return ErrNotAllArguments;
  const auto* name = args[0].As<std::string>();
  if (!name) return Error::Wrap("session", ErrIncorrectDataType);
  const auto* queue = args[1].As<std::shared_ptr<NoticeQueue>>();
  if (!queue || !*queue) return Error::Wrap("chan", ErrIncorrectDataType);
  MutexLock lock(mu_);
  notice_[*name] = *queue;
  return Value();
}

Result<Value> Mixer::DelNotice(const Args& args) {
  if (args.size() != 1) return ErrNotAllArguments;
  const auto* name = args[0].As<std::string>();
  if (!name) return Error::Wrap("session", ErrIncorrectDataType);
  MutexLock lock(mu_);
  notice_.erase(*name);
  return Value();
}

void Mixer::VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs) {
  const std::optional<size_t> slot = SlotOf(t);
  if (!slot) return;
  const auto members = table_.Members(*slot);
  // The encoder runs on a while after its last consumer: what that one
  // needed of the packing goes meanwhile.
  if (members->empty()) return packings_[*slot]->Release();
  packings_[*slot]->VideoInput(frame, PackersOf(*members));
}

void Mixer::AudioInput(std::span<const uint8_t> frame, TimestampUs) {
  for (size_t slot = 0; slot < kTypes.size(); ++slot) {
    const auto members = table_.Members(slot);
    if (!members->empty()) packings_[slot]->AudioInput(frame, PackersOf(*members));
  }
}

Error Mixer::update() {
  MutexLock serial(updateMu_);
  Result<AudioAttr> audio = AudioConfig(cfg_);
  if (!audio) return audio.error();
  Result<VideoAttr> video = VideoConfig(cfg_);
  if (!video) return video.error();

  std::vector<std::pair<std::shared_ptr<Packer>, AVConfigs>> visits;
  std::vector<std::pair<std::string, std::shared_ptr<NoticeQueue>>> notices;
  bool updated = false;
  {
    MutexLock lock(mu_);
    std::array<bool, kStreams> changed{};
    const bool audioChanged = AudioChanged(audioCfg_, *audio);
    for (size_t i = 0; i < kStreams; ++i) {
      changed[i] = audioChanged || StreamChanged(videoCfg_, *video, i);
      updated = updated || changed[i];
    }
    for (size_t slot = 0; slot < kTypes.size(); ++slot) {
      if (!changed[BaseOf(slot)]) continue;
      const AVConfigs cfg{*audio, StreamAt(*video, BaseOf(slot))};
      table_.ForEachIn(slot, [&](const Subscription& s) { visits.emplace_back(s.packer, cfg); });
    }
    // In force before the packers are visited: a packer created from here on
    // starts from the new records, one created before is visited below.
    audioCfg_ = *audio;
    videoCfg_ = *video;
    notices.assign(notice_.begin(), notice_.end());
  }

  for (const auto& [packer, cfg] : visits) (void)packer->Update(Value(cfg));
  if (updated) log_.Infof("update mp4 mixer");
  // Signalled with no lock held: an owner that answers by subscribing again
  // takes the mixer's lock.
  for (const auto& [name, queue] : notices) {
    log_.Infof("notice %s", name);
    queue->Signal();
  }
  return {};
}

}  // namespace

std::shared_ptr<Mp4Mixer> NewMixer(const MixerEnv& env, const AudioAttr& audio,
                                   const VideoAttr& video) {
  auto m = std::make_shared<Mixer>(env, audio, video);
  m->Begin(m);
  return m;
}

}  // namespace hovar::streamd::mp4
