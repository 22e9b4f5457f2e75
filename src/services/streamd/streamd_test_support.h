// Test doubles and helpers shared by the media service's tests: system
// utilities with a chosen boot environment, recording image-tuning and
// day/night seams, a small video configuration, and readers of the simulated
// SDK's trace.
//
// Thread-safety: the recorders are safe for concurrent use.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "interfaces/fmt.h"
#include "mi_sim.h"
#include "platform/platform.h"
#include "services/streamd/internal/aac/aac.h"
#include "services/streamd/internal/mixers.h"
#include "services/streamd/mstar/audio/audio.h"
#include "services/streamd/mstar/img/isp.h"
#include "services/streamd/mstar/md/motion.h"
#include "services/streamd/mstar/osd/osd.h"

namespace hovar::streamd::testing {

// Boot environment and files as a test sets them; everything else as the
// shared fake.
class TestUtils : public hovar::testing::FakeSysUtils {
 public:
  std::string GetDeviceParam(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = env.find(std::string(key));
    return it == env.end() ? std::string() : it->second;
  }
  bool FileExists(std::string_view path) override {
    return ::access(platform::MapPath(path).c_str(), F_OK) == 0;
  }
  E_PLATFORM PlatformIs() override { return platform; }

  std::map<std::string, std::string> env;  // set before use
  E_PLATFORM platform = 1;

 private:
  std::mutex mu_;
};

// Records every call as one line, "Name(arg,arg)", into itself or into the
// recorder `into` points at, so that several seams share one journal.
class CallRecorder {
 public:
  CallRecorder* into = this;

