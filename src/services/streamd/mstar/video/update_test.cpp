// The live update: which image operation each changed setting leads to, and
// when regions of interest reach a running encoder.
#include <gtest/gtest.h>

#include <functional>

#include "services/streamd/mstar/video/pipeline_test_support.h"

namespace hovar::streamd::video {
namespace {

using streamd::testing::CallsOn;
using streamd::testing::TestVideo;

// The first update of a run: the cold start, with the colour-mode steps the
// pipeline hands it.
const std::vector<std::string> kColdStart = {"ColdStart()", "SetColorMode(color,0,0)", "IrLed(0)"};

class UpdateTest : public PipelineFixture {
 protected:
  // Update without a chip: only the image seams see the changes.
  void Apply(const VideoAttr& v) { EXPECT_FALSE(Update(v)); }
  std::vector<std::string> Calls() {
    std::vector<std::string> all = isp->Take();
    for (std::string& c : dayNight->Take()) all.push_back(std::move(c));
    return all;
  }
};

TEST_F(UpdateTest, EachChangedSettingCallsOnlyItsOperation) {
  struct Case {
    const char* name;
    std::function<void(CommonObj&)> change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"brightness", [](CommonObj& c) { c.Brightness = 70; }, {"SetBrightness(2,70)"}},
      {"contrast", [](CommonObj& c) { c.Contrast = 30; }, {"SetContrast(1,30)"}},
      {"defog level", [](CommonObj& c) { c.DefogLevel = 9; }, {"SetSharpness(,0,9)"}},
      {"hue", [](CommonObj& c) { c.Hue = 40; }, {"SetHue(40)"}},
      {"saturation", [](CommonObj& c) { c.Saturation = 60; }, {"SetSaturation(60)"}},
      {"wb_red",
       [](CommonObj& c) {
         c.WhiteBalance = "manual";
         c.WbRed = 200;
       },
       {"SetWhiteBalance(manual,200,0,0)"}},
      {"blc area", [](CommonObj& c) { c.BlcArea = "top"; }, {"SetBLC(false,0,top)"}},
      {"hlc", [](CommonObj& c) { c.Hlc = true; }, {"SetHLC(true,0)"}},
      {"wdr level", [](CommonObj& c) { c.WdrCoefficient = 100; }, {"SetWDR(false,100)"}},
      {"noise3d", [](CommonObj& c) { c.Noise3d = "off"; }, {"SetNoiseReduction(,off,0,0)"}},
      {"shutter", [](CommonObj& c) { c.ShutterMax = 4000; }, {"SetShutter(0,4000)"}},
      {"colorMode",
       [](CommonObj& c) { c.ColorMode = "gray"; },
       {"SetColorMode(gray,0,0)", "IrLed(0)"}},
      {"ir_led", [](CommonObj& c) { c.IrLed = 1; }, {"SetColorMode(color,1,0)", "IrLed(1)"}},
      {"flick_control", [](CommonObj& c) { c.FlickControl = 50; }, {"SetSensorFPS(50)"}},
      {"agc", [](CommonObj& c) { c.AgcLevel = 80; }, {"SetAGC(80)"}},
      // No live effect of their own.
      {"antiflicker", [](CommonObj& c) { c.Antiflicker = true; }, {}},
      {"rotation", [](CommonObj& c) { c.Rotation = 180; }, {}},
  };
  const VideoAttr base = TestVideo();
  for (const Case& c : cases) {
    VideoPipeline fresh{log, utils, isp, dayNight};
    std::lock_guard lock(fresh.PipelineLock());
    EXPECT_FALSE(fresh.Update(base));
    EXPECT_EQ(Calls(), kColdStart) << c.name;
    VideoAttr changed = base;
    c.change(changed.Common);
    EXPECT_FALSE(fresh.Update(changed));
    EXPECT_EQ(Calls(), c.want) << c.name;
    // The new record is in force: the same again changes nothing.
    EXPECT_FALSE(fresh.Update(changed));
    EXPECT_EQ(Calls(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(UpdateTest, ColourModeChangeIsLogged) {
  VideoAttr v = TestVideo();
  Apply(v);
  v.Common.ColorMode = "autoMatrix";
  v.Common.DayNightDelaySec = 5;
  Apply(v);
  EXPECT_TRUE(log->Has(Severity::Debug, "colormode: autoMatrix (delay 5), led: 0"));
}

// A failing operation is logged; the others still run and the record is in
// force afterwards.
TEST_F(UpdateTest, FailuresAreLoggedAndTheSequenceGoesOn) {
  VideoAttr v = TestVideo();
  Apply(v);
  Calls();
  isp->fail = Error::Wrap("MI_ISP_IQ_SetHue", ErrSdkCall);
  v.Common.Hue = 10;
  v.Common.Saturation = 20;
  v.Common.Mirror = "horizontal";
  v.Transform.Mirror = true;
  Apply(v);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"SetHue(10)", "SetSaturation(20)"}));
  // Without a running sensor the mirroring fails too, and is logged.
  EXPECT_TRUE(log->Has(Severity::Error, "MI_SNR_SetOrien: "));
  EXPECT_TRUE(log->Has(Severity::Error, "MI_ISP_IQ_SetHue: "));
  Apply(v);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

TEST_F(UpdateTest, TearDownMakesTheNextUpdateCold) {
  VideoAttr v = TestVideo();
  Apply(v);
  EXPECT_FALSE(Down());
  std::vector<std::string> down = kColdStart;
  down.push_back("Cancel()");
  EXPECT_EQ(Calls(), down);
  Apply(v);
  EXPECT_EQ(Calls(), kColdStart);
}

class RoiUpdateTest : public RunningPipeline {
 protected:
  void Apply(const VideoAttr& changed) { EXPECT_FALSE(Update(changed)); }
};

TEST_F(RoiUpdateTest, RegionsReachOnlyEncodersWithConsumers) {
  uint64_t seq = mi_sim::LastTraceSeq();
  v.Streams[0].StreamAttr.Roi.Rect = {{64, 64, 64, 64}};
  Apply(v);
  EXPECT_EQ(mi_sim::CountCalls("MI_VENC_SetRoiCfg", seq), 0);

  ASSERT_FALSE(Start(StreamType::Main));
  MI_VENC_RoiCfg_t slot{};
  ASSERT_EQ(MI_VENC_GetRoiCfg(0, 0, &slot), MI_SUCCESS);
  EXPECT_EQ(slot.stRect.u32Left, 64u);

  // A live change restarts reception around the rewrite and leaves it on;
  // the idle companion is not touched.
  seq = mi_sim::LastTraceSeq();
  v.Streams[0].StreamAttr.Roi.Rect = {{128, 0, 64, 64}, {0, 0, 8, 8}};
  Apply(v);
  EXPECT_EQ(CallsOn("MI_VENC_StopRecvPic", 0, seq), 1);
  EXPECT_EQ(CallsOn("MI_VENC_StartRecvPic", 0, seq), 1);
  EXPECT_EQ(CallsOn("MI_VENC_SetRoiCfg", 0, seq), 9);
  EXPECT_EQ(CallsOn("MI_VENC_SetRoiCfg", 3, seq), 0);
  ASSERT_EQ(MI_VENC_GetRoiCfg(0, 0, &slot), MI_SUCCESS);
  EXPECT_EQ(slot.stRect.u32Left, 128u);
  ASSERT_EQ(MI_VENC_GetRoiCfg(0, 1, &slot), MI_SUCCESS);
  EXPECT_FALSE(slot.bEnable);
  EXPECT_TRUE(mi_sim::GetEncoderState(0).receiving);

  // With region support off, changes never reach the encoder.
  seq = mi_sim::LastTraceSeq();
  v.Common.SupportROI = false;
  v.Streams[0].StreamAttr.Roi.Rect = {{0, 0, 64, 64}};
  Apply(v);
  EXPECT_EQ(mi_sim::CountCalls("MI_VENC_SetRoiCfg", seq), 0);
}

}  // namespace
}  // namespace hovar::streamd::video
