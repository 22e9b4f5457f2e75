// MI_AI_*: the audio input. A channel captures the scene's sine tone in real time, scaled by its
// volume, and encodes each frame while its encoder is on (G.726 with spandsp).
//
// Locks, always taken in this order: Ai::ctl (the calls that start or join a capture thread) ->
// Sim::mu -> Ai::mu (everything else of the input) -> Observer::mu. A capture thread takes
// Ai::mu only, and never holds it while it renders, encodes or writes the state file.
#include "platform/chip/mi_ai.h"

#include <dlfcn.h>
#include <pthread.h>
#include <spandsp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numbers>
#include <type_traits>

#include "mi_sim_core.h"

namespace hovar::mi_sim::internal {
namespace {

// A caller may put any number in an enum field, as C allows; reading it as the enum type would be
// undefined for a value outside the enumerators, so the checks read the stored integer.
template <typename E>
int64_t Raw(const E& field) {
  std::underlying_type_t<E> v;
  std::memcpy(&v, &field, sizeof v);
  return static_cast<int64_t>(v);
}

using Json = nlohmann::ordered_json;

// Goes into the error codes of the MI_AI_* calls; the port hooks further down answer on behalf of
// MI_SYS_* and use kSys instead.
constexpr int kAi = E_MI_MODULE_ID_AI;
constexpr int kSys = E_MI_MODULE_ID_SYS;
constexpr int kAiDevs = 1;
// SetPubAttr accepts exactly this channel count. StateJson and GetAiState report chn[0] alone, so
// a larger number needs changes there too.
constexpr int kAiChns = 1;
constexpr int kMaxVqeRate = 16000;  // the voice-quality chain runs up to this capture rate
// Volume v gains (v - 10) / 2 dB: 0 is -5 dB, 21 is +5.5 dB, so the scene's default tone
// (-12 dBFS) stays between -17 and -6.5 dBFS, where even G.726 at 2 bits a sample keeps it clean
// and 4 bits at 32000 Hz do not overload.
constexpr int kUnityVolume = 10;
constexpr double kDbPerVolumeStep = 0.5;
// The amplitude of a 0 dBFS sine: the largest positive 16-bit sample.
constexpr double kFullScale = 32767.0;
// spandsp names the four G.726 modes by their bit rate at 8000 Hz: 2, 3, 4 and 5 bits a sample.
constexpr int kG726BitRates[] = {16000, 24000, 32000, 40000};

// spandsp, with the image libraries it brings (libtiff and seven more), is loaded when the first
// G.726 encoder starts: a daemon that speaks G.711 never maps it. G.711 is inline in its headers.
struct G726Api {
  // decltype takes only the types from the spandsp headers, so nothing here makes the program link
  // against the library.
  decltype(&g726_init) init = nullptr;
  decltype(&g726_encode) encode = nullptr;
  decltype(&g726_free) free = nullptr;
};

// Null when the library or a symbol is missing: the capture reports that its encoder cannot start.
const G726Api* LoadG726() {
  // The static is initialised once, even when several threads arrive together. A failure is
  // remembered as well: later calls return null without trying to load again.
  static const G726Api* api = []() -> const G726Api* {
    // RTLD_NOW resolves every symbol here, so an unusable library fails at loading and not in the
    // middle of a frame. The handle is never closed, which keeps the function pointers valid.
    void* lib = dlopen(HOVAR_SPANDSP_SONAME, RTLD_NOW | RTLD_LOCAL);
    G726Api a;
    if (lib != nullptr) {
      a.init = reinterpret_cast<decltype(&g726_init)>(dlsym(lib, "g726_init"));
      a.encode = reinterpret_cast<decltype(&g726_encode)>(dlsym(lib, "g726_encode"));
      a.free = reinterpret_cast<decltype(&g726_free)>(dlsym(lib, "g726_free"));
    }
    if (a.init == nullptr || a.encode == nullptr || a.free == nullptr) return nullptr;
    return new G726Api(a);
  }();
  return api;
}

// Filled by the capture thread alone, then shared through the ring and the held map. The vectors
// must not be resized after queueing, because GetFrame hands out raw pointers into them.
struct AiFrame {
  std::vector<int16_t> pcm;
  bool encoded = false;  // false: the encoder was off and the PCM stands in for its output
  std::vector<uint8_t> payload;
  // Capture time of the first sample, not of the hand-over.
  uint64_t pts_us = 0;
  // Starts at 0 each time the channel is enabled, and is the key in AiChn::held.
  uint32_t seq = 0;
};

// All fields are guarded by Ai::mu. The settings and their *_set flags outlive DisableChn; the
// enabled flags and the frames do not.
struct AiChn {
  bool enabled = false;
  int volume = kUnityVolume;
  bool vqe_set = false;
  bool vqe_enabled = false;
  MI_AI_VqeConfig_t vqe{};
  int ao_dev = 0;
  int ao_chn = 0;
  bool aenc_set = false;
  bool aenc_enabled = false;
  MI_AI_AencConfig_t aenc{};
  uint64_t aenc_starts = 0;                   // each EnableAenc starts the encoder's state afresh
  std::deque<std::shared_ptr<AiFrame>> ring;  // unread, oldest first
  // Frames the caller has and must give back, by sequence number. The map owns the buffers behind
  // the caller's pointers.
  std::map<uint32_t, std::shared_ptr<AiFrame>> held;
  // Counts every captured frame, dropped ones included. While the channel runs, frames - drops is
  // the number queued, held or already released.
  uint64_t frames = 0;
  uint64_t drops = 0;
  ReadyFd ready;  // readable while the ring holds a frame
  // Asks the worker to end. It stays true after StopChannel until EnableChn or Reset clears it.
  bool stop = false;
  std::thread worker;
};

struct Ai {
  std::mutex ctl;
  std::mutex mu;
  std::condition_variable cv;  // a frame queued, a stop asked, a channel disabled
  // Stays true through Disable, so the device can be enabled again without new attributes.
  bool attr_set = false;
  MI_AUDIO_Attr_t attr{};
  bool enabled = false;
  // SetDepth needs the device enabled and Disable restores the defaults, so the depths have to be
  // set again after each new start.
  Depth depth;
  std::array<AiChn, kAiChns> chn;
};

Ai& TheAi() {
  // Never destroyed, like Sim: capture threads may still run while the process exits.
  static Ai* ai = new Ai;
  return *ai;
}

// The chip's encoder as one capture thread runs it.
class ChipEncoder {
 public:
  ChipEncoder() = default;
  // The object owns g726_; a copy would free the same state twice.
  ChipEncoder(const ChipEncoder&) = delete;
  ChipEncoder& operator=(const ChipEncoder&) = delete;
  ~ChipEncoder() { Drop(); }

