#include "services/streamd/streamd.h"

#include <mutex>
#include <string>

#include "components/run/service_run.h"
#include "interfaces/bus_commands.h"
#include "interfaces/readers.h"
#include "interfaces/thread_annotations.h"
#include "services/streamd/mstar/video/raw_frame.h"
#include "services/streamd/mstar/video/sensor_modes.h"
#include "services/streamd/rtp_queue.h"
#include "services/streamd/streamd_checks.h"
#include "services/streamd/streamd_service.h"

namespace hovar::streamd {
namespace {

// A context that is already over: the sink's queue put never waits while no
// run exists.
Context EndedContext() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  return ctx;
}

// Thread-safety: safe for concurrent use. The runs, one at a time, belong to
// run_; a run's threads end before the pipeline they use is torn down,
// between runs and after Stop.
class Streamd final : public Service, public std::enable_shared_from_this<Streamd> {
 public:
  Streamd(Components* c, StreamdParts parts, AudioAttr audio, VideoAttr video)
      : c_(c),
        newAac_(parts.newAac ? std::move(parts.newAac) : aac::New),
        mp4_(parts.newMp4 ? parts.newMp4(c, audio, video) : NewMp4Mixer(c, audio, video)),
        rtp_(parts.newRtp ? parts.newRtp(c, audio, video) : NewRtpMixer(c, audio, video)),
        audioCfg_(std::move(audio)),
        videoCfg_(std::move(video)),
        runCtx_(EndedContext()),
        streamer_(std::make_shared<mstar::MstarStreamer>(c, std::move(parts.seams))),
        run_(
            c->Ctx, "streamd-restart", [this](const ServiceRun::Run& r) { RunBody(r.ctx); },
            [this] { TearDown(); }) {}

  // Registers handlers and sinks; false when a required bus command is taken.
  bool Install();

  void Start() override { run_.Start(); }

  void Stop() override {
    run_.Stop();
    TearDown();
  }

 private:
  // One run: brings the pipeline up and feeds the mixers until ctx ends;
  // the pipeline stays as far as it got until TearDown.
  void RunBody(const Context& ctx);
  void TearDown();
  Error update();
  Result<Value> ZbusMethodsHandle(const Args& args);
  void videoStream(StreamType t, std::span<const uint8_t> bytes, TimestampUs ts);
  void audioStream(std::span<const uint8_t> bytes, TimestampUs ts);
  void pullQueuedFrames(const Context& ctx);

  Components* const c_;
  const std::function<Result<std::unique_ptr<aac::Pack>>(const AudioAttr&)> newAac_;
  const std::shared_ptr<Mp4Mixer> mp4_;
  const std::shared_ptr<RtpMixer> rtp_;
  RtpQueue videoQueueRtp_;

  Mutex mu_;
  AudioAttr audioCfg_ GUARDED_BY(mu_);
  VideoAttr videoCfg_ GUARDED_BY(mu_);
  Context runCtx_ GUARDED_BY(mu_);  // the latest run's, kept after it ends

  // The audio thread's; created before and closed after each run's audio
  // thread, so it is never closed while that thread may be inside it.
  Mutex aacMu_;
  std::unique_ptr<aac::Pack> aacEnc_ GUARDED_BY(aacMu_);

