/*
 * Checks the whole fmtp line for several rates and channel counts, so the config hex is tested
 * together with the fixed parameters.
 */
#include "components/media/rtp_format.h"

#include <gtest/gtest.h>

#include <tuple>

#include "interfaces/fmt.h"

namespace hovar::media {
namespace {

TEST(RtpSdp, AacFmtpCarriesTheAudioSpecificConfig) {
  // 48000 Hz stereo packs 00010 0011 0010 000, which is 1190 in hex.
  const std::tuple<uint32_t, uint32_t, const char*> cases[] = {
      {16000, 1, "1408"}, {8000, 1, "1588"}, {48000, 2, "1190"}, {32000, 1, "1288"}};
  for (auto [rate, ch, config] : cases) {
    EXPECT_EQ(
        AacFmtpAttribute(96, rate, ch),
        Sprintf("a=fmtp:96 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=%s;sizelength=13;"
                "indexlength=3;indexdeltalength=3",
                config));
  }
}

}  // namespace
}  // namespace hovar::media
