/* Chip media SDK: audio input (AI), device 0 with one mono channel (channel 0).
 *
 * The input captures 16-bit PCM in frames of a fixed number of samples and, once its encoder is
 * on, encodes each frame on the chip (G.711 A-law, G.711 µ-law or G.726). Order of set-up:
 * MI_AI_SetPubAttr, MI_AI_Enable, the output port's depth (MI_SYS_SetChnOutputPortDepth on
 * {E_MI_MODULE_ID_AI, 0, 0, 0}), MI_AI_EnableChn, then in any order the voice-quality chain,
 * the volume and the encoder attributes, and last MI_AI_EnableAenc. The rules enforced:
 * - the public attributes before the device is enabled (E_MI_ERR_NOT_CONFIG), and never while
 *   it is (E_MI_ERR_NOT_PERM); a channel only on an enabled device (E_MI_ERR_NOT_PERM);
 *   the encoder only after its attributes (E_MI_ERR_NOT_CONFIG), which cannot change while it
 *   runs (E_MI_ERR_NOT_PERM); the same for the voice-quality chain, which the chip runs only
 *   up to 16000 Hz, at the capture rate and frame size (E_MI_ERR_NOT_SUPPORT otherwise);
 * - disabling a channel also turns its encoder and voice-quality chain off and gives back every
 *   frame still held; a device with an enabled channel cannot be disabled (E_MI_ERR_BUSY), nor
 *   can MI_SYS_Exit run while the device is enabled. Enabling or disabling twice is harmless.
 *
 * Frames: an enabled channel captures in real time from the moment it is enabled. Each frame
 * holds exactly u32PtNumPerFrm samples, its time stamp is the capture time of its first sample
 * in microseconds of CLOCK_MONOTONIC (the clock of the video frames' time stamps). Frames wait
 * in the output port's ring: unread and held frames together take at most the port's buffer
 * depth (0 until MI_SYS_SetChnOutputPortDepth; the depth goes with the device's disable), the
 * oldest unread frame giving way to a new one; each frame lost so is counted as a drop. At most
 * the user depth of frames may be held at once (E_MI_ERR_BUF_FULL beyond it).
 * MI_SYS_GetFd on the port gives a descriptor, the same for the life of the process, that polls
 * readable while unread frames wait.
 */
#ifndef HOVAR_PLATFORM_CHIP_MI_AI_H
#define HOVAR_PLATFORM_CHIP_MI_AI_H

#include "platform/chip/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef MI_S32 MI_AUDIO_DEV;
typedef MI_S32 MI_AI_CHN;
typedef MI_S32 MI_AO_CHN;

/* Capture rates, in Hz. */
typedef enum {
  E_MI_AUDIO_SAMPLE_RATE_8000 = 8000,
  E_MI_AUDIO_SAMPLE_RATE_16000 = 16000,
  E_MI_AUDIO_SAMPLE_RATE_32000 = 32000,
  E_MI_AUDIO_SAMPLE_RATE_48000 = 48000,
} MI_AUDIO_SampleRate_e;

typedef enum {
  E_MI_AUDIO_BIT_WIDTH_16 = 0, /* the only width this input captures */
  E_MI_AUDIO_BIT_WIDTH_24 = 1,
} MI_AUDIO_BitWidth_e;

typedef enum {
  E_MI_AUDIO_MODE_I2S_MASTER = 0,
  E_MI_AUDIO_MODE_I2S_SLAVE = 1,
  E_MI_AUDIO_MODE_TDM_MASTER = 2,
} MI_AUDIO_Mode_e;

typedef enum {
  E_MI_AUDIO_SOUND_MODE_MONO = 0, /* the only mode this input captures */
  E_MI_AUDIO_SOUND_MODE_STEREO = 1,
} MI_AUDIO_SoundMode_e;

typedef struct MI_AUDIO_Attr_s {
  MI_AUDIO_SampleRate_e eSamplerate;
  MI_AUDIO_BitWidth_e eBitwidth;
  MI_AUDIO_Mode_e eWorkmode;
  MI_AUDIO_SoundMode_e eSoundmode;
  MI_U32 u32FrmNum;      /* frames the driver buffers; 0: its own choice */
  MI_U32 u32PtNumPerFrm; /* samples per frame, 1 .. MI_AUDIO_MAX_SAMPLES_PER_FRAME */
  MI_U32 u32CodecChnCnt; /* 0: none */
  MI_U32 u32ChnCnt;      /* channels of the device, 1 */
} MI_AUDIO_Attr_t;

