/*
 * Exercises the simulated ISP through the same MI_* calls a client uses: records written and read
 * back, refused calls, tuning file loads, exposure and white-balance readings, and the grey
 * switch. The fixture resets the shared simulator around each test and calls MI_SYS_Init, because
 * ISP calls are refused without it. Tests steer the readings through the scene and check the
 * results through getters, the call trace, state.json or grabbed pictures. The grey test closes
 * the system again and runs a whole pipeline instead.
 */
#include "platform/chip/mi_isp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "mi_sim.h"
#include "mi_sim_pipeline.h"
#include "platform/chip/mi_sys.h"

namespace hovar::mi_sim {
namespace {

constexpr MI_S32 Code(MI_ErrKind_e kind) { return MI_ERR_CODE(E_MI_MODULE_ID_ISP, kind); }

class MiIspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator's state outlives a test, so it is reset before MI_SYS_Init; resetting
    // afterwards would put the fresh initialisation at risk.
    ForTestReset();
    SetFileRoot("");
    ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT has left the test body, so a file root set by that
    // test does not reach the next one.
    SetFileRoot("");
    ForTestReset();
  }

  // Starts from the current scene so that fields other than these three keep their values.
  static void SetLightAndCast(int light, int cast_red, int cast_blue) {
    Scene s = GetScene();
    s.light = light;
    s.cast_red = cast_red;
    s.cast_blue = cast_blue;
    SetScene(s);
  }
};

TEST_F(MiIspTest, RecordsStartWithTuningDefaultsAndReadBackWhatWasWritten) {
  // Before any tuning file: saturation strengths differ by level, window weights are a pattern.
  MI_ISP_IQ_SATURATION_TYPE_t sat{};
  ASSERT_EQ(MI_ISP_IQ_GetSaturation(0, &sat), MI_SUCCESS);
  std::set<int> strengths;
  // The set drops duplicates, so its size reaches MI_ISP_AUTO_NUM only if each level has a
  // strength of its own.
  for (const auto& level : sat.stAuto) strengths.insert(level.u8SatAllStr);
  EXPECT_EQ(strengths.size(), static_cast<size_t>(MI_ISP_AUTO_NUM));
  MI_ISP_AE_WIN_WEIGHT_TYPE_t wgt{};
  ASSERT_EQ(MI_ISP_AE_GetWinWgt(0, &wgt), MI_SUCCESS);
  // Compares the corner cell with row 7, column 7 of the row-by-row table; a flat table would fail
  // here.
  EXPECT_NE(wgt.u8AverageTbl[0], wgt.u8AverageTbl[7 * MI_ISP_AE_WIN_COLS + 7]);

  sat.enOpType = E_MI_ISP_OP_TYPE_MANUAL;
  sat.stAuto[3].u8SatAllStr = 127;
  ASSERT_EQ(MI_ISP_IQ_SetSaturation(0, &sat), MI_SUCCESS);
  MI_ISP_IQ_SATURATION_TYPE_t back{};
  ASSERT_EQ(MI_ISP_IQ_GetSaturation(0, &back), MI_SUCCESS);
  EXPECT_EQ(back.enOpType, E_MI_ISP_OP_TYPE_MANUAL);
  EXPECT_EQ(back.stAuto[3].u8SatAllStr, 127);
  // The neighbouring level must come through the write unchanged.
  EXPECT_EQ(back.stAuto[4].u8SatAllStr, sat.stAuto[4].u8SatAllStr);

  MI_ISP_AE_STRATEGY_TYPE_t st{};
  ASSERT_EQ(MI_ISP_AE_GetStrategy(0, &st), MI_SUCCESS);
  // The field is unsigned but carries a signed offset: -90000 is stored as 4294877296 and must
  // turn back into -90000 when cast.
  st.stUpperOffset.u32X[0] = static_cast<MI_U32>(-90000);
  ASSERT_EQ(MI_ISP_AE_SetStrategy(0, &st), MI_SUCCESS);
  MI_ISP_AE_STRATEGY_TYPE_t st_back{};
  ASSERT_EQ(MI_ISP_AE_GetStrategy(0, &st_back), MI_SUCCESS);
  EXPECT_EQ(static_cast<MI_S32>(st_back.stUpperOffset.u32X[0]), -90000);
}