  // False when spandsp cannot be loaded or cannot set up the G.726 state.
  bool Encode(const MI_AI_AencConfig_t& cfg, uint64_t start, const std::vector<int16_t>& pcm,
              std::vector<uint8_t>* out) {
    switch (cfg.eAencType) {
      case E_MI_AUDIO_AENC_TYPE_G711A:
        // G.711 makes one byte of each sample and carries nothing from one frame to the next, so
        // `start` does not matter here.
        out->resize(pcm.size());
        std::transform(pcm.begin(), pcm.end(), out->begin(),
                       [](int16_t s) { return linear_to_alaw(s); });
        return true;
      case E_MI_AUDIO_AENC_TYPE_G711U:
        out->resize(pcm.size());
        std::transform(pcm.begin(), pcm.end(), out->begin(),
                       [](int16_t s) { return linear_to_ulaw(s); });
        return true;
      case E_MI_AUDIO_AENC_TYPE_G726: {
        // SetAencAttr lets only the four modes through, so this is a valid index: mode 0 picks
        // 16000 (2 bits a sample), mode 2 picks 32000 (4 bits).
        const int mode = static_cast<int>(cfg.stAencG726Cfg.eG726Mode);
        // G.726 adapts to the signal, so its state must carry over from frame to frame. It is
        // rebuilt only for a new mode or a new EnableAenc; the start count also catches an encoder
        // switched off and on between two frames.
        if (g726_ == nullptr || start != start_ || mode != mode_) {
          Drop();
          api_ = LoadG726();
          if (api_ == nullptr) return false;
          // The null argument makes spandsp allocate the state, which Drop frees. The rate only
          // selects the bits per sample: mode 2 still passes 32000 when the capture runs at 32000
          // Hz, where the real stream is 128000 bit/s.
          g726_ =
              api_->init(nullptr, kG726BitRates[mode], G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
          // g726_ stays null after a failure, so the next frame tries again.
          if (g726_ == nullptr) return false;
          start_ = start;
          mode_ = mode;
        }
        out->resize(pcm.size());  // at most 5 bits a sample
        const int bytes =
            api_->encode(g726_, out->data(), pcm.data(), static_cast<int>(pcm.size()));
        // Cuts the buffer to what was written: 1536 samples at 4 bits leave 768 bytes. A negative
        // result becomes an empty payload, not a huge size.
        out->resize(static_cast<size_t>(std::max(bytes, 0)));
        return true;
      }
    }
    // Reached only for a type outside the three cases, which SetAencAttr refuses.
    return false;
  }

 private:
  // May be called with no state, as the destructor does after a G.711-only run.
  void Drop() {
    if (g726_ != nullptr) api_->free(g726_);
    g726_ = nullptr;
  }

  const G726Api* api_ = nullptr;
  g726_state_t* g726_ = nullptr;
  // The start count and the mode that g726_ was made for; they mean nothing while it is null.
  uint64_t start_ = 0;
  int mode_ = 0;
};

// The body of channel `c`'s capture thread. Frame k holds samples k*n .. k*n+n-1 of a clock that
// started at `t0_us`; it is handed over once its last sample is captured.
void CaptureLoop(int c, int64_t t0_us) {
  {
    // Linux limits a thread name to 15 characters and the terminating null.
    char name[16];
    std::snprintf(name, sizeof name, "mi-ai-%d", c);
    pthread_setname_np(pthread_self(), name);
  }
  Ai& ai = TheAi();
  Sim& sim = Sim::Get();
  AiChn& ch = ai.chn[c];
  uint64_t rate, n;
  {
    std::lock_guard lk(ai.mu);
    // Reading these once is enough: SetPubAttr is refused while the device is enabled, and Disable
    // is refused while a channel is, so they cannot change while this thread runs.
    rate = static_cast<uint64_t>(ai.attr.eSamplerate);
    n = ai.attr.u32PtNumPerFrm;
  }
  ChipEncoder encoder;
  // Carried from one frame to the next so that the tone has no jump at a frame border, even when
  // the scene changes its frequency.
  double phase = 0;
  for (uint64_t k = 0;; ++k) {
    // Computed from k each time, so rounding and late wake-ups do not add up. With 384 samples at
    // 8000 Hz, frame 0 is due at t0 + 48000 us and frame 1 at t0 + 96000 us. A thread that has
    // fallen behind finds `left` negative and catches up without waiting.
    const int64_t due = t0_us + static_cast<int64_t>((k + 1) * n * 1'000'000 / rate);
    int volume;
    bool encode;
    MI_AI_AencConfig_t aenc;
    uint64_t aenc_start;
    {
      std::unique_lock lk(ai.mu);
      // The condition variable also wakes for queued frames and for no reason at all, so the stop
      // flag and the time left are checked afresh on every turn.
      while (!ch.stop) {
        const int64_t left = due - NowUs();
        if (left <= 0) break;
        ai.cv.wait_for(lk, std::chrono::microseconds(left));
      }
      if (ch.stop) return;
      // Copies for use without the lock. They are read when the frame is due, so a change made
      // during its 48 ms, say, applies to the whole frame.
      volume = ch.volume;
      encode = ch.aenc_enabled;
      aenc = ch.aenc;
      aenc_start = ch.aenc_starts;
    }
    sim.obs.PollFiles();
    const Scene scene = sim.obs.GetScene();
    // Private to this thread until it enters the ring, so it is filled without a lock.
    auto frame = std::make_shared<AiFrame>();
    frame->seq = static_cast<uint32_t>(k);
    // The time of sample k*n: frame 2 of 384 samples at 8000 Hz gets t0 + 96000 us. The floor of 1
    // keeps the stamp above zero and the cast to unsigned in range.
    frame->pts_us = static_cast<uint64_t>(
        std::max<int64_t>(t0_us + static_cast<int64_t>(k * n * 1'000'000 / rate), 1));
    // Volume 14 adds (14 - 10) * 0.5 = 2 dB, so a tone of -12 dBFS comes out at -10 dBFS, an
    // amplitude of about 10362.
    const double db = scene.tone_dbfs + (volume - kUnityVolume) * kDbPerVolumeStep;
    const double amplitude = kFullScale * std::pow(10.0, db / 20);
    // Radians per sample: a 1000 Hz tone at 8000 Hz advances by pi/4, eight samples a period.
    const double step = 2 * std::numbers::pi * scene.tone_hz / static_cast<double>(rate);
    frame->pcm.resize(n);
    for (int16_t& sample : frame->pcm) {
      // A scene may ask for a tone above full scale; clamping flattens its peaks where a bare cast
      // would wrap them to the other sign. The limits are long because std::lround returns long
      // and std::clamp needs one type.
      sample = static_cast<int16_t>(
          std::clamp(std::lround(amplitude * std::sin(phase)), -32768L, 32767L));
      // Wrapping keeps the phase small, so the sine stays exact however long the capture runs.
      phase = std::fmod(phase + step, 2 * std::numbers::pi);
    }
    if (encode) {
      // Set before the attempt: if the encoder cannot start, the reader gets an empty payload and
      // not PCM that passes for encoded data.
      frame->encoded = true;
      if (!encoder.Encode(aenc, aenc_start, frame->pcm, &frame->payload)) {
        sim.obs.AddError("AI " + std::to_string(c) + ": the encoder cannot start");
      }
    }
    {
      std::lock_guard lk(ai.mu);
      // StopChannel may have asked for the end while the frame was rendered; such a frame is
      // neither counted nor queued.
      if (ch.stop) return;
      ++ch.frames;
      // Unread and held frames share the port's buffers: the oldest unread one gives way.
      const size_t buffers = ai.depth.buf;
      // With 4 buffers, 2 held and 2 unread, one unread frame goes and the new one takes its
      // place. It is a loop because SetDepth may have lowered the limit by more than one since the
      // last frame.
      while (!ch.ring.empty() && ch.ring.size() + ch.held.size() >= buffers) {
        ch.ring.pop_front();
        ++ch.drops;
      }
      // False only when the held frames alone fill the buffers, or there are none; then the new
      // frame is the one dropped.
      if (ch.ring.size() + ch.held.size() < buffers) {
        ch.ring.push_back(std::move(frame));
        ch.ready.Set(true);
        ai.cv.notify_all();
      } else {
        ++ch.drops;
      }
    }
    sim.WriteState(false);
  }
}

// Runs `fn(ai)` with Sim::mu and Ai::mu held, after the checks every call makes.
template <typename Fn>
int32_t WithDevice(MI_AUDIO_DEV dev, Fn fn) {
  Sim& sim = Sim::Get();
  // Both locks stay held until `fn` returns, so `fn` must not wait or take either again:
  // std::mutex is not recursive. The system check and the change are thus one step for other
  // callers.
  std::lock_guard lk(sim.mu);
  if (!sim.m.sys_ready) return Err(kAi, E_MI_ERR_SYS_NOTREADY);
  if (dev < 0 || dev >= kAiDevs) return Err(kAi, E_MI_ERR_INVALID_DEVID);
  Ai& ai = TheAi();
  std::lock_guard ak(ai.mu);
  return fn(ai);
}

// The same for a channel: `fn(ai, channel)`.
template <typename Fn>
int32_t WithChannel(MI_AUDIO_DEV dev, MI_AI_CHN chn, Fn fn) {
  return WithDevice(dev, [&](Ai& ai) {
    if (chn < 0 || chn >= kAiChns) return Err(kAi, E_MI_ERR_INVALID_CHNID);
    return fn(ai, ai.chn[chn]);
  });
}

// None of the accepted rates is zero, which CaptureLoop relies on when it divides by the rate.
bool ValidRate(int rate) {
  return rate == E_MI_AUDIO_SAMPLE_RATE_8000 || rate == E_MI_AUDIO_SAMPLE_RATE_16000 ||
         rate == E_MI_AUDIO_SAMPLE_RATE_32000 || rate == E_MI_AUDIO_SAMPLE_RATE_48000;
}

int32_t SetPubAttr(MI_AUDIO_DEV dev, const MI_AUDIO_Attr_t* attr) {
  return WithDevice(dev, [&](Ai& ai) {
    if (attr == nullptr) return Err(kAi, E_MI_ERR_NULL_PTR);
    // A running capture has read its rate and frame size already; a change now would leave it at
    // odds with the attributes.
    if (ai.enabled) return Err(kAi, E_MI_ERR_NOT_PERM);
    // Zero samples would make every frame due at t0, and the capture thread would spin without
    // ever waiting.
    if (!ValidRate(attr->eSamplerate) || attr->u32PtNumPerFrm == 0 ||
        attr->u32PtNumPerFrm > MI_AUDIO_MAX_SAMPLES_PER_FRAME ||
        attr->eWorkmode > E_MI_AUDIO_MODE_TDM_MASTER || attr->u32ChnCnt != kAiChns) {
      return Err(kAi, E_MI_ERR_ILLEGAL_PARAM);
    }
    if (attr->eBitwidth != E_MI_AUDIO_BIT_WIDTH_16 ||
        attr->eSoundmode != E_MI_AUDIO_SOUND_MODE_MONO) {
      return Err(kAi, E_MI_ERR_NOT_SUPPORT);
    }
    ai.attr = *attr;
    ai.attr_set = true;
    return MI_SUCCESS;
  });
}

int32_t Enable(MI_AUDIO_DEV dev) {
  return WithDevice(dev, [&](Ai& ai) {
    if (!ai.attr_set) return Err(kAi, E_MI_ERR_NOT_CONFIG);
    ai.enabled = true;
    return MI_SUCCESS;
  });
}

int32_t Disable(MI_AUDIO_DEV dev) {
  return WithDevice(dev, [&](Ai& ai) {
    // A capture thread must be gone before the device is, since a disabled device accepts new
    // attributes.
    for (const AiChn& ch : ai.chn) {
      if (ch.enabled) return Err(kAi, E_MI_ERR_BUSY);
    }
    ai.enabled = false;
    ai.depth = Depth{};
    return MI_SUCCESS;
  });
}

int32_t EnableChn(MI_AUDIO_DEV dev, MI_AI_CHN chn) {
  Ai& ai = TheAi();
  // StopChannel lets go of Ai::mu while it joins. Without this lock, a call in that gap would see
  // the channel still enabled, report success, and then find it disabled.
  std::lock_guard ctl(ai.ctl);
  return WithChannel(dev, chn, [&](Ai& a, AiChn& ch) {
    if (!a.enabled) return Err(kAi, E_MI_ERR_NOT_PERM);
    // Enabling twice is a success that leaves the capture alone. Starting another thread here
    // would assign to a joinable std::thread, which ends the program.
    if (ch.enabled) return MI_SUCCESS;
    ch.enabled = true;
    // Still true from the last StopChannel; the new thread would end at once if it were not
    // cleared first.
    ch.stop = false;
    ch.frames = ch.drops = 0;
    const int64_t t0 = NowUs();
    // The thread begins by taking Ai::mu, held here, so it cannot run ahead of this set-up. It
    // gets copies of `chn` and `t0`, which are gone once this call returns.
    ch.worker = std::thread([chn, t0] { CaptureLoop(chn, t0); });
    return MI_SUCCESS;
  });
}

// Stops channel `chn`'s capture and forgets its frames; Ai::ctl held, nothing else.
void StopChannel(Ai& ai, int chn) {
  AiChn& ch = ai.chn[chn];
  std::thread worker;
  {
    std::lock_guard lk(ai.mu);
    ch.stop = true;
    // The capture thread and GetFrame callers wait on the same condition variable; notify_one
    // might wake only a reader, and the capture would sleep on until its frame is due.
    ai.cv.notify_all();
    worker = std::move(ch.worker);
  }
  // Joined without Ai::mu, because the worker needs that lock to see the stop flag; holding it
  // would deadlock. A channel that was never started has nothing to join, which Reset relies on.
  if (worker.joinable()) worker.join();
  // The clean-up waits for the join, so that no late frame can enter the ring after it is cleared.
  std::lock_guard lk(ai.mu);
  ch.enabled = false;
  ch.aenc_enabled = false;
  ch.vqe_enabled = false;
  ch.ring.clear();
  // Frees the buffers of frames not yet released; pointers the caller still has from GetFrame are
  // invalid from here on.
  ch.held.clear();
  ch.ready.Set(false);
  ai.cv.notify_all();  // a GetFrame waiting without limit sees the channel gone
}

int32_t DisableChn(MI_AUDIO_DEV dev, MI_AI_CHN chn) {
  Ai& ai = TheAi();
  std::lock_guard ctl(ai.ctl);
  bool running = false;
  // Only the checks run under Sim::mu and Ai::mu; StopChannel must start with both free. Ai::ctl,
  // held throughout, keeps `running` true to the facts in between.
  const int32_t rc = WithChannel(dev, chn, [&](Ai&, AiChn& ch) {
    running = ch.enabled;
    return MI_SUCCESS;
  });
  if (rc == MI_SUCCESS && running) StopChannel(ai, chn);
  return rc;
}

int32_t GetFrame(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_AUDIO_Frame_t* out, MI_AUDIO_AecFrame_t* aec,
                 MI_S32 wait_ms) {
  {
    Sim& sim = Sim::Get();
    // WithChannel is not used here because it would keep Sim::mu locked during the wait below, and
    // the DisableChn that should end the wait could not get in.
    std::lock_guard lk(sim.mu);
    if (!sim.m.sys_ready) return Err(kAi, E_MI_ERR_SYS_NOTREADY);
  }
  if (dev < 0 || dev >= kAiDevs) return Err(kAi, E_MI_ERR_INVALID_DEVID);
  if (chn < 0 || chn >= kAiChns) return Err(kAi, E_MI_ERR_INVALID_CHNID);
  if (out == nullptr) return Err(kAi, E_MI_ERR_NULL_PTR);
  Ai& ai = TheAi();
  AiChn& ch = ai.chn[chn];
  std::unique_lock lk(ai.mu);
  auto ready = [&] { return !ch.ring.empty() || !ch.enabled; };
  // Negative waits without limit, zero does not wait, and a positive value is a limit in
  // milliseconds.
  if (wait_ms < 0) {
    ai.cv.wait(lk, ready);
  } else if (wait_ms > 0) {
    ai.cv.wait_for(lk, std::chrono::milliseconds(wait_ms), ready);
  }
  if (!ch.enabled) return Err(kAi, E_MI_ERR_NOT_PERM);
  if (ch.ring.empty()) return Err(kAi, E_MI_ERR_BUF_EMPTY);
  // Checked before the frame leaves the ring, so a refused call loses nothing. With a user depth
  // of 2, the third GetFrame without a release ends here.
  if (ch.held.size() >= ai.depth.user) return Err(kAi, E_MI_ERR_BUF_FULL);
  std::shared_ptr<AiFrame> f = std::move(ch.ring.front());
  ch.ring.pop_front();
  ch.ready.Set(!ch.ring.empty());
  *out = MI_AUDIO_Frame_t{};
  out->eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  out->eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  out->u64TimeStamp = f->pts_us;
  out->u32Seq = f->seq;
  // Points into the frame's own vector. Moving the shared pointer into `held` does not move the
  // samples, so the address holds until ReleaseFrame or StopChannel.
  out->apSrcPcmVirAddr[0] = f->pcm.data();
  out->u32SrcPcmLen = static_cast<MI_U32>(f->pcm.size() * sizeof(int16_t));
  if (f->encoded) {
    out->apVirAddr[0] = f->payload.data();
    out->u32Len = static_cast<MI_U32>(f->payload.size());
  } else {
    out->apVirAddr[0] = f->pcm.data();
    out->u32Len = out->u32SrcPcmLen;
  }
  // There is no echo reference, so the caller gets a zeroed frame.
  if (aec != nullptr) *aec = MI_AUDIO_AecFrame_t{};
  // std::move is only a cast: `f` is emptied by the assignment itself, after f->seq has been read
  // for the key.
  ch.held[f->seq] = std::move(f);
  return MI_SUCCESS;
}

int32_t ReleaseFrame(MI_AUDIO_DEV dev, MI_AI_CHN chn, const MI_AUDIO_Frame_t* frame) {
  return WithChannel(dev, chn, [&](Ai&, AiChn& ch) {
    if (frame == nullptr) return Err(kAi, E_MI_ERR_NULL_PTR);
    auto it = ch.held.find(frame->u32Seq);
    // The number alone is not enough, as it starts again at 0 with each EnableChn; the sample
    // pointer must match as well. A second release of the same frame finds no entry and fails the
    // same way.
    if (it == ch.held.end() || frame->apSrcPcmVirAddr[0] != it->second->pcm.data()) {
      return Err(kAi, E_MI_ERR_BADADDR);
    }
    // Frees the buffers and makes room for one more unread frame.
    ch.held.erase(it);
    return MI_SUCCESS;
  });
}

int32_t SetVqeAttr(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_AUDIO_DEV ao_dev, MI_AO_CHN ao_chn,
                   const MI_AI_VqeConfig_t* cfg) {
  return WithChannel(dev, chn, [&](Ai& ai, AiChn& ch) {
    if (cfg == nullptr) return Err(kAi, E_MI_ERR_NULL_PTR);
    // The settings are compared with the device attributes, so the device must be up, and they are
    // fixed while the voice-quality chain is on. Stopping the channel is what turns it off again.
    if (!ai.enabled || ch.vqe_enabled) return Err(kAi, E_MI_ERR_NOT_PERM);
    // Comes before the comparison: on a 32000 Hz capture, asking for 32000 is not supported, while
    // asking for 16000 is an illegal parameter.
    if (cfg->s32WorkSampleRate > kMaxVqeRate) return Err(kAi, E_MI_ERR_NOT_SUPPORT);
    if (cfg->s32WorkSampleRate != static_cast<MI_S32>(ai.attr.eSamplerate) ||
        cfg->s32FrameSample != static_cast<MI_S32>(ai.attr.u32PtNumPerFrm) ||
        cfg->u32ChnNum != static_cast<MI_U32>(kAiChns)) {
      return Err(kAi, E_MI_ERR_ILLEGAL_PARAM);
    }
    ch.vqe = *cfg;
    ch.vqe_set = true;
    ch.ao_dev = ao_dev;
    ch.ao_chn = ao_chn;
    return MI_SUCCESS;
  });
}

int32_t EnableVqe(MI_AUDIO_DEV dev, MI_AI_CHN chn) {
  return WithChannel(dev, chn, [&](Ai&, AiChn& ch) {
    if (!ch.vqe_set) return Err(kAi, E_MI_ERR_NOT_CONFIG);
    if (!ch.enabled) return Err(kAi, E_MI_ERR_NOT_PERM);
    // Recorded for the state reports; CaptureLoop does not read it, so the samples stay the same.
    ch.vqe_enabled = true;
    return MI_SUCCESS;
  });
}

int32_t SetVolume(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_S32 volume) {
  return WithChannel(dev, chn, [&](Ai& ai, AiChn& ch) {
    if (!ai.enabled) return Err(kAi, E_MI_ERR_NOT_PERM);
    if (volume < 0 || volume > MI_AI_MAX_VOLUME) return Err(kAi, E_MI_ERR_ILLEGAL_PARAM);
    // Heard from the next frame the capture thread starts to render; frames already in the ring
    // keep their old level.
    ch.volume = volume;
    return MI_SUCCESS;
  });
}

int32_t SetAencAttr(MI_AUDIO_DEV dev, MI_AI_CHN chn, const MI_AI_AencConfig_t* cfg) {
  return WithChannel(dev, chn, [&](Ai& ai, AiChn& ch) {
    if (cfg == nullptr) return Err(kAi, E_MI_ERR_NULL_PTR);
    if (!ai.enabled || ch.aenc_enabled) return Err(kAi, E_MI_ERR_NOT_PERM);
    switch (Raw(cfg->eAencType)) {
      case E_MI_AUDIO_AENC_TYPE_G711A:
      case E_MI_AUDIO_AENC_TYPE_G711U:
        break;
      case E_MI_AUDIO_AENC_TYPE_G726: {
        const MI_AUDIO_AencG726Config_t& g = cfg->stAencG726Cfg;
        // These bounds keep the mode a valid index into kG726BitRates, which ChipEncoder reads
        // without a check.
        if (!ValidRate(g.eSamplerate) || Raw(g.eG726Mode) < E_MI_AUDIO_G726_MODE_16 ||
            Raw(g.eG726Mode) > E_MI_AUDIO_G726_MODE_40) {
          return Err(kAi, E_MI_ERR_ILLEGAL_PARAM);
        }
        if (g.eSoundmode != E_MI_AUDIO_SOUND_MODE_MONO) return Err(kAi, E_MI_ERR_NOT_SUPPORT);
        break;
      }
      default:
        return Err(kAi, E_MI_ERR_NOT_SUPPORT);
    }
    ch.aenc = *cfg;
    ch.aenc_set = true;
    return MI_SUCCESS;
  });
}

int32_t EnableAenc(MI_AUDIO_DEV dev, MI_AI_CHN chn) {
  return WithChannel(dev, chn, [&](Ai&, AiChn& ch) {
    if (!ch.aenc_set) return Err(kAi, E_MI_ERR_NOT_CONFIG);
    if (!ch.enabled) return Err(kAi, E_MI_ERR_NOT_PERM);
    // Only the step from off to on counts, so a repeated call leaves the running G.726 state
    // undisturbed.
    if (!ch.aenc_enabled) ++ch.aenc_starts;
    ch.aenc_enabled = true;
    return MI_SUCCESS;
  });
}

int32_t DisableAenc(MI_AUDIO_DEV dev, MI_AI_CHN chn) {
  return WithChannel(dev, chn, [&](Ai&, AiChn& ch) {
    // Succeeds when the encoder is already off. Frames in the ring keep the payload they have.
    ch.aenc_enabled = false;
    return MI_SUCCESS;
  });
}

const char* AencName(int type) {
  switch (type) {
    case E_MI_AUDIO_AENC_TYPE_G711A:
      return "g711a";
    case E_MI_AUDIO_AENC_TYPE_G711U:
      return "g711u";
    case E_MI_AUDIO_AENC_TYPE_G726:
      return "g726";
    default:
      return "?";
  }
}

// N is deduced from the field, so each array is written at its full length.
template <typename T, size_t N>
Json List(const T (&values)[N]) {
  Json list = Json::array();
  for (const T& v : values) list.push_back(v);
  return list;
}

// The caller holds Ai::mu. The comparisons with 0 turn the chip's integer flags into JSON true and
// false.
Json VqeJson(const AiChn& ch) {
  const MI_AI_VqeConfig_t& v = ch.vqe;
  const MI_AUDIO_AgcConfig_t& agc = v.stAgcCfg;
  return {
      {"set", ch.vqe_set},
      {"enabled", ch.vqe_enabled},
      {"ao_dev", ch.ao_dev},
      {"ao_chn", ch.ao_chn},
      {"chn_num", v.u32ChnNum},
      {"sample_rate", v.s32WorkSampleRate},
      {"frame_samples", v.s32FrameSample},
      {"hpf", {{"on", v.bHpfOpen != 0}, {"mode", v.stHpfCfg.eMode}, {"freq", v.stHpfCfg.eHpfFreq}}},
      {"aec",
       {{"on", v.bAecOpen != 0},
        {"comfort_noise", v.stAecCfg.bComfortNoiseEnable != 0},
        {"delay", v.stAecCfg.s16DelaySample},
        {"supp_freq", List(v.stAecCfg.u32AecSupfreq)},
        {"supp_intensity", List(v.stAecCfg.u32AecSupIntensity)}}},
      {"anr",
       {{"on", v.bAnrOpen != 0},
        {"mode", v.stAnrCfg.eMode},
        {"intensity", v.stAnrCfg.u32NrIntensity},
        {"smooth_level", v.stAnrCfg.u32NrSmoothLevel},
        {"speed", v.stAnrCfg.eNrSpeed}}},
      {"agc",
       {{"on", v.bAgcOpen != 0},
        {"mode", agc.eMode},
        {"gain_max", agc.stAgcGainInfo.s32GainMax},
        {"gain_min", agc.stAgcGainInfo.s32GainMin},
        {"gain_init", agc.stAgcGainInfo.s32GainInit},
        {"drop_gain_max", agc.u32DropGainMax},
        {"attack_time", agc.u32AttackTime},
        {"release_time", agc.u32ReleaseTime},
        {"curve_in", List(agc.s16Compression_ratio_input)},
        {"curve_out", List(agc.s16Compression_ratio_output)},
        {"target_level_db", agc.s32TargetLevelDb},
        {"noise_gate_db", agc.s32NoiseGateDb},
        {"noise_gate_attenuation_db", agc.u32NoiseGateAttenuationDb}}},
      {"eq",
       {{"on", v.bEqOpen != 0},
        {"mode", v.stEqCfg.eMode},
        {"gains_db", List(v.stEqCfg.s16EqGainDb)}}}};
}

}  // namespace

// ---- Hooks (mi_sim_core.h) ----

namespace ai {

// Takes Ai::mu itself and has let it go on return, so callers lock again afterwards and must not
// hold it before.
int32_t CheckPort(const PortId& port) {
  if (port.dev < 0 || port.dev >= kAiDevs) return Err(kSys, E_MI_ERR_INVALID_DEVID);
  if (port.chn < 0 || port.chn >= kAiChns || port.port != 0) {
    return Err(kSys, E_MI_ERR_INVALID_CHNID);
  }
  Ai& a = TheAi();
  std::lock_guard lk(a.mu);
  return a.enabled ? MI_SUCCESS : Err(kSys, E_MI_ERR_UNEXIST);
}

int32_t SetDepth(const PortId& port, uint32_t user, uint32_t buf) {
  if (int32_t rc = CheckPort(port)) return rc;
  Ai& a = TheAi();
  std::lock_guard lk(a.mu);
  // Takes effect with the next captured frame or GetFrame; unread frames above a lower limit stay
  // until then.
  a.depth = {user, buf};
  return MI_SUCCESS;
}

int32_t GetFd(const PortId& port, int32_t* fd) {
  if (int32_t rc = CheckPort(port)) return rc;
  Ai& a = TheAi();
  std::lock_guard lk(a.mu);
  AiChn& ch = a.chn[port.chn];
  if (!ch.ready.Open()) return Err(kSys, E_MI_ERR_NOMEM);
  // Frames may have been queued before the descriptor was opened; this makes it readable for them
  // at once.
  ch.ready.Set(!ch.ring.empty());
  *fd = ch.ready.fd;
  return MI_SUCCESS;
}

bool DeviceEnabled() {
  Ai& a = TheAi();
  std::lock_guard lk(a.mu);
  return a.enabled;
}

Json StateJson() {
  Ai& a = TheAi();
  // One lock for the whole report, so the counts and the queue sizes belong to the same moment.
  std::lock_guard lk(a.mu);
  const AiChn& ch = a.chn[0];
  const MI_AI_AencConfig_t& aenc = ch.aenc;
  Json enc = {
      {"set", ch.aenc_set}, {"enabled", ch.aenc_enabled}, {"type", AencName(aenc.eAencType)}};
  if (ch.aenc_set && aenc.eAencType == E_MI_AUDIO_AENC_TYPE_G726) {
    enc["sample_rate"] = aenc.stAencG726Cfg.eSamplerate;
    enc["g726_mode"] = aenc.stAencG726Cfg.eG726Mode;
  }
  return {{"dev", 0},
          {"attr_set", a.attr_set},
          {"enabled", a.enabled},
          {"sample_rate", a.attr.eSamplerate},
          {"samples_per_frame", a.attr.u32PtNumPerFrm},
          {"user_depth", a.depth.user},
          {"buf_depth", a.depth.buf},
          {"chn", 0},
          {"chn_enabled", ch.enabled},
          {"volume", ch.volume},
          {"vqe", VqeJson(ch)},
          {"aenc", enc},
          {"frames", ch.frames},
          {"drops", ch.drops},
          {"queued", ch.ring.size()},
          {"held", ch.held.size()},
          {"fd", ch.ready.fd}};
}

void Reset() {
  Ai& a = TheAi();
  std::lock_guard ctl(a.ctl);
  // Stops and joins every capture first; the reset below would otherwise overwrite a std::thread
  // that is still joinable, which ends the program.
  for (int c = 0; c < kAiChns; ++c) StopChannel(a, c);
  std::lock_guard lk(a.mu);
  a.attr_set = false;
  a.attr = MI_AUDIO_Attr_t{};
  a.enabled = false;
  a.depth = Depth{};
  for (AiChn& ch : a.chn) {
    // A fresh AiChn would lose the descriptor, while a caller may still be polling it.
    const ReadyFd ready = ch.ready;  // descriptors live as long as the process
    ch = AiChn{};
    ch.ready = ready;
  }
}

}  // namespace ai
}  // namespace hovar::mi_sim::internal

using namespace hovar::mi_sim::internal;

extern "C" {

MI_S32 MI_AI_SetPubAttr(MI_AUDIO_DEV AiDevId, MI_AUDIO_Attr_t* pstAttr) {
  const MI_AUDIO_Attr_t* a = pstAttr;
  MI_SIM_ENTER(kAi, AiDevId, kChange,
               "dev=%d rate=%d bit_width=%d work_mode=%d sound_mode=%d frm_num=%u samples=%u "
               "codec_chns=%u chns=%u",
               AiDevId, a ? static_cast<int>(a->eSamplerate) : -1,
               a ? static_cast<int>(a->eBitwidth) : -1, a ? static_cast<int>(a->eWorkmode) : -1,
               a ? static_cast<int>(a->eSoundmode) : -1, a ? a->u32FrmNum : 0u,
               a ? a->u32PtNumPerFrm : 0u, a ? a->u32CodecChnCnt : 0u, a ? a->u32ChnCnt : 0u);
  return call.Done(SetPubAttr(AiDevId, pstAttr));
}

MI_S32 MI_AI_Enable(MI_AUDIO_DEV AiDevId) {
  MI_SIM_ENTER(kAi, AiDevId, kChange, "dev=%d", AiDevId);
  return call.Done(Enable(AiDevId));
}

MI_S32 MI_AI_Disable(MI_AUDIO_DEV AiDevId) {
  MI_SIM_ENTER(kAi, AiDevId, kChange, "dev=%d", AiDevId);
  return call.Done(Disable(AiDevId));
}

MI_S32 MI_AI_EnableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  MI_SIM_ENTER(kAi, AiDevId, kChange, "dev=%d chn=%d", AiDevId, AiChn);
  return call.Done(EnableChn(AiDevId, AiChn));
}

MI_S32 MI_AI_DisableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  MI_SIM_ENTER(kAi, AiDevId, kChange, "dev=%d chn=%d", AiDevId, AiChn);
  return call.Done(DisableChn(AiDevId, AiChn));
}

