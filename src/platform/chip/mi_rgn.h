/* Chip media SDK: overlay regions (RGN) drawn over a scaler channel's output.
 *
 * Lifecycle: MI_RGN_Init (with a palette; a second Init fails with E_MI_ERR_EXIST until
 * MI_RGN_DeInit) -> MI_RGN_Create (the caller picks the handle, 0 .. MI_RGN_MAX_HANDLE - 1; a
 * handle in use gives E_MI_ERR_EXIST) -> MI_RGN_AttachToChn (one or more scaler channels) ->
 * MI_RGN_DetachFromChn -> MI_RGN_Destroy (E_MI_ERR_BUSY while attached) -> MI_RGN_DeInit
 * (E_MI_ERR_BUSY while a region exists). Every other call before Init gives
 * E_MI_ERR_SYS_NOTREADY.
 *
 * Regions are OSD regions in ARGB4444: 16 bits a pixel, alpha in the top nibble, then red,
 * green, blue. A region's canvas has the stride MI_RGN_CANVAS_STRIDE(width) bytes and starts
 * transparent. MI_RGN_GetCanvasInfo hands out the drawing canvas; what is drawn there shows
 * only after MI_RGN_UpdateCanvas, which publishes the whole canvas at once (an Update without a
 * GetCanvasInfo before it gives E_MI_ERR_NOT_PERM).
 *
 * Attachment: module E_MI_RGN_MODID_DIVP, device 0, a created scaler channel with its output
 * size set, output port 0. The position is in pixels of that output. Refused, each with its own
 * code: a negative x or y (MI_RGN_ERR_POS_NEGATIVE), a position at or beyond the output's right
 * or bottom edge (MI_RGN_ERR_POS_OUTSIDE), a region wider or higher than the output
 * (MI_RGN_ERR_TOO_LARGE). A region that overhangs the right or bottom edge is clipped there.
 *
 * Blending: every picture the scaler channel gives (its encoders' pictures and
 * MI_SYS_ChnOutputPortGetBuf frames) shows the shown regions attached to it, lower layers first;
 * alpha mode E_MI_RGN_PIXEL_ALPHA blends each pixel by its 4-bit alpha (0 transparent, 15
 * opaque); E_MI_RGN_CONSTANT_ALPHA uses u8FgAlpha for pixels whose alpha is not 0 and u8BgAlpha
 * for the others. Colour inversion is not offered (E_MI_ERR_NOT_SUPPORT).
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_RGN_H
#define HOVAR_PLATFORM_CHIP_MI_RGN_H

#include "platform/chip/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The region module's number in its result codes. */
#define E_MI_MODULE_ID_RGN 20

#define MI_RGN_MAX_HANDLE 1024
#define MI_RGN_MAX_SIZE 4096 /* largest width or height of a region */
#define MI_RGN_MAX_LAYER 7
#define MI_RGN_PALETTE_SIZE 256

/* Bytes per canvas row: two per pixel, rounded up to 16. */
#define MI_RGN_CANVAS_STRIDE(width) ((((MI_U32)(width)) * 2u + 15u) & ~15u)

/* Attach refusals. */
#define MI_RGN_ERR_POS_NEGATIVE MI_ERR_CODE(E_MI_MODULE_ID_RGN, 0x40)
#define MI_RGN_ERR_POS_OUTSIDE MI_ERR_CODE(E_MI_MODULE_ID_RGN, 0x41)
#define MI_RGN_ERR_TOO_LARGE MI_ERR_CODE(E_MI_MODULE_ID_RGN, 0x42)

typedef MI_U32 MI_RGN_HANDLE;

typedef enum {
  E_MI_RGN_TYPE_OSD = 0,
  E_MI_RGN_TYPE_COVER = 1, /* not offered */
} MI_RGN_Type_e;

typedef enum {
  E_MI_RGN_PIXEL_FORMAT_ARGB1555 = 0, /* not offered */
  E_MI_RGN_PIXEL_FORMAT_ARGB4444 = 1,
  E_MI_RGN_PIXEL_FORMAT_I2 = 2, /* not offered */
  E_MI_RGN_PIXEL_FORMAT_I4 = 3, /* not offered */
} MI_RGN_PixelFormat_e;

