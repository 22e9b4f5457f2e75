// Tables of the video pipeline that need no chip: channel routing, sensor
// modes and resolution lists, encoder records and region-of-interest values.
#include <gtest/gtest.h>

#include <algorithm>

#include "board/board.h"
#include "services/streamd/mstar/video/scheme.h"
#include "services/streamd/mstar/video/sensor_modes.h"
#include "services/streamd/mstar/video/venc_attr.h"

namespace hovar::streamd::video {
namespace {

// Types 5, 6 and 7 share their first three numbers with types 0, 1 and 2 and differ only in the
// last, 3, 4 and 5 against 0, 1 and 2. Types 3, 8 and 255 get the same route as type 0, so a route
// of zeros does not prove that the type was a known one.
TEST(SchemeTest, RoutesEveryStreamType) {
  struct Case {
    int type;
    Scheme want;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0}},   {1, {0, 1, 1, 1}},   {2, {0, 1, 2, 2}}, {3, {0, 0, 0, 0}},
      {4, {0, 2, -1, -1}}, {5, {0, 0, 0, 3}},   {6, {0, 1, 1, 4}}, {7, {0, 1, 2, 5}},
      {8, {0, 0, 0, 0}},   {255, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetScheme(static_cast<StreamType>(c.type)), c.want) << "type " << c.type;
  }
  EXPECT_EQ(StreamPosition(StreamType::MobH264), 2u);
  // A type without a position gives an empty optional, which a caller can tell apart from position
  // 0.
  EXPECT_EQ(StreamPosition(StreamType::Snd), std::nullopt);
  EXPECT_EQ(StreamPosition(StreamType::Internal), std::nullopt);
}

// Checks the table size together with the index, because the index must stay below the size: 7 of
// 8 and 3 of 6 do. For the last two models the 0 points at nothing, as their tables are empty.
TEST(SensorModesTest, EachModelSelectsItsMode) {
  struct Case {
    const char* model;
    size_t modes;
    int32_t selected;
  };
  const Case cases[] = {
      {"IMX307", 1, 0}, {"IMX415", 8, 7}, {"SC5235", 6, 3}, {"OS05A20", 0, 0}, {"SC500AI", 0, 0}};
  for (const Case& c : cases) {
    Result<SensorModes> m = SensorModesFor(c.model);
    // Stops the test here on a failed lookup, before the result is dereferenced below.
    ASSERT_TRUE(m.ok()) << c.model;
    EXPECT_EQ(m->table.size(), c.modes) << c.model;
    EXPECT_EQ(m->selected, c.selected) << c.model;
  }
  Result<SensorModes> imx307 = SensorModesFor("IMX307");
  EXPECT_EQ(imx307->table[0], (StSensorResolution{0, 0, 1920, 1080, 1948, 1097, 3, 30}));
  // IMX415 runs in mode 7: the 4K mode at up to 30 fps, not mode 0's 20.
  Result<SensorModes> imx415 = SensorModesFor("IMX415");
  EXPECT_EQ(imx415->table[7], (StSensorResolution{0, 0, 3840, 2160, 3860, 2250, 3, 30}));
  EXPECT_EQ(imx415->table[0].FpsMax, 20);

  // The first name differs from a known model only in letter case and must still fail; the lookup
  // does not fall back to the default model.
  for (const char* unknown : {"imx307", "IMX999", ""}) {
    EXPECT_TRUE(SensorModesFor(unknown).error().Is(ErrNotSupport)) << unknown;
  }
}

// Keeps the names in list order, so comparing the result also catches a missing, extra or moved
// entry. Sizes and rates are lost here, which is why single entries are compared in full as well.
std::vector<std::string> Ids(const StStreamResolutions& s) {
  std::vector<std::string> ids;
  for (const StVencResolution& r : s.Resolutions) ids.push_back(r.ID);
  return ids;
}