MI_S32 MI_AI_GetFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm,
                      MI_AUDIO_AecFrame_t* pstAecFrm, MI_S32 s32MilliSec) {
  MI_SIM_ENTER(kAi, AiDevId, kPerFrame, "dev=%d chn=%d aec=%d wait_ms=%d", AiDevId, AiChn,
               pstAecFrm != nullptr, s32MilliSec);
  return call.Done(GetFrame(AiDevId, AiChn, pstFrm, pstAecFrm, s32MilliSec));
}

MI_S32 MI_AI_ReleaseFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm,
                          MI_AUDIO_AecFrame_t* pstAecFrm) {
  MI_SIM_ENTER(kAi, AiDevId, kPerFrame, "dev=%d chn=%d seq=%u aec=%d", AiDevId, AiChn,
               pstFrm ? pstFrm->u32Seq : 0u, pstAecFrm != nullptr);
  return call.Done(ReleaseFrame(AiDevId, AiChn, pstFrm));
}

MI_S32 MI_AI_SetVqeAttr(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_DEV AoDevId,
                        MI_AO_CHN AoChn, MI_AI_VqeConfig_t* pstVqeConfig) {
  const MI_AI_VqeConfig_t* v = pstVqeConfig;
  MI_SIM_ENTER(kAi, AiDevId, kChange,
               "dev=%d chn=%d ao_dev=%d ao_chn=%d rate=%d samples=%d hpf=%d aec=%d anr=%d agc=%d "
               "eq=%d",
               AiDevId, AiChn, AoDevId, AoChn, v ? v->s32WorkSampleRate : -1,
               v ? v->s32FrameSample : -1, v ? v->bHpfOpen : -1, v ? v->bAecOpen : -1,
               v ? v->bAnrOpen : -1, v ? v->bAgcOpen : -1, v ? v->bEqOpen : -1);
  return call.Done(SetVqeAttr(AiDevId, AiChn, AoDevId, AoChn, pstVqeConfig));
}

