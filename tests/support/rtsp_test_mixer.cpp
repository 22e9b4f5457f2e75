/*
 * Answers RTP subscription calls on the bus and feeds looping frames through RTP packers, one
 * thread per feed. The first call for a stream type builds a packer that writes through a Tap to
 * the caller's subscribers; later calls join that feed and get its current position from the Tap.
 * A failed write marks the Tap closed, which ends the feed's loop and lets the next call start a
 * fresh one. Counts, feeds and the stop flag share one mutex, which is released before the change
 * callback runs and before frames enter a packer.
 */
#include "rtsp_test_mixer.h"

#include <atomic>
#include <optional>

#include "interfaces/bus_commands.h"
#include "interfaces/subscribers.h"
#include "services/streamd/containers/rtp/rtp_packers.h"

namespace hovar::rtsp::testing {
namespace {

// Passes every batch on to the RTSP server's set and remembers where the
// stream stands, which is what the mixer answers a joining client.
class Tap final : public Subscribers {
 public:
  explicit Tap(std::shared_ptr<Subscribers> dest) : dest_(std::move(dest)) {}

  bool IsTCP() override { return dest_->IsTCP(); }
  bool IsUDP() override { return dest_->IsUDP(); }
  bool CutForUDP() override { return dest_->CutForUDP(); }
  Result<size_t> Write(std::span<const uint8_t> packet) override {
    std::span<const uint8_t> one[] = {packet};
    return WriteBatch(one, true);
  }
  Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> packets,
                            bool keyFrame) override {
    // Recorded before the batch goes out, as a packer publishes its
    // position: a client added before reading it gets this batch or a later
    // number.
    if (!packets.empty() && packets.back().size() >= 8) {
      // An RTP header holds the sequence number in bytes 2 and 3 and the timestamp in bytes 4 to
      // 7, both big-endian.
      const uint8_t* p = packets.back().data();
      uint64_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
      uint64_t ts = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
      // One atomic word holds both, so a reader never pairs one batch's number with another's
      // timestamp. Sequence 0x1234 with timestamp 0x10 is stored as 0x8000123400000010.
      position_ = kValid | seq << 32 | ts;
    }
    Result<size_t> r = dest_->WriteBatch(packets, keyFrame);
    // Never reset: after one failed write this tap's feed is finished, even if a later write would
    // succeed.
    if (!r.ok()) closed_ = true;
    return r;
  }

  bool Closed() const { return closed_; }
  // The next packet's sequence number and the last timestamp sent.
  std::optional<RTSPTimings> Next() const {
    uint64_t p = position_;
    // The top bit tells "nothing sent yet" from a real sequence 0 at timestamp 0.
    if (!(p & kValid)) return std::nullopt;
    // The cast drops the marker bit and wraps the number: after 65535 comes 0.
    return RTSPTimings{static_cast<uint16_t>((p >> 32) + 1), static_cast<uint32_t>(p)};
  }

 private:
  static constexpr uint64_t kValid = uint64_t{1} << 63;
  const std::shared_ptr<Subscribers> dest_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> position_{0};
};

}  // namespace

// One packer with its tap; either video or audio is set, and FeedLoop picks the input by which.
struct FakeMixer::Feed {
  std::shared_ptr<Tap> tap;
  std::shared_ptr<streamd::VideoContainer> video;
  std::shared_ptr<streamd::AudioContainer> audio;
  RTSPTimings first;
  int starts = 0;  // guarded by the mixer's mu_
};

FakeMixer::FakeMixer(Components& c, std::map<StreamType, FrameSource> sources, VideoAttr video,
                     AudioAttr audio)
    : c_(c), sources_(std::move(sources)), video_(std::move(video)), audio_(std::move(audio)) {
  Error e = c_.ZBus->Register(kStreamdRtp, [this](const Args& args) { return Subscribe(args); });
  if (e) c_.Log->Errorf("fake mixer: %v", e);
}

FakeMixer::~FakeMixer() {
  // Feed threads use this object's members, so they are joined before those are destroyed.
  Shutdown();
  (void)c_.ZBus->Unregister(kStreamdRtp);
}

void FakeMixer::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out under the lock but joined without it, since a feed thread needs mu_ to finish.
    // Subscribe tests stopping_ under the same lock, so no thread is added after the swap, and a
    // second Shutdown finds nothing to join.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

int FakeMixer::Calls(StreamType t) {
  std::lock_guard lock(mu_);
  return calls_[t];
}

