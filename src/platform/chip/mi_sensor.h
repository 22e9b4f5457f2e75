/* Chip media SDK: image sensor (pad 0 only).
 *
 * The sensor model decides the mode table: the mode tables for "IMX307", "IMX415" and
 * "SC5235"; one mode each for "OS05A20" (2592 x 1944, 3..30 fps) and "SC500AI" (2880 x 1620,
 * 3..30 fps), whose tables the daemon leaves empty. The model is, in order: the scene's
 * "sensor_model" (mi_sim.h), "SENSOR_MODEL" of the sandbox board's boot environment
 * ($HOVAR_ROOT/dev/mtdblock0), else "IMX307".
 * The sensor keeps its state across MI_SYS_Exit and MI_SYS_Init: it may stay enabled, and a
 * second MI_SNR_Enable or MI_SNR_SetRes while enabled succeeds. Enabling starts the sensor's
 * frame clock; frames are numbered from then on (the barcode of the scene).
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_SENSOR_H
#define HOVAR_PLATFORM_CHIP_MI_SENSOR_H

#include "platform/chip/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  E_MI_SNR_PAD_ID_0 = 0,
  E_MI_SNR_PAD_ID_1 = 1,
  E_MI_SNR_PAD_ID_2 = 2,
  E_MI_SNR_PAD_ID_3 = 3,
} MI_SNR_PAD_ID_e;

typedef struct MI_SNR_Res_s {
  MI_SYS_WindowRect_t stCropRect;
  MI_SYS_WindowSize_t stOutputSize;
  MI_U32 u32MaxFps;
  MI_U32 u32MinFps;
  char strResDesc[32];
} MI_SNR_Res_t;

typedef struct MI_SNR_MipiAttr_s {
  MI_U32 u32LaneNum;
  MI_U32 u32DataFormat;   /* 0 YUV 4:2:2 8-bit, 1 raw 8-bit, 2 raw 10-bit, 3 raw 12-bit */
  MI_U32 u32DataYuvOrder; /* the VIF takes this third word as its data sequence */
  MI_U32 u32HsyncMode;
  MI_U32 u32SamplingDelay;
  MI_U32 u32Hdr;
  MI_U32 u32Reserved[2];
} MI_SNR_MipiAttr_t;

/* The interface attributes; the daemon reads them as 32-bit words. */
typedef union MI_SNR_IntfAttr_u {
  MI_SNR_MipiAttr_t stMipiAttr;
  MI_U32 au32Words[8];
} MI_SNR_IntfAttr_u;

typedef struct MI_SNR_PADInfo_s {
  MI_U32 u32PlaneCount;
  MI_VIF_IntfMode_e eIntfMode;
  MI_VIF_HDRType_e eHDRMode;
  MI_SNR_IntfAttr_u unIntfAttr;
  MI_BOOL bEarlyInit;
} MI_SNR_PADInfo_t;

typedef struct MI_SNR_PlaneInfo_s {
  MI_U32 u32PlaneID;
  char s8SensorName[32];
  MI_SYS_WindowRect_t stCapRect; /* the selected mode's crop window */
  MI_SYS_BayerId_e eBayerId;
  MI_SYS_DataPrecision_e ePixPrecision;
} MI_SNR_PlaneInfo_t;

MI_S32 MI_SNR_SetPlaneMode(MI_SNR_PAD_ID_e ePADId, MI_BOOL bEnable);
MI_S32 MI_SNR_QueryResCount(MI_SNR_PAD_ID_e ePADId, MI_U32* pu32ResCount);
MI_S32 MI_SNR_GetRes(MI_SNR_PAD_ID_e ePADId, MI_U8 u8ResIdx, MI_SNR_Res_t* pstRes);
MI_S32 MI_SNR_GetCurRes(MI_SNR_PAD_ID_e ePADId, MI_U8* pu8CurResIdx, MI_SNR_Res_t* pstCurRes);
/* Selects a mode of the model's table; the frame rate becomes the mode's maximum. */
MI_S32 MI_SNR_SetRes(MI_SNR_PAD_ID_e ePADId, MI_U32 u32ResIdx);
MI_S32 MI_SNR_Enable(MI_SNR_PAD_ID_e ePADId);
MI_S32 MI_SNR_Disable(MI_SNR_PAD_ID_e ePADId);
MI_S32 MI_SNR_GetFps(MI_SNR_PAD_ID_e ePADId, MI_U32* pu32Fps);
/* Within the mode's minimum and maximum, else E_MI_ERR_ILLEGAL_PARAM (0 included). */
MI_S32 MI_SNR_SetFps(MI_SNR_PAD_ID_e ePADId, MI_U32 u32Fps);
MI_S32 MI_SNR_GetPadInfo(MI_SNR_PAD_ID_e ePADId, MI_SNR_PADInfo_t* pstPadInfo);
MI_S32 MI_SNR_GetPlaneInfo(MI_SNR_PAD_ID_e ePADId, MI_U32 u32PlaneID,
                           MI_SNR_PlaneInfo_t* pstPlaneInfo);
/* Mirror (left-right) and flip (upside down) of the sensor read-out; applied to the scene. */
MI_S32 MI_SNR_SetOrien(MI_SNR_PAD_ID_e ePADId, MI_BOOL bMirror, MI_BOOL bFlip);
MI_S32 MI_SNR_GetOrien(MI_SNR_PAD_ID_e ePADId, MI_BOOL* pbMirror, MI_BOOL* pbFlip);

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_SENSOR_H */
