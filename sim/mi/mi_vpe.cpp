// MI_VPE_*: the video processing engine.
#include "mi_sim_core.h"

namespace hovar::mi_sim::internal {
namespace {

// Tracks the life of each video processing channel and its ports as state in the shared Sim model,
// without processing pictures. Exported calls go through WithChannel, or through WithPort for port
// work, and these take the Sim lock and validate IDs before the lambda runs. A channel must be
// created before it can be started or its ports given a mode, and a port needs a mode before it is
// enabled. Channel parameters and rotation are stored apart from the channel itself, so they can
// be set before creation and are kept when it is destroyed.
constexpr int kVpe = E_MI_MODULE_ID_VPE;

// Does not require the channel to exist, because creation, parameters and rotation must work on
// one that has not been created. Lambdas that need a live channel test c.created themselves. The
// reference passed to fn is valid under the lock, which is held until fn returns.
template <typename Fn>
int32_t WithChannel(MI_VPE_CHANNEL chn, Fn fn) {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  if (!sim.m.sys_ready) return Err(kVpe, E_MI_ERR_SYS_NOTREADY);
  if (chn >= static_cast<MI_U32>(kVpeChns)) return Err(kVpe, E_MI_ERR_INVALID_CHNID);
  return fn(sim, sim.m.vpe[chn]);
}

// As WithChannel, for a port of a created channel.
template <typename Fn>
int32_t WithPort(MI_VPE_CHANNEL chn, MI_VPE_PORT port, Fn fn) {
  // Runs inside WithChannel's lock, so it takes none of its own. The port range is tested before
  // existence: a bad port on a channel not yet created gives INVALID_CHNID, not UNEXIST.
  return WithChannel(chn, [&](Sim& sim, VpeChn& c) {
    if (port >= static_cast<MI_U32>(kVpePorts)) return Err(kVpe, E_MI_ERR_INVALID_CHNID);
    if (!c.created) return Err(kVpe, E_MI_ERR_UNEXIST);
    return fn(sim, c, c.ports[port]);
  });
}

// Treats the Bayer formats as one half-open enum range: BASE is included and the NUM end marker is
// not.
bool IsRaw(MI_SYS_PixelFormat_e f) {
  return f >= E_MI_SYS_PIXEL_FRAME_RGB_BAYER_BASE && f < E_MI_SYS_PIXEL_FRAME_RGB_BAYER_NUM;
}

}  // namespace
}  // namespace hovar::mi_sim::internal

using namespace hovar::mi_sim::internal;

