#include "services/streamd/containers/mp4/mp4_init.h"

#include <gtest/gtest.h>

#include "services/streamd/containers/mp4/mp4_test_support.h"

namespace hovar::streamd::mp4 {
namespace {

using testing::Bytes;
using testing::Find;
using testing::kPps;
using testing::kSps;
using testing::U32At;

InitSegment Init(AudioEntry audio = AudioEntry::kNone, uint32_t clockRate = 0, uint32_t w = 1920,
                 uint32_t h = 1080) {
  InitSegment init;
  init.width = w;
  init.height = h;
  init.sps = kSps;
  init.pps = kPps;
  init.audio = audio;
  init.audioClockRate = clockRate;
  return init;
}

Bytes Payload(const Bytes& moov, std::string_view path) {
  auto b = Find(moov, path);
  if (!b) return {};
  return {b->payload.begin(), b->payload.end()};
}

TEST(Mp4Init, FtypIsTheFixed28Bytes) {
  const Bytes want = {0, 0, 0,   28,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,
                      2, 0, 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1'};
  EXPECT_EQ(BuildFtyp(), want);
}

// Sizes for the 25-byte SPS and 4-byte PPS fixture: the video trak is 475
// bytes, the audio trak 424 with mp4a and 373 with the 36-byte entries.
TEST(Mp4Init, MoovSizesAndTracks) {
  struct Case {
    AudioEntry audio;
    size_t moov;
    uint32_t nextTrackId;
    const char* entry;
  } cases[] = {
      {AudioEntry::kNone, 631, 2, nullptr}, {AudioEntry::kMp4a, 1087, 3, "mp4a"},
      {AudioEntry::kAlaw, 1036, 3, "alaw"}, {AudioEntry::kUlaw, 1036, 3, "ulaw"},
      {AudioEntry::kG726, 1036, 3, "g726"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry ? c.entry : "video only");
    const Bytes moov = BuildMoov(Init(c.audio, 16000));
    ASSERT_EQ(moov.size(), c.moov);
    EXPECT_EQ(U32At(moov, 0), c.moov);
    EXPECT_EQ(Find(moov, "moov/trak")->whole.size(), 475u);
    EXPECT_EQ(U32At(Payload(moov, "moov/mvhd"), 96), c.nextTrackId);
    // tkhd flags 3: enabled and in the movie, for every track.
    EXPECT_EQ(U32At(Payload(moov, "moov/trak/tkhd"), 0), 3u);
    EXPECT_EQ(Find(moov, "moov/mvex/trex#1").has_value(), c.entry != nullptr);
    EXPECT_EQ(U32At(Payload(moov, "moov/mvex/trex"), 4), kVideoTrackId);
    if (c.entry) {
      const std::string path = std::string("moov/trak#1/mdia/minf/stbl/stsd/") + c.entry;
      ASSERT_TRUE(Find(moov, path)) << path;
      EXPECT_EQ(Find(moov, "moov/trak#1")->whole.size(),
                c.audio == AudioEntry::kMp4a ? 424u : 373u);
      EXPECT_EQ(U32At(Payload(moov, "moov/trak#1/tkhd"), 0), 3u);
      EXPECT_EQ(U32At(Payload(moov, "moov/trak#1/tkhd"), 12), kAudioTrackId);
      EXPECT_EQ(U32At(Payload(moov, "moov/mvex/trex#1"), 4), kAudioTrackId);
    } else {
      EXPECT_FALSE(Find(moov, "moov/trak#1"));
    }
  }
}

TEST(Mp4Init, VideoTrackFields) {
  const Bytes moov = BuildMoov(Init());
  const Bytes tkhd = Payload(moov, "moov/trak/tkhd");
  EXPECT_EQ(U32At(tkhd, 76), 0x07800000u);  // 1920 in 16.16
  EXPECT_EQ(U32At(tkhd, 80), 0x04380000u);  // 1080
  const Bytes avc1 = Payload(moov, "moov/trak/mdia/minf/stbl/stsd/avc1");
  EXPECT_EQ(U32At(avc1, 24), 0x07800438u);  // width, height
  EXPECT_EQ(U32At(avc1, 28), 0x00480000u);  // 72 dpi
  const Bytes mdhd = Payload(moov, "moov/trak/mdia/mdhd");
  EXPECT_EQ(U32At(mdhd, 12), kVideoTimescale);
  EXPECT_EQ(U32At(mdhd, 20) >> 16, 0x55C4u);  // "und"
  const Bytes hdlr = Payload(moov, "moov/trak/mdia/hdlr");
  EXPECT_EQ(std::string(hdlr.begin() + 8, hdlr.begin() + 12), "vide");
  EXPECT_EQ(std::string(hdlr.begin() + 24, hdlr.end()), std::string("VideoHandler\0", 13));
  // url flags 1: the media data is in this file.
  EXPECT_EQ(Payload(moov, "moov/trak/mdia/minf/dinf/dref/url "), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(U32At(Payload(moov, "moov/mvhd"), 12), kVideoTimescale);
}

TEST(Mp4Init, AvccCarriesTheParameterSetsByteForByte) {
  const Bytes moov = BuildMoov(Init());
  Bytes want = {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 25};
  want.insert(want.end(), kSps.begin(), kSps.end());
  want.insert(want.end(), {1, 0, 4});
  want.insert(want.end(), kPps.begin(), kPps.end());
  EXPECT_EQ(Payload(moov, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC"), want);
}

TEST(Mp4Init, NewResolutionReachesTkhdAndAvc1) {
  const Bytes moov = BuildMoov(Init(AudioEntry::kNone, 0, 640, 360));
  EXPECT_EQ(U32At(Payload(moov, "moov/trak/tkhd"), 76), 640u << 16);
  EXPECT_EQ(U32At(Payload(moov, "moov/trak/mdia/minf/stbl/stsd/avc1"), 24), (640u << 16) | 360u);
}

TEST(Mp4Init, EsdsForAac16k) {
  const Bytes moov = BuildMoov(Init(AudioEntry::kMp4a, 16000));
  const Bytes want = {0,    0,    0,    51,   'e',  's',  'd',  's',  0,    0,    0,    0,    0x03,
                      0x80, 0x80, 0x80, 0x22, 0x00, 0x02, 0x00, 0x04, 0x80, 0x80, 0x80, 0x14, 0x40,
                      0x15, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x05,
                      0x80, 0x80, 0x80, 0x02, 0x14, 0x08, 0x06, 0x80, 0x80, 0x80, 0x01, 0x02};
  auto esds = Find(moov, "moov/trak#1/mdia/minf/stbl/stsd/mp4a/esds");
  ASSERT_TRUE(esds);
  EXPECT_EQ(Bytes(esds->whole.begin(), esds->whole.end()), want);
  const Bytes mp4a = Payload(moov, "moov/trak#1/mdia/minf/stbl/stsd/mp4a");
  EXPECT_EQ(U32At(mp4a, 16) >> 16, 1u);     // channelcount, as the AudioSpecificConfig says
  EXPECT_EQ(U32At(mp4a, 24), 0x3E800000u);  // 16000 in 16.16
  EXPECT_EQ(U32At(Payload(moov, "moov/trak#1/mdia/mdhd"), 12), 16000u);
  const Bytes hdlr = Payload(moov, "moov/trak#1/mdia/hdlr");
  EXPECT_EQ(std::string(hdlr.begin() + 8, hdlr.begin() + 12), "soun");
}

TEST(Mp4Init, AlawEntry) {
  const Bytes moov = BuildMoov(Init(AudioEntry::kAlaw, 8000));
  const Bytes alaw = Payload(moov, "moov/trak#1/mdia/minf/stbl/stsd/alaw");
  ASSERT_EQ(alaw.size(), 28u);
  EXPECT_EQ(U32At(alaw, 16), 0x00010010u);  // channelcount 1, samplesize 16
  EXPECT_EQ(U32At(alaw, 24), 0x1F400000u);  // 8000 in 16.16
  EXPECT_EQ(U32At(Payload(moov, "moov/trak#1/tkhd"), 34),
            0x000100FFu);  // alternate_group 1, volume
}

TEST(Mp4Init, ParameterSetsTooShortOrTooLongGiveNoMoov) {
  const Bytes shortSps = {0x67, 0x42, 0xC0};
  const Bytes longPps(70000, 0x68);
  InitSegment a = Init();
  a.sps = shortSps;
  EXPECT_TRUE(BuildMoov(a).empty());
  InitSegment b = Init();
  b.pps = longPps;
  EXPECT_TRUE(BuildMoov(b).empty());
}

}  // namespace
}  // namespace hovar::streamd::mp4
