// Test doubles and helpers shared by the media service's tests: system
// utilities with a chosen boot environment, recording image-tuning and
// day/night seams, a small video configuration, and readers of the simulated
// SDK's trace.
//
// Thread-safety: the recorders are safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "interfaces/fmt.h"
#include "mi_sim.h"
#include "platform/platform.h"
#include "services/streamd/mstar/img/isp.h"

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

// Records every call as one line, "Name(arg,arg)".
class CallRecorder {
 public:
  template <class... A>
  void Record(std::string_view name, const A&... args) {
    std::string line(name);
    line += '(';
    bool first = true;
    ((line += (first ? "" : ","), line += ToText(args), first = false), ...);
    line += ')';
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class RecordingTuner final : public img::ImageTuner, public CallRecorder {
 public:
  Error GetDefaults() override { return {}; }
  void ColdStart(const VideoAttr&, const std::function<Error()>& orientation) override {
    Record("ColdStart");
    if (orientation) (void)orientation();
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
  void Cancel() override { Record("Cancel"); }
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

// Failed calls after `after`, as "Call args -> result" lines.
inline std::vector<std::string> FailedCalls(uint64_t after) {
  std::vector<std::string> out;
  for (const mi_sim::TraceEntry& e : mi_sim::Trace(after)) {
    if (e.result != 0) out.push_back(Sprintf("%s %s -> %x", e.call, e.args, e.result));
  }
  return out;
}

// Polls pred every 10 ms until it holds or timeout passes.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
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
