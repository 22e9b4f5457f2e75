// Image settings on the chip's image signal processor: each setter reads the
// ISP's record, changes only what its setting governs and writes it back, so
// that everything else keeps the tuning file's values.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "interfaces/thread_annotations.h"
#include "platform/chip/mi_isp.h"
#include "platform/chip/mi_sensor.h"
#include "services/streamd/mstar/img/isp.h"
#include "services/streamd/mstar/img/isp_internal.h"

namespace hovar::streamd::img {
namespace {

constexpr MI_U32 kChn = 0;
constexpr int kLevels = MI_ISP_AUTO_NUM;
constexpr int kWinCells = MI_ISP_AE_WIN_ROWS * MI_ISP_AE_WIN_COLS;
constexpr int kAverageMode = E_MI_ISP_AE_WEIGHT_AVERAGE;
constexpr int kOffsetPoints = 7;
// Signed here, but the curve field is unsigned, so negative points are stored in two's complement:
// -90000 becomes 4294877296.
constexpr int32_t kOffsetX[kOffsetPoints] = {-90000, -60000, -30000, 0, 30000, 60000, 90000};
constexpr MI_U32 kHlcOffsetY = 470;
constexpr MI_U32 kHlcToneStrength = 1024;

// The tuning file's values that the setters go back to, taken once per
// process: the window weights by GetDefaults, the saturation strengths at
// the first saturation change.
struct Captured {
  // Also held across SDK calls by GetDefaults and SetSaturation, so a second caller waits for a
  // complete capture and cannot see half of one.
  Mutex mu;
  // Set by the first attempt whether or not it succeeds, so true does not prove that weights holds
  // the chip's values.
  bool weightsTried GUARDED_BY(mu) = false;
  MI_U8 weights[kWinCells] GUARDED_BY(mu) = {};
  // Set only after a successful read, so unlike the weights this capture is tried again at the
  // next change if the read failed.
  bool saturationTaken GUARDED_BY(mu) = false;
  MI_U8 saturation[kLevels] GUARDED_BY(mu) = {};
};

Captured& TheCaptured() {
  // Every tuner shares this one object. A capture per tuner would let a later one take already
  // changed settings for the tuning file's.
  static Captured* c = new Captured;  // process-wide, never destroyed
  return *c;
}

// Names an SDK call for its error text.
template <typename T>
struct IspCall {
  MI_S32 (*fn)(MI_U32, T*);
  const char* name;
};
template <typename T>
IspCall<T> MakeCall(MI_S32 (*fn)(MI_U32, T*), const char* name) {
  // T is deduced from the SDK function. Modify takes its getter and setter with the same T, so
  // pairing two different record types does not compile.
  return {fn, name};
}
// The name in the error text is made from the function itself, so the two cannot drift apart.
#define ISP_CALL(f) MakeCall(f, #f)

template <typename T>
Error Run(const IspCall<T>& call, T* record) {
  return SdkError(call.fn(kChn, record), call.name);
}

// Reads the record, lets edit change it, writes it back. A failed read
// leaves the ISP untouched.
template <typename T, typename F>
Error Modify(const IspCall<T>& get, const IspCall<T>& set, F edit) {
  // make_unique zero-fills the record, and the heap keeps large SDK records off the caller's
  // stack.
  auto record = std::make_unique<T>();
  if (Error e = Run(get, record.get())) return e;
  // edit cannot report an error: whatever it leaves in the record is written, so ranges have to be
  // settled before or inside it.
  edit(*record);
  return Run(set, record.get());
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// How a noise-reduction mode text reads.
enum class NrMode { kManual, kAuto, kOff, kUnchanged };
// Matching ignores case. Any other text, the empty one included, means unchanged and is not an
// error.
NrMode ParseNr(const std::string& text) {
  const std::string s = Lower(text);
  if (s == "manual" || s == "man") return NrMode::kManual;
  if (s == "auto") return NrMode::kAuto;
  if (s == "off") return NrMode::kOff;
  return NrMode::kUnchanged;
}

// The part of every noise-reduction setter that does not depend on the record.
template <typename T, typename Manual, typename Auto>
Error SetNr(const IspCall<T>& get, const IspCall<T>& set, const std::string& mode, int32_t level,
            Manual manual, Auto automatic) {
  const NrMode m = ParseNr(mode);
  // The manual formulas divide by 255, so this clamp is what keeps their results within each
  // field's full scale.
  const int32_t lv = std::clamp(level, 0, 255);
  return Modify(get, set, [&](T& r) {
    switch (m) {
      case NrMode::kManual:
        r.bEnable = TRUE;
        r.enOpType = E_MI_ISP_OP_TYPE_MANUAL;
        manual(r.stManual, lv);
        break;
      case NrMode::kAuto:
        r.bEnable = TRUE;
        r.enOpType = E_MI_ISP_OP_TYPE_AUTO;
        // Every automatic level gets the same values, and the caller's level plays no part in this
        // mode.
        for (auto& p : r.stAuto) automatic(p);
        break;
      case NrMode::kOff:
        // Only the enable flag changes. The operating type and all strengths stay, so they are
        // still there when the stage is enabled again.
        r.bEnable = FALSE;
        break;
      case NrMode::kUnchanged:
        // The record is still written back, but with exactly what was read.
        break;
    }
  });
}

template <typename T>
MI_U8 U8(T v) {
  // A bare narrowing without a range check. Callers bring the value into range first; 256 would
  // silently become 0.
  return static_cast<MI_U8>(v);
}
template <typename T>
MI_U16 U16(T v) {
  return static_cast<MI_U16>(v);
}

// Whether cell (row, column) of the 16 x 16 metering grid lies in a
// back-light area; nullopt for an area text that names none.
std::optional<bool> InBlcArea(const std::string& area, int row, int col) {
  // Each side area is four cells deep, for example rows 0 to 3 or columns 12 to 15. The centre is
  // 7 x 7 cells, rows and columns 5 to 11.
  if (area == "top") return row <= 3;
  if (area == "down") return row >= 12;
  if (area == "left") return col <= 3;
  if (area == "right") return col >= 12;
  if (area == "center") return row >= 5 && row <= 11 && col >= 5 && col <= 11;
  return std::nullopt;
}

class IspTuner final : public ImageTuner {
 public:
  explicit IspTuner(std::shared_ptr<Logger> log) : log_(std::move(log)) {}

  Error GetDefaults() override {
    Captured& c = TheCaptured();
    // Has to run before SetBLC first changes the weights, because whatever the chip holds now
    // becomes the state that switching BLC off returns to.
    MutexLock lock(c.mu);
    if (c.weightsTried) return {};
    c.weightsTried = true;  // a failed capture is not retried: the weights stay zero
    auto w = std::make_unique<MI_ISP_AE_WIN_WEIGHT_TYPE_t>();
    // Only this first call reports the failure. Later calls return success through the check
    // above.
    if (Error e = Run(ISP_CALL(MI_ISP_AE_GetWinWgt), w.get())) return e;
    std::copy(std::begin(w->u8AverageTbl), std::end(w->u8AverageTbl), c.weights);
    return {};
  }

  void ColdStart(const VideoAttr& video, const ColdStartSteps& steps) override {
    const CommonObj& c = video.Common;
    // A failed step is logged and the next one still runs, so one rejected setting does not cost
    // the rest of the image set-up. An empty callback is skipped.
    auto step = [this](const std::function<Error()>& fn) {
      if (!fn) return;
      if (Error e = fn()) log_->Error(e.Text());
    };
    // The tuning file goes first: the setters below edit the records it fills, and loading it
    // later would overwrite their changes. It also has to precede the saturation capture.
    step([&] { return LoadIqFile(true); });
    step(steps.orientation);
    // Mode 2 selects manual, as does anything other than 1. Contrast below passes 1 and so spreads
    // its value over the automatic levels.
    step([&] { return SetBrightness(2, c.Brightness); });
    step([&] { return SetContrast(1, c.Contrast); });
    step([&] { return SetSharpness(c.Defog, c.Sharpness, c.DefogLevel); });
    step([&] { return SetHue(c.Hue); });
    step([&] { return SetSaturation(c.Saturation); });
    step([&] { return SetWhiteBalance(c.WhiteBalance, c.WbRed, c.WbGreen, c.WbBlue); });
    step([&] { return SetBLC(c.Blc, c.BlcLevel, c.BlcArea); });
    step([&] { return SetHLC(c.Hlc, c.HlcStrength); });
    step([&] { return SetWDR(c.Wdr, c.WdrCoefficient); });
    step([&] { return SetNoiseReduction(c.Noise2d, c.Noise3d, c.Noise2dLevel, c.Noise3dLevel); });
    step([&] { return SetShutter(c.ShutterMin, c.ShutterMax); });
    step(steps.colorMode);
    step(steps.irLed);
    step([&] { return SetSensorFPS(c.FlickControl); });
    step([&] { return SetAGC(c.AgcLevel); });
  }

  Error SetBrightness(int32_t mode, int32_t level) override {
    // Negative levels become 0 before the cast, which would otherwise turn -1 into 4294967295.
    // There is no upper limit here.
    const MI_U32 lv = static_cast<MI_U32>(std::max(level, 0));
    Error e = Modify(ISP_CALL(MI_ISP_IQ_GetBrightness), ISP_CALL(MI_ISP_IQ_SetBrightness),
                     [&](MI_ISP_IQ_BRIGHTNESS_TYPE_t& r) {
                       r.bEnable = TRUE;
                       if (mode == 1) {
                         // Automatic mode leaves the level fields alone, so level has an effect
                         // only in manual mode.
                         r.enOpType = E_MI_ISP_OP_TYPE_AUTO;
                       } else {
                         r.enOpType = E_MI_ISP_OP_TYPE_MANUAL;
                         r.stManual.u32Lev = lv;
                       }
                     });
    if (!e) log_->Debugf("set brightness to %d", lv);
    return e;
  }

  Error SetContrast(int32_t mode, int32_t contrast) override {
    const int32_t value = std::clamp(contrast, 0, 100);
    // The chip's scale runs the other way: contrast 30 is written as 70, and 100 as 0.
    const MI_U32 lv = static_cast<MI_U32>(100 - value);
    Error e = Modify(ISP_CALL(MI_ISP_IQ_GetContrast), ISP_CALL(MI_ISP_IQ_SetContrast),
                     [&](MI_ISP_IQ_CONTRAST_TYPE_t& r) {
                       r.bEnable = TRUE;
                       if (mode == 1) {
                         r.enOpType = E_MI_ISP_OP_TYPE_AUTO;
                         for (auto& p : r.stAuto) p.u32Lev = lv;
                       } else {
                         r.enOpType = E_MI_ISP_OP_TYPE_MANUAL;
                         r.stManual.u32Lev = lv;
                       }
                     });
    if (!e) log_->Debugf("set contrast to %d", value);
    return e;
  }

  // "off" spreads the sharpness over the automatic levels, "manual" scales it by defogLevel / 255,
  // and any other text uses it unscaled in manual mode.
  Error SetSharpness(const std::string& defog, int32_t sharpness, int32_t defogLevel) override {
    int64_t value = std::max(sharpness, 0);
    bool automatic = false;
    if (defog == "off") {
      automatic = true;
    } else if (defog == "manual") {
      // Sharpness 80 with defog level 128 gives 80 * 128 / 255 = 40. The product is formed in 64
      // bits because neither input has an upper limit yet.
      value = value * std::max(defogLevel, 0) / 255;
    }
    // Capped after the scaling, so an input above 100 can still count in part: 200 at level 100
    // gives 78, where capping first would give 39.
    value = std::min<int64_t>(value, 100);
    Error e = Modify(ISP_CALL(MI_ISP_IQ_GetSharpness), ISP_CALL(MI_ISP_IQ_SetSharpness),
                     [&](MI_ISP_IQ_SHARPNESS_TYPE_t& r) {
                       r.bEnable = TRUE;
                       if (automatic) {
                         r.enOpType = E_MI_ISP_OP_TYPE_AUTO;
                         // Automatic mode has a full scale of 511 and manual mode one of 1023, so
                         // a value of 40 becomes 204 here and 409 below.
                         const MI_U16 s = U16(std::min<int64_t>(511, value * 511 / 100));
                         for (auto& p : r.stAuto) p.u16SharpnessUD = p.u16SharpnessD = s;
                       } else {
                         r.enOpType = E_MI_ISP_OP_TYPE_MANUAL;
                         const MI_U16 s = U16(std::min<int64_t>(1023, value * 1023 / 100));
                         r.stManual.u16SharpnessUD = r.stManual.u16SharpnessD = s;
                       }
                     });
    if (!e) log_->Debugf("set sharpness to %d, mode %v", value, automatic ? 1 : 2);
    return e;
  }

  Error SetHue(int32_t hue) override {
    const int32_t value = std::clamp(hue, 0, 100);
    // 50 is neutral and gives 0. Hue 0 gives 64, hue 75 gives -32 and hue 100 gives -64, so the
    // sign runs against the setting.
    const MI_S16 lut = static_cast<MI_S16>((50 - value) * 64 / 50);
    Error e = Modify(ISP_CALL(MI_ISP_IQ_GetHSV), ISP_CALL(MI_ISP_IQ_SetHSV),
                     [&](MI_ISP_IQ_HSV_TYPE_t& r) {
                       r.bEnable = TRUE;
                       r.enOpType = E_MI_ISP_OP_TYPE_AUTO;
                       for (auto& p : r.stAuto)
                         std::fill(std::begin(p.s16HueLut), std::end(p.s16HueLut), lut);
                     });
    if (!e) log_->Debugf("set hue to %d", value);
    return e;
  }

  Error SetSaturation(int32_t saturation) override {
    const int32_t value = std::clamp(saturation, 0, 100);
    Captured& c = TheCaptured();
    // Held for the whole read, capture and write, so two first calls cannot both capture and the
    // second cannot capture the first one's result.
    MutexLock lock(c.mu);
    Error e = Modify(ISP_CALL(MI_ISP_IQ_GetSaturation), ISP_CALL(MI_ISP_IQ_SetSaturation),
                     [&](MI_ISP_IQ_SATURATION_TYPE_t& r) {
                       c.mu.AssertHeld();  // Modify runs it before returning
                       if (!c.saturationTaken) {
                         // Runs only once the read has succeeded and before the loop below
                         // overwrites these fields, so it stores the values found before the first
                         // change.
                         c.saturationTaken = true;
                         for (int i = 0; i < kLevels; ++i)
                           c.saturation[i] = r.stAuto[i].u8SatAllStr;
                       }
                       r.bEnable = TRUE;
                       r.enOpType = E_MI_ISP_OP_TYPE_AUTO;
                       // Computed from the captured strengths and never from the current ones, so
                       // repeated calls do not add up. 50 restores the captured value; a strength
                       // of 40 at 75 becomes 60, and 100 at 100 would be 200 and is held at 127.
                       for (int i = 0; i < kLevels; ++i) {
                         r.stAuto[i].u8SatAllStr =
                             U8(std::min(127, c.saturation[i] * value * 2 / 100));
                       }
                     });
    if (!e) log_->Debugf("set saturation to %d%%", value);
    return e;
  }

  Error SetWhiteBalance(const std::string& mode, int32_t red, int32_t green,
                        int32_t blue) override {
    const int32_t r = std::clamp(red, 16, 255);
    const int32_t g = std::clamp(green, 16, 255);
    const int32_t b = std::clamp(blue, 16, 255);
    Error e = Modify(ISP_CALL(MI_ISP_AWB_GetAttr), ISP_CALL(MI_ISP_AWB_SetAttr),
                     [&](MI_ISP_AWB_ATTR_TYPE_t& a) {
                       if (mode == "auto") {
                         a.enOpType = E_MI_ISP_OP_TYPE_AUTO;
                         // The manual gains are left as they are in automatic mode, although the
                         // arguments were passed in.
                         return;
                       }
                       a.enOpType = E_MI_ISP_OP_TYPE_MANUAL;
                       // Sixteen times the setting: 16 gives 256 and 255 gives 4080. Any mode text
                       // other than "auto" ends up here, and green drives both green channels
                       // alike.
                       a.stManualParaAPI.u16Rgain = U16(r * 16);
                       a.stManualParaAPI.u16Grgain = a.stManualParaAPI.u16Gbgain = U16(g * 16);
                       a.stManualParaAPI.u16Bgain = U16(b * 16);
                     });
    if (!e) log_->Debugf("set white balance: mode '%s', r %d, g %d, b %d", mode, r, g, b);
    return e;
  }

  Error SetBLC(bool on, int32_t level, const std::string& area) override {
    const int32_t lv = std::clamp(level, 1, 255);
    if (!on) return disableBLC();
    // Half the level is added inside the area and taken away outside it. Level 255 gives 255 and
    // 1, and level 1 gives 128 everywhere, so the weights stay within a byte and never reach 0.
    const int h = lv / 2;
    Error e = Modify(ISP_CALL(MI_ISP_AE_GetWinWgt), ISP_CALL(MI_ISP_AE_SetWinWgt),
                     [&](MI_ISP_AE_WIN_WEIGHT_TYPE_t& w) {
                       for (int row = 0; row < 16; ++row) {
                         for (int col = 0; col < 16; ++col) {
                           const std::optional<bool> in = InBlcArea(area, row, col);
                           // With an unknown area text no cell changes, and the weights just read
                           // are written back.
                           if (!in) continue;
                           w.u8AverageTbl[row * MI_ISP_AE_WIN_COLS + col] =
                               U8(*in ? 128 + h : 128 - h);
                         }
                       }
                       w.eTypeID = E_MI_ISP_AE_WEIGHT_AVERAGE;
                     });
    if (!e) log_->Debugf("set BLC level(1..255) to %d, area %s", lv, area);
    return e;
  }

  Error SetHLC(bool on, int32_t level) override {
    const int32_t lv = std::clamp(level, 1, 255);
    if (!on) return disableHLC();
    Error e = Modify(ISP_CALL(MI_ISP_AE_GetStrategy), ISP_CALL(MI_ISP_AE_SetStrategy),
                     [&](MI_ISP_AE_STRATEGY_TYPE_t& s) {
                       s.eAEStrategyMode = E_MI_ISP_AE_STRATEGY_BRIGHTTONE;
                       // The clamped level gives a weighting from 4 to 1020.
                       s.u32Weighting = static_cast<MI_U32>(lv * 4);
                       // Both offset curves get the same seven points, all at one height, so they
                       // are flat and replace the curves that were read.
                       for (MI_ISP_AE_CURVE_t* c : {&s.stUpperOffset, &s.stLowerOffset}) {
                         c->u16NumOfPoints = kOffsetPoints;
                         for (int i = 0; i < kOffsetPoints; ++i) {
                           c->u32Y[i] = kHlcOffsetY;
                           c->u32X[i] = static_cast<MI_U32>(kOffsetX[i]);
                         }
                       }
                       s.u32BrightToneStrength = s.u32BrightToneSensitivity = kHlcToneStrength;
                     });
    if (!e) log_->Debugf("set HLC level(0..255) to %d", lv);
    return e;
  }

  Error SetWDR(bool on, int32_t level) override {
    const int32_t lv = std::clamp(level, 1, 255);
    if (!on) return disableWDR();
    // Maps 1..255 to 128..255, so even the lowest level runs at about half strength. Turning it
    // off is a separate path and not a low level.
    const int32_t strength = lv / 2 + 128;
    Error e = Modify(ISP_CALL(MI_ISP_IQ_GetWDR), ISP_CALL(MI_ISP_IQ_SetWDR),
                     [&](MI_ISP_IQ_WDR_TYPE_t& r) {
                       r.bEnable = TRUE;
                       r.enOpType = E_MI_ISP_OP_TYPE_AUTO;
                       for (auto& p : r.stAuto) p.u8Strength = U8(strength);
                     });
    if (!e) log_->Debugf("set WDR level(1..255) to %d", strength);
    return e;
  }

  Error SetNoiseReduction(const std::string& nr2d, const std::string& nr3d, int32_t level2d,
                          int32_t level3d) override {
    // The first failure ends the sequence. Stages already written keep their new values, and the
    // summary is logged only if all four succeed.
    if (Error e = setNrChroma(nr2d, level2d)) return e;
    if (Error e = setNrDespike(nr2d, level2d)) return e;
    if (Error e = setNrLuma(nr2d, level2d)) return e;
    if (Error e = setNR3D(nr3d, level3d)) return e;
    log_->Debugf("set noise reduction:  NR2D:'%s',level %d,NR3D:'%s',level %d", nr2d, level2d, nr3d,
                 level3d);
    return {};
  }

  Error SetShutter(int32_t minUs, int32_t maxUs) override {
    const int32_t lo = std::max(minUs, 0);
    const int32_t hi = std::max(maxUs, 0);
    // Compared after negatives became 0, so -5 and 0 pass as 0 and 0. Equal limits are allowed and
    // pin the exposure time; a reversed pair never reaches the chip.
    if (hi < lo) {
      log_->Errorf("can't set shutter: min %d max %d", lo, hi);
      return ErrNotSupport;
    }
    Error e = Modify(ISP_CALL(MI_ISP_AE_GetExposureLimit), ISP_CALL(MI_ISP_AE_SetExposureLimit),
                     [&](MI_ISP_AE_EXPO_LIMIT_TYPE_t& l) {
                       l.u32MinShutterUS = static_cast<MI_U32>(lo);
                       l.u32MaxShutterUS = static_cast<MI_U32>(hi);
                     });
    if (!e) log_->Debugf("set shutter: min %d max %d", lo, hi);
    return e;
  }

  Error SetSensorFPS(int32_t mainsHz) override {
    // Lamps flicker at twice the mains frequency, and these rates let a frame span whole flicker
    // periods: 100 / 25 = 4 and 120 / 30 = 4. Any other frequency is refused and the sensor keeps
    // its rate.
    MI_U32 fps;
    if (mainsHz == 50) {
      fps = 25;
    } else if (mainsHz == 60) {
      fps = 30;
    } else {
      return ErrNotSupport;
    }
    return SdkError(MI_SNR_SetFps(E_MI_SNR_PAD_ID_0, fps), "MI_SNR_SetFps");
  }

  Error SetAGC(int32_t level) override {
    // Level 50 gives g1 = 16384 and g2 = 131072. A small or negative level falls back to the
    // floors of 1024 and 2048. Since g2 has both the larger scale and the larger floor, the gains
    // never fall along the table.
    const MI_U32 g1 = AgcGain(level, 32768, 1024);
    const MI_U32 g2 = AgcGain(level, 262144, 2048);
    // Built from zeros and not read first, because the whole table is replaced and only
    // u16NumPoints entries are filled.
    MI_ISP_AE_EXPO_TABLE_TYPE_t t{};
    const MI_ISP_AE_EXPO_POINT_t points[] = {
        {18, 64, 1024, 1024}, {18, 40000, 1024, 1024}, {18, 40000, g1, g1},
        {18, 40000, g1, g1},  {18, 40000, g1, g1},     {18, 40000, g2, g2},
    };
    t.u16NumPoints = static_cast<MI_U16>(std::size(points));
    std::copy(std::begin(points), std::end(points), t.stPoints);
    Error e = Run(ISP_CALL(MI_ISP_AE_SetPlainLongExpoTable), &t);
    if (!e) log_->Debugf("set AGC to %v", level);
    return e;
  }

 private:
  // The tuning-file user key the tuning files on the board were built with.
  static constexpr MI_U32 kIqFileUserKey = 1234;

  Error LoadIqFile(bool day) {
    // The longer of the two names takes 32 bytes with its terminator, so neither is cut off.
    char path[64];
    std::snprintf(path, sizeof path, "%s",
                  day ? "/config/iqfile/imx307_day.bin" : "/config/iqfile/imx307_night.bin");
    return SdkError(MI_ISP_API_CmdLoadBinFile(kChn, path, kIqFileUserKey),
                    "MI_ISP_API_CmdLoadBinFile");
  }

  // max(floor, level x scale / 100), in 64 bits and capped at the field's range.
  static MI_U32 AgcGain(int32_t level, int64_t scale, int64_t floor) {
    // In 32 bits the product would overflow from level 8192 at scale 262144. A level of 2000000
    // gives 5242880000 at that scale, more than the field holds, and is capped below.
    const int64_t g = std::max<int64_t>(floor, int64_t{level} * scale / 100);
    return static_cast<MI_U32>(std::min<int64_t>(g, std::numeric_limits<MI_U32>::max()));
  }

  Error disableBLC() {
    // Writes a fresh record with the captured weights and does not edit the current one. Those
    // weights are zero until GetDefaults has captured them.
    auto w = std::make_unique<MI_ISP_AE_WIN_WEIGHT_TYPE_t>();
    w->eTypeID = E_MI_ISP_AE_WEIGHT_AVERAGE;
    {
      Captured& c = TheCaptured();
      // The lock covers only the copy, so no other caller waits for the SDK write below.
      MutexLock lock(c.mu);
      std::copy(std::begin(c.weights), std::end(c.weights), w->u8AverageTbl);
    }
    if (Error e = Run(ISP_CALL(MI_ISP_AE_SetWinWgt), w.get())) return e;
    log_->Debug("BLC disabled");
    return {};
  }

  Error disableHLC() {
    // Nothing is read back: apart from the mode and the two point counts the strategy is written
    // as zeros, which drops everything SetHLC had set.
    MI_ISP_AE_STRATEGY_TYPE_t s{};
    s.eAEStrategyMode = E_MI_ISP_AE_STRATEGY_AUTO;
    s.stUpperOffset.u16NumOfPoints = s.stLowerOffset.u16NumOfPoints = kOffsetPoints;
    if (Error e = Run(ISP_CALL(MI_ISP_AE_SetStrategy), &s)) return e;
    log_->Debug("HLC disabled");
    return {};
  }

  Error disableWDR() {
    Error e =
        Modify(ISP_CALL(MI_ISP_IQ_GetWDR), ISP_CALL(MI_ISP_IQ_SetWDR), [](MI_ISP_IQ_WDR_TYPE_t& r) {
          // The strengths are kept, but SetWDR writes them all again when it turns WDR on.
          r.bEnable = FALSE;
          r.enOpType = E_MI_ISP_OP_TYPE_AUTO;
        });
    if (!e) log_->Debug("WDR disabled");
    return e;
  }

  Error setNrLuma(const std::string& mode, int32_t level) {
    return SetNr(
        ISP_CALL(MI_ISP_IQ_GetNRLuma), ISP_CALL(MI_ISP_IQ_SetNRLuma), mode, level,
        [](MI_ISP_IQ_NRLUMA_PARAM_t& p, int32_t lv) {
          // Level 128 gives 513 and 255 gives 1023. Automatic mode uses that full strength as
          // well.
          std::fill(std::begin(p.u16LumaStrByY), std::end(p.u16LumaStrByY), U16(lv * 1023 / 255));
        },
        [](MI_ISP_IQ_NRLUMA_PARAM_t& p) {
          std::fill(std::begin(p.u16LumaStrByY), std::end(p.u16LumaStrByY), U16(1023));
        });
  }

  Error setNrChroma(const std::string& mode, int32_t level) {
    return SetNr(
        ISP_CALL(MI_ISP_IQ_GetNRChroma), ISP_CALL(MI_ISP_IQ_SetNRChroma), mode, level,
        [](MI_ISP_IQ_NRChroma_PARAM_t& p, int32_t lv) {
          // Full scale is 511 here, so level 128 gives 256.
          std::fill(std::begin(p.u16StrengthByCEdge), std::end(p.u16StrengthByCEdge),
                    U16(lv * 511 / 255));
        },
        [](MI_ISP_IQ_NRChroma_PARAM_t& p) {
          std::fill(std::begin(p.u16StrengthByCEdge), std::end(p.u16StrengthByCEdge), U16(511));
        });
  }

  Error setNrDespike(const std::string& mode, int32_t level) {
    return SetNr(
        ISP_CALL(MI_ISP_IQ_GetNRDeSpike), ISP_CALL(MI_ISP_IQ_SetNRDeSpike), mode, level,
        [](MI_ISP_IQ_NRDESPIKE_PARAM_t& p, int32_t lv) {
          // Integer division makes coarse steps: the blend ratio rises by one every 17 levels and
          // the three strengths every 51. Level 100 gives 5 and 1, and levels below 17 give 0 for
          // all four.
          p.u8BlendRatio = U8(lv * 15 / 255);
          p.u8StrengthCenterNeighbor = p.u8StrengthMeanStd = p.u8StrengthCornerCross =
              U8(lv * 5 / 255);
        },
        [](MI_ISP_IQ_NRDESPIKE_PARAM_t& p) {
          // Assigning the whole struct fills members in declaration order and would zero any not
          // listed, whereas the manual branch changes only the members it names.
          p = {15, 5, 5, 5};
        });
  }

  Error setNR3D(const std::string& mode, int32_t level) {
    return SetNr(
        ISP_CALL(MI_ISP_IQ_GetNR3D), ISP_CALL(MI_ISP_IQ_SetNR3D), mode, level,
        [](MI_ISP_IQ_NR3D_PARAM_t& p, int32_t lv) {
          // Each field has its own full scale: level 128 gives 32 for the two temporal strengths,
          // 15 for the spatial one and 31 for the table.
          p.u8TfStr = p.u8TfStrEx = U8(lv * 64 / 255);
          p.u8YSfStr = U8(lv * 31 / 255);
          std::fill(std::begin(p.u8TfLut), std::end(p.u8TfLut), U8(lv * 63 / 255));
        },
        [](MI_ISP_IQ_NR3D_PARAM_t& p) {
          // Unlike the other stages, automatic mode does not use full strength here. These are the
          // values that manual level 127 would give.
          p.u8TfStr = p.u8TfStrEx = 31;
          p.u8YSfStr = 15;
          std::fill(std::begin(p.u8TfLut), std::end(p.u8TfLut), U8(31));
        });
  }

  const std::shared_ptr<Logger> log_;
};

}  // namespace

// Success becomes the empty error, which tests false, so callers can return the result directly. A
// failure carries the call's name and ErrSdkCall, but not the numeric code.
Error SdkError(MI_S32 rc, const char* name) {
  if (rc == MI_SUCCESS) return {};
  return Error::Wrap(name, ErrSdkCall);
}

std::shared_ptr<ImageTuner> NewImageTuner(Components* c) {
  // Each call makes a new tuner with the shared logger. The captured tuning values are common to
  // all of them.
  return std::make_shared<IspTuner>(c->Log);
}

}  // namespace hovar::streamd::img
