/*
 * These tests pin down what the two configuration checkers accept and refuse, down to the exact
 * wording of most messages. Builders make a section that passes; each case then departs from it,
 * and the checker's error text is compared with the expected one. The checkers get plain JSON and,
 * for video, a sensor name, so the tests need no pipeline and no set-up order. A message reworded
 * in a checker has to be reworded in these tables too.
 */
#include "services/streamd/streamd_checks.h"

#include <gtest/gtest.h>

namespace hovar::streamd {
namespace {

nlohmann::json Audio(int channels, int clockRate, int volume, int bitrate) {
  // The codec is fixed to an accepted one, so a refusal in the table comes from one of the four
  // parameters.
  return {{"enabled", true},         {"codec", "g711a"},    {"channels", channels},
          {"clock_rate", clockRate}, {"in_volume", volume}, {"bitrate", bitrate}};
}

// The last three rows prove the order by mending one fault at a time: with channels back at 1 the
// clock rate 24000 is reported, and with 8000 in its place the volume 22, while the bit rate of -1
// stays unmentioned throughout.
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
    // An accepted section gives an error with empty text, so one comparison serves both outcomes.
    EXPECT_EQ(checkAudioConfig(c.section).Text(), c.want) << c.section.dump();
  }
  // A value of the wrong kind fails the read itself.
  EXPECT_TRUE(checkAudioConfig({{"channels", "one"}}));
  nlohmann::json opus = Audio(1, 8000, 7, 64);
  opus["codec"] = "opus";
  EXPECT_EQ(checkAudioConfig(opus).Text(), "invalid 'codec': 'opus', must be aac,g726,g711a,g711u");
}

// A stream as the factory settings have it.
nlohmann::json Stream(int width, int height, int fps) {
  // The key frame interval follows the frame rate, 25 giving 50 and 15 giving 30, so it stays
  // valid for any positive rate.
  return {{"enabled", true}, {"codec", "h264"},   {"bitrate", 1024},
          {"rcmode", "cbr"}, {"profile", "main"}, {"iFrame", 2 * fps},
          {"fps", fps},      {"width", width},    {"height", height}};
}

nlohmann::json Video() {
  return {{"common", {{"rotation", 0}, {"mirror", "disabled"}}},
          {"streams",
           {{"main_stream", Stream(1920, 1080, 25)},
            {"sub_stream", Stream(640, 360, 25)},
            {"mob_stream", Stream(320, 240, 15)}}}};
}

TEST(CheckVideoConfigTest, RefusesWhatTheSensorAndEncoderCannotRun) {
  struct Case {
    // The message writes the same path with dots: "streams/main_stream/fps" is reported as
    // 'streams.main_stream.fps'.
    const char* path;  // "/"-separated keys below the section
    nlohmann::json value;
    std::string want;  // "" for accepted
  };
  // Frame rates 0, 1, 30 and 31 sit on both sides of each limit. Width and height are judged as a
  // pair, so changing the width alone yields 1234x1080.
  const Case cases[] = {
      {"", nullptr, ""},
      {"streams/main_stream/fps", 30, ""},
      {"streams/main_stream/fps", 1, ""},
      {"streams/main_stream/fps", 0, "invalid 'streams.main_stream.fps': 0, must be 1..30"},
      {"streams/sub_stream/fps", 31, "invalid 'streams.sub_stream.fps': 31, must be 1..30"},
      {"streams/main_stream/width", 1234,
       "invalid 'streams.main_stream.width': 1234x1080 is not in the stream's list, must be one "
       "of 320x240,640x360,640x480,1280x720,1280x960,1920x1080"},
      {"streams/mob_stream/codec", "h266",
       "invalid 'streams.mob_stream.codec': 'h266', must be h264,h264e,h265,h265e,mjpeg"},
      {"streams/main_stream/codec", "h265", ""},
      {"streams/main_stream/rcmode", "abr",
       "invalid 'streams.main_stream.rcmode': 'abr', must be cbr,vbr"},
      {"streams/main_stream/profile", "extended",
       "invalid 'streams.main_stream.profile': 'extended', must be baseline,main,high"},
      {"streams/main_stream/bitrate", 0, "invalid 'streams.main_stream.bitrate': 0, must be >= 1"},
      {"streams/sub_stream/iFrame", 0, "invalid 'streams.sub_stream.iFrame': 0, must be >= 1"},
      {"common/mirror", "Horizontal",
       "invalid 'common.mirror': 'Horizontal', must be disabled,horizontal,vertical,all"},
      {"common/rotation", 45, "invalid 'common.rotation': 45, must be 0,90,180,270"},
      {"common/rotation", 90, ""},
  };
  for (const Case& c : cases) {
    // A fresh section per case keeps one edit from leaking into the next.
    nlohmann::json v = Video();
    // The empty path leaves the section as built, which shows that the starting point itself
    // passes; the pointer "/" would instead address a key with an empty name.
    if (*c.path != '\0') v[nlohmann::json::json_pointer(std::string("/") + c.path)] = c.value;
    EXPECT_EQ(CheckVideoConfig(v, "IMX307").Text(), c.want) << c.path << " " << c.value;
  }
  // Another sensor, other lists: 3840x2160 runs at up to 15 frames per second.
  nlohmann::json v = Video();
  v["streams"]["main_stream"] = Stream(3840, 2160, 15);
  EXPECT_FALSE(CheckVideoConfig(v, "IMX415"));
  EXPECT_TRUE(CheckVideoConfig(v, "IMX307"));
  // The size is still 3840x2160, so 20 is too fast here although the smaller sizes above allow up
  // to 30.
  v["streams"]["main_stream"]["fps"] = 20;
  EXPECT_EQ(CheckVideoConfig(v, "IMX415").Text(),
            "invalid 'streams.main_stream.fps': 20, must be 1..15");
  // A value of the wrong kind fails the read itself.
  v["streams"]["main_stream"]["fps"] = "fast";
  EXPECT_TRUE(CheckVideoConfig(v, "IMX307"));
}

TEST(CheckVideoConfigTest, AtMostEightRegionsPerStream) {
  for (const char* stream : {"main_stream", "sub_stream", "mob_stream"}) {
    for (size_t rects : {8, 9}) {
      nlohmann::json list = nlohmann::json::array();
      // Four numbers in braces are appended as one nested array, one rectangle per pass.
      for (size_t i = 0; i < rects; ++i) list.push_back({0, 0, 64, 64});
      nlohmann::json v = Video();
      // The built streams have no "roi" key, so this assignment creates it.
      v["streams"][stream]["roi"] = {{"enabled", true}, {"rect", list}};
      // Both sides of the limit are covered: 9 rectangles must give ErrNotSupport and 8 must not.
      EXPECT_EQ(CheckVideoConfig(v, "IMX307").Is(ErrNotSupport), rects == 9) << stream;
    }
  }
}

}  // namespace
}  // namespace hovar::streamd