TEST_F(MiIspTest, CallsAreCheckedLikeTheChipDoes) {
  MI_ISP_IQ_CONTRAST_TYPE_t c{};
  EXPECT_EQ(MI_ISP_IQ_GetContrast(1, &c), Code(E_MI_ERR_INVALID_CHNID));
  EXPECT_EQ(MI_ISP_IQ_GetContrast(0, nullptr), Code(E_MI_ERR_NULL_PTR));
  ASSERT_EQ(MI_ISP_IQ_GetContrast(0, &c), MI_SUCCESS);
  // The record was filled by the getter first, so the operation type is the only thing that can be
  // refused.
  c.enOpType = static_cast<MI_ISP_OP_TYPE_e>(7);
  EXPECT_EQ(MI_ISP_IQ_SetContrast(0, &c), Code(E_MI_ERR_ILLEGAL_PARAM));
  // An empty table has zero points and is refused; setting the count to 6 is enough to have it
  // accepted.
  MI_ISP_AE_EXPO_TABLE_TYPE_t table{};
  EXPECT_EQ(MI_ISP_AE_SetPlainLongExpoTable(0, &table), Code(E_MI_ERR_ILLEGAL_PARAM));
  table.u16NumPoints = 6;
  EXPECT_EQ(MI_ISP_AE_SetPlainLongExpoTable(0, &table), MI_SUCCESS);

  // An injected fault fails the call without effect and shows in the trace.
  InjectFault({"MI_ISP_IQ_SetContrast", 0, -1, 0, 1});
  c.enOpType = E_MI_ISP_OP_TYPE_MANUAL;
  EXPECT_EQ(MI_ISP_IQ_SetContrast(0, &c), Code(E_MI_ERR_FAULT));
  MI_ISP_IQ_CONTRAST_TYPE_t back{};
  ASSERT_EQ(MI_ISP_IQ_GetContrast(0, &back), MI_SUCCESS);
  EXPECT_EQ(back.enOpType, E_MI_ISP_OP_TYPE_AUTO);
  // Both SetContrast calls so far failed, one for operation type 7 and one for the injected fault:
  // the trace holds two calls, and the count narrowed by the last argument is 0.
  EXPECT_EQ(CountCalls("MI_ISP_IQ_SetContrast"), 2);
  EXPECT_EQ(CountCalls("MI_ISP_IQ_SetContrast", 0, true), 0);

  ASSERT_EQ(MI_SYS_Exit(), MI_SUCCESS);
  EXPECT_EQ(MI_ISP_IQ_GetContrast(0, &c), Code(E_MI_ERR_SYS_NOTREADY));
}

