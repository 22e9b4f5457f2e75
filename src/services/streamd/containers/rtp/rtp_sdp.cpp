#include "services/streamd/containers/rtp/rtp_sdp.h"

#include "interfaces/fmt.h"
#include "services/streamd/containers/mp4/aac_config.h"

namespace hovar::rtp {

std::string AacFmtpAttribute(uint8_t payloadType, uint32_t sampleRate, uint32_t channels) {
  std::string config;
  for (uint8_t b : streamd::mp4::AacAudioSpecificConfig(sampleRate, channels))
    config += Sprintf("%02x", b);
  // The AU header sizes match what the audio packer writes: a 13-bit AU size
  // and a 3-bit index in each 16-bit AU header.
  return Sprintf(
      "a=fmtp:%d "
      "streamtype=5;profile-level-id=15;mode=AAC-hbr;config=%s;sizelength=13;indexlength=3;"
      "indexdeltalength=3",
      payloadType, config);
}

}  // namespace hovar::rtp
