/*
 * Turns the audio settings into the records the chip takes for capture, encoding, voice quality
 * and volume. The functions keep no state and make no chip calls; the caller passes their results
 * on. CaptureAttr and VqeApplies both resolve the configured rate through CaptureRate, so they
 * agree on the rate that is really captured. VqePreset works from the finished capture record
 * instead of the settings, which keeps its rate and frame size equal to those of the device.
 */
#include "services/streamd/mstar/audio/audio_attr.h"

#include <algorithm>

namespace hovar::streamd::audio {
namespace {

constexpr int kFrameMs = 48;
constexpr MI_U32 kAacFrameSamples = 1024;  // the input of one AAC frame
constexpr int kMaxVqeRate = 16000;
constexpr float kVolumeScale = 2.1f;
constexpr MI_S32 kMaxSdkVolume = 21;

MI_AUDIO_SampleRate_e CaptureRate(int32_t clockRate) {
  switch (clockRate) {
    case 16000:
      return E_MI_AUDIO_SAMPLE_RATE_16000;
    case 32000:
      return E_MI_AUDIO_SAMPLE_RATE_32000;
    case 48000:
      return E_MI_AUDIO_SAMPLE_RATE_48000;
    default:
      return E_MI_AUDIO_SAMPLE_RATE_8000;
  }
}

}  // namespace

MI_AUDIO_Attr_t CaptureAttr(const AudioAttr& attr) {
  MI_AUDIO_Attr_t a{};
  a.eSamplerate = CaptureRate(attr.ClockRate);
  // The enumerator's value is the rate in Hz, so 16000 * 48 / 1000 gives 768 samples. A configured
  // 24000 has become 8000 by now and gives 384.
  a.u32PtNumPerFrm = static_cast<MI_U32>(a.eSamplerate) * kFrameMs / 1000;
  if (attr.Codec.Kind() == AudioCodec::kAac) a.u32PtNumPerFrm = kAacFrameSamples;
  a.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  a.eWorkmode = E_MI_AUDIO_MODE_I2S_MASTER;
  a.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  a.u32FrmNum = 0;
  a.u32CodecChnCnt = 0;
  a.u32ChnCnt = 1;
  return a;
}

MI_AI_AencConfig_t AencAttr(const AudioAttr& attr) {
  MI_AI_AencConfig_t c{};
  switch (attr.Codec.Kind()) {
    case AudioCodec::kG726: {
      c.eAencType = E_MI_AUDIO_AENC_TYPE_G726;
      MI_AUDIO_AencG726Config_t& g = c.stAencG726Cfg;
      g.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
      g.eSamplerate = E_MI_AUDIO_SAMPLE_RATE_8000;
      g.eG726Mode = E_MI_AUDIO_G726_MODE_16;
      if (attr.ClockRate == 16000) {
        g.eSamplerate = E_MI_AUDIO_SAMPLE_RATE_16000;
      } else if (attr.ClockRate == 32000) {
        g.eSamplerate = E_MI_AUDIO_SAMPLE_RATE_32000;
        g.eG726Mode = E_MI_AUDIO_G726_MODE_32;
      }
      break;
    }
    case AudioCodec::kG711u:
      c.eAencType = E_MI_AUDIO_AENC_TYPE_G711U;
      break;
    // AAC lands here too: the audio thread then takes the PCM of each frame and leaves the A-law
    // output unused.
    default:
      c.eAencType = E_MI_AUDIO_AENC_TYPE_G711A;
      break;
  }
  return c;
}

bool VqeApplies(const AudioAttr& attr) {
  // Tests the resolved rate, not the configured one: 24000 passes because it is captured at 8000,
  // while 32000 fails.
  return static_cast<int>(CaptureRate(attr.ClockRate)) <= kMaxVqeRate;
}

MI_AI_VqeConfig_t VqePreset(const MI_AUDIO_Attr_t& capture) {
  MI_AI_VqeConfig_t v{};
  v.bHpfOpen = TRUE;
  v.bAecOpen = FALSE;
  v.bAnrOpen = TRUE;
  v.bAgcOpen = TRUE;
  v.bEqOpen = TRUE;
  v.u32ChnNum = 1;
  v.s32WorkSampleRate = static_cast<MI_S32>(capture.eSamplerate);
  v.s32FrameSample = static_cast<MI_S32>(capture.u32PtNumPerFrm);
  v.stHpfCfg = {0, 120};
  v.stAecCfg.bComfortNoiseEnable = FALSE;
  v.stAecCfg.s16DelaySample = 0;
  constexpr MI_U32 kSupFreq[] = {4, 6, 36, 49, 50, 51};
  constexpr MI_U32 kSupIntensity[] = {5, 4, 4, 5, 10, 10, 10};
  std::copy(std::begin(kSupFreq), std::end(kSupFreq), v.stAecCfg.u32AecSupfreq);
  std::copy(std::begin(kSupIntensity), std::end(kSupIntensity), v.stAecCfg.u32AecSupIntensity);
  v.stAnrCfg = {0, 20, 10, 1};
  MI_AUDIO_AgcConfig_t& agc = v.stAgcCfg;
  agc.eMode = 1;
  agc.stAgcGainInfo = {15, 0, 0};
  agc.u32DropGainMax = 55;
  agc.u32AttackTime = 1;
  agc.u32ReleaseTime = 1;
  // Entries with the same index form one point of the curve: an input of -60 maps to -45, and -30
  // maps to -18.
  constexpr MI_S16 kCurveIn[] = {-70, -60, -30, 0, 0};
  constexpr MI_S16 kCurveOut[] = {-70, -45, -18, 0, 0};
  std::copy(std::begin(kCurveIn), std::end(kCurveIn), agc.s16Compression_ratio_input);
  std::copy(std::begin(kCurveOut), std::end(kCurveOut), agc.s16Compression_ratio_output);
  agc.s32TargetLevelDb = 0;
  agc.s32NoiseGateDb = -55;
  agc.u32NoiseGateAttenuationDb = 0;
  // Equaliser band gains in dB by band range: [first, last] -> gain.
  struct Bands {
    int first, last;
    MI_S16 gain;
  };
  constexpr Bands kEq[] = {{0, 2, -5},  {3, 5, -4},  {6, 10, -3}, {11, 15, -2},
                           {16, 25, 1}, {26, 38, 3}, {39, 79, 0}, {80, 128, -2}};
  v.stEqCfg.eMode = 1;
  for (const Bands& b : kEq) {
    // std::fill stops before its end pointer, hence the + 1: {0, 2, -5} writes entries 0, 1 and 2.
    // The ranges join without gaps from 0 to 128.
    std::fill(v.stEqCfg.s16EqGainDb + b.first, v.stEqCfg.s16EqGainDb + b.last + 1, b.gain);
  }
  return v;
}

MI_S32 SdkVolume(int32_t volume) {
  // 7 gives 14.7 and is cut to 14. Single precision matters at 10: the exact product with 2.1f
  // lies just under 21 and rounds up to 21 as a float, while in double it would be cut to 20.
  const auto scaled = static_cast<MI_S32>(static_cast<float>(volume) * kVolumeScale);
  return std::min(scaled, kMaxSdkVolume);
}

}  // namespace hovar::streamd::audio
