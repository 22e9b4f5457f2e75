// MI_VIF_*: the video input, fed by sensor pad 0.
#include "mi_sim_core.h"

namespace hovar::mi_sim::internal {
namespace {

// Models the video input as state flags in the shared Sim model; no frames move through this code.
// Each exported call logs its arguments, runs a lambda under the Sim lock through WithModel, and
// passes the resulting code to call.Done. Set-up has a fixed order: device attributes, device
// enable, port attributes, port enable. Teardown goes the other way, ports before their device,
// and a port that is the source of a binding cannot be disabled. Disabling clears the stored
// attributes, so they must be set again before the next enable.
constexpr int kVif = E_MI_MODULE_ID_VIF;

// The sensor model is copied before sim.mu is taken, so SensorModel() runs without that lock held.
// From there the lock covers the readiness test and the whole of fn, which lets callbacks use the
// Locked helpers and keeps their checks and writes in one step. Until sys_ready is set, fn does
// not run, so that error comes before any argument check.
template <typename Fn>
int32_t WithModel(Fn fn) {
  Sim& sim = Sim::Get();
  const std::string model = sim.obs.SensorModel();
  std::lock_guard lk(sim.mu);
  if (!sim.m.sys_ready) return Err(kVif, E_MI_ERR_SYS_NOTREADY);
  return fn(sim, model);
}

// The ID is unsigned, so one upper bound is enough: a caller's -1 arrives as a huge value and is
// refused. Callers must run this before indexing vif_dev.
int32_t CheckDev(MI_VIF_DEV dev) {
  return dev < static_cast<MI_U32>(kVifDevs) ? 0 : Err(kVif, E_MI_ERR_INVALID_DEVID);
}

// Guards both indexes into vif_port. A bad port gives the same INVALID_CHNID code as a bad
// channel, so callers cannot tell the two apart.
int32_t CheckPort(MI_VIF_CHN chn, MI_VIF_PORT port) {
  return chn < static_cast<MI_U32>(kVifChns) && port < static_cast<MI_U32>(kVifPorts)
             ? 0
             : Err(kVif, E_MI_ERR_INVALID_CHNID);
}

// Scans the bindings for one whose source is this exact port; being a destination does not count.
// The caller must hold sim.mu, since the list is read without locking here.
bool FeedsBindingLocked(const Sim& sim, MI_VIF_CHN chn, MI_VIF_PORT port) {
  for (const Binding& b : sim.m.bindings) {
    if (b.src.mod == kVif && b.src.chn == static_cast<int>(chn) &&
        b.src.port == static_cast<int>(port)) {
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace hovar::mi_sim::internal

using namespace hovar::mi_sim::internal;

extern "C" {

MI_S32 MI_VIF_SetDevAttr(MI_VIF_DEV u32VifDev, MI_VIF_DevAttr_t* pstDevAttr) {
  // The arguments are evaluated before any null check, hence the -1 fallback for each field of a
  // null attribute pointer.
  MI_SIM_ENTER(E_MI_MODULE_ID_VIF, u32VifDev, kChange, "dev=%u intf_mode=%d work_mode=%d hdr=%d",
               u32VifDev, pstDevAttr ? static_cast<int>(pstDevAttr->eIntfMode) : -1,
               pstDevAttr ? static_cast<int>(pstDevAttr->eWorkMode) : -1,
               pstDevAttr ? static_cast<int>(pstDevAttr->eHDRType) : -1);
  return call.Done(WithModel([&](Sim& sim, const std::string&) {
    if (int32_t rc = CheckDev(u32VifDev)) return rc;
    if (pstDevAttr == nullptr) return Err(kVif, E_MI_ERR_NULL_PTR);
    VifDev& dev = sim.m.vif_dev[u32VifDev];
    // Attributes are frozen while the device runs. Disabling it first is the way to change them,
    // and while it is disabled they may be overwritten repeatedly.
    if (dev.enabled) return Err(kVif, E_MI_ERR_NOT_PERM);
    if (pstDevAttr->eIntfMode != E_MI_VIF_MODE_MIPI) return Err(kVif, E_MI_ERR_ILLEGAL_PARAM);
    if (pstDevAttr->eHDRType != E_MI_VIF_HDR_TYPE_OFF) return Err(kVif, E_MI_ERR_NOT_SUPPORT);
    dev.attr = *pstDevAttr;
    dev.attr_set = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VIF_GetDevAttr(MI_VIF_DEV u32VifDev, MI_VIF_DevAttr_t* pstDevAttr) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VIF, u32VifDev, kRead, "dev=%u", u32VifDev);
  return call.Done(WithModel([&](Sim& sim, const std::string&) {
    if (int32_t rc = CheckDev(u32VifDev)) return rc;
    if (pstDevAttr == nullptr) return Err(kVif, E_MI_ERR_NULL_PTR);
    const VifDev& dev = sim.m.vif_dev[u32VifDev];
    // Attributes exist only between a successful set and the next disable, so reading outside that
    // span gives UNEXIST and leaves the caller's struct untouched.
    if (!dev.attr_set) return Err(kVif, E_MI_ERR_UNEXIST);
    *pstDevAttr = dev.attr;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VIF_EnableDev(MI_VIF_DEV u32VifDev) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VIF, u32VifDev, kChange, "dev=%u", u32VifDev);
  return call.Done(WithModel([&](Sim& sim, const std::string&) {
    if (int32_t rc = CheckDev(u32VifDev)) return rc;
    VifDev& dev = sim.m.vif_dev[u32VifDev];
    // Enabling needs stored attributes but does not look at the current state, so a second enable
    // also succeeds.
    if (!dev.attr_set) return Err(kVif, E_MI_ERR_NOT_CONFIG);
    dev.enabled = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VIF_DisableDev(MI_VIF_DEV u32VifDev) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VIF, u32VifDev, kChange, "dev=%u", u32VifDev);
  return call.Done(WithModel([&](Sim& sim, const std::string&) {
    if (int32_t rc = CheckDev(u32VifDev)) return rc;
    VifDev& dev = sim.m.vif_dev[u32VifDev];
    if (!dev.attr_set && !dev.enabled) return Err(kVif, E_MI_ERR_UNEXIST);
    // A device owns a contiguous run of channels starting at its ID times kVifChnsPerDev. If that
    // were 4, device 1 would own channels 4 to 7. One enabled port among them keeps the device
    // busy.
    for (int c = 0; c < kVifChnsPerDev; ++c) {
      for (const VifPort& p : sim.m.vif_port[u32VifDev * kVifChnsPerDev + c]) {
        if (p.enabled) return Err(kVif, E_MI_ERR_BUSY);
      }
    }
    // Clears the attributes along with the enabled flag. Ports that are configured but not enabled
    // keep their settings and can be enabled once the device is set up again.
    dev = VifDev{};
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VIF_SetChnPortAttr(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort,
                             MI_VIF_ChnPortAttr_t* pstAttr) {
  MI_SIM_ENTER(
      E_MI_MODULE_ID_VIF, u32VifChn, kChange,
      "chn=%u port=%u cap=%d,%d,%dx%d dest=%dx%d pixel_format=%d frame_rate=%d", u32VifChn,
      u32ChnPort, pstAttr ? pstAttr->stCapRect.u16X : -1, pstAttr ? pstAttr->stCapRect.u16Y : -1,
      pstAttr ? pstAttr->stCapRect.u16Width : -1, pstAttr ? pstAttr->stCapRect.u16Height : -1,
      pstAttr ? pstAttr->stDestSize.u16Width : -1, pstAttr ? pstAttr->stDestSize.u16Height : -1,
      pstAttr ? static_cast<int>(pstAttr->ePixFormat) : -1,
      pstAttr ? static_cast<int>(pstAttr->eFrameRate) : -1);
  return call.Done(WithModel([&](Sim& sim, const std::string& model) {
    if (int32_t rc = CheckPort(u32VifChn, u32ChnPort)) return rc;
    if (pstAttr == nullptr) return Err(kVif, E_MI_ERR_NULL_PTR);
    // Integer division maps a channel back to its device, the inverse of the walk in
    // MI_VIF_DisableDev. With 4 channels per device, channel 5 would give 5 / 4 = device 1.
    if (!sim.m.vif_dev[u32VifChn / kVifChnsPerDev].enabled) return Err(kVif, E_MI_ERR_NOT_PERM);
    VifPort& port = sim.m.vif_port[u32VifChn][u32ChnPort];
    if (port.enabled) return Err(kVif, E_MI_ERR_NOT_PERM);
    uint16_t cap_w, cap_h;
    // The capture size depends on the sensor model and is the limit for the crop below. Without a
    // size there is nothing to check against, so the call stops before cap_w and cap_h are read.
    if (!SensorCaptureLocked(sim, model, &cap_w, &cap_h)) return Err(kVif, E_MI_ERR_NOT_SUPPORT);
    const MI_SYS_WindowRect_t& r = pstAttr->stCapRect;
    // The uint16_t operands are promoted to int, so the sums cannot wrap: 65535 + 1 is 65536, not
    // 0. A crop may touch the edge: with cap_w at 1920, x=100 and width 1820 passes, while width
    // 1821 fails.
    if (r.u16Width == 0 || r.u16Height == 0 || r.u16X + r.u16Width > cap_w ||
        r.u16Y + r.u16Height > cap_h) {
      return Err(kVif, E_MI_ERR_ILLEGAL_PARAM);
    }
    if (pstAttr->stDestSize.u16Width != r.u16Width ||
        pstAttr->stDestSize.u16Height != r.u16Height) {
      return Err(kVif, E_MI_ERR_ILLEGAL_PARAM);  // the VIF does not scale
    }
    if (pstAttr->ePixFormat != SensorRawFormat()) return Err(kVif, E_MI_ERR_ILLEGAL_PARAM);
    if (pstAttr->eScanMode != E_MI_SYS_FRAME_SCAN_MODE_PROGRESSIVE) {
      return Err(kVif, E_MI_ERR_NOT_SUPPORT);
    }
    if (pstAttr->eFrameRate != E_MI_VIF_FRAMERATE_FULL &&
        pstAttr->eFrameRate != E_MI_VIF_FRAMERATE_HALF) {
      return Err(kVif, E_MI_ERR_ILLEGAL_PARAM);
    }
    // Reached only after every check has passed, so a refused call leaves the earlier settings in
    // place.
    port.attr = *pstAttr;
    port.configured = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VIF_GetChnPortAttr(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort,
                             MI_VIF_ChnPortAttr_t* pstAttr) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VIF, u32VifChn, kRead, "chn=%u port=%u", u32VifChn, u32ChnPort);
  return call.Done(WithModel([&](Sim& sim, const std::string&) {
    if (int32_t rc = CheckPort(u32VifChn, u32ChnPort)) return rc;
    if (pstAttr == nullptr) return Err(kVif, E_MI_ERR_NULL_PTR);
    const VifPort& port = sim.m.vif_port[u32VifChn][u32ChnPort];
    if (!port.configured) return Err(kVif, E_MI_ERR_UNEXIST);
    *pstAttr = port.attr;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VIF_EnableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VIF, u32VifChn, kChange, "chn=%u port=%u", u32VifChn, u32ChnPort);
  return call.Done(WithModel([&](Sim& sim, const std::string&) {
    if (int32_t rc = CheckPort(u32VifChn, u32ChnPort)) return rc;
    VifPort& port = sim.m.vif_port[u32VifChn][u32ChnPort];
    // Both conditions are needed because a port's settings can outlive its device's enabled state.
    if (!port.configured) return Err(kVif, E_MI_ERR_NOT_CONFIG);
    if (!sim.m.vif_dev[u32VifChn / kVifChnsPerDev].enabled) return Err(kVif, E_MI_ERR_NOT_PERM);
    port.enabled = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VIF_DisableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VIF, u32VifChn, kChange, "chn=%u port=%u", u32VifChn, u32ChnPort);
  return call.Done(WithModel([&](Sim& sim, const std::string&) {
    if (int32_t rc = CheckPort(u32VifChn, u32ChnPort)) return rc;
    VifPort& port = sim.m.vif_port[u32VifChn][u32ChnPort];
    // A port that was configured but never enabled is accepted too, and this call then just drops
    // its settings.
    if (!port.configured) return Err(kVif, E_MI_ERR_UNEXIST);
    // The binding has to be removed first; otherwise it would name a source port that has been
    // reset.
    if (FeedsBindingLocked(sim, u32VifChn, u32ChnPort)) return Err(kVif, E_MI_ERR_BUSY);
    port = VifPort{};
    return MI_SUCCESS;
  }));
}

}  // extern "C"
