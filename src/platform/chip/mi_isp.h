/* Chip media SDK: image signal processor (ISP), channel 0 only.
 *
 * Every Get/Set pair reads or writes one tuning record; a read returns what was last written,
 * and before anything is written the records hold the tuning defaults (strengths that differ by
 * level, a centre-weighted exposure window). MI_ISP_API_CmdLoadBinFile loads a tuning file:
 * it fails with E_MI_ERR_UNEXIST when the file does not exist, otherwise it remembers the
 * file and its user key and resets every record to the tuning defaults.
 * Calls before MI_SYS_Init fail with E_MI_ERR_SYS_NOTREADY, a channel other than 0 with
 * E_MI_ERR_INVALID_CHNID, a NULL record with E_MI_ERR_NULL_PTR. The records survive
 * MI_SYS_Exit.
 *
 * Exposure information and AWB statistics follow the scene: a bright scene reads BV +20000 at
 * sensor and ISP gain 1024 (unity), a dark one BV -20000 at sensor gain 8 x 1024. The
 * statistics' colour components come from the scene's colour cast.
 * MI_ISP_IQ_SetColorToGray with bEnable makes every picture grey (chroma 128).
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_ISP_H
#define HOVAR_PLATFORM_CHIP_MI_ISP_H

#include "platform/chip/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_ISP_AUTO_NUM 16 /* automatic levels of a tuning record (by gain) */
#define MI_ISP_HSV_LUT_NUM 24
#define MI_ISP_NR_LUMA_NUM 10
#define MI_ISP_NR_CEDGE_NUM 6
#define MI_ISP_NR3D_LUT_NUM 16
#define MI_ISP_AE_WIN_ROWS 32
#define MI_ISP_AE_WIN_COLS 32
#define MI_ISP_AE_CURVE_POINTS 16
#define MI_ISP_AE_EXPO_POINTS 16
#define MI_ISP_AWB_STAT_W 128
#define MI_ISP_AWB_STAT_H 90

typedef enum {
  E_MI_ISP_OP_TYPE_AUTO = 0,
  E_MI_ISP_OP_TYPE_MANUAL = 1,
} MI_ISP_OP_TYPE_e;

/* ---- Image-quality records (MI_ISP_IQ_*) ---- */

typedef struct MI_ISP_IQ_LEV_PARAM_s {
  MI_U32 u32Lev;
} MI_ISP_IQ_LEV_PARAM_t;

typedef struct MI_ISP_IQ_BRIGHTNESS_TYPE_s {
  MI_BOOL bEnable;
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_IQ_LEV_PARAM_t stAuto[MI_ISP_AUTO_NUM];
  MI_ISP_IQ_LEV_PARAM_t stManual;
} MI_ISP_IQ_BRIGHTNESS_TYPE_t;

typedef struct MI_ISP_IQ_CONTRAST_TYPE_s {
  MI_BOOL bEnable;
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_IQ_LEV_PARAM_t stAuto[MI_ISP_AUTO_NUM];
  MI_ISP_IQ_LEV_PARAM_t stManual;
} MI_ISP_IQ_CONTRAST_TYPE_t;

typedef struct MI_ISP_IQ_SHARPNESS_PARAM_s {
  MI_U16 u16SharpnessUD; /* undirected */
  MI_U16 u16SharpnessD;  /* directed */
  MI_U8 u8OverShootGain;
  MI_U8 u8UnderShootGain;
} MI_ISP_IQ_SHARPNESS_PARAM_t;

typedef struct MI_ISP_IQ_SHARPNESS_TYPE_s {
  MI_BOOL bEnable;
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_IQ_SHARPNESS_PARAM_t stAuto[MI_ISP_AUTO_NUM];
  MI_ISP_IQ_SHARPNESS_PARAM_t stManual;
} MI_ISP_IQ_SHARPNESS_TYPE_t;

typedef struct MI_ISP_IQ_HSV_PARAM_s {
  MI_S16 s16HueLut[MI_ISP_HSV_LUT_NUM];
  MI_U16 u16SatLut[MI_ISP_HSV_LUT_NUM];
} MI_ISP_IQ_HSV_PARAM_t;

