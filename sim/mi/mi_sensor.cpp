// MI_SNR_*: the image sensor on pad 0.
#include <cstdio>
#include <cstring>

#include "mi_sim_core.h"

namespace hovar::mi_sim::internal {
namespace {

constexpr int kSnr = E_MI_MODULE_ID_SNR;
// Precision and Bayer order are reported by MI_SNR_GetPlaneInfo and also make up the raw pixel
// format of SensorRawFormat, so both answers change together.
constexpr MI_SYS_DataPrecision_e kPrecision = E_MI_SYS_DATA_PRECISION_12BPP;
constexpr MI_SYS_BayerId_e kBayer = E_MI_SYS_PIXEL_BAYERID_RG;
constexpr MI_U32 kMipiLanes = 2;
constexpr MI_U32 kMipiRaw12 = 3;

// Runs `fn(sim, model, modes)` with Sim::mu held, after the checks every sensor call shares.
template <typename Fn>
int32_t WithSensor(MI_SNR_PAD_ID_e pad, Fn fn) {
  // The model and its modes are looked up before the lock is taken. A system that is not ready is
  // reported before a wrong pad, and both before anything `fn` checks, such as null pointers.
  // `model` lives only for this call, so `fn` must not keep a reference to it.
  Sim& sim = Sim::Get();
  const std::string model = sim.obs.SensorModel();
  const std::vector<SensorMode>& modes = ModesFor(model);
  std::lock_guard lk(sim.mu);
  if (!sim.m.sys_ready) return Err(kSnr, E_MI_ERR_SYS_NOTREADY);
  if (pad != E_MI_SNR_PAD_ID_0) return Err(kSnr, E_MI_ERR_INVALID_DEVID);
  return fn(sim, model, modes);
}

// The structure is cleared first, so members not set here read as zero. The description names the
// capture window, not the output size: a 1920x1080 window at up to 30 frames per second gives
// "1920x1080@30fps", cut short if the field is too small.
void FillRes(const SensorMode& mode, MI_SNR_Res_t* res) {
  *res = MI_SNR_Res_t{};
  res->stCropRect = {mode.crop_x, mode.crop_y, mode.crop_w, mode.crop_h};
  res->stOutputSize = {mode.out_w, mode.out_h};
  res->u32MaxFps = mode.max_fps;
  res->u32MinFps = mode.min_fps;
  std::snprintf(res->strResDesc, sizeof res->strResDesc, "%ux%u@%ufps", mode.crop_w, mode.crop_h,
                mode.max_fps);
}

// Selects mode `index`; the frame rate becomes the mode's maximum when the mode changes.
void SelectLocked(Sim& sim, const std::vector<SensorMode>& modes, uint32_t index) {
  // Choosing the current mode again keeps a frame rate set since: with a maximum of 30 and a rate
  // of 15, the same index leaves 15, while another index starts at that mode's maximum. The index
  // is not checked here, so callers must have compared it with the list's size.
  Sensor& s = sim.m.sensor;
  if (s.res_set && s.res_index == index && s.fps != 0) return;
  s.res_set = true;
  s.res_index = index;
  sim.SetFpsLocked(modes[index].max_fps);
}

}  // namespace

// The selected mode's capture window, for the VIF's checks; false when the model has no modes.
bool SensorCaptureLocked(const Sim& sim, const std::string& model, uint16_t* w, uint16_t* h) {
  // The caller holds Sim::mu. A selected index beyond this model's list falls back to mode 0; with
  // no modes the outputs are left untouched.
  const std::vector<SensorMode>& modes = ModesFor(model);
  if (modes.empty()) return false;
  const uint32_t index = sim.m.sensor.res_index < modes.size() ? sim.m.sensor.res_index : 0;
  *w = modes[index].crop_w;
  *h = modes[index].crop_h;
  return true;
}

MI_SYS_PixelFormat_e SensorRawFormat() { return MI_SYS_BAYER_FORMAT(kPrecision, kBayer); }

}  // namespace hovar::mi_sim::internal

using namespace hovar::mi_sim::internal;

extern "C" {

// Only records the flag, with any non-zero value taken as true; it does not need a mode to be
// selected.
MI_S32 MI_SNR_SetPlaneMode(MI_SNR_PAD_ID_e ePADId, MI_BOOL bEnable) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kChange, "pad=%d enable=%d", ePADId, bEnable);
  return call.Done(WithSensor(ePADId, [&](Sim& sim, const std::string&, const auto&) {
    sim.m.sensor.plane_mode = bEnable != 0;
    return MI_SUCCESS;
  }));
}

// A model without modes is not an error here: the count is 0, and it is MI_SNR_Enable that
// refuses.
MI_S32 MI_SNR_QueryResCount(MI_SNR_PAD_ID_e ePADId, MI_U32* pu32ResCount) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kRead, "pad=%d", ePADId);
  return call.Done(WithSensor(ePADId, [&](Sim&, const std::string&, const auto& modes) {
    if (pu32ResCount == nullptr) return Err(kSnr, E_MI_ERR_NULL_PTR);
    *pu32ResCount = static_cast<MI_U32>(modes.size());
    return MI_SUCCESS;
  }));
}

