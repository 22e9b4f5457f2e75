#include "services/streamd/containers/mp4/mp4_mixer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "interfaces/readers.h"
#include "services/streamd/containers/mp4/mp4_packer.h"
#include "services/streamd/internal/closed_reaper.h"

namespace hovar::streamd::mp4 {

// --- notice queue ---------------------------------------------------------------

NoticeQueue::NoticeQueue() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NoticeQueue::~NoticeQueue() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void NoticeQueue::Signal() {
  std::lock_guard lock(mu_);
  if (pending_) return;
  pending_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

bool NoticeQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (!pending_) return false;
  pending_ = false;
  if (wakeFd_ >= 0) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
  }
  return true;
}

bool NoticeQueue::Wait(const Context& ctx) {
  return WaitFor(ctx, std::chrono::steady_clock::duration::max());
}

bool NoticeQueue::WaitFor(const Context& ctx, std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  // Without descriptors (none could be made) a short poll still notices both.
  constexpr auto kFallbackSlice = std::chrono::milliseconds(50);
  const int ctxFd = ctx.Fd();
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (TryTake()) return true;
    if (ctx.Done()) return false;
    const Clock::duration left = timeout - (Clock::now() - start);
    if (left <= Clock::duration::zero()) return false;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    if (wakeFd_ < 0 || ctxFd < 0) wait = std::min(wait, kFallbackSlice);
    constexpr int kNoLimit = -1;
    const int ms =
        wait > std::chrono::milliseconds(INT32_MAX) ? kNoLimit : static_cast<int>(wait.count());
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {ctxFd, POLLIN, 0}};
    if (::poll(fds, 2, ms) < 0 && errno != EINTR) ctx.Wait(kFallbackSlice);
  }
}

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

// The writer a bus caller handed over: live view passes its WebMp4 writer as
// such, everyone else a plain Writer.
std::shared_ptr<Writer> WriterOf(const Value& v) {
  if (const auto* w = v.As<std::shared_ptr<Writer>>()) return *w;
  if (const auto* w = v.As<std::shared_ptr<WebMp4>>()) return *w;
  return nullptr;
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

// One subscribed writer and its packer.
struct Subscription {
  size_t slot = 0;
  std::string key;
  std::shared_ptr<Packer> packer;
  bool stopOwed = false;  // its "StreamStart" reached the pipeline
};

using PackerList = std::vector<std::shared_ptr<Packer>>;

class Mixer final : public Mp4Mixer {
 public:
  Mixer(Components* c, const AudioAttr& audio, const VideoAttr& video)
      : c_(c), audioCfg_(audio), videoCfg_(video) {
    for (auto& s : live_) s = std::make_shared<const PackerList>();
    all_ = std::make_shared<const PackerList>();
  }

  ~Mixer() override { Close(); }

  void Begin(const std::weak_ptr<Mixer>& self) {
    auto handler = [self]() -> Error {
      auto m = self.lock();
      return m ? m->update() : Error{};
    };
    c_->Cfg->SetHandler("videod", handler);
    c_->Cfg->SetHandler("audiod", handler);
    remover_ =
        StartThread("mp4-remove", [this] { reaper_.Run([this](const auto& s) { Remove(s); }); });
  }

  Result<Value> AddSubscribers(const Args& args) override;
  Result<Value> Notice(const Args& args) override;
  Result<Value> DelNotice(const Args& args) override;
  void VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) override;
  void AudioInput(std::span<const uint8_t> frame, TimestampUs ts) override;
  void Close() override;

 private:
  using Table = std::map<std::string, std::shared_ptr<Subscription>>;

  Error Subscribe(const std::shared_ptr<Subscription>& s);
  void RebuildLocked();
  void StopStream(StreamType t);
  Error update();
  void Remove(const std::shared_ptr<Subscription>& s);

  Components* const c_;

  std::mutex closeMu_;   // serialises Close
  std::thread remover_;  // guarded by closeMu_ once started

  // Held for a whole change, so that of two changes arriving together the
  // later one reads the sections last and its records stay in force.
  std::mutex updateMu_;

  // Lock order: mu_, then the reaper's.
  mutable std::shared_mutex mu_;
  std::array<Table, kTypes.size()> streams_;                           // guarded by mu_
  std::array<std::shared_ptr<const PackerList>, kTypes.size()> live_;  // guarded by mu_
  std::shared_ptr<const PackerList> all_;                              // guarded by mu_
  std::map<std::string, std::shared_ptr<NoticeQueue>> notice_;         // guarded by mu_
  AudioAttr audioCfg_;                                                 // guarded by mu_
  VideoAttr videoCfg_;                                                 // guarded by mu_
  bool closing_ = false;                                               // guarded by mu_

  streamd::ClosedReaper<std::shared_ptr<Subscription>> reaper_;
};