typedef struct MI_ISP_IQ_HSV_TYPE_s {
  MI_BOOL bEnable;
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_IQ_HSV_PARAM_t stAuto[MI_ISP_AUTO_NUM];
  MI_ISP_IQ_HSV_PARAM_t stManual;
} MI_ISP_IQ_HSV_TYPE_t;

typedef struct MI_ISP_IQ_SATURATION_PARAM_s {
  MI_U8 u8SatAllStr; /* 0..127, 64 keeps the colours */
  MI_U8 u8SatCoring;
} MI_ISP_IQ_SATURATION_PARAM_t;

typedef struct MI_ISP_IQ_SATURATION_TYPE_s {
  MI_BOOL bEnable;
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_IQ_SATURATION_PARAM_t stAuto[MI_ISP_AUTO_NUM];
  MI_ISP_IQ_SATURATION_PARAM_t stManual;
} MI_ISP_IQ_SATURATION_TYPE_t;

typedef struct MI_ISP_IQ_NRLUMA_PARAM_s {
  MI_U16 u16LumaStrByY[MI_ISP_NR_LUMA_NUM];
} MI_ISP_IQ_NRLUMA_PARAM_t;

typedef struct MI_ISP_IQ_NRLUMA_TYPE_s {
  MI_BOOL bEnable;
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_IQ_NRLUMA_PARAM_t stAuto[MI_ISP_AUTO_NUM];
  MI_ISP_IQ_NRLUMA_PARAM_t stManual;
} MI_ISP_IQ_NRLUMA_TYPE_t;

typedef struct MI_ISP_IQ_NRChroma_PARAM_s {
  MI_U16 u16StrengthByCEdge[MI_ISP_NR_CEDGE_NUM];
} MI_ISP_IQ_NRChroma_PARAM_t;

typedef struct MI_ISP_IQ_NRChroma_TYPE_s {
  MI_BOOL bEnable;
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_IQ_NRChroma_PARAM_t stAuto[MI_ISP_AUTO_NUM];
  MI_ISP_IQ_NRChroma_PARAM_t stManual;
} MI_ISP_IQ_NRChroma_TYPE_t;

typedef struct MI_ISP_IQ_NRDESPIKE_PARAM_s {
  MI_U8 u8BlendRatio;
  MI_U8 u8StrengthCenterNeighbor;
  MI_U8 u8StrengthMeanStd;
  MI_U8 u8StrengthCornerCross;
} MI_ISP_IQ_NRDESPIKE_PARAM_t;

typedef struct MI_ISP_IQ_NRDESPIKE_TYPE_s {
  MI_BOOL bEnable;
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_IQ_NRDESPIKE_PARAM_t stAuto[MI_ISP_AUTO_NUM];
  MI_ISP_IQ_NRDESPIKE_PARAM_t stManual;
} MI_ISP_IQ_NRDESPIKE_TYPE_t;

typedef struct MI_ISP_IQ_NR3D_PARAM_s {
  MI_U8 u8TfStr;
  MI_U8 u8TfStrEx;
  MI_U8 u8YSfStr;
  MI_U8 u8TfLut[MI_ISP_NR3D_LUT_NUM];
} MI_ISP_IQ_NR3D_PARAM_t;

typedef struct MI_ISP_IQ_NR3D_TYPE_s {
  MI_BOOL bEnable;
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_IQ_NR3D_PARAM_t stAuto[MI_ISP_AUTO_NUM];
  MI_ISP_IQ_NR3D_PARAM_t stManual;
} MI_ISP_IQ_NR3D_TYPE_t;

typedef struct MI_ISP_IQ_WDR_PARAM_s {
  MI_U8 u8Strength;
  MI_U8 u8DarkLimit;
  MI_U8 u8BrightLimit;
} MI_ISP_IQ_WDR_PARAM_t;