// Describes any listed mode without selecting it, so a caller can go through indexes 0 to count -
// 1 before deciding.
MI_S32 MI_SNR_GetRes(MI_SNR_PAD_ID_e ePADId, MI_U8 u8ResIdx, MI_SNR_Res_t* pstRes) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kRead, "pad=%d index=%u", ePADId, u8ResIdx);
  return call.Done(WithSensor(ePADId, [&](Sim&, const std::string&, const auto& modes) {
    if (pstRes == nullptr) return Err(kSnr, E_MI_ERR_NULL_PTR);
    if (u8ResIdx >= modes.size()) return Err(kSnr, E_MI_ERR_ILLEGAL_PARAM);
    FillRes(modes[u8ResIdx], pstRes);
    return MI_SUCCESS;
  }));
}

MI_S32 MI_SNR_GetCurRes(MI_SNR_PAD_ID_e ePADId, MI_U8* pu8CurResIdx, MI_SNR_Res_t* pstCurRes) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kRead, "pad=%d", ePADId);
  return call.Done(WithSensor(ePADId, [&](Sim& sim, const std::string&, const auto& modes) {
    if (pu8CurResIdx == nullptr || pstCurRes == nullptr) return Err(kSnr, E_MI_ERR_NULL_PTR);
    const uint32_t index = sim.m.sensor.res_index;
    // Unlike MI_SNR_GetPlaneInfo, this does not fall back to mode 0: an index outside the list is
    // refused, which also covers an empty list.
    if (index >= modes.size()) return Err(kSnr, E_MI_ERR_NOT_SUPPORT);
    *pu8CurResIdx = static_cast<MI_U8>(index);
    FillRes(modes[index], pstCurRes);
    return MI_SUCCESS;
  }));
}

MI_S32 MI_SNR_SetRes(MI_SNR_PAD_ID_e ePADId, MI_U32 u32ResIdx) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kChange, "pad=%d index=%u", ePADId, u32ResIdx);
  return call.Done(WithSensor(ePADId, [&](Sim& sim, const std::string&, const auto& modes) {
    // This check must come before SelectLocked, which indexes the list directly.
    if (u32ResIdx >= modes.size()) return Err(kSnr, E_MI_ERR_ILLEGAL_PARAM);
    SelectLocked(sim, modes, u32ResIdx);
    return MI_SUCCESS;
  }));
}

