// MI_ISP_*: the image signal processor, channel 0: a store of tuning records, tuning-file
// loads, exposure information and white-balance statistics that follow the scene, and the
// colour-to-grey switch of the render path.
#include "platform/chip/mi_isp.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "mi_isp_sim.h"
#include "mi_sim_core.h"

namespace hovar::mi_sim::internal {
namespace {

using Json = nlohmann::ordered_json;

// Holds one process-wide ISP store and answers the MI_ISP calls from it. Setters and getters go
// through WithIsp, which checks the call and takes the simulator lock, then the store lock;
// setters also pass Valid before a record is replaced. Loading a tuning file checks that the file
// exists and puts the default records back, without reading its contents. Exposure and
// white-balance answers are computed from the observer's scene, which is fetched before those
// locks are taken. IspStateText renders the store as JSON text, and IspColorToGray gives the grey
// switch without locking.
constexpr int kIsp = E_MI_MODULE_ID_ISP;
constexpr int kLevels = MI_ISP_AUTO_NUM;
constexpr int kStatCells = MI_ISP_AWB_STAT_W * MI_ISP_AWB_STAT_H;

// What the scene's light gives the exposure: at or above kBrightFrom percent the scene is
// bright, below it dark.
constexpr int kBrightFrom = 50;
constexpr int32_t kBrightBv = 20000;
constexpr int32_t kDarkBv = -20000;
// Gains are counted in steps of 1/1024, so the dark sensor gain below is 8 * 1024 = 8192, eight
// times unity.
constexpr uint32_t kUnityGain = 1024;
constexpr uint32_t kDarkSensorGain = 8 * kUnityGain;
constexpr uint32_t kBrightShutterUs = 10000;
constexpr uint32_t kFNx10 = 18;
constexpr int kCastStep = 8;  // how far a cast cell's component is from green

// IspStateText copies and compares this struct as raw bytes, so its fields must stay plain data. A
// string or an owning pointer in here would break that.
struct Records {
  MI_ISP_IQ_BRIGHTNESS_TYPE_t brightness;
  MI_ISP_IQ_CONTRAST_TYPE_t contrast;
  MI_ISP_IQ_SHARPNESS_TYPE_t sharpness;
  MI_ISP_IQ_HSV_TYPE_t hsv;
  MI_ISP_IQ_SATURATION_TYPE_t saturation;
  MI_ISP_IQ_NRLUMA_TYPE_t nr_luma;
  MI_ISP_IQ_NRChroma_TYPE_t nr_chroma;
  MI_ISP_IQ_NRDESPIKE_TYPE_t nr_despike;
  MI_ISP_IQ_NR3D_TYPE_t nr3d;
  MI_ISP_IQ_WDR_TYPE_t wdr;
  MI_ISP_AE_EXPO_LIMIT_TYPE_t expo_limit;
  MI_ISP_AE_WIN_WEIGHT_TYPE_t win_weight;
  MI_ISP_AE_STRATEGY_TYPE_t strategy;
  MI_ISP_AE_EXPO_TABLE_TYPE_t expo_table;
  MI_ISP_AWB_ATTR_TYPE_t awb;
};

// The tuning defaults: what a freshly loaded tuning file gives. Levels differ from each other
// so that a setter which writes one level where it should write all of them shows.
Records Defaults() {
  // Zeroes everything first, so whatever is not set below stays zero. That includes wdr.bEnable:
  // wide dynamic range is off by default, unlike the records enabled after the loop.
  Records r{};
  for (int i = 0; i < kLevels; ++i) {
    const auto u8 = [](int v) { return static_cast<MI_U8>(v); };
    const auto u16 = [](int v) { return static_cast<MI_U16>(v); };
    r.brightness.stAuto[i].u32Lev = 50 + i;
    r.contrast.stAuto[i].u32Lev = 40 + i;
    // Falls by 8 per level: level 0 gets 200 and 180, level 3 gets 176 and 156.
    r.sharpness.stAuto[i] = {u16(200 - 8 * i), u16(180 - 8 * i), u8(100), u8(120)};
    for (int k = 0; k < MI_ISP_HSV_LUT_NUM; ++k) {
      // Cycles through -1, 0, 1 along the table, so negative hue values are covered as well.
      r.hsv.stAuto[i].s16HueLut[k] = static_cast<MI_S16>(k % 3 - 1);
      r.hsv.stAuto[i].u16SatLut[k] = u16(64 + i);
    }
    r.saturation.stAuto[i] = {u8(96 - 4 * i), u8(4)};
    for (int k = 0; k < MI_ISP_NR_LUMA_NUM; ++k) {
      // Varies with both level and position: level 2, entry 3 gives 600 - 40 + 15 = 575.
      r.nr_luma.stAuto[i].u16LumaStrByY[k] = u16(600 - 20 * i + 5 * k);
    }
    for (int k = 0; k < MI_ISP_NR_CEDGE_NUM; ++k) {
      r.nr_chroma.stAuto[i].u16StrengthByCEdge[k] = u16(300 - 10 * i + k);
    }
    r.nr_despike.stAuto[i] = {u8(10), u8(3), u8(2), u8(1)};
    r.nr3d.stAuto[i].u8TfStr = u8(20 + i);
    r.nr3d.stAuto[i].u8TfStrEx = u8(18 + i);
    r.nr3d.stAuto[i].u8YSfStr = u8(10);
    for (int k = 0; k < MI_ISP_NR3D_LUT_NUM; ++k) r.nr3d.stAuto[i].u8TfLut[k] = u8(16 + k);
    r.wdr.stAuto[i] = {u8(128 - i), u8(8), u8(240)};
  }
  r.brightness.bEnable = r.contrast.bEnable = r.sharpness.bEnable = TRUE;
  r.hsv.bEnable = r.saturation.bEnable = TRUE;
  r.nr_luma.bEnable = r.nr_chroma.bEnable = r.nr_despike.bEnable = r.nr3d.bEnable = TRUE;
  r.brightness.stManual.u32Lev = 50;
  r.contrast.stManual.u32Lev = 50;
  r.sharpness.stManual = {256, 256, 100, 120};
  r.saturation.stManual = {64, 4};
  // The manual noise-reduction and WDR settings are copies of level 0, so these lines have to
  // follow the loop that fills the levels.
  r.nr_luma.stManual = r.nr_luma.stAuto[0];
  r.nr_chroma.stManual = r.nr_chroma.stAuto[0];
  r.nr_despike.stManual = r.nr_despike.stAuto[0];
  r.nr3d.stManual = r.nr3d.stAuto[0];
  r.wdr.stManual = r.wdr.stAuto[0];
  // The values are positional and must follow the field order of the struct. The maximum shutter
  // set here is also the exposure time reported for a dark scene until a setter changes it.
  r.expo_limit = {150,        40000,      kFNx10,          kFNx10,
                  kUnityGain, kUnityGain, 64 * kUnityGain, 8 * kUnityGain};
  // Centre-weighted windows over the 16 x 16 cells in use; the rest of the table keeps 1.
  r.win_weight.eTypeID = E_MI_ISP_AE_WEIGHT_AVERAGE;
  for (int row = 0; row < MI_ISP_AE_WIN_ROWS; ++row) {
    for (int col = 0; col < MI_ISP_AE_WIN_COLS; ++col) {
      // The tables are row-major with a stride of MI_ISP_AE_WIN_COLS, not 16, although 16 columns
      // are in use.
      const int at = row * MI_ISP_AE_WIN_COLS + col;
      if (row >= 16 || col >= 16) {
        r.win_weight.u8AverageTbl[at] = r.win_weight.u8CenterTbl[at] = 1;
        continue;
      }
      // Square rings around the centre, which lies between cells 7 and 8; doubling the indices
      // avoids halves. Cell (0,0) gives 15 / 2 = 7, cell (5,8) gives 5 / 2 = 2 and cell (7,8)
      // gives 1 / 2 = 0.
      const int ring = std::max(std::abs(2 * row - 15), std::abs(2 * col - 15)) / 2;  // 0..7
      // From the centre outwards the average weights fall from 12 to 5 and the centre weights from
      // 32 to 4. The spot table weights just the middle 4 x 4 cells, rows and columns 6 to 9.
      r.win_weight.u8AverageTbl[at] = static_cast<MI_U8>(12 - ring);
      r.win_weight.u8CenterTbl[at] = static_cast<MI_U8>(4 * (8 - ring));
      r.win_weight.u8SpotTbl[at] = ring < 2 ? 32 : 0;
    }
  }
  r.strategy.eAEStrategyMode = E_MI_ISP_AE_STRATEGY_AUTO;
  r.strategy.u32Weighting = 256;
  for (MI_ISP_AE_CURVE_t* c : {&r.strategy.stUpperOffset, &r.strategy.stLowerOffset}) {
    c->u16NumOfPoints = 4;
    for (int k = 0; k < 4; ++k) {
      // Gives -60000, -20000, 20000 and 60000. The field is unsigned, so -60000 is stored as
      // 4294907296, and Curve casts it back to signed for the state file.
      c->u32X[k] = static_cast<MI_U32>(-60000 + 40000 * k);
      c->u32Y[k] = 300 + 20 * k;
    }
  }
  r.strategy.u32BrightToneStrength = r.strategy.u32DarkToneStrength = 512;
  r.strategy.u32BrightToneSensitivity = r.strategy.u32DarkToneSensitivity = 256;
  r.strategy.u32AutoStrength = 768;
  r.strategy.u32AutoSensitivity = 384;
  // Must match the number of points filled in below, because RecordsJson stops at this count. The
  // shutter rises from 150 to 33333 at unity gain, then the gain rises to 64 times with the
  // shutter unchanged.
  r.expo_table.u16NumPoints = 3;
  r.expo_table.stPoints[0] = {kFNx10, 150, kUnityGain, kUnityGain};
  r.expo_table.stPoints[1] = {kFNx10, 33333, kUnityGain, kUnityGain};
  r.expo_table.stPoints[2] = {kFNx10, 33333, 64 * kUnityGain, 64 * kUnityGain};
  r.awb.enOpType = E_MI_ISP_OP_TYPE_AUTO;
  r.awb.stManualParaAPI = {256, 256, 256, 256};
  r.awb.stAutoParaAPI = {16, 4, 5000};
  return r;
}

struct Isp {
  std::mutex mu;  // a leaf: taken after Sim::mu, nothing taken while held
  Records rec = Defaults();
  std::string loaded_file;  // the last tuning file loaded, empty before the first
  uint32_t user_key = 0;
  // Counts successful loads; a refused file leaves it alone.
  uint64_t loads = 0;
  // Atomic, and kept out of `rec`, so that IspColorToGray can read it without taking `mu`. The
  // other fields need the lock.
  std::atomic<bool> gray{false};
};

// The first call builds the store, and the language makes that safe between threads. Later calls
// return the same object.
Isp& TheIsp() {
  static Isp* isp = new Isp;  // never destroyed: encoder threads may render at exit
  return *isp;
}

// The checks every ISP call shares; `fn` runs with the store locked.
template <typename Fn>
int32_t WithIsp(MI_U32 chn, const void* data, Fn fn) {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  if (!sim.m.sys_ready) return Err(kIsp, E_MI_ERR_SYS_NOTREADY);
  if (chn != 0) return Err(kIsp, E_MI_ERR_INVALID_CHNID);
  // Because this comes before `fn`, the bodies can use their data pointer without testing it
  // again.
  if (data == nullptr) return Err(kIsp, E_MI_ERR_NULL_PTR);
  Isp& isp = TheIsp();
  // Sim::mu is already held here. Taking the two locks in the opposite order elsewhere could
  // deadlock.
  std::lock_guard il(isp.mu);
  return fn(isp);
}

// An enumeration field as the caller stored it: a caller may put any number there.
template <typename E>
uint32_t Raw(const E& field) {
  // Copying bytes avoids reading an enumeration that holds a number outside its range. A stored -1
  // becomes 4294967295, so a single upper-bound test in Valid refuses negative values too.
  uint32_t raw = 0;
  std::memcpy(&raw, &field, std::min(sizeof raw, sizeof field));
  return raw;
}

// Records with an operation type refuse any other value; the rest take what they are given.
template <typename T>
bool Valid(const T& v) {
  // Asks at compile time whether the record has an enOpType field, so a record type with that
  // field is covered without being named.
  if constexpr (requires { v.enOpType; }) {
    return Raw(v.enOpType) <= E_MI_ISP_OP_TYPE_MANUAL;
  } else if constexpr (std::is_same_v<T, MI_ISP_AE_WIN_WEIGHT_TYPE_t>) {
    return Raw(v.eTypeID) <= E_MI_ISP_AE_WEIGHT_SPOT;
  } else if constexpr (std::is_same_v<T, MI_ISP_AE_STRATEGY_TYPE_t>) {
    // The point counts are bounded as well as the mode, since a count says how many entries of a
    // fixed array are in use.
    return Raw(v.eAEStrategyMode) <= E_MI_ISP_AE_STRATEGY_AUTO &&
           v.stUpperOffset.u16NumOfPoints <= MI_ISP_AE_CURVE_POINTS &&
           v.stLowerOffset.u16NumOfPoints <= MI_ISP_AE_CURVE_POINTS;
  } else if constexpr (std::is_same_v<T, MI_ISP_AE_EXPO_TABLE_TYPE_t>) {
    // An empty exposure table is refused: at least one point is needed.
    return v.u16NumPoints >= 1 && v.u16NumPoints <= MI_ISP_AE_EXPO_POINTS;
  } else if constexpr (std::is_same_v<T, MI_ISP_AE_EXPO_LIMIT_TYPE_t>) {
    // Equal limits are accepted, which fixes the shutter at one value.
    return v.u32MinShutterUS <= v.u32MaxShutterUS;
  } else {
    return true;
  }
}

// `field` selects the record at compile time. The copy is made under the store lock, so the caller
// cannot get a mixture of two writes.
template <typename T>
int32_t ReadRecord(MI_U32 chn, T* out, T Records::*field) {
  return WithIsp(chn, out, [&](Isp& isp) {
    *out = isp.rec.*field;
    return MI_SUCCESS;
  });
}

// Replaces the whole record, so a caller who wants to change one value has to read the record
// first. An invalid one is refused before anything is stored.
template <typename T>
int32_t WriteRecord(MI_U32 chn, const T* in, T Records::*field) {
  return WithIsp(chn, in, [&](Isp& isp) {
    if (!Valid(*in)) return Err(kIsp, E_MI_ERR_ILLEGAL_PARAM);
    isp.rec.*field = *in;
    return MI_SUCCESS;
  });
}

// The board path of a tuning file, under the sandbox root when there is one.
std::string BoardPath(const std::string& path) {
  // Relies on the folder ending in the suffix below. With "/tmp/box/run/mi-sim", the path
  // "/etc/a.bin" becomes "/tmp/box/etc/a.bin"; with plain "/run/mi-sim" the path comes back
  // unchanged.
  const std::string folder = Sim::Get().obs.Folder();  // <root>/run/mi-sim
  constexpr std::string_view kSuffix = "/run/mi-sim";
  if (folder.size() < kSuffix.size()) return path;
  return folder.substr(0, folder.size() - kSuffix.size()) + path;
}

bool BrightScene(const Scene& scene) { return scene.light >= kBrightFrom; }

// ---- state.json ----

template <typename P, typename F>
Json Levels(const P (&levels)[kLevels], F f) {
  Json out = Json::array();
  for (const P& p : levels) out.push_back(f(p));
  return out;
}

// Applies the same `f` to the manual setting and to the automatic levels, so both have the same
// shape in the output.
template <typename T, typename F>
Json Tuned(const T& r, F f) {
  return {{"enable", r.bEnable != 0},
          {"op", r.enOpType == E_MI_ISP_OP_TYPE_AUTO ? "auto" : "manual"},
          {"manual", f(r.stManual)},
          {"auto", Levels(r.stAuto, f)}};
}

// `count` is the number of entries in use and is cut to the array size, so a count that is too
// large cannot read past the end.
template <typename V, size_t N>
Json List(const V (&values)[N], size_t count = N) {
  Json out = Json::array();
  for (size_t i = 0; i < std::min(count, N); ++i) out.push_back(values[i]);
  return out;
}

Json Curve(const MI_ISP_AE_CURVE_t& c) {
  Json x = Json::array();
  for (int i = 0; i < std::min<int>(c.u16NumOfPoints, MI_ISP_AE_CURVE_POINTS); ++i) {
    // Undoes the unsigned storage: 4294907296 is written as -60000.
    x.push_back(static_cast<int32_t>(c.u32X[i]));
  }
  return {{"x", x}, {"y", List(c.u32Y, c.u16NumOfPoints)}};
}

// Writes a selection of the fields, not all of them: for HSV it gives the hue table but not the
// saturation table. A new record field appears in the state file only if it is added here.
Json RecordsJson(const Records& r) {
  Json j;
  auto lev = [](const MI_ISP_IQ_LEV_PARAM_t& p) { return Json(p.u32Lev); };
  j["brightness"] = Tuned(r.brightness, lev);
  j["contrast"] = Tuned(r.contrast, lev);
  j["sharpness"] = Tuned(r.sharpness, [](const MI_ISP_IQ_SHARPNESS_PARAM_t& p) {
    return Json{p.u16SharpnessUD, p.u16SharpnessD};
  });
  j["hsv"] = Tuned(r.hsv, [](const MI_ISP_IQ_HSV_PARAM_t& p) { return List(p.s16HueLut); });
  j["saturation"] = Tuned(
      r.saturation, [](const MI_ISP_IQ_SATURATION_PARAM_t& p) { return Json(p.u8SatAllStr); });
  j["nr_luma"] =
      Tuned(r.nr_luma, [](const MI_ISP_IQ_NRLUMA_PARAM_t& p) { return List(p.u16LumaStrByY); });
  j["nr_chroma"] = Tuned(
      r.nr_chroma, [](const MI_ISP_IQ_NRChroma_PARAM_t& p) { return List(p.u16StrengthByCEdge); });
  j["nr_despike"] = Tuned(r.nr_despike, [](const MI_ISP_IQ_NRDESPIKE_PARAM_t& p) {
    return Json{p.u8BlendRatio, p.u8StrengthCenterNeighbor, p.u8StrengthMeanStd,
                p.u8StrengthCornerCross};
  });
  j["nr3d"] = Tuned(r.nr3d, [](const MI_ISP_IQ_NR3D_PARAM_t& p) {
    // Pairs that begin with a string make a JSON object, while the plain number lists used for
    // sharpness and despiking make arrays.
    return Json{{"tf", p.u8TfStr},
                {"tf_ex", p.u8TfStrEx},
                {"y_sf", p.u8YSfStr},
                {"tf_lut", List(p.u8TfLut)}};
  });
  j["wdr"] = Tuned(r.wdr, [](const MI_ISP_IQ_WDR_PARAM_t& p) { return Json(p.u8Strength); });
  // Built by hand because this record keeps its gains in stManualParaAPI, whereas Tuned expects
  // stManual, stAuto and bEnable.
  j["awb"] = {{"op", r.awb.enOpType == E_MI_ISP_OP_TYPE_AUTO ? "auto" : "manual"},
              {"gains",
               {r.awb.stManualParaAPI.u16Rgain, r.awb.stManualParaAPI.u16Grgain,
                r.awb.stManualParaAPI.u16Gbgain, r.awb.stManualParaAPI.u16Bgain}}};
  j["expo_limit"] = {{"min_shutter_us", r.expo_limit.u32MinShutterUS},
                     {"max_shutter_us", r.expo_limit.u32MaxShutterUS}};
  Json table = Json::array();
  for (int i = 0; i < std::min<int>(r.expo_table.u16NumPoints, MI_ISP_AE_EXPO_POINTS); ++i) {
    const MI_ISP_AE_EXPO_POINT_t& p = r.expo_table.stPoints[i];
    table.push_back({p.u32FNx10, p.u32Shutter, p.u32TotalGain, p.u32SensorGain});
  }
  j["expo_table"] = table;
  // The 16 x 16 cells in use of the average table, row by row.
  Json avg = Json::array();
  for (int row = 0; row < 16; ++row) {
    Json cells = Json::array();
    for (int col = 0; col < 16; ++col) {
      cells.push_back(r.win_weight.u8AverageTbl[row * MI_ISP_AE_WIN_COLS + col]);
    }
    avg.push_back(cells);
  }
  j["win_weight"] = {{"mode", r.win_weight.eTypeID}, {"average", avg}};
  const MI_ISP_AE_STRATEGY_TYPE_t& s = r.strategy;
  j["strategy"] = {{"mode", s.eAEStrategyMode},
                   {"weighting", s.u32Weighting},
                   {"upper", Curve(s.stUpperOffset)},
                   {"lower", Curve(s.stLowerOffset)},
                   {"bright_tone", {s.u32BrightToneStrength, s.u32BrightToneSensitivity}},
                   {"dark_tone", {s.u32DarkToneStrength, s.u32DarkToneSensitivity}}};
  return j;
}

// `text` as it stands one level further down in a dump(1): every line break gains a space.
std::string OneLevelDown(const std::string& text) {
  // "{\n \"a\": 1\n}" becomes "{\n  \"a\": 1\n }". Line breaks inside JSON strings are escaped by
  // dump, so layout is all that shifts.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    out += c;
    if (c == '\n') out += ' ';
  }
  return out;
}

}  // namespace