typedef struct MI_ISP_IQ_WDR_TYPE_s {
  MI_BOOL bEnable;
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_IQ_WDR_PARAM_t stAuto[MI_ISP_AUTO_NUM];
  MI_ISP_IQ_WDR_PARAM_t stManual;
} MI_ISP_IQ_WDR_TYPE_t;

typedef struct MI_ISP_IQ_COLORTOGRAY_TYPE_s {
  MI_BOOL bEnable;
} MI_ISP_IQ_COLORTOGRAY_TYPE_t;

/* ---- Exposure records (MI_ISP_AE_*) ---- */

typedef struct MI_ISP_AE_EXPO_LIMIT_TYPE_s {
  MI_U32 u32MinShutterUS;
  MI_U32 u32MaxShutterUS;
  MI_U32 u32MinFNx10;
  MI_U32 u32MaxFNx10;
  MI_U32 u32MinSensorGain; /* gains in 1/1024 */
  MI_U32 u32MinISPGain;
  MI_U32 u32MaxSensorGain;
  MI_U32 u32MaxISPGain;
} MI_ISP_AE_EXPO_LIMIT_TYPE_t;

typedef enum {
  E_MI_ISP_AE_WEIGHT_AVERAGE = 0,
  E_MI_ISP_AE_WEIGHT_CENTER = 1,
  E_MI_ISP_AE_WEIGHT_SPOT = 2,
} MI_ISP_AE_WIN_WEIGHT_MODE_e;

/* Window weights per mode: MI_ISP_AE_WIN_ROWS rows of MI_ISP_AE_WIN_COLS cells, entry
 * row * MI_ISP_AE_WIN_COLS + column; eTypeID says which table the exposure uses. */
typedef struct MI_ISP_AE_WIN_WEIGHT_TYPE_s {
  MI_ISP_AE_WIN_WEIGHT_MODE_e eTypeID;
  MI_U8 u8AverageTbl[MI_ISP_AE_WIN_ROWS * MI_ISP_AE_WIN_COLS];
  MI_U8 u8CenterTbl[MI_ISP_AE_WIN_ROWS * MI_ISP_AE_WIN_COLS];
  MI_U8 u8SpotTbl[MI_ISP_AE_WIN_ROWS * MI_ISP_AE_WIN_COLS];
} MI_ISP_AE_WIN_WEIGHT_TYPE_t;

typedef enum {
  E_MI_ISP_AE_STRATEGY_BRIGHTTONE = 0,
  E_MI_ISP_AE_STRATEGY_DARKTONE = 1,
  E_MI_ISP_AE_STRATEGY_AUTO = 2,
} MI_ISP_AE_STRATEGY_MODE_e;

/* A curve of u16NumOfPoints points; X values may be negative and are kept as two's
 * complement in the unsigned words. */
typedef struct MI_ISP_AE_CURVE_s {
  MI_U16 u16NumOfPoints;
  MI_U32 u32Y[MI_ISP_AE_CURVE_POINTS];
  MI_U32 u32X[MI_ISP_AE_CURVE_POINTS];
} MI_ISP_AE_CURVE_t;

typedef struct MI_ISP_AE_STRATEGY_TYPE_s {
  MI_ISP_AE_STRATEGY_MODE_e eAEStrategyMode;
  MI_U32 u32Weighting;
  MI_ISP_AE_CURVE_t stUpperOffset;
  MI_ISP_AE_CURVE_t stLowerOffset;
  MI_U32 u32BrightToneStrength;
  MI_U32 u32BrightToneSensitivity;
  MI_U32 u32DarkToneStrength;
  MI_U32 u32DarkToneSensitivity;
  MI_U32 u32AutoStrength;
  MI_U32 u32AutoSensitivity;
} MI_ISP_AE_STRATEGY_TYPE_t;

typedef struct MI_ISP_AE_EXPO_POINT_s {
  MI_U32 u32FNx10;      /* f-number x 10 */
  MI_U32 u32Shutter;    /* microseconds */
  MI_U32 u32TotalGain;  /* 1/1024 */
  MI_U32 u32SensorGain; /* 1/1024 */
} MI_ISP_AE_EXPO_POINT_t;