#define MI_AUDIO_MAX_SAMPLES_PER_FRAME 8192

/* The chip's encoder. */
typedef enum {
  E_MI_AUDIO_AENC_TYPE_G711A = 0,
  E_MI_AUDIO_AENC_TYPE_G711U = 1,
  E_MI_AUDIO_AENC_TYPE_G726 = 2,
} MI_AUDIO_AencType_e;

/* G.726 modes, named by their rate at 8000 Hz: 2, 3, 4 or 5 bits a sample. The chip encodes at
 * the capture rate, so at 16000 Hz mode 0 gives 32 kbit/s. Code words are packed from the least
 * significant bit of each byte on (RFC 3551). */
typedef enum {
  E_MI_AUDIO_G726_MODE_16 = 0,
  E_MI_AUDIO_G726_MODE_24 = 1,
  E_MI_AUDIO_G726_MODE_32 = 2,
  E_MI_AUDIO_G726_MODE_40 = 3,
} MI_AUDIO_G726Mode_e;

typedef struct MI_AUDIO_AencG711Config_s {
  MI_AUDIO_SampleRate_e eSamplerate; /* recorded; the chip encodes at the capture rate */
  MI_AUDIO_SoundMode_e eSoundmode;
} MI_AUDIO_AencG711Config_t;

typedef struct MI_AUDIO_AencG726Config_s {
  MI_AUDIO_SampleRate_e eSamplerate; /* recorded; the chip encodes at the capture rate */
  MI_AUDIO_SoundMode_e eSoundmode;
  MI_AUDIO_G726Mode_e eG726Mode;
} MI_AUDIO_AencG726Config_t;

typedef struct MI_AI_AencConfig_s {
  MI_AUDIO_AencType_e eAencType;
  union {
    MI_AUDIO_AencG711Config_t stAencG711Cfg;
    MI_AUDIO_AencG726Config_t stAencG726Cfg;
  };
} MI_AI_AencConfig_t;

/* The voice-quality chain. The stand-in records these settings; it does not process the sound
 * with them. */
typedef struct MI_AUDIO_HpfConfig_s {
  MI_U32 eMode;
  MI_U32 eHpfFreq; /* cut-off, Hz */
} MI_AUDIO_HpfConfig_t;

#define MI_AUDIO_AEC_SUPP_FREQS 6
#define MI_AUDIO_AEC_SUPP_INTENSITIES 7

typedef struct MI_AI_AecConfig_s {
  MI_BOOL bComfortNoiseEnable;
  MI_S16 s16DelaySample;
  MI_U32 u32AecSupfreq[MI_AUDIO_AEC_SUPP_FREQS];
  MI_U32 u32AecSupIntensity[MI_AUDIO_AEC_SUPP_INTENSITIES];
} MI_AI_AecConfig_t;

typedef struct MI_AUDIO_AnrConfig_s {
  MI_U32 eMode;
  MI_U32 u32NrIntensity;
  MI_U32 u32NrSmoothLevel;
  MI_U32 eNrSpeed;
} MI_AUDIO_AnrConfig_t;

#define MI_AUDIO_AGC_CURVE_POINTS 5

typedef struct MI_AUDIO_AgcGainInfo_s {
  MI_S32 s32GainMax;
  MI_S32 s32GainMin;
  MI_S32 s32GainInit;
} MI_AUDIO_AgcGainInfo_t;

typedef struct MI_AUDIO_AgcConfig_s {
  MI_U32 eMode;
  MI_AUDIO_AgcGainInfo_t stAgcGainInfo;
  MI_U32 u32DropGainMax;
  MI_U32 u32AttackTime;
  MI_U32 u32ReleaseTime;
  MI_S16 s16Compression_ratio_input[MI_AUDIO_AGC_CURVE_POINTS];  /* dB */
  MI_S16 s16Compression_ratio_output[MI_AUDIO_AGC_CURVE_POINTS]; /* dB */
  MI_S32 s32TargetLevelDb;
  MI_S32 s32NoiseGateDb;
  MI_U32 u32NoiseGateAttenuationDb;
} MI_AUDIO_AgcConfig_t;