typedef enum {
  E_MI_RGN_MODID_VPE = 0, /* not offered */
  E_MI_RGN_MODID_DIVP = 1,
} MI_RGN_ModId_e;

typedef enum {
  E_MI_RGN_PIXEL_ALPHA = 0,
  E_MI_RGN_CONSTANT_ALPHA = 1,
} MI_RGN_AlphaMode_e;

typedef struct MI_RGN_Size_s {
  MI_U32 u32Width;
  MI_U32 u32Height;
} MI_RGN_Size_t;

typedef struct MI_RGN_OsdInitParam_s {
  MI_RGN_PixelFormat_e ePixelFmt;
  MI_RGN_Size_t stSize;
} MI_RGN_OsdInitParam_t;

typedef struct MI_RGN_Attr_s {
  MI_RGN_Type_e eType;
  MI_RGN_OsdInitParam_t stOsdInitParam;
} MI_RGN_Attr_t;

typedef struct MI_RGN_PaletteElement_s {
  MI_U8 u8Alpha;
  MI_U8 u8Red;
  MI_U8 u8Green;
  MI_U8 u8Blue;
} MI_RGN_PaletteElement_t;

/* Colours of the indexed formats; kept, unused by ARGB4444 regions. */
typedef struct MI_RGN_PaletteTable_s {
  MI_RGN_PaletteElement_t astElement[MI_RGN_PALETTE_SIZE];
} MI_RGN_PaletteTable_t;

typedef struct MI_RGN_ChnPort_s {
  MI_RGN_ModId_e eModId;
  MI_S32 s32DevId;
  MI_S32 s32ChnId;
  MI_S32 s32OutputPortId;
} MI_RGN_ChnPort_t;

typedef struct MI_RGN_Point_s {
  MI_S32 s32X;
  MI_S32 s32Y;
} MI_RGN_Point_t;

typedef struct MI_RGN_OsdChnPortParam_s {
  MI_U32 u32Layer; /* 0 .. MI_RGN_MAX_LAYER; higher layers cover lower ones */
  MI_RGN_AlphaMode_e eAlphaMode;
  MI_U8 u8FgAlpha;
  MI_U8 u8BgAlpha;
  MI_BOOL bInvertColor; /* must be FALSE */
} MI_RGN_OsdChnPortParam_t;

typedef struct MI_RGN_ChnPortParam_s {
  MI_BOOL bShow;
  MI_RGN_Point_t stPoint;
  MI_RGN_OsdChnPortParam_t stOsdChnPort;
} MI_RGN_ChnPortParam_t;

typedef struct MI_RGN_CanvasInfo_s {
  MI_PHY phyAddr; /* 0 in the stand-in */
  void* virtAddr; /* the drawing canvas: u32Stride * stSize.u32Height bytes */
  MI_RGN_Size_t stSize;
  MI_U32 u32Stride;
  MI_RGN_PixelFormat_e ePixelFmt;
} MI_RGN_CanvasInfo_t;

MI_S32 MI_RGN_Init(MI_RGN_PaletteTable_t* pstPaletteTable);
MI_S32 MI_RGN_DeInit(void);
/* OSD type, ARGB4444, width and height 1 .. MI_RGN_MAX_SIZE, else E_MI_ERR_ILLEGAL_PARAM or
 * E_MI_ERR_NOT_SUPPORT. */
MI_S32 MI_RGN_Create(MI_RGN_HANDLE hHandle, MI_RGN_Attr_t* pstRegion);
MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE hHandle);
/* E_MI_ERR_EXIST when already attached to that channel. */
MI_S32 MI_RGN_AttachToChn(MI_RGN_HANDLE hHandle, MI_RGN_ChnPort_t* pstChnPort,
                          MI_RGN_ChnPortParam_t* pstChnAttr);
/* E_MI_ERR_UNEXIST when not attached to that channel. */
MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE hHandle, MI_RGN_ChnPort_t* pstChnPort);
MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE hHandle, MI_RGN_CanvasInfo_t* pstCanvasInfo);
MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE hHandle);

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_RGN_H */