// Relaxed order is enough because no other data is published through this flag.
bool IspColorToGray() { return TheIsp().gray.load(std::memory_order_relaxed); }

// Replaces the null value of a top-level key in dump(1) text. The one space in `slot` matches the
// top-level indent, so a nested key of the same name is not hit. If the key is absent, `dumped`
// stays as it was. `text` must already be indented for its place.
void SpliceDumped(std::string& dumped, std::string_view key, const std::string& text) {
  const std::string slot = "\n \"" + std::string(key) + "\": null";
  if (const size_t at = dumped.find(slot); at != std::string::npos) {
    dumped.replace(at + slot.size() - 4, 4, text);
  }
}

std::string IspStateText() {
  Isp& isp = TheIsp();
  std::lock_guard lk(isp.mu);
  // The records are most of the state file and change only when a setter or a tuning file
  // runs, while the file is written several times a second: their text is kept until the
  // store's bytes differ.
  static Records shown;
  // Both statics are shared by all callers and are guarded by isp.mu, held since the top of the
  // function.
  static std::string records;
  // The empty text forces a build on the first call, when `shown` holds nothing useful yet. A
  // difference in padding bytes at worst causes a needless rebuild, not stale text.
  if (records.empty() || std::memcmp(&shown, &isp.rec, sizeof shown) != 0) {
    std::memcpy(&shown, &isp.rec, sizeof shown);
    records = OneLevelDown(RecordsJson(isp.rec).dump(1));
  }
  // The null keeps a place for the records, so the cached text can be inserted without being
  // parsed or dumped again.
  Json j = {{"loaded_file", isp.loaded_file},
            {"user_key", isp.user_key},
            {"loads", isp.loads},
            {"color_to_gray", isp.gray.load()},
            {"records", nullptr}};
  std::string text = j.dump(1);
  // Must come before the final OneLevelDown, so that the record lines are shifted together with
  // the rest.
  SpliceDumped(text, "records", records);
  return OneLevelDown(text);
}

