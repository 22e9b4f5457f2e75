// MI_DIVP_*: the scaler.
#include "mi_sim_core.h"

namespace hovar::mi_sim::internal {
namespace {

// Keeps the scaler's channel records in the shared simulator state and changes them only after
// checking the call; no pixels are processed here. An entry point opens with MI_SIM_ENTER, runs
// its body through WithChannel under the simulator lock, and passes the result code to call.Done.
// A channel has to be created and given an output port before it can start. To be destroyed it
// must be stopped and have none of its buffers held.
constexpr int kDivp = E_MI_MODULE_ID_DIVP;

// Runs `fn` on the channel's record with sim.mu held for the whole body, which is why the bodies
// call the simulator's ...Locked methods. The record is a reference into shared state and must not
// be kept after `fn` returns.
template <typename Fn>
int32_t WithChannel(MI_DIVP_CHN chn, Fn fn) {
  Sim& sim = Sim::Get();
  std::lock_guard lk(sim.mu);
  if (!sim.m.sys_ready) return Err(kDivp, E_MI_ERR_SYS_NOTREADY);
  // Has to come before the lookup below: valid channels are 0 to kDivpChns - 1.
  if (chn >= static_cast<MI_U32>(kDivpChns)) return Err(kDivp, E_MI_ERR_INVALID_CHNID);
  return fn(sim, sim.m.divp[chn]);
}

int32_t CheckAttr(const MI_DIVP_ChnAttr_t& a) {
  if (a.u32MaxWidth == 0 || a.u32MaxHeight == 0 || a.u32MaxWidth > kMaxDim ||
      a.u32MaxHeight > kMaxDim) {
    return Err(kDivp, E_MI_ERR_ILLEGAL_PARAM);
  }
  const MI_SYS_WindowRect_t& r = a.stCropRect;
  // The 16-bit fields widen to int before the addition, so the sums cannot wrap. With a maximum
  // width of 1920, x=100 and width=1820 just fit, while x=101 is refused.
  if (r.u16X + r.u16Width > a.u32MaxWidth || r.u16Y + r.u16Height > a.u32MaxHeight) {
    return Err(kDivp, E_MI_ERR_ILLEGAL_PARAM);
  }
  if (a.eRotateType < E_MI_SYS_ROTATE_NONE || a.eRotateType > E_MI_SYS_ROTATE_270) {
    return Err(kDivp, E_MI_ERR_ILLEGAL_PARAM);
  }
  return 0;
}

}  // namespace
}  // namespace hovar::mi_sim::internal

using namespace hovar::mi_sim::internal;
namespace internal = hovar::mi_sim::internal;