TEST(SensorModesTest, ResolutionListsPerModel) {
  std::vector<StStreamResolutions> imx307 = ResolutionList("IMX307");
  // The loop below indexes three entries, so a shorter answer has to end the test first.
  ASSERT_EQ(imx307.size(), 3u);
  const std::vector<std::string> six = {"ResQVGA", "Res360P", "ResVGA",
                                        "Res720P", "Res960P", "Res1080P"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(imx307[i].Stream, (std::array<const char*, 3>{"main", "sub", "mob"}[i]));
    EXPECT_EQ(Ids(imx307[i]), six);
  }
  EXPECT_EQ(imx307[0].Resolutions.back(), (StVencResolution{"Res1080P", 1080, 1920, 1, 30}));

  std::vector<StStreamResolutions> imx415 = ResolutionList("IMX415");
  // Index 2 is the mob stream; it reaches 4K because this model offers the same list on all three
  // streams.
  EXPECT_EQ(imx415[2].Resolutions.back(), (StVencResolution{"Res4K", 2160, 3840, 1, 15}));

  // The names that exist twice: each list holds its own variant.
  std::vector<StStreamResolutions> os05 = ResolutionList("OS05A20");
  // This model has a different list for each stream: main starts at Res960P, while mob ends at
  // ResVGA.
  EXPECT_EQ(Ids(os05[0]), (std::vector<std::string>{"Res960P", "Res1080P", "ResTAMU3M", "Res3M",
                                                    "Res4M", "Res5M"}));
  EXPECT_EQ(os05[0].Resolutions[3], (StVencResolution{"Res3M", 1536, 2048, 1, 30}));
  EXPECT_EQ(os05[0].Resolutions[4], (StVencResolution{"Res4M", 1520, 2592, 1, 25}));
  EXPECT_EQ(os05[0].Resolutions[5], (StVencResolution{"Res5M", 1944, 2592, 1, 20}));
  EXPECT_EQ(Ids(os05[1]), (std::vector<std::string>{"Res360P", "ResVGA", "Res720P", "Res1080P"}));
  EXPECT_EQ(Ids(os05[2]), (std::vector<std::string>{"ResQVGA", "Res360P", "ResVGA"}));
  std::vector<StStreamResolutions> sc500 = ResolutionList("SC500AI");
  EXPECT_EQ(sc500[0].Resolutions.back(), (StVencResolution{"Res3M", 1620, 2880, 1, 30}));
  // The same name and size as the OS05A20 entry above, but with a maximum rate of 30 instead of
  // 20.
  EXPECT_EQ(ResolutionList("SC5235")[0].Resolutions.back(),
            (StVencResolution{"Res5M", 1944, 2592, 1, 30}));

  // No entry at all, not even the stream names.
  EXPECT_TRUE(ResolutionList("IMX999").empty());
}

// What a stream has in the factory settings is one of its offered sizes, so a client can
// write the factory configuration back.
TEST(SensorModesTest, FactorySizesAreOffered) {
  Result<nlohmann::ordered_json> factory = board::FactoryConfig("admin-password");
  ASSERT_TRUE(factory.ok());
  const nlohmann::ordered_json& streams = (*factory)["videod"]["streams"];
  for (const char* model : {"IMX307", "IMX415", "SC5235", "OS05A20", "SC500AI"}) {
    std::vector<StStreamResolutions> lists = ResolutionList(model);
    ASSERT_EQ(lists.size(), 3u) << model;
    for (const StStreamResolutions& list : lists) {
      // The stream's name forms the key, "main" giving "main_stream". Indexing a const JSON object
      // requires the key to exist, so these names and the keys of the factory configuration have
      // to agree.
      const nlohmann::ordered_json& s = streams[list.Stream + "_stream"];
      const int w = s["width"].get<int>(), h = s["height"].get<int>();
      // Width and height must match within one entry; a width from one entry and a height from
      // another would not do.
      EXPECT_TRUE(std::any_of(list.Resolutions.begin(), list.Resolutions.end(),
                              [&](const StVencResolution& r) { return r.W == w && r.H == h; }))
          << model << " " << list.Stream << " " << w << "x" << h;
    }
  }
}

// IFrame and Profile are fixed, which is why the tests below expect a GOP of 50 and, for H.264,
// profile 1. The default 640x360 already meets the minimum size and the alignment, so buffer sizes
// can be worked out from it directly.
StreamObj Stream(const char* codec, const char* rc, int32_t kbps, int32_t fps, int32_t w = 640,
                 int32_t h = 360) {
  StreamObj s;
  s.Codec = codec;
  s.Rcmode = rc;
  s.Bitrate = kbps;
  s.Fps = fps;
  s.IFrame = 50;
  s.Width = w;
  s.Height = h;
  s.Profile = "main";
  return s;
}