  template <class... A>
  void Record(std::string_view name, const A&... args) {
    std::string line(name);
    line += '(';
    bool first = true;
    ((line += (first ? "" : ","), line += ToText(args), first = false), ...);
    line += ')';
    std::lock_guard lock(into->mu_);
    into->calls_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // Whether the call was recorded since the last Take, leaving the record in place.
  bool Has(std::string_view line) {
    std::lock_guard lock(mu_);
    return std::find(calls_.begin(), calls_.end(), line) != calls_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class RecordingTuner final : public img::ImageTuner, public CallRecorder {
 public:
  Error GetDefaults() override { return {}; }
  void ColdStart(const VideoAttr&, const img::ColdStartSteps& steps) override {
    Record("ColdStart");
    for (const auto* step : {&steps.orientation, &steps.colorMode, &steps.irLed}) {
      if (*step) (void)(*step)();
    }
  }
  Error SetBrightness(int32_t m, int32_t l) override { return Rec("SetBrightness", m, l); }
  Error SetContrast(int32_t m, int32_t c) override { return Rec("SetContrast", m, c); }
  Error SetSharpness(const std::string& d, int32_t s, int32_t l) override {
    return Rec("SetSharpness", d, s, l);
  }
  Error SetHue(int32_t h) override { return Rec("SetHue", h); }
  Error SetSaturation(int32_t s) override { return Rec("SetSaturation", s); }
  Error SetWhiteBalance(const std::string& m, int32_t r, int32_t g, int32_t b) override {
    return Rec("SetWhiteBalance", m, r, g, b);
  }
  Error SetBLC(bool on, int32_t l, const std::string& a) override {
    return Rec("SetBLC", on, l, a);
  }
  Error SetHLC(bool on, int32_t l) override { return Rec("SetHLC", on, l); }
  Error SetWDR(bool on, int32_t l) override { return Rec("SetWDR", on, l); }
  Error SetNoiseReduction(const std::string& a, const std::string& b, int32_t c,
                          int32_t d) override {
    return Rec("SetNoiseReduction", a, b, c, d);
  }
  Error SetShutter(int32_t a, int32_t b) override { return Rec("SetShutter", a, b); }
  Error SetSensorFPS(int32_t f) override { return Rec("SetSensorFPS", f); }
  Error SetAGC(int32_t l) override { return Rec("SetAGC", l); }

  Error fail;  // returned by every setter when set

 private:
  template <class... A>
  Error Rec(std::string_view name, const A&... args) {
    Record(name, args...);
    return fail;
  }
};

class RecordingDayNight final : public img::DayNight, public CallRecorder {
 public:
  Error GpioInit() override { return {}; }
  Error SetColorMode(const Context&, const std::string& mode, int32_t irLed,
                     int32_t delay) override {
    Record("SetColorMode", mode, irLed, delay);
    return {};
  }
  Error IrLed(int32_t irLed) override {
    Record("IrLed", irLed);
    return {};
  }
  void Cancel() override {
    Record("Cancel");
    if (onCancel) onCancel();
  }
  std::function<void()> onCancel;  // set before the pipeline runs
};

// An audio input that records its calls; while its thread runs it hands the
// frames of `frames` to the sink, one every 10 ms, then waits for the end.
class RecordingAudio final : public audio::AudioInput, public CallRecorder {
 public:
  Error InitAudio(std::shared_ptr<Logger>, const AudioAttr& a) override {
    Record("InitAudio", a.Codec);
    return initError;
  }
  void ProcessFrames(const AudioAttr&, const Context& ctx) override {
    Record("ProcessFrames");
    for (size_t i = 0; i < frames.size() && !ctx.Wait(std::chrono::milliseconds(10)); ++i) {
      AudioCallback sink;
      {
        std::lock_guard lock(mu_);
        sink = sink_;
      }
      if (sink) sink(frames[i], 1000 * (i + 1));
    }
    ctx.WaitDone();
    // Slow to leave: the tear-down must wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threadEnded = true;
  }
  Error StartStream() override {
    Record("StartStream");
    return {};
  }
  Error Update(const AudioAttr& a) override {
    Record("Update", a.Volume);
    return {};
  }
  Error DeinitAudio() override {
    Record("DeinitAudio", threadEnded.load() ? "after thread" : "thread running");
    threadEnded = false;
    return {};
  }
  void SetCallback(AudioCallback sink) override {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }

  Error initError;
  std::vector<std::vector<uint8_t>> frames;
  std::atomic<bool> threadEnded{false};

 private:
  std::mutex mu_;
  AudioCallback sink_;
};

class RecordingMotion final : public md::MotionDetector, public CallRecorder {
 public:
  Error MdStart(std::shared_ptr<Logger>, const VideoAttr&, std::shared_ptr<ZBus>) override {
    Record("MdStart");
    std::this_thread::sleep_for(startDelay);
    return {};
  }
  Error MdUpdate(const VideoAttr&) override {
    Record("MdUpdate");
    return {};
  }
  Error MdStop() override {
    Record("MdStop");
    return {};
  }
  std::chrono::milliseconds startDelay{0};  // a slow detector start
};

class RecordingOsd final : public osd::Osd, public CallRecorder {
 public:
  Error StartOSD(const Context&, std::shared_ptr<Logger>, std::shared_ptr<ZBus>,
                 std::shared_ptr<DeviceInfo>, std::shared_ptr<Config>, const VideoAttr&) override {
    Record("StartOSD");
    return startError;
  }
  Error StopOSD() override {
    Record("StopOSD");
    return {};
  }
  Error startError;
};

// What a mixer was given, per stream type and thread.
class FrameLog {
 public:
  struct Entry {
    StreamType type;
    size_t size;
    TimestampUs ts;
    std::string thread;
    std::vector<uint8_t> head;  // the first bytes
  };
  void Add(StreamType t, std::span<const uint8_t> bytes, TimestampUs ts) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::vector<uint8_t> head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 8));
    std::lock_guard lock(mu_);
    entries_.push_back({t, bytes.size(), ts, name, std::move(head)});
  }
  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

class RecordingMp4Mixer final : public Mp4Mixer {
 public:
  Result<Value> AddSubscribers(const Args&) override { return Value("mp4"); }
  Result<Value> Notice(const Args&) override { return Value("notice"); }
  Result<Value> DelNotice(const Args&) override { return Value("delNotice"); }
  void VideoInput(StreamType t, std::span<const uint8_t> f, TimestampUs ts) override {
    video.Add(t, f, ts);
  }
  void AudioInput(std::span<const uint8_t> f, TimestampUs ts) override {
    audio.Add(StreamType::Snd, f, ts);
  }
  void Close() override {}
  FrameLog video, audio;
};

// An RTP mixer whose video input can be stalled, like a reader that stopped
// coming back.
class RecordingRtpMixer final : public RtpMixer {
 public:
  Result<Value> AddSubscribers(const Args&) override { return Value("rtp"); }
  void VideoInput(StreamType t, std::span<const uint8_t> f, TimestampUs ts) override {
    video.Add(t, f, ts);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !stalled_; });
  }
  void AudioInput(std::span<const uint8_t> f, TimestampUs ts) override {
    audio.Add(StreamType::Snd, f, ts);
  }
  void Close() override {}
  void Stall(bool on) {
    {
      std::lock_guard lock(mu_);
      stalled_ = on;
    }
    cv_.notify_all();
  }
  FrameLog video, audio;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
};

