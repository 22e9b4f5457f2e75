/* Chip media SDK: video processing engine (VPE), channels 0 to 3, ports 0 to 2.
 *
 * A channel takes its input from a VIF port (real-time binding) and gives NV12 frames on each
 * enabled port at the port's size. Channel rotation works as this chip's engine does: 90 and
 * 270 transpose the picture (rows become columns) and 180 leaves it as it is; the daemon
 * completes each rotation with the sensor's mirror and flip (the daemon's rotationCorrect on
 * platform 1), which together give the configured picture.
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_VPE_H
#define HOVAR_PLATFORM_CHIP_MI_VPE_H

#include "platform/chip/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef MI_U32 MI_VPE_CHANNEL;
typedef MI_U32 MI_VPE_PORT;

typedef enum {
  E_MI_VPE_RUN_FRAME_MODE = 0x01,
  E_MI_VPE_RUN_REALTIME_MODE = 0x18, /* the mode the daemon uses */
} MI_VPE_RunningMode_e;

typedef enum {
  E_MI_VPE_3DNR_LEVEL_OFF = 0,
  E_MI_VPE_3DNR_LEVEL1 = 1,
  E_MI_VPE_3DNR_LEVEL2 = 2,
} MI_VPE_3DNR_Level_e;

typedef struct MI_VPE_ChannelPara_s {
  MI_VIF_HDRType_e eHDRType;
  MI_VPE_3DNR_Level_e e3DNRLevel;
  MI_BOOL bMirror;
  MI_BOOL bFlip;
  MI_BOOL bWdrEn;
} MI_VPE_ChannelPara_t;

typedef struct MI_VPE_ChannelAttr_s {
  MI_U16 u16MaxW;
  MI_U16 u16MaxH;
  MI_SYS_PixelFormat_e ePixFmt; /* the format the input delivers (raw Bayer from the VIF) */
  MI_VIF_HDRType_e eHDRType;
  MI_VPE_RunningMode_e eRunningMode;
  MI_BOOL bRotation;
} MI_VPE_ChannelAttr_t;

typedef struct MI_VPE_PortMode_s {
  MI_U16 u16Width;
  MI_U16 u16Height;
  MI_SYS_PixelFormat_e ePixelFormat; /* only E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 */
  MI_SYS_CompressMode_e eCompressMode;
  MI_BOOL bMirror;
  MI_BOOL bFlip;
} MI_VPE_PortMode_t;

/* Stored per channel number; may be set before the channel exists. */
MI_S32 MI_VPE_SetChannelParam(MI_VPE_CHANNEL VpeCh, MI_VPE_ChannelPara_t* pstVpeParam);
MI_S32 MI_VPE_GetChannelParam(MI_VPE_CHANNEL VpeCh, MI_VPE_ChannelPara_t* pstVpeParam);
MI_S32 MI_VPE_CreateChannel(MI_VPE_CHANNEL VpeCh, MI_VPE_ChannelAttr_t* pstVpeChAttr);
/* E_MI_ERR_NOT_PERM while started, E_MI_ERR_BUSY while bound. */
MI_S32 MI_VPE_DestroyChannel(MI_VPE_CHANNEL VpeCh);
MI_S32 MI_VPE_StartChannel(MI_VPE_CHANNEL VpeCh);
/* E_MI_ERR_BUSY while any binding touches the channel. */
MI_S32 MI_VPE_StopChannel(MI_VPE_CHANNEL VpeCh);
/* Stored per channel number, before or after the channel exists; applies while it runs. */
MI_S32 MI_VPE_SetChannelRotation(MI_VPE_CHANNEL VpeCh, MI_SYS_Rotate_e eType);
MI_S32 MI_VPE_GetChannelRotation(MI_VPE_CHANNEL VpeCh, MI_SYS_Rotate_e* peType);
/* A port never set reads as all zero. */
MI_S32 MI_VPE_GetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, MI_VPE_PortMode_t* pstMode);
/* Size at least 240 x 128 and at most 8192 x 8192; NV12 only. */
MI_S32 MI_VPE_SetPortMode(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort, MI_VPE_PortMode_t* pstMode);
MI_S32 MI_VPE_EnablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort);
/* Allowed while the port feeds a binding (the daemon disables ports before unbinding them). */
MI_S32 MI_VPE_DisablePort(MI_VPE_CHANNEL VpeCh, MI_VPE_PORT VpePort);

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_VPE_H */
