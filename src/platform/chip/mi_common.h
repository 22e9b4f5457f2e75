/* Chip media SDK: types, module numbers and result codes shared by every module.
 *
 * The declarations the daemon compiles against; a host build links the simulated chip in
 * sim/mi/, a board build the chip's own libraries. Every call returns a signed 32-bit
 * result: MI_SUCCESS (0) on success, otherwise MI_ERR_CODE(module, kind), a distinct value per
 * module and kind of failure. All functions are safe to call from several threads at once.
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_COMMON_H
#define HOVAR_PLATFORM_CHIP_MI_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t MI_U8;
typedef uint16_t MI_U16;
typedef uint32_t MI_U32;
typedef uint64_t MI_U64;
typedef int8_t MI_S8;
typedef int16_t MI_S16;
typedef int32_t MI_S32;
typedef int64_t MI_S64;
typedef uint8_t MI_BOOL; /* one byte; records pad it to the next word */
typedef uint64_t MI_PHY; /* "physical" address; the stand-in has none and reports 0 */

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MI_SUCCESS 0

/* Module numbers. VDF, VENC, VIF, VPE and DIVP are the ones the binding model uses;
 * SYS and SNR are numbered here only so that their result codes are distinct. */
typedef enum {
  E_MI_MODULE_ID_VDF = 1,
  E_MI_MODULE_ID_VENC = 2,
  E_MI_MODULE_ID_VIF = 6,
  E_MI_MODULE_ID_VPE = 7,
  E_MI_MODULE_ID_DIVP = 12,
  E_MI_MODULE_ID_SYS = 30,
  E_MI_MODULE_ID_SNR = 31,
  E_MI_MODULE_ID_ISP = 40, /* numbered only for its result codes too */
  E_MI_MODULE_ID_AI = 41,  /* audio input; its output port is polled through MI_SYS_GetFd */
} MI_ModuleId_e;

/* Kinds of failure; the low 12 bits of a result code. */
typedef enum {
  E_MI_ERR_INVALID_DEVID = 1, /* device number out of range */
  E_MI_ERR_INVALID_CHNID = 2, /* channel or port number out of range */
  E_MI_ERR_ILLEGAL_PARAM = 3, /* a value out of range: size, frame rate 0, mode, index */
  E_MI_ERR_EXIST = 4,         /* created (or bound) twice */
  E_MI_ERR_UNEXIST = 5,       /* not created, not configured port, binding not present */
  E_MI_ERR_NULL_PTR = 6,      /* a required pointer is NULL */
  E_MI_ERR_NOT_CONFIG = 7,    /* enabled or started before its attributes were set */
  E_MI_ERR_NOT_SUPPORT = 8,   /* a pixel format, codec, bind type or module pair not offered */
  E_MI_ERR_NOT_PERM = 9,      /* wrong order: e.g. destroy while started, port before device */
  E_MI_ERR_NOMEM = 12,        /* allocation failed */
  E_MI_ERR_BUF_EMPTY = 14,    /* no frame or stream waiting (also a GetStream timeout) */
  E_MI_ERR_BUF_FULL = 15,     /* GetBuf beyond the port's user depth, too many held streams */
  E_MI_ERR_SYS_NOTREADY = 16, /* MI_SYS_Init not called */
  E_MI_ERR_BADADDR = 17,      /* release of an unknown buffer or stream */
  E_MI_ERR_BUSY = 18,         /* stop or destroy of a bound stage, exit with objects alive */
  E_MI_ERR_FAULT = 99,        /* default code of an injected fault (mi_sim.h) */
} MI_ErrKind_e;

#define MI_ERR_CODE(module, kind) \
  ((MI_S32)(0xA0000000u | ((MI_U32)(module) << 16) | (MI_U32)(kind)))
#define MI_ERR_KIND(code) ((MI_U32)(code)&0xFFFu)
#define MI_ERR_MODULE(code) (((MI_U32)(code) >> 16) & 0xFFu)

/* Pixel formats. Every processed output is 11, YUV 4:2:0 semi-planar (NV12). Raw sensor
 * formats are E_MI_SYS_PIXEL_FRAME_RGB_BAYER_BASE + 12 * precision + Bayer order. */
typedef enum {
  E_MI_SYS_PIXEL_FRAME_YUV422_YUYV = 0,
  E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 = 11,
  E_MI_SYS_PIXEL_FRAME_RGB_BAYER_BASE = 16,
  E_MI_SYS_PIXEL_FRAME_RGB_BAYER_NUM = 16 + 12 * 5,
} MI_SYS_PixelFormat_e;

#define MI_SYS_BAYER_FORMAT(precision, bayer_id) \
  ((MI_SYS_PixelFormat_e)(E_MI_SYS_PIXEL_FRAME_RGB_BAYER_BASE + 12 * (precision) + (bayer_id)))

typedef enum {
  E_MI_SYS_DATA_PRECISION_8BPP = 0,
  E_MI_SYS_DATA_PRECISION_10BPP = 1,
  E_MI_SYS_DATA_PRECISION_12BPP = 2,
  E_MI_SYS_DATA_PRECISION_14BPP = 3,
  E_MI_SYS_DATA_PRECISION_16BPP = 4,
} MI_SYS_DataPrecision_e;

typedef enum {
  E_MI_SYS_PIXEL_BAYERID_RG = 0,
  E_MI_SYS_PIXEL_BAYERID_GR = 1,
  E_MI_SYS_PIXEL_BAYERID_BG = 2,
  E_MI_SYS_PIXEL_BAYERID_GB = 3,
} MI_SYS_BayerId_e;

typedef enum {
  E_MI_SYS_COMPRESS_MODE_NONE = 0,
} MI_SYS_CompressMode_e;

/* Rotation values of the processing engine and the scaler: 0, 90, 180, 270 degrees clockwise. */
typedef enum {
  E_MI_SYS_ROTATE_NONE = 0,
  E_MI_SYS_ROTATE_90 = 1,
  E_MI_SYS_ROTATE_180 = 2,
  E_MI_SYS_ROTATE_270 = 3,
} MI_SYS_Rotate_e;

typedef enum {
  E_MI_VIF_MODE_BT656 = 0,
  E_MI_VIF_MODE_DIGITAL_CAMERA = 1,
  E_MI_VIF_MODE_BT1120_STANDARD = 2,
  E_MI_VIF_MODE_BT1120_INTERLEAVED = 3,
  E_MI_VIF_MODE_MIPI = 4,
} MI_VIF_IntfMode_e;

typedef enum {
  E_MI_VIF_HDR_TYPE_OFF = 0,
} MI_VIF_HDRType_e;

typedef struct MI_SYS_WindowRect_s {
  MI_U16 u16X;
  MI_U16 u16Y;
  MI_U16 u16Width;
  MI_U16 u16Height;
} MI_SYS_WindowRect_t;

typedef struct MI_SYS_WindowSize_s {
  MI_U16 u16Width;
  MI_U16 u16Height;
} MI_SYS_WindowSize_t;

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_COMMON_H */
