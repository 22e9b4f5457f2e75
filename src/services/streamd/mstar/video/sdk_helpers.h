// The native helpers beside the chip SDK (ST_*), which print one line to
// standard output after each SDK call and return the SDK's result code, and
// the module wrappers above them, which return ErrSdkCall wrapped with the
// failing call's name.
//
// Thread-safety: plain functions; the SDK itself is safe for concurrent calls.
#pragma once

#include <cstdint>

#include "interfaces/error.h"
#include "platform/chip/mi_divp.h"
#include "platform/chip/mi_sensor.h"
#include "platform/chip/mi_sys.h"
#include "platform/chip/mi_venc.h"
#include "platform/chip/mi_vif.h"
#include "platform/chip/mi_vpe.h"

namespace hovar::streamd::video {

// --- the helpers' own records ---------------------------------------------------

struct ST_VIF_PortInfo_T {
  MI_U32 u32RectX = 0;
  MI_U32 u32RectY = 0;
  MI_U32 u32RectWidth = 0;
  MI_U32 u32RectHeight = 0;
  MI_U32 u32DestWidth = 0;
  MI_U32 u32DestHeight = 0;
  MI_U32 u32IsInterlace = 0;
  MI_VIF_FrameRate_e eFrameRate = E_MI_VIF_FRAMERATE_FULL;
  MI_SYS_PixelFormat_e ePixFormat = E_MI_SYS_PIXEL_FRAME_YUV422_YUYV;
};

struct ST_VPE_ChannelInfo_T {
  MI_U16 u16VpeMaxW = 0;
  MI_U16 u16VpeMaxH = 0;
  MI_U16 u16VpeCropW = 0;
  MI_U16 u16VpeCropH = 0;
  MI_U32 u32X = 0;
  MI_U32 u32Y = 0;
  MI_SYS_PixelFormat_e eFormat = E_MI_SYS_PIXEL_FRAME_YUV422_YUYV;
  MI_VPE_RunningMode_e eRunningMode = E_MI_VPE_RUN_REALTIME_MODE;
  MI_VIF_HDRType_e eHDRtype = E_MI_VIF_HDR_TYPE_OFF;
  MI_VPE_3DNR_Level_e e3DNRLevel = E_MI_VPE_3DNR_LEVEL_OFF;
  MI_BOOL bRotation = FALSE;
};

struct ST_VPE_PortInfo_T {
  MI_U32 DepVpeChannel = 0;
  MI_U16 u16OutputWidth = 0;
  MI_U16 u16OutputHeight = 0;
  MI_SYS_PixelFormat_e ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  MI_SYS_CompressMode_e eCompressMode = E_MI_SYS_COMPRESS_MODE_NONE;
};

struct ST_Sys_BindInfo_T {
  MI_SYS_ChnPort_t stSrcChnPort{};
  MI_SYS_ChnPort_t stDstChnPort{};
  MI_U32 u32SrcFrmrate = 0;
  MI_U32 u32DstFrmrate = 0;
  MI_SYS_BindType_e eBindType = E_MI_SYS_BIND_TYPE_FRAME_BASE;
  MI_U32 u32BindParam = 0;
};

// --- native helpers (SDK result codes) -------------------------------------------

MI_S32 ST_Vif_EnableDev(MI_VIF_DEV dev, MI_VIF_HDRType_e hdr, const MI_SNR_PADInfo_t* pad);
MI_S32 ST_Vif_CreatePort(MI_VIF_CHN chn, MI_VIF_PORT port, const ST_VIF_PortInfo_T* info);
MI_S32 ST_Vif_StartPort(MI_VIF_DEV dev, MI_VIF_CHN chn, MI_VIF_PORT port);
MI_S32 ST_Vpe_CreateChannel(MI_VPE_CHANNEL chn, const ST_VPE_ChannelInfo_T* info);
MI_S32 ST_Vpe_StartPort(MI_VPE_PORT port, const ST_VPE_PortInfo_T* info);
MI_S32 ST_Sys_Bind(const ST_Sys_BindInfo_T* info);
MI_S32 ST_Sys_UnBind(const ST_Sys_BindInfo_T* info);

// --- module wrappers ------------------------------------------------------------------

// ErrSdkCall wrapped with name when rc is a failure, else no error.
Error SdkResult(MI_S32 rc, const char* name);

MI_SYS_ChnPort_t ChnPort(MI_ModuleId_e module, MI_U32 dev, MI_U32 chn, MI_U32 port);

Error vifEnableDev(MI_VIF_DEV dev, MI_VIF_HDRType_e hdr, const MI_SNR_PADInfo_t& pad);
Error vifDisableDev(MI_VIF_DEV dev);
Error vifCreatePort(MI_VIF_CHN chn, MI_VIF_PORT port, const ST_VIF_PortInfo_T& info);
Error vifStartPort(MI_VIF_DEV dev, MI_VIF_CHN chn, MI_VIF_PORT port);
Error vifStopPort(MI_VIF_CHN chn, MI_VIF_PORT port);
Error vpeCreateChannel(MI_VPE_CHANNEL chn, const ST_VPE_ChannelInfo_T& info);
Error vpeDestroyChannel(MI_VPE_CHANNEL chn);
Error vpeStartChannel(MI_VPE_CHANNEL chn);
Error vpeStopChannel(MI_VPE_CHANNEL chn);
// The output size is raised to at least 240 x 128.
Error vpeStartPort(MI_VPE_CHANNEL chn, MI_VPE_PORT port, uint32_t width, uint32_t height);
Error vpeStopPort(MI_VPE_CHANNEL chn, MI_VPE_PORT port);
// VIF device 0, channel 0, port 0 -> VPE device 0, chn, port 0, real-time.
Error vpeBind2Vif(MI_VPE_CHANNEL chn, uint32_t srcRate, uint32_t dstRate);
Error vpeUnBind2Vif(MI_VPE_CHANNEL chn);
// The output size is raised to at least 240 x 128. *created (when given) says
// whether the channel exists afterwards, also when setting its output failed.
Error divpCreateChannel(MI_DIVP_CHN chn, uint32_t inWidth, uint32_t inHeight, uint32_t outWidth,
                        uint32_t outHeight, bool* created = nullptr);
Error divpDestroyChn(MI_DIVP_CHN chn);
Error divpStartChannel(MI_DIVP_CHN chn);
Error divpStopChannel(MI_DIVP_CHN chn);
Error divpBind2Vpe(MI_VPE_CHANNEL vpeChn, MI_VPE_PORT vpePort, MI_DIVP_CHN divpChn, MI_U32 divpPort,
                   uint32_t srcRate, uint32_t dstRate);
Error divpUnBind2Vpe(MI_VPE_CHANNEL vpeChn, MI_VPE_PORT vpePort, MI_DIVP_CHN divpChn,
                     MI_U32 divpPort);

// The smallest picture the processing stages and encoders take.
inline constexpr uint32_t kMinPictureWidth = 240;
inline constexpr uint32_t kMinPictureHeight = 128;

}  // namespace hovar::streamd::video