int FakeMixer::Running(StreamType t) {
  std::lock_guard lock(mu_);
  return running_[t];
}

int FakeMixer::Packers(StreamType t) {
  std::lock_guard lock(mu_);
  return packers_[t];
}

void FakeMixer::SetAnswerDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

void FakeMixer::OnChange(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(fn);
}

void FakeMixer::Changed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // Copied so that the callback may itself call Calls or Running, which lock mu_.
    fn = onChange_;
  }
  if (fn) fn();
}

Result<Value> FakeMixer::Subscribe(const Args& args) {
  auto unpacked = UnpackArgs<std::string, StreamType, std::shared_ptr<Subscribers>>(
      args, {"session", "streamType", "subscriber"});
  if (!unpacked.ok()) return unpacked.error();
  auto [key, type, dest] = *unpacked;

  std::unique_lock lock(mu_);
  if (delay_.count() > 0) {
    auto d = delay_;
    // Sleeping without the lock lets other calls overlap this one; stopping_ is tested only
    // afterwards, so a Shutdown during the delay still counts.
    lock.unlock();
    std::this_thread::sleep_for(d);
    lock.lock();
  }
  if (stopping_) return ErrNotFound;
  // Counted before the source lookup, so a call for a type without a source counts too.
  ++calls_[type];
  if (auto it = feeds_.find(type); it != feeds_.end() && !it->second->tap->Closed()) {
    ++it->second->starts;
    ++running_[type];
    // Until the first batch has gone out, the packer's initial timings are the answer. This call's
    // dest is not attached: packets keep going to the one the tap was made with.
    RTSPTimings t = it->second->tap->Next().value_or(it->second->first);
    lock.unlock();
    Changed();
    return Value(t);
  }
  auto src = sources_.find(type);
  if (src == sources_.end()) return ErrNotFound;

  // The lock is held from the feed lookup until the new feed is stored, so racing calls for one
  // type make one packer between them.
  auto feed = std::make_shared<Feed>();
  feed->tap = std::make_shared<Tap>(dest);
  const rtp::PackerEnv env{*c_.Log, c_.Utils ? c_.Utils->PlatformIs() : rtp::kUnknownPlatform};
  if (type == StreamType::Snd) {
    rtp::AudioPack p =
        rtp::NewAudioRtpPack(env, feed->tap, audio_, rtp::AudioPayloadType(audio_.Codec));
    feed->audio = p.Packer;
    feed->first = p.Timings;
  } else {
    Result<rtp::VideoPack> p =
        rtp::NewVideoRtpPack(env, feed->tap, video_.Streams.at(static_cast<uint8_t>(type)));
    if (!p.ok()) return p.error();
    feed->video = p->Packer;
    feed->first = p->Timings;
  }
  feed->starts = 1;
  ++running_[type];
  ++packers_[type];
  // May replace a closed feed whose thread has not yet cleaned up.
  feeds_[type] = feed;
  threads_.emplace_back([this, type, feed] { FeedLoop(type, feed); });
  RTSPTimings t = feed->first;
  lock.unlock();
  Changed();
  return Value(t);
}

void FakeMixer::FeedLoop(StreamType type, std::shared_ptr<Feed> feed) {
  const FrameSource& src = sources_.at(type);
  auto next = std::chrono::steady_clock::now();
  TimestampUs ts = 1'000'000;
  for (size_t i = 0;; ++i) {
    {
      std::unique_lock lock(mu_);
      // True means stopping, false means the frame is due. Stopping skips the cleanup below, so
      // Running keeps its value after Shutdown.
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    // Wraps round: with 3 frames, i = 4 picks frame 1. The source must have at least one frame.
    const Frame& f = src.frames[i % src.frames.size()];
    if (feed->video) {
      feed->video->VideoInput(f, ts);
    } else {
      feed->audio->AudioInput(f, ts);
    }
    if (feed->tap->Closed()) break;
    // Counted from the previous due time, not from now, so a slow frame does not shift the later
    // ones. At 40000 us, ts runs 1000000, 1040000, 1080000.
    next += src.interval;
    ts += static_cast<TimestampUs>(src.interval.count());
  }
  {
    std::lock_guard lock(mu_);
    // Takes back every call this feed served: after three, Running drops by 3.
    running_[type] -= feed->starts;
    feed->starts = 0;
    // Compared by pointer, so a newer feed already stored for the type is left in place.
    if (auto it = feeds_.find(type); it != feeds_.end() && it->second == feed) feeds_.erase(it);
  }
  Changed();
}

}  // namespace hovar::rtsp::testing