#define MI_AUDIO_EQ_BANDS 129

typedef struct MI_AUDIO_EqConfig_s {
  MI_U32 eMode;
  MI_S16 s16EqGainDb[MI_AUDIO_EQ_BANDS];
} MI_AUDIO_EqConfig_t;

typedef struct MI_AI_VqeConfig_s {
  MI_BOOL bHpfOpen;
  MI_BOOL bAecOpen;
  MI_BOOL bAnrOpen;
  MI_BOOL bAgcOpen;
  MI_BOOL bEqOpen;
  MI_U32 u32ChnNum;
  MI_S32 s32WorkSampleRate; /* must be the capture rate, at most 16000 */
  MI_S32 s32FrameSample;    /* must be the capture frame's samples */
  MI_AUDIO_HpfConfig_t stHpfCfg;
  MI_AI_AecConfig_t stAecCfg;
  MI_AUDIO_AnrConfig_t stAnrCfg;
  MI_AUDIO_AgcConfig_t stAgcCfg;
  MI_AUDIO_EqConfig_t stEqCfg;
} MI_AI_VqeConfig_t;

/* One captured frame, valid from MI_AI_GetFrame until MI_AI_ReleaseFrame.
 * apVirAddr[0], u32Len: the chip encoder's output, or the PCM itself while the encoder is off.
 * apSrcPcmVirAddr[0], u32SrcPcmLen: the captured PCM, 16-bit native-endian mono samples. */
typedef struct MI_AUDIO_Frame_s {
  MI_AUDIO_BitWidth_e eBitwidth;
  MI_AUDIO_SoundMode_e eSoundmode;
  void* apVirAddr[2];
  MI_U64 u64TimeStamp; /* capture time of the first sample, microseconds of CLOCK_MONOTONIC */
  MI_U32 u32Seq;       /* frame number since the channel was enabled, from 0 */
  MI_U32 u32Len;
  void* apSrcPcmVirAddr[2];
  MI_U32 u32SrcPcmLen;
} MI_AUDIO_Frame_t;

/* The echo-cancellation reference frame; this input has none (bValid FALSE). */
typedef struct MI_AUDIO_AecFrame_s {
  MI_AUDIO_Frame_t stRefFrame;
  MI_BOOL bValid;
} MI_AUDIO_AecFrame_t;

MI_S32 MI_AI_SetPubAttr(MI_AUDIO_DEV AiDevId, MI_AUDIO_Attr_t* pstAttr);
MI_S32 MI_AI_Enable(MI_AUDIO_DEV AiDevId);
MI_S32 MI_AI_Disable(MI_AUDIO_DEV AiDevId);
MI_S32 MI_AI_EnableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);
MI_S32 MI_AI_DisableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);

/* Takes the oldest unread frame. s32MilliSec: 0 returns at once (E_MI_ERR_BUF_EMPTY when none
 * waits), a positive value waits at most that long, -1 without limit. pstAecFrm may be NULL. */
MI_S32 MI_AI_GetFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm,
                      MI_AUDIO_AecFrame_t* pstAecFrm, MI_S32 s32MilliSec);
/* E_MI_ERR_BADADDR for a frame that is not held. */
MI_S32 MI_AI_ReleaseFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm,
                          MI_AUDIO_AecFrame_t* pstAecFrm);

MI_S32 MI_AI_SetVqeAttr(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_DEV AoDevId,
                        MI_AO_CHN AoChn, MI_AI_VqeConfig_t* pstVqeConfig);
MI_S32 MI_AI_EnableVqe(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);

/* Input volume 0 .. MI_AI_MAX_VOLUME, a gain rising with the value (E_MI_ERR_ILLEGAL_PARAM
 * outside). Applies whether the voice-quality chain runs or not. */
#define MI_AI_MAX_VOLUME 21
MI_S32 MI_AI_SetVqeVolume(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_S32 s32VolumeDb);

MI_S32 MI_AI_SetAencAttr(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AI_AencConfig_t* pstAencConfig);
MI_S32 MI_AI_EnableAenc(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);
MI_S32 MI_AI_DisableAenc(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);

#ifdef __cplusplus
}
#endif

#endif /* HOVAR_PLATFORM_CHIP_MI_AI_H */