Result<Value> Mixer::AddSubscribers(const Args& args) {
  if (args.size() != 3) return ErrNotAllArguments;
  const auto* key = args[0].As<std::string>();
  if (!key) return Error::Wrap("session", ErrIncorrectDataType);
  const auto* type = args[1].As<StreamType>();
  if (!type) return Error::Wrap("streamType", ErrIncorrectDataType);
  std::shared_ptr<Writer> writer = WriterOf(args[2]);
  if (!writer) return Error::Wrap("subscriber", ErrIncorrectDataType);
  const std::optional<size_t> slot = SlotOf(*type);
  if (!slot) return Error::Wrap("stream", ErrNotFound);

  bool replacing;
  {
    std::shared_lock lock(mu_);
    if (closing_) return Error::Wrap("mp4 mixer", ErrCanceled);
    replacing = streams_[*slot].contains(*key);
  }
  if (replacing) c_->Log->Debugf("update subscriber: %s %s", *type, *key);
  c_->Log->Infof("add new subscriber: %s %s", *type, *key);

  auto s = std::make_shared<Subscription>();
  s->slot = *slot;
  s->key = *key;
  // The start goes out before the packer exists, so the packer's stop, on
  // whatever path it comes, always follows its start.
  Result<Value> started = c_->ZBus->Call("streamd", "video", "StreamStart", *type);
  if (!started) c_->Log->Errorf("stream %v error: %s", *type, started.error());
  // A bare "not found" comes from the bus: nobody took the call and nothing
  // was counted. The pipeline counts every other start, failed ones too.
  s->stopOwed = started.ok() || !(started.error() == ErrNotFound);

  {
    std::unique_lock lock(mu_);
    s->packer =
        std::make_shared<Packer>(std::move(writer), StreamAt(videoCfg_, BaseOf(*slot)), audioCfg_);
    if (Error err = Subscribe(s)) {
      lock.unlock();
      if (s->stopOwed) StopStream(*type);
      return err;
    }
  }
  return Value();
}

// Enters s under its key and starts its waiter; a subscriber it replaces is
// closed, and its waiter hands it to the removal thread. Needs mu_ held.
Error Mixer::Subscribe(const std::shared_ptr<Subscription>& s) {
  if (closing_) return Error::Wrap("mp4 mixer", ErrCanceled);
  // The waiter hands s to the removal thread once its packer closes (its
  // writer failed, it was replaced, or the mixer closes).
  try {
    reaper_.Start(s, Sprintf("mp4-wait-%d", kTypes[s->slot]),
                  [](const std::shared_ptr<Subscription>& sub) { sub->packer->Wait(); });
  } catch (const std::system_error& e) {
    return Errorf("mp4 mixer: no waiter for %s: %s", kTypes[s->slot], e.what());
  }
  std::shared_ptr<Subscription>& entry = streams_[s->slot][s->key];
  std::shared_ptr<Subscription> old = std::exchange(entry, s);
  RebuildLocked();
  // Closing never blocks: the packer's lock, which a hanging writer may hold,
  // is not taken.
  if (old) old->packer->Close();
  return {};
}

// The lists the frame inputs read: replaced whole, never changed in place, so
// a reader keeps a consistent one without holding the lock.
void Mixer::RebuildLocked() {
  PackerList all;
  for (size_t i = 0; i < kTypes.size(); ++i) {
    PackerList one;
    for (const auto& [key, s] : streams_[i]) one.push_back(s->packer);
    all.insert(all.end(), one.begin(), one.end());
    live_[i] = std::make_shared<const PackerList>(std::move(one));
  }
  all_ = std::make_shared<const PackerList>(std::move(all));
}

Result<Value> Mixer::Notice(const Args& args) {
  if (args.size() != 2) return ErrNotAllArguments;
  const auto* name = args[0].As<std::string>();
  if (!name) return Error::Wrap("session", ErrIncorrectDataType);
  const auto* queue = args[1].As<std::shared_ptr<NoticeQueue>>();
  if (!queue || !*queue) return Error::Wrap("chan", ErrIncorrectDataType);
  std::unique_lock lock(mu_);
  notice_[*name] = *queue;
  return Value();
}