extern "C" {

MI_S32 MI_VPE_SetChannelParam(MI_VPE_CHANNEL VpeCh, MI_VPE_ChannelPara_t* pstVpeParam) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kChange, "chn=%u hdr=%d 3dnr=%d", VpeCh,
               pstVpeParam ? static_cast<int>(pstVpeParam->eHDRType) : -1,
               pstVpeParam ? static_cast<int>(pstVpeParam->e3DNRLevel) : -1);
  return call.Done(WithChannel(VpeCh, [&](Sim& sim, VpeChn&) {
    if (pstVpeParam == nullptr) return Err(kVpe, E_MI_ERR_NULL_PTR);
    if (pstVpeParam->e3DNRLevel > E_MI_VPE_3DNR_LEVEL2) return Err(kVpe, E_MI_ERR_ILLEGAL_PARAM);
    // Stored by channel number outside VpeChn. The resets in create and destroy therefore leave it
    // alone, and it may be set before the channel exists.
    sim.m.vpe_param[VpeCh] = *pstVpeParam;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_GetChannelParam(MI_VPE_CHANNEL VpeCh, MI_VPE_ChannelPara_t* pstVpeParam) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kRead, "chn=%u", VpeCh);
  return call.Done(WithChannel(VpeCh, [&](Sim& sim, VpeChn&) {
    if (pstVpeParam == nullptr) return Err(kVpe, E_MI_ERR_NULL_PTR);
    *pstVpeParam = sim.m.vpe_param[VpeCh];
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_CreateChannel(MI_VPE_CHANNEL VpeCh, MI_VPE_ChannelAttr_t* pstVpeChAttr) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kChange,
               "chn=%u max=%dx%d pixel_format=%d running_mode=0x%x rotation=%d", VpeCh,
               pstVpeChAttr ? pstVpeChAttr->u16MaxW : -1, pstVpeChAttr ? pstVpeChAttr->u16MaxH : -1,
               pstVpeChAttr ? static_cast<int>(pstVpeChAttr->ePixFmt) : -1,
               pstVpeChAttr ? static_cast<unsigned>(pstVpeChAttr->eRunningMode) : 0u,
               pstVpeChAttr ? pstVpeChAttr->bRotation : -1);
  return call.Done(WithChannel(VpeCh, [&](Sim&, VpeChn& c) {
    if (pstVpeChAttr == nullptr) return Err(kVpe, E_MI_ERR_NULL_PTR);
    // A live channel is not reconfigured by a second create; it must be destroyed first.
    if (c.created) return Err(kVpe, E_MI_ERR_EXIST);
    const MI_VPE_ChannelAttr_t& a = *pstVpeChAttr;
    // Both limits are inclusive, so a side of exactly kMaxDim is accepted and zero is refused.
    if (a.u16MaxW == 0 || a.u16MaxH == 0 || a.u16MaxW > kMaxDim || a.u16MaxH > kMaxDim) {
      return Err(kVpe, E_MI_ERR_ILLEGAL_PARAM);
    }
    // Input may be any Bayer format or one of two YUV layouts. Port output is narrower; see
    // MI_VPE_SetPortMode.
    if (!IsRaw(a.ePixFmt) && a.ePixFmt != E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 &&
        a.ePixFmt != E_MI_SYS_PIXEL_FRAME_YUV422_YUYV) {
      return Err(kVpe, E_MI_ERR_NOT_SUPPORT);
    }
    if (a.eRunningMode != E_MI_VPE_RUN_REALTIME_MODE && a.eRunningMode != E_MI_VPE_RUN_FRAME_MODE) {
      return Err(kVpe, E_MI_ERR_ILLEGAL_PARAM);
    }
    // Starts from a fresh struct so that no port mode, enabled flag or started flag is carried
    // into the new channel.
    c = VpeChn{};
    c.attr = a;
    c.created = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_DestroyChannel(MI_VPE_CHANNEL VpeCh) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kChange, "chn=%u", VpeCh);
  return call.Done(WithChannel(VpeCh, [&](Sim& sim, VpeChn& c) {
    if (!c.created) return Err(kVpe, E_MI_ERR_UNEXIST);
    // The checks run in a fixed order, which decides the code returned: a channel that is both
    // touched and started gives BUSY, and NOT_PERM appears only once TouchedLocked no longer
    // reports it.
    if (sim.TouchedLocked(kVpe, static_cast<int>(VpeCh))) return Err(kVpe, E_MI_ERR_BUSY);
    if (c.started) return Err(kVpe, E_MI_ERR_NOT_PERM);
    // Buffers still held from this channel's ports also block destruction. Stopping does not check
    // for them, so a stopped channel can still be BUSY here until they are released.
    for (const auto& [handle, buf] : sim.m.held) {
      if (buf.port.mod == kVpe && buf.port.chn == static_cast<int>(VpeCh)) {
        return Err(kVpe, E_MI_ERR_BUSY);
      }
    }
    // Resets the ports with the channel, so each needs its mode set again after the next create.
    c = VpeChn{};
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_StartChannel(MI_VPE_CHANNEL VpeCh) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kChange, "chn=%u", VpeCh);
  return call.Done(WithChannel(VpeCh, [&](Sim&, VpeChn& c) {
    if (!c.created) return Err(kVpe, E_MI_ERR_UNEXIST);
    // Starting looks at neither ports nor bindings, so ports can be configured and enabled before
    // or after it. Starting twice succeeds.
    c.started = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_StopChannel(MI_VPE_CHANNEL VpeCh) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kChange, "chn=%u", VpeCh);
  return call.Done(WithChannel(VpeCh, [&](Sim& sim, VpeChn& c) {
    if (!c.created) return Err(kVpe, E_MI_ERR_UNEXIST);
    // Stopping is refused while TouchedLocked reports the channel, so whatever it counts has to be
    // undone first. Stopping a channel that is not running succeeds.
    if (sim.TouchedLocked(kVpe, static_cast<int>(VpeCh))) return Err(kVpe, E_MI_ERR_BUSY);
    c.started = false;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_SetChannelRotation(MI_VPE_CHANNEL VpeCh, MI_SYS_Rotate_e eType) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kChange, "chn=%u rotation=%d", VpeCh,
               static_cast<int>(eType));
  return call.Done(WithChannel(VpeCh, [&](Sim& sim, VpeChn&) {
    // Relies on the rotation enum being ordered from NONE to 270, so two comparisons cover the
    // valid values.
    if (eType < E_MI_SYS_ROTATE_NONE || eType > E_MI_SYS_ROTATE_270) {
      return Err(kVpe, E_MI_ERR_ILLEGAL_PARAM);
    }
    sim.m.vpe_rotation[VpeCh] = eType;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_GetChannelRotation(MI_VPE_CHANNEL VpeCh, MI_SYS_Rotate_e* peType) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kRead, "chn=%u", VpeCh);
  return call.Done(WithChannel(VpeCh, [&](Sim& sim, VpeChn&) {
    if (peType == nullptr) return Err(kVpe, E_MI_ERR_NULL_PTR);
    *peType = sim.m.vpe_rotation[VpeCh];
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_GetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, MI_VPE_PortMode_t* pstMode) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kRead, "chn=%u port=%u", VpeCh, VpePort);
  // The auto parameter takes the element type of c.ports without naming it. A port whose mode was
  // never set is not an error here: the caller gets the value left by channel creation.
  return call.Done(WithPort(VpeCh, VpePort, [&](Sim&, VpeChn&, auto& p) {
    if (pstMode == nullptr) return Err(kVpe, E_MI_ERR_NULL_PTR);
    *pstMode = p.mode;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_SetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, MI_VPE_PortMode_t* pstMode) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kChange,
               "chn=%u port=%u size=%dx%d pixel_format=%d compress=%d", VpeCh, VpePort,
               pstMode ? pstMode->u16Width : -1, pstMode ? pstMode->u16Height : -1,
               pstMode ? static_cast<int>(pstMode->ePixelFormat) : -1,
               pstMode ? static_cast<int>(pstMode->eCompressMode) : -1);
  return call.Done(WithPort(VpeCh, VpePort, [&](Sim&, VpeChn&, auto& p) {
    if (pstMode == nullptr) return Err(kVpe, E_MI_ERR_NULL_PTR);
    // The bounds are inclusive at both ends. Size errors give ILLEGAL_PARAM and are tested before
    // format and compression, which give NOT_SUPPORT.
    if (pstMode->u16Width < kMinWidth || pstMode->u16Height < kMinHeight ||
        pstMode->u16Width > kMaxDim || pstMode->u16Height > kMaxDim) {
      return Err(kVpe, E_MI_ERR_ILLEGAL_PARAM);
    }
    if (pstMode->ePixelFormat != E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 ||
        pstMode->eCompressMode != E_MI_SYS_COMPRESS_MODE_NONE) {
      return Err(kVpe, E_MI_ERR_NOT_SUPPORT);
    }
    p.mode = *pstMode;
    // This flag is what MI_VPE_EnablePort looks for, since the mode's own contents do not show
    // whether it was set.
    p.mode_set = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_EnablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kChange, "chn=%u port=%u", VpeCh, VpePort);
  return call.Done(WithPort(VpeCh, VpePort, [&](Sim&, VpeChn&, auto& p) {
    if (!p.mode_set) return Err(kVpe, E_MI_ERR_NOT_CONFIG);
    p.enabled = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_VPE_DisablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort) {
  MI_SIM_ENTER(E_MI_MODULE_ID_VPE, VpeCh, kChange, "chn=%u port=%u", VpeCh, VpePort);
  return call.Done(WithPort(VpeCh, VpePort, [&](Sim&, VpeChn&, auto& p) {
    // Only the flag is dropped. The mode stays, so the port can be enabled again without another
    // MI_VPE_SetPortMode, and disabling twice is harmless.
    p.enabled = false;
    return MI_SUCCESS;
  }));
}

}  // extern "C"
