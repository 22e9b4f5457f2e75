/* Chip media SDK: video encoder (VENC), channels 0 to 15.
 *
 * Real bitstreams: H.264 (libx264), H.265 (libx265), JPEG (TurboJPEG), at the channel's picture
 * size, frame rate, GOP, profile and rate control. An encoder works only between
 * MI_VENC_StartRecvPic and MI_VENC_StopRecvPic, and only while its input chain (DIVP or VPE port,
 * VPE channel, VIF port, enabled sensor) is bound and running. Its picture rate is the smallest
 * of the sensor rate and the destination rates of the bindings on the way.
 *
 * Bitstream rules: every start code is 00 00 00 01; one slice per picture; no B-frames; closed
 * GOP with an IDR picture every GOP frames; SPS and PPS (and VPS for H.265) before every IDR;
 * "main" uses CABAC, "high" CABAC and the 8x8 transform, "base" is Constrained Baseline; the first
 * picture after MI_VENC_StartRecvPic and after MI_VENC_RequestIdr is an IDR. JPEG: baseline,
 * 4:2:0, standard Huffman tables, no restart markers.
 *
 * Output: one pack per frame (all NAL units of the picture) unless the stand-in is switched to
 * one pack per NAL unit (mi_sim.h); packs of a frame share u64PTS, the capture time in
 * microseconds of CLOCK_MONOTONIC, never 0 and strictly increasing per channel. Frames wait in a
 * bounded queue per channel (8 frames); when nobody takes them the oldest is dropped and counted.
 *
 * Descriptor: MI_VENC_GetFd gives a descriptor that polls readable (POLLIN) while a frame waits.
 * It is created at the first call for a channel number and kept for the life of the process
 * (the same number again after destroying and re-creating the channel); do not close it.
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_VENC_H
#define HOVAR_PLATFORM_CHIP_MI_VENC_H

#include "platform/chip/mi_common.h"
#include "platform/chip/mi_sys.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef MI_S32 MI_VENC_CHN;

#define MI_VENC_MAX_CHN_NUM 16
#define MI_VENC_MAX_ROI_AREA 8
#define MI_VENC_MAX_PACK_INFO 8

typedef enum {
  E_MI_VENC_MODTYPE_H264E = 2,
  E_MI_VENC_MODTYPE_H265E = 3,
  E_MI_VENC_MODTYPE_JPEGE = 4,
} MI_VENC_ModType_e;

typedef enum {
  E_MI_VENC_H264E_PROFILE_BASELINE = 0,
  E_MI_VENC_H264E_PROFILE_MAIN = 1,
  E_MI_VENC_H264E_PROFILE_HIGH = 2,
} MI_VENC_H264eProfile_e;

typedef enum {
  E_MI_VENC_H265E_PROFILE_MAIN = 0,
} MI_VENC_H265eProfile_e;

/* Nine 32-bit words. Width a multiple of 8, height of 2, 240 x 128 at least. */
typedef struct MI_VENC_AttrH264_s {
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32BufSize;
  MI_U32 u32Profile; /* MI_VENC_H264eProfile_e */
  MI_BOOL bByFrame;  /* must be TRUE: the stand-in hands out whole frames */
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_U32 u32BFrameNum; /* ignored: the stand-in never makes B-frames (the daemon puts the
                          frame rate here) */
  MI_U32 u32RefNum;    /* ignored: one reference picture */
} MI_VENC_AttrH264_t;

typedef struct MI_VENC_AttrH265_s {
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32BufSize;
  MI_U32 u32Profile; /* MI_VENC_H265eProfile_e */
  MI_BOOL bByFrame;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_U32 u32BFrameNum; /* ignored */
  MI_U32 u32RefNum;    /* ignored */
} MI_VENC_AttrH265_t;

typedef struct MI_VENC_AttrJpeg_s {
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32BufSize;
  MI_BOOL bByFrame;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_BOOL bSupportDcf;       /* ignored */
  MI_U32 u32RestartInterval; /* must be 0: no restart markers */
} MI_VENC_AttrJpeg_t;

typedef struct MI_VENC_Attr_s {
  MI_VENC_ModType_e eType;
  union {
    MI_VENC_AttrH264_t stAttrH264e;
    MI_VENC_AttrH265_t stAttrH265e;
    MI_VENC_AttrJpeg_t stAttrJpeg;
  };
} MI_VENC_Attr_t;

typedef enum {
  E_MI_VENC_RC_MODE_H264CBR = 1,
  E_MI_VENC_RC_MODE_H264VBR = 2,
  E_MI_VENC_RC_MODE_H264FIXQP = 3,
  E_MI_VENC_RC_MODE_MJPEGCBR = 5,
  E_MI_VENC_RC_MODE_MJPEGFIXQP = 6,
  E_MI_VENC_RC_MODE_H265CBR = 7,
  E_MI_VENC_RC_MODE_H265VBR = 8,
  E_MI_VENC_RC_MODE_H265FIXQP = 9,
} MI_VENC_RcMode_e;