// Starts the sensor's clock. Enabling a running sensor succeeds and changes nothing, so its frame
// numbering is not disturbed.
MI_S32 MI_SNR_Enable(MI_SNR_PAD_ID_e ePADId) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kChange, "pad=%d", ePADId);
  return call.Done(WithSensor(ePADId, [&](Sim& sim, const std::string&, const auto& modes) {
    if (modes.empty()) return Err(kSnr, E_MI_ERR_NOT_SUPPORT);  // no driver for this model
    Sensor& s = sim.m.sensor;
    if (s.enabled) return MI_SUCCESS;
    // Without a usable selection the sensor starts in mode 0 at that mode's maximum rate.
    if (!s.res_set || s.res_index >= modes.size()) SelectLocked(sim, modes, 0);
    const int64_t now = NowUs();
    // Frame numbers go on across a pause. The first start sets the origin and counts from 0; a
    // later one takes up the number left by MI_SNR_Disable. If that call came at frame 41, the
    // next enable starts at 42, counted from the new base time, so the pause uses up no numbers.
    // The origin time stays that of the first start.
    if (!s.clock_started) {
      s.clock_started = true;
      s.t_origin_us = now;
      s.n_base = 0;
    } else {
      s.n_base = s.n_resume;
    }
    s.t_base_us = now;
    s.enabled = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_SNR_Disable(MI_SNR_PAD_ID_e ePADId) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kChange, "pad=%d", ePADId);
  return call.Done(WithSensor(ePADId, [&](Sim& sim, const std::string&, const auto&) {
    Sensor& s = sim.m.sensor;
    if (s.enabled) {
      // The number is taken while the sensor still counts as enabled, and one is added so that the
      // current frame's number is not used twice. A second disable skips this and keeps the stored
      // number.
      s.n_resume = sim.FrameAtLocked(NowUs()) + 1;
      s.enabled = false;
    }
    return MI_SUCCESS;
  }));
}

MI_S32 MI_SNR_GetFps(MI_SNR_PAD_ID_e ePADId, MI_U32* pu32Fps) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kRead, "pad=%d", ePADId);
  return call.Done(WithSensor(ePADId, [&](Sim& sim, const std::string&, const auto&) {
    if (pu32Fps == nullptr) return Err(kSnr, E_MI_ERR_NULL_PTR);
    // A rate of 0 means that none has been set yet; selecting a mode or enabling the sensor sets
    // one.
    if (sim.m.sensor.fps == 0) return Err(kSnr, E_MI_ERR_NOT_CONFIG);
    *pu32Fps = sim.m.sensor.fps;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_SNR_SetFps(MI_SNR_PAD_ID_e ePADId, MI_U32 u32Fps) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kChange, "pad=%d fps=%u", ePADId, u32Fps);
  return call.Done(WithSensor(ePADId, [&](Sim& sim, const std::string&, const auto& modes) {
    const Sensor& s = sim.m.sensor;
    // The range belongs to the selected mode, so MI_SNR_SetRes or MI_SNR_Enable has to come first.
    // Both ends of the range are allowed.
    if (!s.res_set || s.res_index >= modes.size()) return Err(kSnr, E_MI_ERR_NOT_CONFIG);
    const SensorMode& mode = modes[s.res_index];
    if (u32Fps < mode.min_fps || u32Fps > mode.max_fps) return Err(kSnr, E_MI_ERR_ILLEGAL_PARAM);
    sim.SetFpsLocked(u32Fps);
    return MI_SUCCESS;
  }));
}

// The answer is the same for every model, even one without modes: one plane, MIPI, no HDR.
MI_S32 MI_SNR_GetPadInfo(MI_SNR_PAD_ID_e ePADId, MI_SNR_PADInfo_t* pstPadInfo) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kRead, "pad=%d", ePADId);
  return call.Done(WithSensor(ePADId, [&](Sim&, const std::string&, const auto&) {
    if (pstPadInfo == nullptr) return Err(kSnr, E_MI_ERR_NULL_PTR);
    *pstPadInfo = MI_SNR_PADInfo_t{};
    pstPadInfo->u32PlaneCount = 1;
    pstPadInfo->eIntfMode = E_MI_VIF_MODE_MIPI;
    pstPadInfo->eHDRMode = E_MI_VIF_HDR_TYPE_OFF;
    pstPadInfo->unIntfAttr.stMipiAttr.u32LaneNum = kMipiLanes;
    pstPadInfo->unIntfAttr.stMipiAttr.u32DataFormat = kMipiRaw12;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_SNR_GetPlaneInfo(MI_SNR_PAD_ID_e ePADId, MI_U32 u32PlaneID,
                           MI_SNR_PlaneInfo_t* pstPlaneInfo) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kRead, "pad=%d plane=%u", ePADId, u32PlaneID);
  return call.Done(WithSensor(ePADId, [&](Sim& sim, const std::string& model, const auto& modes) {
    if (pstPlaneInfo == nullptr) return Err(kSnr, E_MI_ERR_NULL_PTR);
    if (u32PlaneID != 0) return Err(kSnr, E_MI_ERR_ILLEGAL_PARAM);
    if (modes.empty()) return Err(kSnr, E_MI_ERR_NOT_SUPPORT);
    // Before a valid selection the first mode is described, the same choice SensorCaptureLocked
    // makes, so the window reported here agrees with the one given to the VIF's checks.
    const uint32_t index = sim.m.sensor.res_index < modes.size() ? sim.m.sensor.res_index : 0;
    const SensorMode& mode = modes[index];
    *pstPlaneInfo = MI_SNR_PlaneInfo_t{};
    pstPlaneInfo->u32PlaneID = 0;
    // The name is passed as an argument and not as the format, so a percent sign in it is
    // harmless; a long name is cut and still terminated.
    std::snprintf(pstPlaneInfo->s8SensorName, sizeof pstPlaneInfo->s8SensorName, "%s",
                  model.c_str());
    pstPlaneInfo->stCapRect = {mode.crop_x, mode.crop_y, mode.crop_w, mode.crop_h};
    pstPlaneInfo->eBayerId = kBayer;
    pstPlaneInfo->ePixPrecision = kPrecision;
    return MI_SUCCESS;
  }));
}

// Both flags are stored under one hold of the lock, so MI_SNR_GetOrien cannot see one new value
// beside an old one.
MI_S32 MI_SNR_SetOrien(MI_SNR_PAD_ID_e ePADId, MI_BOOL bMirror, MI_BOOL bFlip) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kChange, "pad=%d mirror=%d flip=%d", ePADId, bMirror,
               bFlip);
  return call.Done(WithSensor(ePADId, [&](Sim& sim, const std::string&, const auto&) {
    sim.m.sensor.mirror = bMirror != 0;
    sim.m.sensor.flip = bFlip != 0;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_SNR_GetOrien(MI_SNR_PAD_ID_e ePADId, MI_BOOL* pbMirror, MI_BOOL* pbFlip) {
  MI_SIM_ENTER(E_MI_MODULE_ID_SNR, ePADId, kRead, "pad=%d", ePADId);
  return call.Done(WithSensor(ePADId, [&](Sim& sim, const std::string&, const auto&) {
    // Both pointers are required; with either missing, neither is written.
    if (pbMirror == nullptr || pbFlip == nullptr) return Err(kSnr, E_MI_ERR_NULL_PTR);
    *pbMirror = sim.m.sensor.mirror;
    *pbFlip = sim.m.sensor.flip;
    return MI_SUCCESS;
  }));
}

}  // extern "C"