  // Destroyed before the rest: its threads joined before the queue and the
  // mixers they feed go.
  const std::shared_ptr<mstar::MstarStreamer> streamer_;
  // Last: its runs end before the streamer they drive goes.
  ServiceRun run_;
};

bool Streamd::Install() {
  std::weak_ptr<Streamd> weak = weak_from_this();
  auto handler = [weak]() -> Error {
    auto self = weak.lock();
    return self ? self->update() : Error{};
  };
  Config& cfg = *c_->Cfg;
  cfg.SetHandler("videod", handler);
  // The sensor the pipeline runs decides the sizes and frame rates a stream may have.
  std::string model = c_->Utils->GetDeviceParam("SENSOR_MODEL");
  if (model.empty()) model = video::kDefaultSensorModel;
  cfg.SetChecker("videod", [model](const nlohmann::json& requested) {
    return CheckVideoConfig(requested, model);
  });
  cfg.SetHandler("audiod", handler);
  cfg.SetChecker("audiod", checkAudioConfig);

  ZBus& bus = *c_->ZBus;
  auto mp4 = mp4_;
  auto rtp = rtp_;
  if (bus.Register(kStreamdMp4, [mp4](const Args& a) { return mp4->AddSubscribers(a); }))
    return false;
  if (bus.Register(kStreamdRtp, [rtp](const Args& a) { return rtp->AddSubscribers(a); }))
    return false;
  if (bus.Register(kStreamdVideo, [weak](const Args& a) -> Result<Value> {
        auto self = weak.lock();
        if (!self) return ErrNotFound;
        return self->ZbusMethodsHandle(a);
      })) {
    return false;
  }
  if (bus.Register(kStreamdImg, video::DecodeRaw)) return false;
  if (Error e =
          bus.Register(kStreamdNotification, [mp4](const Args& a) { return mp4->Notice(a); })) {
    c_->Log->Errorf("failed to register notification: %s", e);
  }
  if (Error e = bus.Register(kStreamdDelNotification,
                             [mp4](const Args& a) { return mp4->DelNotice(a); })) {
    c_->Log->Errorf("failed to register delNotification: %s", e);
  }

  streamer_->SetVideoCallback([this](StreamType t, std::span<const uint8_t> bytes, TimestampUs ts) {
    videoStream(t, bytes, ts);
  });
  streamer_->SetAudioCallback(
      [this](std::span<const uint8_t> bytes, TimestampUs ts) { audioStream(bytes, ts); });
  return true;
}

void Streamd::RunBody(const Context& ctx) {
  c_->Log->Info("starting streamd");
  // Also ended when the bring-up fails, so the reader goes with the run.
  auto [runCtx, endRun] = Context::WithCancel(ctx);
  AudioAttr audio;
  VideoAttr video;
  {
    MutexLock lock(mu_);
    runCtx_ = runCtx;
    audio = audioCfg_;
    video = videoCfg_;
  }
  if (audio.Codec.Kind() == AudioCodec::kAac) {
    Result<std::unique_ptr<aac::Pack>> enc = newAac_(audio);
    MutexLock lock(aacMu_);
    if (enc) {
      aacEnc_ = std::move(*enc);
    } else {
      c_->Log->Error(enc.error().Text());
    }
  }
  Thread reader = StartThread("rtp-queue", [this, ctx = runCtx] { pullQueuedFrames(ctx); });
  if (Error e = streamer_->Run(runCtx, *c_, audio, video)) c_->Log->Error(e.Text());
  endRun();
  reader.join();
}

void Streamd::TearDown() {
  if (Error e = streamer_->Stop()) c_->Log->Errorf("failed to stop stream daemon: %s", e);
  {
    MutexLock lock(aacMu_);
    if (aacEnc_) {
      if (Error e = aacEnc_->Close()) c_->Log->Error(e.Text());
      aacEnc_.reset();
    }
  }
  c_->Log->Info("streamd exited");
}

Error Streamd::update() {
  c_->Log->Info("update streamd");
  Result<AudioAttr> audio = AudioConfig(*c_->Cfg);
  if (!audio) return audio.error();
  Result<VideoAttr> video = VideoConfig(*c_->Cfg);
  if (!video) return video.error();
  bool restart = false;
  {
    MutexLock lock(mu_);
    restart = streamer_->NeedRestartVideo(videoCfg_, *video) ||
              streamer_->NeedRestartAudio(audioCfg_, *audio);
    audioCfg_ = *audio;
    videoCfg_ = *video;
  }
  if (restart) {
    run_.Restart();
    return {};
  }
  if (Error e = streamer_->AudioUpdate(*audio)) return e;
  return streamer_->VideoUpdate(*video);
}

Result<Value> Streamd::ZbusMethodsHandle(const Args& args) {
  if (args.empty()) return ErrNotAllArguments;
  const std::string* cmd = args[0].As<std::string>();
  if (cmd == nullptr) return ErrIncorrectDataType;
  if (*cmd == kStreamdGetSensorInfo.action) return Value(streamer_->SensorInfo());
  if (*cmd == kStreamdGetVencRes.action) return Value(streamer_->VencResolutions());
  const bool start = *cmd == kStreamdStreamStart.action;
  if (!start && *cmd != kStreamdStreamStop.action) return Value();
  if (args.size() < 2) return ErrNotAllArguments;
  const StreamType* t = args[1].As<StreamType>();
  if (t == nullptr) return ErrIncorrectDataType;
  Error e = start ? streamer_->StreamStart(*t) : streamer_->StreamStop(*t);
  if (e) return e;
  return Value();
}

void Streamd::videoStream(StreamType t, std::span<const uint8_t> bytes, TimestampUs ts) {
  Context ctx;
  {
    MutexLock lock(mu_);
    ctx = runCtx_;
  }
  videoQueueRtp_.Offer(ctx, t, bytes, ts);
  mp4_->VideoInput(t, bytes, ts);
}

void Streamd::pullQueuedFrames(const Context& ctx) {
  while (std::optional<DataFrame> f = videoQueueRtp_.Take(ctx)) {
    rtp_->VideoInput(f->id, f->data, f->timestampUs);
    videoQueueRtp_.Recycle(std::move(f->data));
  }
}

void Streamd::audioStream(std::span<const uint8_t> bytes, TimestampUs ts) {
  bool aac = false;
  {
    MutexLock lock(mu_);
    aac = audioCfg_.Codec.Kind() == AudioCodec::kAac;
  }
  std::span<const uint8_t> out = bytes;
  if (aac) {
    MutexLock lock(aacMu_);
    if (aacEnc_) {
      Result<std::span<const uint8_t>> enc = aacEnc_->Encode(bytes);
      if (!enc) {
        c_->Log->Error(enc.error().Text());
        return;
      }
      // Valid until the next Encode, which only this thread makes.
      out = *enc;
    }
  }
  mp4_->AudioInput(out, ts);
  rtp_->AudioInput(out, ts);
}

}  // namespace

std::shared_ptr<Service> NewStreamdWith(Components* c, StreamdParts parts) {
  Result<AudioAttr> audio = AudioConfig(*c->Cfg);
  if (!audio) {
    c->Log->Error(audio.error().Text());
    return nullptr;
  }
  Result<VideoAttr> video = VideoConfig(*c->Cfg);
  if (!video) {
    c->Log->Error(video.error().Text());
    return nullptr;
  }
  auto s = std::make_shared<Streamd>(c, std::move(parts), std::move(*audio), std::move(*video));
  if (!s->Install()) return nullptr;
  return s;
}

std::shared_ptr<Service> NewStreamd(Components* c) {
  return NewStreamdWith(c, StreamdParts{.seams = mstar::DefaultSeams(c)});
}

}  // namespace hovar::streamd