TEST_F(MiIspTest, TuningFileLoadNeedsTheFileAndResetsTheRecords) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "mi_isp_root";
  // A folder left by an earlier run could already hold the tuning file and spoil the
  // E_MI_ERR_UNEXIST check.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "config/iqfile");
  SetFileRoot(root.string());
  // The path looks absolute but is resolved below the file root: the load fails until the file
  // exists under root, then succeeds with the same path.
  char path[] = "/config/iqfile/imx307_day.bin";
  EXPECT_EQ(MI_ISP_API_CmdLoadBinFile(0, path, 1234), Code(E_MI_ERR_UNEXIST));
  std::ofstream(root / "config/iqfile/imx307_day.bin") << "tuning";

  MI_ISP_IQ_SATURATION_TYPE_t defaults{}, changed{};
  ASSERT_EQ(MI_ISP_IQ_GetSaturation(0, &defaults), MI_SUCCESS);
  changed = defaults;
  changed.stAuto[0].u8SatAllStr = 1;
  ASSERT_EQ(MI_ISP_IQ_SetSaturation(0, &changed), MI_SUCCESS);
  ASSERT_EQ(MI_ISP_API_CmdLoadBinFile(0, path, 1234), MI_SUCCESS);
  MI_ISP_IQ_SATURATION_TYPE_t after{};
  ASSERT_EQ(MI_ISP_IQ_GetSaturation(0, &after), MI_SUCCESS);
  EXPECT_EQ(after.stAuto[0].u8SatAllStr, defaults.stAuto[0].u8SatAllStr);

  const auto state = nlohmann::json::parse(std::ifstream(root / "run/mi-sim/state.json"));
  EXPECT_EQ(state["isp"]["loaded_file"], "/config/iqfile/imx307_day.bin");
  EXPECT_EQ(state["isp"]["user_key"], 1234);
  EXPECT_EQ(state["isp"]["records"]["saturation"]["auto"][0], defaults.stAuto[0].u8SatAllStr);
  // The root is cleared before the folder is deleted, so the simulator no longer points at it.
  SetFileRoot("");
  std::filesystem::remove_all(root);
}

// Part of the light-metering decision the daemon makes from these readings, enough to show the
// readings cross its thresholds: the neutral-cast rule of each model.
struct Reading {
  int bv = 0;
  int sensor_gain = 0;  // whole multiples
  int total_gain = 0;
  int r = 0, b = 0;  // cells above green minus cells below, red and blue
};

// Condenses one exposure query and one statistics query into a Reading. The checks are EXPECT
// because ASSERT needs a void function; carrying on also means the delete is reached.
Reading Read() {
  MI_ISP_AE_EXPO_INFO_TYPE_t info{};
  EXPECT_EQ(MI_ISP_AE_QueryExposureInfo(0, &info), MI_SUCCESS);
  auto* stats = new MI_ISP_AWB_HW_STATISTICS_TYPE_t;
  EXPECT_EQ(MI_ISP_AWB_GetHWStats(0, stats), MI_SUCCESS);
  Reading out;
  out.bv = info.s32BV;
  const MI_ISP_AE_EXPO_VALUE_t& v = info.stExpoValueLong;
  // Gains are fixed point with 1024 as one time. For the total, a sensor gain of 8192 and an ISP
  // gain of 1024 multiply to 8388608, and dividing twice by 1024 gives 8; the product is taken in
  // 64 bits because two 32-bit gains can overflow.
  out.sensor_gain = static_cast<int>(v.u32SensorGain / 1024);
  out.total_gain =
      static_cast<int>(static_cast<uint64_t>(v.u32SensorGain) * v.u32ISPGain / 1024 / 1024);
  // Each cell adds 1 if the colour is above green, -1 if below and 0 if equal, so the sums lie
  // between minus and plus the number of cells.
  for (const MI_ISP_AWB_AVG_t& c : stats->nAvg) {
    out.r += (c.uAvgR > c.uAvgG) - (c.uAvgR < c.uAvgG);
    out.b += (c.uAvgB > c.uAvgG) - (c.uAvgB < c.uAvgG);
  }
  delete stats;
  return out;
}