// An AAC encoder that marks its output and is slow, and tells whether it
// was closed while an Encode was running.
class FakeAacPack final : public aac::Pack {
 public:
  explicit FakeAacPack(std::atomic<bool>* closedWhileInside)
      : closedWhileInside_(closedWhileInside) {}
  Result<std::span<const uint8_t>> Encode(std::span<const uint8_t> pcm) override {
    inside_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    out_ = {'A', 'A', 'C'};
    out_.insert(out_.end(), pcm.begin(), pcm.end());
    inside_ = false;
    return std::span<const uint8_t>(out_);
  }
  Error Close() override {
    if (inside_) *closedWhileInside_ = true;
    return {};
  }

 private:
  std::atomic<bool>* closedWhileInside_;
  std::atomic<bool> inside_{false};
  std::vector<uint8_t> out_;
};

// Main 640 x 360 and sub 320 x 240, both H.264 at 15 fps (mains 30 Hz),
// mob disabled; regions of interest supported, one region on main.
inline VideoAttr TestVideo() {
  VideoAttr v;
  v.Common.FlickControl = 30;
  v.Common.SupportROI = true;
  v.Common.Mirror = "disabled";
  v.Common.Brightness = 50;
  v.Common.ColorMode = "color";
  auto stream = [](bool enabled, int32_t w, int32_t h) {
    StreamObj s;
    s.Enabled = enabled;
    s.Codec = "h264";
    s.Rcmode = "cbr";
    s.Profile = "main";
    s.Bitrate = 512;
    s.Fps = 15;
    s.IFrame = 15;
    s.Width = w;
    s.Height = h;
    return FullStreamObj{s};
  };
  v.Streams = {stream(true, 640, 360), stream(true, 320, 240), stream(false, 320, 240)};
  v.Streams[0].StreamAttr.Roi = RoiObj{true, 10, 5, {{10, 10, 100, 100}}};
  return v;
}

// Traced calls of `call` on channel `chn` (the trace's first argument) after
// `after`, successful ones only when `ok`.
inline int CallsOn(const std::string& call, int chn, uint64_t after, bool ok = false) {
  int n = 0;
  const std::string prefix = "chn=" + std::to_string(chn);
  for (const mi_sim::TraceEntry& e : mi_sim::Trace(after)) {
    if (e.call != call || (ok && e.result != 0)) continue;
    if (e.args == prefix || e.args.rfind(prefix + " ", 0) == 0) ++n;
  }
  return n;
}

// Failed calls (negative results) after `after`, as "Call args -> result" lines.
inline std::vector<std::string> FailedCalls(uint64_t after) {
  std::vector<std::string> out;
  for (const mi_sim::TraceEntry& e : mi_sim::Trace(after)) {
    if (e.result < 0) out.push_back(Sprintf("%s %s -> %x", e.call, e.args, e.result));
  }
  return out;
}

// What the stand-in still holds beyond the sensor (which a tear-down leaves
// enabled), one line per object: empty after a complete tear-down.
inline std::vector<std::string> Leftovers() {
  const nlohmann::json state = nlohmann::json::parse(mi_sim::StateJson());
  std::vector<std::string> out;
  if (state["sys"]["initialized"].get<bool>()) out.push_back("sys");
  for (const char* kind :
       {"/vif/devs", "/vif/ports", "/vpe", "/divp", "/venc", "/bindings", "/held_buffers"}) {
    for (const auto& object : state[nlohmann::json::json_pointer(kind)])
      out.push_back(std::string(kind) + " " + object.dump());
  }
  return out;
}

// Polls pred every 10 ms until it holds or timeout passes: a readiness wait, whose bound only
// ends a failing test and so allows for a loaded machine.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The stand-in as at process start, without observation files.
inline void ResetSdk() {
  mi_sim::SetFileRoot("");
  mi_sim::ForTestReset();
}

}  // namespace hovar::streamd::testing