/* The exposure table of the long exposure: u16NumPoints points in rising exposure. */
typedef struct MI_ISP_AE_EXPO_TABLE_TYPE_s {
  MI_U16 u16NumPoints;
  MI_ISP_AE_EXPO_POINT_t stPoints[MI_ISP_AE_EXPO_POINTS];
} MI_ISP_AE_EXPO_TABLE_TYPE_t;

typedef struct MI_ISP_AE_EXPO_VALUE_s {
  MI_U32 u32FNx10;
  MI_U32 u32SensorGain; /* 1/1024 */
  MI_U32 u32ISPGain;    /* 1/1024 */
  MI_U32 u32US;         /* exposure time */
} MI_ISP_AE_EXPO_VALUE_t;

typedef struct MI_ISP_AE_EXPO_INFO_TYPE_s {
  MI_BOOL bIsStable;
  MI_BOOL bIsReachBoundary;
  MI_ISP_AE_EXPO_VALUE_t stExpoValueLong;
  MI_ISP_AE_EXPO_VALUE_t stExpoValueShort;
  MI_U32 u32LVx10;
  MI_S32 s32BV; /* brightness value */
  MI_U32 u32SceneSource;
} MI_ISP_AE_EXPO_INFO_TYPE_t;

/* ---- White balance (MI_ISP_AWB_*) ---- */

typedef struct MI_ISP_AWB_GAIN_s {
  MI_U16 u16Rgain; /* 1/256 */
  MI_U16 u16Grgain;
  MI_U16 u16Gbgain;
  MI_U16 u16Bgain;
} MI_ISP_AWB_GAIN_t;

typedef struct MI_ISP_AWB_AUTO_PARAM_s {
  MI_U8 u8Speed;
  MI_U8 u8Tolerance;
  MI_U16 u16RefColorTemp;
} MI_ISP_AWB_AUTO_PARAM_t;

typedef struct MI_ISP_AWB_ATTR_TYPE_s {
  MI_ISP_OP_TYPE_e enOpType;
  MI_ISP_AWB_GAIN_t stManualParaAPI;
  MI_ISP_AWB_AUTO_PARAM_t stAutoParaAPI;
} MI_ISP_AWB_ATTR_TYPE_t;

/* One statistics cell: the average of each colour component over the cell. */
typedef struct MI_ISP_AWB_AVG_s {
  MI_U8 uAvgR;
  MI_U8 uAvgG;
  MI_U8 uAvgB;
} MI_ISP_AWB_AVG_t;

/* MI_ISP_AWB_STAT_W x MI_ISP_AWB_STAT_H cells, row by row (34560 bytes). */
typedef struct MI_ISP_AWB_HW_STATISTICS_TYPE_s {
  MI_ISP_AWB_AVG_t nAvg[MI_ISP_AWB_STAT_W * MI_ISP_AWB_STAT_H];
} MI_ISP_AWB_HW_STATISTICS_TYPE_t;

/* ---- Calls ---- */

/* Loads the tuning file at szFilePath, checked with the user key it was built with. */
MI_S32 MI_ISP_API_CmdLoadBinFile(MI_U32 Channel, char* szFilePath, MI_U32 u32UserKey);