Result<Value> Mixer::DelNotice(const Args& args) {
  if (args.size() != 1) return ErrNotAllArguments;
  const auto* name = args[0].As<std::string>();
  if (!name) return Error::Wrap("session", ErrIncorrectDataType);
  std::unique_lock lock(mu_);
  notice_.erase(*name);
  return Value();
}

void Mixer::VideoInput(StreamType t, std::span<const uint8_t> frame, TimestampUs ts) {
  const std::optional<size_t> slot = SlotOf(t);
  if (!slot) return;
  std::shared_ptr<const PackerList> packers;
  {
    std::shared_lock lock(mu_);
    packers = live_[*slot];
  }
  for (const auto& p : *packers) p->VideoInput(frame, ts);
}

void Mixer::AudioInput(std::span<const uint8_t> frame, TimestampUs ts) {
  std::shared_ptr<const PackerList> packers;
  {
    std::shared_lock lock(mu_);
    packers = all_;
  }
  for (const auto& p : *packers) p->AudioInput(frame, ts);
}

Error Mixer::update() {
  std::lock_guard serial(updateMu_);
  Result<AudioAttr> audio = AudioConfig(*c_->Cfg);
  if (!audio) return audio.error();
  Result<VideoAttr> video = VideoConfig(*c_->Cfg);
  if (!video) return video.error();

  std::vector<std::pair<std::shared_ptr<Packer>, AVConfigs>> visits;
  std::vector<std::pair<std::string, std::shared_ptr<NoticeQueue>>> notices;
  bool updated = false;
  {
    std::unique_lock lock(mu_);
    std::array<bool, kStreams> changed{};
    const bool audioChanged = AudioChanged(audioCfg_, *audio);
    for (size_t i = 0; i < kStreams; ++i) {
      changed[i] = audioChanged || StreamChanged(videoCfg_, *video, i);
      updated = updated || changed[i];
    }
    for (size_t slot = 0; slot < kTypes.size(); ++slot) {
      if (!changed[BaseOf(slot)]) continue;
      const AVConfigs cfg{*audio, StreamAt(*video, BaseOf(slot))};
      for (const auto& [key, s] : streams_[slot]) visits.emplace_back(s->packer, cfg);
    }
    // In force before the packers are visited: a packer created from here on
    // starts from the new records, one created before is visited below.
    audioCfg_ = *audio;
    videoCfg_ = *video;
    notices.assign(notice_.begin(), notice_.end());
  }

  for (const auto& [packer, cfg] : visits) (void)packer->Update(Value(cfg));
  if (updated) c_->Log->Infof("update mp4 mixer");
  // Signalled with no lock held: an owner that answers by subscribing again
  // takes the mixer's lock.
  for (const auto& [name, queue] : notices) {
    c_->Log->Infof("notice %s", name);
    queue->Signal();
  }
  return {};
}

void Mixer::Remove(const std::shared_ptr<Subscription>& s) {
  {
    std::unique_lock lock(mu_);
    Table& table = streams_[s->slot];
    // By identity: the key may belong to a newer subscriber by now.
    if (auto it = table.find(s->key); it != table.end() && it->second == s) {
      table.erase(it);
      RebuildLocked();
    }
  }
  if (s->stopOwed) StopStream(kTypes[s->slot]);
  c_->Log->Infof("remove %s %s", kTypes[s->slot], s->key);
}

void Mixer::StopStream(StreamType t) {
  Result<Value> r = c_->ZBus->Call("streamd", "video", "StreamStop", t);
  if (!r) c_->Log->Errorf("%v", r.error());
}

void Mixer::Close() {
  std::lock_guard serial(closeMu_);
  std::vector<std::shared_ptr<Packer>> packers;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    packers = *all_;
  }
  reaper_.Drain();
  // Every waiter returns: a subscriber not in the table has closed already.
  for (const auto& p : packers) p->Close();
  if (remover_.joinable()) remover_.join();
}

}  // namespace

std::shared_ptr<Mp4Mixer> Mp4Mixer::New(Components* c, const AudioAttr& audio,
                                        const VideoAttr& video) {
  auto m = std::make_shared<Mixer>(c, audio, video);
  m->Begin(m);
  return m;
}

}  // namespace hovar::streamd::mp4
