/* Chip media SDK: video input (VIF), fed by sensor pad 0.
 *
 * Devices 0 and 1, channels 0 to 7 (channel c belongs to device c / 4), ports 0 and 1.
 * Order: SetDevAttr -> EnableDev -> SetChnPortAttr -> EnableChnPort; undone in reverse.
 * The device's interface mode must match the sensor pad's, and the port's pixel format must be
 * the sensor's raw format (E_MI_ERR_ILLEGAL_PARAM otherwise).
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_VIF_H
#define HOVAR_PLATFORM_CHIP_MI_VIF_H

#include "platform/chip/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef MI_U32 MI_VIF_DEV;
typedef MI_U32 MI_VIF_CHN;
typedef MI_U32 MI_VIF_PORT;

typedef enum {
  E_MI_VIF_WORK_MODE_1MULTIPLEX = 3,
} MI_VIF_WorkMode_e;

typedef enum {
  E_MI_VIF_FRAMERATE_FULL = 0,
  E_MI_VIF_FRAMERATE_HALF = 1,
} MI_VIF_FrameRate_e;

typedef enum {
  E_MI_SYS_FRAME_SCAN_MODE_PROGRESSIVE = 0,
  E_MI_SYS_FRAME_SCAN_MODE_INTERLACE = 1,
} MI_SYS_FrameScanMode_e;

typedef enum {
  E_MI_SYS_FIELDTYPE_BOTH = 3,
} MI_SYS_FieldType_e;

/* Synchronisation attributes of a parallel (BT656) interface; six words. */
typedef struct MI_VIF_SyncAttr_s {
  MI_U32 eVsyncPolarity;
  MI_U32 eHsyncPolarity;
  MI_U32 ePclkPolarity;
  MI_U32 u32VsyncDelay;
  MI_U32 u32HsyncDelay;
  MI_U32 u32HsyncBackPorch;
} MI_VIF_SyncAttr_t;

/* Twelve 32-bit words, in the order the daemon's ST_Vif_EnableDev fills them. */
typedef struct MI_VIF_DevAttr_s {
  MI_VIF_IntfMode_e eIntfMode;
  MI_VIF_WorkMode_e eWorkMode;
  MI_VIF_HDRType_e eHDRType;
  MI_U32 eClkEdge;
  MI_U32 eDataSeq;
  MI_U32 eBitOrder;
  MI_VIF_SyncAttr_t stSyncAttr;
} MI_VIF_DevAttr_t;

/* Six 16-bit values, then four 32-bit words (the daemon's ST_Vif_CreatePort). */
typedef struct MI_VIF_ChnPortAttr_s {
  MI_SYS_WindowRect_t stCapRect;
  MI_SYS_WindowSize_t stDestSize;
  MI_SYS_FieldType_e eCapSel;
  MI_SYS_FrameScanMode_e eScanMode;
  MI_SYS_PixelFormat_e ePixFormat;
  MI_VIF_FrameRate_e eFrameRate;
} MI_VIF_ChnPortAttr_t;

/* Only while the device is disabled. */
MI_S32 MI_VIF_SetDevAttr(MI_VIF_DEV u32VifDev, MI_VIF_DevAttr_t* pstDevAttr);
MI_S32 MI_VIF_GetDevAttr(MI_VIF_DEV u32VifDev, MI_VIF_DevAttr_t* pstDevAttr);
MI_S32 MI_VIF_EnableDev(MI_VIF_DEV u32VifDev);
/* E_MI_ERR_BUSY while a port of the device is enabled. */
MI_S32 MI_VIF_DisableDev(MI_VIF_DEV u32VifDev);
/* Needs the device enabled; the capture rectangle lies inside the sensor's capture size and
 * the destination size equals the capture size (the VIF does not scale). */
MI_S32 MI_VIF_SetChnPortAttr(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort,
                             MI_VIF_ChnPortAttr_t* pstAttr);
MI_S32 MI_VIF_GetChnPortAttr(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort,
                             MI_VIF_ChnPortAttr_t* pstAttr);
MI_S32 MI_VIF_EnableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort);
/* E_MI_ERR_BUSY while the port feeds a binding. Disabling also drops the port's attributes. */
MI_S32 MI_VIF_DisableChnPort(MI_VIF_CHN u32VifChn, MI_VIF_PORT u32ChnPort);

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_VIF_H */
