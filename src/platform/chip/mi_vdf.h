/* Chip media SDK: video detection framework (VDF) with its motion-detection algorithm.
 *
 * Order: MI_VDF_Init (after MI_SYS_Init), MI_VDF_CreateChn, MI_VDF_Run, then a VPE output port
 * bound to the channel's input (VDF device 0, the channel, port 0) with MI_SYS_BindChnPort.
 * While the channel runs and its input delivers frames, it takes frames at the binding's
 * destination rate. The channel watches a 640 x 480 picture, or 480 x 640 for a rotated one; a
 * port of another size is resampled to it, with a warning in the stand-in's errors.
 *
 * Motion detection: the picture is divided into 8 x 8 cells, row by row (80 x 60 cells, or
 * 60 x 80 for 480 x 640; 4800 in both cases). For every frame after the first the channel
 * computes, per cell, the mean absolute luma difference from the previous frame; a cell whose
 * difference exceeds md_thr is moving (255 in the result map), any other is still (0).
 * Sensitivity and learn rate are recorded only.
 *
 * Results: each frame gives one result, queued; at most u8MdBufCnt results wait, and a full
 * queue drops its oldest one. MI_VDF_GetResult never waits (the time-out is accepted and
 * ignored): E_MI_ERR_BUF_EMPTY when none is queued. MI_SYS_GetFd on the channel's port (VDF
 * device 0, the channel, port 0) gives a descriptor that polls readable while a result is
 * queued, so that a reader can sleep until one comes. A result stays valid until
 * MI_VDF_PutResult; at most u8MdBufCnt are held at once (E_MI_ERR_BUF_FULL beyond), and putting
 * back a result that is not held fails with E_MI_ERR_BADADDR. The result's enable flag is 1
 * when sub-window row 0, column 0 of the channel is enabled (MI_VDF_EnableSubWindow), else 0.
 *
 * MI_VDF_DestroyChn needs a stopped channel (E_MI_ERR_NOT_PERM); it detaches a binding still
 * feeding the channel and drops its queued and held results. MI_VDF_Uninit fails with
 * E_MI_ERR_BUSY while a channel exists; MI_VDF_Init and MI_VDF_Uninit are idempotent.
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_VDF_H
#define HOVAR_PLATFORM_CHIP_MI_VDF_H

#include "platform/chip/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef MI_S32 MI_VDF_CHANNEL;

#define MI_VDF_MAX_CHN_NUM 4
#define MI_VDF_MD_CELL_SIZE 8
#define MI_VDF_MD_MAP_SIZE ((640 / MI_VDF_MD_CELL_SIZE) * (480 / MI_VDF_MD_CELL_SIZE)) /* 4800 */
#define MI_VDF_MD_MOVING 255
#define MI_VDF_ROI_MAX_POINTS 8

typedef enum {
  E_MI_VDF_WORK_MODE_MD = 0, /* motion detection, the only mode offered */
} MI_VDF_WorkMode_e;

typedef struct MI_VDF_Point_s {
  MI_U16 x;
  MI_U16 y;
} MI_VDF_Point_t;

typedef struct MI_VDF_Roi_s {
  MI_U8 num; /* points used in pnt */
  MI_VDF_Point_t pnt[MI_VDF_ROI_MAX_POINTS];
} MI_VDF_Roi_t;

typedef struct MI_VDF_CclCtrl_s {
  MI_U16 u16InitAreaThr;
  MI_U16 u16Step;
} MI_VDF_CclCtrl_t;

typedef struct MI_VDF_MdStaticParams_s {
  MI_U16 width;  /* 640 or 480 */
  MI_U16 height; /* 480 or 640 */
  MI_U8 color;   /* 1: luma only */
  MI_U16 stride; /* equal to the width */
  MI_U8 mb_size;
  MI_U8 sad_out_ctrl;
  MI_U8 md_alg_mode;
  MI_VDF_Roi_t roi_md;
} MI_VDF_MdStaticParams_t;

typedef struct MI_VDF_MdDynamicParams_s {
  MI_U8 sensitivity; /* 0..100, recorded */
  MI_U16 learn_rate; /* recorded */
  MI_U16 md_thr;     /* a cell moves when its mean absolute difference exceeds this */
  MI_U16 obj_num_max;
} MI_VDF_MdDynamicParams_t;

typedef struct MI_VDF_MdAttr_s {
  MI_U8 u8Enable;
  MI_U8 u8MdBufCnt; /* results that may wait, and that may be held; 1..16 */
  MI_U8 u8VDFIntvl;
  MI_VDF_CclCtrl_t ccl_ctrl;
  MI_VDF_MdStaticParams_t stMdStaticParamsIn;
  MI_VDF_MdDynamicParams_t stMdDynamicParamsIn;
} MI_VDF_MdAttr_t;

typedef struct MI_VDF_ChnAttr_s {
  MI_VDF_WorkMode_e enWorkMode;
  MI_VDF_MdAttr_t stMdAttr;
} MI_VDF_ChnAttr_t;

typedef struct MI_VDF_MdResult_s {
  MI_U64 u64Pts;   /* capture time of the frame, microseconds of CLOCK_MONOTONIC */
  MI_U8 u8Enable;  /* 1: the map is valid (sub-window 0, 0 enabled) */
  MI_U16 u16Width; /* cells per row: 80, or 60 for a 480 x 640 picture */
  MI_U16 u16Height;
  MI_U8* pu8MdMap; /* MI_VDF_MD_MAP_SIZE bytes, one per cell: 255 moving, 0 still */
} MI_VDF_MdResult_t;

typedef struct MI_VDF_Result_s {
  MI_VDF_WorkMode_e enWorkMode;
  MI_VDF_MdResult_t stMdResult;
} MI_VDF_Result_t;

MI_S32 MI_VDF_Init(void);
MI_S32 MI_VDF_Uninit(void);
/* E_MI_ERR_EXIST for a created channel; E_MI_ERR_ILLEGAL_PARAM for a picture other than
 * 640 x 480 or 480 x 640, a stride other than the width, u8MdBufCnt 0 or above 16, a work mode
 * other than motion detection. */
MI_S32 MI_VDF_CreateChn(MI_VDF_CHANNEL VdfChn, const MI_VDF_ChnAttr_t* pstAttr);
MI_S32 MI_VDF_DestroyChn(MI_VDF_CHANNEL VdfChn);
MI_S32 MI_VDF_Run(MI_VDF_CHANNEL VdfChn);
MI_S32 MI_VDF_Stop(MI_VDF_CHANNEL VdfChn);
/* Only row 0, column 0 exists (E_MI_ERR_ILLEGAL_PARAM for any other). */
MI_S32 MI_VDF_EnableSubWindow(MI_VDF_CHANNEL VdfChn, MI_U8 u8Row, MI_U8 u8Col, MI_U8 u8Enable);
MI_S32 MI_VDF_GetResult(MI_VDF_CHANNEL VdfChn, MI_VDF_Result_t* pstVdfResult, MI_S32 s32MilliSec);
MI_S32 MI_VDF_PutResult(MI_VDF_CHANNEL VdfChn, MI_VDF_Result_t* pstVdfResult);

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_VDF_H */