MI_S32 MI_ISP_IQ_GetBrightness(MI_U32 Channel, MI_ISP_IQ_BRIGHTNESS_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetBrightness(MI_U32 Channel, MI_ISP_IQ_BRIGHTNESS_TYPE_t* data);
MI_S32 MI_ISP_IQ_GetContrast(MI_U32 Channel, MI_ISP_IQ_CONTRAST_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetContrast(MI_U32 Channel, MI_ISP_IQ_CONTRAST_TYPE_t* data);
MI_S32 MI_ISP_IQ_GetSharpness(MI_U32 Channel, MI_ISP_IQ_SHARPNESS_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetSharpness(MI_U32 Channel, MI_ISP_IQ_SHARPNESS_TYPE_t* data);
MI_S32 MI_ISP_IQ_GetHSV(MI_U32 Channel, MI_ISP_IQ_HSV_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetHSV(MI_U32 Channel, MI_ISP_IQ_HSV_TYPE_t* data);
MI_S32 MI_ISP_IQ_GetSaturation(MI_U32 Channel, MI_ISP_IQ_SATURATION_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetSaturation(MI_U32 Channel, MI_ISP_IQ_SATURATION_TYPE_t* data);
MI_S32 MI_ISP_IQ_GetNRLuma(MI_U32 Channel, MI_ISP_IQ_NRLUMA_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetNRLuma(MI_U32 Channel, MI_ISP_IQ_NRLUMA_TYPE_t* data);
MI_S32 MI_ISP_IQ_GetNRChroma(MI_U32 Channel, MI_ISP_IQ_NRChroma_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetNRChroma(MI_U32 Channel, MI_ISP_IQ_NRChroma_TYPE_t* data);
MI_S32 MI_ISP_IQ_GetNRDeSpike(MI_U32 Channel, MI_ISP_IQ_NRDESPIKE_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetNRDeSpike(MI_U32 Channel, MI_ISP_IQ_NRDESPIKE_TYPE_t* data);
MI_S32 MI_ISP_IQ_GetNR3D(MI_U32 Channel, MI_ISP_IQ_NR3D_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetNR3D(MI_U32 Channel, MI_ISP_IQ_NR3D_TYPE_t* data);
MI_S32 MI_ISP_IQ_GetWDR(MI_U32 Channel, MI_ISP_IQ_WDR_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetWDR(MI_U32 Channel, MI_ISP_IQ_WDR_TYPE_t* data);
MI_S32 MI_ISP_IQ_GetColorToGray(MI_U32 Channel, MI_ISP_IQ_COLORTOGRAY_TYPE_t* data);
MI_S32 MI_ISP_IQ_SetColorToGray(MI_U32 Channel, MI_ISP_IQ_COLORTOGRAY_TYPE_t* data);

MI_S32 MI_ISP_AE_GetExposureLimit(MI_U32 Channel, MI_ISP_AE_EXPO_LIMIT_TYPE_t* data);
MI_S32 MI_ISP_AE_SetExposureLimit(MI_U32 Channel, MI_ISP_AE_EXPO_LIMIT_TYPE_t* data);
MI_S32 MI_ISP_AE_GetWinWgt(MI_U32 Channel, MI_ISP_AE_WIN_WEIGHT_TYPE_t* data);
MI_S32 MI_ISP_AE_SetWinWgt(MI_U32 Channel, MI_ISP_AE_WIN_WEIGHT_TYPE_t* data);
MI_S32 MI_ISP_AE_GetStrategy(MI_U32 Channel, MI_ISP_AE_STRATEGY_TYPE_t* data);
MI_S32 MI_ISP_AE_SetStrategy(MI_U32 Channel, MI_ISP_AE_STRATEGY_TYPE_t* data);
MI_S32 MI_ISP_AE_GetPlainLongExpoTable(MI_U32 Channel, MI_ISP_AE_EXPO_TABLE_TYPE_t* data);
/* u16NumPoints 1..MI_ISP_AE_EXPO_POINTS, else E_MI_ERR_ILLEGAL_PARAM. */
MI_S32 MI_ISP_AE_SetPlainLongExpoTable(MI_U32 Channel, MI_ISP_AE_EXPO_TABLE_TYPE_t* data);
MI_S32 MI_ISP_AE_QueryExposureInfo(MI_U32 Channel, MI_ISP_AE_EXPO_INFO_TYPE_t* data);

MI_S32 MI_ISP_AWB_GetAttr(MI_U32 Channel, MI_ISP_AWB_ATTR_TYPE_t* data);
MI_S32 MI_ISP_AWB_SetAttr(MI_U32 Channel, MI_ISP_AWB_ATTR_TYPE_t* data);
MI_S32 MI_ISP_AWB_GetHWStats(MI_U32 Channel, MI_ISP_AWB_HW_STATISTICS_TYPE_t* data);

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_ISP_H */
