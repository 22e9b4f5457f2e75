/* Chip media SDK: system module (init and exit, binding, port depth, frame buffers).
 *
 * Binding model: a stage's port is addressed by MI_SYS_ChnPort_t; a binding joins
 * one output port to one input port with a source and a destination frame rate and a bind type.
 * Bindings the chip offers: VIF port -> VPE channel (real-time), VPE port -> DIVP channel,
 * VPE port -> VENC channel, DIVP channel -> VENC channel, VPE port -> VDF channel (frame-based).
 * An input has at most one source. A bound stage cannot be stopped (its input bound) or
 * destroyed (any binding); a VDF channel is the exception (see mi_vdf.h).
 *
 * Frame buffers: MI_SYS_ChnOutputPortGetBuf on a started VPE port or DIVP channel whose chain
 * back to the sensor is running renders a fresh NV12 frame at the port's size; it stays valid
 * until MI_SYS_ChnOutputPortPutBuf. At most "user depth" buffers of a port are held at once.
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_SYS_H
#define HOVAR_PLATFORM_CHIP_MI_SYS_H

#include "platform/chip/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MI_SYS_ChnPort_s {
  MI_ModuleId_e eModId;
  MI_U32 u32DevId;
  MI_U32 u32ChnId;
  MI_U32 u32PortId;
} MI_SYS_ChnPort_t;

typedef enum {
  E_MI_SYS_BIND_TYPE_FRAME_BASE = 1, /* frames pass through buffers, rate converted */
  E_MI_SYS_BIND_TYPE_REALTIME = 4,   /* line-by-line hand-over, VIF -> VPE only */
} MI_SYS_BindType_e;

typedef MI_U64 MI_SYS_BUF_HANDLE; /* never 0 for a held buffer */

/* The frame description inside a buffer (what the daemon's getFrData returns). Plane 0 is luma,
 * plane 1 interleaved CbCr (Cb first); u32Stride may exceed the width (see mi_sim.h). */
typedef struct MI_SYS_FrameData_s {
  MI_SYS_PixelFormat_e ePixelFormat;
  MI_SYS_CompressMode_e eCompressMode;
  MI_U16 u16Width;
  MI_U16 u16Height;
  void* pVirAddr[3];
  MI_PHY phyAddr[3];
  MI_U32 u32Stride[3];
  MI_U32 u32BufSize;
} MI_SYS_FrameData_t;

typedef enum {
  E_MI_SYS_BUFDATA_FRAME = 0,
} MI_SYS_BufDataType_e;

typedef struct MI_SYS_BufInfo_s {
  MI_U64 u64Pts;            /* capture time, microseconds of CLOCK_MONOTONIC */
  MI_U32 u32SequenceNumber; /* the sensor's frame number (also drawn as the barcode) */
  MI_BOOL bEndOfStream;
  MI_SYS_BufDataType_e eBufType;
  MI_SYS_FrameData_t stFrameData;
} MI_SYS_BufInfo_t;

/* Idempotent: a second call while initialised succeeds and changes nothing. */
MI_S32 MI_SYS_Init(void);
/* Fails with E_MI_ERR_BUSY while a VIF device or port, VPE, DIVP or VENC channel exists or a
 * frame buffer is held. The sensor may stay enabled. Idempotent when not initialised. */
MI_S32 MI_SYS_Exit(void);

/* Frame-based binding. Rates must be non-zero. */
MI_S32 MI_SYS_BindChnPort(MI_SYS_ChnPort_t* pstSrcChnPort, MI_SYS_ChnPort_t* pstDstChnPort,
                          MI_U32 u32SrcFrmrate, MI_U32 u32DstFrmrate);
/* Binding with an explicit type (MI_SYS_BindType_e) and bind parameter. */
MI_S32 MI_SYS_BindChnPort2(MI_SYS_ChnPort_t* pstSrcChnPort, MI_SYS_ChnPort_t* pstDstChnPort,
                           MI_U32 u32SrcFrmrate, MI_U32 u32DstFrmrate, MI_SYS_BindType_e eBindType,
                           MI_U32 u32BindParam);
MI_S32 MI_SYS_UnBindChnPort(MI_SYS_ChnPort_t* pstSrcChnPort, MI_SYS_ChnPort_t* pstDstChnPort);

/* Output-port depth: how many frames a user may hold (user depth) out of the port's buffers
 * (buffer depth). The port must exist (VIF port configured, VPE or DIVP channel created). */
MI_S32 MI_SYS_SetChnOutputPortDepth(MI_SYS_ChnPort_t* pstChnPort, MI_U32 u32UserFrameDepth,
                                    MI_U32 u32BufQueueDepth);

/* One attempt, no waiting: E_MI_ERR_BUF_EMPTY when the port produces no frames (not started,
 * chain to the sensor not running), E_MI_ERR_BUF_FULL beyond the user depth. */
MI_S32 MI_SYS_ChnOutputPortGetBuf(MI_SYS_ChnPort_t* pstChnPort, MI_SYS_BufInfo_t* pstBufInfo,
                                  MI_SYS_BUF_HANDLE* pBufHandle);
/* E_MI_ERR_BADADDR for a handle that is not held. */
MI_S32 MI_SYS_ChnOutputPortPutBuf(MI_SYS_BUF_HANDLE hBufHandle);

/* A descriptor that polls readable while frames wait on an output port; the same descriptor for
 * the life of the process. Offered for the audio input's port (mi_ai.h) and a detection
 * channel's results (mi_vdf.h) only. */
MI_S32 MI_SYS_GetFd(MI_SYS_ChnPort_t* pstChnPort, MI_S32* ps32Fd);

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_SYS_H */
