#include "components/media/rtp_format.h"

#include "components/media/aac_config.h"
#include "interfaces/fmt.h"

namespace hovar::media {

std::optional<RtpFormat> VideoRtpFormat(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kH264:
      return RtpFormat{96, "H264", kVideoClockRate, RtpPayload::kH264};
    case VideoCodec::kH265:
      return RtpFormat{98, "H265", kVideoClockRate, RtpPayload::kH265};
    case VideoCodec::kMjpeg:
      return RtpFormat{26, "JPEG", kVideoClockRate, RtpPayload::kJpeg};
    case VideoCodec::kUnknown:
      break;
  }
  return std::nullopt;
}

RtpFormat AudioRtpFormat(AudioCodec codec, uint32_t clockRate) {
  // G.726's name tells its bit rate, which the chip sets by the clock rate.
  constexpr uint32_t kG726At32k = 32000;
  switch (codec) {
    case AudioCodec::kAac:
      return {96, "mpeg4-generic", clockRate, RtpPayload::kAacHbr, AacFmtpAttribute};
    case AudioCodec::kG726:
      return {97, clockRate == kG726At32k ? "G726-32" : "G726-16", clockRate,
              RtpPayload::kFrameBytes};
    case AudioCodec::kG711a:
      return {8, "PCMA", clockRate, RtpPayload::kSampleBytes};
    case AudioCodec::kG711u:
      return {0, "PCMU", clockRate, RtpPayload::kSampleBytes};
    case AudioCodec::kUnknown:
      break;
  }
  return {0, "", clockRate, RtpPayload::kSampleBytes};
}

std::string AacFmtpAttribute(uint8_t payloadType, uint32_t sampleRate, uint32_t channels) {
  std::string config;
  for (uint8_t b : AacAudioSpecificConfig(sampleRate, channels)) config += Sprintf("%02x", b);
  // The AU header sizes match what the audio packer writes: a 13-bit AU size
  // and a 3-bit index in each 16-bit AU header.
  return Sprintf(
      "a=fmtp:%d "
      "streamtype=5;profile-level-id=15;mode=AAC-hbr;config=%s;sizelength=13;indexlength=3;"
      "indexdeltalength=3",
      payloadType, config);
}

}  // namespace hovar::media
