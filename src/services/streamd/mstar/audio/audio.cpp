// The audio input on the chip's AI (device 0, channel 0): set-up, the audio
// thread, live volume and a tear-down of what the set-up built.
#include "services/streamd/mstar/audio/audio.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "platform/chip/mi_ai.h"
#include "platform/chip/mi_sys.h"
#include "services/streamd/mstar/audio/audio_attr.h"

namespace hovar::streamd::audio {
namespace {

constexpr MI_AUDIO_DEV kDev = 0;
constexpr MI_AI_CHN kChn = 0;
constexpr MI_AUDIO_DEV kAoDev = 0;  // the echo reference's output; echo cancellation is off
constexpr MI_AO_CHN kAoChn = 0;
constexpr MI_U32 kUserDepth = 4;
constexpr MI_U32 kBufDepth = 8;
// A frame or a stop (the context's descriptor) ends the wait at once; the bound only keeps a
// silent input from holding the thread for ever.
constexpr int kPollTimeoutMs = 1100;
constexpr MI_S32 kNoWait = 0;

Error Sdk(MI_S32 rc, const char* name) {
  if (rc == MI_SUCCESS) return {};
  return Error::Wrap(name, ErrSdkCall);
}

MI_SYS_ChnPort_t AiPort() { return {E_MI_MODULE_ID_AI, kDev, kChn, 0}; }

class MstarInput final : public AudioInput {
 public:
  Error InitAudio(std::shared_ptr<Logger> log, const AudioAttr& attr) override {
    {
      MutexLock lock(mu_);
      attr_ = attr;
      log_ = log;
    }
    MI_AUDIO_Attr_t capture = CaptureAttr(attr);
    MI_SYS_ChnPort_t port = AiPort();
    if (Error e = Sdk(MI_SYS_Init(), "MI_SYS_Init")) return e;
    if (Error e = Sdk(MI_AI_SetPubAttr(kDev, &capture), "MI_AI_SetPubAttr")) return e;
    if (Error e = Sdk(MI_AI_Enable(kDev), "MI_AI_Enable")) return e;
    built_.device = true;
    if (Error e = Sdk(MI_SYS_SetChnOutputPortDepth(&port, kUserDepth, kBufDepth),
                      "MI_SYS_SetChnOutputPortDepth")) {
      return e;
    }
    if (Error e = Sdk(MI_AI_EnableChn(kDev, kChn), "MI_AI_EnableChn")) return e;
    built_.channel = true;
    if (attr.VQE.Enabled && VqeApplies(attr)) {
      MI_AI_VqeConfig_t vqe = VqePreset(capture);
      if (Error e = Sdk(MI_AI_SetVqeAttr(kDev, kChn, kAoDev, kAoChn, &vqe), "MI_AI_SetVqeAttr")) {
        return e;
      }
      if (Error e = Sdk(MI_AI_EnableVqe(kDev, kChn), "MI_AI_EnableVqe")) return e;
    }
    setVolume(*log, attr.Volume);
    MI_AI_AencConfig_t aenc = AencAttr(attr);
    return Sdk(MI_AI_SetAencAttr(kDev, kChn, &aenc), "MI_AI_SetAencAttr");
  }

  Error StartStream() override {
    if (Error e = Sdk(MI_AI_EnableAenc(kDev, kChn), "MI_AI_EnableAenc")) return e;
    built_.encoder = true;
    return {};
  }