/* Bit rates in bit/s; frame rate = u32SrcFrmRateNum / u32SrcFrmRateDen, both non-zero. */
typedef struct MI_VENC_AttrH264Cbr_s {
  MI_U32 u32Gop;
  MI_U32 u32StatTime;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32BitRate;
  MI_U32 u32FluctuateLevel;
} MI_VENC_AttrH264Cbr_t;

typedef struct MI_VENC_AttrH264Vbr_s {
  MI_U32 u32Gop;
  MI_U32 u32StatTime;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32MaxBitRate;
  MI_U32 u32MaxQp;
  MI_U32 u32MinQp;
} MI_VENC_AttrH264Vbr_t;

typedef struct MI_VENC_AttrH264FixQp_s {
  MI_U32 u32Gop;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32IQp;
  MI_U32 u32PQp;
} MI_VENC_AttrH264FixQp_t;

typedef MI_VENC_AttrH264Cbr_t MI_VENC_AttrH265Cbr_t;
typedef MI_VENC_AttrH264Vbr_t MI_VENC_AttrH265Vbr_t;
typedef MI_VENC_AttrH264FixQp_t MI_VENC_AttrH265FixQp_t;

typedef struct MI_VENC_AttrMjpegCbr_s {
  MI_U32 u32BitRate;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
} MI_VENC_AttrMjpegCbr_t;

typedef struct MI_VENC_AttrMjpegFixQp_s {
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32Qfactor; /* 1..99, the JPEG quality */
} MI_VENC_AttrMjpegFixQp_t;

typedef struct MI_VENC_RcAttr_s {
  MI_VENC_RcMode_e eRcMode;
  union {
    MI_VENC_AttrH264Cbr_t stAttrH264Cbr;
    MI_VENC_AttrH264Vbr_t stAttrH264Vbr;
    MI_VENC_AttrH264FixQp_t stAttrH264FixQp;
    MI_VENC_AttrH265Cbr_t stAttrH265Cbr;
    MI_VENC_AttrH265Vbr_t stAttrH265Vbr;
    MI_VENC_AttrH265FixQp_t stAttrH265FixQp;
    MI_VENC_AttrMjpegCbr_t stAttrMjpegCbr;
    MI_VENC_AttrMjpegFixQp_t stAttrMjpegFixQp;
  };
} MI_VENC_RcAttr_t;

typedef struct MI_VENC_ChnAttr_s {
  MI_VENC_Attr_t stVeAttr;
  MI_VENC_RcAttr_t stRcAttr;
} MI_VENC_ChnAttr_t;

/* NAL unit types as the standards number them. */
typedef enum {
  E_MI_VENC_H264E_NALU_PSLICE = 1,
  E_MI_VENC_H264E_NALU_IDRSLICE = 5,
  E_MI_VENC_H264E_NALU_SEI = 6,
  E_MI_VENC_H264E_NALU_SPS = 7,
  E_MI_VENC_H264E_NALU_PPS = 8,
} MI_VENC_H264eNaluType_e;

typedef enum {
  E_MI_VENC_H265E_NALU_PSLICE = 1,
  E_MI_VENC_H265E_NALU_IDR_W_RADL = 19,
  E_MI_VENC_H265E_NALU_IDR_N_LP = 20,
  E_MI_VENC_H265E_NALU_VPS = 32,
  E_MI_VENC_H265E_NALU_SPS = 33,
  E_MI_VENC_H265E_NALU_PPS = 34,
  E_MI_VENC_H265E_NALU_SEI = 39,
} MI_VENC_H265eNaluType_e;

typedef enum {
  E_MI_VENC_JPEGE_PACK_PIC = 0, /* a whole JPEG picture, SOI to EOI */
} MI_VENC_JpegePackType_e;

typedef union MI_VENC_DataType_u {
  MI_VENC_H264eNaluType_e eH264EType;
  MI_VENC_H265eNaluType_e eH265EType;
  MI_VENC_JpegePackType_e eJPEGEType;
} MI_VENC_DataType_t;

/* One NAL unit inside a pack: offset from pu8Addr and length, start code included. */
typedef struct MI_VENC_PackInfo_s {
  MI_VENC_DataType_t stPackType;
  MI_U32 u32PackOffset;
  MI_U32 u32PackLength;
} MI_VENC_PackInfo_t;

/* 136 bytes on the 32-bit board, 144 on a 64-bit host: allocate sizeof(MI_VENC_Pack_t). */
typedef struct MI_VENC_Pack_s {
  MI_PHY phyAddr; /* 0 */
  MI_U8* pu8Addr; /* the pack's bytes, valid until MI_VENC_ReleaseStream */
  MI_U32 u32Len;
  MI_U64 u64PTS;
  MI_BOOL bFrameEnd;             /* TRUE on the last pack of a frame */
  MI_VENC_DataType_t stDataType; /* the type of the pack's last NAL unit (the slice) */
  MI_U32 u32Offset;              /* 0 */
  MI_U32 u32DataNum;             /* NAL units described in asackInfo (at most 8) */
  MI_VENC_PackInfo_t asackInfo[MI_VENC_MAX_PACK_INFO];
} MI_VENC_Pack_t;

