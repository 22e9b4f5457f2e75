#include "components/media/aac_config.h"

#include <gtest/gtest.h>

#include <vector>

namespace hovar::media {
namespace {

TEST(AacConfig, AudioSpecificConfig) {
  struct Case {
    uint32_t rate;
    uint32_t channels;
    std::vector<uint8_t> want;
  } cases[] = {
      {8000, 1, {0x15, 0x88}},
      {16000, 1, {0x14, 0x08}},
      {32000, 1, {0x12, 0x88}},
      {44100, 1, {0x12, 0x08}},
      {48000, 1, {0x11, 0x88}},
      {16000, 2, {0x14, 0x10}},
      {16000, 0, {0x14, 0x08}},  // no channel count configured: mono, as captured
      // A rate outside the table: escape index 15 and the 24-bit rate.
      {12345, 1, {0x17, 0x80, 0x18, 0x1C, 0x88}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AacAudioSpecificConfig(c.rate, c.channels), c.want)
        << c.rate << " Hz, " << c.channels << " ch";
  }
}

}  // namespace
}  // namespace hovar::media