  void ProcessFrames(const AudioAttr& attr, const Context& ctx) override {
    std::shared_ptr<Logger> log = Log();
    MI_SYS_ChnPort_t port = AiPort();
    MI_S32 fd = -1;
    if (MI_SYS_GetFd(&port, &fd) != MI_SUCCESS) {
      log->Error("failed to get fd");
      return;
    }
    // AAC is encoded in software from the PCM; the chip encoder's output of
    // such a run is not used.
    const bool pcm = attr.Codec.Kind() == AudioCodec::kAac;
    log->Debug("start processing audio frames");
    std::vector<uint8_t> bytes;
    while (true) {
      if (ctx.Done()) {
        log->Debug("stop processing audio frames");
        return;
      }
      // The context's descriptor ends the wait at once on a stop.
      pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
      const int n = poll(fds, 2, kPollTimeoutMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        log->Error("poll() failed");
        return;
      }
      if (n == 0 || fds[0].revents != POLLIN) continue;
      MI_AUDIO_Frame_t frame{};
      if (MI_AI_GetFrame(kDev, kChn, &frame, nullptr, kNoWait) != MI_SUCCESS) {
        log->Error("MI_AI_GetFrame failed");
        continue;
      }
      // The chip's codecs take at most a byte a sample, so a payload as long as the frame's
      // samples is those samples: a frame captured before StartStream enabled the encoder,
      // which must not go out under the stream's codec.
      const bool raw = !pcm && frame.u32Len >= frame.u32SrcPcmLen;
      const auto* data =
          static_cast<const uint8_t*>(pcm ? frame.apSrcPcmVirAddr[0] : frame.apVirAddr[0]);
      const size_t size = pcm ? frame.u32SrcPcmLen : frame.u32Len;
      if (!raw) bytes.assign(data, data + size);
      const TimestampUs ts = frame.u64TimeStamp;
      // Copied: the chip's buffer goes back before the sink, which may be slow, runs.
      if (MI_AI_ReleaseFrame(kDev, kChn, &frame, nullptr) != MI_SUCCESS) {
        log->Error("MI_AI_ReleaseFrame failed");
      }
      if (raw) continue;
      if (std::shared_ptr<const AudioCallback> sink = Sink()) (*sink)(bytes, ts);
    }
  }

  // The lock stays held across the chip call, so that of two quick changes
  // the later volume is the one that stays.
  Error Update(const AudioAttr& attr) override {
    MutexLock lock(mu_);
    if (attr == attr_) return {};
    if (attr.Volume != attr_.Volume && log_) setVolume(*log_, attr.Volume);
    attr_ = attr;
    return {};
  }

  // Undoes what InitAudio and StartStream did, every step even after a
  // failure: a device left enabled would fail the next InitAudio.
  Error DeinitAudio() override {
    std::shared_ptr<Logger> log = Log();
    Error first;
    auto step = [&](MI_S32 rc, const char* name) {
      Error e = Sdk(rc, name);
      if (e) {
        if (log) log->Error(e.Text());
        if (!first) first = e;
      }
      return !e;
    };
    if (built_.encoder && step(MI_AI_DisableAenc(kDev, kChn), "MI_AI_DisableAenc")) {
      built_.encoder = false;
    }
    // Disabling the channel turns its encoder off too.
    if (built_.channel && step(MI_AI_DisableChn(kDev, kChn), "MI_AI_DisableChn")) {
      built_.channel = built_.encoder = false;
    }
    if (built_.device && step(MI_AI_Disable(kDev), "MI_AI_Disable")) built_.device = false;
    return first;
  }

  void SetCallback(AudioCallback sink) override {
    auto shared = sink ? std::make_shared<const AudioCallback>(std::move(sink)) : nullptr;
    MutexLock lock(sinkMu_);
    sink_ = std::move(shared);
  }

 private:
  // The chip's volume: the configured one times 2.1 in single precision,
  // truncated, at most 21. A refusal is not worth stopping audio for.
  static void setVolume(Logger& log, int32_t volume) {
    if (MI_AI_SetVqeVolume(kDev, kChn, SdkVolume(volume)) != MI_SUCCESS) {
      log.Info("MI_AI_SetVqeVolume failed");
    }
  }

  std::shared_ptr<Logger> Log() {
    MutexLock lock(mu_);
    return log_;
  }

  std::shared_ptr<const AudioCallback> Sink() {
    MutexLock lock(sinkMu_);
    return sink_;
  }

  // What InitAudio and StartStream built; touched by the streamer's thread
  // under the pipeline lock, or during Stop, only.
  struct Built {
    bool device = false;
    bool channel = false;
    bool encoder = false;
  } built_;

  Mutex mu_;
  AudioAttr attr_ GUARDED_BY(mu_);
  std::shared_ptr<Logger> log_ GUARDED_BY(mu_);

  Mutex sinkMu_;
  std::shared_ptr<const AudioCallback> sink_ GUARDED_BY(sinkMu_);
};

}  // namespace

std::shared_ptr<AudioInput> NewAudioInput() { return std::make_shared<MstarInput>(); }

}  // namespace hovar::streamd::audio