TEST_F(MiIspTest, ExposureAndStatisticsFollowTheScene) {
  struct Case {
    int light, cast_red, cast_blue;
    int bv, sensor_gain, total_gain, r, b;
  };
  const int cells = MI_ISP_AWB_STAT_W * MI_ISP_AWB_STAT_H;
  // Lights 49 and 50 pin the switch from dark to bright. The casts are percentages of cells: 10
  // puts a tenth of them above green in red, -25 puts a quarter below green in blue, and 100 tips
  // them all.
  for (const Case& c : {Case{100, 0, 0, 20000, 1, 1, 0, 0}, Case{0, 0, 0, -20000, 8, 8, 0, 0},
                        Case{49, 10, -25, -20000, 8, 8, cells / 10, -cells / 4},
                        Case{50, -100, 100, 20000, 1, 1, -cells, cells}}) {
    SCOPED_TRACE(testing::Message() << "light " << c.light);
    SetLightAndCast(c.light, c.cast_red, c.cast_blue);
    const Reading got = Read();
    EXPECT_EQ(got.bv, c.bv);
    EXPECT_EQ(got.sensor_gain, c.sensor_gain);
    EXPECT_EQ(got.total_gain, c.total_gain);
    EXPECT_EQ(got.r, c.r);
    EXPECT_EQ(got.b, c.b);
  }
  // With a neutral cast, bright reads day and dark reads night under each model's rule on
  // the balance: IMX307 total gain < 4 and BV > -11000, IMX415 sensor gain < 5 and
  // BV > -16000, OS05A20 sensor gain < 3 and BV > 11000.
  auto days = [](const Reading& r) {
    const int s = r.r + r.b;
    return std::vector<bool>{s <= 2000 && r.total_gain < 4 && r.bv > -11000,
                             s <= 3500 && r.sensor_gain < 5 && r.bv > -16000,
                             s <= 1500 && r.sensor_gain < 3 && r.bv > 11000};
  };
  // Without a cast the balance is 0 and passes each rule, so gain and BV decide: 8 and -20000 fail
  // all three models, 1 and 20000 pass them.
  SetLightAndCast(0, 0, 0);
  EXPECT_EQ(days(Read()), std::vector<bool>({false, false, false}));
  SetLightAndCast(100, 0, 0);
  EXPECT_EQ(days(Read()), std::vector<bool>({true, true, true}));
}

TEST_F(MiIspTest, ColorToGrayMakesEveryPictureGrey) {
  // Undoes the fixture's MI_SYS_Init so that the pipeline comes up from a closed system.
  ASSERT_EQ(MI_SYS_Exit(), MI_SUCCESS);
  tools::Pipeline pipeline;
  std::string error;
  ASSERT_TRUE(pipeline.Up(tools::PipelineConfig{}, &error)) << error;
  // Grabs a picture and returns the largest distance of a chroma byte from the neutral 128; 0
  // means fully grey.
  auto chroma_spread = [&] {
    std::vector<uint8_t> nv12;
    int w = 0, h = 0, stride = 0;
    EXPECT_TRUE(pipeline.Grab(0, &nv12, &w, &h, &stride, &error)) << error;
    int spread = 0;
    // NV12 chroma follows stride * h bytes of luma, with half as many rows, rounded up for an odd
    // height. Cb and Cr alternate, so a row is about w bytes wide and both are covered.
    for (int row = 0; row < (h + 1) / 2; ++row) {
      for (int col = 0; col < w; ++col) {
        const uint8_t v =
            nv12[static_cast<size_t>(stride) * h + static_cast<size_t>(row) * stride + col];
        spread = std::max(spread, std::abs(v - 128));
      }
    }
    return spread;
  };
  EXPECT_GT(chroma_spread(), 50);  // the colour bars
  MI_ISP_IQ_COLORTOGRAY_TYPE_t gray{TRUE};
  ASSERT_EQ(MI_ISP_IQ_SetColorToGray(0, &gray), MI_SUCCESS);
  EXPECT_EQ(chroma_spread(), 0);
  // Colour must return once the switch is off, so grey cannot be something done to the source for
  // good.
  gray.bEnable = FALSE;
  ASSERT_EQ(MI_ISP_IQ_SetColorToGray(0, &gray), MI_SUCCESS);
  EXPECT_GT(chroma_spread(), 50);
  ASSERT_TRUE(pipeline.Down(&error)) << error;
}

}  // namespace
}  // namespace hovar::mi_sim