MI_S32 MI_AI_EnableVqe(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  MI_SIM_ENTER(kAi, AiDevId, kChange, "dev=%d chn=%d", AiDevId, AiChn);
  return call.Done(EnableVqe(AiDevId, AiChn));
}

MI_S32 MI_AI_SetVqeVolume(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_S32 s32VolumeDb) {
  MI_SIM_ENTER(kAi, AiDevId, kChange, "dev=%d chn=%d volume=%d", AiDevId, AiChn, s32VolumeDb);
  // Despite the parameter's name this is a volume step of 0.5 dB, not a level in decibels.
  return call.Done(SetVolume(AiDevId, AiChn, s32VolumeDb));
}

MI_S32 MI_AI_SetAencAttr(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AI_AencConfig_t* pstAencConfig) {
  const MI_AI_AencConfig_t* e = pstAencConfig;
  // Raw, because nothing has checked the type yet. The G.726 fields are read only when the type
  // says so; other types log 0 for them.
  const bool g726 = e != nullptr && Raw(e->eAencType) == E_MI_AUDIO_AENC_TYPE_G726;
  MI_SIM_ENTER(kAi, AiDevId, kChange, "dev=%d chn=%d type=%d rate=%d g726_mode=%d", AiDevId, AiChn,
               e ? static_cast<int>(Raw(e->eAencType)) : -1,
               g726 ? static_cast<int>(Raw(e->stAencG726Cfg.eSamplerate)) : 0,
               g726 ? static_cast<int>(Raw(e->stAencG726Cfg.eG726Mode)) : 0);
  return call.Done(SetAencAttr(AiDevId, AiChn, pstAencConfig));
}