TEST(VencAttrTest, CodecAndRateControlRecords) {
  MI_VENC_ChnAttr_t h265 = VencChannelAttr(Stream("h265", "vbr", 2048, 25));
  EXPECT_EQ(h265.stVeAttr.eType, E_MI_VENC_MODTYPE_H265E);
  EXPECT_EQ(h265.stRcAttr.eRcMode, E_MI_VENC_RC_MODE_H265VBR);
  // The builder fills the H.264 member for both codecs. Reading through the H.265 member checks
  // that the two records still match word for word. The bit rate is 2048 * 1024 = 2097152.
  const MI_VENC_AttrH265Vbr_t& v = h265.stRcAttr.stAttrH265Vbr;
  EXPECT_EQ((std::array<MI_U32, 7>{v.u32Gop, v.u32StatTime, v.u32SrcFrmRateNum, v.u32SrcFrmRateDen,
                                   v.u32MaxBitRate, v.u32MaxQp, v.u32MinQp}),
            (std::array<MI_U32, 7>{50, 10, 25, 1, 2097152, 48, 12}));
  // H.265 ignores the configured profile: the text "main" gives 0 here and 1 for H.264 below.
  EXPECT_EQ(h265.stVeAttr.stAttrH265e.u32Profile, 0u);
  EXPECT_EQ(h265.stVeAttr.stAttrH265e.u32BFrameNum, 0u);

  MI_VENC_ChnAttr_t mjpeg = VencChannelAttr(Stream("mjpeg", "cbr", 4096, 15));
  EXPECT_EQ(mjpeg.stVeAttr.eType, E_MI_VENC_MODTYPE_JPEGE);
  EXPECT_EQ(mjpeg.stRcAttr.eRcMode, E_MI_VENC_RC_MODE_MJPEGCBR);
  const MI_VENC_AttrMjpegCbr_t& j = mjpeg.stRcAttr.stAttrMjpegCbr;
  EXPECT_EQ((std::array<MI_U32, 3>{j.u32BitRate, j.u32SrcFrmRateNum, j.u32SrcFrmRateDen}),
            (std::array<MI_U32, 3>{4194304, 15, 1}));
  // One byte per pixel, 230400 in all; the H.264 buffer below is half as large again, 345600.
  EXPECT_EQ(mjpeg.stVeAttr.stAttrJpeg.u32BufSize, 640u * 360u);

  // For MJPEG, "vbr" selects a fixed quality, so the configured bit rate of 4096 does not enter
  // the record.
  MI_VENC_ChnAttr_t fixq = VencChannelAttr(Stream("mjpeg", "vbr", 4096, 15));
  EXPECT_EQ(fixq.stRcAttr.eRcMode, E_MI_VENC_RC_MODE_MJPEGFIXQP);
  EXPECT_EQ(fixq.stRcAttr.stAttrMjpegFixQp.u32Qfactor, 50u);

  // Any other codec text is H.264; the statistics time differs from H.265's.
  for (const char* codec : {"h264", "h264e", "avc"}) {
    MI_VENC_ChnAttr_t h264 = VencChannelAttr(Stream(codec, "cbr", 1024, 25));
    EXPECT_EQ(h264.stVeAttr.eType, E_MI_VENC_MODTYPE_H264E) << codec;
    EXPECT_EQ(h264.stRcAttr.eRcMode, E_MI_VENC_RC_MODE_H264CBR) << codec;
    const MI_VENC_AttrH264Cbr_t& c = h264.stRcAttr.stAttrH264Cbr;
    EXPECT_EQ((std::array<MI_U32, 6>{c.u32Gop, c.u32StatTime, c.u32SrcFrmRateNum,
                                     c.u32SrcFrmRateDen, c.u32BitRate, c.u32FluctuateLevel}),
              (std::array<MI_U32, 6>{50, 0, 25, 1, 1048576, 0}));
    EXPECT_EQ(h264.stVeAttr.stAttrH264e.u32Profile, 1u);
    EXPECT_EQ(h264.stVeAttr.stAttrH264e.u32BFrameNum, 25u);
    EXPECT_EQ(h264.stVeAttr.stAttrH264e.u32BufSize, 640u * 360u * 3 / 2);
  }
  MI_VENC_ChnAttr_t vbr = VencChannelAttr(Stream("h264", "vbr", 512, 15));
  EXPECT_EQ(vbr.stRcAttr.eRcMode, E_MI_VENC_RC_MODE_H264VBR);
  EXPECT_EQ(vbr.stRcAttr.stAttrH264Vbr.u32StatTime, 0u);
}

TEST(VencAttrTest, PictureSizeAndProfiles) {
  // Sizes are cut down to the alignment: 1282 / 8 is 160 in whole numbers, giving 1280, and 721 /
  // 2 is 360, giving 720.
  EXPECT_EQ(VencPictureSize(1282, 721), (PictureSize{1280, 720}));
  // The minimum is applied before the alignment. Both minimums are already aligned, so the cut
  // does not take the result below them.
  EXPECT_EQ(VencPictureSize(100, 60), (PictureSize{240, 128}));
  EXPECT_EQ(VencPictureSize(1920, 1080), (PictureSize{1920, 1080}));
  // Only "main" and "high" are matched by name; "base" reaches 0 through the same fallback as the
  // unknown "x".
  for (auto [profile, want] : {std::pair{"base", 0u}, {"main", 1u}, {"high", 2u}, {"x", 0u}}) {
    StreamObj s = Stream("h264", "cbr", 512, 15);
    s.Profile = profile;
    EXPECT_EQ(VencChannelAttr(s).stVeAttr.stAttrH264e.u32Profile, want) << profile;
  }
  EXPECT_EQ(CompanionSettings(Stream("h265", "cbr", 1, 1)).Codec, "h264");
  EXPECT_EQ(CompanionSettings(Stream("h265e", "cbr", 1, 1)).Codec, "h264e");
  EXPECT_EQ(CompanionSettings(Stream("mjpeg", "cbr", 1, 1)).Codec, "h264");
  EXPECT_EQ(CompanionSettings(Stream("h264e", "cbr", 1, 1)).Codec, "h264e");
}