/* pstPack and u32PackCount are the caller's (array and its length); GetStream sets
 * u32PackCount to the packs it filled, u32Seq to the frame's number in the channel and hMiSys to
 * the handle that MI_VENC_ReleaseStream gives back. */
typedef struct MI_VENC_Stream_s {
  MI_VENC_Pack_t* pstPack;
  MI_U32 u32PackCount;
  MI_U32 u32Seq;
  MI_SYS_BUF_HANDLE hMiSys;
} MI_VENC_Stream_t;

typedef struct MI_VENC_ChnStat_s {
  MI_U32 u32LeftPics;
  MI_U32 u32LeftStreamBytes;  /* bytes of all waiting frames */
  MI_U32 u32LeftStreamFrames; /* frames waiting */
  MI_U32 u32CurPacks;         /* packs of the oldest waiting frame (0 when none) */
  MI_U32 u32LeftRecvPics;
  MI_U32 u32LeftEncPics;
  MI_U32 u32FrmRateNum;
  MI_U32 u32FrmRateDen;
  MI_U32 u32Bitrate;
} MI_VENC_ChnStat_t;

typedef struct MI_VENC_Rect_s {
  MI_U32 u32Left;
  MI_U32 u32Top;
  MI_U32 u32Width;
  MI_U32 u32Height;
} MI_VENC_Rect_t;

typedef struct MI_VENC_RoiCfg_s {
  MI_U32 u32Index; /* 0..7 */
  MI_BOOL bEnable;
  MI_BOOL bAbsQp;
  MI_S32 s32Qp; /* absolute 0..51, or relative -51..51 */
  MI_VENC_Rect_t stRect;
} MI_VENC_RoiCfg_t;

typedef struct MI_VENC_RoiBgFrameRate_s {
  MI_S32 s32SrcFrmRate;
  MI_S32 s32DstFrmRate;
} MI_VENC_RoiBgFrameRate_t;

MI_S32 MI_VENC_CreateChn(MI_VENC_CHN VeChn, MI_VENC_ChnAttr_t* pstAttr);
/* E_MI_ERR_NOT_PERM while receiving, E_MI_ERR_BUSY while bound or a stream is held. */
MI_S32 MI_VENC_DestroyChn(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_GetChnAttr(MI_VENC_CHN VeChn, MI_VENC_ChnAttr_t* pstAttr);
/* H.264 and H.265 channels are on device 0, JPEG channels on device 1; bind with this. */
MI_S32 MI_VENC_GetChnDevid(MI_VENC_CHN VeChn, MI_U32* pu32Devid);
/* Both idempotent. Starting discards frames still waiting from an earlier reception. */
MI_S32 MI_VENC_StartRecvPic(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_StopRecvPic(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_RequestIdr(MI_VENC_CHN VeChn, MI_BOOL bInstant);
/* The descriptor (>= 0), or a negative result code. */
MI_S32 MI_VENC_GetFd(MI_VENC_CHN VeChn);
/* Succeeds and keeps the descriptor (it lives as long as the process). */
MI_S32 MI_VENC_CloseFd(MI_VENC_CHN VeChn);
MI_S32 MI_VENC_Query(MI_VENC_CHN VeChn, MI_VENC_ChnStat_t* pstStat);
/* Takes the oldest waiting frame, waiting at most s32MilliSec (-1: no limit, 0: none):
 * E_MI_ERR_BUF_EMPTY when none came, E_MI_ERR_ILLEGAL_PARAM when u32PackCount is below the
 * frame's packs, E_MI_ERR_BUF_FULL with 4 streams already held. */
MI_S32 MI_VENC_GetStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream, MI_S32 s32MilliSec);
/* E_MI_ERR_BADADDR when pstStream->hMiSys is not a held stream of the channel. */
MI_S32 MI_VENC_ReleaseStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream);
/* Regions of interest: 8 slots per channel (JPEG channels too), recorded and shown in the state;
 * the stand-in's encoders do not change their quantisers for them. */
MI_S32 MI_VENC_GetRoiCfg(MI_VENC_CHN VeChn, MI_U32 u32Index, MI_VENC_RoiCfg_t* pstVencRoiCfg);
MI_S32 MI_VENC_SetRoiCfg(MI_VENC_CHN VeChn, MI_VENC_RoiCfg_t* pstVencRoiCfg);
MI_S32 MI_VENC_GetRoiBgFrameRate(MI_VENC_CHN VeChn, MI_VENC_RoiBgFrameRate_t* pstRoiBgFrmRate);
/* Both rates above 0, destination not above source. Recorded; pictures are not thinned. */
MI_S32 MI_VENC_SetRoiBgFrameRate(MI_VENC_CHN VeChn, MI_VENC_RoiBgFrameRate_t* pstRoiBgFrmRate);

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_VENC_H */
