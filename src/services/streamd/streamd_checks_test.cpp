#include "services/streamd/streamd_checks.h"

#include <gtest/gtest.h>

namespace hovar::streamd {
namespace {

nlohmann::json Audio(int channels, int clockRate, int volume, int bitrate) {
  return {{"enabled", true},         {"codec", "g711a"},    {"channels", channels},
          {"clock_rate", clockRate}, {"in_volume", volume}, {"bitrate", bitrate}};
}

TEST(CheckAudioConfigTest, RefusesTheFirstFaultInOrder) {
  struct Case {
    nlohmann::json section;
    std::string want;  // "" for accepted
  };
  const Case cases[] = {
      {Audio(1, 8000, 7, 64), ""},
      {Audio(1, 16000, 0, 0), ""},
      {Audio(1, 32000, 21, 128), ""},
      {Audio(2, 8000, 7, 64), "invalid 'channels': 2"},
      {Audio(0, 8000, 7, 64), "invalid 'channels': 0"},
      {Audio(1, 24000, 7, 64), "invalid 'clock_rate': 24000, must be 8000,16000,32000"},
      {Audio(1, 48000, 7, 64), "invalid 'clock_rate': 48000, must be 8000,16000,32000"},
      {Audio(1, 8000, 22, 64), "invalid 'volume': 22, must be 0..21"},
      {Audio(1, 8000, -1, 64), "invalid 'volume': -1, must be 0..21"},
      {Audio(1, 8000, 7, -1), "invalid 'bitrate': -1, must be >= 0"},
      // Only the first fault counts.
      {Audio(2, 24000, 22, -1), "invalid 'channels': 2"},
      {Audio(1, 24000, 22, -1), "invalid 'clock_rate': 24000, must be 8000,16000,32000"},
      {Audio(1, 8000, 22, -1), "invalid 'volume': 22, must be 0..21"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkAudioConfig(c.section).Text(), c.want) << c.section.dump();
  }
  // A value of the wrong kind fails the read itself.
  EXPECT_TRUE(checkAudioConfig({{"channels", "one"}}));
}

nlohmann::json VideoWithRects(const char* stream, size_t rects) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < rects; ++i) list.push_back({0, 0, 64, 64});
  nlohmann::json v = {{"common", {{"rotation", 0}}},
                      {"streams",
                       {{"main_stream", {{"width", 1920}}},
                        {"sub_stream", {{"width", 640}}},
                        {"mob_stream", {{"width", 320}}}}}};
  v["streams"][stream]["roi"] = {{"enabled", true}, {"rect", list}};
  return v;
}

TEST(CheckVideoConfigTest, AtMostEightRegionsPerStream) {
  for (const char* stream : {"main_stream", "sub_stream", "mob_stream"}) {
    EXPECT_FALSE(CheckVideoConfig(VideoWithRects(stream, 8))) << stream;
    EXPECT_TRUE(CheckVideoConfig(VideoWithRects(stream, 9)).Is(ErrNotSupport)) << stream;
  }
  EXPECT_TRUE(CheckVideoConfig({{"streams", {{"main_stream", {{"fps", "fast"}}}}}}));
}

}  // namespace
}  // namespace hovar::streamd