extern "C" {

MI_S32 MI_DIVP_CreateChn(MI_DIVP_CHN DivpChn, MI_DIVP_ChnAttr_t* pstAttr) {
  // These arguments are evaluated before the null check in the body, so each field needs its own
  // fallback for a null pstAttr.
  MI_SIM_ENTER(E_MI_MODULE_ID_DIVP, DivpChn, kChange,
               "chn=%u max=%ux%u crop=%d,%d,%dx%d rotate=%d mirror=%d,%d", DivpChn,
               pstAttr ? pstAttr->u32MaxWidth : 0u, pstAttr ? pstAttr->u32MaxHeight : 0u,
               pstAttr ? pstAttr->stCropRect.u16X : -1, pstAttr ? pstAttr->stCropRect.u16Y : -1,
               pstAttr ? pstAttr->stCropRect.u16Width : -1,
               pstAttr ? pstAttr->stCropRect.u16Height : -1,
               pstAttr ? static_cast<int>(pstAttr->eRotateType) : -1,
               pstAttr ? pstAttr->bHorMirror : -1, pstAttr ? pstAttr->bVerMirror : -1);
  return call.Done(WithChannel(DivpChn, [&](Sim&, auto& c) {
    if (pstAttr == nullptr) return Err(kDivp, E_MI_ERR_NULL_PTR);
    if (c.created) return Err(kDivp, E_MI_ERR_EXIST);
    if (int32_t rc = CheckAttr(*pstAttr)) return rc;
    // Starts from a blank record, so no output port or started flag carries over. The type is
    // qualified because the parameter DivpChn hides its name.
    c = internal::DivpChn{};
    c.attr = *pstAttr;
    c.created = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_DIVP_DestroyChn(MI_DIVP_CHN DivpChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_DIVP, DivpChn, kChange, "chn=%u", DivpChn);
  return call.Done(WithChannel(DivpChn, [&](Sim& sim, auto& c) {
    if (!c.created) return Err(kDivp, E_MI_ERR_UNEXIST);
    // Tested before the started flag, so a channel that fails both tests reports BUSY, not
    // NOT_PERM.
    if (sim.TouchedLocked(kDivp, static_cast<int>(DivpChn))) return Err(kDivp, E_MI_ERR_BUSY);
    if (c.started) return Err(kDivp, E_MI_ERR_NOT_PERM);
    // A buffer from this channel that is still in the held table blocks the destroy, even after a
    // stop.
    for (const auto& [handle, buf] : sim.m.held) {
      if (buf.port.mod == kDivp && buf.port.chn == static_cast<int>(DivpChn)) {
        return Err(kDivp, E_MI_ERR_BUSY);
      }
    }
    c = internal::DivpChn{};
    return MI_SUCCESS;
  }));
}

// Replaces the whole attribute, also on a started channel. A refused attribute leaves the old one
// in place, and the output port settings are not touched.
MI_S32 MI_DIVP_SetChnAttr(MI_DIVP_CHN DivpChn, MI_DIVP_ChnAttr_t* pstAttr) {
  MI_SIM_ENTER(E_MI_MODULE_ID_DIVP, DivpChn, kChange, "chn=%u", DivpChn);
  return call.Done(WithChannel(DivpChn, [&](Sim&, auto& c) {
    if (pstAttr == nullptr) return Err(kDivp, E_MI_ERR_NULL_PTR);
    if (!c.created) return Err(kDivp, E_MI_ERR_UNEXIST);
    if (int32_t rc = CheckAttr(*pstAttr)) return rc;
    c.attr = *pstAttr;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_DIVP_GetChnAttr(MI_DIVP_CHN DivpChn, MI_DIVP_ChnAttr_t* pstAttr) {
  MI_SIM_ENTER(E_MI_MODULE_ID_DIVP, DivpChn, kRead, "chn=%u", DivpChn);
  return call.Done(WithChannel(DivpChn, [&](Sim&, auto& c) {
    if (pstAttr == nullptr) return Err(kDivp, E_MI_ERR_NULL_PTR);
    if (!c.created) return Err(kDivp, E_MI_ERR_UNEXIST);
    *pstAttr = c.attr;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_DIVP_SetOutputPortAttr(MI_DIVP_CHN DivpChn, MI_DIVP_OutputPortAttr_t* pstOutputPortAttr) {
  MI_DIVP_OutputPortAttr_t* a = pstOutputPortAttr;
  MI_SIM_ENTER(E_MI_MODULE_ID_DIVP, DivpChn, kChange,
               "chn=%u size=%ux%u pixel_format=%d compress=%d", DivpChn, a ? a->u32Width : 0u,
               a ? a->u32Height : 0u, a ? static_cast<int>(a->ePixelFormat) : -1,
               a ? static_cast<int>(a->eCompMode) : -1);
  return call.Done(WithChannel(DivpChn, [&](Sim&, auto& c) {
    if (a == nullptr) return Err(kDivp, E_MI_ERR_NULL_PTR);
    if (!c.created) return Err(kDivp, E_MI_ERR_UNEXIST);
    if (a->u32Width < static_cast<MI_U32>(kMinWidth) ||
        a->u32Height < static_cast<MI_U32>(kMinHeight) || a->u32Width > kMaxDim ||
        a->u32Height > kMaxDim) {
      return Err(kDivp, E_MI_ERR_ILLEGAL_PARAM);
    }
    // Size is checked first, so a bad size combined with a bad format gives ILLEGAL_PARAM.
    if (a->ePixelFormat != E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 ||
        a->eCompMode != E_MI_SYS_COMPRESS_MODE_NONE) {
      return Err(kDivp, E_MI_ERR_NOT_SUPPORT);
    }
    c.out = *a;
    // Opens the way for MI_DIVP_StartChn and MI_DIVP_GetOutputPortAttr, which both answer
    // NOT_CONFIG until this is set.
    c.out_set = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_DIVP_GetOutputPortAttr(MI_DIVP_CHN DivpChn, MI_DIVP_OutputPortAttr_t* pstOutputPortAttr) {
  MI_SIM_ENTER(E_MI_MODULE_ID_DIVP, DivpChn, kRead, "chn=%u", DivpChn);
  return call.Done(WithChannel(DivpChn, [&](Sim&, auto& c) {
    if (pstOutputPortAttr == nullptr) return Err(kDivp, E_MI_ERR_NULL_PTR);
    if (!c.created) return Err(kDivp, E_MI_ERR_UNEXIST);
    if (!c.out_set) return Err(kDivp, E_MI_ERR_NOT_CONFIG);
    *pstOutputPortAttr = c.out;
    return MI_SUCCESS;
  }));
}

// Starting a channel that already runs succeeds and changes nothing.
MI_S32 MI_DIVP_StartChn(MI_DIVP_CHN DivpChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_DIVP, DivpChn, kChange, "chn=%u", DivpChn);
  return call.Done(WithChannel(DivpChn, [&](Sim&, auto& c) {
    if (!c.created) return Err(kDivp, E_MI_ERR_UNEXIST);
    if (!c.out_set) return Err(kDivp, E_MI_ERR_NOT_CONFIG);
    c.started = true;
    return MI_SUCCESS;
  }));
}

MI_S32 MI_DIVP_StopChn(MI_DIVP_CHN DivpChn) {
  MI_SIM_ENTER(E_MI_MODULE_ID_DIVP, DivpChn, kChange, "chn=%u", DivpChn);
  return call.Done(WithChannel(DivpChn, [&](Sim& sim, auto& c) {
    if (!c.created) return Err(kDivp, E_MI_ERR_UNEXIST);
    // The channel cannot stop while its port still has an input. Without one, stopping an idle
    // channel succeeds too.
    if (sim.InputOfLocked({kDivp, 0, static_cast<int>(DivpChn), 0}) != nullptr) {
      return Err(kDivp, E_MI_ERR_BUSY);
    }
    c.started = false;
    return MI_SUCCESS;
  }));
}

}  // extern "C"
