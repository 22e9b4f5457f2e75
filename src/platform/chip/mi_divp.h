/* Chip media SDK: scaler (DIVP), channels 0 to 15, one output port (0).
 *
 * A channel takes its input from a VPE port (frame-based binding), crops it (stCropRect in
 * input pixels; 0 x 0 means the whole input), rotates (true rotation, clockwise) and mirrors it,
 * and scales to the output port's size. Any output size from 240 x 128 to 8192 x 8192 is
 * accepted, odd sizes included.
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_DIVP_H
#define HOVAR_PLATFORM_CHIP_MI_DIVP_H

#include "platform/chip/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef MI_U32 MI_DIVP_CHN;

typedef enum {
  E_MI_DIVP_TNR_LEVEL_OFF = 0,
} MI_DIVP_TnrLevel_e;

typedef enum {
  E_MI_DIVP_DI_TYPE_OFF = 0,
} MI_DIVP_DiType_e;

typedef struct MI_DIVP_ChnAttr_s {
  MI_U32 u32MaxWidth;
  MI_U32 u32MaxHeight;
  MI_DIVP_TnrLevel_e eTnrLevel;
  MI_DIVP_DiType_e eDiType;
  MI_SYS_Rotate_e eRotateType;
  MI_SYS_WindowRect_t stCropRect;
  MI_BOOL bHorMirror;
  MI_BOOL bVerMirror;
} MI_DIVP_ChnAttr_t;

typedef struct MI_DIVP_OutputPortAttr_s {
  MI_U32 u32Width;
  MI_U32 u32Height;
  MI_SYS_PixelFormat_e ePixelFormat; /* only E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 */
  MI_SYS_CompressMode_e eCompMode;
} MI_DIVP_OutputPortAttr_t;

MI_S32 MI_DIVP_CreateChn(MI_DIVP_CHN DivpChn, MI_DIVP_ChnAttr_t* pstAttr);
/* E_MI_ERR_NOT_PERM while started, E_MI_ERR_BUSY while bound. */
MI_S32 MI_DIVP_DestroyChn(MI_DIVP_CHN DivpChn);
MI_S32 MI_DIVP_SetChnAttr(MI_DIVP_CHN DivpChn, MI_DIVP_ChnAttr_t* pstAttr);
MI_S32 MI_DIVP_GetChnAttr(MI_DIVP_CHN DivpChn, MI_DIVP_ChnAttr_t* pstAttr);
MI_S32 MI_DIVP_SetOutputPortAttr(MI_DIVP_CHN DivpChn, MI_DIVP_OutputPortAttr_t* pstOutputPortAttr);
MI_S32 MI_DIVP_GetOutputPortAttr(MI_DIVP_CHN DivpChn, MI_DIVP_OutputPortAttr_t* pstOutputPortAttr);
/* E_MI_ERR_NOT_CONFIG before the output port's attributes are set. */
MI_S32 MI_DIVP_StartChn(MI_DIVP_CHN DivpChn);
/* E_MI_ERR_BUSY while its input is bound; an encoder bound to its output does not matter. */
MI_S32 MI_DIVP_StopChn(MI_DIVP_CHN DivpChn);

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_DIVP_H */