MI_S32 MI_AI_EnableAenc(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  MI_SIM_ENTER(kAi, AiDevId, kChange, "dev=%d chn=%d", AiDevId, AiChn);
  return call.Done(EnableAenc(AiDevId, AiChn));
}

MI_S32 MI_AI_DisableAenc(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn) {
  MI_SIM_ENTER(kAi, AiDevId, kChange, "dev=%d chn=%d", AiDevId, AiChn);
  return call.Done(DisableAenc(AiDevId, AiChn));
}

}  // extern "C"

// ---- The public observation API (mi_sim.h) ----

namespace hovar::mi_sim {

AiState GetAiState() {
  internal::Ai& a = internal::TheAi();
  std::lock_guard lk(a.mu);
  const internal::AiChn& ch = a.chn[0];
  AiState st;
  // The channel's flag, not the device's, which DeviceEnabled reports.
  st.enabled = ch.enabled;
  st.volume = ch.volume;
  st.aenc_enabled = ch.aenc_enabled;
  st.vqe_enabled = ch.vqe_enabled;
  st.frames = ch.frames;
  st.drops = ch.drops;
  st.queued = static_cast<int>(ch.ring.size());
  st.held = static_cast<int>(ch.held.size());
  return st;
}

}  // namespace hovar::mi_sim