// Puts the store back to its initial state, grey switch included. The text cached in IspStateText
// needs no clearing, because the byte comparison there notices changed records.
void IspReset() {
  Isp& isp = TheIsp();
  std::lock_guard lk(isp.mu);
  isp.rec = Defaults();
  isp.loaded_file.clear();
  isp.user_key = 0;
  isp.loads = 0;
  isp.gray = false;
}

}  // namespace hovar::mi_sim::internal

using namespace hovar::mi_sim::internal;

// A Get/Set pair over one record of the store.
#define MI_ISP_RECORD_PAIR(GetName, SetName, Type, field)                  \
  MI_S32 GetName(MI_U32 Channel, Type* data) {                             \
    MI_SIM_ENTER(E_MI_MODULE_ID_ISP, Channel, kRead, "chn=%u", Channel);   \
    return call.Done(ReadRecord(Channel, data, &Records::field));          \
  }                                                                        \
  MI_S32 SetName(MI_U32 Channel, Type* data) {                             \
    MI_SIM_ENTER(E_MI_MODULE_ID_ISP, Channel, kChange, "chn=%u", Channel); \
    return call.Done(WriteRecord<Type>(Channel, data, &Records::field));   \
  }

extern "C" {

// Expands to a getter and a setter. `Type` has to be the type of the named Records field,
// otherwise the member pointer does not convert and the pair fails to compile.
MI_ISP_RECORD_PAIR(MI_ISP_IQ_GetBrightness, MI_ISP_IQ_SetBrightness, MI_ISP_IQ_BRIGHTNESS_TYPE_t,
                   brightness)
MI_ISP_RECORD_PAIR(MI_ISP_IQ_GetContrast, MI_ISP_IQ_SetContrast, MI_ISP_IQ_CONTRAST_TYPE_t,
                   contrast)
MI_ISP_RECORD_PAIR(MI_ISP_IQ_GetSharpness, MI_ISP_IQ_SetSharpness, MI_ISP_IQ_SHARPNESS_TYPE_t,
                   sharpness)
MI_ISP_RECORD_PAIR(MI_ISP_IQ_GetHSV, MI_ISP_IQ_SetHSV, MI_ISP_IQ_HSV_TYPE_t, hsv)
MI_ISP_RECORD_PAIR(MI_ISP_IQ_GetSaturation, MI_ISP_IQ_SetSaturation, MI_ISP_IQ_SATURATION_TYPE_t,
                   saturation)
MI_ISP_RECORD_PAIR(MI_ISP_IQ_GetNRLuma, MI_ISP_IQ_SetNRLuma, MI_ISP_IQ_NRLUMA_TYPE_t, nr_luma)
MI_ISP_RECORD_PAIR(MI_ISP_IQ_GetNRChroma, MI_ISP_IQ_SetNRChroma, MI_ISP_IQ_NRChroma_TYPE_t,
                   nr_chroma)
MI_ISP_RECORD_PAIR(MI_ISP_IQ_GetNRDeSpike, MI_ISP_IQ_SetNRDeSpike, MI_ISP_IQ_NRDESPIKE_TYPE_t,
                   nr_despike)
MI_ISP_RECORD_PAIR(MI_ISP_IQ_GetNR3D, MI_ISP_IQ_SetNR3D, MI_ISP_IQ_NR3D_TYPE_t, nr3d)
MI_ISP_RECORD_PAIR(MI_ISP_IQ_GetWDR, MI_ISP_IQ_SetWDR, MI_ISP_IQ_WDR_TYPE_t, wdr)
MI_ISP_RECORD_PAIR(MI_ISP_AE_GetExposureLimit, MI_ISP_AE_SetExposureLimit,
                   MI_ISP_AE_EXPO_LIMIT_TYPE_t, expo_limit)
MI_ISP_RECORD_PAIR(MI_ISP_AE_GetWinWgt, MI_ISP_AE_SetWinWgt, MI_ISP_AE_WIN_WEIGHT_TYPE_t,
                   win_weight)
MI_ISP_RECORD_PAIR(MI_ISP_AE_GetStrategy, MI_ISP_AE_SetStrategy, MI_ISP_AE_STRATEGY_TYPE_t,
                   strategy)
MI_ISP_RECORD_PAIR(MI_ISP_AE_GetPlainLongExpoTable, MI_ISP_AE_SetPlainLongExpoTable,
                   MI_ISP_AE_EXPO_TABLE_TYPE_t, expo_table)
MI_ISP_RECORD_PAIR(MI_ISP_AWB_GetAttr, MI_ISP_AWB_SetAttr, MI_ISP_AWB_ATTR_TYPE_t, awb)

MI_S32 MI_ISP_API_CmdLoadBinFile(MI_U32 Channel, char* szFilePath, MI_U32 u32UserKey) {
  MI_SIM_ENTER(E_MI_MODULE_ID_ISP, Channel, kChange, "chn=%u file=%s key=%u", Channel,
               szFilePath != nullptr ? szFilePath : "(null)", u32UserKey);
  // Resolved before the locks: the observer's lock is a leaf.
  const std::string path = szFilePath != nullptr ? szFilePath : "";
  // `path` is empty for a null argument, because a std::string cannot be built from null. WithIsp
  // still reports NULL_PTR, as it receives the original pointer.
  const std::string board_path = BoardPath(path);
  return call.Done(WithIsp(Channel, szFilePath, [&](Isp& isp) {
    struct stat st {};
    // A missing file, a directory or an empty path gives UNEXIST and leaves the store untouched.
    if (path.empty() || stat(board_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Err(kIsp, E_MI_ERR_UNEXIST);
    }
    // Discards what the setters have written to the records. The grey switch lives outside `rec`
    // and survives a load.
    isp.rec = Defaults();
    // Keeps the path as the caller gave it, without the sandbox root.
    isp.loaded_file = path;
    isp.user_key = u32UserKey;
    ++isp.loads;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_ISP_IQ_GetColorToGray(MI_U32 Channel, MI_ISP_IQ_COLORTOGRAY_TYPE_t* data) {
  MI_SIM_ENTER(E_MI_MODULE_ID_ISP, Channel, kRead, "chn=%u", Channel);
  return call.Done(WithIsp(Channel, data, [&](Isp& isp) {
    data->bEnable = isp.gray.load() ? TRUE : FALSE;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_ISP_IQ_SetColorToGray(MI_U32 Channel, MI_ISP_IQ_COLORTOGRAY_TYPE_t* data) {
  MI_SIM_ENTER(E_MI_MODULE_ID_ISP, Channel, kChange, "chn=%u enable=%d", Channel,
               data != nullptr ? data->bEnable : -1);
  return call.Done(WithIsp(Channel, data, [&](Isp& isp) {
    // Any non-zero value switches grey on, and a later get returns it as TRUE.
    isp.gray.store(data->bEnable != 0);
    return MI_SUCCESS;
  }));
}

MI_S32 MI_ISP_AE_QueryExposureInfo(MI_U32 Channel, MI_ISP_AE_EXPO_INFO_TYPE_t* data) {
  MI_SIM_ENTER(E_MI_MODULE_ID_ISP, Channel, kRead, "chn=%u", Channel);
  // Fetched before WithIsp for the same reason as the path in MI_ISP_API_CmdLoadBinFile: the
  // observer is not called with the locks held.
  const bool bright = BrightScene(Sim::Get().obs.GetScene());
  return call.Done(WithIsp(Channel, data, [&](Isp& isp) {
    *data = MI_ISP_AE_EXPO_INFO_TYPE_t{};
    data->bIsStable = TRUE;
    MI_ISP_AE_EXPO_VALUE_t& v = data->stExpoValueLong;
    v.u32FNx10 = kFNx10;
    v.u32ISPGain = kUnityGain;
    if (bright) {
      v.u32SensorGain = kUnityGain;
      v.u32US = kBrightShutterUs;
      data->s32BV = kBrightBv;
    } else {
      v.u32SensorGain = kDarkSensorGain;
      // Follows MI_ISP_AE_SetExposureLimit: with a maximum of 20000 set, a dark scene reports
      // 20000.
      v.u32US = isp.rec.expo_limit.u32MaxShutterUS;  // the longest exposure allowed
      data->s32BV = kDarkBv;
      data->bIsReachBoundary = TRUE;
    }
    // Has to follow the branch above, since it copies the finished long exposure values.
    data->stExpoValueShort = v;
    data->u32LVx10 = bright ? 100 : 0;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_ISP_AWB_GetHWStats(MI_U32 Channel, MI_ISP_AWB_HW_STATISTICS_TYPE_t* data) {
  MI_SIM_ENTER(E_MI_MODULE_ID_ISP, Channel, kRead, "chn=%u", Channel);
  const hovar::mi_sim::Scene scene = Sim::Get().obs.GetScene();
  return call.Done(WithIsp(Channel, data, [&](Isp&) {
    // Every cell is grey at the scene's light, except that the first |cast| percent of the
    // cells have red (blue) above green for a positive cast and below it for a negative one.
    const int g = 20 + 2 * std::clamp(scene.light, 0, 100);
    // Converts a percentage to a cell count, rounded down. The sign is dropped because `shifted`
    // deals with direction, and the clamp keeps the count within the table.
    const auto cells = [](int cast) {
      return std::abs(std::clamp(cast, -100, 100)) * kStatCells / 100;
    };
    // Light 0 to 100 gives a green of 20 to 220, so the shifted values run from 12 to 228 and fit
    // in a byte. A zero cast does not get here, as its cell count is 0.
    const auto shifted = [g](int cast) {
      return static_cast<MI_U8>(cast > 0 ? g + kCastStep : g - kCastStep);
    };
    const int red_cells = cells(scene.cast_red), blue_cells = cells(scene.cast_blue);
    // Red and blue both count from cell 0, so their casts overlap: with red 30 and blue 10, the
    // first tenth of the cells has both shifted.
    for (int i = 0; i < kStatCells; ++i) {
      MI_ISP_AWB_AVG_t& c = data->nAvg[i];
      c.uAvgG = static_cast<MI_U8>(g);
      c.uAvgR = i < red_cells ? shifted(scene.cast_red) : c.uAvgG;
      c.uAvgB = i < blue_cells ? shifted(scene.cast_blue) : c.uAvgG;
    }
    return MI_SUCCESS;
  }));
}

}  // extern "C"