// Rounding adds 16 and clears the low five bits: 10 becomes 26, then 0; 100 becomes 116, then 96.
// Halfway values go up, so 16 gives 32 and 48 gives 64. Position and size are rounded separately,
// so the far edge can move: 10 + 100 = 110 ends up at 96.
TEST(VencAttrTest, RegionRoundingAndSkipping) {
  struct Case {
    std::vector<int32_t> rect;
    std::optional<std::array<MI_U32, 4>> want;
  };
  const Case cases[] = {
      {{10, 10, 100, 100}, std::array<MI_U32, 4>{0, 0, 96, 96}},
      {{16, 48, 64, 80}, std::array<MI_U32, 4>{32, 64, 64, 96}},
      {{0, 0, 8, 8}, std::nullopt},         // width rounds to 0
      {{0, 0, 100}, std::nullopt},          // three numbers
      {{0, 0, 100, 100, 1}, std::nullopt},  // five numbers
      {{600, 0, 64, 64}, std::nullopt},     // 608 + 64 leaves a 640-wide picture
      {{0, 320, 64, 64}, std::nullopt},     // 320 + 64 leaves a 360-high picture
      {{576, 288, 64, 64}, std::array<MI_U32, 4>{576, 288, 64, 64}},  // ends at the corner
  };
  for (const Case& c : cases) {
    // The bounds are checked after rounding, and touching the edge is allowed: 576 + 64 is exactly
    // 640. Since 360 is not a multiple of 32, the lowest edge a region can reach is 352.
    std::optional<MI_VENC_Rect_t> r = RoiRect(c.rect, 640, 360);
    // Checks presence first, so the expected value is read below only when there is one.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << ::testing::PrintToString(c.rect);
    if (r) {
      EXPECT_EQ((std::array<MI_U32, 4>{r->u32Left, r->u32Top, r->u32Width, r->u32Height}), *c.want);
    }
  }
}

// Platform 1 yields an absolute QP of 12 + 3.6 * roiQp, held within 12 to 48: 5 gives 12 + 18 =
// 30, and 10 would also give 48 without the limit. For 2000000000 the product is cut to 1000
// before it becomes an integer, since it would not fit in 32 bits.
TEST(VencAttrTest, RegionQpAndBackgroundRate) {
  struct Case {
    E_PLATFORM platform;
    int32_t roiQp;
    RoiQp want;
  };
  // Platforms 2 and 3 yield a relative QP of -3.2 * roiQp, held within -32 to 31, so a higher
  // setting gives a lower QP: 5 gives -16, -20 gives 64 and is cut to 31, and 20 gives -64 and is
  // cut to -32.
  const Case cases[] = {
      {1, 10, {true, 48}},   {1, 0, {true, 12}},    {1, 5, {true, 30}},
      {1, 100, {true, 48}},  {1, -3, {true, 12}},   {2, 5, {false, -16}},
      {3, -20, {false, 31}}, {2, 20, {false, -32}}, {1, 2000000000, {true, 48}},
  };
  for (const Case& c : cases) {
    Result<RoiQp> qp = RoiQpFor(c.platform, c.roiQp);
    ASSERT_TRUE(qp.ok());
    EXPECT_EQ(*qp, c.want) << c.platform << " " << c.roiQp;
  }
  EXPECT_TRUE(RoiQpFor(4, 10).error().Is(ErrNotSupport));

  // Zero is handled before the minimum is taken; otherwise the smaller of 25 and 0 would give a
  // rate of 0.
  EXPECT_EQ(RoiBackgroundRate(25, 0), 1u);
  EXPECT_EQ(RoiBackgroundRate(25, 100), 25u);
  EXPECT_EQ(RoiBackgroundRate(25, 5), 5u);
  // The conversion turns -1 into 4294967295, so the source rate is the smaller of the two.
  EXPECT_EQ(RoiBackgroundRate(25, -1), 25u);  // compared as unsigned
}

}  // namespace
}  // namespace hovar::streamd::video
